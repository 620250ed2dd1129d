// The background commands of the interface: the badge, the background key that keeps
// background-key.dat in step with `backgroundEnabled`, and the fixed answers of the desktop.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "lib_dispatch.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"

namespace quill::background_plugin {

using lib::AppState;
using lib::Outcome;

inline constexpr std::string_view kKeyFile = "background-key.dat";
inline constexpr std::string_view kInvalidMailbox = "Ungültiges Postfach für die Benachrichtigung.";
inline constexpr std::string_view kUnlockFirst = "Bitte zuerst entsperren.";
inline constexpr std::string_view kKeyNotRemoved =
    "Hintergrundschlüssel konnte nicht entfernt werden.";

// Seals the app password's bytes for the key file.
using KeySealer =
    std::function<Result<platform::crypto::SecretBytes>(const platform::crypto::SecretBytes&)>;

// {"supported": false} while background fetch is on, else {"enabled": false}; checks the id only.
Outcome background_badge(const AppState& state, const lib::BackgroundBadgeArgs& args);

// Writes the sealed app password to background-key.dat while background fetch is on (the store
// must be unlocked; its lock is held throughout), removes the key file and its backup while it is
// off. {"enabled": backgroundEnabled}.
Outcome background_configure(const AppState& state, const KeySealer& seal);

// The sealer of this build: the background key's protection for the current user.
KeySealer system_sealer();

// Fills the five background command slots.
void register_background_commands(lib::CommandBodies& bodies);

}  // namespace quill::background_plugin
