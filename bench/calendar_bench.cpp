// Occurrence expansion for the cases that cost the most: a MINUTELY series over 120 days (cut at
// 10000 occurrences) and a daily series begun 20 years before the window; and a large import.
#include <benchmark/benchmark.h>

#include "calendar/calendar.hpp"

using namespace quill::calendar;

namespace {

// One event whose end equals its start, so its occurrences have no length. The start carries no
// offset and is local time in the event's timezone.
Json series(const char* start, const char* rule) {
    return Json::array({Json{{"id", "s"},
                             {"title", "Serie"},
                             {"timezone", "Europe/Berlin"},
                             {"start", start},
                             {"end", start},
                             {"rrule", rule}}});
}

// The window is fixed at 31 + 28 + 31 + 30 = 120 days, and the expected counts of the callers hold
// for it alone. A wrong count turns the run into an error instead of a misleading time.
void run(benchmark::State& state, const Json& calendar, std::size_t expected) {
    for (auto _ : state) {
        auto answer = expand_occurrences(calendar, "2025-01-01T00:00:00Z", "2025-05-01T00:00:00Z");
        if (!answer || (*answer)["events"].size() != expected) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(answer);
    }
}

// The window holds 120 * 1440 = 172,800 minutes, so the limit of 10,000 decides the count, not the
// window's end.
void MinutelyOver120Days(benchmark::State& state) {
    run(state, series("2025-01-01T00:00", "FREQ=MINUTELY"), 10000);
}
BENCHMARK(MinutelyOver120Days)->Unit(benchmark::kMillisecond);

// From 2005 to 2025 there are 7,305 days, or 10,519,200 minutes. COUNT lies above that, so the
// series still runs when the window opens.
void MinutelyCountedFromLongAgo(benchmark::State& state) {
    // COUNT forces counting from the start; whole periods are carried over, not listed.
    run(state, series("2005-01-01T00:00", "FREQ=MINUTELY;COUNT=20000000"), 10000);
}
BENCHMARK(MinutelyCountedFromLongAgo)->Unit(benchmark::kMillisecond);

// 09:00 in Berlin falls inside the window on each day from 1 January to 30 April, which gives 120.
void DailyBegun20YearsEarlier(benchmark::State& state) {
    run(state, series("2005-01-01T09:00", "FREQ=DAILY"), 120);
}
BENCHMARK(DailyBegun20YearsEarlier)->Unit(benchmark::kMillisecond);

// The start is a Monday, as BYDAY needs. January to April 2025 have 23 + 20 + 21 + 22 = 86
// workdays, and the roughly 5,200 workdays before them leave COUNT far from used up.
void WorkdaysCountedFrom20YearsEarlier(benchmark::State& state) {
    run(state, series("2005-01-03T09:00", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;COUNT=100000"), 86);
}
BENCHMARK(WorkdaysCountedFrom20YearsEarlier)->Unit(benchmark::kMillisecond);

void ImportTenThousandEvents(benchmark::State& state) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    for (int i = 0; i < 10000; ++i)
        text += "BEGIN:VEVENT\r\nUID:u" + std::to_string(i) +
                "\r\nDTSTART;TZID=Europe/Berlin:20250303T090000\r\nDTEND;TZID=Europe/Berlin:"
                "20250303T100000\r\nSUMMARY:Termin\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n";
    text += "END:VCALENDAR\r\n";
    // The text is complete before the loop, so only the import is timed.
    for (auto _ : state) {
        auto events = import_ics(text, "Europe/Berlin");
        if (!events) state.SkipWithError("import failed");
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(ImportTenThousandEvents)->Unit(benchmark::kMillisecond);

}  // namespace
