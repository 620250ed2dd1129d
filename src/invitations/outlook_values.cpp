/*
 * Names Outlook properties by short text keys and decodes their stored values. A property's id, or
 * its property set and LID, becomes the key; the key test tells a reader whether to store the raw
 * bytes; the remaining functions find a stored value by its key and decode it according to its
 * type. A missing key or an unexpected type gives an empty or zero result instead of an error.
 */
#include "invitations/outlook_values.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "platform/text/charset.hpp"

namespace quill::outlook_values {

namespace {

namespace text = platform::text;

// Sorted, for the binary search.
constexpr std::string_view kWanted[] = {"a8201", "a8208", "a820d", "a820e", "a8215", "a8216",
                                        "a8217", "a8223", "a8228", "a8234", "m0003", "m0023",
                                        "p001a", "p0037", "p0065", "p0c1a", "p1000", "p3701",
                                        "p3704", "p3707", "p370e", "p3fde", "p3ffd", "p5d01"};

// Pads to four digits but never cuts: 0x1A gives p001a, while 0x12345 gives a longer key that
// matches no wanted one. A prefix, at most 8 digits and the terminator fit well within 16 bytes.
std::string hex_key(char prefix, std::uint32_t number) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%c%04x", prefix, number);
    return buffer;
}

}  // namespace

std::string tagged_property_key(std::uint16_t id) {
    if (id >= 0x8000) return {};
    return hex_key('p', id);
}

std::string named_property_key(const Guid& property_set, std::uint32_t lid) {
    if (property_set == kPsetidAppointment) return hex_key('a', lid);
    if (property_set == kPsetidMeeting) return hex_key('m', lid);
    return {};
}

bool is_wanted_msg_property(std::string_view key) {
    // Relies on the byte order of the list: a new key put in the wrong place could make the search
    // miss it or its neighbours.
    return std::binary_search(std::begin(kWanted), std::end(kWanted), key);
}

std::string msg_property_text(const OutlookProperties& properties, std::string_view key,
                              std::uint32_t code_page) {
    auto found = properties.find(key);
    if (found == properties.end()) return {};
    const OutlookProperty& property = found->second;
    std::string result;
    if (property.type == kPtUnicode) {
        result = text::decode_whatwg(property.value, "UTF-16LE");
    } else if (property.type == kPtString8) {
        auto encoding = text::code_page_encoding(static_cast<std::uint16_t>(code_page & 0xFFFF));
        result = text::decode_whatwg(property.value, encoding.value_or("windows-1252"));
    } else {
        return {};
    }
    while (!result.empty() && result.back() == '\0') result.pop_back();
    return result;
}

std::uint32_t integer_property(const OutlookProperties& properties, std::string_view key) {
    auto found = properties.find(key);
    if (found == properties.end()) return 0;
    const OutlookProperty& property = found->second;
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(property.value[i]));
    };
    if (property.type == kPtShort || property.type == kPtBoolean) {
        // Too short a value is caught before indexing. The result is zero-extended, so FF FF gives
        // 65535, not -1.
        if (property.value.size() < 2) return 0;
        return byte(0) | byte(1) << 8;
    }
    if (property.type == kPtLong) {
        if (property.value.size() < 4) return 0;
        return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    }
    return 0;
}

std::string binary_property_hex(const OutlookProperties& properties, std::string_view key) {
    auto found = properties.find(key);
    if (found == properties.end()) return {};
    const OutlookProperty& property = found->second;
    if (property.type != kPtBinary || property.value.empty() || property.value.size() > 4096) {
        return {};
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(property.value.size() * 2);
    for (char c : property.value) {
        auto b = static_cast<unsigned char>(c);
        // The high four bits come first, so the byte 0x4A becomes 4a.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace quill::outlook_values
