#include "profile/envelope.hpp"

#include "platform/crypto/base64.hpp"
#include "platform/crypto/cipher.hpp"
#include "platform/crypto/random.hpp"
#include "profile/files.hpp"
#include "profile/mail_accounts.hpp"

namespace quill::envelope {
namespace crypto = platform::crypto;

namespace {

constexpr std::string_view corrupt = "Der Passwortspeicher ist beschädigt.";
constexpr std::string_view invalid = "Ungültiger Passwortspeicher.";
constexpr std::string_view encrypt_failed = "Verschlüsselung fehlgeschlagen.";

}  // namespace

std::size_t count_characters(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

Result<Envelope> read_envelope(std::string_view bytes) {
    return codec::read_json<Envelope>(bytes);
}

std::string write_envelope(const Envelope& envelope) {
    return codec::write_json(envelope);
}

Result<std::string> seal(std::string_view secret, std::span<const std::uint8_t> plaintext) {
    std::uint8_t salt[crypto::salt_size];
    std::uint8_t nonce[crypto::nonce_size];
    // The salt is drawn before the nonce.
    if (!crypto::fill_random(salt).ok() || !crypto::fill_random(nonce).ok())
        return fail(std::string(encrypt_failed));
    crypto::Key key;
    if (!crypto::derive_key(secret, salt, key)) return fail(std::string(encrypt_failed));
    std::vector<std::uint8_t> sealed;
    if (!crypto::aes_gcm_seal(key, nonce, plaintext, {}, sealed))
        return fail(std::string(encrypt_failed));
    // The text of write_envelope, whose last member is the ciphertext, with its Base64 written
    // straight into it: a large file (the search index) is not held twice more on the way.
    std::string text =
        write_envelope(Envelope{1, crypto::base64_encode(salt), crypto::base64_encode(nonce), {}});
    constexpr std::string_view close = "\"}";
    text.resize(text.size() - close.size());
    text.reserve(text.size() + (sealed.size() + 2) / 3 * 4 + close.size());
    crypto::base64_append(sealed, text);
    text += close;
    return text;
}

namespace {

Result<crypto::SecretBytes> open_read(Result<Envelope> e, std::string_view secret) {
    if (!e) return fail(std::string(corrupt));
    if (e->version != 1) return fail("Unbekannte Version des Passwortspeichers.");
    auto salt = crypto::base64_decode(e->salt);
    if (!salt) return fail(std::string(invalid));
    auto nonce = crypto::base64_decode(e->nonce);
    if (!nonce) return fail(std::string(invalid));
    if (nonce->size() != crypto::nonce_size || salt->size() != crypto::salt_size)
        return fail(std::string(invalid));
    crypto::Key key;
    if (!crypto::derive_key(secret, *salt, key)) return fail("Entsperren fehlgeschlagen.");
    // Decoded only after the key derivation: the order decides which sentence a damaged file gets.
    auto sealed = crypto::base64_decode(e->ciphertext);
    std::string().swap(e->ciphertext);  // spent; a large file need not be held twice
    if (!sealed) return fail(std::string(invalid));
    crypto::SecretBytes plain;
    if (!crypto::aes_gcm_open(key, *nonce, *sealed, {}, plain))
        return fail("Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
    return plain;
}

}  // namespace

Result<crypto::SecretBytes> open(std::string_view envelope_text, std::string_view secret) {
    return open_read(read_envelope(envelope_text), secret);
}

Result<crypto::SecretBytes> open_owned(std::string envelope_text, std::string_view secret) {
    auto e = read_envelope(envelope_text);
    std::string().swap(envelope_text);
    return open_read(std::move(e), secret);
}

Result<void> store_encrypt(const std::filesystem::path& path, const records::Data& data,
                           const crypto::SecretString& password) {
    if (count_characters(password.view()) < 8)
        return fail("Das App-Passwort braucht mindestens 8 Zeichen.");
    crypto::SecretBytes plaintext = records::write_data_json(data);
    std::string text = QUILL_TRY(seal(password.view(), plaintext));
    return files::write_file_atomic(path, text);
}

Result<records::Data> decrypt_store(const std::filesystem::path& path,
                                    const crypto::SecretString& password) {
    std::string text = QUILL_TRY(files::read_file_or_backup(path));
    crypto::SecretBytes plain = QUILL_TRY(open(text, password.view()));
    auto data = records::read_data_json(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!data) return store_corrupt_error(data.error());
    mail::migrate_legacy_account(*data);
    return std::move(data).value();
}

Error store_corrupt_error(const std::string&) {
    return Error{std::string(corrupt)};
}

}  // namespace quill::envelope
