// The profile snapshot: the part of the profile that travels between devices (the profile record
// without the members that belong to this device, the calendar file and a format version), its
// digest, and the check a snapshot from the server or from a merge passes before it may become
// the local profile.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::profile {

using Json = nlohmann::json;
using records::Snapshot;

inline constexpr std::uint8_t snapshot_version = 1;

// The members of the profile record that never leave the device.
inline constexpr std::string_view device_local_members[] = {
    "search_key", "mail_cache_key",        "embedding_pending", "embedding_failures",
    "cloud",      "customer_mail_cursors", "incoming_cursors",
};

inline constexpr std::size_t max_profile_accounts = 50;
inline constexpr std::size_t max_profile_calendars = 30;
inline constexpr std::size_t max_managed_examples = 10;
inline constexpr std::size_t max_managed_example_bytes = 15000;
inline constexpr std::size_t max_profile_bytes = 20000000;

// Version 1, the record's JSON form less the device's own members (the two string sets as
// arrays in byte order), and the calendar value unchanged.
Result<Snapshot> profile_snapshot(const records::Data& data, Json calendar);

// The snapshot of the unlocked profile and this device's calendar file: the calendar under the
// profile-files lock, then the profile under the store lock, never both at once.
Result<Snapshot> local_snapshot(const app::AppState& state);

// 64 lower-case hexadecimal digits of the SHA-256 of the canonical text
// {"version":1,"credentials":{...},"calendar":[...]} (nested members in byte order, escapes only
// for '"', '\' and U+0000 to U+001F). The same function as records::snapshot_fingerprint.
std::string snapshot_digest(const Snapshot& snapshot);

// Every check a snapshot passes before it is stored, in a fixed order; the first failure is
// answered. The record comes back with a legacy single account also filed under `accounts`.
Result<records::Data> validate_profile(const Snapshot& snapshot);

// The snapshot as this device holds it once `snapshot` is stored: the record validate_profile
// reads from it, written back without the device's own members. A member the record reader does
// not keep is gone and a member it defaults is filled in, so the digests of the device's side are
// taken of this form, never of the incoming one. Fails as validate_profile does.
Result<Snapshot> held_snapshot(const Snapshot& snapshot);

}  // namespace quill::profile
