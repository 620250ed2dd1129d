// The local calendar file `calendar.json` and the calendar preferences file
// `calendar-preferences.json`, both in the data folder and both guarded by the profile-files lock.
//
// Every writer of the calendar file holds the profile-files lock, checks the whole new list with
// `validate_calendar_events` and writes through the atomic file writer; `modify_calendar` is that
// read-change-check-write under one hold for writers that start from the stored list.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "calendar/caldav.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/files.hpp"

namespace quill::calendar_file {

using Json = nlohmann::json;
using app::AppState;

std::filesystem::path calendar_path(const AppState& state);
std::filesystem::path calendar_preferences_path(const AppState& state);

inline constexpr std::string_view calendar_unreadable = "Kalender konnte nicht gelesen werden.";

// The value stored in the calendar file, unchecked and of whatever shape; an empty array when
// neither the file nor its backup exists.
Result<Json> load_calendar(const AppState& state);

// load_calendar for a caller that already holds the profile-files lock; text that is no JSON
// answers `not_json`.
Result<Json> read_calendar_locked(const AppState& state,
                                  std::string_view not_json = calendar_unreadable,
                                  files::FileSystem& disk = files::system_files());

// Replaces the whole calendar with `events` once they pass the calendar check (which runs before
// the lock is taken). The file is unchanged on failure.
Result<void> save_calendar(const AppState& state, const Json& events);

// Under one hold of the lock: reads the stored list (which must be an array), lets `change` turn
// it into the new list, checks that and writes it. Answers the list now in the file. `disk` is the
// file layer of the read and the write (tests make single steps fail).
Result<Json> modify_calendar(const AppState& state, const std::function<Result<Json>(Json)>& change,
                             files::FileSystem& disk = files::system_files());

// Merges imported events into the stored list by `id`: an event with an id not yet present is
// appended, one with a known id replaces the stored event unless the stored `sequence` is higher.
// Answers the merged list now in the file.
Result<Json> merge_calendar_save(const AppState& state, const Json& imported);

// The merge itself, without file or lock.
Json merge_imported_events(Json stored, const Json& imported);

// The default calendar: a payload without a member `id` reads the stored value ({"id": null}
// when there is none); a payload with `id` sets it ("local" or a connected CalDAV source of the
// unlocked profile) and answers {"id": id}.
Result<Json> update_calendar_preferences(const AppState& state, const Json& payload);

// The calendar's operations of the core router, each with its payload as it came:
// calendar_load, calendar_save ({"events"}), calendar_import ({"text", "timezone"}),
// calendar_occurrences ({"from", "to"}), calendar_preferences and calendar_remote
// ({"operation", "payload"}); any other name answers that the function is not available yet.
// `seams` reach the CalDAV transport of calendar_remote (tests); the program passes none.
Result<Json> calendar_operation(const AppState& state, std::string_view operation, Json payload,
                                const caldav::CaldavSeams& seams = {});

}  // namespace quill::calendar_file
