#include "platform/crypto/base64.hpp"

#include <sodium.h>

namespace quill::platform::crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base64_append(bytes, out);
    return out;
}

void base64_append(std::span<const std::uint8_t> bytes, std::string& out) {
    const std::size_t start = out.size();
    const std::size_t size =
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(start + size);
    sodium_bin2base64(out.data() + start, size, bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(start + size - 1);  // the encoder's terminating zero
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
