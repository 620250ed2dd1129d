// background-key.dat: the app password kept for the background start, so that the profile can be
// unlocked at start-up without asking. The password is sealed with a random wrapping key that
// lives in the user's keyring; only the same user's session can open the file again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/crypto/secret.hpp"
#include "platform/os/keyring.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/files.hpp"

namespace quill::background_key {

using platform::crypto::SecretBytes;
using platform::os::Keyring;

enum class Direction { protect, unprotect };

// Seals bytes for the current user, or opens what was sealed so. Named after the Windows data
// protection it stands in for; the wrapping key is made on the first protect and kept in the
// keyring. Sentences: "Ungültiger Schlüssel." (4 GiB or more), "Der Schlüsselbund konnte den
// Hintergrundschlüssel nicht schützen/öffnen." (no keyring, no key, or bytes that do not open).
Result<SecretBytes> protect_with_dpapi(std::span<const std::uint8_t> bytes, Direction direction,
                                       Keyring& keyring = platform::os::user_keyring());

// The data folder joined with background-key.dat.
std::filesystem::path background_key_path(const std::filesystem::path& data_dir);

// Background fetch switched on: seals the password of the unlocked store and saves it atomically
// (the previous file becomes background-key.bak), holding the store lock throughout so the
// password cannot change in between. "App-Speicher beschäftigt.", "Bitte zuerst entsperren.",
// the protection's and the atomic save's sentences.
Result<void> write_background_key(const app::AppState& state,
                                  Keyring& keyring = platform::os::user_keyring(),
                                  files::FileSystem& fs = files::system_files());

// Background fetch switched off: deletes background-key.dat, then background-key.bak, each when
// present. "Hintergrundschlüssel konnte nicht entfernt werden." leaves the remaining file alone.
Result<void> remove_background_key(const std::filesystem::path& data_dir,
                                   files::FileSystem& fs = files::system_files());

// The silent unlock at start-up: opens background-key.dat, and with the password in it the
// profile, and puts both into the store. Success means the store is now unlocked; a missing key
// file is a failure like any other ("Hintergrundschlüssel fehlt."). The caller drops the
// sentence; every buffer that held the password is wiped on the way out. A password change
// leaves the file alone, so an old key simply fails here until it is written again.
Result<void> unlock_with_background_key(const app::AppState& state,
                                        Keyring& keyring = platform::os::user_keyring(),
                                        files::FileSystem& fs = files::system_files());

}  // namespace quill::background_key
