#include "profile/envelope.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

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
constexpr std::string_view wrong_or_damaged =
    "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.";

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

struct Sealing::Parts {
    crypto::Key key;
    std::unique_ptr<crypto::GcmStream> cipher;
    std::string head;
    std::vector<std::uint8_t> sealed;  // ciphertext not yet in the text: fewer than 3 bytes
};

Sealing::Sealing(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Sealing::~Sealing() = default;

Result<std::unique_ptr<Sealing>> Sealing::start(std::string_view secret) {
    auto parts = std::make_unique<Parts>();
    std::uint8_t salt[crypto::salt_size];
    std::uint8_t nonce[crypto::nonce_size];
    // The salt is drawn before the nonce, as seal does.
    if (!crypto::fill_random(salt).ok() || !crypto::fill_random(nonce).ok() ||
        !crypto::derive_key(secret, salt, parts->key))
        return fail(std::string(encrypt_failed));
    parts->cipher =
        std::make_unique<crypto::GcmStream>(parts->key, nonce, crypto::GcmStream::Direction::seal);
    if (!parts->cipher->ready()) return fail(std::string(encrypt_failed));
    parts->head =
        write_envelope(Envelope{1, crypto::base64_encode(salt), crypto::base64_encode(nonce), {}});
    parts->head.resize(parts->head.size() - 2);  // up to the ciphertext's opening quote
    return std::unique_ptr<Sealing>(new Sealing(std::move(parts)));
}

bool Sealing::add(std::span<const std::uint8_t> plaintext, std::string& text) {
    Parts& p = *parts_;
    if (!p.head.empty()) {
        text += p.head;
        std::string().swap(p.head);
    }
    const std::size_t carried = p.sealed.size();
    p.sealed.resize(carried + plaintext.size());
    if (!p.cipher->update(plaintext.data(), plaintext.size(), p.sealed.data() + carried))
        return false;
    // Whole groups of three bytes go into the text; the rest waits for the next piece.
    const std::size_t whole = p.sealed.size() / 3 * 3;
    crypto::base64_append_public(std::span(p.sealed.data(), whole), text);
    p.sealed.erase(p.sealed.begin(), p.sealed.begin() + static_cast<long>(whole));
    return true;
}

bool Sealing::finish(std::string& text) {
    Parts& p = *parts_;
    if (!add({}, text)) return false;
    std::uint8_t tag[crypto::tag_size];
    if (!p.cipher->seal_final(tag)) return false;
    p.sealed.insert(p.sealed.end(), std::begin(tag), std::end(tag));
    crypto::base64_append_public(p.sealed, text);
    p.sealed.clear();
    text += "\"}";
    return true;
}

namespace {

// The text as seal writes it: {"version":1,"salt":"…","nonce":"…","ciphertext":"…"} with
// nothing but Base64 characters in the strings. Decoded and decrypted in one pass, piece by
// piece, into the plaintext; nullopt when the text has another form or a step fails whose
// sentence depends on how the general reader sees the text, which then decides.
std::optional<Result<crypto::SecretBytes>> open_own_form(std::string_view text,
                                                         std::string_view secret) {
    auto take = [&](std::string_view literal) {
        if (text.substr(0, literal.size()) != literal) return false;
        text.remove_prefix(literal.size());
        return true;
    };
    auto field = [&](std::string_view& out) {
        const std::size_t end = text.find('"');
        if (end == std::string_view::npos || end > 64) return false;
        out = text.substr(0, end);
        text.remove_prefix(end);
        return true;
    };
    std::string_view salt_text, nonce_text;
    if (!take("{\"version\":1,\"salt\":\"") || !field(salt_text) || !take("\",\"nonce\":\"") ||
        !field(nonce_text) || !take("\",\"ciphertext\":\"") || text.size() < 6 ||
        text.substr(text.size() - 2) != "\"}")
        return std::nullopt;
    text.remove_suffix(2);
    if (text.size() % 4 != 0) return std::nullopt;
    auto salt = crypto::base64_decode(salt_text);
    auto nonce = crypto::base64_decode(nonce_text);
    if (!salt || !nonce || salt->size() != crypto::salt_size || nonce->size() != crypto::nonce_size)
        return std::nullopt;
    crypto::Key key;
    if (!crypto::derive_key(secret, *salt, key))
        return Result<crypto::SecretBytes>(fail("Entsperren fehlgeschlagen."));
    crypto::GcmStream cipher(key, *nonce, crypto::GcmStream::Direction::open);
    if (!cipher.ready()) return std::nullopt;

    // All groups but the last, which may hold the padding, by the table; the cipher runs 16
    // bytes behind the decoded ones, since the last 16 are the tag.
    const std::string_view body = text.substr(0, text.size() - 4);
    crypto::SecretBytes plain(body.size() / 4 * 3 + 3);
    constexpr std::size_t piece = 64 * 1024;  // characters, a multiple of four
    std::size_t decoded = 0, decrypted = 0;
    auto decrypt_up_to = [&](std::size_t end) {
        if (end <= decrypted) return true;
        const bool ok =
            cipher.update(plain.data() + decrypted, end - decrypted, plain.data() + decrypted);
        decrypted = end;
        return ok;
    };
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string_view part = body.substr(at, piece);
        if (!crypto::base64_decode_public_groups(part, plain.data() + decoded)) return std::nullopt;
        decoded += part.size() / 4 * 3;
        if (decoded > crypto::tag_size && !decrypt_up_to(decoded - crypto::tag_size))
            return std::nullopt;
    }
    auto last = crypto::base64_decode(text.substr(text.size() - 4));
    if (!last) return std::nullopt;
    std::copy(last->begin(), last->end(), plain.data() + decoded);
    decoded += last->size();
    const std::string wrong(wrong_or_damaged);
    if (decoded < crypto::tag_size) return Result<crypto::SecretBytes>(fail(wrong));
    const std::size_t body_size = decoded - crypto::tag_size;
    if (!decrypt_up_to(body_size)) return std::nullopt;
    std::uint8_t tag[crypto::tag_size];
    std::copy(plain.data() + body_size, plain.data() + decoded, tag);
    if (!cipher.open_final(tag)) return Result<crypto::SecretBytes>(fail(wrong));
    plain.resize(body_size);
    return Result<crypto::SecretBytes>(std::move(plain));
}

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
        return fail(std::string(wrong_or_damaged));
    return plain;
}

}  // namespace

Result<crypto::SecretBytes> open(std::string_view envelope_text, std::string_view secret) {
    return open_read(read_envelope(envelope_text), secret);
}

Result<crypto::SecretBytes> open_owned(std::string envelope_text, std::string_view secret) {
    {
        auto own = open_own_form(envelope_text, secret);
        if (own) {
            std::string().swap(envelope_text);
            return std::move(*own);
        }
    }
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

namespace {

Result<records::Data> open_profile(std::string_view text, const crypto::SecretString& password) {
    crypto::SecretBytes plain = QUILL_TRY(open(text, password.view()));
    auto data = records::read_data_json(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!data) return store_corrupt_error(data.error());
    mail::migrate_legacy_account(*data);
    return std::move(data).value();
}

// The sentences of a file damaged in its form; a newer version or a failed key derivation is no
// damage. A failed tag is none either: every save draws a new salt, so it cannot be told from a
// wrong password, and after a password change the backup opens with the old one.
bool is_damage(const std::string& sentence) {
    return sentence == corrupt || sentence == invalid;
}

}  // namespace

Result<records::Data> decrypt_store(const std::filesystem::path& path,
                                    const crypto::SecretString& password,
                                    std::optional<std::string>* notice) {
    std::string text = QUILL_TRY(files::read_file_or_backup(path));
    auto opened = open_profile(text, password);
    std::string().swap(text);
    if (opened || !is_damage(opened.error())) return opened;

    // Only when the damaged text was the file's own is the backup another chance.
    files::FileSystem& fs = files::system_files();
    if (fs.read(path).state != files::FileRead::State::read) return opened;
    files::FileRead backup = fs.read(files::sibling(path, "bak"));
    if (backup.state != files::FileRead::State::read) return opened;
    auto restored = open_profile(backup.bytes, password);
    std::string().swap(backup.bytes);
    if (!restored) return opened;  // the same password opens neither: the file's sentence
    // Moved aside before the next save would make the damaged file the backup.
    auto aside = files::move_aside(path, fs);
    if (!aside) return opened;
    if (notice)
        *notice =
            "Der Passwortspeicher war beschädigt und wurde aus der Sicherung geöffnet; "
            "die letzte Änderung fehlt möglicherweise. Die beschädigte Datei liegt als " +
            aside->filename().string() + " im Datenordner.";
    return restored;
}

Error store_corrupt_error(const std::string&) {
    return Error{std::string(corrupt)};
}

}  // namespace quill::envelope
