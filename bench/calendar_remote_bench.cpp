// Storing the reading of a source of 10,000 events (weekly series, tagged as a fetch tags them)
// over the 10,000 events of its previous reading: the file read, the replacement, the check of
// the whole list and the atomic write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "calendar/calendar_remote.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill;
using calendar_remote::Json;

// Stands in the event ids, in sourceId and in the call that replaces the events; all three have to
// name the same source.
constexpr const char* kSourceId = "0f8fad5b-d9cb-469f-a165-70867728950e";

Json reading(int round) {
    Json events = Json::array();
    for (int i = 0; i < 10'000; ++i) {
        const std::string n = std::to_string(i);
        const std::string uid = "termin-" + n + "@example.test";
        events.push_back(Json{{"id", std::string(kSourceId) + ":" + uid},
                              {"uid", uid},
                              {"title", "Besprechung & Planung " + n},
                              {"location", "Raum 4"},
                              {"notes", ""},
                              {"start", "2025-03-03T09:00"},
                              {"end", "2025-03-03T10:00"},
                              {"timezone", "Europe/Berlin"},
                              {"allDay", false},
                              {"rrule", "FREQ=WEEKLY;COUNT=10"},
                              {"exdates", Json::array()},
                              {"rdates", Json::array()},
                              {"overrides", Json::object()},
                              {"sequence", round},
                              {"icalProperties", Json::array()},
                              {"sourceId", kSourceId},
                              {"sourceName", "Arbeit"},
                              {"readOnly", false},
                              {"remoteHref", "/alice%40example.test/work/" + n + ".ics"},
                              {"etag", "\"etag-" + n + "-" + std::to_string(round) + "\""}});
    }
    return events;
}

void StoreTenThousandEventsOfASource(benchmark::State& state) {
    // The process id keeps parallel runs apart; the removal below clears what an earlier process
    // with the same id may have left.
    const fs::path dir =
        fs::temp_directory_path() / ("quill-bench-calendar-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const app::AppState app = app::create_app_state(dir);
    // Both lists are built before the timing starts, since building 10,000 JSON objects would
    // otherwise count as storing.
    const Json readings[2] = {reading(0), reading(1)};
    // Stores round 0 untimed, so that the first timed pass already replaces 10,000 events instead
    // of filling an empty calendar. After an error here the loop runs no iteration.
    if (auto first = calendar_remote::replace_source_events(app, kSourceId, readings[0]); !first)
        state.SkipWithError(first.error().c_str());
    int round = 0;
    for (auto _ : state) {
        // Alternates 1, 0, 1 and so on. As round 0 is already stored, each pass brings a sequence
        // and etags that differ from those on disk.
        round ^= 1;
        // The store takes its list by move, so each pass needs its own copy; the pause keeps the
        // copying out of the time.
        state.PauseTiming();
        Json events = readings[round];  // the fetch hands its list over
        state.ResumeTiming();
        auto stored = calendar_remote::replace_source_events(app, kSourceId, std::move(events));
        if (!stored) {
            state.SkipWithError(stored.error().c_str());
            // Leaves the loop rather than the function, so the directory is still removed below.
            break;
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(StoreTenThousandEventsOfASource)->Unit(benchmark::kMillisecond);

}  // namespace
