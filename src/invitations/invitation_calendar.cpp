/*
 * Turns calendar text into one JSON item per event and hands each to the invitation preview. The
 * text is first rewritten into a regular form that the parser can take, then its calendars are
 * read one after the other. The method named in the mail header stands in for a missing METHOD and
 * is compared with one that is present. Gaps in an event become warnings inside its item, while an
 * unreadable file, or one without a calendar, becomes an issue of the scan.
 */
#include "invitations/invitation_calendar.hpp"

#include "invitations/ical_text.hpp"

namespace quill::invitation_calendar {

namespace {

using calendar::IcalComponent;
using calendar::IcalProperty;
using nlohmann::json;
using Properties = std::vector<IcalProperty>;

// This sentence and the next are issues of the whole file; the four after them are warnings placed
// in a single event.
constexpr std::string_view kBroken =
    "Kalenderdaten erkannt, aber die Datei ist unvollständig oder fehlerhaft.";
constexpr std::string_view kNoCalendar =
    "Kalenderdatei erkannt, aber kein gültiger Kalender gelesen.";
constexpr std::string_view kNoUid =
    "Termin-ID fehlt; eine spätere Zuordnung zu Änderungen ist nicht sicher möglich.";
constexpr std::string_view kNoStart = "Der Beginn fehlt oder ist nicht lesbar.";
constexpr std::string_view kMethodMismatch =
    "Die Terminart im Mailkopf widerspricht der Kalenderdatei.";
constexpr std::string_view kUnknownKind =
    "Diese Art von Terminnachricht wird noch nicht vollständig unterstützt.";

// Only a to z change. The bytes of multi-byte UTF-8 characters pass through as they are, so whole
// lines can be put in upper case without damage.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper(c);
    return out;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

// ---- Normalising ----

constexpr std::string_view kQpMarker = "ENCODING=QUOTED-PRINTABLE";

// A logical line while it is built. The name part (before the first ":") is looked at again only
// where text was added, so that long runs of soft line breaks stay linear.
struct LogicalLine {
    std::string text;
    // Position of the first ":", or npos while none has been seen. Once it is set the name part is
    // complete, and further text is appended without a search.
    std::size_t colon = std::string::npos;
    // Never goes back to false, so the soft line break rule holds for the rest of the logical
    // line.
    bool quoted_printable = false;

    void append(std::string_view more) {
        std::size_t from = text.size();
        text.append(more);
        if (colon != std::string::npos) return;
        // The search starts at the added text, because the earlier text is known to hold no colon.
        colon = text.find(':', from);
        std::size_t end = colon == std::string::npos ? text.size() : colon;
        // Goes back one byte less than the marker's length, so a marker split by folding is still
        // found: "ENCODING=QUOTED-PRI" on one line and " NTABLE:" on the next. In a text shorter
        // than the marker the search starts at 0.
        std::size_t begin = from >= kQpMarker.size() ? from - (kQpMarker.size() - 1) : 0;
        // A match has to end before the colon, so the same words inside a value do not switch on
        // quoted-printable handling.
        for (std::size_t at = begin; !quoted_printable && at + kQpMarker.size() <= end; ++at) {
            quoted_printable =
                equal_nocase(std::string_view(text).substr(at, kQpMarker.size()), kQpMarker);
        }
    }
};

// vCalendar 1.0 and careless iCalendar made readable: byte-order marks, line ends,
// quoted-printable soft line breaks, folding, and names in upper case.
std::string normalize_calendar_text(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            unified += '\n';
            // Skips the line feed of a CR LF pair, which would otherwise count as a second, empty
            // line. A lone CR still ends a line.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            unified += text[i];
        }
    }

    std::vector<LogicalLine> lines;
    std::string_view rest = unified;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view physical = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // This test has to come before the folding test. After a soft break the next line belongs
        // to the value whole, leading blanks included: "A=" followed by " b" gives "A b", where
        // unfolding would give "A=b".
        if (!lines.empty() && lines.back().quoted_printable && lines.back().text.ends_with('=')) {
            lines.back().text.pop_back();
            lines.back().append(physical);
        } else if (!lines.empty() && (physical.starts_with(' ') || physical.starts_with('\t'))) {
            // Exactly one blank is the fold mark; any further ones belong to the text.
            lines.back().append(physical.substr(1));
        } else {
            lines.emplace_back().append(physical);
        }
    }

    std::string out;
    out.reserve(unified.size() + 2 * lines.size());
    for (LogicalLine& line : lines) {
        std::string& t = line.text;
        // The name ends at the first ":" or ";", so parameters and value keep their case:
        // "summary;language=de:Hallo" becomes "SUMMARY;language=de:Hallo".
        std::size_t name_end = t.find_first_of(":;");
        if (name_end == std::string::npos) name_end = t.size();
        for (std::size_t i = 0; i < name_end; ++i) t[i] = upper(t[i]);
        // Here the value is a component name, so the whole line is raised: "begin:vevent" is
        // "BEGIN:vevent" after the loop above and "BEGIN:VEVENT" after this one.
        if (t.starts_with("BEGIN:") || t.starts_with("END:")) {
            for (char& c : t) c = upper(c);
        }
        out += t;
        out += "\r\n";
    }
    // Empty input still gives one line end, so the result is never an empty text.
    if (lines.empty()) out += "\r\n";
    return out;
}

// ---- Properties ----

const IcalProperty* first_named(const Properties& properties, std::string_view name) {
    // The pointer returned refers into `properties` and holds only while that list is alive and
    // unchanged. Later properties of the same name are ignored.
    for (const IcalProperty& property : properties) {
        if (equal_nocase(property.name, name)) return &property;
    }
    return nullptr;
}

// A missing property and one with an empty value both give the empty text, so callers cannot tell
// them apart.
std::string text_of(const Properties& properties, std::string_view name) {
    const IcalProperty* property = first_named(properties, name);
    return property ? ical_text::decode_quoted_printable(*property) : std::string();
}

// The first value of the first parameter of that name; empty when there is none.
std::string parameter(const IcalProperty& property, std::string_view name) {
    if (!property.params) return {};
    for (const calendar::IcalParameter& p : *property.params) {
        if (equal_nocase(p.name, name)) return p.values.empty() ? std::string() : p.values.front();
    }
    return {};
}

// An optional "+" and digits only, within 32 bits.
std::optional<std::uint32_t> read_sequence(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit value from overflowing. 4294967295 is
        // accepted, 4294967296 gives nothing, and so does a "+" on its own.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Expects `method` in upper case, since it is compared exactly below. Method and mismatch are
// settled once per calendar and are the same for all its events.
json event_item(const IcalComponent& event, const std::string& method, bool mismatch) {
    const Properties& properties = event.properties;
    std::string uid = text_of(properties, "UID");
    std::optional<std::uint32_t> sequence = read_sequence(text_of(properties, "SEQUENCE"));
    std::string status = ascii_upper(text_of(properties, "STATUS"));
    // This flag applies to the start, end and instance alike, even where the property itself does
    // not say VALUE=DATE.
    bool all_day = equal_nocase(text_of(properties, "X-MICROSOFT-CDO-ALLDAYEVENT"), "TRUE");
    json start = read_event_time(properties, "DTSTART", all_day);
    json end = read_event_time(properties, "DTEND", all_day);
    json instance = read_event_time(properties, "RECURRENCE-ID", all_day);
    // A cancelled status outranks the method: a REQUEST with STATUS:CANCELLED is a "cancel". A
    // missing or unreadable sequence counts as 0 here, but stays null in the item.
    std::string kind =
        status == "CANCELLED" ? "cancel" : parse_itip_method(method, sequence.value_or(0));

    json warnings = json::array();
    if (uid.empty()) warnings.push_back(kNoUid);
    // With these four methods a missing start is accepted without a warning.
    if (start.is_null() && method != "REPLY" && method != "CANCEL" && method != "REFRESH" &&
        method != "DECLINECOUNTER") {
        warnings.push_back(kNoStart);
    }
    if (mismatch) warnings.push_back(kMethodMismatch);
    if (kind == "unknown") warnings.push_back(kUnknownKind);

    json attendees = json::array();
    const IcalProperty* organizer = nullptr;
    const IcalProperty* recurrence_id = nullptr;
    bool has_rdate = false;
    for (const IcalProperty& property : properties) {
        // Attendees beyond kMaxAttendees fall through to the branches below, match none of them
        // and are left out without a warning.
        if (equal_nocase(property.name, "ATTENDEE") && attendees.size() < kMaxAttendees) {
            attendees.push_back(read_invitation_person(property));
        } else if (!organizer && equal_nocase(property.name, "ORGANIZER")) {
            // The null test in the condition makes the first organizer count, and the same goes
            // for the recurrence id. Both pointers refer into `properties`, which does not change
            // here.
            organizer = &property;
        } else if (!recurrence_id && equal_nocase(property.name, "RECURRENCE-ID")) {
            recurrence_id = &property;
        } else if (equal_nocase(property.name, "RDATE")) {
            has_rdate = true;
        }
    }

    std::string rule = text_of(properties, "RRULE");
    // A rule, an extra date or a recurrence id each make the event part of a series; excluded
    // dates alone do not.
    bool recurring = !rule.empty() || has_rdate || recurrence_id != nullptr;
    json recurrence = {{"rule", rule},
                       {"dates", collect_date_entries(properties, "RDATE")},
                       {"excluded", collect_date_entries(properties, "EXDATE")},
                       {"instance", std::move(instance)},
                       {"range", recurrence_id ? parameter(*recurrence_id, "RANGE") : ""},
                       {"recurring", recurring}};

    // The null tests on `start` are done by now, so the times and lists can be moved into the
    // item. An absent sequence is written as null to keep it apart from a real 0.
    return json{{"kind", kind},
                {"method", method},
                {"uid", uid},
                {"sequence", sequence ? json(*sequence) : json(nullptr)},
                {"title", text_of(properties, "SUMMARY")},
                {"location", text_of(properties, "LOCATION")},
                {"description", text_of(properties, "DESCRIPTION")},
                {"start", std::move(start)},
                {"end", std::move(end)},
                {"duration", text_of(properties, "DURATION")},
                {"organizer", organizer ? read_invitation_person(*organizer) : json(nullptr)},
                {"attendees", std::move(attendees)},
                {"recurrence", std::move(recurrence)},
                {"warnings", std::move(warnings)}};
}

void read_calendar(invitations::InvitationScan& scan, const IcalComponent& calendar,
                   std::string_view source, const std::optional<std::string>& header_method) {
    // Only a version of exactly "1.0" counts as VCS; a missing version is reported as ICS.
    const char* format = text_of(calendar.properties, "VERSION") == "1.0" ? "VCS" : "ICS";
    std::string own_method = text_of(calendar.properties, "METHOD");
    // The file's own METHOD comes first, then the header's, then PUBLISH. Without a METHOD, a
    // header saying "request" gives "REQUEST".
    std::string method = !own_method.empty() ? ascii_upper(own_method)
                         : header_method     ? ascii_upper(*header_method)
                                             : std::string("PUBLISH");
    // Needs both methods to be present and ignores case, so "request" against "REQUEST" is no
    // mismatch. On a mismatch the file's method is still the one used, and the events carry a
    // warning.
    bool mismatch =
        header_method && !own_method.empty() && !equal_nocase(*header_method, own_method);
    for (const IcalComponent& component : calendar.components) {
        // Other components, such as time zones and tasks, are passed over without an issue.
        if (!equal_nocase(component.name, "VEVENT")) continue;
        invitations::preview_invitations(scan, event_item(component, method, mismatch), source,
                                         format);
    }
}

}  // namespace

void read_invitation_calendar(invitations::InvitationScan& scan, std::string_view text,
                              std::string_view source,
                              const std::optional<std::string>& header_method) {
    std::string normalized = normalize_calendar_text(text);
    std::size_t calendars = 0;
    bool readable = calendar::read_icalendar_each(normalized, [&](IcalComponent&& calendar) {
        ++calendars;
        read_calendar(scan, calendar, source, header_method);
        // Turns false with the calendar that reaches kMaxCalendars, after that calendar has itself
        // been read.
        return calendars < kMaxCalendars;
    });
    // The two tests are independent: a broken file that yields no calendar gets both issues, while
    // one that breaks after a readable calendar keeps its events and gets only this one.
    if (!readable) invitations::add_invitation_issue(scan, source, "ICS/VCS", kBroken);
    if (calendars == 0) invitations::add_invitation_issue(scan, source, "ICS/VCS", kNoCalendar);
}

// Compares exactly, so the method has to arrive in upper case. Only REQUEST looks at the sequence:
// 0 gives "request", 2 gives "update". Any other name gives "unknown", which event_item turns into
// a warning.
std::string parse_itip_method(std::string_view method, std::uint32_t sequence) {
    if (method == "REQUEST") return sequence > 0 ? "update" : "request";
    if (method == "ADD") return "update";
    if (method == "CANCEL") return "cancel";
    if (method == "REPLY") return "reply";
    if (method == "PUBLISH") return "publish";
    if (method == "COUNTER") return "counter";
    if (method == "REFRESH") return "refresh";
    if (method == "DECLINECOUNTER") return "declineCounter";
    return "unknown";
}

json read_event_time(const Properties& properties, std::string_view name, bool all_day_hint) {
    const IcalProperty* property = first_named(properties, name);
    // An absent property becomes JSON null, which event_item tests for the start and stores as it
    // is for the end and the instance.
    if (!property) return nullptr;
    // Either sign is enough: the hint for the whole event or VALUE=DATE on this property.
    bool all_day = all_day_hint || equal_nocase(parameter(*property, "VALUE"), "DATE");
    return calendar::parse_ical_datetime(ical_text::decode_quoted_printable(*property),
                                         calendar::tzid_zone_name(parameter(*property, "TZID")),
                                         all_day);
}

json read_invitation_person(const IcalProperty& property) {
    std::string address = ical_text::decode_quoted_printable(property);
    // The 7 is the length of "mailto:", matched in any case. A value without that prefix is kept
    // whole.
    if (starts_with_nocase(address, "mailto:")) address.erase(0, 7);
    return json{{"address", std::move(address)},
                {"name", parameter(property, "CN")},
                {"status", parameter(property, "PARTSTAT")}};
}

json collect_date_entries(const Properties& properties, std::string_view name) {
    json entries = json::array();
    std::size_t cursor = 0;
    // The cursor carries the position from one call to the next, and the empty result after the
    // last match ends the loop. Without a match the answer is an empty array, not null.
    while (std::optional<json> entry = ical_text::next_date_entry(properties, cursor, name)) {
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace quill::invitation_calendar
