// Standard Base64 (RFC 4648 alphabet, "=" padding), strict on reading: the padding exactly as
// encoding writes it, zero bits after the last data bit, and no whitespace or line breaks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"

namespace quill::platform::crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out`, for callers that build a large text around it.
void base64_append(std::span<const std::uint8_t> bytes, std::string& out);

// The decoded bytes may be key material, so they come in a zeroing buffer. Callers give their own
// sentence for a failure.
Result<SecretBytes> base64_decode(std::string_view text);

}  // namespace quill::platform::crypto
