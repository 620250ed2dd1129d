// The codecs of the member types that need no declaration (numbers, strings, optionals, lists,
// sets, maps, free JSON values). Include record_codec.hpp, not this one.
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

// ---------------------------------------------------------------------------------------------
// Kinds of member types

template <class T>
concept HasForm = requires {
    codec_form(Tag<T>{});
};

// False unless the partial specialisation below matches. The match is on the plain return type of
// codec_form, so a form with any number of members counts as a record.
template <class T>
struct is_record_form : std::false_type {};
template <class R, class... Ms>
struct is_record_form<RecordForm<R, Ms...>> : std::true_type {};
template <class T>
struct is_enum_form : std::false_type {};
template <class E, std::size_t N>
struct is_enum_form<EnumForm<E, N>> : std::true_type {};

// A type without a codec_form just fails this concept instead of stopping the build, so it can be
// tested on any type. Enumerated works the same way.
template <class T>
concept Recorded = HasForm<T> && is_record_form<decltype(codec_form(Tag<T>{}))>::value;
template <class T>
concept Enumerated = HasForm<T> && is_enum_form<decltype(codec_form(Tag<T>{}))>::value;

// Evaluated at compile time, so codec_form must be usable in a constant expression for every T
// named here.
template <class T>
inline constexpr auto form_of = codec_form(Tag<T>{});

// bool has its own codec, and plain char is left out, so a char member ends in the assertion of
// the primary template. signed char and unsigned char do pass, as i8 and u8. The size limit
// matches Number, which carries at most 64 bits.
template <class T>
concept FixedInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && sizeof(T) <= 8;

// J is Json (the value is taken over) or const Json (the caller keeps it).
template <class J, class U>
using like = std::conditional_t<std::is_const_v<J>, const U, U>;

// Chosen only when no specialisation matches. Codecs share one contract: read_text leaves its
// error in the reader, read_value puts it in err, and both return false on failure. A container's
// codec calls the codec of its element type in the same form.
template <class T>
struct Codec {
    // The condition depends on T, so it is checked only when a member type really lands here, not
    // when the header is parsed.
    static_assert(sizeof(T) == 0,
                  "no JSON form for this type: declare codec_form(codec::Tag<T>) for it");
};

template <>
struct Codec<bool> {
    static bool read_text(TextReader& in, bool& out) {
        in.ws();
        int c = in.peek();
        // out is assigned only after the whole word has matched, so a misspelt literal leaves it
        // unchanged. At the end of the text peek() gives -1, which matches neither letter.
        if (c == 't') return in.literal("true") && (out = true, true);
        if (c == 'f') return in.literal("false") && (out = false, true);
        return in.invalid_type("a boolean");
    }
    template <class J>
    static bool read_value(J& v, bool& out, std::string& err) {
        if (!v.is_boolean()) return err = invalid_type(describe(v), "a boolean"), false;
        out = v.template get<bool>();
        return true;
    }
    template <class Out>
    static void write_text(TextWriter<Out>& w, bool v) {
        w.boolean(v);
    }
    static Json write_value(bool v) { return Json(v); }
};

template <FixedInteger T>
struct Codec<T> {
    static constexpr std::string_view name = integer_name<T>();

    // max() is never negative, so the cast keeps its value. For i8 the limit is 127, and 200 is
    // refused.
    static bool fits(std::uint64_t v) {
        return v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    }
    // The sign is tested before the cast for unsigned types. Otherwise -1 would turn into the
    // largest 64-bit value and pass as a u64.
    static bool fits(std::int64_t v) {
        if constexpr (std::is_signed_v<T>)
            return v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                   v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
        else
            return v >= 0 && fits(static_cast<std::uint64_t>(v));
    }
    // For a u8 and the number 300 this gives "invalid value: integer `300`, expected u8".
    static std::string out_of_range(std::string integer) {
        return "invalid value: integer `" + integer + "`, expected " + std::string(name);
    }

    static bool read_text(TextReader& in, T& out) {
        in.ws();
        int c = in.peek();
        // number() may only be called at '-' or a digit, so other kinds of value are turned away
        // here with a type error.
        if (c != '-' && (c < '0' || c > '9')) return in.invalid_type(name);
        // Taken before number() moves on, so that a range or type error points at the start of the
        // number and not past its end.
        std::size_t at = in.position();
        Number n;
        if (!in.number(n)) return false;
        switch (n.kind) {
            case Number::unsigned_integer:
                if (!fits(n.u)) return in.fail_at(at, out_of_range(integer_text(n.u)));
                out = static_cast<T>(n.u);
                return true;
            case Number::signed_integer:
                if (!fits(n.i)) return in.fail_at(at, out_of_range(integer_text(n.i)));
                out = static_cast<T>(n.i);
                return true;
            // A number read as floating is refused for an integer member whatever its value;
            // nothing is rounded or truncated.
            default:
                return in.fail_at(
                    at, invalid_type("floating point `" + describe_float(n.f) + "`", name));
        }
    }
    template <class J>
    static bool read_value(J& v, T& out, std::string& err) {
        // Must come before the is_number_integer test, which is also true for unsigned values.
        // Read as signed, 9223372036854775808 would turn negative and be refused for a u64.
        if (v.is_number_unsigned()) {
            auto u = v.template get<std::uint64_t>();
            if (!fits(u)) return err = out_of_range(integer_text(u)), false;
            out = static_cast<T>(u);
            return true;
        }
        if (v.is_number_integer()) {
            auto i = v.template get<std::int64_t>();
            if (!fits(i)) return err = out_of_range(integer_text(i)), false;
            out = static_cast<T>(i);
            return true;
        }
        err = invalid_type(describe(v), name);
        return false;
    }
    template <class Out>
    static void write_text(TextWriter<Out>& w, T v) {
        w.integer(v);
    }
    // The stored kind follows the signedness of T, not the value: a 5 from an i32 is a signed
    // integer in the tree, a 5 from a u32 an unsigned one.
    static Json write_value(T v) {
        if constexpr (std::is_signed_v<T>)
            return Json(static_cast<std::int64_t>(v));
        else
            return Json(static_cast<std::uint64_t>(v));
    }
};

// long double is not covered and so has no JSON form.
template <std::floating_point T>
requires(std::is_same_v<T, float> || std::is_same_v<T, double>) struct Codec<T> {
    static constexpr std::string_view name = std::is_same_v<T, float> ? "f32" : "f64";

    static bool read_text(TextReader& in, T& out) {
        in.ws();
        int c = in.peek();
        if (c != '-' && (c < '0' || c > '9')) return in.invalid_type(name);
        Number n;
        if (!in.number(n)) return false;
        // Integer text is accepted for a floating member, so `5` reads as 5.0. Integers beyond
        // 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992.
        double d = n.kind == Number::floating         ? n.f
                   : n.kind == Number::signed_integer ? static_cast<double>(n.i)
                                                      : static_cast<double>(n.u);
        out = static_cast<T>(d);
        return true;
    }
    template <class J>
    static bool read_value(J& v, T& out, std::string& err) {
        if (!v.is_number()) return err = invalid_type(describe(v), name), false;
        out = static_cast<T>(v.template get<double>());
        return true;
    }
    template <class Out>
    static void write_text(TextWriter<Out>& w, T v) {
        // Overload resolution picks the float or the double form. A float 0.1 is therefore written
        // as 0.1, while write_value widens it and the tree holds about 0.10000000149.
        w.number(v);
    }
    static Json write_value(T v) { return Json(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
    static bool read_text(TextReader& in, std::string& out) {
        in.ws();
        if (in.peek() != '"') return in.invalid_type("a string");
        return in.string(out);
    }
    template <class J>
    static bool read_value(J& v, std::string& out, std::string& err) {
        if (!v.is_string()) return err = invalid_type(describe(v), "a string"), false;
        // A const tree is copied from. Otherwise the text is moved out and the node keeps an
        // unspecified string, so the caller must not read it again.
        if constexpr (std::is_const_v<J>)
            out = v.template get_ref<const std::string&>();
        else
            out = std::move(v.template get_ref<std::string&>());
        return true;
    }
    template <class Out>
    static void write_text(TextWriter<Out>& w, const std::string& v) {
        w.string(v);
    }
    static Json write_value(const std::string& v) { return Json(v); }
};

template <>
struct Codec<platform::crypto::SecretString> {
    using Secret = platform::crypto::SecretString;
    static bool read_text(TextReader& in, Secret& out) {
        in.ws();
        if (in.peek() != '"') return in.invalid_type("a string");
        // The decoded text passes through this local string, which is wiped on success and on
        // failure alike. The result is kept in ok so that the wipe can come before the return.
        std::string plain;
        bool ok = in.string(plain);
        if (ok) out = Secret(plain);
        platform::crypto::wipe_string(plain);
        return ok;
    }
    template <class J>
    static bool read_value(J& v, Secret& out, std::string& err) {
        if (!v.is_string()) return err = invalid_type(describe(v), "a string"), false;
        // A const source belongs to the caller and keeps its text. A source that is taken over is
        // wiped in place, after the secret has been built from it.
        if constexpr (std::is_const_v<J>) {
            out = Secret(v.template get_ref<const std::string&>());
        } else {
            auto& plain = v.template get_ref<std::string&>();
            out = Secret(plain);
            platform::crypto::wipe_string(plain);
        }
        return true;
    }
    template <class Out>
    static void write_text(TextWriter<Out>& w, const Secret& v) {
        w.string(v.view());
    }
    static Json write_value(const Secret& v) { return Json(std::string(v.view())); }
};

template <>
struct Codec<Json> {
    static bool read_text(TextReader& in, Json& out) { return in.free_value(out); }
    // Any value is accepted, so this cannot fail and the error string goes unused. Moving from a
    // Json leaves null behind in the source tree.
    template <class J>
    static bool read_value(J& v, Json& out, std::string&) {
        if constexpr (std::is_const_v<J>)
            out = v;
        else
            out = std::move(v);
        return true;
    }
    template <class Out>
    static void write_text(TextWriter<Out>& w, const Json& v) {
        w.value(v);
    }
    static Json write_value(const Json& v) { return v; }
};

template <class U>
struct Codec<std::optional<U>> {
    static bool read_text(TextReader& in, std::optional<U>& out) {
        in.ws();
        // One character decides: a value starting with 'n' must be null, and anything else goes to
        // the inner codec. For an optional Json this means that null gives an empty optional, not
        // one holding a null value.
        if (in.peek() == 'n') {
            out.reset();
            return in.literal("null");
        }
        // The inner codec needs an object to fill, so U must be default constructible. If the
        // inner read then fails, out stays engaged.
        out.emplace();
        return Codec<U>::read_text(in, *out);
    }
    template <class J>
    static bool read_value(J& v, std::optional<U>& out, std::string& err) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return Codec<U>::read_value(v, *out, err);
    }
    template <class Out>
    static void write_text(TextWriter<Out>& w, const std::optional<U>& v) {
        if (v)
            Codec<U>::write_text(w, *v);
        else
            w.null();
    }
    static Json write_value(const std::optional<U>& v) {
        return v ? Json(Codec<U>::write_value(*v)) : Json(nullptr);
    }
};

// Lists and sets of strings share the array form.
template <class C>
struct SequenceCodec {
    using U = typename C::value_type;
    // Containers without push_back, such as std::set, take the insert branch, which silently drops
    // duplicates: ["a","a"] gives a set of one.
    static void add(C& out, U&& item) {
        if constexpr (requires { out.push_back(std::move(item)); })
            out.push_back(std::move(item));
        else
            out.insert(std::move(item));
    }
    static bool read_text(TextReader& in, C& out) {
        in.ws();
        if (in.peek() != '[') return in.invalid_type("a sequence");
        in.bump();
        // Counts one nesting level, given back by leave() after the closing bracket. The error
        // returns skip leave(), since reading stops at the first error.
        if (!in.enter()) return false;
        out.clear();
        bool more = false;
        if (!in.array_first(more)) return false;
        // For [1,2], array_first sets more, array_next keeps it set after 1 and clears it after 2.
        // An empty array never enters the loop.
        while (more) {
            // A new item each round, so nothing left from the previous element can show through in
            // fields the next one does not set.
            U item{};
            if (!Codec<U>::read_text(in, item)) return false;
            add(out, std::move(item));
            if (!in.array_next(more)) return false;
        }
        in.leave();
        return true;
    }
    template <class J>
    static bool read_value(J& v, C& out, std::string& err) {
        if (!v.is_array()) return err = invalid_type(describe(v), "a sequence"), false;
        out.clear();
        // The elements inherit the constness of J, so the choice between copying and moving made
        // at the root holds at every depth.
        for (auto& element : v.template get_ref<like<J, Json::array_t>&>()) {
            U item{};
            if (!Codec<U>::read_value(element, item, err)) return false;
            add(out, std::move(item));
        }
        return true;
    }
    template <class Out>
    static void write_text(TextWriter<Out>& w, const C& v) {
        w.raw('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first) w.raw(',');
            first = false;
            Codec<U>::write_text(w, item);
        }
        w.raw(']');
    }
    static Json write_value(const C& v) {
        // Starting from an explicit array makes an empty container come out as [] and not null.
        Json out = Json::array();
        auto& array = out.get_ref<Json::array_t&>();
        array.reserve(v.size());
        for (const auto& item : v) array.push_back(Codec<U>::write_value(item));
        return out;
    }
};

template <class U>
struct Codec<std::vector<U>> : SequenceCodec<std::vector<U>> {};
template <>
struct Codec<std::set<std::string>> : SequenceCodec<std::set<std::string>> {};

template <class U>
struct Codec<std::map<std::string, U>> {
    using Map = std::map<std::string, U>;
    static bool read_text(TextReader& in, Map& out) {
        in.ws();
        if (in.peek() != '{') return in.invalid_type("a map");
        in.bump();
        if (!in.enter()) return false;
        out.clear();
        bool more = false;
        if (!in.object_first(more)) return false;
        // Shared by all rounds, so string() has to replace its contents: after the move below they
        // are unspecified, and a repeated key may leave the old text in place.
        std::string key;
        while (more) {
            if (!in.string(key) || !in.colon()) return false;
            U item{};
            if (!Codec<U>::read_text(in, item)) return false;
            out.insert_or_assign(std::move(key), std::move(item));  // a repeated key: the last
            if (!in.object_next(more)) return false;
        }
        in.leave();
        return true;
    }
    template <class J>
    static bool read_value(J& v, Map& out, std::string& err) {
        if (!v.is_object()) return err = invalid_type(describe(v), "a map"), false;
        out.clear();
        // Keys are const inside the object, so they are copied even when the values are moved
        // from.
        for (auto& [key, element] : v.template get_ref<like<J, Json::object_t>&>()) {
            U item{};
            if (!Codec<U>::read_value(element, item, err)) return false;
            out.emplace_hint(out.end(), key, std::move(item));  // the source is sorted too
        }
        return true;
    }
    template <class Out>
    static void write_text(TextWriter<Out>& w, const Map& v) {
        w.raw('{');
        bool first = true;
        // std::map iterates in key order, so equal maps give the same text whatever order they
        // were filled in.
        for (const auto& [key, item] : v) {
            if (!first) w.raw(',');
            first = false;
            w.string(key);
            w.raw(':');
            Codec<U>::write_text(w, item);
        }
        w.raw('}');
    }
    static Json write_value(const Map& v) {
        Json out = Json::object();
        auto& object = out.get_ref<Json::object_t&>();
        // Keys arrive in ascending order, so the hint at the end saves a search for each
        // insertion. A wrong hint would cost time, not correctness.
        for (const auto& [key, item] : v)
            object.emplace_hint(object.end(), key, Codec<U>::write_value(item));
        return out;
    }
};

}  // namespace quill::codec::detail
