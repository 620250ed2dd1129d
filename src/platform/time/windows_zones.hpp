// Windows time-zone names (as Outlook and Exchange write them in TZID) and the IANA zones that
// CLDR's mapping, as ICU carries it, gives for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::platform::time {

// The IANA zone CLDR names for a Windows zone name for the world as a whole (region "001"):
// "W. Europe Standard Time" gives "Europe/Berlin". Nothing for a text that is no Windows zone
// name.
std::optional<std::string> iana_zone_for_windows(std::string_view windows_name);

}  // namespace quill::platform::time
