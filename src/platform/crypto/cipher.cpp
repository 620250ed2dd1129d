/*
 * Derives 32-byte keys from a secret and seals or opens data with AES-256-GCM. Sealer keeps one
 * keyed context for many values, while GcmStream carries a single message through any number of
 * updates to one final call. The one-shot seal runs through a temporary Sealer; the one-shot open
 * and the stream get their context from start(). Failures come back as false. Nonces are the
 * caller's business: nothing here remembers them, and GCM loses its protection when one repeats
 * under the same key.
 */
#include "platform/crypto/cipher.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "platform/crypto/random.hpp"

namespace quill::platform::crypto {
namespace {

// Both costs enter the derived key, so changing either gives another key for the same secret and
// salt, and data sealed before no longer opens.
constexpr unsigned long long kdf_passes = 2;
constexpr std::size_t kdf_memory_kib = 19'456;

// Lets the early returns in start and aes_gcm_open release the context, which also clears the key
// held in it.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Fetched once: looking the cipher up in the provider on every value costs more than sealing a
// preview. Kept for the whole run.
const EVP_CIPHER* aes_256_gcm() {
    // The initialiser runs once even when several threads arrive together; the built-in cipher
    // steps in if the provider lookup gives nothing.
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        return fetched ? fetched : EVP_aes_256_gcm();
    }();
    return cipher;
}

// Returns a context ready for data, or null when the nonce is not 12 bytes or OpenSSL refuses a
// step.
CipherContext start(const Key& key, std::span<const std::uint8_t> nonce, bool encrypt) {
    if (nonce.size() != nonce_size) return nullptr;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // Chooses the cipher alone. The nonce length has to be set between this and the nonce itself,
    // hence the two init calls; the null cipher in the second keeps this one.
    if (init(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return nullptr;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size),
                            nullptr) != 1)
        return nullptr;
    if (init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return nullptr;
    return ctx;
}

}  // namespace

// The salt must have exactly the library's length. The derivation can also fail when its working
// memory cannot be had.
bool derive_key(std::string_view secret, std::span<const std::uint8_t> salt, Key& out) {
    if (!sodium_ready() || salt.size() != crypto_pwhash_SALTBYTES) return false;
    // An empty text may have no storage at all; the derivation wants a pointer in any case.
    const char* text = secret.empty() ? "" : secret.data();
    // The library counts memory in bytes: 19,456 * 1024 = 19,922,944.
    return crypto_pwhash(out.data(), out.size(), text, secret.size(), salt.data(), kdf_passes,
                         kdf_memory_kib * 1024, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

Sealer::Sealer(const Key& key) : ctx_(EVP_CIPHER_CTX_new()) {
    // The same steps as start(), but without a nonce, which seal supplies per value. A constructor
    // cannot return a failure, so ready_ keeps it for seal to report.
    ready_ = ctx_ && EVP_EncryptInit_ex(ctx_, aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size),
                                 nullptr) == 1 &&
             EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr) == 1;
}

Sealer::~Sealer() {
    EVP_CIPHER_CTX_free(ctx_);
}

bool Sealer::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
                  std::span<const std::uint8_t> aad, std::vector<std::uint8_t>& out) {
    if (!ready_ || nonce.size() != nonce_size) return false;
    // A new nonce starts a new message under the key already set.
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    int length = 0;
    // A null output pointer marks the input as associated data; it has to go in before any
    // plaintext.
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx_, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    // Replaces whatever the caller's buffer held. Five bytes of plaintext give 21: five of
    // ciphertext, then the tag.
    out.assign(plaintext.size() + tag_size, 0);
    if (EVP_EncryptUpdate(ctx_, out.data(), &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1)
        return false;
    int written = length;
    // GCM adds no bytes here, but the tag can be read only after this call.
    if (EVP_EncryptFinal_ex(ctx_, out.data() + written, &length) != 1) return false;
    written += length;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                            out.data() + written) != 1)
        return false;
    out.resize(static_cast<std::size_t>(written) + tag_size);
    return true;
}

GcmStream::GcmStream(const Key& key, std::span<const std::uint8_t> nonce, Direction direction) {
    CipherContext ctx = start(key, nonce, direction == Direction::seal);
    ready_ = ctx != nullptr;
    // Null when the setup failed; the destructor's free accepts that.
    ctx_ = ctx.release();
}

GcmStream::~GcmStream() {
    EVP_CIPHER_CTX_free(ctx_);
}

bool GcmStream::update(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    if (!ready_) return false;
    // EVP counts in int: a large piece goes in parts.
    constexpr std::size_t part = std::size_t{1} << 30;
    // 2.5 GiB goes through as 1, 1 and 0.5 GiB, all within the same message.
    while (size > 0) {
        const std::size_t n = std::min(size, part);
        int length = 0;
        // The pointers advance by n, so the output must be exactly as long. A failure clears
        // ready_ for good, and neither final call will then accept the message.
        if (EVP_CipherUpdate(ctx_, out, &length, in, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(length) != n)
            return ready_ = false;
        in += n;
        out += n;
        size -= n;
    }
    return true;
}

bool GcmStream::seal_final(std::uint8_t (&tag)[tag_size]) {
    if (!ready_) return false;
    std::uint8_t rest[16];
    int length = 0;
    // Cleared before the outcome is known: a message is finished once, and later updates are
    // refused.
    ready_ = false;
    return EVP_EncryptFinal_ex(ctx_, rest, &length) == 1 && length == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) == 1;
}

bool GcmStream::open_final(const std::uint8_t (&tag)[tag_size]) {
    if (!ready_) return false;
    // OpenSSL's control call takes a non-const pointer, so the caller's tag is copied.
    std::uint8_t copy[tag_size];
    std::copy(std::begin(tag), std::end(tag), copy);
    std::uint8_t rest[16];
    int length = 0;
    ready_ = false;
    // The expected tag has to be set first, because the final call is what compares it.
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), copy) == 1 &&
           EVP_DecryptFinal_ex(ctx_, rest, &length) == 1 && length == 0;
}

bool aes_gcm_seal(const Key& key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                  std::vector<std::uint8_t>& out) {
    Sealer sealer(key);
    return sealer.seal(nonce, plaintext, aad, out);
}

bool aes_gcm_open(const Key& key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                  SecretBytes& out) {
    out.clear();
    // Exactly 16 bytes pass: that is the tag of an empty plaintext.
    if (sealed.size() < tag_size) return false;
    auto ctx = start(key, nonce, false);
    if (!ctx) return false;
    int length = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(),
                                          static_cast<int>(aad.size())) != 1)
        return false;
    const std::size_t body = sealed.size() - tag_size;
    // Decrypts into a local buffer that reaches `out` only after the tag has verified. On a failed
    // return its allocator wipes the unverified plaintext.
    SecretBytes plain(body + 16);
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed.data(),
                          static_cast<int>(body)) != 1)
        return false;
    int written = length;
    std::uint8_t tag[tag_size];
    std::copy(sealed.begin() + static_cast<long>(body), sealed.end(), tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag) != 1)
        return false;
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &length) != 1) return false;
    written += length;
    plain.resize(static_cast<std::size_t>(written));
    out = std::move(plain);
    return true;
}

}  // namespace quill::platform::crypto
