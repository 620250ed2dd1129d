// The codecs of declared enumerations and records, and the four operations over all codecs.
// Include record_codec.hpp, not this one.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quill::codec::detail {

// Converts declared enumerations and records to and from JSON, as text and as a Json tree, and
// offers this through a few read and write functions. These choose Codec<T> by the type, and a
// record's codec hands each member to the codec of its own type, so nested types recurse. Text
// readers share one TextReader, which holds the position and the error, while tree readers pass an
// `err` string along. A reader that returns false ends the whole read, and the target may then be
// partly filled. Records take the members present first and settle absent ones afterwards.
template <Enumerated E>
struct Codec<E> {
    static constexpr auto& form = form_of<E>;
    static constexpr std::size_t N = form.variants.size();
    // The error messages take the names as one contiguous array, but the form keeps each name
    // beside its value, so the names are copied out at compile time.
    static constexpr std::array<std::string_view, N> names = [] {
        std::array<std::string_view, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = form.variants[i].name;
        return out;
    }();

    // Returns a pointer into the static form, so it stays valid for the caller. An unknown name
    // gives nullptr, which the readers turn into an unknown_variant message.
    static const Variant<E>* find(std::string_view name) {
        for (const auto& v : form.variants)
            if (v.name == name) return &v;
        return nullptr;
    }
    // The first match wins: if two variants share a value, both names can be read, but the one
    // declared first is written.
    static std::string_view name_of(E value) {
        for (const auto& v : form.variants)
            if (v.value == value) return v.name;
        return {};  // a value outside the declared variants
    }

    static bool read_text(TextReader& in, E& out) {
        in.ws();
        int c = in.peek();
        std::string name;
        if (c == '"') {
            // Taken before string() moves past the name, so that an unknown variant is reported
            // where its name starts.
            std::size_t at = in.position();
            if (!in.string(name)) return false;
            const auto* v = find(name);
            if (!v) return in.fail_at(at, unknown_variant(name, names.data(), N));
            out = v->value;
            return true;
        }
        if (c != '{')
            return c < 0 ? in.syntax("EOF while parsing a value") : in.fail("expected value");
        // The object form: exactly one key naming the variant, and null as its value.
        in.bump();
        if (!in.enter()) return false;
        in.ws();
        c = in.peek();
        if (c != '"') {
            // These characters can begin some other JSON value. So `{1` is told that a key must be
            // a string, while `{}` meets '}' here and gets "expected value".
            bool value_start = c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') ||
                               c == 't' || c == 'f' || c == 'n';
            return value_start ? in.fail("key must be a string") : in.fail("expected value");
        }
        std::size_t at = in.position();
        if (!in.string(name)) return false;
        const auto* v = find(name);
        if (!v) return in.fail_at(at, unknown_variant(name, names.data(), N));
        if (!in.colon()) return false;
        in.ws();
        // Tested ahead of literal(), so that a payload such as `{"a":1}` is reported as a wrong
        // type and not as a misspelt null.
        if (in.peek() != 'n') return in.invalid_type("unit");
        if (!in.literal("null")) return false;
        in.ws();
        if (in.peek() != '}') return in.syntax("expected `}`");
        in.bump();
        in.leave();
        // Set after the closing brace has been taken, so a malformed object leaves `out` as it
        // was.
        out = v->value;
        return true;
    }
    template <class J>
    static bool read_value(J& v, E& out, std::string& err) {
        if (v.is_string()) {
            const auto& name = v.template get_ref<const std::string&>();
            const auto* found = find(name);
            if (!found) return err = unknown_variant(name, names.data(), N), false;
            out = found->value;
            return true;
        }
        if (v.is_object()) {
            // Also guards the begin() below: with a size of exactly one, the iterator can be
            // dereferenced.
            if (v.size() != 1)
                return err = "invalid value: map, expected map with a single key", false;
            auto it = v.begin();
            const auto* found = find(it.key());
            if (!found) return err = unknown_variant(it.key(), names.data(), N), false;
            if (!it.value().is_null())
                return err = invalid_type(describe(it.value()), "unit"), false;
            out = found->value;
            return true;
        }
        err = invalid_type(describe(v), "string or map");
        return false;
    }
    template <class Out>
    static void write_text(TextWriter<Out>& w, E v) {
        w.string(name_of(v));
    }
    static Json write_value(E v) { return Json(std::string(name_of(v))); }
};

// Reads a record from an object, matched by key, or from an array, matched by position, and writes
// the object form. The member list of the form drives all of it: a member's place in that list is
// its index in `keys`, in `seen` and in the array form.
template <Recorded R>
struct Codec<R> {
    static constexpr auto& form = form_of<R>;
    static constexpr std::size_t N = form.size;
    static constexpr std::array<std::string_view, N> keys = std::apply(
        [](const auto&... m) { return std::array<std::string_view, N>{m.key...}; }, form.members);

    static const std::string& struct_name() {
        static const std::string text = "struct " + std::string(form.name);
        return text;
    }
    static const std::string& struct_with_count() {
        static const std::string text =
            "struct " + std::string(form.name) + " with " + std::to_string(N) + " elements";
        return text;
    }

    // N means that no member has this key. Callers must test for it before they index `seen`,
    // which has N entries.
    static std::size_t index_of(std::string_view key) {
        for (std::size_t i = 0; i < N; ++i)
            if (keys[i] == key) return i;
        return N;
    }

    // Runs f on the member with runtime index i.
    template <class F>
    static bool with_member(std::size_t i, F&& f) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool result = false;
            (void)((i == I ? (result = f(std::get<I>(form.members)), true) : false) || ...);
            return result;
        }
        (std::make_index_sequence<N>{});
    }
    template <class F>
    static bool each_member(F&& f) {
        // The fold stops at the first member for which f returns false, so a callback that must
        // reach all members has to return true.
        return std::apply([&](const auto&... m) { return (f(m) && ...); }, form.members);
    }

    template <class Mem>
    static void set_default(const Mem& m, R& out) {
        using M = typename Mem::value_type;
        using D = std::decay_t<decltype(m.fallback)>;
        // The fallback has three forms: the EmptyDefault marker gives a value-initialised member,
        // a callable is run anew for each record, and a plain value is converted to the member's
        // type.
        if constexpr (std::is_same_v<D, EmptyDefault>)
            out.*(m.field) = M{};
        else if constexpr (std::is_invocable_v<const D&>)
            out.*(m.field) = m.fallback();
        else
            out.*(m.field) = M(m.fallback);
    }

    // A member that the object did not hold; false with `err` for a required one.
    template <class Mem>
    static bool absent_from_object(const Mem& m, R& out, std::string& err) {
        if constexpr (Mem::presence == Presence::required) {
            err = "missing field `" + std::string(m.key) + "`";
            return false;
        } else if constexpr (Mem::presence == Presence::optional) {
            (out.*(m.field)).reset();
            return true;
        } else {
            set_default(m, out);
            return true;
        }
    }
    // A member past the end of the array form: only a defaulted one may be left off.
    template <std::size_t I>
    static bool absent_from_array(R& out, std::string& err) {
        const auto& m = std::get<I>(form.members);
        if constexpr (std::decay_t<decltype(m)>::presence == Presence::defaulted) {
            set_default(m, out);
            return true;
        } else {
            err = invalid_length(I, struct_with_count());
            return false;
        }
    }

    template <class Mem>
    static bool omitted(const Mem& m, const R& v) {
        using Omit = std::decay_t<decltype(m.omit)>;
        // An omitted member reads back through absent_from_object, so a required member with an
        // omit rule would give text that fails with a missing field.
        if constexpr (std::is_same_v<Omit, WriteAlways>)
            return false;
        else
            return m.omit(v.*(m.field));
    }

    // --- text

    static bool read_text(TextReader& in, R& out) {
        in.ws();
        int c = in.peek();
        if (c == '{') return read_object_text(in, out);
        if (c == '[') return read_array_text(in, out);
        return in.invalid_type(struct_name());
    }

    static bool read_object_text(TextReader& in, R& out) {
        in.bump();
        if (!in.enter()) return false;
        std::array<bool, N> seen{};
        bool more = false;
        if (!in.object_first(more)) return false;
        std::string key;
        while (more) {
            std::size_t at = in.position();
            if (!in.string(key)) return false;
            std::size_t i = index_of(key);
            if (i == N) {
                if constexpr (form.unknown == Unknown::refuse)
                    return in.fail_at(at, unknown_field(key, keys.data(), N));
                // Reached for forms that tolerate unknown keys: the value still has to be consumed
                // to get to the next member.
                if (!in.colon() || !in.skip_value()) return false;
            } else {
                // Before the colon: a repeated member is refused as soon as its key is read.
                if (seen[i]) return in.fail_at(at, "duplicate field `" + key + "`");
                if (!in.colon()) return false;
                bool ok = with_member(i, [&](const auto& m) {
                    using M = typename std::decay_t<decltype(m)>::value_type;
                    return Codec<M>::read_text(in, out.*(m.field));
                });
                if (!ok) return false;
                seen[i] = true;
            }
            if (!in.object_next(more)) return false;
        }
        in.leave();
        return finish_object(out, seen, [&](std::string&& err) { return in.fail(std::move(err)); });
    }

    template <class Fail>
    static bool finish_object(R& out, const std::array<bool, N>& seen, Fail&& failure) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            std::string err;
            // Members are visited in declared order and the fold stops at the first failure. With
            // a, b and c required and just a seen, the error names b.
            bool ok = ((seen[I] || absent_from_object(std::get<I>(form.members), out, err)) && ...);
            return ok ? true : failure(std::move(err));
        }
        (std::make_index_sequence<N>{});
    }

    template <std::size_t I>
    static bool array_member_text(TextReader& in, R& out, bool& ended) {
        // Once the bracket has been taken, later members must not touch the input, which by then
        // stands behind the array. The first member needs no comma in front of it.
        if (!ended) {
            in.ws();
            if (in.peek() == ']') {
                in.bump();
                ended = true;
            } else if (I > 0 && !in.array_comma()) {
                return false;
            }
        }
        if (ended) {
            std::string err;
            return absent_from_array<I>(out, err) || in.fail(std::move(err));
        }
        const auto& m = std::get<I>(form.members);
        using M = typename std::decay_t<decltype(m)>::value_type;
        return Codec<M>::read_text(in, out.*(m.field));
    }

    static bool read_array_text(TextReader& in, R& out) {
        in.bump();
        if (!in.enter()) return false;
        bool ended = false;
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (array_member_text<I>(in, out, ended) && ...);
        }
        (std::make_index_sequence<N>{});
        // After a failure leave() is skipped, here as in the other readers; the depth no longer
        // matters once reading has stopped.
        if (!ok) return false;
        // A further element, a comma before the bracket or the end of the input: syntax errors.
        if (!ended && !in.array_close()) return false;
        in.leave();
        return true;
    }

    template <class Out>
    static void write_text(TextWriter<Out>& w, const R& v) {
        w.raw('{');
        // A flag and not the member's index decides about the comma, because the leading members
        // may be omitted.
        bool first = true;
        each_member([&](const auto& m) {
            if (omitted(m, v)) return true;
            if (!first) w.raw(',');
            first = false;
            w.string(m.key);
            w.raw(':');
            using M = typename std::decay_t<decltype(m)>::value_type;
            Codec<M>::write_text(w, v.*(m.field));
            return true;
        });
        w.raw('}');
    }

    // --- value

    template <std::size_t I, class A>
    static bool array_member_value(A& array, R& out, std::string& err) {
        if (I >= array.size()) return absent_from_array<I>(out, err);
        const auto& m = std::get<I>(form.members);
        using M = typename std::decay_t<decltype(m)>::value_type;
        return Codec<M>::read_value(array[I], out.*(m.field), err);
    }

    template <class J>
    static bool read_value(J& v, R& out, std::string& err) {
        if (v.is_object()) {
            std::array<bool, N> seen{};
            // Not a structured binding: clang 14 cannot capture those in the lambda below.
            for (auto& entry : v.template get_ref<like<J, Json::object_t>&>()) {
                const auto& key = entry.first;
                auto& element = entry.second;
                std::size_t i = index_of(key);
                if (i == N) {
                    if constexpr (form.unknown == Unknown::refuse) {
                        err = unknown_field(key, keys.data(), N);
                        return false;
                    }
                    continue;
                }
                // No duplicate test as in the text reader: the tree's object is a map and holds a
                // key once.
                seen[i] = true;
                bool ok = with_member(i, [&](const auto& m) {
                    using M = typename std::decay_t<decltype(m)>::value_type;
                    return Codec<M>::read_value(element, out.*(m.field), err);
                });
                if (!ok) return false;
            }
            return finish_object(out, seen, [&](std::string&& e) { return err = e, false; });
        }
        if (v.is_array()) {
            auto& array = v.template get_ref<like<J, Json::array_t>&>();
            bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
                return (array_member_value<I>(array, out, err) && ...);
            }
            (std::make_index_sequence<N>{});
            if (!ok) return false;
            // Tested after the members were read, so a bad element is reported ahead of a surplus
            // one.
            if (array.size() > N) {
                err = invalid_length(array.size(), "fewer elements in array");
                return false;
            }
            return true;
        }
        err = invalid_type(describe(v), struct_name());
        return false;
    }

    static Json write_value(const R& v) {
        Json out = Json::object();
        auto& object = out.get_ref<Json::object_t&>();
        each_member([&](const auto& m) {
            if (omitted(m, v)) return true;
            using M = typename std::decay_t<decltype(m)>::value_type;
            // The tree orders its keys itself, while write_text keeps the declared order.
            object.insert_or_assign(std::string(m.key), Codec<M>::write_value(v.*(m.field)));
            return true;
        });
        return out;
    }
};

}  // namespace quill::codec::detail

namespace quill::codec {

template <class T>
Result<T> read_json(std::string_view text) {
    detail::TextReader in(text);
    T out{};
    // finish() runs after a successful read and refuses anything but whitespace behind the value,
    // so `{} x` fails.
    if (!detail::Codec<T>::read_text(in, out) || !in.finish()) return fail(in.error_text());
    return out;
}

template <class T>
Result<T> read_value(Json&& value) {
    T out{};
    std::string err;
    // `value` is an lvalue here, so J is deduced as Json and strings are moved out of the tree.
    // After a failure the caller's tree may already be partly emptied.
    if (!detail::Codec<T>::read_value(value, out, err)) return fail(std::move(err));
    return out;
}

template <class T>
Result<T> read_value(const Json& value) {
    T out{};
    std::string err;
    // J is deduced as const Json, which makes the codecs copy and leaves the caller's tree
    // unchanged.
    if (!detail::Codec<T>::read_value(value, out, err)) return fail(std::move(err));
    return out;
}

template <class T, class Out>
void write_json(const T& value, Out& out) {
    detail::TextWriter<Out> w(out);
    detail::Codec<T>::write_text(w, value);
}

template <class T>
std::string write_json(const T& value) {
    std::string out;
    // Text of up to 128 bytes is then written without the string growing.
    out.reserve(128);
    write_json(value, out);
    return out;
}

template <class T>
Json write_value(const T& value) {
    return detail::Codec<T>::write_value(value);
}

}  // namespace quill::codec
