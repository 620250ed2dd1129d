// The fetch's work on a calendar-query reply of 10,000 resources, one event each, as a server
// writes it (about 4 MB): the multistatus reading alone, and reading with the import and tagging
// of every event (the fetch without its one request).
#include <benchmark/benchmark.h>

#include <string>

#include "calendar/caldav.hpp"

using namespace quill::caldav;

namespace {

// Each resource differs only in the number n, which goes into href, etag, UID and summary, so no
// two share an identity. The calendar text stands inside XML, which is why the summary's ampersand
// is written as an entity that the reader has to decode.
std::string reply_of(int resources) {
    std::string out = R"(<?xml version="1.0" encoding="utf-8"?><multistatus xmlns="DAV:" )"
                      R"(xmlns:C="urn:ietf:params:xml:ns:caldav">)";
    for (int i = 0; i < resources; ++i) {
        const std::string n = std::to_string(i);
        out += "<response><href>/alice%40example.test/work/" + n +
               ".ics</href><propstat><prop><getetag>\"etag-" + n +
               "\"</getetag><C:calendar-data>BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
               "PRODID:-//Quillmarch//DE\r\nBEGIN:VEVENT\r\nUID:termin-" +
               n +
               "@example.test\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=Europe/Berlin:"
               "20250303T090000\r\nDTEND;TZID=Europe/Berlin:20250303T100000\r\n"
               "SUMMARY:Besprechung &amp; Planung " +
               n +
               "\r\nLOCATION:Raum 4\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\nEND:VEVENT\r\n"
               "END:VCALENDAR\r\n</C:calendar-data></prop><status>HTTP/1.1 200 OK</status>"
               "</propstat></response>";
    }
    return out + "</multistatus>";
}

// Built on the first call and kept for the process, so both benchmarks read the same bytes.
const std::string& reply() {
    static const std::string text = reply_of(10'000);
    return text;
}

void ReadTenThousandResources(benchmark::State& state) {
    for (auto _ : state) {
        auto resources = read_multistatus(reply());
        // The failure test comes first, so the size is not asked of a failed result. The count
        // catches a reader that is fast because it drops resources.
        if (!resources || resources->size() != 10'000) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(resources);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}
BENCHMARK(ReadTenThousandResources)->Unit(benchmark::kMillisecond);

void ReadAndImportTenThousandResources(benchmark::State& state) {
    // The source stays the same for the whole run, so it is filled once outside the timed loop.
    Source source;
    source.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    source.name = "Arbeit";
    source.url = "https://kalender.example/alice/work/";
    source.kind = "caldav";
    for (auto _ : state) {
        auto resources = read_multistatus(reply());
        if (!resources) {
            state.SkipWithError(resources.error().c_str());
            // SkipWithError does not leave the loop by itself; without the break the failed result
            // would be dereferenced below.
            break;
        }
        // The import takes over the list just read, so each iteration has to read the reply again
        // first.
        auto events = import_caldav_resources(source, std::move(*resources), "Europe/Berlin");
        if (!events || events->size() != 10'000) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(ReadAndImportTenThousandResources)->Unit(benchmark::kMillisecond);

}  // namespace
