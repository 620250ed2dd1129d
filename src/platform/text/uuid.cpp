/*
 * Makes random UUIDs from libsodium's generator and reads textual ones back into 16 bytes. Reading
 * first settles, by length and wrapper, which part of the text should hold the digits, then makes
 * a single pass over that part.
 */
#include "platform/text/uuid.hpp"

#include <sodium.h>

namespace quill::platform::text {
namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing sensible to do
    randombytes_buf(b.data(), b.size());
    // The high nibble becomes 4, the version, and the low one stays random: 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits become 10, the variant, so the fourth group starts with 8, 9, a or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
    std::string_view body;
    if (text.size() == 32) {
        body = text;
    } else if (text.size() == 36) {
        body = text;
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, 36);
    } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        body = text.substr(9);
    } else {
        return std::nullopt;
    }
    bool hyphenated = body.size() == 36;
    std::array<std::uint8_t, 16> out{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (body[i] != '-') return std::nullopt;
            continue;
        }
        int v = hex(body[i]);
        if (v < 0) return std::nullopt;
        // The high nibble comes first: "a7" stores 0x0A, then 0xA7. The index stays below 16,
        // since a body has 32 characters, or 36 of which four are hyphens.
        out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] << 4 | v);
        ++digit;
    }
    if (digit != 32) return std::nullopt;
    return out;
}

}  // namespace quill::platform::text
