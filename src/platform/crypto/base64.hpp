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

// The same text as base64_append, for bulk data that is no secret (a ciphertext): by table, so
// its time depends on the bytes, and many times faster than the constant-time coder above.
void base64_append_public(std::span<const std::uint8_t> bytes, std::string& out);

// Decodes whole groups of four characters of the alphabet, without padding, three bytes a group
// into `out`; false (and `out` partly written) for a length that is no multiple of four or any
// other character. By table: for bulk data that is no secret.
bool base64_decode_public_groups(std::string_view text, std::uint8_t* out);

}  // namespace quill::platform::crypto
