// SHA-256 digests (libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

namespace quill::platform::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// 64 lower-case hexadecimal digits, high half of each byte first.
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);

// A digest over content that arrives in pieces, such as a file read through a buffer.
class Sha256Stream {
  public:
    Sha256Stream() { crypto_hash_sha256_init(&state_); }
    void update(std::span<const std::uint8_t> piece) {
        crypto_hash_sha256_update(&state_, piece.data(), piece.size());
    }
    std::array<std::uint8_t, 32> finish() {
        std::array<std::uint8_t, 32> digest{};
        crypto_hash_sha256_final(&state_, digest.data());
        return digest;
    }

  private:
    crypto_hash_sha256_state state_;
};

}  // namespace quill::platform::crypto
