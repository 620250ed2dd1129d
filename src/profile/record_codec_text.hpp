// The JSON text under record_codec.hpp: the codec's messages, a strict reader that the record
// layer drives directly and a compact writer. Include record_codec.hpp, not this one.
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
std::string unknown_field(std::string_view key, const std::string_view* keys, std::size_t count);
std::string unknown_variant(std::string_view name, const std::string_view* names,
                            std::size_t count);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string integer_text(std::uint64_t value);
std::string integer_text(std::int64_t value);

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when there is none.
std::size_t utf8_sequence(const unsigned char* bytes, std::size_t available);

// Shortest text that reads back as the same number; integral values keep a ".0".
std::size_t format_double(double value, char* buffer);  // buffer of at least 32 bytes
std::size_t format_float(float value, char* buffer);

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
    enum Kind { unsigned_integer, signed_integer, floating } kind = unsigned_integer;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

class TextReader {
  public:
    static constexpr int max_depth = 127;

    explicit TextReader(std::string_view text) : text_(text) {}

    void ws() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void bump() { ++pos_; }

    // Opens one object or array; fails past the nesting limit.
    bool enter();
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
    bool fail_at(std::size_t at, std::string message);
    bool syntax(std::string_view what);
    // "invalid type: <the value found here>, expected <expected>".
    bool invalid_type(std::string_view expected);
    std::size_t position() const { return pos_; }
    // The text from here on, and a step over what a caller has read of it itself.
    std::string_view remaining() const { return text_.substr(pos_); }
    void skip(std::size_t n) { pos_ += n; }

    // The first error with " at line L column C".
    std::string error_text() const;

  private:
    bool string_impl(std::string* out);
    bool number_impl(Number* out);

    std::string_view text_;
    std::size_t pos_ = 0;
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

    void raw(char c) { out_.push_back(static_cast<typename Out::value_type>(c)); }
    void raw(std::string_view s) {
        // std::string's ranged insert goes through a temporary copy; append does not.
        if constexpr (requires { out_.append(s.data(), s.size()); })
            out_.append(s.data(), s.size());
        else
            out_.insert(out_.end(), s.data(), s.data() + s.size());
    }

    void string(std::string_view s) {
        raw('"');
        const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
        std::size_t start = 0, i = 0;
        while (i < s.size()) {
            i = skip_plain(bytes, i, s.size());
            if (i == s.size()) break;
            unsigned char c = bytes[i];
            if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
                ++i;
                continue;
            }
            if (c >= 0x80) {
                if (std::size_t n = utf8_sequence(bytes + i, s.size() - i)) {
                    i += n;
                    continue;
                }
            }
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
        char buffer[24];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
        raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    }
    void number(double v) {
        char buffer[32];
        raw(std::string_view(buffer, format_double(v, buffer)));
    }
    void number(float v) {
        char buffer[32];
        raw(std::string_view(buffer, format_float(v, buffer)));
    }

    // A free value, iteratively: values from elsewhere may be nested deeper than any stack.
    void value(const Json& root) {
        struct Frame {
            const Json* container;
            Json::const_iterator next;
            bool first;
        };
        std::vector<Frame> stack;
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
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.container->cend()) {
                raw(top.container->is_array() ? ']' : '}');
                stack.pop_back();
                continue;
            }
            if (!top.first) raw(',');
            top.first = false;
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
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        // Non-zero when some byte of `x` is below `n` (at most 0x80).
        auto below = [](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x & highs; };
        for (; i + 8 <= size; i += 8) {
            std::uint64_t w;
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

    Out& out_;
};

}  // namespace quill::codec::detail
