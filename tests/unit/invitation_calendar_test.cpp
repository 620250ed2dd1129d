/*
 * Builds iCalendar texts in memory, runs them through the invitation reader and compares the
 * resulting JSON. The builders nest: event() text goes into calendar(), and that text goes through
 * read(), which starts with an empty scan, so the cases share no state. The tests pin exact keys,
 * value types and German messages, so a changed wording in the reader fails here. Doubts about a
 * single event are expected in its "warnings", while an unreadable calendar or a reached item
 * limit is expected in the scan's "issues".
 */
#include "invitations/invitation_calendar.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using nlohmann::json;
using quill::invitation_calendar::parse_itip_method;
using quill::invitation_calendar::read_invitation_calendar;
using quill::invitations::InvitationScan;

// Passed in with each read and expected back unchanged in the "source" of items and issues alike.
constexpr std::string_view kSource = "Mailinhalt \u203A invite.ics";
// This text and the next belong to scan.issues. Both appear together when the fault strikes before
// any calendar was read completely.
constexpr std::string_view kBroken =
    "Kalenderdaten erkannt, aber die Datei ist unvollständig oder fehlerhaft.";
constexpr std::string_view kNoCalendar =
    "Kalenderdatei erkannt, aber kein gültiger Kalender gelesen.";
// From here on the messages belong to an item's "warnings". Their order is fixed: UID, start,
// mismatch, unknown method, as the last case of KindMethodAndWarnings checks.
constexpr std::string_view kNoUid =
    "Termin-ID fehlt; eine spätere Zuordnung zu Änderungen ist nicht sicher möglich.";
constexpr std::string_view kNoStart = "Der Beginn fehlt oder ist nicht lesbar.";
constexpr std::string_view kMismatch = "Die Terminart im Mailkopf widerspricht der Kalenderdatei.";
constexpr std::string_view kUnknown =
    "Diese Art von Terminnachricht wird noch nicht vollständig unterstützt.";

// The header is the method named by the mail itself. std::nullopt and an empty string are
// different inputs: for a calendar without METHOD the first gives "PUBLISH", the second an unknown
// method with a warning.
InvitationScan read(const std::string& text, std::optional<std::string> header = std::nullopt) {
    InvitationScan scan;
    read_invitation_calendar(scan, text, kSource, header);
    return scan;
}

// An empty method leaves the METHOD line out altogether, which is how the tests reach the fallback
// to the header. inner must be empty or end with a line break, because END:VCALENDAR is appended
// directly.
std::string calendar(const std::string& inner, const std::string& method = "REQUEST") {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\n";
    if (!method.empty()) text += "METHOD:" + method + "\r\n";
    return text + inner + "END:VCALENDAR\r\n";
}

// An empty uid leaves the UID line out. body needs its own closing line break, or END:VEVENT would
// run into the last property.
std::string event(const std::string& body, const std::string& uid = "u-1") {
    std::string text = "BEGIN:VEVENT\r\n";
    if (!uid.empty()) text += "UID:" + uid + "\r\n";
    return text + body + "END:VEVENT\r\n";
}

// A std::string rather than a string_view, so that kStart + "..." compiles in the tests.
const std::string kStart = "DTSTART;TZID=Europe/Berlin:20240318T100000\r\n";

// An issue names the format as "ICS/VCS", whereas an item carries the one that was recognised,
// "ICS" or "VCS".
json issue(std::string_view message) {
    return {{"source", kSource}, {"format", "ICS/VCS"}, {"message", message}};
}

TEST(InvitationCalendar, OneRequestWithEveryMember) {
    // Several rules meet in this one event: "+2" is a valid sequence, the first ORGANIZER wins
    // over the second, mailto: is removed in either case, and a quoted CN keeps its comma but
    // loses the quotes. "\\," in the literal is a backslash and a comma in the calendar, read back
    // as a plain comma.
    InvitationScan scan = read(calendar(
        event(kStart + "DTEND;TZID=Europe/Berlin:20240318T110000\r\n"
                       "SEQUENCE:+2\r\n"
                       "SUMMARY:Projektstart\\, Teil 1\\nRaum 4\r\n"
                       "LOCATION:Raum 4\r\n"
                       "DESCRIPTION:Bitte\\;pünktlich\\\\\r\n"
                       "DURATION:PT1H\r\n"
                       "ORGANIZER;CN=Eva:mailto:eva@example.net\r\n"
                       "ORGANIZER;CN=Zweite:mailto:zwei@example.net\r\n"
                       "ATTENDEE;CN=\"Max, M.\";PARTSTAT=NEEDS-ACTION:MAILTO:max@example.de\r\n"
                       "ATTENDEE:anna@example.de\r\n")));
    EXPECT_TRUE(scan.issues.empty()) << scan.issues.dump();
    ASSERT_EQ(scan.items.size(), 1u);
    // The comparison covers the whole object, so a member added to the reader's output fails here
    // until it is listed. The kind is "update" despite METHOD:REQUEST because the sequence is
    // above 0. "recurrence" is present with empty values even though the event does not repeat.
    const json expected = {
        {"kind", "update"},
        {"method", "REQUEST"},
        {"uid", "u-1"},
        {"sequence", 2},
        {"title", "Projektstart, Teil 1\nRaum 4"},
        {"location", "Raum 4"},
        {"description", "Bitte;pünktlich\\"},
        {"start",
         {{"value", "2024-03-18T10:00:00"}, {"timezone", "Europe/Berlin"}, {"allDay", false}}},
        {"end",
         {{"value", "2024-03-18T11:00:00"}, {"timezone", "Europe/Berlin"}, {"allDay", false}}},
        {"duration", "PT1H"},
        {"organizer", {{"address", "eva@example.net"}, {"name", "Eva"}, {"status", ""}}},
        {"attendees",
         {{{"address", "max@example.de"}, {"name", "Max, M."}, {"status", "NEEDS-ACTION"}},
          {{"address", "anna@example.de"}, {"name", ""}, {"status", ""}}}},
        {"recurrence",
         {{"rule", ""},
          {"dates", json::array()},
          {"excluded", json::array()},
          {"instance", nullptr},
          {"range", ""},
          {"recurring", false}}},
        {"warnings", json::array()},
        {"source", kSource},
        {"format", "ICS"}};
    EXPECT_EQ(scan.items[0], expected) << scan.items[0].dump(2);
}

TEST(InvitationCalendar, KindMethodAndWarnings) {
    struct Case {
        std::string text;
        std::optional<std::string> header;
        std::string kind, method;
        // Held as json so that a case can expect null, the result for a SEQUENCE that is absent or
        // unreadable.
        json sequence;
        json warnings;
    };
    // The largest sequence is 4294967295; one more, a minus sign or a leading blank gives null,
    // and the kind then stays "request" as for 0. METHOD in the calendar wins over the header,
    // which is only compared with it, regardless of case. A cancelled STATUS overrides the kind
    // but not the method, and with X-NEU it also removes the unknown-method warning. A missing or
    // unreadable start is no warning for REPLY and DECLINECOUNTER.
    const Case cases[] = {
        {calendar(event(kStart + "SEQUENCE:0\r\n")), std::nullopt, "request", "REQUEST", 0,
         json::array()},
        {calendar(event(kStart + "SEQUENCE:1\r\n")), std::nullopt, "update", "REQUEST", 1,
         json::array()},
        {calendar(event(kStart + "SEQUENCE:-1\r\n")), std::nullopt, "request", "REQUEST", nullptr,
         json::array()},
        {calendar(event(kStart + "SEQUENCE:4294967295\r\n")), std::nullopt, "update", "REQUEST",
         4294967295u, json::array()},
        {calendar(event(kStart + "SEQUENCE:4294967296\r\n")), std::nullopt, "request", "REQUEST",
         nullptr, json::array()},
        {calendar(event(kStart + "SEQUENCE: 3\r\n")), std::nullopt, "request", "REQUEST", nullptr,
         json::array()},
        {calendar(event(kStart + "STATUS:cancelled\r\n")), std::nullopt, "cancel", "REQUEST",
         nullptr, json::array()},
        {calendar(event(kStart), "CANCEL"), "request", "cancel", "CANCEL", nullptr, {kMismatch}},
        {calendar(event(kStart), "REQUEST"), "request", "request", "REQUEST", nullptr,
         json::array()},
        // without METHOD the header's method counts, also an empty one
        {calendar(event(kStart), ""), "counter", "counter", "COUNTER", nullptr, json::array()},
        {calendar(event(kStart), ""), "", "unknown", "", nullptr, {kUnknown}},
        {calendar(event(kStart), ""), std::nullopt, "publish", "PUBLISH", nullptr, json::array()},
        {calendar(event(""), "REPLY"), std::nullopt, "reply", "REPLY", nullptr, json::array()},
        {calendar(event(""), "REQUEST"), std::nullopt, "request", "REQUEST", nullptr, {kNoStart}},
        {calendar(event("DTSTART:gestern\r\n"), "DECLINECOUNTER"), std::nullopt, "declineCounter",
         "DECLINECOUNTER", nullptr, json::array()},
        {calendar(event(kStart), "X-NEU"), std::nullopt, "unknown", "X-NEU", nullptr, {kUnknown}},
        {calendar(event(kStart + "STATUS:CANCELLED\r\n"), "X-NEU"), std::nullopt, "cancel", "X-NEU",
         nullptr, json::array()},
        {calendar(event(kStart, ""), "add"), std::nullopt, "update", "ADD", nullptr, {kNoUid}},
        {calendar(event("", ""), "X-NEU"),
         "request",
         "unknown",
         "X-NEU",
         nullptr,
         {kNoUid, kNoStart, kMismatch, kUnknown}},
    };
    for (const Case& c : cases) {
        InvitationScan scan = read(c.text, c.header);
        // Has to be an ASSERT, because the next line indexes items[0]. A failure ends the test, so
        // later cases do not run.
        ASSERT_EQ(scan.items.size(), 1u) << c.text;
        const json& item = scan.items[0];
        EXPECT_EQ(item["kind"], c.kind) << c.text;
        EXPECT_EQ(item["method"], c.method) << c.text;
        EXPECT_EQ(item["sequence"], c.sequence) << c.text;
        EXPECT_EQ(item["warnings"], c.warnings) << c.text;
    }
}

TEST(InvitationCalendar, MethodTable) {
    // The lookup itself is exact: lower case or a trailing blank gives "unknown". Reading "add" as
    // ADD above therefore depends on the reader changing the case before the lookup.
    const std::pair<const char*, const char*> table[] = {
        {"REQUEST", "request"}, {"ADD", "update"},
        {"CANCEL", "cancel"},   {"REPLY", "reply"},
        {"PUBLISH", "publish"}, {"COUNTER", "counter"},
        {"REFRESH", "refresh"}, {"DECLINECOUNTER", "declineCounter"},
        {"", "unknown"},        {"request", "unknown"},
        {"REQUEST ", "unknown"}};
    for (const auto& [method, kind] : table)
        EXPECT_EQ(parse_itip_method(method, 0), kind) << method;
    // The second argument is the sequence. A value above 0 turns a REQUEST into an update, but a
    // CANCEL stays a cancel.
    EXPECT_EQ(parse_itip_method("REQUEST", 7), "update");
    EXPECT_EQ(parse_itip_method("CANCEL", 7), "cancel");
}

TEST(InvitationCalendar, VCalendarWithSoftBreaksAndACharset) {
    // as a phone writes it: LF only, quoted-printable in Latin-1 with soft line breaks
    std::string text =
        "BEGIN:VCALENDAR\n"
        "VERSION:1.0\n"
        "BEGIN:VEVENT\n"
        "UID:vcs-1\n"
        "DTSTART:20240318T090000Z\n"
        "DESCRIPTION;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Gr=FC=DFe aus M=\n"
        "=FCnchen, bis =\n"
        "bald\n"
        "END:VEVENT\n"
        "END:VCALENDAR\n";
    InvitationScan scan = read(text);
    EXPECT_TRUE(scan.issues.empty()) << scan.issues.dump();
    ASSERT_EQ(scan.items.size(), 1u);
    EXPECT_EQ(scan.items[0]["format"], "VCS");
    // Joining has to come before the text is split into properties, since "bald" alone has no
    // colon and would count as a broken line. "M=" and "=FCnchen" become "M=FCnchen"; FC is ü and
    // DF is ß in Latin-1, and the result is UTF-8. The blank before the second "=" survives as the
    // one before "bald".
    EXPECT_EQ(scan.items[0]["description"], "Grüße aus München, bis bald");
    EXPECT_EQ(scan.items[0]["start"]["value"], "2024-03-18T09:00:00Z");
    EXPECT_EQ(scan.items[0]["start"]["timezone"], "UTC");
    EXPECT_EQ(scan.items[0]["method"], "PUBLISH");

    // "=" at a line end without quoted-printable in the name part is no soft break
    InvitationScan plain = read(calendar(event(kStart + "SUMMARY:a=b=\r\nX-NEXT:1\r\n")));
    ASSERT_EQ(plain.items.size(), 1u);
    // Had the break been joined, the title would read "a=bX-NEXT:1".
    EXPECT_EQ(plain.items[0]["title"], "a=b=");
}

TEST(InvitationCalendar, NamesInAnyCaseFoldingAndMarks) {
    // Covers two byte order marks in a row, bare CR next to CRLF, and a last line without a line
    // break. The marks stand in a literal of their own because a hex escape takes in all hex
    // digits that follow, and "begin" starts with two of them.
    std::string text =
        "\xEF\xBB\xBF\xEF\xBB\xBF"
        "begin:vcalendar\r"
        "method:request\r"
        "begin:vevent\r\n"
        "uid:klein\r\n"
        "dtstart;tzid=Europe/Berlin:20240318T100000\r\n"
        "summary:lang\r\n"
        "  und gefaltet\r\n"
        "\tweiter\r\n"
        "x-microsoft-cdo-alldayevent:true\r\n"
        "dtend;value=date:20240319\r\n"
        "end:vevent\r\n"
        "end:vcalendar";
    InvitationScan scan = read(text);
    EXPECT_TRUE(scan.issues.empty()) << scan.issues.dump();
    ASSERT_EQ(scan.items.size(), 1u);
    const json& item = scan.items[0];
    EXPECT_EQ(item["uid"], "klein");
    EXPECT_EQ(item["kind"], "request");
    // Unfolding removes exactly one blank or tab per continuation line. The second blank before
    // "und" is therefore text, while "weiter" joins without a gap.
    EXPECT_EQ(item["title"], "lang und gefaltetweiter");
    // the all-day hint marks date-times as all day; they stay date-times
    EXPECT_EQ(
        item["start"],
        (json{{"value", "2024-03-18T10:00:00"}, {"timezone", "Europe/Berlin"}, {"allDay", true}}));
    // A DTEND given as a date keeps the bare date and gets no zone, unlike the date-time start.
    EXPECT_EQ(item["end"], (json{{"value", "2024-03-19"}, {"timezone", ""}, {"allDay", true}}));
}

TEST(InvitationCalendar, Recurrence) {
    InvitationScan scan = read(calendar(
        event(kStart + "RRULE:FREQ=WEEKLY;COUNT=3\r\n"
                       "RDATE:20240101T100000,20240108T100000\r\n"
                       "EXDATE;TZID=Europe/Berlin:20240325T100000\r\n"
                       "exdate:20240401T100000\r\n"
                       "RECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20240325T100000\r\n"
                       "RECURRENCE-ID:20240401T100000\r\n")));
    ASSERT_EQ(scan.items.size(), 1u);
    // RDATE and EXDATE stay raw: one entry per line, with a comma list left as a single string for
    // the later step to split. Only RECURRENCE-ID is converted to the shape of a start time. Its
    // first line wins and also supplies the range.
    EXPECT_EQ(
        scan.items[0]["recurrence"],
        (json{
            {"rule", "FREQ=WEEKLY;COUNT=3"},
            {"dates", {{{"value", "20240101T100000,20240108T100000"}, {"timezone", ""}}}},
            {"excluded",
             {{{"value", "20240325T100000"}, {"timezone", "Europe/Berlin"}},
              {{"value", "20240401T100000"}, {"timezone", ""}}}},
            {"instance",
             {{"value", "2024-03-25T10:00:00"}, {"timezone", "Europe/Berlin"}, {"allDay", false}}},
            {"range", "THISANDFUTURE"},
            {"recurring", true}}));

    // an RDATE alone, or a RECURRENCE-ID alone, makes an event recurring; an EXDATE does not
    for (const auto& [line, recurring] : {std::pair{"RDATE:20240101T100000\r\n", true},
                                          std::pair{"RECURRENCE-ID:20240101T100000\r\n", true},
                                          std::pair{"EXDATE:20240101T100000\r\n", false}}) {
        InvitationScan one = read(calendar(event(kStart + line)));
        ASSERT_EQ(one.items.size(), 1u);
        EXPECT_EQ(one.items[0]["recurrence"]["recurring"], recurring) << line;
    }
}

// Outlook writes Windows zone names; every TZID is read as the IANA zone CLDR names for it, and
// a name that is neither stays as written.
TEST(InvitationCalendar, WindowsZoneNames) {
    // The zone name has to be translated on each of these properties separately. It may contain
    // blanks and a dot, with or without quotes around it.
    InvitationScan scan =
        read(calendar(event("DTSTART;TZID=W. Europe Standard Time:20240318T100000\r\n"
                            "DTEND;TZID=\"W. Europe Standard Time\":20240318T110000\r\n"
                            "RRULE:FREQ=WEEKLY;COUNT=3\r\n"
                            "RDATE;TZID=Pacific Standard Time:20240319T020000\r\n"
                            "EXDATE;TZID=Customized Time Zone:20240325T100000\r\n"
                            "RECURRENCE-ID;TZID=Romance Standard Time:20240401T100000\r\n")));
    ASSERT_EQ(scan.items.size(), 1u);
    const json& item = scan.items[0];
    EXPECT_EQ(item["start"]["timezone"], "Europe/Berlin");
    EXPECT_EQ(item["end"]["timezone"], "Europe/Berlin");
    // Only the zone name changes; the time text is not shifted.
    EXPECT_EQ(item["recurrence"]["dates"],
              (json{{{"value", "20240319T020000"}, {"timezone", "America/Los_Angeles"}}}));
    EXPECT_EQ(item["recurrence"]["excluded"],
              (json{{{"value", "20240325T100000"}, {"timezone", "Customized Time Zone"}}}));
    EXPECT_EQ(item["recurrence"]["instance"]["timezone"], "Europe/Paris");
    // UTC stays UTC, though Windows also has a zone of that name
    InvitationScan utc = read(calendar(event("DTSTART;TZID=UTC:20240318T100000\r\n")));
    ASSERT_EQ(utc.items.size(), 1u);
    EXPECT_EQ(utc.items[0]["start"]["timezone"], "UTC");
}

TEST(InvitationCalendar, AttendeesStopAtTwoHundred) {
    std::string attendees;
    for (int i = 0; i < 201; ++i) {
        attendees += "ATTENDEE:mailto:p" + std::to_string(i) + "@example.de\r\n";
    }
    // The addresses run from p0 to p200. The first 200 are kept, so index 199 holds p199 and p200
    // is dropped.
    InvitationScan scan = read(calendar(event(kStart + attendees)));
    ASSERT_EQ(scan.items.size(), 1u);
    ASSERT_EQ(scan.items[0]["attendees"].size(), 200u);
    EXPECT_EQ(scan.items[0]["attendees"][199]["address"], "p199@example.de");
}

TEST(InvitationCalendar, SeveralCalendarsAndEvents) {
    // Four events give three items: the UID "a" in the second calendar repeats one from the first
    // and is skipped. The VTODO between the events is passed over without an issue.
    std::string two = calendar(event(kStart, "a") + "BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n" +
                               event(kStart, "b")) +
                      calendar(event(kStart, "c") + event(kStart, "a"));
    InvitationScan scan = read(two);
    EXPECT_TRUE(scan.issues.empty());
    ASSERT_EQ(scan.items.size(), 3u);
    EXPECT_EQ(scan.items[0]["uid"], "a");
    EXPECT_EQ(scan.items[1]["uid"], "b");
    EXPECT_EQ(scan.items[2]["uid"], "c");

    // only 101 calendars of one text are read, whatever follows them
    std::string many;
    // Of the 102 events n0 to n101, the first 100 become items and n100 raises the limit message.
    // The stray END:VCALENDAR adds no second issue because reading has stopped before it.
    for (int i = 0; i < 102; ++i) many += calendar(event(kStart, "n" + std::to_string(i)));
    InvitationScan capped = read(many + "END:VCALENDAR\r\n");
    EXPECT_EQ(capped.items.size(), 100u);
    EXPECT_EQ(capped.issues.size(), 1u);  // the 101st item meets the item limit
    EXPECT_EQ(capped.issues[0]["message"],
              "Weitere Termine vorhanden: Die Vorschau zeigt höchstens 100 Termine pro Mail.");
}

TEST(InvitationCalendar, UnreadableTextsKeepWhatCameBefore) {
    // a fault in the second calendar: the first one's item stays
    InvitationScan later = read(calendar(event(kStart, "first")) +
                                "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VCALENDAR\r\n");
    ASSERT_EQ(later.items.size(), 1u);
    EXPECT_EQ(later.items[0]["uid"], "first");
    // Only one issue, as a calendar had already been read; kNoCalendar would be added if there
    // were none.
    EXPECT_EQ(later.issues, json::array({issue(kBroken)}));

    // a fault in the first calendar, or no calendar at all
    const std::pair<std::string, json> cases[] = {
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n",
         json::array({issue(kBroken), issue(kNoCalendar)})},
        {"BEGIN:VCALENDAR\r\nkeine Zeile\r\nEND:VCALENDAR\r\n",
         json::array({issue(kBroken), issue(kNoCalendar)})},
        {"", json::array({issue(kNoCalendar)})},
        {"Nur Text, kein Kalender.\r\n", json::array({issue(kNoCalendar)})},
        {"BEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\n", json::array({issue(kNoCalendar)})},
    };
    // The first two texts open a calendar and then fail, by a missing end or a line without a
    // colon, and give both issues. The others never open one, not even the bare VEVENT, and give
    // only kNoCalendar.
    for (const auto& [text, issues] : cases) {
        InvitationScan scan = read(text);
        EXPECT_TRUE(scan.items.empty()) << text;
        EXPECT_EQ(scan.issues, issues) << text;
    }
}

TEST(InvitationCalendar, LongSoftBreakRunsAreJoined) {
    // a name part without ":" that keeps asking for soft breaks: joined in one pass
    std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nX-A;ENCODING=QUOTED-PRINTABLE=\r\n";
    // Looking through the growing name part again for each of the 400,000 breaks would take
    // quadratic time. No limit is asserted, so a regression shows only as a very slow run.
    for (int i = 0; i < 400'000; ++i) text += "=\r\n";
    text += ":wert\r\nUID:lang\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    InvitationScan scan = read(text);
    ASSERT_EQ(scan.items.size(), 1u) << scan.issues.dump();
    EXPECT_EQ(scan.items[0]["uid"], "lang");
}

}  // namespace
