/*
 * Hashes a whole buffer in one call and writes bytes as hexadecimal text; the text overloads view
 * their characters as bytes and end in the same span version.
 */
#include "platform/crypto/sha256.hpp"

#include <sodium.h>

namespace quill::platform::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // 0xA7 gives 'a' from 0xA7 >> 4 = 10, then '7' from 0xA7 & 15 = 7.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    return hex_lower(sha256(bytes));
}

}  // namespace quill::platform::crypto
