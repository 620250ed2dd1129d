// The templates behind record_codec.hpp; include that header, not this one.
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
// Messages

std::string describe(const Json& value);  // "null", "integer `5`", "string \"x\"", "map", ...
std::string describe_string(std::string_view text);
std::string describe_float(double value);
std::string names_list(const std::string_view* names, std::size_t count);  // "`a` or `b`", ...
// `keys` points to `count` names lying side by side. The record codec passes its compile-time
// `keys` array with N, and the enumeration codec passes `names` to unknown_variant in the same
// way.
std::string unknown_field(std::string_view key, const std::string_view* keys, std::size_t count);
std::string unknown_variant(std::string_view name, const std::string_view* names,
                            std::size_t count);
std::string invalid_type(std::string_view found, std::string_view expected);
// For an array that is too short, `length` is the index of the first member that could not be
// filled; for one that is too long, it is the array's real size.
std::string invalid_length(std::size_t length, std::string_view expected);
// There are two overloads because neither 64-bit type covers the other's range:
// 18446744073709551615 needs the unsigned one and -1 the signed one.
std::string integer_text(std::uint64_t value);
std::string integer_text(std::int64_t value);

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when there is none.
std::size_t utf8_sequence(const unsigned char* bytes, std::size_t available);

// Shortest text that reads back as the same number; integral values keep a ".0".
std::size_t format_double(double value, char* buffer);  // buffer of at least 32 bytes
// Returns the number of bytes written. The writer builds a string_view from that count, so it
// relies on no terminating zero.
std::size_t format_float(float value, char* buffer);

// The name follows width and sign and not the C++ type, so `long` and `long long` are both "i64"
// where both have eight bytes. For std::int16_t the size is 2 and the type is signed, which gives
// "i16".
template <class T>
constexpr std::string_view integer_name() {
    constexpr bool sign = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return sign ? "i8" : "u8";
        case 2:
            return sign ? "i16" : "u16";
        case 4:
            return sign ? "i32" : "u32";
        default:
            return sign ? "i64" : "u64";
    }
}

// ---------------------------------------------------------------------------------------------
// Reading JSON text: a strict tokenizer that the record layer drives directly, so that no value
// tree is built for records and a repeated key is seen before its colon. Functions return false
// after recording the first error; the caller returns at once.

struct Number {
    // Tells which of the three fields below holds the number; a codec must look at this before it
    // reads u, i or f.
    enum Kind { unsigned_integer, signed_integer, floating } kind = unsigned_integer;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

class TextReader {
  public:
    static constexpr int max_depth = 127;

    // The reader keeps a view and copies nothing, so the text must outlive it.
    explicit TextReader(std::string_view text) : text_(text) {}

    // Exactly the four whitespace characters of JSON; the isspace() set would also let vertical
    // tab and form feed through.
    void ws() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }
    // The cast to unsigned char keeps the results for real bytes in 0 to 255, so -1 can mean the
    // end of the input. Without it, a byte 0xFF would be taken for the end where char is signed.
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    // Has no bounds check: call it after peek() has shown that a character is there.
    void bump() { ++pos_; }

    // Opens one object or array; fails past the nesting limit.
    bool enter();
    // Balances one successful enter(). Error paths leave it out, since nothing more is read after
    // the first error.
    void leave() { --depth_; }

    bool string(std::string& out);  // at the opening quote
    bool number(Number& out);       // at '-' or a digit
    bool literal(std::string_view word);
    bool skip_value();           // any depth, without the nesting limit
    bool free_value(Json& out);  // within the nesting limit

    bool object_first(bool& more);  // after '{': a key follows, or '}' was taken
    bool object_next(bool& more);   // after a member's value
    bool colon();
    bool array_first(bool& more);  // after '['
    bool array_next(bool& more);   // after an element
    bool array_comma();            // before a record's next element: ',' and then no ']'
    bool array_close();            // after a record's last member
    bool finish();                 // only whitespace may follow

    bool fail(std::string message);  // a record-layer error here
    // `at` is a position() that the caller took before reading a token, so that the message points
    // to the start of the token and not behind it.
    bool fail_at(std::size_t at, std::string message);
    bool syntax(std::string_view what);
    // "invalid type: <the value found here>, expected <expected>".
    bool invalid_type(std::string_view expected);
    std::size_t position() const { return pos_; }
    // The text from here on, and a step over what a caller has read of it itself.
    std::string_view remaining() const { return text_.substr(pos_); }
    // `n` must not exceed the size of remaining(). With pos_ past the end, the substr() in
    // remaining() would throw std::out_of_range.
    void skip(std::size_t n) { pos_ += n; }

    // The first error with " at line L column C".
    std::string error_text() const;

  private:
    bool string_impl(std::string* out);
    bool number_impl(Number* out);

    std::string_view text_;
    std::size_t pos_ = 0;
    // Counts the containers open at this moment, not those read so far, so a long list of small
    // objects stays shallow.
    int depth_ = 0;
    std::string error_;
    std::size_t error_pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Writing compact text into a std::string or a zeroing byte buffer.

template <class Out>
class TextWriter {
  public:
    explicit TextWriter(Out& out) : out_(out) {}

    // The cast lets the buffer hold an element type other than char, such as unsigned bytes.
    void raw(char c) { out_.push_back(static_cast<typename Out::value_type>(c)); }
    void raw(std::string_view s) {
        // std::string's ranged insert goes through a temporary copy; append does not.
        if constexpr (requires { out_.append(s.data(), s.size()); })
            out_.append(s.data(), s.size());
        else
            out_.insert(out_.end(), s.data(), s.data() + s.size());
    }

    // Copies runs of unchanged bytes in one go and breaks a run where a byte needs escaping;
    // `start` marks the first byte not yet written. For `a"b`, the quote at i = 1 flushes `a`, the
    // escape is written, start becomes 2, and the last raw() adds `b`.
    void string(std::string_view s) {
        raw('"');
        const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
        std::size_t start = 0, i = 0;
        while (i < s.size()) {
            i = skip_plain(bytes, i, s.size());
            if (i == s.size()) break;
            unsigned char c = bytes[i];
            // skip_plain stops at the start of a block of eight that holds a special byte, or in a
            // tail shorter than eight. The plain bytes found there are stepped over singly.
            if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
                ++i;
                continue;
            }
            // A well-formed sequence is stepped over whole and stays part of the run. If there is
            // none, control falls through to escape() for this one byte, and the scan resumes at
            // the next.
            if (c >= 0x80) {
                if (std::size_t n = utf8_sequence(bytes + i, s.size() - i)) {
                    i += n;
                    continue;
                }
            }
            // The pending run has to go out before the escape, or the output would be out of
            // order.
            raw(s.substr(start, i - start));
            escape(c);
            start = ++i;
        }
        raw(s.substr(start));
        raw('"');
    }

    void boolean(bool v) { raw(v ? std::string_view("true") : std::string_view("false")); }
    void null() { raw(std::string_view("null")); }

    template <class I>
    void integer(I v) {
        // The longest results, -9223372036854775808 and 18446744073709551615, have 20 characters,
        // so to_chars cannot run out of room and its error code is not looked at.
        char buffer[24];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
        raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    }
    void number(double v) {
        char buffer[32];
        raw(std::string_view(buffer, format_double(v, buffer)));
    }
    // Separate from the double overload because the shortest text depends on the type: 0.1f reads
    // back from 0.1, but widened to double it would need 0.10000000149011612.
    void number(float v) {
        char buffer[32];
        raw(std::string_view(buffer, format_float(v, buffer)));
    }

    // A free value, iteratively: values from elsewhere may be nested deeper than any stack.
    void value(const Json& root) {
        // One open array or object: where its walk goes on, and whether a comma is due before the
        // next child.
        struct Frame {
            const Json* container;
            Json::const_iterator next;
            bool first;
        };
        std::vector<Frame> stack;
        // Writes a scalar at once. For a container it writes just the opening bracket and pushes a
        // frame; the loop below does the rest, so nesting uses heap memory and not call depth.
        auto open = [&](const Json& v) {
            switch (v.type()) {
                case Json::value_t::boolean:
                    boolean(v.get<bool>());
                    return;
                case Json::value_t::number_integer:
                    integer(v.get<std::int64_t>());
                    return;
                case Json::value_t::number_unsigned:
                    integer(v.get<std::uint64_t>());
                    return;
                case Json::value_t::number_float:
                    number(v.get<double>());
                    return;
                case Json::value_t::string:
                    string(v.get_ref<const std::string&>());
                    return;
                case Json::value_t::array:
                case Json::value_t::object:
                    raw(v.is_array() ? '[' : '{');
                    stack.push_back({&v, v.cbegin(), true});
                    return;
                default:
                    null();
                    return;  // null, and kinds that JSON text cannot hold
            }
        };
        open(root);
        // For `[1,[2]]` the root's frame writes 1, then a comma, and opens the inner array. The
        // inner frame writes 2, closes and is popped, after which the outer frame finds its end
        // and closes too.
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.container->cend()) {
                raw(top.container->is_array() ? ']' : '}');
                stack.pop_back();
                continue;
            }
            if (!top.first) raw(',');
            top.first = false;
            // The frame is moved on before the child is opened, so the walk resumes behind that
            // child once its frame is popped. `it` is a copy and stays valid if the vector
            // reallocates.
            auto it = top.next++;
            if (top.container->is_object()) {
                string(it.key());
                raw(':');
            }
            open(*it);  // may grow the stack: `top` is not used after this
        }
    }

  private:
    // Past the run of bytes from `i` that are written as they are (ASCII without control
    // characters, quote or backslash), eight at a time: most text is such runs.
    static std::size_t skip_plain(const unsigned char* bytes, std::size_t i, std::size_t size) {
        // Multiplying `ones` by a byte value repeats it in all eight bytes, and `highs` picks each
        // byte's top bit. For the limit 0x20, a newline byte gives 0x0A - 0x20 = 0xEA with the top
        // bit set, while the letter 0x41 gives 0x21 with it clear.
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        // Non-zero when some byte of `x` is below `n` (at most 0x80).
        auto below = [](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x & highs; };
        // The result is the start of the block that holds a special byte, not the place of that
        // byte. Fewer than eight bytes at the end are left to the caller, so the load never runs
        // past the text.
        for (; i + 8 <= size; i += 8) {
            std::uint64_t w;
            // memcpy reads eight bytes at any alignment. The byte order does not matter, because
            // the test asks whether some byte matches and not which.
            std::memcpy(&w, bytes + i, 8);
            // A control character, a quote, a backslash or a byte from 0x80 ends the run.
            if (below(w, 0x20) | below(w ^ (ones * '"'), 1) | below(w ^ (ones * '\\'), 1) |
                (w & highs))
                break;
        }
        return i;
    }

    void escape(unsigned char c) {
        switch (c) {
            case '"':
                raw(std::string_view("\\\""));
                return;
            case '\\':
                raw(std::string_view("\\\\"));
                return;
            case '\b':
                raw(std::string_view("\\b"));
                return;
            case '\t':
                raw(std::string_view("\\t"));
                return;
            case '\n':
                raw(std::string_view("\\n"));
                return;
            case '\f':
                raw(std::string_view("\\f"));
                return;
            case '\r':
                raw(std::string_view("\\r"));
                return;
            default:
                if (c < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                    raw(std::string_view(u, 6));
                } else {
                    raw(std::string_view("\xEF\xBF\xBD"));  // a byte that is not UTF-8
                }
        }
    }

    // A reference to the caller's buffer, which must outlive the writer; output is appended behind
    // what the buffer already holds.
    Out& out_;
};

// ---------------------------------------------------------------------------------------------
// Kinds of member types

template <class T>
concept HasForm = requires {
    codec_form(Tag<T>{});
};

// False for types in general; the partial specialisation that follows turns it true for a
// RecordForm, whatever its members.
template <class T>
struct is_record_form : std::false_type {};
template <class R, class... Ms>
struct is_record_form<RecordForm<R, Ms...>> : std::true_type {};
template <class T>
struct is_enum_form : std::false_type {};
template <class E, std::size_t N>
struct is_enum_form<EnumForm<E, N>> : std::true_type {};

// HasForm comes first because the right-hand side is not looked at when it fails; the decltype
// needs an existing codec_form. The overload is also found in T's own namespace, since T is a
// template argument of Tag.
template <class T>
concept Recorded = HasForm<T> && is_record_form<decltype(codec_form(Tag<T>{}))>::value;
template <class T>
concept Enumerated = HasForm<T> && is_enum_form<decltype(codec_form(Tag<T>{}))>::value;

// One constant object per type, so codec_form must be usable at compile time. The codecs bind
// references to it, and the enumeration codec hands out pointers into it.
template <class T>
inline constexpr auto form_of = codec_form(Tag<T>{});

// Leaves out bool, which has its own codec, and plain char, which therefore ends at the
// static_assert of the primary template. signed char and unsigned char do pass and are treated as
// i8 and u8.
template <class T>
concept FixedInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && sizeof(T) <= 8;

// J is Json (the value is taken over) or const Json (the caller keeps it).
template <class J, class U>
using like = std::conditional_t<std::is_const_v<J>, const U, U>;

// The fallback for types that no specialisation covers. Each codec offers read_text, read_value,
// write_text and write_value, and codecs for containers and records call those of their element
// types. The condition depends on T, so it fires when such a type is really used and not when the
// header is included.
template <class T>
struct Codec {
    static_assert(sizeof(T) == 0,
                  "no JSON form for this type: declare codec_form(codec::Tag<T>) for it");
};

template <>
struct Codec<bool> {
    static bool read_text(TextReader& in, bool& out) {
        in.ws();
        int c = in.peek();
        // The first character picks the word and literal() checks the rest. `out` is assigned
        // after that, so `tru` fails without changing it.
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

    // The maximum of T is never negative, so it can be widened to the unsigned type without
    // changing its value.
    static bool fits(std::uint64_t v) {
        return v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    }
    // The lower bound matters for signed T: -129 fails for i8. For an unsigned T, -1 is stopped by
    // the sign test, while 300 goes on to the unsigned check and fails for u8 because 300 > 255.
    static bool fits(std::int64_t v) {
        if constexpr (std::is_signed_v<T>)
            return v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                   v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
        else
            return v >= 0 && fits(static_cast<std::uint64_t>(v));
    }
    static std::string out_of_range(std::string integer) {
        return "invalid value: integer `" + integer + "`, expected " + std::string(name);
    }

    // The tokenizer decides the kind of the number first, and the range check for T follows. For
    // i8, the text 200 is a well-formed number but above 127, so the error is "invalid value:
    // integer `200`, expected i8".
    static bool read_text(TextReader& in, T& out) {
        in.ws();
        int c = in.peek();
        if (c != '-' && (c < '0' || c > '9')) return in.invalid_type(name);
        // number() moves past the digits, so the start is kept for the range and type errors
        // below.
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
            // A number classed as floating is refused whatever its value; nothing is rounded or
            // cut off.
            default:
                return in.fail_at(
                    at, invalid_type("floating point `" + describe_float(n.f) + "`", name));
        }
    }
    template <class J>
    static bool read_value(J& v, T& out, std::string& err) {
        // The unsigned test must come first, because is_number_integer() is also true for unsigned
        // numbers. Taken as int64, 18446744073709551615 would turn into -1.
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
    // Widened to 64 bits so that the tree holds one of its two integer kinds, chosen by the sign
    // of T and not by the value.
    static Json write_value(T v) {
        if constexpr (std::is_signed_v<T>)
            return Json(static_cast<std::int64_t>(v));
        else
            return Json(static_cast<std::uint64_t>(v));
    }
};

// The clause leaves out long double, which then falls to the primary template and its
// static_assert.
template <std::floating_point T>
requires(std::is_same_v<T, float> || std::is_same_v<T, double>) struct Codec<T> {
    static constexpr std::string_view name = std::is_same_v<T, float> ? "f32" : "f64";

    static bool read_text(TextReader& in, T& out) {
        in.ws();
        int c = in.peek();
        if (c != '-' && (c < '0' || c > '9')) return in.invalid_type(name);
        Number n;
        if (!in.number(n)) return false;
        // Integers are accepted for floating members and go through double. Beyond 2^53 that can
        // round: 9007199254740993 becomes 9007199254740992.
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
        // With a tree that is given up, the text is moved out and costs no copy; a const tree has
        // to keep its text, so it is copied.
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

// Like the string codec, but the plain text is not left in the temporary string, nor in a tree
// whose ownership was given up.
template <>
struct Codec<platform::crypto::SecretString> {
    using Secret = platform::crypto::SecretString;
    static bool read_text(TextReader& in, Secret& out) {
        in.ws();
        if (in.peek() != '"') return in.invalid_type("a string");
        std::string plain;
        bool ok = in.string(plain);
        if (ok) out = Secret(plain);
        // Runs on failure as well as on success, because a string that breaks off in the middle
        // may already have put some characters into `plain`.
        platform::crypto::wipe_string(plain);
        return ok;
    }
    template <class J>
    static bool read_value(J& v, Secret& out, std::string& err) {
        if (!v.is_string()) return err = invalid_type(describe(v), "a string"), false;
        // A const tree belongs to the caller and keeps its text. The other branch wipes the tree's
        // string once the secret has been built from it, which is why the text is not just moved.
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
    // Accepts any tree, null included, so it cannot fail and leaves the error string unnamed.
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

// Null stands for the empty optional and anything else goes to the codec of U. A U for which null
// is itself a value, such as Json, therefore never receives it from here.
template <class U>
struct Codec<std::optional<U>> {
    static bool read_text(TextReader& in, std::optional<U>& out) {
        in.ws();
        // One character is enough to decide, as no other JSON value begins with 'n'. A misspelt
        // null then fails in literal().
        if (in.peek() == 'n') {
            out.reset();
            return in.literal("null");
        }
        // The value is built first and read in place, so U must be default-constructible. After a
        // failed read the optional stays engaged with whatever was stored.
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
    // Vectors take the first branch and sets the second. A set drops repeats without an error, so
    // `["a","a"]` yields one element.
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
        if (!in.enter()) return false;
        // The target may hold elements already, for instance from a default; the list read
        // replaces them and is not appended.
        out.clear();
        bool more = false;
        if (!in.array_first(more)) return false;
        while (more) {
            // A new item for each turn, so that nothing of the previous element shows through and
            // the old one can be moved away.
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
        Json out = Json::array();
        auto& array = out.get_ref<Json::array_t&>();
        array.reserve(v.size());
        for (const auto& item : v) array.push_back(Codec<U>::write_value(item));
        return out;
    }
};

// The vector case covers any element type that has a codec, whereas the set form is limited to
// strings.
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
        // Reused for all keys, and moved from at the end of each turn, so string() has to replace
        // the content and not add to it.
        std::string key;
        while (more) {
            // Keys are not checked against a list here, and a repeat is no error as it is for
            // records: `{"a":1,"a":2}` leaves a = 2.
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
        for (auto& [key, element] : v.template get_ref<like<J, Json::object_t>&>()) {
            // The key is const inside the tree's map and gets copied, while the value may be moved
            // out by its codec.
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
        // The walk is in ascending key order, so each entry belongs at the end and the hint saves
        // the search.
        for (const auto& [key, item] : v)
            object.emplace_hint(object.end(), key, Codec<U>::write_value(item));
        return out;
    }
};

// An enumeration is written as its variant's name. It is read from that name or from an object
// with the name as its one key and null as the value, so "a" and {"a":null} mean the same.
template <Enumerated E>
struct Codec<E> {
    static constexpr auto& form = form_of<E>;
    static constexpr std::size_t N = form.variants.size();
    // unknown_variant() wants a plain array of names, which the form's name and value pairs are
    // not, so this builds one at compile time.
    static constexpr std::array<std::string_view, N> names = [] {
        std::array<std::string_view, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = form.variants[i].name;
        return out;
    }();

    // Compares name by name, case included. The pointer refers to the static form and may be kept;
    // nullptr stands for an undeclared name.
    static const Variant<E>* find(std::string_view name) {
        for (const auto& v : form.variants)
            if (v.name == name) return &v;
        return nullptr;
    }
    // Goes by value and returns the first hit, so of several names for one value the earliest
    // declared is written, even if another was read.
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
            // An unknown name is noticed after string() has gone past it; this keeps the place
            // where it began.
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
            // Tells a key of the wrong type from a missing one: '[' or a digit gives "key must be
            // a string", whereas '}' or the end of the input gives "expected value".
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
        // Without this test literal() would report `{"a":5}` as a bad word; here the message can
        // name the value found and say that unit was expected.
        if (in.peek() != 'n') return in.invalid_type("unit");
        if (!in.literal("null")) return false;
        in.ws();
        if (in.peek() != '}') return in.syntax("expected `}`");
        in.bump();
        in.leave();
        // The last step, so that a missing brace or a second key leaves `out` untouched.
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
            // Rejects the empty object as well, so begin() below refers to a real entry.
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

// Maps a record to an object by key, and also accepts an array in declared order. Unknown keys,
// repeats and absent members are settled here, while the values themselves go to the member types'
// codecs, which write straight into the record's fields.
template <Recorded R>
struct Codec<R> {
    static constexpr auto& form = form_of<R>;
    static constexpr std::size_t N = form.size;
    // Same order as form.members, which is what lets index_of() and with_member() share one index.
    static constexpr std::array<std::string_view, N> keys = std::apply(
        [](const auto&... m) { return std::array<std::string_view, N>{m.key...}; }, form.members);

    static const std::string& struct_name() {
        static const std::string text = "struct " + std::string(form.name);
        return text;
    }
    // Built on the first call and kept, so the reference stays valid. A record named `point` with
    // three members gives "struct point with 3 elements".
    static const std::string& struct_with_count() {
        static const std::string text =
            "struct " + std::string(form.name) + " with " + std::to_string(N) + " elements";
        return text;
    }

    // With three members, the second key gives 1 and an unknown key gives 3, one past the last
    // valid index of `seen`.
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
        // Runs in declared order and stops when f returns false. The writers below return true
        // even for an omitted member, because false would drop all members after it.
        return std::apply([&](const auto&... m) { return (f(m) && ...); }, form.members);
    }

    template <class Mem>
    static void set_default(const Mem& m, R& out) {
        using M = typename Mem::value_type;
        using D = std::decay_t<decltype(m.fallback)>;
        // Decided by the type of the fallback. EmptyDefault gives M{}, a callable is invoked each
        // time a default is needed, and any other value, say 5 for an integer member, is converted
        // to M.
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
        // An absent optional member ends up empty, just as an explicit null would leave it. The
        // reset also clears a value that the target held before.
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
        // Stricter than the object form: an optional member may be missing from an object, but an
        // array has to hold at least null in its place.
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
        // The predicate sees the member's value alone. What it leaves out has to be optional or
        // defaulted for the record to be read back.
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
        // Marks the members read so far, which serves both the duplicate test and finish_object().
        std::array<bool, N> seen{};
        bool more = false;
        if (!in.object_first(more)) return false;
        std::string key;
        while (more) {
            // The start of the key, for the unknown and duplicate errors, which are raised after
            // the key has been read.
            std::size_t at = in.position();
            if (!in.string(key)) return false;
            std::size_t i = index_of(key);
            if (i == N) {
                if constexpr (form.unknown == Unknown::refuse)
                    return in.fail_at(at, unknown_field(key, keys.data(), N));
                // An unknown value is stepped over without being built. Its colon is still
                // required, and a syntax error inside it still fails the read.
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
        // Comes after the closing brace, because a member may appear anywhere in the object and is
        // known to be absent only then.
        return finish_object(out, seen, [&](std::string&& err) { return in.fail(std::move(err)); });
    }

    template <class Fail>
    static bool finish_object(R& out, const std::array<bool, N>& seen, Fail&& failure) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            std::string err;
            // A member that was seen short-circuits its own term, so its value is not overwritten
            // by a default. The first required one missing in declared order stops the fold and
            // supplies the message.
            bool ok = ((seen[I] || absent_from_object(std::get<I>(form.members), out, err)) && ...);
            return ok ? true : failure(std::move(err));
        }
        (std::make_index_sequence<N>{});
    }

    template <std::size_t I>
    static bool array_member_text(TextReader& in, R& out, bool& ended) {
        // Looks for the end before asking for a comma. In `[1]`, member 0 reads the 1 and member 1
        // finds the bracket and sets `ended`.
        if (!ended) {
            in.ws();
            if (in.peek() == ']') {
                in.bump();
                ended = true;
            } else if (I > 0 && !in.array_comma()) {
                return false;
            }
        }
        // From the bracket on, all remaining members come here without reading anything: each
        // takes its default or fails the record.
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
            // The fold goes left to right, which the text needs, as each call goes on where the
            // one before stopped. A record without members gives true and leaves the bracket to
            // array_close().
            return (array_member_text<I>(in, out, ended) && ...);
        }
        (std::make_index_sequence<N>{});
        if (!ok) return false;
        // A further element, a comma before the bracket or the end of the input: syntax errors.
        if (!ended && !in.array_close()) return false;
        in.leave();
        return true;
    }

    template <class Out>
    static void write_text(TextWriter<Out>& w, const R& v) {
        w.raw('{');
        // Says whether a member has really been written. With a omitted out of a, b and c, b comes
        // first and must get no comma.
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
        // The array is never indexed past its end: for two elements and three members, I = 2 goes
        // to the default or to the length error.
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
                // Set before the value is read, which does no harm here: a failed value ends the
                // read, and a map cannot bring the same key again.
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
            // Surplus elements are counted and not read. Three elements for two members fail with
            // length 3, after both members were read without error.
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
            // Key order is that of the tree's map, so text made from this tree can list members
            // differently from write_text(), which follows the declaration.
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
    // The order matters: finish() looks at what follows the value, so it makes sense after a
    // complete read. Both kinds of failure leave their message in the reader.
    if (!detail::Codec<T>::read_text(in, out) || !in.finish()) return fail(in.error_text());
    return out;
}

template <class T>
Result<T> read_value(Json&& value) {
    T out{};
    std::string err;
    // Passed as a non-const lvalue, which makes J plain Json and allows the codecs to move strings
    // out. The caller should not count on the tree's content afterwards, even when the read
    // failed.
    if (!detail::Codec<T>::read_value(value, out, err)) return fail(std::move(err));
    return out;
}

template <class T>
Result<T> read_value(const Json& value) {
    T out{};
    std::string err;
    // Here J becomes const Json, so the same codecs copy what the other overload would move.
    if (!detail::Codec<T>::read_value(value, out, err)) return fail(std::move(err));
    return out;
}

// Appends to a buffer that the caller owns and returns no status. The buffer needs push_back() and
// either append() or a ranged insert().
template <class T, class Out>
void write_json(const T& value, Out& out) {
    detail::TextWriter<Out> w(out);
    detail::Codec<T>::write_text(w, value);
}

template <class T>
std::string write_json(const T& value) {
    std::string out;
    // An initial capacity, not a limit: longer text makes the string grow as usual.
    out.reserve(128);
    write_json(value, out);
    return out;
}

template <class T>
Json write_value(const T& value) {
    return detail::Codec<T>::write_value(value);
}

}  // namespace quill::codec
