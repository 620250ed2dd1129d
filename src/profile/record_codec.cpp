/*
 * Supplies the non-template parts of the codec: wording for error messages, the UTF-8 check,
 * number formatting and the text form of a free JSON value. The message helpers build on one
 * another: a description of the value found and a list of the accepted names are set into fixed
 * sentence patterns. Floats take one path for messages and for the exported formatters, so both
 * show the same digits.
 */
#include "profile/record_codec.hpp"

#include <charconv>
#include <cstring>

namespace quill::codec {
namespace detail {

// ---------------------------------------------------------------------------------------------
// Messages

std::string integer_text(std::uint64_t value) {
    return std::to_string(value);
}
std::string integer_text(std::int64_t value) {
    return std::to_string(value);
}

std::string describe_float(double value) {
    char buffer[32];
    // format_double returns a length and writes no terminator, so the string is built from pointer
    // and count; the buffer is filled before the constructor reads it.
    return std::string(buffer, format_double(value, buffer));
}

std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (char c : text) {
        // Quotes and backslashes get a backslash so that the closing quote stays recognisable;
        // other bytes pass through unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + integer_text(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            // Read as unsigned because values above the signed 64-bit maximum would come out wrong
            // through the signed branch.
            return "integer `" + integer_text(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + describe_float(value.get<double>()) + "`";
        case Json::value_t::string:
            return describe_string(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        default:
            return "null";
    }
}

// Joins the accepted names by count: one gives `a`, two give `a` or `b`, three give one of `a`,
// `b`, `c`.
std::string names_list(const std::string_view* names, std::size_t count) {
    std::string out;
    auto quoted = [&](std::string_view name) {
        out += '`';
        out += name;
        out += '`';
    };
    if (count == 1) {
        quoted(names[0]);
    } else if (count == 2) {
        quoted(names[0]);
        out += " or ";
        quoted(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += ", ";
            quoted(names[i]);
        }
    }
    return out;
}

std::string unknown_field(std::string_view key, const std::string_view* keys, std::size_t count) {
    return "unknown field `" + std::string(key) + "`, expected " + names_list(keys, count);
}

std::string unknown_variant(std::string_view name, const std::string_view* names,
                            std::size_t count) {
    return "unknown variant `" + std::string(name) + "`, expected " + names_list(names, count);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// ---------------------------------------------------------------------------------------------
// UTF-8 and numbers

std::size_t utf8_sequence(const unsigned char* b, std::size_t available) {
    if (available == 0) return 0;
    unsigned char c = b[0];
    if (c < 0x80) return 1;
    // The bounds test comes first, so a sequence cut off at the end of the input is refused
    // without reading past it.
    auto cont = [&](std::size_t i) { return i < available && (b[i] & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only encode ASCII in an overlong form; as lead
    // bytes they fall through to the final 0, as do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b[1] < 0xA0) return 0;  // overlong
        // ED A0 80 would be U+D800, the first surrogate, so the second byte may go up to 9F here.
        if (c == 0xED && b[1] > 0x9F) return 0;  // a surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && b[1] > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

namespace {

// An integral-looking shortest form gets ".0", so that a float stays a float when read back.
std::size_t with_point(char* buffer, std::size_t n) {
    // A point or an exponent already marks a float: 2.0 arrives as "2" and becomes "2.0", while
    // "1e+30" stays as it is.
    for (std::size_t i = 0; i < n; ++i)
        if (buffer[i] == '.' || buffer[i] == 'e' || buffer[i] == 'n' || buffer[i] == 'i') return n;
    buffer[n] = '.';
    buffer[n + 1] = '0';
    return n + 2;
}

// Kept generic so that a float gets its own shortest digits: 0.1f gives "0.1", where widening it
// to double first would give 0.10000000149011612.
template <class F>
std::size_t format_floating(F value, char* buffer) {
    if (!std::isfinite(value)) {
        std::memcpy(buffer, "null", 4);  // JSON has no form for them
        return 4;
    }
    // The limit of 29 leaves room for the two characters with_point may append, so callers must
    // provide at least 31 bytes; the shortest form of a double needs at most 24.
    auto end = std::to_chars(buffer, buffer + 29, value).ptr;
    return with_point(buffer, static_cast<std::size_t>(end - buffer));
}

}  // namespace

std::size_t format_double(double value, char* buffer) {
    return format_floating(value, buffer);
}
std::size_t format_float(float value, char* buffer) {
    return format_floating(value, buffer);
}

}  // namespace detail

std::string dump(const Json& value) {
    std::string out;
    out.reserve(128);
    // The writer appends to `out`, which therefore has to be declared before it.
    detail::TextWriter<std::string> w(out);
    w.value(value);
    return out;
}

}  // namespace quill::codec
