// Outlook calendar items (meeting requests, cancellations, responses, appointments) from .msg
// files and TNEF containers, mapped to invitation items of the same form as those read from
// iCalendar text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

#include "invitations/invitations.hpp"
#include "invitations/outlook_values.hpp"

namespace quill::outlook_calendar {

// FILETIME of 1970-01-01T00:00:00Z: earlier stored times are not shown.
inline constexpr std::uint64_t kUnixEpochFiletime = 116'444'736'000'000'000;

// Adds the item of one Outlook message to the scan, when its message class (or, without one,
// `fallback_class`) is a calendar class; `fallback_subject` stands in for a missing subject.
// Texts stored as PT_STRING8 are read in `code_page`; `format` is "MSG" or "TNEF".
void map_outlook_item(invitations::InvitationScan& scan,
                      const outlook_values::OutlookProperties& properties,
                      std::string_view fallback_class, std::string_view fallback_subject,
                      std::uint16_t code_page, std::string_view label, std::string_view format);

// A PT_SYSTIME property as an IcalTime in UTC ("…Z", "UTC", the all-day flag as given); null
// when it is missing, of another type, too short or before 1970.
nlohmann::json read_outlook_time(const outlook_values::OutlookProperties& properties,
                                 std::string_view key, bool all_day);

}  // namespace quill::outlook_calendar
