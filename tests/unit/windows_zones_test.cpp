/*
 * Checks a table of names against iana_zone_for_windows: known Windows zone names give one IANA
 * zone, and near misses give no value instead of a guess.
 */
#include "platform/time/windows_zones.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using quill::platform::time::iana_zone_for_windows;

TEST(WindowsZones, CldrNamesTheIanaZoneForTheWorld) {
    struct Case {
        // A std::string keeps the row with an embedded NUL whole: its explicit length of 23 counts
        // the NUL, where a plain C string would end after "W. Europe".
        std::string name;
        std::optional<std::string> zone;
    };
    // The refused rows differ from a known name by case, a leading space or trailing text, so
    // matching must be exact.
    const Case cases[] = {
        {"W. Europe Standard Time", "Europe/Berlin"},
        {"Pacific Standard Time", "America/Los_Angeles"},
        {"Romance Standard Time", "Europe/Paris"},
        {"GMT Standard Time", "Europe/London"},
        {"Tokyo Standard Time", "Asia/Tokyo"},
        // no Windows zone names: IANA names, display and daylight names, Outlook's own zone
        {"Europe/Berlin", std::nullopt},
        {"W. Europe Daylight Time", std::nullopt},
        {"(UTC+01:00) Amsterdam, Berlin, Bern, Rom, Stockholm, Wien", std::nullopt},
        {"Customized Time Zone", std::nullopt},
        {"w. europe standard time", std::nullopt},
        {" W. Europe Standard Time", std::nullopt},
        {"", std::nullopt},
        {"W. Europe Standard Time\r\nX", std::nullopt},
        {std::string("W. Europe\0Standard Time", 23), std::nullopt},
        {"Mitteleurop\xC3\xA4ische Zeit", std::nullopt},
        {std::string(300, 'A'), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(iana_zone_for_windows(c.name), c.zone) << c.name;
}

}  // namespace
