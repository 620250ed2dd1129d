// Reading a large record from text (the codec's own reader) against the route through a value
// tree, and the two writers.
#include <benchmark/benchmark.h>

#include "profile/record_codec.hpp"

namespace {

using quill::codec::Json;
using quill::codec::Tag;

// sample() fills this by position, so a new or moved member must be matched there.
struct Entry {
    std::string fingerprint, key, account, title;
    std::uint32_t validity = 0, uid = 0;
    std::vector<std::string> refs;
    std::optional<Json> analysis;
    bool automatic = false;
};
// The unnamed Tag parameter carries no data; its type alone selects between the overloads for
// Entry and Profile.
constexpr auto codec_form(Tag<Entry>) {
    using namespace quill::codec;
    return record("Entry", skip_unknown, required("fingerprint", &Entry::fingerprint),
                  required("key", &Entry::key), required("account", &Entry::account),
                  required("title", &Entry::title), required("validity", &Entry::validity),
                  required("uid", &Entry::uid), defaulted("refs", &Entry::refs),
                  optional("analysis", &Entry::analysis),
                  defaulted("automatic", &Entry::automatic));
}

struct Profile {
    std::vector<Entry> entries;
    std::map<std::string, Entry> by_key;
};
constexpr auto codec_form(Tag<Profile>) {
    using namespace quill::codec;
    return record("Profile", skip_unknown, defaulted("entries", &Profile::entries),
                  defaulted("by_key", &Profile::by_key));
}

// Every entry goes in twice, into the list and into the map, so sample(2000) holds 4,000 of them.
// For i = 27 the fingerprint is 64 times 'b' (27 % 26 = 1), the key "corvalis-27" and automatic
// false. Keys differ for each i, so emplace never drops one.
Profile sample(int count) {
    Profile p;
    for (int i = 0; i < count; ++i) {
        Entry e{std::string(64, 'a' + i % 26),
                "corvalis-" + std::to_string(i),
                "mailbox-" + std::string(64, '0'),
                "Betreff Nummer " + std::to_string(i) + " – é",
                7,
                static_cast<std::uint32_t>(i),
                {std::string(64, 'f')},
                Json{{"status", "done"}, {"result", {{"summary", "Kurz."}, {"score", 0.5}}}},
                i % 2 == 0};
        // The map's copy must be made first: the next line moves e away.
        p.by_key.emplace(e.key, e);
        p.entries.push_back(std::move(e));
    }
    return p;
}

// Written on the first call and then shared, so the reading benchmarks all work on the same bytes.
const std::string& text() {
    static const std::string t = quill::codec::write_json(sample(2000));
    return t;
}

void ReadFromText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(quill::codec::read_json<Profile>(text()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(ReadFromText);

// The parse belongs to the timed work here, which makes the byte rate comparable with that of
// ReadFromText.
void ParseThenReadValue(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(quill::codec::read_value<Profile>(Json::parse(text())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(ParseThenReadValue);

// The tree is parsed before the loop, so only the step from tree to Profile is timed. Being const,
// it stays whole for the next iteration.
void ReadFromKeptValue(benchmark::State& state) {
    const Json value = Json::parse(text());
    for (auto _ : state) benchmark::DoNotOptimize(quill::codec::read_value<Profile>(value));
}
BENCHMARK(ReadFromKeptValue);

void ReadFromValueTakenOver(benchmark::State& state) {
    const Json value = Json::parse(text());
    for (auto _ : state) {
        // An rvalue may be emptied by its reader, so each iteration needs a tree of its own; the
        // copying is kept out of the time.
        state.PauseTiming();
        Json copy = value;
        state.ResumeTiming();
        benchmark::DoNotOptimize(quill::codec::read_value<Profile>(std::move(copy)));
    }
}
BENCHMARK(ReadFromValueTakenOver);

// The sample is built before the loop, as in WriteValue, so the two differ only in the writer
// called.
void WriteText(benchmark::State& state) {
    const Profile p = sample(2000);
    for (auto _ : state) benchmark::DoNotOptimize(quill::codec::write_json(p));
}
BENCHMARK(WriteText);

void WriteValue(benchmark::State& state) {
    const Profile p = sample(2000);
    for (auto _ : state) benchmark::DoNotOptimize(quill::codec::write_value(p));
}
BENCHMARK(WriteValue);

}  // namespace
