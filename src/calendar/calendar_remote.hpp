// The calendar sources: the remote operations of the core operation calendar_remote, the events
// of a source in the calendar file, and the writes of single events to a CalDAV source.
//
// Locks: a call of run_calendar_remote holds the sync lock for its whole run, network requests
// included; the store lock and the profile-files lock are taken only briefly, one after the
// other, never across a request and never together. Everything blocks; callers run it on a
// blocking worker or a thread of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "calendar/caldav.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"

namespace quill::calendar_remote {

using Json = nlohmann::json;
using app::AppState;
using caldav::CaldavSeams;
using caldav::Source;

// The one entry point. Operations, their payload members and their values:
//   "list"        -                                      [{"id","name","url","kind","username"}]
//   "connect"     {"source", "timezone"}                 {"connected": true}
//   "disconnect"  {"id"}                                 {"updated": true}
//   "rename"      {"id", "name"}                         {"updated": true}
//   "sync"        {"id", "timezone"}                     {"updated": true}
//   "sync_all"    {"timezone"}                           {"updated": true, "failures": [...]}
//   "save"        {"id", "event", "localId"?, "timezone"} {"updated": true}
//   "delete"      {"id", "event", "timezone"}            {"updated": true}
// A "sync_all" failure is {"name": the source's name, "error": its sentence}, in source order.
// A payload that is not an object has no members; "timezone" defaults to "Europe/Berlin".
// "sync_all" fails only when the sync lock or the unlocked profile cannot be had.
// `seams` reach the CalDAV transport (tests); the program passes none.
Result<Json> run_calendar_remote(const AppState& state, std::string_view operation,
                                 const Json& payload, const CaldavSeams& seams = {});

// Under the profile-files lock: drops every event of the calendar file whose "sourceId" is the
// string `source_id`, appends `events` in their order, checks the whole list and writes it. An
// empty list removes the source's events. The file is unchanged on failure.
Result<void> replace_source_events(const AppState& state, std::string_view source_id, Json events);

// replace_source_events for a written event. With `local_copy` (a local event moved into the
// source) the stored event of the same "id" must still equal the copy; it and every other event
// of that "id" are removed in the same write.
Result<void> store_remote_events(const AppState& state, std::string_view source_id, Json events,
                                 const std::optional<Json>& local_copy);

// "save" and "delete" on a found source; called by run_calendar_remote under the sync lock.
Result<Json> write_remote_event(const AppState& state, const Source& source,
                                std::string_view operation, const Json& payload,
                                const CaldavSeams& seams = {});

// The resource path of a new event: the path of the source's address followed by the lower-case
// hex SHA-256 of `key` and ".ics". Fails only for an address that does not parse.
Result<std::string> event_resource_path(const Source& source, std::string_view key);

// Whether the text read back (a failed read counts as no) describes the same events as the text
// that was sent, read in the payload's zone: "sequence", LAST-MODIFIED and CREATED do not count,
// nor the order of the other kept properties.
bool same_remote_event(const Result<std::string>& received, std::string_view sent,
                       const Json& payload);

// The request's zone: the payload's "timezone" when it is a string (also an empty one), else
// "Europe/Berlin".
std::string request_zone(const Json& payload);

}  // namespace quill::calendar_remote
