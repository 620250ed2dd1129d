#include "platform/crypto/base64.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>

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

void base64_append_public(std::span<const std::uint8_t> bytes, std::string& out) {
    // OpenSSL's block encoder writes the standard alphabet with padding and no line breaks; it
    // takes an int, so a large input goes in pieces of whole groups.
    constexpr std::size_t piece = 3 * (1 << 20);
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4 + 1);
    char* at = out.data() + start;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min(piece, bytes.size() - done);
        at += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(at), bytes.data() + done,
                              static_cast<int>(n));
        done += n;
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
}

namespace {

constexpr std::uint8_t not_base64 = 0xFF;

constexpr std::array<std::uint8_t, 256> decoding_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = not_base64;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr auto decoding = decoding_table();

}  // namespace

bool base64_decode_public_groups(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < text.size(); i += 4, out += 3) {
        const std::uint8_t a = decoding[in[i]], b = decoding[in[i + 1]], c = decoding[in[i + 2]],
                           d = decoding[in[i + 3]];
        // Only an invalid character has the top bit: checked once for the whole text.
        bad |= a | b | c | d;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                                (std::uint32_t(c) << 6) | std::uint32_t(d);
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
    }
    return (bad & 0x80) == 0;
}

}  // namespace quill::platform::crypto
