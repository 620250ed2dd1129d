// STAND-IN, to be deleted when the preferences module and the background key land on main: the
// callers then include "preferences.hpp" and "background_key.hpp" instead of this header. It
// declares only what the window side calls, under the names those modules use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "files.hpp"
#include "lib_state.hpp"
#include "platform/result.hpp"
#include "record_codec.hpp"

namespace quill::preferences {

struct Preferences {
    std::uint64_t poll_seconds = 30;
    bool background_enabled = true;
    std::uint64_t background_minutes = 15;
    bool android_push = false;
    std::uint64_t badge_days = 0;
    bool sent_copy = true;
};

constexpr auto codec_form(codec::Tag<Preferences>) {
    using namespace codec;
    using P = Preferences;
    return record("Preferences", refuse_unknown,
                  defaulted("pollSeconds", &P::poll_seconds, std::uint64_t{30}),
                  defaulted("backgroundEnabled", &P::background_enabled, true),
                  defaulted("backgroundMinutes", &P::background_minutes, std::uint64_t{15}),
                  defaulted("androidPush", &P::android_push, false),
                  defaulted("badgeDays", &P::badge_days, std::uint64_t{0}),
                  defaulted("sentCopy", &P::sent_copy, true));
}

// The stored record, or the defaults when neither preferences.json nor its backup exists.
Result<Preferences> load_preferences(const std::filesystem::path& data_dir,
                                     files::FileSystem& fs = files::system_files());

}  // namespace quill::preferences

namespace quill::background_key {

// Background fetch switched on: seals the unlocked store's password into background-key.dat,
// holding the store lock throughout. "App-Speicher beschäftigt.", "Bitte zuerst entsperren.", the
// protection's and the atomic save's sentences. STAND-IN: the protection always fails.
Result<void> write_background_key(const lib::AppState& state);

// Background fetch switched off: deletes background-key.dat, then background-key.bak, each when
// present; "Hintergrundschlüssel konnte nicht entfernt werden." leaves the remaining file alone.
Result<void> remove_background_key(const std::filesystem::path& data_dir);

// The silent start-up unlock with background-key.dat. Every failure is a sentence the caller
// drops. STAND-IN: never succeeds.
Result<void> unlock_with_background_key(const lib::AppState& state);

}  // namespace quill::background_key
