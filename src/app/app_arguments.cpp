/*
 * Checks the JSON arguments of a command once and then hands out single members in the type the
 * command asks for. Arguments::parse walks the whole text with the scan functions, which build no
 * values, and records where each key and value lies. The accessors look a member up by those
 * offsets and decode it only then, so they can judge a value by its first byte and leave out
 * checks the scan has made. Nothing but a text that passed parse may reach decode_string or
 * ArrayWalk. Errors name the command, and those about a member also its key.
 */
#include "app/app_arguments.hpp"

#include <algorithm>
#include <cstring>

namespace quill::app {

namespace {

constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

inline const char* skip_space(const char* p, const char* end) {
    while (p != end && is_space(*p)) ++p;
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at p.
bool read_hex4(const char* p, const char* end, unsigned* out) {
    // `out` is written only on success. The first digit weighs most: "00e4" gives 0xE4.
    if (end - p < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_value(p[i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    *out = v;
    return true;
}

// Length of the well-formed UTF-8 sequence at p (whose first byte is 0x80 or above), else 0.
std::size_t utf8_length(const char* p, const char* end) {
    // Bytes are compared as unsigned, since a plain char may be signed and would make everything
    // from 0x80 on negative.
    auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
    auto cont = [&](std::ptrdiff_t i) { return (byte(i) & 0xC0) == 0x80; };
    const std::ptrdiff_t left = end - p;
    unsigned char b0 = byte(0);
    // 0xC0 and 0xC1 are left out because they could only start overlong forms, and 0x80 to 0xBF
    // because they only continue a sequence. Both fall through to 0, as does a sequence cut off by
    // the end of the text.
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        if (b0 == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (b0 == 0xED && byte(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (b0 == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// A string from its opening quote; past the closing quote, or nullptr when it is not valid.
const char* scan_string(const char* p, const char* end, bool* escaped) {
    // `escaped` is only ever set to true, so the caller must start it at false. While it stays
    // false, the bytes between the quotes are the decoded text already and can be compared as they
    // stand.
    ++p;
    for (;;) {
        // Fast path over plain ASCII; it stops at a quote, a backslash, a control character or the
        // first byte of a multi-byte character, which are sorted out below.
        while (p != end) {
            auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p;
        }
        if (p == end) return nullptr;
        auto c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        if (c < 0x20) return nullptr;
        if (c == '\\') {
            *escaped = true;
            if (++p == end) return nullptr;
            switch (*p) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    ++p;
                    break;
                case 'u': {
                    unsigned unit = 0;
                    if (!read_hex4(p + 1, end, &unit)) return nullptr;
                    // p is on the 'u', so five steps pass it and its four digits.
                    p += 5;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        unsigned low = 0;
                        if (end - p < 6 || p[0] != '\\' || p[1] != 'u' ||
                            !read_hex4(p + 2, end, &low) || low < 0xDC00 || low > 0xDFFF)
                            return nullptr;
                        p += 6;
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        return nullptr;
                    }
                    break;
                }
                default:
                    return nullptr;
            }
            continue;
        }
        std::size_t n = utf8_length(p, end);
        if (n == 0) return nullptr;
        p += n;
    }
}

// Needs p before end. Follows the JSON grammar and stops at the first character that cannot belong
// to the number: for "01" it returns after the 0, and the caller then fails on the 1. A sign
// without a digit, "1." and "1e" give nullptr.
const char* scan_number(const char* p, const char* end) {
    if (*p == '-' && ++p == end) return nullptr;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        ++p;
        while (p != end && is_digit(*p)) ++p;
    } else {
        return nullptr;
    }
    if (p != end && *p == '.') {
        if (++p == end || !is_digit(*p)) return nullptr;
        while (p != end && is_digit(*p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        if (++p != end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !is_digit(*p)) return nullptr;
        while (p != end && is_digit(*p)) ++p;
    }
    return p;
}

// Plain integers each followed directly by a comma and another digit, as in a byte array: skips
// them and stops at the start of the first element that needs the full rules.
const char* skip_integer_run(const char* p, const char* end) {
    for (;;) {
        const char* q = p;
        if (*q == '0') {
            ++q;
        } else if (*q >= '1' && *q <= '9') {
            ++q;
            while (q != end && is_digit(*q)) ++q;
        } else {
            return p;
        }
        // Moves on only when the element is surely complete and another digit follows the comma.
        // In "1,2.5" it stops at the 2, and scan_number then reads 2.5; "1, 2" stays at the 1
        // because of the space. The last element of an array is thus left to scan_number.
        if (end - q < 2 || q[0] != ',' || !is_digit(q[1])) return p;
        p = q + 1;
    }
}

// Does not look at what follows the word: for "truex" it returns the position of the x, which the
// caller then refuses.
const char* scan_literal(const char* p, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size()) return nullptr;
    if (std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
    return p + word.size();
}

// One complete JSON value from p (no leading space); past its end, or nullptr when it is not
// valid or nests deeper than kMaxArgumentNesting (then `too_deep` is set). Iterative, so deep
// nesting cannot exhaust the stack here; the limit keeps it from doing so in the code that later
// copies and writes the value, which recurses.
const char* scan_value(const char* p, const char* end, bool* too_deep = nullptr) {
    // The containers not yet closed, innermost last. It decides whether a comma must be followed
    // by a key and which bracket may close. Empty containers are passed in one step and never
    // enter it, so they do not count towards the limit.
    std::vector<char> open;  // '{' or '['
    bool ignored_escape = false;
    auto nest = [&](char bracket) {
        open.push_back(bracket);
        if (open.size() <= kMaxArgumentNesting) return true;
        if (too_deep) *too_deep = true;
        return false;
    };
    for (;;) {
        // A value starts at p.
        if (p == end) return nullptr;
        switch (*p) {
            case '{':
                p = skip_space(p + 1, end);
                if (p != end && *p == '}') {
                    ++p;
                    break;
                }
                if (!nest('{')) return nullptr;
                if (p == end || *p != '"') return nullptr;
                if (!(p = scan_string(p, end, &ignored_escape))) return nullptr;
                p = skip_space(p, end);
                if (p == end || *p != ':') return nullptr;
                p = skip_space(p + 1, end);
                // The key and colon are read, so p is at the member's value and the outer loop
                // starts again there.
                continue;
            case '[':
                p = skip_space(p + 1, end);
                if (p != end && *p == ']') {
                    ++p;
                    break;
                }
                if (!nest('[')) return nullptr;
                continue;
            case '"':
                if (!(p = scan_string(p, end, &ignored_escape))) return nullptr;
                break;
            case 't':
                if (!(p = scan_literal(p, end, "true"))) return nullptr;
                break;
            case 'f':
                if (!(p = scan_literal(p, end, "false"))) return nullptr;
                break;
            case 'n':
                if (!(p = scan_literal(p, end, "null"))) return nullptr;
                break;
            default:
                // Only inside an array, where a comma leads straight to the next value; in an
                // object it leads to a key. The number scan below must still run, as the run stops
                // at an element it has not accepted.
                if (!open.empty() && open.back() == '[') p = skip_integer_run(p, end);
                if (!(p = scan_number(p, end))) return nullptr;
                break;
        }
        // A value ended at p: close what ends here, or move on to the next element.
        for (;;) {
            // Repeats because one value's end can also end its containers: in "[[1]]" the 1 is
            // followed by two closing brackets, each popping one entry. With none left open, the
            // value asked for is complete.
            if (open.empty()) return p;
            p = skip_space(p, end);
            if (p == end) return nullptr;
            if (*p == ',') {
                p = skip_space(p + 1, end);
                if (open.back() == '{') {
                    if (p == end || *p != '"') return nullptr;
                    if (!(p = scan_string(p, end, &ignored_escape))) return nullptr;
                    p = skip_space(p, end);
                    if (p == end || *p != ':') return nullptr;
                    p = skip_space(p + 1, end);
                }
                // Leaves only the inner loop, with p where the next value must start. After a
                // trailing comma as in "[1,]" that is the bracket, which no case accepts.
                break;
            }
            if (*p == (open.back() == '{' ? '}' : ']')) {
                ++p;
                open.pop_back();
                continue;
            }
            return nullptr;
        }
    }
}

// `out` needs room for four bytes; `n` receives how many were used. 0x1F600, for example, becomes
// F0 9F 98 80.
void append_utf8(unsigned cp, char* out, std::size_t* n) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        *n = 1;
    } else if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        *n = 2;
    } else if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        *n = 3;
    } else {
        out[0] = static_cast<char>(0xF0 | (cp >> 18));
        out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cp & 0x3F));
        *n = 4;
    }
}

// Decodes a checked string (with its quotes) into out, which offers append(std::string_view).
template <class Out>
void decode_string(std::string_view quoted, Out& out) {
    // Both quotes are left out of the range. The results of read_hex4 are not looked at further
    // down, because scan_string has already accepted each escape.
    const char* p = quoted.data() + 1;
    const char* end = quoted.data() + quoted.size() - 1;
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '\\') ++p;
        // Stretches without a backslash are appended in one piece; only escapes go through the
        // small buffer.
        if (p > run) out.append(std::string_view(run, static_cast<std::size_t>(p - run)));
        if (p >= end) break;
        ++p;
        char e = *p++;
        char buf[4];
        std::size_t n = 1;
        switch (e) {
            case 'b':
                buf[0] = '\b';
                break;
            case 'f':
                buf[0] = '\f';
                break;
            case 'n':
                buf[0] = '\n';
                break;
            case 'r':
                buf[0] = '\r';
                break;
            case 't':
                buf[0] = '\t';
                break;
            case 'u': {
                unsigned cp = 0;
                read_hex4(p, end, &cp);
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = 0;
                    read_hex4(p + 2, end, &low);
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(cp, buf, &n);
                break;
            }
            default:  // '"', '\\', '/'
                buf[0] = e;
                break;
        }
        out.append(std::string_view(buf, n));
    }
}

std::string decode_to_string(std::string_view quoted) {
    std::string out;
    out.reserve(quoted.size() - 2);
    decode_string(quoted, out);
    return out;
}

// Goes by the spelling, not the value: 1.0 and 1e3 do not count as whole.
bool is_whole_number_token(std::string_view token) {
    return token.find_first_of(".eE") == std::string_view::npos;
}

// Elements of a checked array, one at a time, for element kinds that are strings or numbers:
// anything else ends the walk at that element.
class ArrayWalk {
  public:
    // `array` must include both brackets. end_ is the closing one, so the walk over "[ ]" is done
    // at once.
    explicit ArrayWalk(std::string_view array)
        : p_(array.data() + 1), end_(array.data() + array.size() - 1) {
        p_ = skip_space(p_, end_);
    }
    bool done() const { return p_ >= end_; }
    char first() const { return *p_; }
    const char* position() const { return p_; }
    // Moves past the element that ends at `element_end`.
    void next(const char* element_end) {
        // `element_end` must be the true end of the element, as only white space and one comma are
        // skipped from there.
        p_ = skip_space(element_end, end_);
        if (p_ < end_ && *p_ == ',') p_ = skip_space(p_ + 1, end_);
    }
    // The text of the element at the current position when it is a string or a number.
    std::string_view scalar() const {
        bool escaped = false;
        const char* e = *p_ == '"' ? scan_string(p_, end_ + 1, &escaped) : scan_number(p_, end_);
        return {p_, static_cast<std::size_t>(e - p_)};
    }
    // The whole element, for error texts (containers are named by their first byte alone).
    std::string_view element_for_description() const {
        if (*p_ == '"' || *p_ == '-' || is_digit(*p_)) return scalar();
        return {p_, 1};
    }

  private:
    const char* p_;
    const char* end_;
};

}  // namespace

// Judges by the first byte, which is enough for checked JSON. The content of a string is not
// repeated in the error text, whereas a number is shown, cut after 40 characters.
std::string describe_json(std::string_view value) {
    if (value.empty()) return "nothing";
    switch (value.front()) {
        case '"':
            return "a string";
        case '{':
            return "an object";
        case '[':
            return "an array";
        case 't':
        case 'f':
            return "a boolean";
        case 'n':
            return "null";
        default: {
            constexpr std::size_t longest = 40;
            std::string shown(value.substr(0, longest));
            if (value.size() > longest) shown += "...";
            return "the number " + shown;
        }
    }
}

std::string state_not_registered(std::string_view command) {
    return "command `" + std::string(command) +
           "` needs the application state, which is not registered";
}

std::string command_not_found(std::string_view name) {
    return "command `" + std::string(name) + "` not found";
}

// Takes the text over and answers with an error unless it is exactly one JSON object with nothing
// but white space around it. Duplicate keys are kept as separate members. On an error `args` is
// destroyed on the way out, so the destructor's wipe covers refused texts too.
Result<Arguments> Arguments::parse(std::string_view command, std::string text, bool wipe) {
    Arguments args(command, std::move(text), wipe);
    auto not_an_object = [&](std::string detail) {
        return fail("invalid arguments of command `" + args.command_ + "`: " + detail);
    };
    // Taken from the text inside `args`, not from the parameter, whose content has moved.
    const char* base = args.text_.data();
    const char* end = base + args.text_.size();
    const char* p = skip_space(base, end);
    const std::string too_deep_text =
        "nested deeper than " + std::to_string(kMaxArgumentNesting) + " arrays and objects";
    bool too_deep = false;
    if (p == end || *p != '{') {
        // Something other than an object is scanned to its end all the same, so that the error can
        // tell a valid value of the wrong kind from broken JSON.
        const char* after = p == end ? nullptr : scan_value(p, end, &too_deep);
        if (after && skip_space(after, end) == end)
            return not_an_object("expected a JSON object, found " +
                                 describe_json(std::string_view(p, end - p)));
        return not_an_object(too_deep ? too_deep_text : "not valid JSON");
    }
    p = skip_space(p + 1, end);
    if (p != end && *p == '}') {
        ++p;
    } else {
        for (;;) {
            if (p == end || *p != '"') return not_an_object("not valid JSON");
            Member m{};
            bool escaped = false;
            const char* key_end = scan_string(p, end, &escaped);
            if (!key_end) return not_an_object("not valid JSON");
            // Members are kept as offsets, since moving a short std::string can change its address
            // and would break pointers. In {"id":7} the key is 2 to 4, without its quotes, and the
            // value 6 to 7; the ends are exclusive.
            m.key_begin = static_cast<std::size_t>(p + 1 - base);
            m.key_end = static_cast<std::size_t>(key_end - 1 - base);
            m.key_escaped = escaped;
            p = skip_space(key_end, end);
            if (p == end || *p != ':') return not_an_object("not valid JSON");
            p = skip_space(p + 1, end);
            const char* value_end = scan_value(p, end, &too_deep);
            if (!value_end) return not_an_object(too_deep ? too_deep_text : "not valid JSON");
            m.value_begin = static_cast<std::size_t>(p - base);
            m.value_end = static_cast<std::size_t>(value_end - base);
            args.members_.push_back(m);
            p = skip_space(value_end, end);
            if (p != end && *p == ',') {
                p = skip_space(p + 1, end);
                continue;
            }
            if (p != end && *p == '}') {
                ++p;
                break;
            }
            return not_an_object("not valid JSON");
        }
    }
    if (skip_space(p, end) != end) return not_an_object("not valid JSON");
    return args;
}

Arguments::Arguments(Arguments&& other) noexcept
    : command_(std::move(other.command_)),
      text_(std::move(other.text_)),
      members_(std::move(other.members_)),
      wipe_(other.wipe_) {
    // The duty to wipe goes along with the text, so the destructor of the moved-from object does
    // nothing to it.
    other.wipe_ = false;
}

Arguments::~Arguments() {
    if (wipe_) platform::crypto::wipe_string(text_);
}

// Searches from the back, so the last of several equal keys wins: {"a":1,"a":2} gives 2. The view
// points into text_ and must not outlive this object or a move of it. It is never empty, because
// the scan accepts no empty value, so callers may read front() untested.
std::optional<std::string_view> Arguments::member(std::string_view key) const {
    std::string_view text(text_);
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        std::string_view raw = text.substr(it->key_begin, it->key_end - it->key_begin);
        bool same = it->key_escaped
                        ? decode_to_string(text.substr(it->key_begin - 1, raw.size() + 2)) == key
                        : raw == key;
        if (same) return text.substr(it->value_begin, it->value_end - it->value_begin);
    }
    return std::nullopt;
}

std::string Arguments::missing(std::string_view key) const {
    return "invalid argument `" + std::string(key) + "` of command `" + command_ +
           "`: the key is missing";
}

std::string Arguments::wrong_type(std::string_view key, std::string_view expected,
                                  std::string_view found) const {
    return "invalid argument `" + std::string(key) + "` of command `" + command_ + "`: expected " +
           std::string(expected) + ", found " + std::string(found);
}

std::string Arguments::invalid(std::string_view key, std::string_view detail) const {
    return "invalid argument `" + std::string(key) + "` of command `" + command_ +
           "`: " + std::string(detail);
}

Result<std::string_view> Arguments::required(std::string_view key) const {
    auto raw = member(key);
    if (!raw) return fail(missing(key));
    return *raw;
}

Result<std::string> Arguments::text(std::string_view key) const {
    auto raw = QUILL_TRY(required(key));
    if (raw.front() != '"') return fail(wrong_type(key, "a string", describe_json(raw)));
    return decode_to_string(raw);
}

Result<platform::crypto::SecretString> Arguments::secret_text(std::string_view key) const {
    auto raw = QUILL_TRY(required(key));
    if (raw.front() != '"') return fail(wrong_type(key, "a string", describe_json(raw)));
    platform::crypto::SecretString out;
    // Decoded straight into the secret buffer, so no std::string with the plain text is made on
    // the way. This is why decode_string is a template over its target.
    decode_string(raw, out);
    return out;
}

Result<std::optional<std::string>> Arguments::text_or_null(std::string_view key) const {
    auto raw = member(key);
    // In checked JSON only null starts with n, so an absent key and an explicit null give the same
    // empty result.
    if (!raw || raw->front() == 'n') return std::optional<std::string>();
    if (raw->front() != '"') return fail(wrong_type(key, "a string or null", describe_json(*raw)));
    return std::optional<std::string>(decode_to_string(*raw));
}

Result<bool> Arguments::boolean(std::string_view key) const {
    auto raw = QUILL_TRY(required(key));
    if (raw.front() == 't') return true;
    if (raw.front() == 'f') return false;
    return fail(wrong_type(key, "a boolean", describe_json(raw)));
}

Result<std::optional<bool>> Arguments::optional_boolean(std::string_view key) const {
    auto raw = member(key);
    if (!raw || raw->front() == 'n') return std::optional<bool>();
    if (raw->front() == 't') return std::optional<bool>(true);
    if (raw->front() == 'f') return std::optional<bool>(false);
    return fail(wrong_type(key, "a boolean or null", describe_json(*raw)));
}

Result<std::uint64_t> Arguments::unsigned_number(std::string_view key, std::uint64_t max) const {
    auto raw = QUILL_TRY(required(key));
    std::string expected = "a whole number from 0 to " + std::to_string(max);
    // Refuses a minus sign, a fraction and an exponent before any arithmetic, so the loop below
    // meets digits only.
    if (!is_digit(raw.front()) || !is_whole_number_token(raw))
        return fail(wrong_type(key, expected, describe_json(raw)));
    std::uint64_t value = 0;
    for (char c : raw) {
        auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (max - d) / 10) return fail(wrong_type(key, expected, describe_json(raw)));
        value = value * 10 + d;
    }
    return value;
}

// Works on the magnitude without its sign, as an unsigned number. The limit for negative values is
// built from min + 1, because negating the smallest int64 directly would overflow: for min = -128
// it is 127 + 1 = 128.
Result<std::int64_t> Arguments::signed_number(std::string_view key, std::int64_t min,
                                              std::int64_t max) const {
    auto raw = QUILL_TRY(required(key));
    std::string expected =
        "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    char first = raw.front();
    if (first != '-' && !is_digit(first))
        return fail(wrong_type(key, expected, describe_json(raw)));
    if (!is_whole_number_token(raw)) return fail(wrong_type(key, expected, describe_json(raw)));
    bool negative = first == '-';
    std::string_view digits = negative ? raw.substr(1) : raw;
    // The magnitude a value of this sign may reach.
    std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
    std::uint64_t magnitude = 0;
    for (char c : digits) {
        auto d = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - d) / 10)
            return fail(wrong_type(key, expected, describe_json(raw)));
        magnitude = magnitude * 10 + d;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // "-0" is valid JSON and means 0; it must leave here, because magnitude - 1 would wrap round
    // below.
    if (magnitude == 0) return std::int64_t{0};
    // Subtracts in two steps so that the smallest int64 can be formed without overflow: 128
    // becomes -127 - 1 = -128.
    return -static_cast<std::int64_t>(magnitude - 1) - 1;
}

Result<nlohmann::json> Arguments::any(std::string_view key) const {
    auto raw = QUILL_TRY(required(key));
    // The scan checks the form of numbers but not their size, so the library can still throw on
    // one such as 1e999, which no double can hold. The exception becomes an ordinary error here.
    try {
        return nlohmann::json::parse(raw);
    } catch (const nlohmann::json::exception&) {
        return fail(invalid(key, "not valid JSON"));
    }
}

Result<std::vector<std::string>> Arguments::text_list(std::string_view key) const {
    auto raw = QUILL_TRY(required(key));
    constexpr std::string_view expected = "an array of strings";
    if (raw.front() != '[') return fail(wrong_type(key, expected, describe_json(raw)));
    std::vector<std::string> out;
    for (ArrayWalk walk(raw); !walk.done();) {
        // out.size() is the index of the current element, since each one before it has been added.
        // One wrong element fails the whole list.
        if (walk.first() != '"')
            return fail(wrong_type(key, expected,
                                   "an array holding " +
                                       describe_json(walk.element_for_description()) +
                                       " at index " + std::to_string(out.size())));
        std::string_view element = walk.scalar();
        out.push_back(decode_to_string(element));
        walk.next(element.data() + element.size());
    }
    return out;
}

Result<std::optional<std::vector<std::string>>> Arguments::optional_text_list(
    std::string_view key) const {
    auto raw = member(key);
    if (!raw || raw->front() == 'n') return std::optional<std::vector<std::string>>();
    // Looks the key up again, so the same member is found, and a wrong type is reported by
    // text_list in its own words.
    auto list = QUILL_TRY(text_list(key));
    return std::optional<std::vector<std::string>>(std::move(list));
}

Result<std::vector<std::uint8_t>> Arguments::byte_list(std::string_view key) const {
    auto raw = QUILL_TRY(required(key));
    constexpr std::string_view expected = "an array of whole numbers from 0 to 255";
    if (raw.front() != '[') return fail(wrong_type(key, expected, describe_json(raw)));
    // Elements and commas alternate, so the commas bound the length: one allocation, no growth.
    std::vector<std::uint8_t> out(
        static_cast<std::size_t>(std::count(raw.begin(), raw.end(), ',')) + 1);
    // Writes through a pointer into the full-size buffer; its distance from the start is the
    // number of bytes stored so far and the index named in errors.
    std::uint8_t* next = out.data();
    const char* p = skip_space(raw.data() + 1, raw.data() + raw.size());
    const char* end = raw.data() + raw.size() - 1;  // the closing bracket
    auto element_error = [&](const char* at) {
        // ArrayWalk skips the first byte as the opening bracket, so the view starts one byte
        // before the element and runs to the closing bracket.
        ArrayWalk here(std::string_view(at - 1, static_cast<std::size_t>(end - at) + 2));
        return fail(wrong_type(key, expected,
                               "an array holding " + describe_json(here.element_for_description()) +
                                   " at index " + std::to_string(next - out.data())));
    };
    while (p < end) {
        // The text was checked already: an element that starts with a digit is a number token.
        // At most three digits (the text has no leading zeros), then no fraction or exponent.
        auto digit = [](char c) { return static_cast<unsigned>(c) - '0'; };
        // The subtraction is unsigned, so characters below '0', such as a minus sign, wrap to
        // large values and one comparison rejects everything that is no digit.
        unsigned value = digit(*p);
        if (value > 9) return element_error(p);
        const char* q = p + 1;
        if (q < end && digit(*q) <= 9) {
            value = value * 10 + digit(*q++);
            if (q < end && digit(*q) <= 9) value = value * 10 + digit(*q++);
        }
        // Catches what three digits cannot show: 256 fails by its value, 1000 by its fourth digit,
        // and 2.0 or 1e1 by the character after the digits, though their values would fit.
        if (value > 255 || (q < end && (digit(*q) <= 9 || *q == '.' || *q == 'e' || *q == 'E')))
            return element_error(p);
        *next++ = static_cast<std::uint8_t>(value);
        p = q;
        while (p < end && is_space(*p)) ++p;
        if (p < end && *p == ',') {
            ++p;
            while (p < end && is_space(*p)) ++p;
        }
    }
    // Cuts the buffer to the bytes written; for "[]" the one reserved element goes.
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

// Copies the record's text as it was sent, without parsing it, so the order of keys and the
// spelling of numbers are kept. Only the outer kind is checked, not the members.
Result<RecordText> Arguments::record_text(std::string_view key) const {
    auto raw = QUILL_TRY(required(key));
    if (raw.front() != '{' && raw.front() != '[')
        return fail(wrong_type(key, "a record (an object or an array)", describe_json(raw)));
    return RecordText{std::string(raw)};
}

}  // namespace quill::app
