#include "platform/crypto/base64.hpp"

#include <sodium.h>

namespace quill::platform::crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    const std::size_t size =
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(size - 1);  // the encoder's terminating zero
    return out;
}

Result<SecretBytes> base64_decode(std::string_view text) {
    SecretBytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // No characters to ignore and no end pointer: anything after the padding fails the decode.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return fail("Ungültiger Base64-Text.");
    out.resize(length);
    return out;
}

}  // namespace quill::platform::crypto
