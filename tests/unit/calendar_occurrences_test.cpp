// The occurrences of a calendar within a range: windows, overrides, clock changes, limits, order.
#include <gtest/gtest.h>

#include "calendar/calendar.hpp"

namespace quill::calendar {
namespace {

// Builds a single event without a rule; tests add rrule, overrides and flags to the result. A time
// without an offset is read in `zone`, while one ending in Z names its instant itself.
Json event(const char* id, const char* start, const char* end, const char* zone = "Europe/Berlin") {
    return Json{{"id", id}, {"title", id}, {"start", start}, {"end", end}, {"timezone", zone}};
}

// Success becomes the text "ok", so one comparison checks either that a call passes or which
// sentence it fails with.
std::string run_error(const Json& calendar, const char* from, const char* to) {
    auto r = expand_occurrences(calendar, from, to);
    return r ? "ok" : r.error();
}

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. After
// an error the test goes on with a null value, so further failures may follow the first.
Json run(const Json& calendar, const char* from, const char* to) {
    auto r = expand_occurrences(calendar, from, to);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json();
}

// "start/end" of every occurrence.
std::vector<std::string> spans(const Json& answer) {
    std::vector<std::string> out;
    // Keeps the order of the answer, so comparing the spans checks the order of the events as well
    // as their times.
    for (const Json& o : answer["events"])
        out.push_back(o["start"].get<std::string>() + "/" + o["end"].get<std::string>());
    return out;
}

TEST(CalendarOccurrences, RangeAndCalendarChecks) {
    const char* range = "Bitte einen Kalenderzeitraum bis zu 120 Tagen wählen.";
    Json empty = Json::array();
    // An empty range and a reversed one get the same sentence as one that is too long.
    EXPECT_EQ(run_error(empty, "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z"), range);
    EXPECT_EQ(run_error(empty, "2024-05-02T00:00:00Z", "2024-05-01T00:00:00Z"), range);
    // 1 May to 29 August is exactly 120 days (31 + 30 + 31 + 28), still allowed; one millisecond
    // more is refused in the next check.
    EXPECT_EQ(run_error(empty, "2024-05-01T00:00:00Z", "2024-08-29T00:00:00Z"), "ok");
    EXPECT_EQ(run_error(empty, "2024-05-01T00:00:00Z", "2024-08-29T00:00:00.001Z"), range);
    // A range bound needs an offset, because there is no event zone to read it in.
    EXPECT_EQ(run_error(empty, "2024-05-01T00:00", "2024-05-02T00:00:00Z"),
              "Ungültiger Kalenderzeitraum.");
    EXPECT_EQ(run_error(empty, "2024-05-01T00:00:00Z", "morgen"), "Ungültiger Kalenderzeitraum.");
    // The calendar must be an array; even an empty object is refused.
    EXPECT_EQ(run_error(Json::object(), "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"),
              "Ungültiger Kalender.");
    EXPECT_EQ(run(empty, "2024-04-24T22:00:00.000Z", "2024-05-02T00:00:00Z"),
              (Json{{"events", Json::array()}, {"limited", false}}));
    // One faulty event ends the operation; a cancelled faulty one does not.
    Json bad = event("x", "2024-05-01T10:00", "2024-05-01T09:00");
    // The event ends an hour before it starts. The error replaces the whole answer instead of
    // leaving out the one event.
    EXPECT_EQ(run_error(Json::array({bad}), "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"),
              "Ungültige Termindauer.");
    // The cancelled flag has to be looked at before the duration, otherwise the same event would
    // still fail here.
    bad["cancelled"] = true;
    EXPECT_EQ(run(Json::array({bad}), "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z")["events"],
              Json::array());
}

TEST(CalendarOccurrences, WindowEdges) {
    const char* from = "2024-05-01T10:00:00Z";
    const char* to = "2024-05-01T12:00:00Z";
    // An event is in when it overlaps the window: it starts before `to` and ends after `from`.
    // Touching `from` is not enough, so 09:00 to 10:00 is out, but an event of no length exactly
    // at `from` is in. `to` itself is outside, even for an event of no length.
    const std::pair<Json, bool> cases[] = {
        {event("across", "2024-05-01T09:00:00Z", "2024-05-01T11:00:00Z"), true},
        {event("ends-at-from", "2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z"), false},
        {event("zero-at-from", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"), true},
        {event("zero-at-to", "2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"), false},
        {event("starts-at-to", "2024-05-01T12:00:00Z", "2024-05-01T13:00:00Z"), false},
    };
    for (const auto& [e, expected] : cases)
        EXPECT_EQ(run(Json::array({e}), from, to)["events"].size(), expected ? 1u : 0u) << e["id"];
}

TEST(CalendarOccurrences, WeeklySeriesAcrossTheSpringChange) {
    // A Monday six days before Berlin changes its clocks on 30 March. The wall-clock time must
    // stay at 10:00, so the instant moves from 09:00Z to 08:00Z.
    Json weekly = event("w", "2025-03-24T10:00", "2025-03-24T11:00");
    weekly["rrule"] = "FREQ=WEEKLY";
    weekly["x-unknown"] = 1;
    Json answer = run(Json::array({weekly}), "2025-03-20T00:00:00Z", "2025-04-08T00:00:00Z");
    EXPECT_EQ(spans(answer),
              (std::vector<std::string>{"2025-03-24T10:00:00+01:00/2025-03-24T11:00:00+01:00",
                                        "2025-03-31T10:00:00+02:00/2025-03-31T11:00:00+02:00",
                                        "2025-04-07T10:00:00+02:00/2025-04-07T11:00:00+02:00"}));
    const Json& second = answer["events"][1];
    // The key of an instance is its planned local start without an offset, the same form that
    // overrides use.
    EXPECT_EQ(second["occurrence"], "2025-03-31T10:00");
    EXPECT_EQ(second["rrule"], "FREQ=WEEKLY");
    // Fields the expansion does not know are carried into each instance unchanged.
    EXPECT_EQ(second["x-unknown"], 1);
    EXPECT_EQ(second["id"], "w");
    EXPECT_FALSE(answer["limited"].get<bool>());

    // 22:00 to 06:00 on the night of the change lasts seven hours, and so do later instances.
    Json night = event("n", "2025-03-29T22:00", "2025-03-30T06:00");
    // The first night runs from 21:00Z to 04:00Z. Instances take over this elapsed time, not the
    // wall-clock end: 5 April 22:00+02:00 is 20:00Z, and seven hours later it is 03:00Z, or 05:00
    // local.
    night["rrule"] = "FREQ=WEEKLY;COUNT=2";
    EXPECT_EQ(spans(run(Json::array({night}), "2025-03-29T00:00:00Z", "2025-04-10T00:00:00Z")),
              (std::vector<std::string>{"2025-03-29T22:00:00+01:00/2025-03-30T06:00:00+02:00",
                                        "2025-04-05T22:00:00+02:00/2025-04-06T05:00:00+02:00"}));
}

TEST(CalendarOccurrences, AllDaySeriesKeepLocalMidnights) {
    Json daily = event("d", "2025-03-29T00:00", "2025-03-30T00:00");
    // All-day length is counted in local days, unlike the timed night series above. 30 March has
    // only 23 hours in Berlin; adding a fixed 24 would end the second instance at 01:00 on 31
    // March.
    daily["allDay"] = true;
    daily["rrule"] = "FREQ=DAILY;COUNT=2";
    EXPECT_EQ(spans(run(Json::array({daily}), "2025-03-28T00:00:00Z", "2025-04-02T00:00:00Z")),
              (std::vector<std::string>{"2025-03-29T00:00:00+01:00/2025-03-30T00:00:00+01:00",
                                        "2025-03-30T00:00:00+01:00/2025-03-31T00:00:00+02:00"}));

    // Santiago skips midnight on 2024-09-08: a Saturday all-day series cannot end there.
    Json saturday = event("s", "2024-08-31T00:00", "2024-09-01T00:00", "America/Santiago");
    saturday["allDay"] = true;
    saturday["rrule"] = "FREQ=WEEKLY";
    // The range takes in Saturday 7 September, whose end would be the missing midnight.
    EXPECT_EQ(run_error(Json::array({saturday}), "2024-09-01T00:00:00Z", "2024-09-20T00:00:00Z"),
              "Ungültige ganztägige Serienzeit.");
    // This range ends before 7 September, so only 31 August is expanded and the impossible end is
    // never met.
    EXPECT_EQ(run_error(Json::array({saturday}), "2024-08-01T00:00:00Z", "2024-09-05T00:00:00Z"),
              "ok");
}

TEST(CalendarOccurrences, Overrides) {
    Json weekly = event("w", "2025-03-03T10:00", "2025-03-03T11:00");
    weekly["rrule"] = "FREQ=WEEKLY;COUNT=4";
    // Keys are planned local starts. Null removes that instance, an object replaces fields of it,
    // and both still use up COUNT: of 3, 10, 17 and 24 March, three remain.
    weekly["overrides"] = {
        {"2025-03-10T10:00", nullptr},
        {"2025-03-17T10:00",
         {{"start", "2025-03-18T12:00"}, {"end", "2025-03-18T13:30"}, {"title", "Verschoben"}}},
    };
    Json answer = run(Json::array({weekly}), "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z");
    EXPECT_EQ(spans(answer),
              (std::vector<std::string>{"2025-03-03T10:00:00+01:00/2025-03-03T11:00:00+01:00",
                                        "2025-03-18T12:00:00+01:00/2025-03-18T13:30:00+01:00",
                                        "2025-03-24T10:00:00+01:00/2025-03-24T11:00:00+01:00"}));
    EXPECT_EQ(answer["events"][1]["title"], "Verschoben");
    // The moved instance keeps the key of its planned start, so it can still be matched to its
    // override.
    EXPECT_EQ(answer["events"][1]["occurrence"], "2025-03-17T10:00");

    // An instance whose key lies before the range but that moved into it is shown.
    Json moved = weekly;
    // The series itself ends on 24 March, so the moved instance is the only one that can appear in
    // a range starting on 1 April.
    moved["overrides"] = {
        {"2025-03-03T10:00", {{"start", "2025-04-02T09:00"}, {"end", "2025-04-02T10:00"}}}};
    Json later = run(Json::array({moved}), "2025-04-01T00:00:00Z", "2025-04-03T00:00:00Z");
    ASSERT_EQ(later["events"].size(), 1u);
    EXPECT_EQ(later["events"][0]["start"], "2025-04-02T09:00:00+02:00");

    // An override must hold start and end (the event check says so before anything else).
    Json number = weekly;
    number["overrides"] = {{"2025-03-10T10:00", 5}};
    EXPECT_EQ(run_error(Json::array({number}), "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"),
              "Beginn der Ausnahme fehlt.");
    Json title_only = weekly;
    title_only["overrides"] = {{"2025-03-10T10:00", {{"title", "x"}}}};
    EXPECT_EQ(run_error(Json::array({title_only}), "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z"),
              "Beginn der Ausnahme fehlt.");

    // A cancelled series leaves nothing behind; a recurrenceId does not matter.
    Json cancelled = weekly;
    // This also drops the override moved to 18 March, which lies inside the range.
    cancelled["cancelled"] = true;
    Json tagged = event("t", "2025-03-05T10:00", "2025-03-05T11:00");
    tagged["recurrenceId"] = "2025-03-05T10:00";
    tagged["sourceId"] = "remote";
    tagged["readOnly"] = true;
    Json both =
        run(Json::array({cancelled, tagged}), "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z");
    ASSERT_EQ(both["events"].size(), 1u);
    EXPECT_EQ(both["events"][0]["id"], "t");
}

TEST(CalendarOccurrences, LimitsStopTheWholeListing) {
    Json minutely = event("m", "2024-05-01T00:00", "2024-05-01T00:01", "UTC");
    minutely["rrule"] = "FREQ=MINUTELY";
    // Ten days hold 14,400 minutes, more than the 10,000 events an answer may carry.
    Json answer = run(Json::array({minutely}), "2024-05-01T00:00:00Z", "2024-05-11T00:00:00Z");
    EXPECT_EQ(answer["events"].size(), 10000u);
    EXPECT_TRUE(answer["limited"].get<bool>());

    Json a = event("a", "2024-05-01T00:00", "2024-05-01T00:00", "UTC");
    // 6000 and 4000 instances fill the limit exactly, and it is shared by all events of the
    // calendar. Expansion then stops before the third event: its unknown zone must not turn the
    // answer into an error.
    a["rrule"] = "FREQ=MINUTELY;COUNT=6000";
    Json b = a;
    b["id"] = "b";
    b["rrule"] = "FREQ=MINUTELY;COUNT=4000";
    Json broken = event("c", "2024-05-01T10:00", "2024-05-01T11:00", "Not/AZone");
    Json together =
        run(Json::array({a, b, broken}), "2024-05-01T00:00:00Z", "2024-05-11T00:00:00Z");
    EXPECT_EQ(together["events"].size(), 10000u);
    EXPECT_TRUE(together["limited"].get<bool>());
}

TEST(CalendarOccurrences, SortedByStartText) {
    Json utc = event("utc", "2024-07-01T09:00", "2024-07-01T10:00", "UTC");
    Json berlin = event("berlin", "2024-07-01T10:00", "2024-07-01T11:00");
    // Berlin's 10:00+02:00 is 08:00Z and so the earlier instant, but its text is greater. The
    // events go in the other way round, so the expected order comes from sorting.
    Json answer = run(Json::array({berlin, utc}), "2024-07-01T00:00:00Z", "2024-07-02T00:00:00Z");
    ASSERT_EQ(answer["events"].size(), 2u);
    EXPECT_EQ(answer["events"][0]["id"], "utc");  // 09:00+00:00 sorts first, though later
    EXPECT_TRUE(compare_by_start(Json{{"start", "a"}}, Json{{"start", "b"}}));
    EXPECT_TRUE(compare_by_start(Json{{"start", 5}}, Json{{"start", ""}}) == false);
    // An event without a start sorts before one that has a text there.
    EXPECT_TRUE(compare_by_start(Json::object(), Json{{"start", "a"}}));
}

}  // namespace
}  // namespace quill::calendar
