// preferences.json: the plain settings of this device (automatic check interval, background mode,
// badge window, sent copy). It is read without the app password, also before any unlock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/files.hpp"
#include "profile/record_codec.hpp"

namespace quill::preferences {

using Json = nlohmann::json;

struct Preferences {
    std::uint64_t poll_seconds = 30;  // 0: manual fetching only
    bool background_enabled = true;
    std::uint64_t background_minutes = 15;
    bool android_push = false;
    std::uint64_t badge_days = 0;  // 0: all unread mail
    bool sent_copy = true;

    bool operator==(const Preferences&) const = default;
};

// Unknown keys are refused, in the file and in a save's payload alike.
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

// The data folder joined with preferences.json.
std::filesystem::path preferences_path(const std::filesystem::path& data_dir);

// The stored record, or the defaults when neither the file nor its backup exists. Values outside
// the accepted sets are handed on as stored. No lock, no side effect.
Result<Preferences> load_preferences(const std::filesystem::path& data_dir,
                                     files::FileSystem& fs = files::system_files());

// Reads the would-be record (object, or array in member order), checks its values, writes it
// under the profile-files lock and empties the incoming-mail pipeline's state; the record as
// saved, as `preferences_to_value` gives it.
Result<Json> save_preferences(const app::AppState& state, const Json& value,
                              files::FileSystem& fs = files::system_files());

// The six members as a JSON object value.
Json preferences_to_value(const Preferences& preferences);

}  // namespace quill::preferences
