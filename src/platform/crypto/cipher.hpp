// The key derivation and the cipher of the encrypted files: Argon2id (libsodium) and AES-256-GCM
// (OpenSSL EVP, because libsodium's AES-GCM needs AES-NI).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "platform/crypto/secret.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's cipher context

namespace quill::platform::crypto {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t salt_size = 16;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;

// Wiped when it goes out of scope.
class Key {
  public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return key_size; }

  private:
    std::array<std::uint8_t, key_size> bytes_{};
};

// Argon2id version 19, 19,456 KiB, 2 passes, 1 lane, 32 bytes; the secret's bytes unchanged.
bool derive_key(std::string_view secret, std::span<const std::uint8_t> salt, Key& out);

// AES-256-GCM sealing of many values under one key: the key is set up once, each value only
// takes its nonce. The key schedule is wiped when the sealer goes.
class Sealer {
  public:
    explicit Sealer(const Key& key);
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;
    ~Sealer();

    // The ciphertext followed by the 16-byte tag. False when the cipher cannot be used.
    bool seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
              std::span<const std::uint8_t> aad, std::vector<std::uint8_t>& out);

  private:
    ::evp_cipher_ctx_st* ctx_ = nullptr;
    bool ready_ = false;
};

// One AES-256-GCM message without associated data, taken in pieces: for a file too large to
// hold twice. Each piece's output has the piece's length; the tag comes at the end. Opened
// bytes are not authentic before `open_final` has accepted the tag.
class GcmStream {
  public:
    enum class Direction { seal, open };
    GcmStream(const Key& key, std::span<const std::uint8_t> nonce, Direction direction);
    GcmStream(const GcmStream&) = delete;
    GcmStream& operator=(const GcmStream&) = delete;
    ~GcmStream();

    // False when the cipher could not be set up.
    bool ready() const { return ready_; }
    // `out` may be `in` itself. False when the cipher fails.
    bool update(const std::uint8_t* in, std::size_t size, std::uint8_t* out);
    bool seal_final(std::uint8_t (&tag)[tag_size]);
    bool open_final(const std::uint8_t (&tag)[tag_size]);

  private:
    ::evp_cipher_ctx_st* ctx_ = nullptr;
    bool ready_ = false;
};

// The ciphertext followed by the 16-byte tag. False when the cipher cannot be used.
bool aes_gcm_seal(const Key& key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                  std::vector<std::uint8_t>& out);

// False when the tag does not verify (or no tag fits); `out` then holds nothing.
bool aes_gcm_open(const Key& key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                  SecretBytes& out);

}  // namespace quill::platform::crypto
