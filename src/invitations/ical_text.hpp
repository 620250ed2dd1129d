// Texts of the iCalendar properties that invitations carry: bytes in a declared character set,
// quoted-printable values (vCalendar 1.0 writes them), and the RDATE/EXDATE entries of an event.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/calendar.hpp"

namespace quill::ical_text {

// Bytes to text: a leading byte-order mark (UTF-8, UTF-16LE, UTF-16BE) wins and is dropped;
// otherwise the WHATWG encoding of the label; an absent or unknown label means UTF-8.
// Malformed input becomes U+FFFD. Never fails.
std::string decode_text_bytes(std::string_view bytes, std::optional<std::string_view> label);

// The text of one property: its value (empty when it has none), quoted-printable-decoded and
// read in its CHARSET when its ENCODING is QUOTED-PRINTABLE, with the text escapes resolved.
std::string decode_quoted_printable(const calendar::IcalProperty& property);

// Walks a property list for the properties of one name (ASCII case ignored): each call moves
// the cursor past the next match and gives {"value", "timezone"} for it, or nothing at the end.
// The timezone is the TZID as calendar::tzid_zone_name reads it.
std::optional<nlohmann::json> next_date_entry(const std::vector<calendar::IcalProperty>& list,
                                              std::size_t& cursor, std::string_view name);

}  // namespace quill::ical_text
