// Zones, wall-clock placement and the fixed time text forms of the calendar.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "calendar/calendar.hpp"
#include "calendar/calendar_internal.hpp"
#include "platform/time/windows_zones.hpp"

namespace quill::calendar {

namespace {

using Seconds = cctz::time_point<cctz::seconds>;

Seconds to_point(std::int64_t s) {
    return Seconds(cctz::seconds(s));
}

// Every zone and link name of the system's table. tzdata.zi lists both ("Z name ..." and
// "L target name"), which the per-region .tab files do not (they lack links and UTC).
const std::set<std::string, std::less<>>& zone_names() {
    // Read once, on first use, and shared afterwards; the initialisation of a function-local
    // static is thread-safe. If the file cannot be opened the set stays empty, and then no zone
    // name is known. std::less<> lets callers search with a string_view without building a string.
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> out;
        std::ifstream in("/usr/share/zoneinfo/tzdata.zi");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind, first, second;
            fields >> kind >> first;
            if (kind == "Z" && !first.empty()) {
                out.insert(first);
            } else if (kind == "L" && (fields >> second)) {
                // In a link line the second field is the target and the third the alias. The alias
                // is inserted here; the target has its own line.
                out.insert(second);
            }
        }
        return out;
    }();
    return names;
}

// Checks the length itself, so callers may ask about a position past the end and get false. The
// parsers below rely on this before they call number.
bool digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return false;
    for (std::size_t i = pos; i < pos + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Requires a range that digits has accepted, since it checks neither bounds nor characters. The
// callers here read at most four digits, so the int cannot overflow.
int number(std::string_view s, std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// A civil time only when every field is in range (no normalisation of 2024-02-30 and the like).
std::optional<cctz::civil_second> exact_civil(int y, int mo, int d, int h, int mi, int se) {
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
    // cctz normalises an overlong day instead of refusing it: April 31 becomes May 1, and the
    // comparison of month and day below then fails. That is why no upper limit for the day is
    // tested above.
    cctz::civil_second cs(y, mo, d, h, mi, se);
    if (cs.month() != mo || cs.day() != d) return std::nullopt;
    return cs;
}

// "%Y-%m-%d" at pos with a four-digit year.
std::optional<cctz::civil_day> dashed_date(std::string_view s, std::size_t pos) {
    // The length test comes before the separators are indexed. It asks for at least ten characters
    // from pos on, so text may follow the date; the callers check what comes after it.
    if (!digits(s, pos, 4) || s.size() < pos + 10 || s[pos + 4] != '-' || !digits(s, pos + 5, 2) ||
        s[pos + 7] != '-' || !digits(s, pos + 8, 2))
        return std::nullopt;
    auto cs = exact_civil(number(s, pos, 4), number(s, pos + 5, 2), number(s, pos + 8, 2), 0, 0, 0);
    if (!cs) return std::nullopt;
    return cctz::civil_day(*cs);
}

// The local minute form, or the local second form, the whole text.
std::optional<cctz::civil_second> local_form(std::string_view s) {
    // 16 characters are "2024-03-10T12:00" and 19 are the same with ":00" seconds. The fixed sizes
    // make the indexing below valid and leave no room for a zone suffix.
    if (s.size() != 16 && s.size() != 19) return std::nullopt;
    auto day = dashed_date(s, 0);
    if (!day || s[10] != 'T' || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2))
        return std::nullopt;
    int sec = 0;
    if (s.size() == 19) {
        if (s[16] != ':' || !digits(s, 17, 2)) return std::nullopt;
        sec = number(s, 17, 2);
    }
    return exact_civil(static_cast<int>(day->year()), day->month(), day->day(), number(s, 11, 2),
                       number(s, 14, 2), sec);
}

}  // namespace

// Sets no zone name; the local flag tells this zone apart from one that zone_by_name built.
CalendarZone CalendarZone::system_local() {
    CalendarZone zone;
    zone.tz = cctz::local_time_zone();
    zone.local = true;
    return zone;
}

cctz::civil_second ZonedTime::local() const {
    return zone.tz.lookup(to_point(instant.seconds)).cs;
}

int ZonedTime::offset_seconds() const {
    return zone.tz.lookup(to_point(instant.seconds)).offset;
}

bool zone_name_known(std::string_view name) {
    const auto& names = zone_names();
    return names.find(name) != names.end();
}

// A name in the system's table wins over the Windows mapping, and a mapped name counts only if the
// table has it too. Otherwise the text comes back unchanged, so the result is not necessarily a
// known zone and still has to pass zone_by_name.
std::string tzid_zone_name(std::string_view tzid) {
    if (!zone_name_known(tzid)) {
        auto mapped = platform::time::iana_zone_for_windows(tzid);
        if (mapped && zone_name_known(*mapped)) return *mapped;
    }
    return std::string(tzid);
}

std::optional<CalendarZone> zone_by_name(std::string_view name) {
    // An empty name means the default zone, not an error. event_zone depends on this for events
    // with a missing, empty or non-string timezone.
    if (name.empty()) name = kDefaultZoneName;
    // The table is asked before cctz, so a name that is not listed there is refused whatever cctz
    // could load.
    if (!zone_name_known(name)) return std::nullopt;
    CalendarZone zone;
    zone.name = std::string(name);
    if (!cctz::load_time_zone(zone.name, &zone.tz)) return std::nullopt;
    return zone;
}

Result<CalendarZone> event_zone(const Json& event) {
    std::string_view name;
    if (event.is_object()) {
        auto it = event.find("timezone");
        if (it != event.end() && it->is_string()) name = it->get_ref<const std::string&>();
    }
    auto zone = zone_by_name(name);
    if (!zone) return fail(kUnknownZoneSentence);
    return *std::move(zone);
}

// Strict and whole-text: seconds and an offset are required, and anything left over at the end
// fails. A leap second ":60" is refused by exact_civil.
std::optional<Instant> parse_rfc3339(std::string_view s) {
    // The shortest accepted form is 19 characters of date and time plus "Z". This also makes the
    // fixed indexes up to 18 valid.
    if (s.size() < 20) return std::nullopt;
    auto day = dashed_date(s, 0);
    if (!day) return std::nullopt;
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
        return std::nullopt;
    auto cs = exact_civil(static_cast<int>(day->year()), day->month(), day->day(), number(s, 11, 2),
                          number(s, 14, 2), number(s, 17, 2));
    if (!cs) return std::nullopt;
    std::size_t pos = 19;
    std::int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t first = pos;
        std::int32_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // The first digit counts 100000000, so ".5" gives 500000000 and ".123" gives
            // 123000000. After nine digits scale has reached 0, and further digits are still
            // consumed but add nothing.
            nanos += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
            scale /= 10;
            ++pos;
        }
        if (pos == first) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        if (!digits(s, pos + 1, 2) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2))
            return std::nullopt;
        int hours = number(s, pos + 1, 2), minutes = number(s, pos + 4, 2);
        if (hours > 23 || minutes > 59) return std::nullopt;
        // The sign applies to hours and minutes together: "-01:30" gives -5400.
        offset = (hours * 3600 + minutes * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::int64_t local = (*cs - cctz::civil_second(1970, 1, 1, 0, 0, 0));
    // The offset is local time minus UTC, so it is subtracted: 12:00:00+02:00 is 10:00:00 UTC. The
    // fraction is independent of the offset and stays non-negative, also before 1970.
    return Instant{local - offset, nanos};
}

// The strict placement: a wall-clock time that a zone change skips has no instant and answers
// none. A repeated one takes the earlier instant. Use place_local_forward where a result is needed
// in any case.
std::optional<Instant> place_local(const cctz::civil_second& local, const cctz::time_zone& tz) {
    auto lookup = tz.lookup(local);
    switch (lookup.kind) {
        case cctz::time_zone::civil_lookup::UNIQUE:
            return Instant{lookup.pre.time_since_epoch().count(), 0};
        case cctz::time_zone::civil_lookup::REPEATED:
            // pre is the instant under the offset before the change: the first of the two.
            return Instant{lookup.pre.time_since_epoch().count(), 0};
        case cctz::time_zone::civil_lookup::SKIPPED:
            return std::nullopt;
    }
    return std::nullopt;
}

// For unique and repeated times the result equals that of place_local; the two differ only for
// skipped times.
Instant place_local_forward(const cctz::civil_second& local, const cctz::time_zone& tz) {
    auto lookup = tz.lookup(local);
    // For a skipped time pre reads it with the offset in force before the gap, which lands after
    // the change: 02:30 in a one-hour spring gap becomes 03:30.
    return Instant{lookup.pre.time_since_epoch().count(), 0};
}

ZonedTime zoned(Instant instant, const CalendarZone& zone) {
    return ZonedTime{instant, zone};
}

// Text with its own offset is tried first. Its offset fixes the instant, and zone merely decides
// how the time is shown later. The two forms cannot be confused, because the local form has at
// most 19 characters and RFC 3339 needs at least 20. A skipped local time gets its own sentence,
// apart from malformed text.
Result<ZonedTime> parse_local_time(std::string_view text, const CalendarZone& zone) {
    if (auto instant = parse_rfc3339(text)) return ZonedTime{*instant, zone};
    auto cs = local_form(text);
    if (!cs) return fail(kBadTimeSentence);
    auto instant = place_local(*cs, zone.tz);
    if (!instant) return fail(kGapSentence);
    return ZonedTime{*instant, zone};
}

// Tries three shapes in turn: eight digits as a date, RFC 3339 text, then the basic form with an
// optional Z. Unreadable input answers a null Json, not an error, so callers must test for it.
Json parse_ical_datetime(std::string_view value, std::string_view zone_name, bool all_day) {
    char buffer[40];
    if (value.size() == 8 && digits(value, 0, 8)) {
        auto cs =
            exact_civil(number(value, 0, 4), number(value, 4, 2), number(value, 6, 2), 0, 0, 0);
        if (!cs) return nullptr;
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", static_cast<int>(cs->year()),
                      cs->month(), cs->day());
        // A bare date is an all-day value whatever all_day says, and it carries no zone: zone_name
        // is ignored.
        return Json{{"value", buffer}, {"timezone", ""}, {"allDay", true}};
    }
    if (auto instant = parse_rfc3339(value)) {
        // Adding the seconds to the civil epoch gives the UTC wall clock without a zone lookup. An
        // offset is thereby resolved, so "2024-03-10T12:00:00+02:00" becomes
        // "2024-03-10T10:00:00Z", and a fraction is dropped.
        auto cs = cctz::civil_second(1970, 1, 1, 0, 0, 0) + instant->seconds;
        return Json{{"value", format_civil(cs, "%Y-%m-%dT%H:%M:%SZ")},
                    {"timezone", "UTC"},
                    {"allDay", all_day}};
    }
    bool utc = false;
    if (!value.empty() && value.back() == 'Z') {
        utc = true;
        value.remove_suffix(1);
    }
    // After the Z is removed, 15 characters are the form with seconds and 13 the one without:
    // "20240310T1200" becomes "2024-03-10T12:00:00". The length is tested first, so that value[8]
    // and the subtraction of 9 are valid.
    if ((value.size() != 15 && value.size() != 13) || !digits(value, 0, 8) || value[8] != 'T' ||
        !digits(value, 9, value.size() - 9))
        return nullptr;
    int sec = value.size() == 15 ? number(value, 13, 2) : 0;
    auto cs = exact_civil(number(value, 0, 4), number(value, 4, 2), number(value, 6, 2),
                          number(value, 9, 2), number(value, 11, 2), sec);
    if (!cs) return nullptr;
    std::string text = format_civil(*cs, "%Y-%m-%dT%H:%M:%S");
    if (utc) text += 'Z';
    // A trailing Z overrides the zone name that was passed in. The wall-clock text itself is not
    // placed in the zone here, so a time in a gap still passes.
    return Json{{"value", text},
                {"timezone", utc ? std::string("UTC") : std::string(zone_name)},
                {"allDay", all_day}};
}

std::string format_civil(const cctz::civil_second& cs, const char* pattern) {
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        // A lone "%" at the end of the pattern is copied as it stands, so that the switch below
        // never reads past the terminator.
        if (*p != '%' || !p[1]) {
            out += *p;
            continue;
        }
        char buffer[24];
        switch (*++p) {
            case 'Y':
                std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(cs.year()));
                break;
            case 'm':
                std::snprintf(buffer, sizeof buffer, "%02d", cs.month());
                break;
            case 'd':
                std::snprintf(buffer, sizeof buffer, "%02d", cs.day());
                break;
            case 'H':
                std::snprintf(buffer, sizeof buffer, "%02d", cs.hour());
                break;
            case 'M':
                std::snprintf(buffer, sizeof buffer, "%02d", cs.minute());
                break;
            case 'S':
                std::snprintf(buffer, sizeof buffer, "%02d", cs.second());
                break;
            default:
                // An unknown letter is kept together with its percent sign.
                buffer[0] = '%';
                buffer[1] = *p;
                buffer[2] = 0;
        }
        out += buffer;
    }
    return out;
}

std::string format_local_minute(const ZonedTime& time) {
    return format_civil(time.local(), "%Y-%m-%dT%H:%M");
}

std::string format_rfc3339(const ZonedTime& time) {
    // One lookup supplies both the wall clock and the offset, so the two parts of the text belong
    // together.
    auto lookup = time.zone.tz.lookup(to_point(time.instant.seconds));
    std::string out = format_civil(lookup.cs, "%Y-%m-%dT%H:%M:%S");
    if (time.instant.nanos != 0) {
        char buffer[16];
        std::int32_t n = time.instant.nanos;
        // The shortest of three, six or nine digits that loses nothing: 500000000 gives ".500",
        // 120000 gives ".000120" and 1500 gives ".000001500".
        if (n % 1000000 == 0)
            std::snprintf(buffer, sizeof buffer, ".%03d", n / 1000000);
        else if (n % 1000 == 0)
            std::snprintf(buffer, sizeof buffer, ".%06d", n / 1000);
        else
            std::snprintf(buffer, sizeof buffer, ".%09d", n);
        out += buffer;
    }
    int offset = lookup.offset;
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken out before the division, because the remainder of a negative number would
    // be negative: -5400 is written as "-01:30". A zero offset is written as "+00:00", not "Z".
    if (offset < 0) offset = -offset;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, offset / 3600, offset / 60 % 60);
    out += buffer;
    return out;
}

namespace detail {

// Stored times have minutes but no seconds, so the 19-character form that local_form also accepts
// is excluded by the length.
bool is_stored_form(std::string_view text) {
    return text.size() == 16 && local_form(text);
}

Span span_between(Instant a, Instant b) {
    std::int64_t s = b.seconds - a.seconds;
    std::int32_t n = b.nanos - a.nanos;
    // Borrows a second so that nanos stays in 0 to 999999999, even when b lies before a. From 10.8
    // s to 12.3 s the raw difference is 2 s and -500000000 ns, which becomes 1 s and 500000000 ns.
    if (n < 0) {
        n += 1000000000;
        --s;
    }
    return Span{s, n};
}

Instant add_seconds(Instant t, std::int64_t seconds) {
    return Instant{t.seconds + seconds, t.nanos};
}

Instant add_span(Instant t, Span span) {
    std::int64_t s = t.seconds + span.seconds;
    std::int32_t n = t.nanos + span.nanos;
    // Both parts are below one second when normalised, so a single carry is enough: 10.8 s plus
    // 1.5 s gives 11 s and 1300000000 ns, then 12 s and 300000000 ns.
    if (n >= 1000000000) {
        n -= 1000000000;
        ++s;
    }
    return Instant{s, n};
}

const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
    // The library keeps signed and unsigned integers as separate kinds, so a positive value may
    // arrive as either. Floating-point numbers are refused, 3.0 included.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace detail

}  // namespace quill::calendar
