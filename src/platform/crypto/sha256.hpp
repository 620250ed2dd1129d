// SHA-256 digests (libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quill::platform::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// 64 lower-case hexadecimal digits, high half of each byte first.
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace quill::platform::crypto
