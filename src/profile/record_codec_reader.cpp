/*
 * Reads JSON text with a single forward cursor, pos_, and hands values to the caller piece by
 * piece. Each step returns false on failure, with the message and position kept in error_ and
 * error_pos_, so callers chain steps with || and stop at the first false. Containers are driven
 * from outside: once the opening bracket is consumed, a first/next pair reports through a flag
 * whether another element follows, and the caller reads that element in between. On top of these
 * steps sit three ways to take a whole value: build it as a Json tree, step over it while checking
 * its syntax, or describe it in a type error.
 */
#include "profile/record_codec.hpp"

#include <charconv>
#include <cstring>

namespace quill::codec::detail {

// ---------------------------------------------------------------------------------------------
// TextReader

bool TextReader::fail(std::string message) {
    return fail_at(pos_, std::move(message));
}

// Keeps the first error only: a later failure while callers unwind leaves the original message and
// position untouched. An empty error_ means that nothing has failed yet, so messages must not be
// empty. The constant false lets callers write return fail_at(...).
bool TextReader::fail_at(std::size_t at, std::string message) {
    if (error_.empty()) {
        error_ = std::move(message);
        error_pos_ = at;
    }
    return false;
}

bool TextReader::syntax(std::string_view what) {
    return fail(std::string(what));
}

std::string TextReader::error_text() const {
    // The clamp keeps the scan inside the text when the stored offset lies beyond its end.
    std::size_t at = std::min(error_pos_, text_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return error_ + " at line " + std::to_string(line) + " column " +
           std::to_string(at - line_start + 1);
}

// Counts open containers for the recursive reader. A depth equal to max_depth is still accepted.
// Each successful call needs a matching leave() once the container is closed; failure paths skip
// it, because a failed read is not resumed.
bool TextReader::enter() {
    if (++depth_ > max_depth) return syntax("recursion limit exceeded");
    return true;
}

// Matches byte by byte, so on a mismatch the cursor, and with it the reported column, stands on
// the first wrong character. What follows the word is not checked here: "nullx" passes, and the x
// is refused by whichever step comes next.
bool TextReader::literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (pos_ >= text_.size()) return syntax("EOF while parsing a value");
        if (text_[pos_] != word[i]) return syntax("expected ident");
        ++pos_;
    }
    return true;
}

// The cursor must be at the opening quote. Clearing comes first because string_impl only appends,
// which lets callers reuse one buffer for many strings. After a failure, out may hold the part
// decoded so far.
bool TextReader::string(std::string& out) {
    out.clear();
    return string_impl(&out);
}

namespace {

// Returns -1 for anything that is not a hex digit, so callers must test the sign before using the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in one to four bytes: the lead byte tells the length and each following
// byte carries six bits. For example, 0xE9 gives 0xC3 0xA9. Surrogates are not rejected here;
// string_impl has already refused or combined them.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// At the opening quote; decodes into *out, or only checks when out is null.
bool TextReader::string_impl(std::string* out) {
    ++pos_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    // Reads exactly four hex digits and leaves the cursor behind them. On a bad digit the cursor
    // stays on it, so the error points there.
    auto hex4 = [&](std::uint32_t& value) {
        value = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= n) return syntax("EOF while parsing a string");
            int h = hex_value(text_[pos_]);
            if (h < 0) return syntax("invalid escape");
            value = value * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return true;
    };
    for (;;) {
        std::size_t start = pos_;
        // Plain ASCII is gathered as a run and appended in one go. The run ends at a quote, a
        // backslash, a control character or a non-ASCII byte, each of which is handled below.
        while (pos_ < n) {
            unsigned char c = bytes[pos_];
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++pos_;
        }
        if (out) out->append(text_.data() + start, pos_ - start);
        if (pos_ >= n) return syntax("EOF while parsing a string");
        unsigned char c = bytes[pos_];
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20)
            return syntax("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            // Non-ASCII bytes are validated as a sequence within the remaining length, then copied
            // unchanged. A length of 0 means that the bytes are refused.
            std::size_t len = utf8_sequence(bytes + pos_, n - pos_);
            if (len == 0) return syntax("invalid unicode code point");
            if (out) out->append(text_.data() + pos_, len);
            pos_ += len;
            continue;
        }
        // A backslash.
        ++pos_;
        if (pos_ >= n) return syntax("EOF while parsing a string");
        // The letter is consumed before it is examined, so an unknown escape is reported one
        // position past it.
        char e = text_[pos_++];
        char plain = 0;
        switch (e) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                // A trailing surrogate is valid only as the second half of a pair, which is
                // consumed together with its leading half below. One met here stands alone.
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return syntax("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        return syntax("lone leading surrogate in hex escape");
                    pos_ += 2;
                    std::uint32_t low = 0;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return syntax("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, cp);
                // The code point is already appended, so this skips the append of plain after the
                // switch.
                continue;
            }
            default:
                return syntax("invalid escape");
        }
        if (out) *out += plain;
    }
}

bool TextReader::number(Number& out) {
    return number_impl(&out);
}

// First walks the JSON grammar, which is stricter than from_chars, and only then converts the
// accepted span. With a null out it stops after the grammar, so range is not checked: 1e999 can be
// skipped but not read. Integers stay exact where they fit: unsigned without a minus sign, signed
// with one.
bool TextReader::number_impl(Number* out) {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        ++pos_;
    }
    if (!digit())
        return syntax(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
    const std::size_t int_start = pos_;
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero must be the whole integer part, so 0 and 0.5 pass but 01 is refused.
        if (digit()) return syntax("invalid number");
    } else {
        while (digit()) ++pos_;
    }
    const std::size_t int_digits = pos_ - int_start;
    const bool int_is_zero = int_digits == 1 && text_[int_start] == '0';
    bool floating = false;
    // Zeros directly after the point are counted for the magnitude estimate used when the
    // conversion goes out of range; 0.0012 gives 2.
    std::size_t leading_fraction_zeros = 0;
    if (peek() == '.') {
        ++pos_;
        if (!digit()) return syntax("invalid number");
        bool nonzero_seen = false;
        while (digit()) {
            if (text_[pos_] != '0') nonzero_seen = true;
            if (!nonzero_seen) ++leading_fraction_zeros;
            ++pos_;
        }
        floating = true;
    }
    long long exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        bool exp_negative = false;
        if (peek() == '+' || peek() == '-') {
            exp_negative = peek() == '-';
            ++pos_;
        }
        if (!digit()) return syntax("invalid number");
        while (digit()) {
            // Stops accumulating at 100000, so the value stays below one million and cannot
            // overflow however many digits follow. That is far outside the range of a double, and
            // the remaining digits are still consumed.
            if (exponent < 100000) exponent = exponent * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        if (exp_negative) exponent = -exponent;
        floating = true;
    }
    if (!out) return true;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!floating) {
        if (!negative) {
            std::uint64_t u = 0;
            if (std::from_chars(first, last, u).ec == std::errc()) {
                *out = Number{Number::unsigned_integer, u, 0, 0};
                return true;
            }
        } else {
            std::int64_t i = 0;
            if (std::from_chars(first, last, i).ec == std::errc()) {
                *out = Number{Number::signed_integer, 0, i, 0};
                return true;
            }
        }
        // Too large for 64 bits: a floating-point number.
    }
    double d = 0;
    auto result = std::from_chars(first, last, d);
    // from_chars reports the same error for too large and too small, and leaves d unmodified. With
    // 1e400 the magnitude is 400 + 1 = 401, so it is refused; with 1e-400 it is -400 + 1 = -399,
    // so it becomes zero, keeping its sign.
    if (result.ec == std::errc::result_out_of_range) {
        // The decimal magnitude tells underflow (read as zero) from overflow (refused).
        long long magnitude = int_is_zero
                                  ? exponent - static_cast<long long>(leading_fraction_zeros)
                                  : exponent + static_cast<long long>(int_digits);
        if (magnitude > 0) return fail_at(start, "number out of range");
        d = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc()) {
        return fail_at(start, "invalid number");
    }
    *out = Number{Number::floating, 0, 0, d};
    return true;
}

// Called once the opening brace has been consumed. When more is true the cursor rests on the quote
// of the key, ready for string() and then colon().
bool TextReader::object_first(bool& more) {
    ws();
    int c = peek();
    if (c == '}') {
        ++pos_;
        more = false;
        return true;
    }
    if (c == '"') {
        more = true;
        return true;
    }
    return syntax(c < 0 ? "EOF while parsing an object" : "key must be a string");
}

// Called after a member's value. Looking past the comma here lets a trailing comma get its own
// message instead of a complaint about a missing key.
bool TextReader::object_next(bool& more) {
    ws();
    int c = peek();
    if (c == '}') {
        ++pos_;
        more = false;
        return true;
    }
    if (c != ',') return syntax(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
    ++pos_;
    ws();
    c = peek();
    if (c == '"') {
        more = true;
        return true;
    }
    if (c == '}') return syntax("trailing comma");
    return syntax(c < 0 ? "EOF while parsing an object" : "key must be a string");
}

bool TextReader::colon() {
    ws();
    if (peek() == ':') {
        ++pos_;
        return true;
    }
    return syntax(peek() < 0 ? "EOF while parsing an object" : "expected `:`");
}

// Does not check for the end of the text: more is then true, and the value reader that follows
// reports the missing value.
bool TextReader::array_first(bool& more) {
    ws();
    if (peek() == ']') {
        ++pos_;
        more = false;
        return true;
    }
    more = true;
    return true;
}

bool TextReader::array_next(bool& more) {
    ws();
    int c = peek();
    if (c == ']') {
        ++pos_;
        more = false;
        return true;
    }
    if (c != ',') return syntax(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
    ++pos_;
    ws();
    if (peek() == ']') return syntax("trailing comma");
    more = true;
    return true;
}

// For callers that know another element must follow, so a closing bracket is an error here. Unlike
// array_next, it does not skip whitespace before the comma.
bool TextReader::array_comma() {
    int c = peek();
    if (c != ',') return syntax(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
    ++pos_;
    ws();
    if (peek() == ']') return syntax("trailing comma");
    return true;
}

// For callers that have read all the elements they expect. A comma therefore fails in either case;
// looking behind it only chooses between a trailing comma and a surplus element.
bool TextReader::array_close() {
    ws();
    int c = peek();
    if (c == ']') {
        ++pos_;
        return true;
    }
    if (c == ',') {
        ++pos_;
        ws();
        return syntax(peek() == ']' ? "trailing comma" : "trailing characters");
    }
    return syntax(c < 0 ? "EOF while parsing a list" : "expected `]`");
}

// Called after the top-level value: only whitespace may remain, so a second value such as in "1 2"
// is refused.
bool TextReader::finish() {
    ws();
    if (pos_ < text_.size()) return syntax("trailing characters");
    return true;
}

// Builds the error for a well-formed value of the wrong type and always returns false. Scalars are
// read in full, so that a malformed one yields its own syntax error instead and a good one can be
// quoted in the message. Arrays and objects are named from their opening bracket alone.
bool TextReader::invalid_type(std::string_view expected) {
    ws();
    const std::size_t at = pos_;
    std::string found;
    int c = peek();
    switch (c) {
        case 'n':
            if (!literal("null")) return false;
            found = "null";
            break;
        case 't':
            if (!literal("true")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            if (!literal("false")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            std::string text;
            if (!string(text)) return false;
            found = describe_string(text);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            if (c != '-' && (c < '0' || c > '9'))
                return syntax(c < 0 ? "EOF while parsing a value" : "expected value");
            Number n;
            if (!number(n)) return false;
            found = n.kind == Number::floating ? "floating point `" + describe_float(n.f) + "`"
                    : n.kind == Number::signed_integer ? "integer `" + integer_text(n.i) + "`"
                                                       : "integer `" + integer_text(n.u) + "`";
        }
    }
    // Reports the start of the value, since reading a scalar has moved the cursor past it. The
    // qualifier is needed because this member hides the free function of the same name.
    return fail_at(at, detail::invalid_type(found, expected));
}

// Skips one value of any depth with an explicit stack: text from servers passes through here and
// must not be able to exhaust the call stack.
bool TextReader::skip_value() {
    // Grows by one byte for each nesting level; enter() is not called, so max_depth does not apply
    // here. For [1,{"a":2}] it holds [ during the 1, [{ during the 2, and is empty after the last
    // bracket.
    std::vector<char> open;  // '{' or '[' for every container still open
    for (;;) {
        // A value is expected here.
        ws();
        int c = peek();
        switch (c) {
            case '{':
                ++pos_;
                ws();
                if (peek() == '}') {
                    ++pos_;
                    // An empty container is already a complete value, so it is never pushed and
                    // goes straight to the stage after the switch.
                    break;
                }
                if (peek() != '"')
                    return syntax(peek() < 0 ? "EOF while parsing an object"
                                             : "key must be a string");
                open.push_back('{');
                // The first key and its colon are consumed here, so the next round of the outer
                // loop starts at the member's value.
                if (!string_impl(nullptr) || !colon()) return false;
                continue;
            case '[':
                ++pos_;
                ws();
                if (peek() == ']') {
                    ++pos_;
                    break;
                }
                open.push_back('[');
                continue;
            case '"':
                if (!string_impl(nullptr)) return false;
                break;
            case 't':
                if (!literal("true")) return false;
                break;
            case 'f':
                if (!literal("false")) return false;
                break;
            case 'n':
                if (!literal("null")) return false;
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    if (!number_impl(nullptr)) return false;
                    break;
                }
                return syntax(c < 0 ? "EOF while parsing a value" : "expected value");
        }
        // After a value: close containers or move to the next element.
        for (;;) {
            // With no container left open the skipped value is complete. Text after it is left for
            // the caller.
            if (open.empty()) return true;
            ws();
            c = peek();
            char top = open.back();
            char closer = top == '{' ? '}' : ']';
            if (c == closer) {
                ++pos_;
                open.pop_back();
                // A closed container is itself a value inside its parent, so the same stage runs
                // again for the next level up.
                continue;
            }
            if (c != ',') {
                if (c < 0)
                    return syntax(top == '{' ? "EOF while parsing an object"
                                             : "EOF while parsing a list");
                return syntax(top == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
            }
            ++pos_;
            ws();
            if (peek() == closer) return syntax("trailing comma");
            if (top == '{') {
                if (peek() != '"')
                    return syntax(peek() < 0 ? "EOF while parsing an object"
                                             : "key must be a string");
                if (!string_impl(nullptr) || !colon()) return false;
            }
            // Leaves only the inner loop; the outer one then expects the next element or member
            // value.
            break;
        }
    }
}

// Builds a Json tree by recursion, with enter() bounding the depth. The output is filled in as
// reading proceeds, even before a literal has been verified, so its content counts only when true
// is returned.
bool TextReader::free_value(Json& out) {
    ws();
    int c = peek();
    switch (c) {
        case 'n':
            out = nullptr;
            return literal("null");
        case 't':
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case '"': {
            std::string text;
            if (!string(text)) return false;
            out = std::move(text);
            return true;
        }
        case '[': {
            ++pos_;
            if (!enter()) return false;
            out = Json::array();
            auto& array = out.get_ref<Json::array_t&>();
            bool more = false;
            if (!array_first(more)) return false;
            while (more) {
                // The element is created in place and filled through a reference. That reference
                // holds during the nested call, which changes only the element itself and not this
                // array.
                array.emplace_back();
                if (!free_value(array.back()) || !array_next(more)) return false;
            }
            leave();
            return true;
        }
        case '{': {
            ++pos_;
            if (!enter()) return false;
            out = Json::object();
            auto& object = out.get_ref<Json::object_t&>();
            bool more = false;
            if (!object_first(more)) return false;
            std::string key;
            while (more) {
                // The key may have been moved from in the previous round; string() clears it
                // before filling it again.
                if (!string(key) || !colon()) return false;
                Json element;
                if (!free_value(element)) return false;
                object.insert_or_assign(std::move(key), std::move(element));  // the last wins
                if (!object_next(more)) return false;
            }
            leave();
            return true;
        }
        default: {
            if (c != '-' && (c < '0' || c > '9'))
                return syntax(c < 0 ? "EOF while parsing a value" : "expected value");
            Number n;
            if (!number(n)) return false;
            // The number keeps the kind chosen by number(), so integers up to the full unsigned
            // 64-bit range are stored without rounding through a double.
            if (n.kind == Number::unsigned_integer)
                out = n.u;
            else if (n.kind == Number::signed_integer)
                out = n.i;
            else
                out = n.f;
            return true;
        }
    }
}

}  // namespace quill::codec::detail
