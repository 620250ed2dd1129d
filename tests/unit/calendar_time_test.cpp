// Local times in IANA zones, iCalendar date-time values, and the checks of events and calendars.
#include <gtest/gtest.h>

#include "calendar/calendar.hpp"

namespace quill::calendar {
namespace {

// Checks how names become zones, how local and iCalendar times become instants, and which events,
// lists and default calendars are accepted, mostly by tables that put an input beside its expected
// result. The small helpers fold success and failure into one string, so a single comparison
// covers both the value and the refusal sentence. Placements are turned into UTC text first,
// because local text cannot tell the two passes of a repeated hour apart. The tests share no state
// and may run in any order.
CalendarZone zone(const char* name) {
    auto z = zone_by_name(name);
    EXPECT_TRUE(z.has_value()) << name;
    return *z;
}

// The instant as UTC text, to compare placements exactly.
std::string utc(const ZonedTime& t) {
    return format_rfc3339(zoned(t.instant, zone("UTC")));
}

TEST(CalendarZones, NamesAreLookedUpExactly) {
    // An empty name is not an error but stands for the default zone; the refusals below therefore
    // concern only texts that are not empty.
    EXPECT_EQ(zone_by_name("")->name, "Europe/Berlin");
    EXPECT_TRUE(zone_by_name("UTC"));
    EXPECT_TRUE(zone_by_name("Europe/Kiev"));  // a link name
    EXPECT_TRUE(zone_by_name("America/Santiago"));
    // No case folding, no trimming and no mapping of Windows zone names: anything but the exact
    // name is unknown, and so is a text shaped like a file path.
    EXPECT_FALSE(zone_by_name("europe/berlin"));
    EXPECT_FALSE(zone_by_name(" Europe/Berlin"));
    EXPECT_FALSE(zone_by_name("Europe/Atlantis"));
    EXPECT_FALSE(zone_by_name("../../etc/passwd"));
    EXPECT_FALSE(zone_by_name("W. Europe Standard Time"));

    // A zone that is null, a number, an empty text or an object counts as not given and falls back
    // to Berlin. Only a non-empty text that names no zone, as in the case after the loop, is an
    // error.
    for (const Json& missing : {Json(nullptr), Json(12), Json(""), Json::object()}) {
        Json event = {{"timezone", missing}};
        auto z = event_zone(event);
        ASSERT_TRUE(z) << missing;
        EXPECT_EQ(z->name, "Europe/Berlin");
    }
    auto bad = event_zone(Json{{"timezone", "europe/berlin"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), kUnknownZoneSentence);
}

// Because expected holds either the UTC text or the sentence, a time wrongly accepted and one
// wrongly refused both show up as a plain text difference.
struct Placement {
    const char* zone;
    const char* local;
    const char* expected;  // UTC text, or the sentence
};

// A local time that the clock skips is refused, not moved. One that occurs twice is placed at its
// first pass.
TEST(CalendarLocalTime, GapsAndRepeatedHoursInSeveralZones) {
    // Berlin 02:30 on 2024-10-27 occurs at 00:30 and at 01:30 UTC, and the table expects 00:30.
    // Lord Howe 01:45 on 2024-04-07 occurs at 14:45 and, after the half-hour change, at 15:15 UTC;
    // again the earlier one is expected.
    const Placement cases[] = {
        // Europe/Berlin: 02:00 -> 03:00 on 2024-03-31, 03:00 -> 02:00 on 2024-10-27
        {"Europe/Berlin", "2024-03-31T02:30", kGapSentence},
        {"Europe/Berlin", "2024-03-31T03:00", "2024-03-31T01:00:00+00:00"},
        {"Europe/Berlin", "2024-03-31T01:59", "2024-03-31T00:59:00+00:00"},
        {"Europe/Berlin", "2024-10-27T02:30", "2024-10-27T00:30:00+00:00"},
        {"Europe/Berlin", "2024-10-27T03:00", "2024-10-27T02:00:00+00:00"},
        // America/Santiago: 24:00 -> 01:00 on 2024-09-08, 00:00 -> 23:00 on 2024-04-07
        {"America/Santiago", "2024-09-08T00:00", kGapSentence},
        {"America/Santiago", "2024-09-08T00:59", kGapSentence},
        {"America/Santiago", "2024-09-08T01:00", "2024-09-08T04:00:00+00:00"},
        {"America/Santiago", "2024-04-06T23:30", "2024-04-07T02:30:00+00:00"},
        // Australia/Lord_Howe: half-hour changes, 02:00 -> 02:30 and 02:00 -> 01:30
        {"Australia/Lord_Howe", "2024-10-06T02:15", kGapSentence},
        {"Australia/Lord_Howe", "2024-10-06T02:30", "2024-10-05T15:30:00+00:00"},
        {"Australia/Lord_Howe", "2024-04-07T01:45", "2024-04-06T14:45:00+00:00"},
        // Asia/Beirut: midnight skipped on the last Sunday of March
        {"Asia/Beirut", "2024-03-31T00:30", kGapSentence},
        {"Asia/Beirut", "2024-10-26T23:30", "2024-10-26T20:30:00+00:00"},
        // Beyond the stored transitions the zone's rule still applies.
        {"Europe/Berlin", "2038-03-28T02:30", kGapSentence},
        {"Europe/Berlin", "2038-07-01T12:00", "2038-07-01T10:00:00+00:00"},
        {"Europe/Berlin", "2100-03-28T02:30", kGapSentence},
        {"Europe/Berlin", "2100-10-31T02:30", "2100-10-31T00:30:00+00:00"},
        {"Europe/Berlin", "2100-12-24T18:00", "2100-12-24T17:00:00+00:00"},
        {"America/Santiago", "2100-09-05T00:30", kGapSentence},
    };
    for (const auto& c : cases) {
        auto t = parse_local_time(c.local, zone(c.zone));
        std::string got = t ? utc(*t) : t.error();
        EXPECT_EQ(got, c.expected) << c.zone << " " << c.local;
    }
}

TEST(CalendarLocalTime, AcceptedAndRefusedForms) {
    auto berlin = zone("Europe/Berlin");
    // A text with Z or an offset already fixes the instant, so the zone plays no part and
    // 02:30+02:00 passes on the day of the gap: it is 00:30 UTC. In the same way
    // 10:00:00.250-03:30 becomes 13:30:00.250. Without an offset the time is read in Berlin; 10:00
    // in May is 08:00 UTC.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00"},
        {"2024-05-01t10:00:00z", "2024-05-01T10:00:00+00:00"},
        {"2024-05-01 12:00:00+02:00", "2024-05-01T10:00:00+00:00"},
        {"2024-05-01T10:00:00.250-03:30", "2024-05-01T13:30:00.250+00:00"},
        {"2024-03-31T02:30:00+02:00", "2024-03-31T00:30:00+00:00"},  // no gap on this path
        {"2024-05-01T10:00:30", "2024-05-01T08:00:30+00:00"},
        {"2024-05-01T10:00", "2024-05-01T08:00:00+00:00"},
        {"2024-05-01T10:00 ", kBadTimeSentence},
        {"2024-05-01", kBadTimeSentence},
        {"10:00", kBadTimeSentence},
        {"2024-02-30T10:00", kBadTimeSentence},
        {"2024-05-01T24:00", kBadTimeSentence},
        {"2024-5-01T10:00", kBadTimeSentence},
        {"2024-05-01T10:00:00+24:00", kBadTimeSentence},
        {"", kBadTimeSentence},
    };
    for (const auto& [text, expected] : cases) {
        auto t = parse_local_time(text, berlin);
        std::string got = t ? format_rfc3339(zoned(t->instant, zone("UTC"))) : t.error();
        EXPECT_EQ(got, expected) << text;
    }
    // The result is expressed in the zone passed in, not in that of the text: 10:00 UTC shows as
    // 12:00+02:00. The minute form drops both the seconds and the offset.
    auto summer = parse_local_time("2024-05-01T10:00:00Z", berlin);
    EXPECT_EQ(format_rfc3339(*summer), "2024-05-01T12:00:00+02:00");
    EXPECT_EQ(format_local_minute(*summer), "2024-05-01T12:00");
}

TEST(CalendarLocalTime, LocalZoneIsAccepted) {
    auto t = parse_local_time("2024-05-01T10:00:00Z", CalendarZone::system_local());
    ASSERT_TRUE(t);
    // 2024-05-01T10:00:00Z in seconds since 1970. The Z makes the number independent of the zone
    // of the machine that runs the test.
    EXPECT_EQ(t->instant.seconds, 1714557600);
}

TEST(CalendarIcalDateTime, Table) {
    struct Case {
        const char* value;
        const char* zone;
        // The flag can only add: a bare date is all day even when it is false, and true marks a
        // value with a time as all day as well.
        bool all_day;
        Json expected;
    };
    // A Z or an offset wins over the zone argument and gives UTC, so 10:00+02:00 becomes
    // 08:00:00Z. Otherwise the zone name is handed through without a look-up, as "Not/Checked"
    // shows, and a bare date drops it. A value that cannot be read gives null; a lower-case z is
    // one of them here, although parse_local_time() accepts it.
    const Case cases[] = {
        {"20240501",
         "Europe/Berlin",
         false,
         {{"value", "2024-05-01"}, {"timezone", ""}, {"allDay", true}}},
        {"20240501T100000Z",
         "Europe/Berlin",
         false,
         {{"value", "2024-05-01T10:00:00Z"}, {"timezone", "UTC"}, {"allDay", false}}},
        {"20240501T1000",
         "",
         true,
         {{"value", "2024-05-01T10:00:00"}, {"timezone", ""}, {"allDay", true}}},
        {"20240501T100000",
         "Not/Checked",
         false,
         {{"value", "2024-05-01T10:00:00"}, {"timezone", "Not/Checked"}, {"allDay", false}}},
        {"2024-05-01T10:00:00+02:00",
         "Europe/Berlin",
         false,
         {{"value", "2024-05-01T08:00:00Z"}, {"timezone", "UTC"}, {"allDay", false}}},
        {"20240501T100000z", "", false, nullptr},
        {"20240230", "", false, nullptr},
        {"2024050", "", false, nullptr},
        {"20240501T10", "", false, nullptr},
        {"", "", false, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ical_datetime(c.value, c.zone, c.all_day), c.expected) << c.value;
}

// Sets no timezone, so the times are read in Berlin. The tests on clock changes rely on that.
Json timed(const char* start, const char* end) {
    return Json{{"id", "e1"}, {"title", "Termin"}, {"start", start}, {"end", end}};
}

// Runs the check of a single event, which is more lenient about the form of the times than
// check_list().
std::string check(const Json& event) {
    auto r = validate_event(event);
    return r ? "ok" : r.error();
}

std::string check_list(const Json& events) {
    auto r = validate_calendar_events(events);
    return r ? "ok" : r.error();
}

TEST(CalendarEventCheck, TimesDurationsAndReminders) {
    // Start and end may be equal for a timed event. For an all-day event the same times are
    // refused, as its end has to lie after its start.
    Json e = timed("2025-03-01T10:00", "2025-03-01T10:00");
    EXPECT_EQ(check(e), "ok");
    e["allDay"] = true;
    EXPECT_EQ(check(e), "Ungültige Termindauer.");
    e["allDay"] = "true";  // only the literal true counts
    EXPECT_EQ(check(e), "ok");

    EXPECT_EQ(check(timed("2025-03-01T10:00", "2025-03-01T09:59")), "Ungültige Termindauer.");
    // 732 days exactly (2025-03-01 + 732 days = 2027-03-03), in UTC to keep it exact.
    Json longest = timed("2025-03-01T10:00", "2027-03-03T10:00");
    longest["timezone"] = "UTC";
    EXPECT_EQ(check(longest), "ok");
    // One minute over the limit is refused, and below even one nanosecond: the comparison is made
    // on the full precision and not on whole days or seconds.
    longest["end"] = "2027-03-03T10:01";
    EXPECT_EQ(check(longest), "Ungültige Termindauer.");
    longest["end"] = "2027-03-03T10:00:00.000000001Z";
    EXPECT_EQ(check(longest), "Ungültige Termindauer.");

    EXPECT_EQ(check(timed("2024-03-31T02:30", "2024-03-31T04:00")), kGapSentence);
    // The start is fine and only the end falls into the gap, so both ends are checked on their
    // own.
    EXPECT_EQ(check(timed("2024-03-31T01:00", "2024-03-31T02:15")), kGapSentence);
    // Both times are bad in different ways; the sentence for the start shows that it is read
    // first.
    EXPECT_EQ(check(timed("morgen", "2024-03-31T02:15")), kBadTimeSentence);
    Json lower = timed("2025-03-01T10:00", "2025-03-01T11:00");
    lower["timezone"] = "europe/berlin";
    EXPECT_EQ(check(lower), kUnknownZoneSentence);

    // Four weeks are 28 * 24 * 60 = 40320 minutes, and that value itself still passes. There is
    // only an upper limit: negative, fractional, null and text values are not refused.
    for (const auto& [minutes, expected] : std::vector<std::pair<Json, const char*>>{
             {40320, "ok"},
             {40321, "Erinnerungen dürfen höchstens vier Wochen vorher liegen."},
             {-5, "ok"},
             {12.5, "ok"},
             {nullptr, "ok"},
             {"viel", "ok"}}) {
        Json r = timed("2025-03-01T10:00", "2025-03-01T11:00");
        r["reminderMinutes"] = minutes;
        EXPECT_EQ(check(r), expected) << minutes;
    }
    EXPECT_EQ(check(Json(5)), kBadTimeSentence);
}

TEST(CalendarEventCheck, Overrides) {
    struct Case {
        Json value;
        bool all_day;
        const char* expected;
    };
    // An override is either null or an object with start and end, and a missing start is reported
    // before a missing end. The order rule is that of the event: equal times pass unless the event
    // is all day.
    const Case cases[] = {
        {nullptr, false, "ok"},
        {7, false, "Beginn der Ausnahme fehlt."},
        {Json{{"end", "2025-03-08T11:00"}}, false, "Beginn der Ausnahme fehlt."},
        {Json{{"start", "2025-03-08T10:00"}}, false, "Ende der Ausnahme fehlt."},
        {Json{{"start", "2025-03-08T10:00"}, {"end", "2025-03-08T10:00"}}, false, "ok"},
        {Json{{"start", "2025-03-08T00:00"}, {"end", "2025-03-08T00:00"}}, true,
         "Ungültige Serienausnahme."},
        {Json{{"start", "2025-03-08T10:00"}, {"end", "2025-03-08T09:00"}}, false,
         "Ungültige Serienausnahme."},
        {Json{{"start", "2025-03-30T02:30"}, {"end", "2025-03-30T04:00"}}, false, kGapSentence},
        // No duration limit for a moved instance.
        {Json{{"start", "2025-03-08T10:00"}, {"end", "2029-03-08T10:00"}}, false, "ok"},
    };
    for (const auto& c : cases) {
        // Midnight to midnight is valid both as a timed and as an all-day event, so the base event
        // passes in every case and the answer comes from the override.
        Json e = timed("2025-03-01T00:00", "2025-03-02T00:00");
        e["rrule"] = "FREQ=WEEKLY";
        e["allDay"] = c.all_day;
        e["overrides"] = {{"2025-03-08T00:00", c.value}};
        EXPECT_EQ(check(e), c.expected) << c.value;
    }
    Json bad_key = timed("2025-03-01T10:00", "2025-03-01T11:00");
    // The value null would be accepted, so the refusal comes from the key, which has to be a
    // readable time.
    bad_key["overrides"] = {{"8. März", nullptr}};
    EXPECT_EQ(check(bad_key), kBadTimeSentence);
    Json many = timed("2025-03-01T10:00", "2025-03-01T11:00");
    many["overrides"] = Json::object();
    // None of the keys k0 to k10000 is a time, yet the answer is about their number: the count is
    // checked before the first key is read.
    for (int i = 0; i < 10001; ++i)
        many["overrides"][std::to_string(i).insert(0, 1, 'k')] = nullptr;
    EXPECT_EQ(check(many), "Zu viele Serienausnahmen.");
    Json not_object = timed("2025-03-01T10:00", "2025-03-01T11:00");
    // Overrides that are no object are ignored, unlike a value inside the object, which must be
    // null or an object.
    not_object["overrides"] = "keine";
    EXPECT_EQ(check(not_object), "ok");
}

TEST(CalendarListCheck, TitlesFormsAndLimits) {
    EXPECT_EQ(check_list(Json::array()), "ok");
    EXPECT_EQ(check_list(Json::object()), "Ungültiger Kalender.");
    EXPECT_EQ(check_list(nullptr), "Ungültiger Kalender.");
    // An element that is no object gets the sentence for bad times, not the one for a bad
    // calendar.
    EXPECT_EQ(check_list(Json::array({5})), kBadTimeSentence);

    auto with_title = [](Json title) {
        Json e = timed("2025-03-01T10:00", "2025-03-01T11:00");
        e["title"] = std::move(title);
        return Json::array({e});
    };
    EXPECT_EQ(check_list(with_title(std::string(1000, 'a'))), "ok");
    // The length counts before trimming: 998 letters and two spaces make 1000 and pass, 999 and
    // two make 1001 and fail. Trimming only decides whether anything is left, and there U+3000 and
    // U+00A0 count as blank too.
    EXPECT_EQ(check_list(with_title(std::string(998, 'a') + "  ")), "ok");
    EXPECT_EQ(check_list(with_title(std::string(999, 'a') + "  ")), "Ungültiger Termintitel.");
    EXPECT_EQ(check_list(with_title("   ")), "Ungültiger Termintitel.");
    EXPECT_EQ(check_list(with_title("\u3000\u00a0\t")), "Ungültiger Termintitel.");
    EXPECT_EQ(check_list(with_title(nullptr)), "Ungültiger Termintitel.");
    EXPECT_EQ(check_list(with_title("Ä")), "ok");

    // The list wants times in minute form without seconds or offset, which validate_event() alone
    // does not demand. Both start and end are held to it.
    Json seconds = timed("2025-03-01T10:00:00", "2025-03-01T11:00");
    EXPECT_EQ(check(seconds), "ok");
    EXPECT_EQ(check_list(Json::array({seconds})), kBadTimeSentence);
    EXPECT_EQ(check_list(Json::array({timed("2025-03-01T10:00", "2025-03-01T11:00:00Z")})),
              kBadTimeSentence);

    // Unknown fields do not make an event invalid, whatever they contain.
    Json unknown = timed("2025-03-01T10:00", "2025-03-01T11:00");
    unknown["x-later"] = {{"nested", true}};
    EXPECT_EQ(check_list(Json::array({unknown})), "ok");

    Json many = Json::array();
    for (int i = 0; i < 10001; ++i) many.push_back(timed("2025-03-01T10:00", "2025-03-01T11:00"));
    EXPECT_EQ(check_list(many), "Kalender ist zu groß.");
    // Dropping one of the 10,001 events leaves exactly 10,000, the largest number accepted.
    many.erase(many.size() - 1);
    EXPECT_EQ(check_list(many), "ok");

    Json big = timed("2025-03-01T10:00", "2025-03-01T11:00");
    // A single event is enough here: besides the number of events the size of the calendar is
    // limited, with the same sentence.
    big["notes"] = std::string(10000000, 'x');
    EXPECT_EQ(check_list(Json::array({big})), "Kalender ist zu groß.");
}

TEST(CalendarDefaultChoice, LocalOrConnectedCaldav) {
    Json sources =
        Json::array({{{"id", "a"}, {"kind", "ical"}}, {{"id", "b"}, {"kind", "caldav"}}});
    // "local" needs no entry among the sources and is accepted even with an empty list.
    auto local = check_default_calendar("local", Json::array());
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, (Json{{"id", "local"}}));
    EXPECT_TRUE(check_default_calendar("b", sources));
    const char* refused =
        "Bitte einen verbundenen CalDAV-Kalender oder den Quillmarch-Kalender wählen.";
    // A known subscription and an unknown id get the same sentence, and "Local" counts as an
    // unknown id because case matters. Values that are no text get a different one.
    EXPECT_EQ(check_default_calendar("a", sources).error(), refused);
    EXPECT_EQ(check_default_calendar("Local", sources).error(), refused);
    EXPECT_EQ(check_default_calendar(nullptr, sources).error(), "Ungültiger Standardkalender.");
    EXPECT_EQ(check_default_calendar(3, sources).error(), "Ungültiger Standardkalender.");
}

}  // namespace
}  // namespace quill::calendar
