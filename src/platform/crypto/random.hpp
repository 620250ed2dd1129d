// The cryptographically secure random source (the operating system's, through libsodium). Safe to
// use from every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"

namespace quill::platform::crypto {

// Fails only when the library cannot be set up; then nothing is drawn.
Result<void> fill_random(std::span<std::uint8_t> out);

Result<SecretBytes> random_bytes(std::size_t count);

// libsodium set up once per process; false when that failed.
bool sodium_ready();

}  // namespace quill::platform::crypto
