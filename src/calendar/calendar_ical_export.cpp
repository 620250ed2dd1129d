// iCalendar text of one event: the master VEVENT and one VEVENT per changed instance, with IANA
// zone names in TZID and no VTIMEZONE.
#include <algorithm>
#include <chrono>

#include "calendar/calendar.hpp"
#include "calendar/calendar_internal.hpp"

namespace quill::calendar {

namespace {

using detail::member;

// Counts the octets of one output line without its CR LF; the space that opens a continuation line
// is one of them. The iCalendar standard asks for at most 75, so lines stay below that.
constexpr std::size_t kFoldOctets = 73;

// Folds A to Z alone, whatever the locale, and compares other bytes exactly. The size check must
// come first, because this form of std::equal reads as many bytes from b as a has.
bool ascii_equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// U+0000 to U+001F, U+007F and U+0080 to U+009F (in UTF-8: C2 80 .. C2 9F).
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Tab, CR and LF count as control characters too, so text that passes this check cannot
        // start a new content line.
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

// An empty name is refused, as is any byte outside ASCII letters, digits and the hyphen; a ":" or
// ";" in a name would shift where the value or a parameter begins.
bool name_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

// The event's own `uid` wins and `id` stands in when `uid` is no string. An empty string counts as
// present, so it does not fall through to `id`.
std::optional<std::string> event_uid(const Json& event) {
    const Json& uid = member(event, "uid");
    if (uid.is_string()) return uid.get<std::string>();
    const Json& id = member(event, "id");
    if (id.is_string()) return id.get<std::string>();
    return std::nullopt;
}

// Writes wall-clock digits and leaves the zone to the TZID parameter. "2024-03-05T09:30" in
// Europe/Berlin becomes "DTSTART;TZID=Europe/Berlin:20240305T093000"; for an all-day event the
// same text gives "DTSTART;VALUE=DATE:20240305", without time or zone.
Result<std::string> format_ical_time(const CalendarZone& zone, const Json& event,
                                     std::string_view property, std::string_view text) {
    auto time = QUILL_TRY(parse_local_time(text, zone));
    std::string line(property);
    if (detail::is_true(member(event, "allDay"))) {
        line += ";VALUE=DATE:" + format_civil(time.local(), "%Y%m%d");
    } else {
        line += ";TZID=" + zone.name + ":" + format_civil(time.local(), "%Y%m%dT%H%M%S");
    }
    return line;
}

// One value that is no string fails the whole list. An empty list is accepted and leaves the
// caller writing "NAME=" with nothing after it.
Result<std::vector<std::string>> collect_param_values(const Json& values) {
    std::vector<std::string> out;
    for (const Json& v : values) {
        if (!v.is_string()) return fail("Ungültiger Kalenderparameter.");
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Names the export writes itself; a kept copy of one of them would make the property appear
// twice (older imports kept lower-case spellings such as "dtstart").
bool written_by_export(std::string_view name) {
    // The importer's kRecognised holds the same names, and the two must change together: a name
    // listed here alone would be kept at import and then silently dropped on export.
    static constexpr const char* names[] = {
        "UID",      "DTSTART",     "DTEND", "DURATION", "DTSTAMP", "SEQUENCE",      "SUMMARY",
        "LOCATION", "DESCRIPTION", "RRULE", "EXDATE",   "RDATE",   "RECURRENCE-ID", "STATUS"};
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char* n) { return ascii_equal_nocase(name, n); });
}

// One kept property as a line, or none when the export writes that property itself.
Result<std::optional<std::string>> kept_property_line(const Json& property, const Json& event,
                                                      bool have_attendee) {
    // A malformed property fails the whole export, while an empty optional means it is left out on
    // purpose; write_vevent tells the two apart.
    const Json& name_value = member(property, "name");
    if (!name_value.is_string()) return fail("Ungültige Kalendereigenschaft.");
    const std::string& name = name_value.get_ref<const std::string&>();
    // In a reply, the ATTENDEE line that write_vevent adds for the answering person replaces the
    // kept attendees.
    if (ascii_equal_nocase(name, "ATTENDEE") && have_attendee) return std::optional<std::string>();
    // write_vevent writes the organizer from the event's own member, so a kept ORGANIZER survives
    // just when that member is no string.
    if (ascii_equal_nocase(name, "ORGANIZER") && member(event, "organizer").is_string())
        return std::optional<std::string>();
    // A kept BEGIN or END would open or close a component in the middle of the event and break the
    // nesting.
    if (!name_chars(name) || ascii_equal_nocase(name, "BEGIN") || ascii_equal_nocase(name, "END"))
        return fail("Ungültige Kalendereigenschaft.");
    if (written_by_export(name)) return std::optional<std::string>();
    std::string line = name;
    const Json& params = member(property, "params");
    if (params.is_array()) {
        for (const Json& param : params) {
            // Each parameter has the shape collect_kept_properties stores: an array of the name
            // and an array of values, such as ["CN", ["a", "b"]].
            if (!param.is_array() || param.size() < 2 || !param[0].is_string() ||
                !name_chars(param[0].get_ref<const std::string&>()) || !param[1].is_array())
                return fail("Ungültiger Kalenderparameter.");
            auto values = QUILL_TRY(collect_param_values(param[1]));
            line += ';';
            line += param[0].get_ref<const std::string&>();
            line += '=';
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i) line += ',';
                const std::string& v = values[i];
                // A value with ":", ";" or "," is only read back whole inside quotes; a quote
                // itself cannot stand in a parameter value at all.
                if (v.find('"') != std::string::npos) return fail("Ungültiger Kalenderparameter.");
                if (v.find_first_of(":;,") != std::string::npos)
                    line += '"' + v + '"';
                else
                    line += v;
            }
        }
    }
    line += ':';
    // The value goes out unescaped because the import stored it raw, with its escapes still in
    // place. A value that is no string leaves "NAME:".
    const Json& value = member(property, "value");
    if (value.is_string()) line += value.get_ref<const std::string&>();
    // Checking the finished line covers parameter values and the property value at once, so a line
    // break in either cannot add a line to the file.
    if (has_control(line)) return fail("Ungültige Kalendereigenschaft.");
    return std::optional<std::string>(std::move(line));
}

// Builds the component in a list of its own and appends it to `lines` at the very end, so a
// failure on the way leaves `lines` as it was.
Result<void> write_vevent(std::vector<std::string>& lines, const Json& event,
                          const std::optional<ReplyAttendee>& attendee, Instant now) {
    // export_ics has checked the master already, but a changed instance is a new mixture of master
    // and override and is first checked here.
    QUILL_TRY(validate_event(event));
    auto zone = QUILL_TRY(event_zone(event));
    auto uid = event_uid(event);
    if (!uid) return fail("Termin-ID fehlt.");
    std::vector<std::string> out;
    out.push_back("BEGIN:VEVENT");
    out.push_back("UID:" + *uid);
    // Adding the seconds to the civil time of 1970-01-01 gives UTC digits, which is what the
    // literal Z promises: 86400 seconds become 19700102T000000Z.
    out.push_back("DTSTAMP:" + format_civil(cctz::civil_second(1970, 1, 1, 0, 0, 0) + now.seconds,
                                            "%Y%m%dT%H%M%SZ"));
    // A sequence that is missing, negative or no integer is written as 0.
    auto sequence = detail::non_negative_integer(member(event, "sequence"));
    out.push_back("SEQUENCE:" + std::to_string(sequence.value_or(0)));
    const Json& title = member(event, "title");
    out.push_back("SUMMARY:" + escape_ics_text(title.is_string() ? title.get<std::string>()
                                                                 : std::string("Termin")));
    const Json& start = member(event, "start");
    if (!start.is_string()) return fail("Terminzeit fehlt.");
    out.push_back(QUILL_TRY(format_ical_time(zone, event, "DTSTART", start.get<std::string>())));
    const Json& end = member(event, "end");
    // An end equal to the start is left out, and the importer sets the end of a timed event
    // without DTEND and DURATION back to its start. As `start` is known to be a string here, an
    // end that is no string differs from it and fails.
    if (end != start) {
        if (!end.is_string()) return fail("Terminzeit fehlt.");
        out.push_back(QUILL_TRY(format_ical_time(zone, event, "DTEND", end.get<std::string>())));
    }
    out.push_back("LOCATION:" + escape_ics_text(detail::text_or_empty(member(event, "location"))));
    out.push_back("DESCRIPTION:" + escape_ics_text(detail::text_or_empty(member(event, "notes"))));
    const Json& rrule = member(event, "rrule");
    // The rule is written unescaped: its semicolons and commas separate parts of the rule and
    // would lose that meaning behind a backslash.
    if (rrule.is_string() && !rrule.get_ref<const std::string&>().empty())
        out.push_back("RRULE:" + rrule.get<std::string>());
    // Each date gets a property line of its own rather than a comma list; the importer reads both
    // forms.
    for (auto [key, property] : {std::pair{"exdates", "EXDATE"}, std::pair{"rdates", "RDATE"}}) {
        const Json& list = member(event, key);
        if (!list.is_array()) continue;
        for (const Json& element : list) {
            if (!element.is_string()) return fail("Ungültige Ausnahme.");
            out.push_back(
                QUILL_TRY(format_ical_time(zone, event, property, element.get<std::string>())));
        }
    }
    const Json& overrides = member(event, "overrides");
    // A null override marks a cancelled instance and becomes one more EXDATE for its key.
    // Overrides that are objects are left to export_ics, which writes each as a VEVENT of its own.
    if (overrides.is_object()) {
        for (const auto& [key, value] : overrides.items())
            if (value.is_null())
                out.push_back(QUILL_TRY(format_ical_time(zone, event, "EXDATE", key)));
    }
    const Json& recurrence_id = member(event, "recurrenceId");
    // export_ics sets this member on the copy it makes for a changed instance; together with the
    // shared UID it ties that VEVENT to one instance of the series.
    if (recurrence_id.is_string())
        out.push_back(QUILL_TRY(
            format_ical_time(zone, event, "RECURRENCE-ID", recurrence_id.get<std::string>())));
    if (detail::is_true(member(event, "cancelled"))) out.push_back("STATUS:CANCELLED");
    const Json& kept = member(event, "icalProperties");
    if (kept.is_array()) {
        for (const Json& property : kept) {
            auto line = QUILL_TRY(kept_property_line(property, event, attendee.has_value()));
            if (line) out.push_back(*std::move(line));
        }
    }
    const Json& organizer = member(event, "organizer");
    // The address is written without escaping, so it has to pass the address check first, which
    // also refuses control characters.
    if (organizer.is_string()) {
        if (!is_email_address(organizer.get_ref<const std::string&>()))
            return fail("Ungültige Organisatoradresse.");
        out.push_back("ORGANIZER:mailto:" + organizer.get<std::string>());
    }
    if (attendee) {
        if (!is_email_address(attendee->email)) return fail("Ungültige Teilnehmeradresse.");
        // The status is copied into a parameter as it stands, so anything but these three exact
        // spellings is refused.
        if (attendee->status != "ACCEPTED" && attendee->status != "DECLINED" &&
            attendee->status != "TENTATIVE")
            return fail("Ungültige Antwort.");
        out.push_back("ATTENDEE;PARTSTAT=" + attendee->status +
                      ";RSVP=FALSE:mailto:" + attendee->email);
    }
    // The reminder lies before the start: 15 gives TRIGGER:-PT15M, which the importer reads back
    // as 900 seconds and thus 15 minutes. Zero still writes an alarm, at the start itself.
    if (auto minutes = detail::non_negative_integer(member(event, "reminderMinutes"))) {
        out.push_back("BEGIN:VALARM");
        out.push_back("ACTION:DISPLAY");
        out.push_back("TRIGGER:-PT" + std::to_string(*minutes) + "M");
        out.push_back("DESCRIPTION:Terminerinnerung");
        out.push_back("END:VALARM");
    }
    out.push_back("END:VEVENT");
    lines.insert(lines.end(), std::make_move_iterator(out.begin()),
                 std::make_move_iterator(out.end()));
    return {};
}

}  // namespace

// Dropping CR turns both CR LF and a bare LF into a single "\n" escape. Escaping the backslash as
// well is what lets unescape_ics_text tell a line break from a backslash followed by the letter n.
std::string escape_ics_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\r':
                break;
            case '\n':
                out += "\\n";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Ends each line with CR LF and breaks long ones between UTF-8 characters, never inside one, so
// each physical line is readable text by itself.
std::string fold_ics_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        std::size_t count = 0;
        std::size_t i = 0;
        while (i < line.size()) {
            auto lead = static_cast<unsigned char>(line[i]);
            // The lead byte tells how long the character should be; a stray continuation byte
            // counts as one octet.
            std::size_t expected = lead < 0x80    ? 1
                                   : lead >= 0xF0 ? 4
                                   : lead >= 0xE0 ? 3
                                   : lead >= 0xC0 ? 2
                                                  : 1;
            std::size_t length = 1;
            // Takes in just the continuation bytes that are really there. A truncated sequence
            // ends early, yet at least one byte is consumed each round, so the loop ends on
            // malformed text too.
            while (length < expected && i + length < line.size() &&
                   (static_cast<unsigned char>(line[i + length]) & 0xC0) == 0x80)
                ++length;
            // With 72 octets on the line, a two-byte character would make 74 and moves to the next
            // line whole. The count restarts at 1 for the leading space, leaving room for 72
            // octets of text.
            if (count + length > kFoldOctets) {
                out += "\r\n ";
                count = 1;
            }
            out.append(line, i, length);
            count += length;
            i += length;
        }
        out += "\r\n";
    }
    return out;
}

bool is_email_address(std::string_view text) {
    // Splits at the last "@". An earlier one ends up in the local part, where the character check
    // refuses it, so "a@b@c" fails.
    auto at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
    std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    auto atext = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) !=
                   std::string_view::npos ||
               c >= 0x80;
    };
    // Refuses empty text, a dot at either end and two dots in a row, so that each piece between
    // dots has at least one character. A domain without any dot passes.
    auto dotted = [](std::string_view s, auto allowed) {
        if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != s.npos)
            return false;
        return std::all_of(s.begin(), s.end(), [&](char c) {
            return c == '.' || allowed(static_cast<unsigned char>(c));
        });
    };
    auto label = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c >= 0x80;
    };
    // Both character checks accept every byte from 0x80 up, to let UTF-8 addresses through; this
    // is what keeps out the control characters encoded as C2 80 to C2 9F.
    if (has_control(text)) return false;
    return dotted(local, atext) && dotted(domain, label);
}

Result<std::string> export_ics(const Json& event, const std::optional<std::string>& method,
                               const std::optional<ReplyAttendee>& attendee,
                               std::optional<Instant> now) {
    QUILL_TRY(validate_event(event));
    auto uid = event_uid(event);
    if (!uid) return fail("Termin-ID fehlt.");
    // The UID is written raw, without escaping, so a control character in it would damage the line
    // structure. The limit counts bytes, and exactly 1000 pass.
    if (uid->size() > 1000 || has_control(*uid)) return fail("Ungültige Termin-ID.");
    // The time is fixed once, so the master and its changed instances carry the same DTSTAMP; a
    // caller that passes `now` gets repeatable output.
    Instant stamp = now.value_or(Instant{std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count(),
                                         0});
    std::vector<std::string> lines = {"BEGIN:VCALENDAR", "VERSION:2.0",
                                      "PRODID:-//Quillmarch//Calendar//DE"};
    if (method) lines.push_back("METHOD:" + *method);
    QUILL_TRY(write_vevent(lines, event, attendee, stamp));
    const Json& overrides = member(event, "overrides");
    if (overrides.is_object()) {
        for (const auto& [key, value] : overrides.items()) {
            if (value.is_null()) continue;
            if (!value.is_object()) return fail("Ungültige Ausnahme.");
            // The copy starts as the whole master and the override's members replace those of the
            // same name, so whatever the override does not mention is inherited.
            Json instance = event;
            for (const auto& [name, member_value] : value.items()) instance[name] = member_value;
            // Without these resets the copy would repeat the series' rule and dates, and its null
            // overrides would be written as EXDATE lines a second time.
            instance["rrule"] = "";
            instance["rdates"] = Json::array();
            instance["exdates"] = Json::array();
            instance["overrides"] = Json::object();
            // The key is the instance's original start, which stays the same even when the
            // override moves `start`.
            instance["recurrenceId"] = key;
            QUILL_TRY(write_vevent(lines, instance, attendee, stamp));
        }
    }
    lines.push_back("END:VCALENDAR");
    return fold_ics_lines(lines);
}

}  // namespace quill::calendar
