// iCalendar export and import: exact lines, folding, escaping, kept properties, changed instances,
// round trips and files shaped like those of other calendar programs.
#include <gtest/gtest.h>

#include "calendar/calendar.hpp"

namespace quill::calendar {
namespace {

// The fixed clock handed to each export here. It becomes the DTSTAMP line, so whole files can be
// compared as 20250303T110640Z however late the test runs.
const Instant kNow{1741000000, 0};  // 2025-03-03T11:06:40Z

// Splits exported text at CR LF and drops the line ends. It doesn't join folded lines, so a folded
// property comes back as several entries, the later ones starting with a space.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
        // Needed to end the loop: npos + 2 wraps round to 1, so without the break the scan would
        // start over near the beginning and never finish.
        if (end == std::string::npos) break;
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

// Turns an export into its error sentence. A success comes back as "ok", so a test that expects a
// failure shows a plain text mismatch instead of reading the error of a successful result.
std::string export_error(const Json& event, std::optional<ReplyAttendee> attendee = {}) {
    auto r = export_ics(event, std::nullopt, attendee, kNow);
    return r ? "ok" : r.error();
}

// Exports and splits in one step. The check is EXPECT and not ASSERT because a fatal assertion
// returns without a value and can't stand in a function that returns one; after a failed export
// the caller gets an empty list.
std::vector<std::string> exported(const Json& event, std::optional<std::string> method = {},
                                  std::optional<ReplyAttendee> attendee = {}) {
    auto r = export_ics(event, method, attendee, kNow);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? lines_of(*r) : std::vector<std::string>{};
}

// The smallest event the export tests start from: each takes a fresh copy and changes what it is
// about. The semicolon in the title makes each full comparison cover text escaping too. There is
// no location, notes, rule or reminder, so their defaults show up in the output.
Json plain() {
    return Json{{"uid", "evt-1"},
                {"title", "Team; Runde"},
                {"start", "2025-03-03T10:00"},
                {"end", "2025-03-03T11:00"},
                {"timezone", "Europe/Berlin"},
                {"sequence", 2}};
}

// Compares whole lines. A false result only says that this exact spelling is absent, so a negative
// check must name the full line it rules out.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Compares the complete list, so an extra, missing or reordered line fails as well. The members
// plain() lacks still give lines: LOCATION and DESCRIPTION are written empty.
TEST(CalendarExport, PlainTimedEvent) {
    EXPECT_EQ(exported(plain()),
              (std::vector<std::string>{
                  "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quillmarch//Calendar//DE",
                  "BEGIN:VEVENT", "UID:evt-1", "DTSTAMP:20250303T110640Z", "SEQUENCE:2",
                  "SUMMARY:Team\\; Runde", "DTSTART;TZID=Europe/Berlin:20250303T100000",
                  "DTEND;TZID=Europe/Berlin:20250303T110000",
                  "LOCATION:", "DESCRIPTION:", "END:VEVENT", "END:VCALENDAR"}));
    // METHOD belongs to the calendar and not to the event: it takes index 3, after PRODID, and
    // pushes BEGIN:VEVENT from index 3 to 4.
    auto with_method = exported(plain(), "REPLY");
    EXPECT_EQ(with_method[3], "METHOD:REPLY");
    EXPECT_EQ(with_method[4], "BEGIN:VEVENT");
}

// Changes one member of the plain event at a time and looks for the one line or sentence that
// depends on it.
TEST(CalendarExport, IdentitySequenceTextAndAlarms) {
    Json by_id = plain();
    // Without a uid the local id serves as UID. Only when both are gone does the export fail, as
    // the second half of this block shows.
    by_id.erase("uid");
    by_id["id"] = "lokal-7";
    EXPECT_TRUE(has_line(exported(by_id), "UID:lokal-7"));
    by_id.erase("id");
    EXPECT_EQ(export_error(by_id), "Termin-ID fehlt.");
    Json long_uid = plain();
    long_uid["uid"] = std::string(1001, 'u');
    EXPECT_EQ(export_error(long_uid), "Ungültige Termin-ID.");
    // A line break inside the UID would end its line and start a property of its own, so it is
    // refused instead of escaped, with the same sentence as the overlong one.
    long_uid["uid"] = "a\r\nX-EVIL:1";
    EXPECT_EQ(export_error(long_uid), "Ungültige Termin-ID.");

    Json same = plain();
    // An end equal to the start is written as no DTEND at all. The importer reads a timed event
    // without DTEND as ending at its start, so nothing is lost. The prefix test covers both
    // "DTEND:" and "DTEND;TZID=...".
    same["end"] = same["start"];
    for (const auto& l : exported(same)) EXPECT_NE(l.rfind("DTEND", 0), 0u) << l;

    Json notes = plain();
    // The C++ literal doubles each backslash. In the real text CR LF becomes one backslash and n,
    // the single backslash is doubled and the comma gets a backslash.
    notes["notes"] = "Zeile 1\r\nZeile 2 \\ Ende, gut";
    EXPECT_TRUE(has_line(exported(notes), "DESCRIPTION:Zeile 1\\nZeile 2 \\\\ Ende\\, gut"));

    // A sequence that is null, negative, fractional or a string doesn't stop the export; it is
    // written as 0.
    for (const Json& seq : {Json(nullptr), Json(-1), Json(2.5), Json("3")}) {
        Json e = plain();
        e["sequence"] = seq;
        EXPECT_TRUE(has_line(exported(e), "SEQUENCE:0")) << seq;
    }
    Json untitled = plain();
    // A title that isn't a string falls back to "Termin", while an empty string counts as a title
    // and stays empty.
    untitled["title"] = 5;
    EXPECT_TRUE(has_line(exported(untitled), "SUMMARY:Termin"));
    untitled["title"] = "";
    EXPECT_TRUE(has_line(exported(untitled), "SUMMARY:"));

    Json alarm = plain();
    alarm["reminderMinutes"] = 15;
    auto lines = exported(alarm);
    auto begin = std::find(lines.begin(), lines.end(), "BEGIN:VALARM");
    ASSERT_NE(begin, lines.end());
    // Six lines are taken, one more than the alarm has, to pin that the alarm is nested in the
    // event and is the last thing before END:VEVENT.
    EXPECT_EQ(
        std::vector<std::string>(begin, begin + 6),
        (std::vector<std::string>{"BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT15M",
                                  "DESCRIPTION:Terminerinnerung", "END:VALARM", "END:VEVENT"}));
    // Zero minutes is a real reminder, due at the start itself. Only null, or no member at all,
    // means no alarm, so the exporter can't test this member for being non-zero.
    alarm["reminderMinutes"] = 0;
    EXPECT_TRUE(has_line(exported(alarm), "TRIGGER:-PT0M"));
    alarm["reminderMinutes"] = nullptr;
    EXPECT_FALSE(has_line(exported(alarm), "BEGIN:VALARM"));
}

// Shows how one stored series becomes several VEVENT blocks: the series itself, then one block for
// each changed instance, joined to it by the shared UID.
TEST(CalendarExport, SeriesWithChangedAndDeletedInstances) {
    Json e = plain();
    e["rrule"] = "FREQ=WEEKLY";
    // Keys are the original local starts of the instances. Null marks a deleted instance and
    // becomes an EXDATE in the series; an object marks a changed one and becomes its own block,
    // with the key as RECURRENCE-ID. Title and sequence aren't in the object, so they come from
    // the series, but the RRULE isn't repeated there: the copy would otherwise be a second series.
    e["overrides"] = {
        {"2025-03-17T10:00", nullptr},
        {"2025-03-24T10:00", {{"start", "2025-03-24T12:00"}, {"end", "2025-03-24T13:00"}}}};
    auto lines = exported(e);
    std::vector<std::string> expected = {"BEGIN:VCALENDAR",
                                         "VERSION:2.0",
                                         "PRODID:-//Quillmarch//Calendar//DE",
                                         "BEGIN:VEVENT",
                                         "UID:evt-1",
                                         "DTSTAMP:20250303T110640Z",
                                         "SEQUENCE:2",
                                         "SUMMARY:Team\\; Runde",
                                         "DTSTART;TZID=Europe/Berlin:20250303T100000",
                                         "DTEND;TZID=Europe/Berlin:20250303T110000",
                                         "LOCATION:",
                                         "DESCRIPTION:",
                                         "RRULE:FREQ=WEEKLY",
                                         "EXDATE;TZID=Europe/Berlin:20250317T100000",
                                         "END:VEVENT",
                                         "BEGIN:VEVENT",
                                         "UID:evt-1",
                                         "DTSTAMP:20250303T110640Z",
                                         "SEQUENCE:2",
                                         "SUMMARY:Team\\; Runde",
                                         "DTSTART;TZID=Europe/Berlin:20250324T120000",
                                         "DTEND;TZID=Europe/Berlin:20250324T130000",
                                         "LOCATION:",
                                         "DESCRIPTION:",
                                         "RECURRENCE-ID;TZID=Europe/Berlin:20250324T100000",
                                         "END:VEVENT",
                                         "END:VCALENDAR"};
    EXPECT_EQ(lines, expected);

    Json number = plain();
    // An override that is neither null nor an object is no deletion, and it has no start to write,
    // so the export fails instead of dropping it.
    number["overrides"] = {{"2025-03-17T10:00", 7}};
    EXPECT_EQ(export_error(number), "Beginn der Ausnahme fehlt.");

    Json all_day = plain();
    // All-day events are written as bare dates without TZID. The end is exclusive: an event on 3
    // March alone ends on 4 March, and that later date is what goes into DTEND.
    all_day["allDay"] = true;
    all_day["start"] = "2025-03-03T00:00";
    all_day["end"] = "2025-03-04T00:00";
    auto day_lines = exported(all_day);
    EXPECT_TRUE(has_line(day_lines, "DTSTART;VALUE=DATE:20250303"));
    EXPECT_TRUE(has_line(day_lines, "DTEND;VALUE=DATE:20250304"));

    Json bad_exdate = plain();
    bad_exdate["rrule"] = "FREQ=DAILY";
    // The first entry is valid, so the failure comes from the number behind it: one bad entry
    // refuses the whole event.
    bad_exdate["exdates"] = {"2025-03-05T10:00", 3};
    EXPECT_EQ(export_error(bad_exdate), "Ungültige Serienausnahme.");  // the event check first
}

// Builds one entry of icalProperties in its stored form. Params is null or an array of pairs, each
// a name and an array of values. A list keeps the order of the parameters, which an object need
// not do.
Json kept(const char* name, Json params, const char* value) {
    return Json{{"name", name}, {"params", std::move(params)}, {"value", value}};
}

// Kept properties are lines the importer had no member for, stored so that they can be written
// back. The tests cover how they are written, which are refused, and which give way to the event's
// own members.
TEST(CalendarExport, KeptPropertiesOrganizerAndReply) {
    // One column serves both outcomes; the loop decides by the result of the export which of the
    // two it has to be.
    struct Case {
        Json property;
        const char* expected;  // the line, or the sentence
    };
    // Json::array is spelled out because a braced list of pairs that start with a string would
    // become an object. Values go out as they are: "v;w" gets no backslash, since the importer
    // stored the raw text. BEGIN and END are refused in upper and lower case because they would
    // open or close a component. A line feed in a value is refused for the same reason as in a
    // UID, and a double quote in a parameter because quoting can't express it.
    const Case cases[] = {
        {kept("X-FOO", Json::array({Json::array({"X-P", {"a", "b"}})}), "v;w"),
         "X-FOO;X-P=a,b:v;w"},
        {kept("X-FOO", nullptr, "v;w"), "X-FOO:v;w"},
        {kept("X-FOO", Json::array({Json::array({"X-P", Json::array()})}), "v"), "X-FOO;X-P=:v"},
        // Values that hold ":", ";" or "," only survive inside quotes.
        {kept("ATTENDEE",
              Json::array({Json::array({"CN", {"Doe, Jane"}}),
                           Json::array({"DELEGATED-FROM", {"mailto:a@b.de"}})}),
              "mailto:j@x.de"),
         "ATTENDEE;CN=\"Doe, Jane\";DELEGATED-FROM=\"mailto:a@b.de\":mailto:j@x.de"},
        {kept("x_foo", nullptr, "v"), "Ungültige Kalendereigenschaft."},
        {kept("", nullptr, "v"), "Ungültige Kalendereigenschaft."},
        {kept("BEGIN", nullptr, "VTODO"), "Ungültige Kalendereigenschaft."},
        {kept("end", nullptr, "VEVENT"), "Ungültige Kalendereigenschaft."},
        {Json{{"params", nullptr}, {"value", "v"}}, "Ungültige Kalendereigenschaft."},
        {kept("X-FOO", nullptr, "a\nb"), "Ungültige Kalendereigenschaft."},
        {kept("X-FOO", Json::array({Json::array({"X-P", {5}})}), "v"),
         "Ungültiger Kalenderparameter."},
        {kept("X-FOO", Json::array({Json::array({"X P", {"a"}})}), "v"),
         "Ungültiger Kalenderparameter."},
        {kept("X-FOO", Json::array({"X-P"}), "v"), "Ungültiger Kalenderparameter."},
        {kept("X-FOO", Json::array({Json::array({"X-P", {"say \"hi\""}})}), "v"),
         "Ungültiger Kalenderparameter."},
    };
    for (const auto& c : cases) {
        Json e = plain();
        e["icalProperties"] = Json::array({c.property});
        auto r = export_ics(e, std::nullopt, std::nullopt, kNow);
        // No case can pass on the wrong branch: a refused line doesn't match the expected line,
        // and an accepted property never yields the German sentence as a line.
        if (!r) {
            EXPECT_EQ(r.error(), c.expected) << c.property;
            continue;
        }
        auto lines = lines_of(*r);
        EXPECT_TRUE(has_line(lines, c.expected)) << c.property << "\n" << *r;
    }
    Json null_value = plain();
    // Null stands for an empty value, the form the reader gives to a line with nothing after its
    // colon, and is written back as such a line.
    null_value["icalProperties"] = {{{"name", "X-EMPTY"}, {"params", nullptr}, {"value", nullptr}}};
    EXPECT_TRUE(has_line(exported(null_value), "X-EMPTY:"));

    Json e = plain();
    // Two of these properties may stand for the event's people when nothing better is known; the
    // third names something the event holds itself and is left out even in lower case.
    e["icalProperties"] = {kept("ATTENDEE", nullptr, "mailto:old@example.org"),
                           kept("ORGANIZER", nullptr, "mailto:boss@example.org"),
                           kept("dtstart", nullptr, "20250101T000000")};
    auto no_reply = exported(e);
    EXPECT_TRUE(has_line(no_reply, "ATTENDEE:mailto:old@example.org"));
    EXPECT_TRUE(has_line(no_reply, "ORGANIZER:mailto:boss@example.org"));
    EXPECT_FALSE(has_line(no_reply, "dtstart:20250101T000000"));  // never a second start

    // Now there is an organizer member and an answering attendee. The kept ATTENDEE and ORGANIZER
    // lines give way to them, so the reply names one attendee, the person who answers, and one
    // organizer.
    e["organizer"] = "chefin@example.org";
    auto reply = exported(e, "REPLY", ReplyAttendee{"ich@example.org", "ACCEPTED"});
    EXPECT_FALSE(has_line(reply, "ATTENDEE:mailto:old@example.org"));
    EXPECT_FALSE(has_line(reply, "ORGANIZER:mailto:boss@example.org"));
    EXPECT_TRUE(has_line(reply, "ORGANIZER:mailto:chefin@example.org"));
    EXPECT_TRUE(has_line(reply, "ATTENDEE;PARTSTAT=ACCEPTED;RSVP=FALSE:mailto:ich@example.org"));

    // The organizer is valid here, so each failure comes from the attendee. The answer is matched
    // by exact case, and an address needs an @ and may hold no line break.
    EXPECT_EQ(export_error(e, ReplyAttendee{"ich@example.org", "accepted"}), "Ungültige Antwort.");
    EXPECT_EQ(export_error(e, ReplyAttendee{"ich", "ACCEPTED"}), "Ungültige Teilnehmeradresse.");
    EXPECT_EQ(export_error(e, ReplyAttendee{"a@b.de\r\nX:1", "ACCEPTED"}),
              "Ungültige Teilnehmeradresse.");
    // The organizer is checked even without a reply. The samples have no @, a display name, two @,
    // nothing before the @, a semicolon and a space: only a bare address may follow "mailto:".
    for (const char* bad : {"chefin", "Chefin <chefin@example.org>", "a@b@", "@example.org",
                            "chefin@example.org;x", "chef in@example.org"}) {
        Json o = plain();
        o["organizer"] = bad;
        EXPECT_EQ(export_error(o), "Ungültige Organisatoradresse.") << bad;
    }
}

// Lengths are counted in octets and not in characters. A line holds at most 73 octets, the leading
// space of a continuation included, and a break may only fall between whole UTF-8 characters.
TEST(CalendarExport, FoldingNeverSplitsACharacter) {
    Json e = plain();
    e["title"] = std::string(80, 'a');
    auto lines = exported(e);
    // "SUMMARY:" takes 8 of the 73 octets, which leaves 65 for the title. The other 15 of the 80
    // letters follow on the next line behind one space.
    auto at = std::find(lines.begin(), lines.end(), std::string("SUMMARY:").append(65, 'a'));
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*(at + 1), std::string(" ").append(15, 'a'));

    // The boundary from both sides: 73 octets stay on one line, the 74th moves to a second. Each
    // line, folded or not, gets its own CR LF.
    EXPECT_EQ(fold_ics_lines({std::string(73, 'x')}), std::string(73, 'x') + "\r\n");
    EXPECT_EQ(fold_ics_lines({std::string(74, 'x')}), std::string(73, 'x') + "\r\n x\r\n");
    // "ä" would take octets 73 and 74: it moves whole to the next line.
    EXPECT_EQ(fold_ics_lines({std::string(72, 'x') + "\xc3\xa4"}),
              std::string(72, 'x') + "\r\n \xc3\xa4\r\n");
    // Continuation lines hold 72 octets after their space.
    std::string folded = fold_ics_lines({std::string(73 + 72 + 1, 'y')});
    EXPECT_EQ(folded, std::string(73, 'y') + "\r\n " + std::string(72, 'y') + "\r\n y\r\n");
    // Four-octet characters.
    std::string emoji;
    // Thirty characters of four octets make 120. After "SUMMARY:" there is room for 65 octets, so
    // 16 characters (64) fit and the line ends at 72. The other 14 take 56 octets and fit on one
    // continuation line.
    for (int i = 0; i < 30; ++i) emoji += "\xf0\x9f\x93\x85";
    for (const auto& l : lines_of(fold_ics_lines({"SUMMARY:" + emoji}))) {
        EXPECT_LE(l.size(), 73u);
        // Takes off what isn't title text: the space of a continuation line, or the 8 octets of
        // "SUMMARY:" on the first. A remainder when dividing by 4 would mean a split character.
        std::size_t body = l.size() - (l[0] == ' ' ? 1 : 8);
        EXPECT_EQ(body % 4, 0u) << l;
    }
}

// Calls the text and duration helpers directly, where odd input can be given without a calendar
// around it.
TEST(CalendarIcalText, EscapesAndDurations) {
    EXPECT_EQ(unescape_ics_text("Team\\, Runde\\nHeute"), "Team, Runde\nHeute");
    // Reading accepts more than writing produces: a capital N counts as a line break and an
    // escaped colon as a colon. A lone backslash at the end has nothing to escape and is kept.
    EXPECT_EQ(unescape_ics_text("a\\\\b\\;c\\:d\\Ne\\"), "a\\b;c:d\ne\\");
    // The colon stays bare, as text needs no escape for it, and CR LF becomes a single escaped
    // line break.
    EXPECT_EQ(escape_ics_text("a\\b;c,d:e\r\nf"), "a\\\\b\\;c\\,d:e\\nf");

    // A number is the expected length in seconds, a text the expected sentence. P1W2DT3H is 9 days
    // and 3 hours, 777600 + 10800 = 788400. The largest day count accepted is 732. Parts may be
    // missing or repeated (P1D1D adds up to two days), but M before the T, a number without a
    // unit, a unit without a number and a sign are refused. The largest 64-bit number overflows
    // when multiplied into weeks, which has its own sentence; as seconds it fits and fails only
    // the range check.
    const std::pair<const char*, std::variant<std::int64_t, const char*>> cases[] = {
        {"P", 0},
        {"PT1H30M", 5400},
        {"P1W2DT3H", 788400},
        {"P732D", 63244800},
        {"PT15M", 900},
        {"P733D", "Ungültige Kalenderdauer."},
        {"P1M", "Ungültige Kalenderdauer."},
        {"PT5D", "Ungültige Kalenderdauer."},
        {"PT", 0},
        {"P1DT", 86400},
        {"PTH", "Ungültige Kalenderdauer."},
        {"P1", "Ungültige Kalenderdauer."},
        {"-PT5M", "Ungültige Kalenderdauer."},
        {"P1T2H", "Ungültige Kalenderdauer."},
        {"PT99999999999999999999S", "Ungültige Kalenderdauer."},
        {"P9223372036854775807W", "Kalenderdauer zu groß."},
        {"PT9223372036854775807S", "Ungültige Kalenderdauer."},
        {"P1D1D", 172800},
    };
    for (const auto& [text, expected] : cases) {
        auto r = parse_ical_duration(text);
        // The ASSERT in each branch comes first because the value exists only on success and the
        // error only on failure; reading the other one after a mismatch would be invalid.
        if (std::holds_alternative<std::int64_t>(expected)) {
            ASSERT_TRUE(r) << text << ": " << r.error();
            EXPECT_EQ(*r, std::get<std::int64_t>(expected)) << text;
        } else {
            ASSERT_FALSE(r) << text;
            EXPECT_EQ(r.error(), std::get<const char*>(expected)) << text;
        }
    }
}

// Tests the reader below the importer: it yields components, properties and parameters and knows
// nothing about events.
TEST(CalendarIcalReader, ContentLinesParametersAndUnfolding) {
    // Packs several rules into one text: words before the first BEGIN are skipped, a fold falls
    // inside a quoted parameter, one fold uses a tab and one line break is a bare LF, and the
    // second calendar has its name in lower case and LF ends. The two literals around "Doe, " are
    // joined by C++ and aren't a fold.
    const char* text =
        "junk before the calendar\r\n"
        "BEGIN:VCALENDAR\r\n"
        "BEGIN:VEVENT\r\n"
        "ATTENDEE;CN=\"Doe, "
        "Jane\";ROLE=REQ-PARTICIPANT;DELEGATED-TO=\"mailto:a@b\",\"mailto:c@d\r\n"
        " \":mailto:jane@example.org\r\n"
        "X-EMPTY:\r\n"
        "DESCRIPTION:ein\r\n\tzwei\n drei\r\n"
        "END:VEVENT\r\n"
        "END:VCALENDAR\r\n"
        "BEGIN:vcalendar\nEND:VCALENDAR\n";
    auto calendars = read_icalendar(text);
    ASSERT_TRUE(calendars);
    ASSERT_EQ(calendars->size(), 2u);
    const auto& props = (*calendars)[0].components.at(0).properties;
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(props[0].name, "ATTENDEE");
    ASSERT_TRUE(props[0].params);
    ASSERT_EQ(props[0].params->size(), 3u);
    // The comma inside the quotes belongs to the name, so there is one value. In the next check
    // the comma stands between two quoted texts and separates them. The quotes themselves are
    // removed.
    EXPECT_EQ((*props[0].params)[0].values, std::vector<std::string>{"Doe, Jane"});
    EXPECT_EQ((*props[0].params)[2].values, (std::vector<std::string>{"mailto:a@b", "mailto:c@d"}));
    EXPECT_EQ(props[0].value, "mailto:jane@example.org");
    // An empty value and a missing parameter list are both read as absent, which is the null that
    // the stored properties carry.
    EXPECT_FALSE(props[1].value);
    EXPECT_FALSE(props[1].params);
    // Unfolding removes the line break and the one space or tab after it, adding nothing, so the
    // three pieces join without a gap.
    EXPECT_EQ(props[2].value, "einzweidrei");

    // In order: an END that doesn't match the open component, a calendar never closed, an END with
    // nothing open, a line without a colon, an unclosed quote, a quote in the middle of a plain
    // value, an empty parameter name and a space in a property name. Skipping unreadable text is
    // allowed only before the calendar; inside it, one such line fails the whole file.
    for (const char* broken : {
             "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VCALENDAR\r\n",
             "BEGIN:VCALENDAR\r\n",
             "END:VCALENDAR\r\n",
             "BEGIN:VCALENDAR\r\nno colon here\r\nEND:VCALENDAR\r\n",
             "BEGIN:VCALENDAR\r\nX-A;P=\"open:v\r\nEND:VCALENDAR\r\n",
             "BEGIN:VCALENDAR\r\nX-A;P=a\"b:v\r\nEND:VCALENDAR\r\n",
             "BEGIN:VCALENDAR\r\nX-A;=a:v\r\nEND:VCALENDAR\r\n",
             "BEGIN:VCALENDAR\r\nX A:v\r\nEND:VCALENDAR\r\n",
         })
        EXPECT_FALSE(read_icalendar(broken)) << broken;
    std::string deep;
    // A long chain of components that are opened and never closed must come back as an ordinary
    // error.
    for (int i = 0; i < 100; ++i) deep += "BEGIN:X\r\n";
    EXPECT_FALSE(read_icalendar(deep));
}

// Puts finished VEVENT blocks into a calendar. The argument must end in CR LF, because
// END:VCALENDAR is appended right behind it.
std::string calendar(const std::string& vevents) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + vevents +
           "END:VCALENDAR\r\n";
}

// Wraps property lines into an event; the body must end in CR LF for the same reason. The default
// UID is the same for each call, so tests with several events must pass their own or they would
// count as one series.
std::string vevent(const std::string& body, const char* uid = "u1") {
    return std::string("BEGIN:VEVENT\r\nUID:") + uid + "\r\n" + body + "END:VEVENT\r\n";
}

// Imports a file with a single event. The result is still an array. The zone is the fallback for
// times that carry neither a TZID nor a Z.
Result<Json> import_one(const std::string& body, const char* zone = "Europe/Berlin") {
    return import_ics(calendar(vevent(body)), zone);
}

// The import twin of export_error, with the same "ok" for an unexpected success.
std::string import_error(const std::string& text, const char* zone = "Europe/Berlin") {
    auto r = import_ics(text, zone);
    return r ? "ok" : r.error();
}

// Each row gives the time properties and the stored result: local start and end in one zone, the
// name of that zone and the all-day flag.
TEST(CalendarImport, TimesZonesAndDurations) {
    struct Case {
        std::string body;
        const char* start;
        const char* end;
        const char* zone;
        bool all_day;
    };
    // The start decides the zone. A DTEND without a zone follows it, so 10:00 after a UTC start is
    // 10:00 UTC; a DTEND in another zone is converted, so 10:00 in London becomes 11:00 in Berlin.
    // Without an end, a timed event has no length and an all-day one lasts a day. In the New York
    // row nine wall-clock days lead to 12 March 10:00 and three hours to 13:00; adding 788400
    // seconds at once would give 14:00, as the clocks change in between. A trailing Z outweighs a
    // TZID.
    const Case cases[] = {
        {"DTSTART;TZID=Europe/Berlin:20250303T100000\r\nDTEND;TZID=Europe/"
         "Berlin:20250303T110000\r\n",
         "2025-03-03T10:00", "2025-03-03T11:00", "Europe/Berlin", false},
        {"DTSTART:20250303T090000Z\r\nDTEND:20250303T100000\r\n", "2025-03-03T09:00",
         "2025-03-03T10:00", "UTC", false},
        {"DTSTART:20250303T090000\r\n", "2025-03-03T09:00", "2025-03-03T09:00", "Europe/Berlin",
         false},
        {"DTSTART;VALUE=DATE:20250303\r\n", "2025-03-03T00:00", "2025-03-04T00:00", "Europe/Berlin",
         true},
        {"DTSTART;VALUE=DATE:20250303\r\nDTEND;VALUE=DATE:20250306\r\n", "2025-03-03T00:00",
         "2025-03-06T00:00", "Europe/Berlin", true},
        {"DTSTART:20250303T090000\r\nDURATION:PT1H30M\r\n", "2025-03-03T09:00", "2025-03-03T10:30",
         "Europe/Berlin", false},
        {"DTSTART;TZID=Europe/Berlin:20250303T100000\r\nDTEND;TZID=Europe/"
         "London:20250303T100000\r\n",
         "2025-03-03T10:00", "2025-03-03T11:00", "Europe/Berlin", false},
        {"DTSTART;TZID=America/New_York:20250303T100000\r\nDURATION:P1W2DT3H\r\n",
         "2025-03-03T10:00", "2025-03-12T13:00", "America/New_York", false},
        // An hour is an exact hour across the spring change, a day a wall-clock day.
        {"DTSTART;TZID=Europe/Berlin:20250330T013000\r\nDURATION:PT1H\r\n", "2025-03-30T01:30",
         "2025-03-30T03:30", "Europe/Berlin", false},
        {"DTSTART;TZID=Europe/Berlin:20250329T120000\r\nDURATION:P1D\r\n", "2025-03-29T12:00",
         "2025-03-30T12:00", "Europe/Berlin", false},
        {"dtstart;tzid=Asia/Beirut:20250301T080000\r\nDTEND;TZID=Asia/Beirut:20250301T093000\r\n",
         "2025-03-01T08:00", "2025-03-01T09:30", "Asia/Beirut", false},
        {"DTSTART;TZID=Europe/Berlin:2025-03-03T09:00:00Z\r\n", "2025-03-03T09:00",
         "2025-03-03T09:00", "UTC", false},
    };
    for (const auto& c : cases) {
        auto r = import_one(c.body);
        // Stops the test before the next line reads an event out of a failed import.
        ASSERT_TRUE(r) << c.body << ": " << r.error();
        const Json& e = (*r)[0];
        EXPECT_EQ(e["start"], c.start) << c.body;
        EXPECT_EQ(e["end"], c.end) << c.body;
        EXPECT_EQ(e["timezone"], c.zone) << c.body;
        EXPECT_EQ(e["allDay"], c.all_day) << c.body;
    }
}

// Pairs whole files with the exact sentence the import must return. One bad event fails the file;
// the others aren't imported without it.
TEST(CalendarImport, Failures) {
    // Several rows sit right at a limit or tell close cases apart. A missing DTSTART and an empty
    // one give different sentences. 02:30 on 30 March 2025 is skipped by the clocks in Berlin, the
    // fallback zone. A comma at the end of EXDATE adds an empty date. 29 days is one more than the
    // four weeks a reminder may lie ahead. An empty file has no events but isn't damaged, while
    // the byte E9 alone isn't valid UTF-8 and is. The last file is one byte over 10,000,000.
    const std::pair<std::string, const char*> cases[] = {
        {calendar("BEGIN:VEVENT\r\nDTSTART:20250303T090000\r\nEND:VEVENT\r\n"),
         "Ein Kalendertermin hat keine UID."},
        {calendar("BEGIN:VEVENT\r\nUID:\r\nDTSTART:20250303T090000\r\nEND:VEVENT\r\n"),
         "Ein Kalendertermin hat keine UID."},
        {calendar(vevent("SUMMARY:x\r\n")), "Ein Termin hat keinen Beginn."},
        {calendar(vevent("DTSTART:\r\n")), "Kalenderzeit fehlt."},
        {calendar(vevent("DTSTART:morgen\r\n")), "Kalenderzeit ist nicht lesbar."},
        {calendar(vevent("DTSTART:20250303T090000\r\nDTEND;TZID=Mars/Base:20250303T100000\r\n")),
         "Unbekannte Endzeitzone."},
        // Outlook's name for a zone of its own, and a daylight name: no IANA zone, no mapping
        {calendar(vevent("DTSTART;TZID=Customized Time Zone:20250303T090000\r\n"
                         "DTEND;TZID=Europe/Berlin:20250303T100000\r\n")),
         "Unbekannte Zeitzone."},
        {calendar(vevent("DTSTART;TZID=W. Europe Daylight Time:20250303T090000\r\n")),
         kUnknownZoneSentence},
        {calendar(vevent("DTSTART:20250303T090000\r\nDURATION:P1M\r\n")),
         "Ungültige Kalenderdauer."},
        {calendar(vevent("DTSTART:20250303T090000\r\nDURATION:P733D\r\n")),
         "Ungültige Kalenderdauer."},
        {calendar(vevent("DTSTART:20250303T090000\r\nDURATION:P9223372036854775807W\r\n")),
         "Kalenderdauer zu groß."},
        {calendar(vevent("DTSTART:20250303T090000\r\nRRULE:FREQ=DAILY\r\n"
                         "EXDATE;TZID=Mars/Base:20250304T090000\r\n")),
         "Unbekannte Ausnahmezeitzone."},
        {calendar(vevent("DTSTART:20250303T090000\r\nRRULE:FREQ=DAILY\r\n"
                         "EXDATE:20250304T090000,\r\n")),
         "Kalenderzeit fehlt."},
        {calendar(vevent("DTSTART:20250330T023000\r\n")), kGapSentence},
        {calendar(vevent("DTSTART:20250303T090000\r\nDTEND:20250303T080000\r\n")),
         "Ungültige Termindauer."},
        {calendar(vevent("DTSTART:20250303T090000\r\nRRULE:FREQ=SOMETIMES\r\n")),
         "Die Wiederholungsregel ist ungültig."},
        {calendar(vevent("DTSTART:20250303T090000\r\nBEGIN:VALARM\r\nTRIGGER:-P29D\r\n"
                         "END:VALARM\r\n")),
         "Erinnerungen dürfen höchstens vier Wochen vorher liegen."},
        {calendar("BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n"), "Die Datei enthält keine Termine."},
        {"", "Die Datei enthält keine Termine."},
        {calendar("BEGIN:VEVENT\r\nUID:x\r\n"), "Die Kalenderdatei ist beschädigt."},
        {calendar(vevent("DTSTART:20250303T090000\r\nSUMMARY:caf\xe9\r\n")),
         "Die Kalenderdatei ist beschädigt."},
        {std::string(10000001, ' '), "Kalenderdatei überschreitet 10 MB."},
    };
    // The text is cut for the failure message, since one of the files has ten million characters.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(import_error(text), expected) << text.substr(0, 300);
}

// One event carries all the text members, and five alarms of which only some can be used.
TEST(CalendarImport, MembersTextsAndAlarms) {
    // The alarms test which trigger counts. The first lies after the start, the second is an
    // absolute time and the third is unreadable; all three are passed over without failing the
    // import. 90 seconds before gives 1, rounded down to whole minutes, and this is kept rather
    // than the 15 of the last alarm.
    auto r = import_one(
        "DTSTART;TZID=Europe/Berlin:20250303T100000\r\n"
        "SUMMARY:Team\\, Runde\\nHeute\r\n"
        "LOCATION:Raum 3\\; EG\r\n"
        "DESCRIPTION:Bitte\\, pünktlich\r\n"
        "RRULE:FREQ=WEEKLY;COUNT=3\r\n"
        "SEQUENCE:+4\r\n"
        "STATUS:CANCELLED\r\n"
        "ORGANIZER;CN=Chefin:mailto:chefin@example.org\r\n"
        "CATEGORIES:Arbeit,Team\r\n"
        "X-MICROSOFT-CDO-ALLDAYEVENT:FALSE\r\n"
        "BEGIN:VALARM\r\nTRIGGER:PT15M\r\nEND:VALARM\r\n"
        "BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:20250303T080000Z\r\nEND:VALARM\r\n"
        "BEGIN:VALARM\r\nTRIGGER:-PTxM\r\nEND:VALARM\r\n"
        "BEGIN:VALARM\r\nTRIGGER:-PT90S\r\nEND:VALARM\r\n"
        "BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const Json& e = (*r)[0];
    // The id comes from the UID alone, so importing the same event again gives the same id.
    EXPECT_EQ(
        e["id"],
        "bb82030dbc2bcaba32a90bf2e207a84a856fc5f033b77c480836ab6f77f40f19");  // SHA-256 of "u1"
    EXPECT_EQ(e["uid"], "u1");
    EXPECT_EQ(e["title"], "Team, Runde\nHeute");
    EXPECT_EQ(e["location"], "Raum 3; EG");
    EXPECT_EQ(e["notes"], "Bitte, pünktlich");
    EXPECT_EQ(e["rrule"], "FREQ=WEEKLY;COUNT=3");
    // A plus sign in front of the number is accepted.
    EXPECT_EQ(e["sequence"], 4);
    EXPECT_EQ(e["cancelled"], true);
    // The file says nothing of a colour, changed instances or extra dates; the importer fills
    // these members in, so the event has them even when they are empty.
    EXPECT_EQ(e["color"], "blue");
    EXPECT_EQ(e["reminderMinutes"], 1);
    EXPECT_EQ(e["overrides"], Json::object());
    EXPECT_EQ(e["exdates"], Json::array());
    EXPECT_EQ(e["rdates"], Json::array());
    // Properties that have a member of their own aren't repeated here. The rest stay in file order
    // with their raw values: the comma in CATEGORIES doesn't split anything, and "no parameters"
    // is null instead of an empty array.
    EXPECT_EQ(
        e["icalProperties"],
        (Json::array(
            {{{"name", "ORGANIZER"},
              {"params", Json::array({Json::array({"CN", {"Chefin"}})})},
              {"value", "mailto:chefin@example.org"}},
             {{"name", "CATEGORIES"}, {"params", nullptr}, {"value", "Arbeit,Team"}},
             {{"name", "X-MICROSOFT-CDO-ALLDAYEVENT"}, {"params", nullptr}, {"value", "FALSE"}}})));

    // Checks the fallbacks: a negative, unreadable or missing sequence becomes 0. The status is
    // matched by exact case, so "cancelled" cancels nothing. An empty SUMMARY turns into "Termin",
    // and without an alarm the reminder member is absent rather than null.
    for (const auto& [sequence, expected] : std::vector<std::pair<std::string, int>>{
             {"SEQUENCE:-1\r\n", 0}, {"SEQUENCE:abc\r\n", 0}, {"", 0}, {"SEQUENCE:7\r\n", 7}}) {
        auto s =
            import_one("DTSTART:20250303T090000\r\nSTATUS:cancelled\r\nSUMMARY:\r\n" + sequence);
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)[0]["sequence"], expected) << sequence;
        EXPECT_EQ((*s)[0]["cancelled"], false);
        EXPECT_EQ((*s)[0]["title"], "Termin");
        EXPECT_FALSE((*s)[0].contains("reminderMinutes"));
    }
}

// Excluded dates come in six spellings, and each must be turned into the series' own local time to
// match the occurrence it removes.
TEST(CalendarImport, ExcludedAndAddedDates) {
    auto r = import_one(
        "DTSTART;TZID=Europe/Berlin:20250303T100000\r\nRRULE:FREQ=WEEKLY\r\n"
        "EXDATE;TZID=Europe/Berlin:20250310T100000,20250317T100000\r\n"
        "EXDATE:20250324T090000Z\r\n"
        "EXDATE;TZID=America/New_York:20250331T040000\r\n"
        "EXDATE;VALUE=DATE:20250407\r\n"
        "EXDATE;TZID=Europe/Berlin:2025-04-14T08:00:00Z\r\n"
        "RDATE;TZID=Europe/London:20250305T150000\r\n");
    ASSERT_TRUE(r) << r.error();
    const Json& e = (*r)[0];
    // 09:00 UTC on 24 March is 10:00 in Berlin, still on winter time. 04:00 in New York on 31
    // March is 08:00 UTC, again 10:00 in Berlin, now on summer time. The bare date 7 April takes
    // the series' time of day.
    EXPECT_EQ(e["exdates"], (Json{"2025-03-10T10:00", "2025-03-17T10:00", "2025-03-24T10:00",
                                  "2025-03-31T10:00", "2025-04-07T10:00", "2025-04-14T10:00"}));
    // 15:00 in London is 16:00 in Berlin. The braces build an array with one element.
    EXPECT_EQ(e["rdates"], (Json{"2025-03-05T16:00"}));
    // Every one of them removes its occurrence.
    auto occurrences = expand_occurrences(*r, "2025-03-01T00:00:00Z", "2025-04-20T00:00:00Z");
    ASSERT_TRUE(occurrences) << occurrences.error();
    std::vector<std::string> starts;
    for (const Json& o : (*occurrences)["events"]) starts.push_back(o["start"]);
    EXPECT_EQ(starts,
              (std::vector<std::string>{"2025-03-03T10:00:00+01:00", "2025-03-05T16:00:00+01:00"}));
}

// Events with a RECURRENCE-ID are folded into the series with the same UID as overrides, keyed by
// the original start in the series' zone. Expanding the result then proves that the keys match
// real occurrences.
TEST(CalendarImport, ChangedInstancesMergeIntoTheirSeries) {
    std::string series = vevent(
        "DTSTART;TZID=Europe/Berlin:20250303T100000\r\nDTEND;TZID=Europe/Berlin:20250303T110000\r\n"
        "RRULE:FREQ=WEEKLY;COUNT=6\r\nSUMMARY:Jour fixe\r\n",
        "series-1");
    std::string moved = vevent(
        "RECURRENCE-ID;TZID=Europe/Berlin:20250317T100000\r\n"
        "DTSTART;TZID=Europe/Berlin:20250318T120000\r\nDTEND;TZID=Europe/Berlin:20250318T130000\r\n"
        "SUMMARY:Jour fixe (verschoben)\r\nX-NOTE:kept\r\n",
        "series-1");
    // The instance is named in UTC: 09:00 on 24 March is 10:00 in Berlin, and that local time must
    // become the key.
    std::string cancelled =
        vevent("RECURRENCE-ID:20250324T090000Z\r\nDTSTART:20250324T090000Z\r\nSTATUS:CANCELLED\r\n",
               "series-1");
    // Given in New York time: 08:00 there is 13:00 in Berlin.
    std::string elsewhere = vevent(
        "RECURRENCE-ID;TZID=Europe/Berlin:20250331T100000\r\n"
        "DTSTART;TZID=America/New_York:20250331T080000\r\n"
        "DTEND;TZID=America/New_York:20250331T090000\r\n",
        "series-1");
    // It names an instance of a series that the file doesn't contain.
    std::string orphan =
        vevent("RECURRENCE-ID;TZID=Europe/Berlin:20250317T100000\r\nDTSTART:20250318T120000\r\n",
               "no-series");
    // Two changed instances stand before their series, so merging can't rely on the order in the
    // file.
    auto r = import_ics(calendar(moved + cancelled + series + elsewhere + orphan), "Europe/Berlin");
    ASSERT_TRUE(r) << r.error();
    // Five events go in and two come out: the series with its three instances merged, and the one
    // without a series, which stays an event of its own instead of being dropped.
    ASSERT_EQ(r->size(), 2u);
    const Json& s = (*r)[0];
    EXPECT_EQ(s["uid"], "series-1");
    EXPECT_FALSE(s.contains("recurrenceId"));
    ASSERT_EQ(s["overrides"].size(), 3u);
    // A cancelled instance is stored as null, the same mark that the exporter turns into an
    // EXDATE.
    EXPECT_EQ(s["overrides"]["2025-03-24T10:00"], nullptr);
    const Json& o = s["overrides"]["2025-03-17T10:00"];
    // The override spells out the members the instance leaves empty. The exporter fills absent
    // members from the series, so leaving out location, notes or reminder here would make the
    // instance inherit them.
    EXPECT_EQ(
        o, (Json{{"start", "2025-03-18T12:00"},
                 {"end", "2025-03-18T13:00"},
                 {"title", "Jour fixe (verschoben)"},
                 {"location", ""},
                 {"notes", ""},
                 {"reminderMinutes", nullptr},
                 {"icalProperties",
                  Json::array({{{"name", "X-NOTE"}, {"params", nullptr}, {"value", "kept"}}})}}));
    // On 31 March both places are on summer time: 08:00 in New York is 12:00 UTC and 14:00 in
    // Berlin. Start and end are stored in the series' zone, as an override has no zone member
    // here.
    EXPECT_EQ(s["overrides"]["2025-03-31T10:00"]["start"], "2025-03-31T14:00");
    EXPECT_EQ(s["overrides"]["2025-03-31T10:00"]["end"], "2025-03-31T15:00");
    EXPECT_EQ((*r)[1]["uid"], "no-series");

    auto occurrences = expand_occurrences(*r, "2025-03-01T00:00:00Z", "2025-05-01T00:00:00Z");
    ASSERT_TRUE(occurrences) << occurrences.error();
    std::vector<std::string> starts;
    // The filter is needed because the event without a series also falls into the window, at noon
    // on 18 March.
    for (const Json& e : (*occurrences)["events"])
        if (e["uid"] == "series-1") starts.push_back(e["start"]);
    // COUNT=6 gives the Mondays from 3 March to 7 April. The 17th shows up on the 18th at noon,
    // the 24th is gone and the 31st moves to 14:00, so five remain. The offset changes to +02:00
    // after the clocks change on 30 March.
    EXPECT_EQ(starts,
              (std::vector<std::string>{"2025-03-03T10:00:00+01:00", "2025-03-10T10:00:00+01:00",
                                        "2025-03-18T12:00:00+01:00", "2025-03-31T14:00:00+02:00",
                                        "2025-04-07T10:00:00+02:00"}));
}

// Checks the limit on events per file, and that an import depends on nothing but its input.
TEST(CalendarImport, CountsAndRepeatedImports) {
    std::string many;
    // Each event gets its own UID, u0 to u9999, so none is taken for another and exactly 10,000
    // events remain.
    for (int i = 0; i < 10000; ++i)
        many += vevent("DTSTART:20250303T090000\r\n", std::to_string(i).insert(0, 1, 'u').c_str());
    auto ok = import_ics(calendar(many), "UTC");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), 10000u);
    // This one would merge into u1 and leave the result at 10,000 events, yet it is refused: the
    // limit counts the VEVENT blocks in the file and not the events after merging.
    many += vevent("RECURRENCE-ID:20250303T090000\r\nDTSTART:20250303T090000\r\n", "u1");
    EXPECT_EQ(import_error(calendar(many), "UTC"), "Zu viele Kalendertermine.");

    // One text may hold several calendars, and the events of both end up in one result. Importing
    // it twice must give equal events, ids included.
    std::string two = calendar(vevent("DTSTART:20250303T090000\r\n", "a")) +
                      calendar(vevent("DTSTART:20250304T090000\r\n", "b"));
    auto first = import_ics(two, "UTC");
    auto second = import_ics(two, "UTC");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ(*first, *second);
    EXPECT_NE((*first)[0]["id"], (*first)[1]["id"]);
}

// Export and import are tested against each other with an event full of awkward content:
// separators and backslashes in texts, a UNTIL in UTC, a quoted parameter, and a value of 200
// letters plus multi-octet characters that has to be folded.
TEST(CalendarRoundTrip, ExportThenImportKeepsTheEvent) {
    Json e = Json{{"id", "local-1"},
                  {"uid", "round-1@quillmarch"},
                  {"title", "Planung, Teil 1; mit \\ Rückfragen"},
                  {"notes", "Agenda:\n1. Budget\n2. Termine"},
                  {"location", "Zoom: https://example.org/j/1?pwd=a;b,c"},
                  {"start", "2025-03-03T10:00"},
                  {"end", "2025-03-03T11:30"},
                  {"timezone", "Australia/Lord_Howe"},
                  {"rrule", "FREQ=WEEKLY;BYDAY=MO,TH;UNTIL=20250430T000000Z"},
                  {"exdates", {"2025-03-06T10:00"}},
                  {"rdates", {"2025-03-08T09:00"}},
                  {"sequence", 5},
                  {"reminderMinutes", 30},
                  {"overrides",
                   {{"2025-03-10T10:00", nullptr},
                    {"2025-03-13T10:00",
                     {{"start", "2025-03-13T14:00"},
                      {"end", "2025-03-13T15:00"},
                      {"title", "Planung (später)"}}}}},
                  {"icalProperties",
                   Json::array({{{"name", "ATTENDEE"},
                                 {"params", Json::array({Json::array({"CN", {"Doe, Jane"}}),
                                                         Json::array({"PARTSTAT", {"ACCEPTED"}})})},
                                 {"value", "mailto:jane@example.org"}},
                                {{"name", "X-LONG"},
                                 {"params", nullptr},
                                 {"value", std::string(200, 'z') + "äöü€"}}})}};
    auto text = export_ics(e, std::nullopt, std::nullopt, kNow);
    ASSERT_TRUE(text) << text.error();
    // The fallback zone differs on purpose from the event's Australia/Lord_Howe, so the zone can
    // only have come out of the file.
    auto back = import_ics(*text, "Europe/Berlin");
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 1u);
    const Json& b = (*back)[0];
    // Leaves out the members that change on the way: the id, which is derived from the UID on
    // import, and the exdates and overrides, which are checked separately below.
    for (const char* key : {"uid", "title", "notes", "location", "start", "end", "timezone",
                            "rrule", "rdates", "sequence", "reminderMinutes"})
        EXPECT_EQ(b[key], e[key]) << key;
    // A deleted instance travels as an EXDATE and comes back as one.
    EXPECT_EQ(b["exdates"], (Json{"2025-03-06T10:00", "2025-03-10T10:00"}));
    // Of the two overrides only the changed instance is left, as the deleted one has moved to the
    // exdates.
    EXPECT_EQ(b["overrides"].size(), 1u);
    EXPECT_EQ(b["overrides"]["2025-03-13T10:00"]["start"], "2025-03-13T14:00");
    EXPECT_EQ(b["overrides"]["2025-03-13T10:00"]["title"], "Planung (später)");
    EXPECT_EQ(b["icalProperties"], e["icalProperties"]);

    // A second trip changes nothing more.
    auto text2 = export_ics(b, std::nullopt, std::nullopt, kNow);
    ASSERT_TRUE(text2) << text2.error();
    auto back2 = import_ics(*text2, "Europe/Berlin");
    ASSERT_TRUE(back2) << back2.error();
    // Whole results can be compared this time. The id already comes from the UID and the deletion
    // is already an exdate, so the first import has brought the event into a form that a further
    // trip leaves alone.
    EXPECT_EQ(*back2, *back);

    // Has neither uid nor timezone: the id travels as UID, and bare dates need no zone. The
    // exclusive end, 15 July, must come back without being moved by a day.
    Json all_day = {{"id", "d"},
                    {"title", "Urlaub"},
                    {"allDay", true},
                    {"start", "2025-07-01T00:00"},
                    {"end", "2025-07-15T00:00"}};
    auto day_text = export_ics(all_day, std::nullopt, std::nullopt, kNow);
    ASSERT_TRUE(day_text);
    auto day_back = import_ics(*day_text, "Europe/Berlin");
    ASSERT_TRUE(day_back) << day_back.error();
    EXPECT_EQ((*day_back)[0]["start"], "2025-07-01T00:00");
    EXPECT_EQ((*day_back)[0]["end"], "2025-07-15T00:00");
    EXPECT_EQ((*day_back)[0]["allDay"], true);
}

// Files shaped like those that other calendar programs write: VTIMEZONE blocks, folded lines,
// vendor properties, lower-case names, LF line ends.
TEST(CalendarImport, FilesFromOtherPrograms) {
    // The blocks inside VTIMEZONE have a DTSTART and an RRULE of their own, which must not be
    // taken for an event's. The description is folded in the middle of a link.
    const char* web_calendar =
        "BEGIN:VCALENDAR\r\n"
        "PRODID:-//Web Calendar//Export 1.0//EN\r\n"
        "VERSION:2.0\r\n"
        "CALSCALE:GREGORIAN\r\n"
        "METHOD:PUBLISH\r\n"
        "X-WR-CALNAME:Arbeit\r\n"
        "X-WR-TIMEZONE:Europe/Berlin\r\n"
        "BEGIN:VTIMEZONE\r\n"
        "TZID:Europe/Berlin\r\n"
        "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
        "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
        "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
        "END:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\n"
        "DTSTART;TZID=Europe/Berlin:20250310T093000\r\n"
        "DTEND;TZID=Europe/Berlin:20250310T100000\r\n"
        "RRULE:FREQ=WEEKLY;WKST=MO;UNTIL=20250630T215959Z;BYDAY=MO\r\n"
        "EXDATE;TZID=Europe/Berlin:20250421T093000\r\n"
        "DTSTAMP:20250301T120000Z\r\n"
        "UID:7kq1c2abcdef@web.example\r\n"
        "CREATED:20250201T100000Z\r\n"
        "DESCRIPTION:Wöchentliche Abstimmung. Einwahl: https://meet.example/abc-def\r\n"
        " -ghi\\nPIN: 1234\r\n"
        "LAST-MODIFIED:20250301T110000Z\r\n"
        "LOCATION:\r\n"
        "SEQUENCE:1\r\n"
        "STATUS:CONFIRMED\r\n"
        "SUMMARY:Wochenstart\r\n"
        "TRANSP:OPAQUE\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:This is an event reminder\r\n"
        "TRIGGER:-P0DT0H10M0S\r\nEND:VALARM\r\n"
        "END:VEVENT\r\n"
        "END:VCALENDAR\r\n";
    auto web = import_ics(web_calendar, "Europe/Berlin");
    ASSERT_TRUE(web) << web.error();
    ASSERT_EQ(web->size(), 1u);
    EXPECT_EQ((*web)[0]["notes"],
              "Wöchentliche Abstimmung. Einwahl: https://meet.example/abc-def-ghi\nPIN: 1234");
    // The trigger spells out zero days, hours and seconds around its ten minutes.
    EXPECT_EQ((*web)[0]["reminderMinutes"], 10);
    EXPECT_EQ((*web)[0]["exdates"], (Json{"2025-04-21T09:30"}));
    // Collects only the names, to show what is kept: DTSTAMP, STATUS, SEQUENCE and the empty
    // LOCATION leave nothing behind, and neither do the X-WR lines, which belong to the calendar
    // and not to the event.
    Json names = Json::array();
    for (const Json& p : (*web)[0]["icalProperties"]) names.push_back(p["name"]);
    EXPECT_EQ(names, (Json{"CREATED", "LAST-MODIFIED", "TRANSP"}));

    // Uses bare LF line ends and folds the attendee's address within the word "mailto". The names
    // in quotes contain commas.
    const char* desktop_client =
        "BEGIN:VCALENDAR\n"
        "VERSION:2.0\n"
        "PRODID:-//Desktop Mail//Calendar 12.0//DE\n"
        "BEGIN:VEVENT\n"
        "UID:040000008200E00074C5B7101A82E00800000000\n"
        "SUMMARY;LANGUAGE=de-DE:Quartalsgespräch\n"
        "DTSTART;VALUE=DATE:20250401\n"
        "DTEND;VALUE=DATE:20250402\n"
        "CLASS:PUBLIC\n"
        "PRIORITY:5\n"
        "X-MICROSOFT-CDO-BUSYSTATUS:FREE\n"
        "X-MICROSOFT-CDO-ALLDAYEVENT:TRUE\n"
        "ORGANIZER;CN=\"Müller, Anna\":mailto:anna.mueller@example.com\n"
        "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=\"Schmidt, Ben\":ma\n"
        " ilto:ben.schmidt@example.com\n"
        "BEGIN:VALARM\n"
        "TRIGGER:-PT1080M\n"
        "ACTION:DISPLAY\n"
        "DESCRIPTION:Reminder\n"
        "END:VALARM\n"
        "END:VEVENT\n"
        "END:VCALENDAR\n";
    auto desktop = import_ics(desktop_client, "Europe/Vienna");
    ASSERT_TRUE(desktop) << desktop.error();
    const Json& d = (*desktop)[0];
    EXPECT_EQ(d["allDay"], true);
    // A bare date names no zone, so the event takes the fallback passed to the import.
    EXPECT_EQ(d["timezone"], "Europe/Vienna");
    EXPECT_EQ(d["title"], "Quartalsgespräch");
    EXPECT_EQ(d["reminderMinutes"], 1080);
    // Index 5 because five properties are kept before it: CLASS, PRIORITY, the two X-MICROSOFT
    // ones and ORGANIZER. CN is the fourth parameter, after ROLE, PARTSTAT and RSVP.
    const Json& attendee = d["icalProperties"].at(5);
    EXPECT_EQ(attendee["value"], "mailto:ben.schmidt@example.com");
    EXPECT_EQ(attendee["params"].at(3), (Json::array({"CN", {"Schmidt, Ben"}})));
    // Written back, the quoted names stay whole.
    auto text = export_ics(d, std::nullopt, std::nullopt, kNow);
    ASSERT_TRUE(text) << text.error();
    auto back = import_ics(*text, "Europe/Vienna");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)[0]["icalProperties"], d["icalProperties"]);

    // Property and parameter names are in lower case. The fold comes directly after "X-TITLE=", so
    // that value begins on the next line, and the property's value has a colon of its own.
    const char* phone_export =
        "BEGIN:VCALENDAR\r\n"
        "VERSION:2.0\r\n"
        "PRODID:-//Phone//Calendar 17.1//DE\r\n"
        "BEGIN:VEVENT\r\n"
        "uid:6B29FC40-CA47-1067-B31D-00DD010662DA\r\n"
        "dtstart;tzid=America/Santiago:20240907T220000\r\n"
        "duration:PT4H\r\n"
        "summary:Nachtwanderung\r\n"
        "X-APPLE-TRAVEL-ADVISORY-BEHAVIOR:AUTOMATIC\r\n"
        "X-APPLE-STRUCTURED-LOCATION;VALUE=URI;X-ADDRESS=\"Cerro San Cristóbal, "
        "Santiago\";X-TITLE=\r\n"
        " Cerro:geo:-33.42,-70.63\r\n"
        "END:VEVENT\r\n"
        "END:VCALENDAR\r\n";
    auto phone = import_ics(phone_export, "Europe/Berlin");
    ASSERT_TRUE(phone) << phone.error();
    const Json& p = (*phone)[0];
    // 22:00 plus four hours across the skipped midnight ends at 03:00 local time.
    EXPECT_EQ(p["start"], "2024-09-07T22:00");
    EXPECT_EQ(p["end"], "2024-09-08T03:00");
    EXPECT_EQ(p["timezone"], "America/Santiago");
    // The travel advisory and the location are kept. The lower-case uid, dtstart, duration and
    // summary were recognised, or they would be counted here too.
    ASSERT_EQ(p["icalProperties"].size(), 2u);
    // The value starts after the first colon outside quotes; the one behind "geo" is part of it.
    EXPECT_EQ(p["icalProperties"][1]["value"], "geo:-33.42,-70.63");
}

// Outlook and Exchange write Windows zone names in TZID; each is read as the IANA zone that
// CLDR names for it, and only IANA names are stored.
TEST(CalendarImport, WindowsZoneNamesFromOutlook) {
    const char* outlook =
        "BEGIN:VCALENDAR\r\n"
        "PRODID:-//Microsoft Corporation//Outlook 16.0 MIMEDIR//EN\r\n"
        "VERSION:2.0\r\n"
        "METHOD:PUBLISH\r\n"
        "BEGIN:VTIMEZONE\r\n"
        "TZID:W. Europe Standard Time\r\n"
        "BEGIN:STANDARD\r\nDTSTART:16011028T030000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0200\r\n"
        "TZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nTZOFFSETFROM:+0100\r\n"
        "TZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n"
        "END:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\n"
        "UID:040000008200E00074C5B7101A82E0080000000010\r\n"
        "SUMMARY;LANGUAGE=de-DE:Jour fixe\r\n"
        "DTSTART;TZID=W. Europe Standard Time:20250303T100000\r\n"
        "DTEND;TZID=\"W. Europe Standard Time\":20250303T110000\r\n"
        "RRULE:FREQ=WEEKLY;COUNT=4;BYDAY=MO\r\n"
        // 01:00 in Los Angeles is 10:00 in Berlin on 10 March (the US already on summer time)
        "EXDATE;TZID=Pacific Standard Time:20250310T020000\r\n"
        "RDATE;TZID=Pacific Standard Time:20250305T010000\r\n"
        "END:VEVENT\r\n"
        "BEGIN:VEVENT\r\n"
        "UID:040000008200E00074C5B7101A82E0080000000010\r\n"
        "RECURRENCE-ID;TZID=W. Europe Standard Time:20250317T100000\r\n"
        "DTSTART;TZID=Romance Standard Time:20250317T120000\r\n"
        "DTEND;TZID=Romance Standard Time:20250317T130000\r\n"
        "SUMMARY:Jour fixe (verschoben)\r\n"
        "END:VEVENT\r\n"
        "END:VCALENDAR\r\n";
    // Vienna has the same clock as Berlin, so the times alone would look right even if the
    // fallback had been used. The check on the zone name below is what tells them apart.
    auto r = import_ics(outlook, "Europe/Vienna");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const Json& e = (*r)[0];
    EXPECT_EQ(e["timezone"], "Europe/Berlin");
    EXPECT_EQ(e["start"], "2025-03-03T10:00");
    EXPECT_EQ(e["end"], "2025-03-03T11:00");
    // 02:00 Pacific time on 10 March is 09:00 UTC, since the US is on summer time by then, and
    // 10:00 in Berlin. For the added date on 5 March it is still winter time there, so 01:00 gives
    // the same 09:00 UTC.
    EXPECT_EQ(e["exdates"], (Json{"2025-03-10T10:00"}));
    EXPECT_EQ(e["rdates"], (Json{"2025-03-05T10:00"}));
    // The instance names a different zone than its series, but one whose clock agrees with
    // Berlin's on that day, so 12:00 stays 12:00.
    EXPECT_EQ(e["overrides"], (Json{{"2025-03-17T10:00",
                                     {{"start", "2025-03-17T12:00"},
                                      {"end", "2025-03-17T13:00"},
                                      {"title", "Jour fixe (verschoben)"},
                                      {"location", ""},
                                      {"notes", ""},
                                      {"reminderMinutes", nullptr},
                                      {"icalProperties", Json::array()}}}}));
    // Written out again, the file names the IANA zone.
    auto text = export_ics(e, std::nullopt, std::nullopt, kNow);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("DTSTART;TZID=Europe/Berlin:20250303T100000"), std::string::npos);
    // Searches the whole text, so a Windows name left in any property would be found, not just one
    // at the start time.
    EXPECT_EQ(text->find("Standard Time"), std::string::npos);
}

}  // namespace
}  // namespace quill::calendar
