// Saving an invitation's event, or a cancellation, into the local calendar or a CalDAV calendar
// without losing what the calendar already knows of it: the user's reminder and colour, the
// remote copy's bookkeeping, changed occurrences. An older SEQUENCE never replaces a newer one.
//
// Locks: the local path holds the profile-files lock from the read to the write (and so never
// calls load_calendar); the CalDAV path holds none of its own, load_calendar and the remote save
// take theirs. Callers of the invitation actions hold the mail-access lock around all of it.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "calendar/caldav.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/files.hpp"

namespace quill::invitation_save {

using Json = nlohmann::json;

// Members of a stored event that survive when an invitation replaces it, in copying order.
inline constexpr const char* kKeptMembers[] = {"id",   "sourceId", "sourceName", "remoteHref",
                                               "etag", "readOnly", "overrides",  "reminderMinutes",
                                               "color"};

inline constexpr const char* kNewerStored = "Ein neuerer Terminstand ist bereits gespeichert.";
inline constexpr const char* kSeriesMissing =
    "Der zugehörige Termin fehlt in diesem Kalender. Bitte zuerst die ursprüngliche Einladung "
    "übernehmen.";

// Test seams; the program passes none.
struct SaveSeams {
    caldav::CaldavSeams caldav;          // the CalDAV transport of the remote save
    files::FileSystem* files = nullptr;  // the local calendar file's read and write
};

// Merges `value` (an event, or with `cancellation` the record {"uid", "sequence",
// "recurrenceId"}) into `events` for the calendar `calendar_id` ("local" or a source id). On an
// error the list is unchanged.
Result<void> merge_invitation_event(Json& events, Json value, bool cancellation,
                                    std::string_view calendar_id);

// Writes the merge into the calendar: for "local" the calendar file (whole list checked), for a
// CalDAV calendar through the remote save, after which the file holds the server's copy.
Result<void> save_invitation_event(const app::AppState& state, Json value, bool cancellation,
                                   std::string_view calendar_id, const SaveSeams& seams = {});

// The same merge and checks on a copy of the stored calendar, writing nothing: whether the save
// would be refused (a newer stored version, a missing series, a calendar that fails its check).
Result<void> check_invitation_event(const app::AppState& state, Json value, bool cancellation,
                                    std::string_view calendar_id);

}  // namespace quill::invitation_save
