// The profile exchange with the account server: the login with its first exchange, the
// synchronisation in its four directions, and the write-back of a merged or downloaded snapshot
// as this device's profile and calendar file.
//
// Lock order: sync_lock, then kb_lock, profile_files_lock, store; none is re-entrant. The sync
// lock is held across the network requests; the other three only inside the write-back.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/files.hpp"
#include "profile/records.hpp"

namespace quill::cloud {

using records::Snapshot;

inline constexpr std::string_view changed_during_apply =
    "Lokale Daten wurden während der Synchronisierung geändert. Es wurde nichts überschrieben.";
inline constexpr std::string_view changed_during_sync =
    "Lokale Daten wurden während der Synchronisierung geändert. Bitte erneut synchronisieren.";
inline constexpr std::string_view changed_during_login =
    "Lokale Daten wurden während der Anmeldung geändert. Bitte erneut anmelden; die lokalen Daten "
    "bleiben erhalten.";
inline constexpr std::string_view partly_saved =
    "Die Profilsynchronisierung wurde teilweise gespeichert. Bitte den lokalen Speicher prüfen.";

// Makes `snapshot` this device's profile, provided the local snapshot still has the digest
// `expected`: credentials.json first, then calendar.json (through `fs`); when the calendar cannot
// be written the old profile is saved again. The members that belong to the device stay.
Result<void> apply_profile_snapshot(const AppState& state, const Snapshot& snapshot,
                                    std::string_view expected,
                                    files::FileSystem& fs = files::system_files());

// Whether a snapshot holds no user content at all; missing lists count as content.
bool profile_is_empty(const Snapshot& snapshot);

// The interface's object of a mail account.
nlohmann::json account_config_json(const records::AccountConfig& account);

struct LoginRequest {
    std::string url;
    std::string email;
    SecretString password;
    bool register_account = false;
    std::optional<std::string> otp;  // none: ""
};

// Log in or register, exchange the profile for the first time and store the account settings.
// {"connected":true,"changed":true,"account": the profile's mail account or null}.
Result<nlohmann::json> cloud_login_body(const AppState& state, const LoginRequest& request,
                                        const CloudSeams& seams = {});

// "auto", "connections", "download" or "upload". {"changed","uploaded"[,"supplemented"]}.
Result<nlohmann::json> cloud_sync_body(const AppState& state, std::string_view direction,
                                       const CloudSeams& seams = {});

}  // namespace quill::cloud
