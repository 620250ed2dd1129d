// The encrypted-file envelope: a small JSON object with the format version, the Argon2id salt, the
// AES-256-GCM nonce and the ciphertext with its tag, all Base64. The profile credentials.json is
// kept in it, and so is the search index under a secret of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "profile/record_codec.hpp"
#include "profile/records.hpp"

namespace quill::envelope {

struct Envelope {
    std::uint8_t version = 1;
    std::string salt;
    std::string nonce;
    std::string ciphertext;
};

constexpr auto codec_form(codec::Tag<Envelope>) {
    using namespace codec;
    return record("Envelope", skip_unknown, required("version", &Envelope::version),
                  required("salt", &Envelope::salt), required("nonce", &Envelope::nonce),
                  required("ciphertext", &Envelope::ciphertext));
}

Result<Envelope> read_envelope(std::string_view bytes);
std::string write_envelope(const Envelope& envelope);

// Encrypts under a key derived from the secret with a fresh salt and nonce; the envelope's text.
// "Verschlüsselung fehlgeschlagen." when the random source, the key derivation or the cipher fails.
Result<std::string> seal(std::string_view secret, std::span<const std::uint8_t> plaintext);

// seal for a plaintext given in pieces, with the envelope's text given out in pieces as it grows:
// for a file too large to hold twice. The text is the one seal writes.
class Sealing {
  public:
    // Salt, nonce, key derivation and cipher: "Verschlüsselung fehlgeschlagen." on failure.
    static Result<std::unique_ptr<Sealing>> start(std::string_view secret);
    ~Sealing();

    // Appends to `text` what the envelope's text has gained by the piece (its head before the
    // first). False when the cipher fails.
    bool add(std::span<const std::uint8_t> plaintext, std::string& text);
    // The rest of the text: the last ciphertext bytes, the tag and the envelope's end.
    bool finish(std::string& text);

  private:
    struct Parts;
    explicit Sealing(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// Checks and decrypts an envelope's text in the fixed order whose step decides the sentence:
// the envelope ("Der Passwortspeicher ist beschädigt."), its version ("Unbekannte Version des
// Passwortspeichers."), salt and nonce ("Ungültiger Passwortspeicher."), the key derivation
// ("Entsperren fehlgeschlagen."), the ciphertext's Base64 ("Ungültiger Passwortspeicher.") and the
// tag ("Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.").
Result<platform::crypto::SecretBytes> open(std::string_view envelope_text, std::string_view secret);
// The same for a large file: the text is taken over and released once the envelope is read.
Result<platform::crypto::SecretBytes> open_owned(std::string envelope_text,
                                                 std::string_view secret);

// Encrypts the profile with the app password and saves it atomically.
Result<void> store_encrypt(const std::filesystem::path& path, const records::Data& data,
                           const platform::crypto::SecretString& password);

// Reads (falling back to the backup), checks, decrypts and parses the profile, and carries an older
// profile's single account over into the account map. When the file itself is damaged but its
// backup opens with the same password, the backup's profile is the result and the damaged file is
// moved aside (files::move_aside); `notice`, when given, then gets the one sentence that says so.
// Otherwise the file's own sentence, so a wrong password stays a wrong password.
Result<records::Data> decrypt_store(const std::filesystem::path& path,
                                    const platform::crypto::SecretString& password,
                                    std::optional<std::string>* notice = nullptr);

// The one sentence for a damaged plaintext; the codec's own text is dropped.
Error store_corrupt_error(const std::string& codec_error);

// Unicode characters of a UTF-8 text (bytes that start no character are not counted).
std::size_t count_characters(std::string_view text);

}  // namespace quill::envelope
