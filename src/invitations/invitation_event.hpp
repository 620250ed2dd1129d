// One invitation item (InvitationInfo) as one calendar event, ready for the calendar merge. The
// event keeps the invitation's wall-clock times and start zone; only exception dates, extra dates
// and the replaced instance that were written in UTC or another zone are carried into it, so
// that they still name the occurrence they mean; an exception or extra date in a zone the
// time-zone table lacks is dropped.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quill::invitation_event {

using Json = nlohmann::json;

// The calendar's "%Y-%m-%dT%H:%M" form of a time value: a date of exactly 10 bytes gets "T00:00",
// a value of 16 bytes or more keeps its first 16 (shorter when that would split a character),
// any other text stays as it is and fails the event check later.
std::string local_time_text(std::string_view value);

// The event's zone: the start's "timezone" when it is a non-empty string, else Europe/Berlin.
std::string invitation_zone(const Json& item);

// The local start of the instance the item replaces (its RECURRENCE-ID) in the item's zone; none
// when the item names no instance. Fails only when a time in another zone cannot be carried over.
Result<std::optional<std::string>> read_recurrence_instance(const Json& item);

// The event: "id" (SHA-256 hex of the UID), "uid", "title", "start", "end", "timezone",
// "allDay", "location", "notes", "rrule", "sequence", "organizer", "color", "recurrenceId"?,
// "exdates", "rdates"; checked with the calendar's event check.
Result<Json> apply_invitation(const Json& item);

}  // namespace quill::invitation_event
