// The calendars an invitation can go to: every CalDAV source of the profile that the user may
// write to (or whose rights are unknown), then the local calendar, each marked with whether its
// user name belongs to the receiving mailbox and whether the invitation's event is already stored
// in it, and the one to preselect.
//
// The store lock is held only while the sources are copied; the probes run in parallel, one thread
// per source; the calendar file and the calendar preferences are read after them, each under its
// own brief hold of the profile-files lock.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/caldav.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::invitation_targets {

using Json = nlohmann::json;

inline constexpr const char* kLocalName = "Quillmarch-Kalender (ohne CalDAV)";
// Probe threads running at once; the profile holds at most this many sources.
inline constexpr std::size_t kMaxProbeThreads = 30;

// {"calendars": [CalendarTarget...], "selectedId": string or null, "accountEmail"}.
Result<Json> list_invitation_targets(const app::AppState& state,
                                     const records::AccountConfig& account, std::string_view uid,
                                     const caldav::CaldavSeams& seams = {});

// The CalDAV part of the list, in probe order (not yet sorted): probes of kind "caldav" whose
// "writable" is not false, as {"id", "name", "mailboxMatch", "writable", "primary", "existing"}.
std::vector<Json> collect_calendar_targets(const std::vector<Json>& probes,
                                           const records::AccountConfig& account,
                                           const Json& events, std::string_view uid);

// Whether a source's user name belongs to the mailbox: trimmed of Unicode white space, not empty,
// and equal to the account's address or user name (trimmed too) with ASCII case ignored.
bool mailbox_match(const Json& username, const records::AccountConfig& account);

// The preselected entry's "id" when it is a string, else null; `stored_default` is the calendar
// preferences' "id" when that is a string.
Json preselect(const Json& calendars, const std::optional<std::string>& stored_default);

}  // namespace quill::invitation_targets
