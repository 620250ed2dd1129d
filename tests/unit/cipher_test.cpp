/*
 * Checks AES-256-GCM sealing in three steps: the one-shot function against published results, the
 * reusable Sealer against the one-shot function, and both against a nonce of the wrong length.
 * Sealed values are opened again with the same nonce and additional data, so both directions have
 * to agree.
 */
#include "platform/crypto/cipher.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quill::platform::crypto {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Two digits and the terminating NUL that snprintf writes.
    char digits[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

// Only a view: the string must outlive the span and stay unchanged while it is used.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The published AES-256-GCM vectors with an all-zero key and nonce: no text, and one zero block.
TEST(Cipher, SealsThePublishedVectors) {
    Key key;
    const std::vector<std::uint8_t> nonce(nonce_size, 0), block(16, 0);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(aes_gcm_seal(key, nonce, {}, {}, out));
    // With no text, the output is just the 16-byte tag, 32 hex digits.
    EXPECT_EQ(hex(out), "530f8afbc74536b9a963b4f1c4cb738b");
    ASSERT_TRUE(aes_gcm_seal(key, nonce, block, {}, out));
    // Ciphertext comes first, then the tag: 16 + 16 bytes. The same vector is passed again, so its
    // earlier content must be replaced and not appended to.
    EXPECT_EQ(hex(out), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

// One sealer for many values must give each value what a fresh seal gives: nothing of the
// value before it may carry over into the next.
TEST(Cipher, ASealerUsedAgainSealsEachValueOnItsOwn) {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i * 3);
    // The lengths go down to empty and up to 1000 bytes, so leftovers of a longer or shorter
    // predecessor would show.
    const std::vector<std::string> texts = {"{\"subject\":\"Angebot\"}", "", "zweiter Wert, länger",
                                            std::string(1000, 'x')};
    Sealer sealer(key);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Under one key, GCM needs a different nonce for each value; i + 1 provides that here.
        std::vector<std::uint8_t> nonce(nonce_size, static_cast<std::uint8_t>(i + 1));
        const std::string aad = "store:INBOX:7:" + std::to_string(i);
        std::vector<std::uint8_t> reused, fresh;
        ASSERT_TRUE(sealer.seal(nonce, bytes_of(texts[i]), bytes_of(aad), reused));
        ASSERT_TRUE(aes_gcm_seal(key, nonce, bytes_of(texts[i]), bytes_of(aad), fresh));
        EXPECT_EQ(reused, fresh) << i;

        SecretBytes opened;
        ASSERT_TRUE(aes_gcm_open(key, nonce, reused, bytes_of(aad), opened));
        EXPECT_EQ(std::string(opened.begin(), opened.end()), texts[i]);
        // The additional data is not stored in the output but covered by the tag, so one extra
        // character must make opening fail.
        EXPECT_FALSE(aes_gcm_open(key, nonce, reused, bytes_of(aad + "x"), opened));
    }
}

TEST(Cipher, RefusesANonceOfTheWrongSize) {
    Key key;
    Sealer sealer(key);
    std::vector<std::uint8_t> out;
    // GCM itself allows other nonce lengths; the refusal is this interface's own rule, tried with
    // one too short and one too long.
    EXPECT_FALSE(sealer.seal(std::vector<std::uint8_t>(8, 0), {}, {}, out));
    EXPECT_FALSE(aes_gcm_seal(key, std::vector<std::uint8_t>(16, 0), {}, {}, out));
}

}  // namespace
}  // namespace quill::platform::crypto
