// Our iCalendar reader (content lines, unfolding, parameters and raw values as written) and the
// import of its VEVENTs into calendar events.
#include <sodium.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "calendar/calendar.hpp"
#include "calendar/calendar_internal.hpp"

namespace quill::calendar {

namespace {

using detail::member;

// import_ics compares this with the raw input before it parses anything; a text of exactly this
// size passes.
constexpr std::size_t kMaxTextBytes = 10000000;
// Series, single events and changed instances count together against this limit, across all
// calendars in the text.
constexpr std::size_t kMaxEvents = 10000;
// Equal to 732 days. duration_parts holds the sum of all parts against it, and a sum exactly this
// long is still accepted.
constexpr std::int64_t kMaxDurationSeconds = 63244800;
// Deeper nesting than any calendar program writes; it also keeps the tree's destruction shallow.
constexpr std::size_t kMaxDepth = 32;

// Component, property and parameter names go through this comparison, so "begin:vevent" is read
// like "BEGIN:VEVENT". Only ASCII letters are folded.
bool ascii_equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// U8_NEXT moves `i` past one character and yields a negative value for an ill-formed or truncated
// sequence. Empty text is valid.
bool valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::int64_t length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// One content line: name *(";" param) ":" value. None when the line is not one.
std::optional<IcalProperty> parse_content_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && name_char(line[i])) ++i;
    // A name must be there and something must follow it; this also makes the first read of line[i]
    // below stay inside the line.
    if (i == 0 || i == line.size()) return std::nullopt;
    IcalProperty property;
    property.name = std::string(line.substr(0, i));
    // Each round reads one parameter. For `X;P="a:b",c:v` it collects P with the values a:b and c
    // and stops at the last colon, leaving v as the value.
    while (line[i] == ';') {
        ++i;
        std::size_t begin = i;
        while (i < line.size() && name_char(line[i])) ++i;
        if (i == begin || i >= line.size() || line[i] != '=') return std::nullopt;
        IcalParameter parameter{std::string(line.substr(begin, i - begin)), {}};
        ++i;
        while (true) {
            std::string value;
            // Inside quotes ":", ";" and "," are plain text. The quotes themselves are not stored;
            // the export puts them back where a value needs them.
            if (i < line.size() && line[i] == '"') {
                std::size_t close = line.find('"', i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                value = std::string(line.substr(i + 1, close - i - 1));
                i = close + 1;
            } else {
                std::size_t begin_value = i;
                while (i < line.size() && line[i] != ';' && line[i] != ':' && line[i] != ',') {
                    // A quote in the middle of an unquoted value makes the whole line unreadable,
                    // since it would be unclear where the value ends.
                    if (line[i] == '"') return std::nullopt;
                    ++i;
                }
                value = std::string(line.substr(begin_value, i - begin_value));
            }
            parameter.values.push_back(std::move(value));
            if (i < line.size() && line[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
        // The list is created with the first parameter, so a property without parameters stays
        // distinguishable from one with a list.
        if (!property.params) property.params.emplace();
        property.params->push_back(std::move(parameter));
        // The loop condition and the colon check both read line[i], so a line that ends after its
        // parameters has to be turned away here.
        if (i >= line.size()) return std::nullopt;
    }
    if (line[i] != ':') return std::nullopt;
    std::string_view value = line.substr(i + 1);
    // An empty value is stored as none: "UID:" later counts as a missing UID, while "SUMMARY:"
    // reads as empty text through value_or_empty.
    if (!value.empty()) property.value = std::string(value);
    return property;
}

// The two amounts stay apart because a day is not 86400 seconds long when the clocks change;
// import_ics adds each in its own way.
struct TimeParts {
    std::int64_t days = 0;     // nominal: added on the wall clock
    std::int64_t seconds = 0;  // exact
};

// Reads digits and unit letters in turn: "P1DT2H30M" gives 1 day and 9000 seconds. No sign is
// accepted, so a caller with a signed value must strip it first. "P" alone gives zero.
Result<TimeParts> duration_parts(std::string_view text) {
    auto bad = [] { return fail("Ungültige Kalenderdauer."); };
    if (text.empty() || text[0] != 'P') return bad();
    TimeParts parts;
    bool time_part = false;
    std::optional<std::int64_t> pending;
    __int128 total = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            std::int64_t v = pending.value_or(0);
            // Tests before multiplying, because signed overflow would be undefined behaviour.
            if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return bad();
            pending = v * 10 + (c - '0');
            continue;
        }
        // The T may appear once and not between digits and their unit. It also decides what
        // follows: M is read as minutes after it and refused before it, so months are not
        // accepted.
        if (c == 'T') {
            if (pending || time_part) return bad();
            time_part = true;
            continue;
        }
        std::int64_t unit;
        bool day_unit = false;
        if (!time_part && c == 'W') {
            unit = 604800;
            day_unit = true;
        } else if (!time_part && c == 'D') {
            unit = 86400;
            day_unit = true;
        } else if (time_part && c == 'H') {
            unit = 3600;
        } else if (time_part && c == 'M') {
            unit = 60;
        } else if (time_part && c == 'S') {
            unit = 1;
        } else {
            return bad();
        }
        if (!pending) return bad();
        // Both factors fit in 64 bits but their product may not. Working in 128 bits lets the
        // product and the sum be compared with the limit after the fact.
        __int128 product = static_cast<__int128>(*pending) * unit;
        total += product;
        if (product > std::numeric_limits<std::int64_t>::max() ||
            total > std::numeric_limits<std::int64_t>::max())
            return fail("Kalenderdauer zu groß.");
        // Weeks become days here: "P2W" has the product 1209600, which divided by 86400 is 14.
        if (day_unit)
            parts.days += static_cast<std::int64_t>(product / 86400);
        else
            parts.seconds += static_cast<std::int64_t>(product);
        pending.reset();
    }
    // Digits left without a unit, as in "PT5", make the duration invalid.
    if (pending) return bad();
    if (total > kMaxDurationSeconds) return bad();
    return parts;
}

std::string sha256_hex(std::string_view text) {
    // libsodium must be initialised before use; the static local does it on the first call, and
    // once even with several threads.
    static const int ready = sodium_init();
    (void)ready;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The first match in file order wins and later duplicates are not looked at. The pointer refers
// into the given list and is valid as long as that list is not changed or destroyed.
const IcalProperty* first_named(const std::vector<IcalProperty>& properties,
                                std::string_view name) {
    for (const auto& p : properties)
        if (ascii_equal_nocase(p.name, name)) return &p;
    return nullptr;
}

// A property that is absent and one without a value both read as empty text.
std::string value_or_empty(const IcalProperty* p) {
    return p && p->value ? *p->value : std::string();
}

// A title the calendar's own check accepts: cut at the limit where a character begins, and
// "Termin" for one of white space only; other programs write both.
std::string imported_title(std::string title) {
    // This branch runs only for a title longer than the limit, so title[cut] is a real byte. When
    // it is a continuation byte the cut moves back to the start of that character and drops it
    // whole.
    if (title.size() > detail::kMaxTitleBytes) {
        std::size_t cut = detail::kMaxTitleBytes;
        while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
        title.resize(cut);
    }
    return detail::has_visible_text(title) ? title : std::string("Termin");
}

// Properties read into members of the event or, like DTSTAMP, written afresh by the export. Names
// outside this list are kept as they are and handed back on export.
constexpr const char* kRecognised[] = {
    "UID",      "DTSTART",     "DTEND", "DURATION", "DTSTAMP", "SEQUENCE",      "SUMMARY",
    "LOCATION", "DESCRIPTION", "RRULE", "EXDATE",   "RDATE",   "RECURRENCE-ID", "STATUS"};

// An unreadable sequence counts as 0 instead of failing the import: "+3" gives 3, while "-1", "2a"
// and a number beyond 64 bits give 0.
std::uint64_t read_sequence(const IcalProperty* p) {
    std::string v = value_or_empty(p);
    std::string_view digits = v;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        if (n > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Changed instances wait here until all VEVENTs are read, because one may stand before its series
// in the file. The recurrence time is held as an instant, since its zone can differ from that of
// the series.
struct ChangedInstance {
    std::string uid;
    Instant recurrence_id;
    Json event;
};

}  // namespace

// Hands each finished top-level VCALENDAR to the callback and answers false for damaged text.
// Damage can come to light after earlier calendars were handed over. When the callback answers
// false, reading stops with true and the rest of the text is not checked.
bool read_icalendar_each(std::string_view text,
                         const std::function<bool(IcalComponent&&)>& on_calendar) {
    // Physical lines (CR LF or LF), unfolded into logical lines.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // The bound includes the end of the text, so text ending in LF yields one last empty line,
    // which the parser below skips.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == text.npos ? text.npos : end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // Just the one leading blank belongs to the fold; further blanks are part of the text.
            // A continuation with no line before it is dropped.
            if (!lines.empty()) lines.back().append(line.substr(1));
        } else {
            lines.emplace_back(line);
        }
        if (end == text.npos) break;
        pos = end + 1;
    }

    // A stack of the components begun and not yet ended, innermost last. Properties go to the top
    // one.
    std::vector<IcalComponent> open;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        auto property = parse_content_line(line);
        if (!property) {
            if (open.empty()) continue;  // text outside any component is not ours to judge
            return false;
        }
        if (ascii_equal_nocase(property->name, "BEGIN")) {
            if (!property->value || open.size() >= kMaxDepth) return false;
            open.push_back(IcalComponent{*property->value, {}, {}});
            continue;
        }
        if (ascii_equal_nocase(property->name, "END")) {
            // END must name the innermost open component, so crossed or surplus ends make the text
            // unreadable.
            if (open.empty() || !property->value ||
                !ascii_equal_nocase(*property->value, open.back().name))
                return false;
            IcalComponent done = std::move(open.back());
            open.pop_back();
            // A finished inner component moves into its parent; an outermost one goes to the
            // callback if it is a VCALENDAR and is dropped otherwise.
            if (!open.empty())
                open.back().components.push_back(std::move(done));
            else if (ascii_equal_nocase(done.name, "VCALENDAR") && !on_calendar(std::move(done)))
                return true;
            continue;
        }
        if (open.empty()) continue;
        open.back().properties.push_back(*std::move(property));
    }
    // A component still open at the end means the text was cut off.
    return open.empty();
}

// The callback always asks for more, so the whole text is checked. On damage the calendars
// gathered so far are discarded.
std::optional<std::vector<IcalComponent>> read_icalendar(std::string_view text) {
    std::vector<IcalComponent> calendars;
    bool readable = read_icalendar_each(text, [&](IcalComponent&& calendar) {
        calendars.push_back(std::move(calendar));
        return true;
    });
    if (!readable) return std::nullopt;
    return calendars;
}

Result<IcalLocalTime> read_ical_time(const IcalProperty& property, std::string_view default_zone) {
    if (!property.value) return fail("Kalenderzeit fehlt.");
    // Applies when the property has no TZID; for the times after DTSTART, import_ics passes the
    // start's zone here.
    std::string zone(default_zone);
    if (property.params) {
        for (const auto& p : *property.params) {
            if (ascii_equal_nocase(p.name, "TZID")) {
                // The first TZID parameter decides and the search ends there, even when it has no
                // value and the default stays.
                if (!p.values.empty()) zone = tzid_zone_name(p.values[0]);
                break;
            }
        }
    }
    Json parsed = parse_ical_datetime(*property.value, zone, false);
    if (!parsed.is_object() || !parsed["value"].is_string())
        return fail("Kalenderzeit ist nicht lesbar.");
    IcalLocalTime out;
    out.all_day = parsed["allDay"].get<bool>();
    const std::string& value = parsed["value"].get_ref<const std::string&>();
    // A date gets midnight so both kinds have the same sixteen characters, as in
    // "2024-03-05T00:00"; for a timed value the cut drops the seconds.
    out.local = out.all_day ? value + "T00:00" : value.substr(0, 16);
    // A value in UTC, whether written with "Z" or as an offset, is read in UTC: its digits are
    // UTC digits whatever TZID says.
    out.zone = parsed["timezone"] == "UTC" ? std::string("UTC") : zone;
    return out;
}

// Converts by way of the instant: "2024-01-10T09:00" from UTC to Europe/Berlin gives
// "2024-01-10T10:00". An unknown source zone is reported before an unknown target.
Result<std::string> local_time_in_zone(std::string_view local, std::string_view from,
                                       const std::optional<CalendarZone>& to) {
    auto from_zone = zone_by_name(from);
    if (from.empty() || !from_zone) return fail("Unbekannte Ausnahmezeitzone.");
    auto instant = QUILL_TRY(parse_local_time(local, *from_zone));
    if (!to) return fail(kUnknownZoneSentence);
    return format_local_minute(zoned(instant.instant, *to));
}

Result<std::int64_t> parse_ical_duration(std::string_view text) {
    // Counts each day as 86400 seconds, unlike the event length in import_ics, which adds days on
    // the wall clock. import_ics uses this for alarm triggers.
    auto parts = QUILL_TRY(duration_parts(text));
    return parts.days * 86400 + parts.seconds;
}

std::string unescape_ics_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Takes the backslash and the next character as a pair, so an escaped backslash before an
        // n stays a backslash and an n. Before other characters the backslash just disappears; one
        // at the very end is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += (next == 'n' || next == 'N') ? '\n' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

Json collect_kept_properties(const std::vector<IcalProperty>& properties) {
    Json kept = Json::array();
    for (const auto& p : properties) {
        // Names are case-insensitive in iCalendar: a "dtstart" read as the start must not also
        // be kept, or the export would write the start twice.
        if (std::any_of(std::begin(kRecognised), std::end(kRecognised),
                        [&](const char* n) { return ascii_equal_nocase(p.name, n); }))
            continue;
        // Null stands for a property written without parameters. Otherwise each one becomes an
        // array of its name and its values, the shape kept_property_line checks for.
        Json params = nullptr;
        if (p.params) {
            params = Json::array();
            for (const auto& param : *p.params)
                params.push_back(Json::array({param.name, param.values}));
        }
        kept.push_back(Json{{"name", p.name},
                            {"params", params},
                            {"value", p.value ? Json(*p.value) : Json(nullptr)}});
    }
    return kept;
}

// Works in two passes: the first turns each VEVENT into an event or a waiting changed instance,
// the second files those instances into their series. Nearly any unreadable part fails the whole
// import, so the caller gets the full list or none; an unreadable alarm is merely passed over.
Result<Json> import_ics(std::string_view text, std::string_view default_zone_name) {
    if (text.size() > kMaxTextBytes) return fail("Kalenderdatei überschreitet 10 MB.");
    // Event texts become JSON strings, which must be UTF-8.
    if (!valid_utf8(text)) return fail("Die Kalenderdatei ist beschädigt.");
    auto calendars = read_icalendar(text);
    if (!calendars) return fail("Die Kalenderdatei ist beschädigt.");
    const std::string default_zone(default_zone_name);

    std::vector<Json> events;
    std::vector<ChangedInstance> changed;
    for (const IcalComponent& calendar : *calendars) {
        for (const IcalComponent& vevent : calendar.components) {
            // Other components, VTIMEZONE among them, are passed over; zones are looked up by name
            // instead of by the rules in the file.
            if (!ascii_equal_nocase(vevent.name, "VEVENT")) continue;
            const auto& props = vevent.properties;
            const IcalProperty* uid = first_named(props, "UID");
            if (!uid || !uid->value) return fail("Ein Kalendertermin hat keine UID.");
            const IcalProperty* dtstart = first_named(props, "DTSTART");
            if (!dtstart) return fail("Ein Termin hat keinen Beginn.");
            auto start = QUILL_TRY(read_ical_time(*dtstart, default_zone));
            auto start_zone = zone_by_name(start.zone);

            std::string end_text;
            if (const IcalProperty* dtend = first_named(props, "DTEND")) {
                auto end = QUILL_TRY(read_ical_time(*dtend, start.zone));
                auto end_zone = zone_by_name(end.zone);
                if (end.zone.empty() || !end_zone) return fail("Unbekannte Endzeitzone.");
                auto end_time = QUILL_TRY(parse_local_time(end.local, *end_zone));
                if (start.zone.empty() || !start_zone) return fail("Unbekannte Zeitzone.");
                // An event has a single zone, so the end is carried over into the start's: with a
                // winter start in Europe/Berlin, an end of 10:00 UTC is stored as 11:00.
                end_text = format_local_minute(zoned(end_time.instant, *start_zone));
            } else {
                TimeParts length;
                std::string duration = value_or_empty(first_named(props, "DURATION"));
                // Without DTEND and DURATION an all-day event lasts one day and a timed one ends
                // when it starts.
                if (!duration.empty())
                    length = QUILL_TRY(duration_parts(duration));
                else if (start.all_day)
                    length.days = 1;
                // Days and weeks are added on the wall clock, hours, minutes and seconds as exact
                // time (RFC 5545, 3.3.6): a one-hour meeting across a clock change still lasts
                // one hour, and its end never lands in the skipped hour.
                auto local = parse_local_time(start.local,
                                              CalendarZone{"UTC", cctz::utc_time_zone(), false});
                if (!local) return fail(kBadTimeSentence);
                // The start was parsed in UTC just to get its digits as a civil time, as UTC has
                // no skipped or repeated hours. Adding whole days to it keeps the time of day.
                cctz::civil_second wall = local->local() + length.days * 86400;
                if (start_zone && !start.zone.empty() && length.seconds != 0) {
                    // The order matters: days are on the wall clock already, then the result is
                    // placed in the zone and the exact seconds are added. One hour from
                    // 2024-03-31T01:30 in Europe/Berlin ends at 03:30, as 02:00 to 03:00 does not
                    // exist that day.
                    Instant placed = place_local_forward(wall, start_zone->tz);
                    end_text = format_local_minute(
                        zoned(detail::add_seconds(placed, length.seconds), *start_zone));
                } else {
                    // With no seconds to add, or no known zone to place them in, plain wall-clock
                    // arithmetic gives the end.
                    end_text = format_civil(wall + length.seconds, "%Y-%m-%dT%H:%M");
                }
            }

            Json event = Json::object();
            // The same UID gives the same id on every import, which lets a merge by id recognise
            // an event imported before.
            event["id"] = sha256_hex(*uid->value);
            event["uid"] = *uid->value;
            event["title"] =
                imported_title(unescape_ics_text(value_or_empty(first_named(props, "SUMMARY"))));
            event["start"] = start.local;
            event["end"] = end_text;
            event["timezone"] = start.zone;
            event["allDay"] = start.all_day;
            event["location"] = unescape_ics_text(value_or_empty(first_named(props, "LOCATION")));
            event["notes"] = unescape_ics_text(value_or_empty(first_named(props, "DESCRIPTION")));
            // Taken over raw, matching the export, which writes the rule without escaping.
            event["rrule"] = value_or_empty(first_named(props, "RRULE"));
            event["sequence"] = read_sequence(first_named(props, "SEQUENCE"));
            event["cancelled"] = value_or_empty(first_named(props, "STATUS")) == "CANCELLED";
            event["color"] = "blue";
            event["overrides"] = Json::object();
            event["icalProperties"] = collect_kept_properties(props);

            for (const IcalComponent& alarm : vevent.components) {
                if (!ascii_equal_nocase(alarm.name, "VALARM")) continue;
                std::string trigger = value_or_empty(first_named(alarm.properties, "TRIGGER"));
                // A reminder is minutes before the start, so triggers without a minus sign,
                // absolute times included, are skipped and the next alarm is tried.
                if (trigger.empty() || trigger[0] != '-') continue;
                auto seconds = parse_ical_duration(std::string_view(trigger).substr(1));
                if (!seconds) continue;
                // Rounds down to whole minutes: "-P1D" gives 1440 and "-PT90S" gives 1. The first
                // alarm that can be read is the one used.
                event["reminderMinutes"] = *seconds / 60;
                break;
            }

            auto event_zone_value = zone_by_name(start.zone);
            for (auto [name, key] :
                 {std::pair{"EXDATE", "exdates"}, std::pair{"RDATE", "rdates"}}) {
                Json list = Json::array();
                // Dates may be spread over several properties and over comma lists within each;
                // all of them end up in one list, in file order.
                for (const IcalProperty& p : props) {
                    if (!ascii_equal_nocase(p.name, name)) continue;
                    std::string value = p.value.value_or("");
                    std::size_t begin = 0;
                    while (true) {
                        std::size_t comma = value.find(',', begin);
                        // Each piece of the comma list carries the property's parameters, so a
                        // TZID applies to every date in it.
                        IcalProperty piece{p.name, p.params, std::nullopt};
                        std::string part =
                            value.substr(begin, comma == value.npos ? value.npos : comma - begin);
                        // An empty piece, as after a trailing comma, stays without a value and
                        // makes read_ical_time fail.
                        if (!part.empty()) piece.value = part;
                        auto time = QUILL_TRY(read_ical_time(piece, start.zone));
                        // A date given for a timed series names the instance of that day.
                        std::string local = time.local;
                        // Joins the date and "T" of one with the hour and minute of the other:
                        // 20240305 in a series starting at 09:30 becomes "2024-03-05T09:30".
                        if (time.all_day && !start.all_day)
                            local = local.substr(0, 11) + start.local.substr(11, 5);
                        list.push_back(
                            QUILL_TRY(local_time_in_zone(local, time.zone, event_zone_value)));
                        if (comma == value.npos) break;
                        begin = comma + 1;
                    }
                }
                event[key] = std::move(list);
            }

            if (const IcalProperty* rid = first_named(props, "RECURRENCE-ID")) {
                auto time = QUILL_TRY(read_ical_time(*rid, start.zone));
                auto rid_zone = zone_by_name(time.zone);
                if (time.zone.empty() || !rid_zone) return fail("Unbekannte Ausnahmezeitzone.");
                auto instant = QUILL_TRY(parse_local_time(time.local, *rid_zone));
                // The event is moved away here and must not be used afterwards in this round.
                changed.push_back(ChangedInstance{*uid->value, instant.instant, std::move(event)});
            } else {
                QUILL_TRY(validate_event(event));
                events.push_back(std::move(event));
            }
            if (events.size() + changed.size() > kMaxEvents)
                return fail("Zu viele Kalendertermine.");
        }
    }

    for (ChangedInstance& instance : changed) {
        // UIDs are compared byte for byte, unlike names. The search covers the events of all
        // calendars in the text.
        auto series = std::find_if(events.begin(), events.end(), [&](const Json& e) {
            const Json& uid = member(e, "uid");
            return uid.is_string() && uid.get_ref<const std::string&>() == instance.uid;
        });
        // A file may hold a single changed instance without its series; it is then imported as an
        // event of its own.
        if (series == events.end()) {
            events.push_back(std::move(instance.event));
            continue;
        }
        auto zone = event_zone(*series);
        if (!zone) return fail(kUnknownZoneSentence);
        // The key is the original start in the series' zone: 20240305T083000Z in a Europe/Berlin
        // series becomes "2024-03-05T09:30". The export writes this key back as the RECURRENCE-ID.
        std::string key = format_local_minute(zoned(instance.recurrence_id, *zone));
        Json& overrides = (*series)["overrides"];
        if (!overrides.is_object()) overrides = Json::object();
        if (detail::is_true(member(instance.event, "cancelled"))) {
            // Null is the mark of a cancelled instance, which the export turns into an EXDATE.
            overrides[key] = nullptr;
            continue;
        }
        // Holds just what can differ for one instance; the rule, uid and zone stay with the
        // series. The export lays these members over a copy of the series.
        Json moved = Json::object();
        for (const char* name :
             {"start", "end", "title", "location", "notes", "reminderMinutes", "icalProperties"})
            moved[name] = member(instance.event, name);
        // The instance's times are wall-clock times of its own zone; the series reads its
        // overrides in the series' zone, so they are carried over into it.
        auto own_zone = event_zone(instance.event);
        if (!own_zone) return fail(kUnknownZoneSentence);
        // Within the same zone the digits already fit. Otherwise both times go through their
        // instant, so a 09:00 UTC start in a winter Europe/Berlin series is stored as 10:00.
        if (own_zone->name != zone->name) {
            for (const char* name : {"start", "end"}) {
                auto time = QUILL_TRY(parse_local_time(moved[name].get<std::string>(), *own_zone));
                moved[name] = format_local_minute(zoned(time.instant, *zone));
            }
        }
        overrides[key] = std::move(moved);
    }

    // Readable text without a single VEVENT is reported as an error instead of an empty list.
    if (events.empty()) return fail("Die Datei enthält keine Termine.");
    return Json(std::move(events));
}

}  // namespace quill::calendar
