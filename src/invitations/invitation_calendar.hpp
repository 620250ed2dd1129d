// The invitation calendar reader: iCalendar and vCalendar 1.0 text from mail, each VEVENT one
// invitation item (InvitationInfo) of the scan. Reading never fails: problems with the text
// become issues of the scan, problems with one event that item's warnings.
//
// InvitationInfo, as the readers build it before the scan adds "source" and "format":
//   "kind"         request, update, cancel, reply, publish, counter, refresh, declineCounter or
//                  unknown
//   "method"       the iTIP method in upper case, may be empty
//   "uid", "title", "location", "description", "duration"  texts, empty when missing
//   "sequence"     number, or null when missing or not an unsigned 32-bit number
//   "start", "end" IcalTime {"value", "timezone", "allDay"} or null
//   "organizer"    InvitationPerson {"address", "name", "status"} or null
//   "attendees"    list of InvitationPerson, at most 200
//   "recurrence"   {"rule", "dates", "excluded", "instance", "range", "recurring"}
//   "warnings"     German sentences
//   "outlookTimezone"  Outlook items only
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/calendar.hpp"
#include "invitations/invitations.hpp"

namespace quill::invitation_calendar {

inline constexpr std::size_t kMaxCalendars = 101;
inline constexpr std::size_t kMaxAttendees = 200;

// Reads the calendar text found under `source`; `header_method` is the "method" parameter of
// the part's Content-Type when it had one.
void read_invitation_calendar(invitations::InvitationScan& scan, std::string_view text,
                              std::string_view source,
                              const std::optional<std::string>& header_method);

// The item's kind for an upper-case iTIP method and the event's sequence (0 without one).
std::string parse_itip_method(std::string_view method, std::uint32_t sequence);

// The first property of that name as an IcalTime, read in its TZID (a Windows zone name as its
// IANA zone) and all day with the hint or VALUE=DATE; null when it is missing or unreadable.
nlohmann::json read_event_time(const std::vector<calendar::IcalProperty>& properties,
                               std::string_view name, bool all_day_hint);

// An ORGANIZER or ATTENDEE: the address without "mailto:", the CN and PARTSTAT as written.
nlohmann::json read_invitation_person(const calendar::IcalProperty& property);

// One {"value", "timezone"} per property of that name (RDATE, EXDATE), in order.
nlohmann::json collect_date_entries(const std::vector<calendar::IcalProperty>& properties,
                                    std::string_view name);

}  // namespace quill::invitation_calendar
