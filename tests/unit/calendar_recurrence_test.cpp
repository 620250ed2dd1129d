// Recurrence rules against instance lists worked out by hand (many from the examples of RFC 5545,
// section 3.8.5.3), clock changes, and the building of the recurrence set from an event.
#include <gtest/gtest.h>

#include "calendar/calendar.hpp"

namespace quill::calendar {
namespace {

// A text that cannot be parsed is reported with the text itself, and the default instant is
// returned so that the caller can go on.
Instant at(const char* rfc3339) {
    auto t = parse_rfc3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t.value_or(Instant{});
}

// The end equals the start because these tests look only at when instances begin, not at how long
// they last.
Json series(const char* zone, const char* start, const char* rule) {
    return Json{{"id", "s"},      {"title", "Serie"}, {"timezone", zone},
                {"start", start}, {"end", start},     {"rrule", rule}};
}

// The instances as RFC 3339 texts in the event's zone.
std::vector<std::string> instances(const Json& event, const char* from, const char* to,
                                   bool* limited = nullptr, std::size_t limit = 10000) {
    // There are three outcomes: an error, an empty pointer for an event that does not recur, and a
    // set. Only the error is reported as a test failure here.
    auto set = build_recurrence_set(event);
    EXPECT_TRUE(set) << (set ? "" : set.error());
    // Both the error and the event without recurrence must leave before the pointer is used;
    // `limited` then keeps its old value.
    if (!set || !*set) return {};
    // Both ends of the window are included, and `limit` caps the number of instances listed.
    auto listing = (*set)->list(at(from), at(to), limit);
    if (limited) *limited = listing.limited;
    std::vector<std::string> out;
    // The offset printed with each instance shows which side of a clock change it fell on, which a
    // bare local time would hide.
    for (const Instant& t : listing.instances)
        out.push_back(format_rfc3339(zoned(t, (*set)->zone())));
    return out;
}

// One row of the table: a series, the window it is listed in, and the complete list that must come
// out.
struct RuleCase {
    // Sets the offsets of the results and also where a local day ends. UNTIL=20250320 in Berlin
    // therefore still includes 08:00 on 20 March.
    const char* zone;
    // A local time that also supplies whatever the rule leaves open. Plain FREQ=YEARLY from 29
    // February 2024 means 29 February, so the next instance is in 2028; years without that day are
    // skipped, not moved to 28 February or 1 March.
    const char* start;
    // Neither the order of the parts nor upper and lower case matters: COUNT may stand before
    // BYDAY, and "freq=daily;count=2" is accepted.
    const char* rule;
    // The window only selects what is shown; counting still begins at the start of the series.
    // With COUNT=7300 from 1 March 2005, the last instance is 7299 days later, on 23 February
    // 2025, so a window up to 28 February ends with that day.
    const char* from;
    const char* to;
    // In time order and without repeats. The hourly Berlin case has COUNT=4 but only three
    // entries: the candidates 00:00, 01:00, 02:00 and 03:00 all count, and the last two fall on
    // the same instant.
    std::vector<std::string> expected;
};

TEST(CalendarRecurrence, RulesAgainstHandWorkedLists) {
    // With `late`, a window wide enough that COUNT, UNTIL or the lack of further matches ends the
    // list, not the window. The yearly 30 February rule never matches, so the search must come to
    // an end by itself and leave only the start.
    const char* early = "1990-01-01T00:00:00Z";
    // Has to stay after 1 July 2101, the latest instance expected in the table.
    const char* late = "2105-01-01T00:00:00Z";
    // Two rows differ only in WKST. From Tuesday 5 August 1997, every second week: with weeks from
    // Monday, the first week is 4 to 10 August and gives the 5th and 10th. With weeks from Sunday
    // it is 3 to 9 August, where the 3rd lies before the start, so the 5th stands alone and the
    // next active week begins with the 17th. BYSETPOS picks from the sorted candidates of one
    // period: in September 1997, TU,WE,TH begins with 2, 3, 4, so position 3 is the 4th.
    const RuleCase cases[] = {
        {"Europe/Berlin",
         "2025-03-01T10:00",
         "FREQ=DAILY;COUNT=3",
         early,
         late,
         {"2025-03-01T10:00:00+01:00", "2025-03-02T10:00:00+01:00", "2025-03-03T10:00:00+01:00"}},
        {"Europe/Berlin",
         "2025-03-03T09:00",
         "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4",
         early,
         late,
         {"2025-03-03T09:00:00+01:00", "2025-03-05T09:00:00+01:00", "2025-03-10T09:00:00+01:00",
          "2025-03-12T09:00:00+01:00"}},
        // A date-only UNTIL includes that whole local day.
        {"Europe/Berlin",
         "2025-03-04T08:00",
         "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;UNTIL=20250320",
         early,
         late,
         {"2025-03-04T08:00:00+01:00", "2025-03-06T08:00:00+01:00", "2025-03-18T08:00:00+01:00",
          "2025-03-20T08:00:00+01:00"}},
        {"UTC",
         "2025-01-31T10:00",
         "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=4",
         early,
         late,
         {"2025-01-31T10:00:00+00:00", "2025-03-31T10:00:00+00:00", "2025-05-31T10:00:00+00:00",
          "2025-07-31T10:00:00+00:00"}},
        {"UTC",
         "2025-01-31T10:00",
         "FREQ=MONTHLY;BYDAY=-1FR;COUNT=3",
         early,
         late,
         {"2025-01-31T10:00:00+00:00", "2025-02-28T10:00:00+00:00", "2025-03-28T10:00:00+00:00"}},
        {"UTC",
         "2025-01-31T17:00",
         "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3",
         early,
         late,
         {"2025-01-31T17:00:00+00:00", "2025-02-28T17:00:00+00:00", "2025-03-31T17:00:00+00:00"}},
        {"UTC",
         "2024-02-29T12:00",
         "FREQ=YEARLY;COUNT=3",
         early,
         late,
         {"2024-02-29T12:00:00+00:00", "2028-02-29T12:00:00+00:00", "2032-02-29T12:00:00+00:00"}},
        {"UTC",
         "1997-05-19T09:00",
         "FREQ=YEARLY;BYDAY=20MO;COUNT=3",
         early,
         late,
         {"1997-05-19T09:00:00+00:00", "1998-05-18T09:00:00+00:00", "1999-05-17T09:00:00+00:00"}},
        {"UTC",
         "1997-05-12T09:00",
         "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=3",
         early,
         late,
         {"1997-05-12T09:00:00+00:00", "1998-05-11T09:00:00+00:00", "1999-05-17T09:00:00+00:00"}},
        {"UTC",
         "1997-03-13T09:00",
         "FREQ=YEARLY;BYMONTH=3;BYDAY=TH;COUNT=5",
         early,
         late,
         {"1997-03-13T09:00:00+00:00", "1997-03-20T09:00:00+00:00", "1997-03-27T09:00:00+00:00",
          "1998-03-05T09:00:00+00:00", "1998-03-12T09:00:00+00:00"}},
        {"UTC",
         "1998-02-13T09:00",
         "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13;COUNT=5",
         early,
         late,
         {"1998-02-13T09:00:00+00:00", "1998-03-13T09:00:00+00:00", "1998-11-13T09:00:00+00:00",
          "1999-08-13T09:00:00+00:00", "2000-10-13T09:00:00+00:00"}},
        {"UTC",
         "1997-09-04T09:00",
         "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3",
         early,
         late,
         {"1997-09-04T09:00:00+00:00", "1997-10-07T09:00:00+00:00", "1997-11-06T09:00:00+00:00"}},
        {"UTC",
         "1997-08-05T09:00",
         "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
         early,
         late,
         {"1997-08-05T09:00:00+00:00", "1997-08-10T09:00:00+00:00", "1997-08-19T09:00:00+00:00",
          "1997-08-24T09:00:00+00:00"}},
        {"UTC",
         "1997-08-05T09:00",
         "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU",
         early,
         late,
         {"1997-08-05T09:00:00+00:00", "1997-08-17T09:00:00+00:00", "1997-08-19T09:00:00+00:00",
          "1997-08-31T09:00:00+00:00"}},
        {"UTC",
         "1997-01-01T09:00",
         "FREQ=YEARLY;INTERVAL=3;COUNT=4;BYYEARDAY=1,100,200",
         early,
         late,
         {"1997-01-01T09:00:00+00:00", "1997-04-10T09:00:00+00:00", "1997-07-19T09:00:00+00:00",
          "2000-01-01T09:00:00+00:00"}},
        {"UTC",
         "1997-09-28T09:00",
         "FREQ=MONTHLY;BYMONTHDAY=-3;COUNT=3",
         early,
         late,
         {"1997-09-28T09:00:00+00:00", "1997-10-29T09:00:00+00:00", "1997-11-28T09:00:00+00:00"}},
        {"Europe/Berlin",
         "2025-03-03T09:00",
         "FREQ=HOURLY;INTERVAL=3;UNTIL=20250303T160000Z",
         early,
         late,
         {"2025-03-03T09:00:00+01:00", "2025-03-03T12:00:00+01:00", "2025-03-03T15:00:00+01:00"}},
        {"UTC",
         "2025-03-03T09:00",
         "FREQ=MINUTELY;INTERVAL=15;COUNT=6",
         early,
         late,
         {"2025-03-03T09:00:00+00:00", "2025-03-03T09:15:00+00:00", "2025-03-03T09:30:00+00:00",
          "2025-03-03T09:45:00+00:00", "2025-03-03T10:00:00+00:00", "2025-03-03T10:15:00+00:00"}},
        {"UTC",
         "2025-03-03T09:00",
         "FREQ=DAILY;BYHOUR=9,10;BYMINUTE=0,30;COUNT=5",
         early,
         late,
         {"2025-03-03T09:00:00+00:00", "2025-03-03T09:30:00+00:00", "2025-03-03T10:00:00+00:00",
          "2025-03-03T10:30:00+00:00", "2025-03-04T09:00:00+00:00"}},
        // A start that the rule does not produce is still the first instance and counts.
        {"UTC",
         "2025-03-05T09:00",
         "FREQ=WEEKLY;BYDAY=MO;COUNT=3",
         early,
         late,
         {"2025-03-05T09:00:00+00:00", "2025-03-10T09:00:00+00:00", "2025-03-17T09:00:00+00:00"}},
        {"UTC",
         "2025-03-01T10:00",
         "freq=daily;count=2",
         early,
         late,
         {"2025-03-01T10:00:00+00:00", "2025-03-02T10:00:00+00:00"}},
        // Clock changes: the wall-clock time stays, a skipped time moves forward by the gap, a
        // repeated one is its first instant.
        {"Europe/Berlin",
         "2025-03-29T10:00",
         "FREQ=DAILY;COUNT=3",
         early,
         late,
         {"2025-03-29T10:00:00+01:00", "2025-03-30T10:00:00+02:00", "2025-03-31T10:00:00+02:00"}},
        {"Europe/Berlin",
         "2025-03-29T02:30",
         "FREQ=DAILY;COUNT=3",
         early,
         late,
         {"2025-03-29T02:30:00+01:00", "2025-03-30T03:30:00+02:00", "2025-03-31T02:30:00+02:00"}},
        {"Europe/Berlin",
         "2025-10-25T02:30",
         "FREQ=DAILY;COUNT=3",
         early,
         late,
         {"2025-10-25T02:30:00+02:00", "2025-10-26T02:30:00+02:00", "2025-10-27T02:30:00+01:00"}},
        // 02:00 is placed at 03:00, the same instant as the 03:00 candidate: one instance.
        {"Europe/Berlin",
         "2025-03-30T00:00",
         "FREQ=HOURLY;COUNT=4",
         early,
         late,
         {"2025-03-30T00:00:00+01:00", "2025-03-30T01:00:00+01:00", "2025-03-30T03:00:00+02:00"}},
        {"Australia/Lord_Howe",
         "2024-10-05T02:15",
         "FREQ=DAILY;COUNT=2",
         early,
         late,
         {"2024-10-05T02:15:00+10:30", "2024-10-06T02:45:00+11:00"}},
        {"America/Santiago",
         "2024-09-01T00:00",
         "FREQ=WEEKLY;COUNT=2",
         early,
         late,
         {"2024-09-01T00:00:00-04:00", "2024-09-08T01:00:00-03:00"}},
        {"Asia/Beirut",
         "2025-03-29T00:30",
         "FREQ=DAILY;COUNT=2",
         early,
         late,
         {"2025-03-29T00:30:00+02:00", "2025-03-30T01:30:00+03:00"}},
        {"Europe/Berlin",
         "2038-01-18T03:14",
         "FREQ=DAILY;COUNT=3",
         early,
         late,
         {"2038-01-18T03:14:00+01:00", "2038-01-19T03:14:00+01:00", "2038-01-20T03:14:00+01:00"}},
        {"Europe/Berlin",
         "2099-07-01T12:00",
         "FREQ=YEARLY;COUNT=3",
         early,
         late,
         {"2099-07-01T12:00:00+02:00", "2100-07-01T12:00:00+02:00", "2101-07-01T12:00:00+02:00"}},
        {"Europe/Berlin",
         "2100-03-27T02:30",
         "FREQ=DAILY;COUNT=2",
         early,
         late,
         {"2100-03-27T02:30:00+01:00", "2100-03-28T03:30:00+02:00"}},
        // Series that began long ago, entered near the window.
        {"Europe/Berlin",
         "2005-03-01T08:00",
         "FREQ=DAILY",
         "2025-03-03T00:00:00Z",
         "2025-03-05T07:00:00Z",
         {"2025-03-03T08:00:00+01:00", "2025-03-04T08:00:00+01:00", "2025-03-05T08:00:00+01:00"}},
        {"Europe/Berlin",
         "2005-03-01T08:00",
         "FREQ=DAILY;COUNT=7300",
         "2025-02-20T00:00:00Z",
         "2025-02-28T00:00:00Z",
         {"2025-02-20T08:00:00+01:00", "2025-02-21T08:00:00+01:00", "2025-02-22T08:00:00+01:00",
          "2025-02-23T08:00:00+01:00"}},
        {"UTC",
         "2005-03-04T08:00",
         "FREQ=WEEKLY;BYDAY=MO,FR;COUNT=2000",
         "2024-04-20T00:00:00Z",
         "2024-05-10T00:00:00Z",
         {"2024-04-22T08:00:00+00:00", "2024-04-26T08:00:00+00:00", "2024-04-29T08:00:00+00:00"}},
        {"UTC",
         "1990-01-26T18:00",
         "FREQ=MONTHLY;BYDAY=-1FR",
         "2025-03-01T00:00:00Z",
         "2025-04-30T00:00:00Z",
         {"2025-03-28T18:00:00+00:00", "2025-04-25T18:00:00+00:00"}},
        {"UTC",
         "2000-01-01T00:00",
         "FREQ=MINUTELY;INTERVAL=7",
         "2025-03-01T00:00:00Z",
         "2025-03-01T00:20:00Z",
         // 2025-03-01T00:00 is 13,235,040 minutes after the start, a multiple of 7
         {"2025-03-01T00:00:00+00:00", "2025-03-01T00:07:00+00:00", "2025-03-01T00:14:00+00:00"}},
        // Window ends are included.
        {"UTC",
         "2025-03-01T10:00",
         "FREQ=DAILY",
         "2025-03-02T10:00:00Z",
         "2025-03-03T10:00:00Z",
         {"2025-03-02T10:00:00+00:00", "2025-03-03T10:00:00+00:00"}},
        {"UTC",
         "2025-03-01T10:00",
         "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30",
         early,
         late,
         {"2025-03-01T10:00:00+00:00"}},
    };
    // The series is printed on a mismatch because the rows have no names of their own.
    for (const auto& c : cases) {
        EXPECT_EQ(instances(series(c.zone, c.start, c.rule), c.from, c.to), c.expected)
            << c.zone << " " << c.start << " " << c.rule;
    }
}

// Entering a series near the window must give exactly the instances that walking it from the
// start gives.
TEST(CalendarRecurrence, WindowsAgreeWithTheWholeSeries) {
    // COUNT rules are the hard ones: entering near the window, the listing must still know how
    // many instances came before it. The others mix intervals, several times a day, set positions,
    // and periods that yield nothing. The last rule starts the night before the change of 29 March
    // 2020, so its second instance is already moved to 03:30.
    const std::pair<const char*, const char*> rules[] = {
        {"2020-01-01T09:00", "FREQ=DAILY;COUNT=3000"},
        {"2020-01-01T09:00", "FREQ=DAILY;INTERVAL=3;BYHOUR=9,17;COUNT=3000"},
        {"2020-01-03T09:00", "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=2000;BYSETPOS=1,-1"},
        {"2020-01-03T09:00", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SA,SU"},
        {"2020-01-01T00:20", "FREQ=HOURLY;INTERVAL=5;COUNT=9000"},
        {"2020-01-01T00:20", "FREQ=HOURLY;BYHOUR=1,2,3;BYMINUTE=0,20"},
        {"2020-01-01T00:20", "FREQ=MINUTELY;INTERVAL=97;COUNT=9000"},
        {"2020-01-01T00:20", "FREQ=MINUTELY;INTERVAL=61;BYDAY=TU"},
        {"2020-01-01T00:20:05", "FREQ=SECONDLY;INTERVAL=86399;COUNT=6000"},
        {"2020-01-31T09:00", "FREQ=MONTHLY;BYMONTHDAY=-1,15;COUNT=500"},
        {"2020-02-29T09:00", "FREQ=YEARLY;BYMONTH=2,3;BYDAY=-1MO,1FR"},
        {"2020-03-28T02:30", "FREQ=DAILY;COUNT=3000"},
    };
    for (const auto& [start, rule] : rules) {
        Json e = series("Europe/Berlin", start, rule);
        // The reference list needs a higher limit than the default. BYHOUR=1,2,3 with
        // BYMINUTE=0,20 gives about six instances a day, some 21,900 in the ten years from 2020,
        // and a list cut at 10,000 would be a wrong reference.
        auto whole = instances(e, "2019-01-01T00:00:00Z", "2030-01-01T00:00:00Z", nullptr, 100000);
        // Sizes are unsigned, so the subtraction of 20 below would wrap around for a shorter list.
        // The check also shows that the rule yields enough instances to compare.
        ASSERT_GT(whole.size(), 30u) << rule;
        // Enters a third of the way in, halfway, and close to the end of the list, where an error
        // in counting past instances would show most.
        for (std::size_t first : {whole.size() / 3, whole.size() / 2, whole.size() - 20}) {
            std::size_t last = std::min(first + 15, whole.size() - 1);
            // The window is bounded by two instances of the reference list itself, so this also
            // checks that both ends are included. Their texts carry an offset, so a local hour
            // that occurs twice stays unambiguous.
            auto window = instances(e, whole[first].c_str(), whole[last].c_str());
            // The end iterator is exclusive; the extra one brings in the instance at `last`.
            std::vector<std::string> expected(whole.begin() + first, whole.begin() + last + 1);
            EXPECT_EQ(window, expected) << rule << " from " << whole[first];
        }
    }
}

TEST(CalendarRecurrence, ExtraAndExcludedDates) {
    // The rule alone gives 3, 10, 17 and 24 March, all Mondays.
    Json e = series("Europe/Berlin", "2025-03-03T10:00", "FREQ=WEEKLY;COUNT=4");
    e["exdates"] = {"2025-03-10T10:00"};
    // 12 March is new and must be sorted in between the others. 17 March is already produced by
    // the rule and must appear once, not twice.
    e["rdates"] = {"2025-03-12T15:00", "2025-03-17T10:00"};
    EXPECT_EQ(instances(e, "2025-01-01T00:00:00Z", "2025-12-31T00:00:00Z"),
              (std::vector<std::string>{"2025-03-03T10:00:00+01:00", "2025-03-12T15:00:00+01:00",
                                        "2025-03-17T10:00:00+01:00", "2025-03-24T10:00:00+01:00"}));
    // An exclusion given with an offset removes the same instant.
    e["exdates"] = {"2025-03-17T09:00:00Z"};
    // With the extra dates gone, 3, 10 and 24 March remain.
    e["rdates"] = Json::array();
    EXPECT_EQ(instances(e, "2025-01-01T00:00:00Z", "2025-12-31T00:00:00Z").size(), 3u);

    Json only_extra = series("Europe/Berlin", "2025-03-03T10:00", "");
    // An extra date joins the event's own start, which stays the first instance.
    only_extra["rdates"] = {"2025-03-05T10:00"};
    EXPECT_EQ(instances(only_extra, "2025-01-01T00:00:00Z", "2025-12-31T00:00:00Z"),
              (std::vector<std::string>{"2025-03-03T10:00:00+01:00", "2025-03-05T10:00:00+01:00"}));

    Json own_start = series("Europe/Berlin", "2025-03-03T10:00", "");
    // An exclusion alone is enough to build a set. It holds one instance, the event's start, and
    // excluding that leaves a valid set that lists nothing.
    own_start["exdates"] = {"2025-03-03T10:00"};
    auto set = build_recurrence_set(own_start);
    // Both the result and the pointer inside it must hold before the rule is read below.
    ASSERT_TRUE(set && *set);
    EXPECT_EQ((*set)->rule().count, 1u);
    EXPECT_TRUE(instances(own_start, "2025-01-01T00:00:00Z", "2025-12-31T00:00:00Z").empty());
}

TEST(CalendarRecurrence, LimitFlag) {
    bool limited = false;
    // Ten days of minutes are 14,400 candidates, so the default limit of 10,000 cuts the list and
    // sets the flag.
    auto many = instances(series("UTC", "2025-03-01T00:00", "FREQ=MINUTELY"),
                          "2025-03-01T00:00:00Z", "2025-03-11T00:00:00Z", &limited);
    EXPECT_EQ(many.size(), 10000u);
    EXPECT_TRUE(limited);
    EXPECT_EQ(many.front(), "2025-03-01T00:00:00+00:00");
    // 9999 minutes are six days (8640) and 1359 minutes, or 22:39 on the seventh day.
    EXPECT_EQ(many.back(), "2025-03-07T22:39:00+00:00");  // minute 9999

    // The first 10000 in time order, also when a gap moves candidates forward.
    auto gap = instances(series("Europe/Berlin", "2025-03-30T01:00", "FREQ=MINUTELY"),
                         "2025-03-30T00:00:00Z", "2025-04-30T00:00:00Z", &limited, 90);
    // The limit counts distinct instants. Entries 0 to 59 fill the hour from 01:00, and 60 to 89
    // run from 03:00 to 03:29. If the doubled instants were kept, entry 89 would only reach 03:14.
    ASSERT_EQ(gap.size(), 90u);
    EXPECT_TRUE(limited);
    EXPECT_EQ(gap[59], "2025-03-30T01:59:00+01:00");
    EXPECT_EQ(gap[60], "2025-03-30T03:00:00+02:00");
    EXPECT_EQ(gap[89], "2025-03-30T03:29:00+02:00");

    // A rule that must be counted from long ago without a shortcut gives up, flagged.
    auto counted =
        instances(series("UTC", "1990-01-01T00:00", "FREQ=SECONDLY;BYMONTH=2;COUNT=4000000000"),
                  "2025-02-01T00:00:00Z", "2025-02-02T00:00:00Z", &limited);
    // The list is empty because the listing gave up, not because the series had ended: the
    // Februaries from 1990 to 2024 hold about 85 million seconds, far below COUNT. The flag is
    // what tells the two apart.
    EXPECT_TRUE(counted.empty());
    EXPECT_TRUE(limited);

    // `limited` is still true from the call before, so this also checks that a complete listing
    // sets it back to false.
    auto few = instances(series("UTC", "2025-03-01T00:00", "FREQ=DAILY;COUNT=5"),
                         "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", &limited);
    EXPECT_EQ(few.size(), 5u);
    EXPECT_FALSE(limited);
}

TEST(CalendarRecurrence, UntilConversion) {
    // The zones are kept in named variables because the table below stores pointers to them.
    auto berlin = *zone_by_name("Europe/Berlin");
    auto utc = *zone_by_name("UTC");
    // A date-only UNTIL becomes the last second of that day in the event's zone, written in UTC:
    // 23:59:59 in Berlin is 21:59:59Z in June and 22:59:59Z in December. Eight digits that form no
    // real date, such as 30 February, are an error. Whatever does not have this exact form,
    // including lower-case "until=" or only seven digits, comes back unchanged.
    const std::tuple<const char*, const CalendarZone*, const char*> cases[] = {
        {"UNTIL=20240630", &berlin, "UNTIL=20240630T215959Z"},
        {"UNTIL=20240630", &utc, "UNTIL=20240630T235959Z"},
        {"UNTIL=20241231", &berlin, "UNTIL=20241231T225959Z"},
        {"UNTIL=20241340", &berlin, "Ungültiges Serien-Enddatum."},
        {"UNTIL=20240230", &berlin, "Ungültiges Serien-Enddatum."},
        {"UNTIL=2024063", &berlin, "UNTIL=2024063"},
        {"until=20240630", &berlin, "until=20240630"},
        {"UNTIL=20240630T120000Z", &berlin, "UNTIL=20240630T120000Z"},
        {"UNTIL=2024063x", &berlin, "UNTIL=2024063x"},
        {"FREQ=DAILY", &berlin, "FREQ=DAILY"},
        {"", &berlin, ""},
    };
    for (const auto& [part, zone, expected] : cases) {
        auto r = convert_rule_until(part, *zone);
        // The converted part and the error sentence share one column, so each row states its
        // outcome in full whichever way the call goes.
        EXPECT_EQ(r ? *r : r.error(), expected) << part;
    }
}

TEST(CalendarRecurrence, BuildingTheSet) {
    // Folds the three outcomes into one text: the error sentence, "set" for a recurring event, or
    // "none" for one that does not recur.
    auto sentence = [](const Json& e) -> std::string {
        auto r = build_recurrence_set(e);
        if (!r) return r.error();
        return *r ? "set" : "none";
    };
    // The zone does not exist, yet the answer is "none": without any recurrence the zone is not
    // looked up.
    Json plain = {{"start", "2025-03-01T10:00"}, {"timezone", "Nowhere/Nothing"}};
    EXPECT_EQ(sentence(plain), "none");
    // Lists without entries count the same as lists that are absent.
    plain["rdates"] = Json::array();
    plain["exdates"] = Json::array();
    plain["rrule"] = "";
    EXPECT_EQ(sentence(plain), "none");
    // A single exclusion makes the event recurring, so the zone is now needed and its unknown name
    // becomes the error.
    plain["exdates"] = {"2025-03-01T10:00"};
    EXPECT_EQ(sentence(plain), kUnknownZoneSentence);

    std::string minutes;
    // Each round adds two bytes, 1978 in all. With the 20 bytes of "FREQ=DAILY;BYMINUTE=" and a
    // final "00", the rule is exactly 2000 bytes, the longest accepted; "000" makes it 2001.
    for (int i = 0; i < 989; ++i) minutes += "0,";
    // Two similar sentences mark two stages. "Ungültige Wiederholungsregel." comes from the check
    // of the raw text, for length and control characters, including U+0085, which takes two bytes
    // in UTF-8. "Die Wiederholungsregel ist ungültig." comes from reading the rule. The no-break
    // space passes the first check and fails the second. An impossible date in UNTIL has its own
    // sentence, and a semicolon at the end is allowed.
    const std::pair<std::string, const char*> rules[] = {
        {"FREQ=DAILY;BYMINUTE=" + minutes + "00", "set"},  // 2000 bytes
        {"FREQ=DAILY;BYMINUTE=" + minutes + "000", "Ungültige Wiederholungsregel."},
        {"FREQ=DAILY;\tCOUNT=2", "Ungültige Wiederholungsregel."},
        {"FREQ=DAILY\n", "Ungültige Wiederholungsregel."},
        {"FREQ=DAILY;COUNT=2\xc2\x85", "Ungültige Wiederholungsregel."},
        {"FREQ=DAILY;\xc2\xa0", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=DAILY;", "set"},
        {"FREQ=DAILY;UNTIL=20241340", "Ungültiges Serien-Enddatum."},
        {"FREQ=FORTNIGHTLY", "Die Wiederholungsregel ist ungültig."},
        {"COUNT=3", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=DAILY;COUNT=2;UNTIL=20250101T000000Z", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=DAILY;INTERVAL=0", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=DAILY;COUNT=0", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=WEEKLY;BYDAY=1MO", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=MONTHLY;BYMONTHDAY=32", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=MONTHLY;BYMONTHDAY=0", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=DAILY;FREQ=WEEKLY", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=DAILY;BYHOUR=24", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=DAILY;X-NAME=1", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=YEARLY;BYDAY=MO,,TU", "Die Wiederholungsregel ist ungültig."},
        {"FREQ=YEARLY;BYDAY=-53SU;BYSETPOS=-366", "set"},
    };
    // All rules get the same valid start and zone, so a differing outcome can only come from the
    // rule.
    for (const auto& [rule, expected] : rules) {
        Json e = series("Europe/Berlin", "2025-03-01T10:00", rule.c_str());
        EXPECT_EQ(sentence(e), expected) << rule;
    }

    Json lists = series("Europe/Berlin", "2025-03-01T10:00", "FREQ=DAILY");
    lists["exdates"] = Json::array();
    // The limit of 10,000 counts entries, not different dates: the same date repeated is enough to
    // reach it.
    for (int i = 0; i < 10000; ++i) lists["exdates"].push_back("2025-03-02T10:00");
    EXPECT_EQ(sentence(lists), "set");
    // Entry 10,001 is the first one too many.
    lists["exdates"].push_back("2025-03-02T10:00");
    EXPECT_EQ(sentence(lists), "Zu viele Serienausnahmen.");
    // One entry that is not text spoils the list, even next to a valid date.
    lists["exdates"] = {"2025-03-02T10:00", 5};
    EXPECT_EQ(sentence(lists), "Ungültige Serienausnahme.");
    // 02:30 does not exist in Berlin on this day. A date listed by hand is refused, while an
    // instance produced by a rule is moved forward.
    lists["exdates"] = {"2025-03-30T02:30"};
    EXPECT_EQ(sentence(lists), kGapSentence);
    // A value that is not a list is passed over without an error, so the sentence expected next
    // can only come from the extra dates, which follow the same rule about skipped times.
    lists["exdates"] = "not a list";
    lists["rdates"] = {"2025-03-30T02:30"};
    EXPECT_EQ(sentence(lists), kGapSentence);
}

TEST(CalendarRecurrence, ExpanderTextIsReadBack) {
    // The text form has the start with its zone on the first line and the rule on the second.
    // UNTIL is already in UTC here, being the end of 30 June in Berlin.
    auto set = RecurrenceSet::parse(
        "DTSTART;TZID=Europe/Berlin:20240501T100000\nRRULE:FREQ=WEEKLY;UNTIL=20240630T215959Z");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->zone().name, "Europe/Berlin");
    auto listing = set->list(at("2024-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z"), 100);
    // 1 May 2024 is a Wednesday: five Wednesdays in May and four in June come before UNTIL, and 3
    // July lies after it.
    ASSERT_EQ(listing.instances.size(), 9u);  // 1 May to 26 June
    EXPECT_EQ(format_rfc3339(zoned(listing.instances.back(), set->zone())),
              "2024-06-26T10:00:00+02:00");
    // A start without a rule is not accepted as a set, in contrast to an event, where extra or
    // excluded dates alone are enough.
    EXPECT_FALSE(RecurrenceSet::parse("DTSTART;TZID=Europe/Berlin:20240501T100000"));
    EXPECT_FALSE(
        RecurrenceSet::parse("DTSTART;TZID=Mars/Olympus:20240501T100000\nRRULE:FREQ=DAILY"));
    // DTSTART needs a time of day; a bare date is refused even with a known zone and a valid rule.
    EXPECT_FALSE(RecurrenceSet::parse("DTSTART;TZID=UTC:20240501\nRRULE:FREQ=DAILY"));
}

}  // namespace
}  // namespace quill::calendar
