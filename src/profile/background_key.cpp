/*
 * Seals the app password under a wrapping key from the keyring, and later opens it again to unlock
 * the profile without a prompt. Writing takes the password from the unlocked store, seals it and
 * saves the blob. The silent unlock runs the other way: file, blob, password, decrypted profile,
 * store. Both directions fetch the same wrapping key, but only sealing may create it, so a key
 * must have been written before an unlock can succeed.
 */
#include "profile/background_key.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/crypto/cipher.hpp"
#include "platform/crypto/random.hpp"
#include "platform/text/charset.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"

namespace quill::background_key {
namespace {

namespace crypto = platform::crypto;

// The lookup goes by this name: with another one, existing files no longer open and the next
// protect makes a new key.
constexpr std::string_view keyring_name = "background-key";
constexpr std::string_view keyring_label = "Quillmarch: Schlüssel für den Hintergrundstart";
// Binds a sealed file to its purpose; a blob sealed with the same key for another use will not
// open as a background key.
constexpr std::string_view associated = "quillmarch background-key v1";
constexpr std::uint8_t format_version = 1;

constexpr std::string_view protection_failed =
    "Der Schlüsselbund konnte den Hintergrundschlüssel nicht schützen/öffnen.";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two first protects at once would each make a key and the second would replace the first,
// leaving the first file unopenable.
std::mutex& key_mutex() {
    static std::mutex m;
    return m;
}

// The size must match exactly: a shorter entry would leave part of the key unset, a longer one
// would write past its end.
Result<void> load_key(const crypto::SecretBytes& stored, crypto::Key& key) {
    if (stored.size() != crypto::key_size) return fail(std::string(protection_failed));
    std::copy(stored.begin(), stored.end(), key.data());
    return {};
}

// The wrapping key; made and stored on first use when `create` is set.
Result<void> wrapping_key(Keyring& keyring, bool create, crypto::Key& key) {
    std::lock_guard<std::mutex> hold(key_mutex());
    // Two levels: a failed lookup ends here, and only a successful one that found nothing may lead
    // to a new key. Otherwise a passing keyring error could replace the key that existing files
    // need.
    auto found = keyring.lookup(keyring_name);
    if (!found) return fail(std::string(protection_failed));
    if (*found) return load_key(**found, key);
    if (!create) return fail(std::string(protection_failed));
    auto fresh = crypto::random_bytes(crypto::key_size);
    if (!fresh) return fail(std::string(protection_failed));
    // Stored before it is used, so no file is ever sealed with a key the keyring did not take.
    if (!keyring.store(keyring_name, keyring_label, *fresh))
        return fail(std::string(protection_failed));
    return load_key(*fresh, key);
}

// version byte, nonce, ciphertext with its tag
Result<SecretBytes> seal(std::span<const std::uint8_t> plain, Keyring& keyring) {
    crypto::Key key;
    QUILL_TRY(wrapping_key(keyring, true, key));
    // The wrapping key stays the same from one seal to the next, so each needs a fresh nonce; GCM
    // loses its protection when a nonce repeats under one key.
    std::uint8_t nonce[crypto::nonce_size];
    if (!crypto::fill_random(nonce)) return fail(std::string(protection_failed));
    std::vector<std::uint8_t> sealed;
    if (!crypto::aes_gcm_seal(key, nonce, plain, bytes_of(associated), sealed))
        return fail(std::string(protection_failed));
    SecretBytes out;
    // A 10-byte password gives 1 + nonce_size + 10 + tag_size bytes.
    out.reserve(1 + sizeof nonce + sealed.size());
    out.push_back(format_version);
    out.insert(out.end(), std::begin(nonce), std::end(nonce));
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

Result<SecretBytes> open(std::span<const std::uint8_t> blob, Keyring& keyring) {
    // The length is tested first, so an empty file never reaches blob[0] and both subspans below
    // stay in range. A sealed empty text has exactly this minimum length.
    if (blob.size() < 1 + crypto::nonce_size + crypto::tag_size || blob[0] != format_version)
        return fail(std::string(protection_failed));
    crypto::Key key;
    // A key made now could not open a blob that already exists, so a missing one is a failure.
    QUILL_TRY(wrapping_key(keyring, false, key));
    SecretBytes plain;
    if (!crypto::aes_gcm_open(key, blob.subspan(1, crypto::nonce_size),
                              blob.subspan(1 + crypto::nonce_size), bytes_of(associated), plain))
        return fail(std::string(protection_failed));
    return plain;
}

}  // namespace

Result<SecretBytes> protect_with_dpapi(std::span<const std::uint8_t> bytes, Direction direction,
                                       Keyring& keyring) {
    if (bytes.size() >= (std::uint64_t{1} << 32)) return fail("Ungültiger Schlüssel.");
    return direction == Direction::protect ? seal(bytes, keyring) : open(bytes, keyring);
}

std::filesystem::path background_key_path(const std::filesystem::path& data_dir) {
    return data_dir / "background-key.dat";
}

Result<void> write_background_key(const app::AppState& state, Keyring& keyring,
                                  files::FileSystem& fs) {
    auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_busy));
    // The outer value is the held lock, the pointer inside it the unlocked store, null while the
    // profile is locked.
    if (!*guard) return fail("Bitte zuerst entsperren.");
    const auto blob = QUILL_TRY(
        protect_with_dpapi(bytes_of((*guard)->password.view()), Direction::protect, keyring));
    return files::write_file_atomic(background_key_path(state.data_dir),
                                    std::span<const std::uint8_t>(blob), fs);
}

Result<void> remove_background_key(const std::filesystem::path& data_dir, files::FileSystem& fs) {
    const auto path = background_key_path(data_dir);
    // The backup goes too, since the wrapping key stays in the keyring and could still open it.
    // Absent files are skipped, so a repeated call succeeds.
    for (const auto& file : {path, files::sibling(path, "bak")}) {
        if (fs.exists(file) && !fs.remove(file))
            return fail("Hintergrundschlüssel konnte nicht entfernt werden.");
    }
    return {};
}

Result<void> unlock_with_background_key(const app::AppState& state, Keyring& keyring,
                                        files::FileSystem& fs) {
    const auto path = background_key_path(state.data_dir);
    // Only the file itself: a backup holds an older password that may no longer open anything.
    if (!fs.exists(path)) return fail("Hintergrundschlüssel fehlt.");
    files::FileRead file = fs.read(path);
    if (file.state != files::FileRead::State::read) return fail("Hintergrundschlüssel fehlt.");

    platform::crypto::SecretString password;
    {
        const SecretBytes opened =
            QUILL_TRY(protect_with_dpapi(bytes_of(file.bytes), Direction::unprotect, keyring));
        const std::string_view text(reinterpret_cast<const char*>(opened.data()), opened.size());
        if (!platform::text::is_valid_utf8(text)) return fail("Ungültiger Hintergrundschlüssel.");
        password = platform::crypto::SecretString(text);
    }  // the opened bytes are wiped here, on every way out

    // Decryption, with its slow key derivation, runs before the lock is taken, and a failure
    // leaves the store as it was.
    auto data = QUILL_TRY(envelope::decrypt_store(app_store::credentials_path(state), password));
    // The lock is needed only to swap in the new pointer; whoever still holds the previous one
    // keeps its data unchanged.
    auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_busy));
    *guard = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{std::move(data), std::move(password)});
    return {};
}

}  // namespace quill::background_key
