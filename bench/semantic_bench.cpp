// The semantic index at its cap of 50,000 entries of 1,024 dimensions: one search of one account
// (every piece of that account scored), and loading and saving the whole encrypted file. Each
// reports, besides the time, the peak resident memory of the process during the operation
// ("peak_MB") and how far it rose above the memory held before ("extra_peak_MB").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "assistant/semantic.hpp"
#include "profile/app_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill;
using platform::crypto::SecretString;

const std::string kApiKey = "rn_mail_" + std::string(64, 'a');

// Kilobytes of the given line of /proc/self/status ("VmRSS:", "VmHWM:").
long status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

// Resets the peak to the current resident size, so that the next peak belongs to what follows.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Peak {
    long before_kb = 0;
    void start() {
        reset_peak();
        before_kb = status_kb("VmRSS:");
    }
    void report(benchmark::State& s) const {
        const long peak = status_kb("VmHWM:");
        s.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
        s.counters["extra_peak_MB"] = static_cast<double>(peak - before_kb) / 1024.0;
    }
};

// Unit vectors of a normal distribution, so that every element has the text length of a real
// embedding; all in one account, whose search then scores every entry, three pieces a message.
semantic::Index full_index() {
    std::mt19937 random(43);
    std::normal_distribution<float> normal;
    semantic::Index index{semantic::embedding_space(kApiKey), {}};
    for (std::size_t n = 0; n < semantic::index_capacity; ++n) {
        semantic::Vector v(semantic::embedding_dimensions);
        for (float& x : v) x = normal(random);
        semantic::Document d;
        d.account_id = "mailbox-0";
        d.message_id = std::to_string(n / 3) + std::string(60, 'e');
        d.chunk = n % 3;
        d.content_hash = std::string(64, 'c');
        d.subject = "Angebot Nummer " + std::to_string(n);
        d.summary = "Eine kurze Zusammenfassung der Nachricht mit einigen Worten.";
        d.folder = "INBOX";
        d.source_id = "7:" + std::to_string(n);
        auto r = semantic::index_insert(index, index.space, std::move(d), std::move(v));
        if (!r.ok()) std::abort();
    }
    return index;
}

const semantic::Index& shared_index() {
    static const semantic::Index index = full_index();
    return index;
}

void SearchFullIndex(benchmark::State& s) {
    const semantic::Index& index = shared_index();
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    semantic::Vector query(semantic::embedding_dimensions);
    for (float& x : query) x = normal(random);
    Peak peak;
    peak.start();
    for (auto _ : s) {
        auto hits = semantic::search_index(index, index.space, "mailbox-0", query);
        if (!hits.ok() || hits->size() != semantic::max_hits) s.SkipWithError("search failed");
        benchmark::DoNotOptimize(hits);
    }
    peak.report(s);
    s.counters["entries"] = static_cast<double>(index.entries.size());
}
BENCHMARK(SearchFullIndex)->Unit(benchmark::kMillisecond);

// The file lives in shared memory: the benchmark measures the index, not the disk.
struct IndexFile {
    fs::path dir = fs::path("/dev/shm") / ("quill-bench-semantic-" + std::to_string(::getpid()));
    lib::AppState state = lib::create_app_state(dir);
    SecretString key;
    IndexFile() {
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto g = state.store->lock();
        **g = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{records::Data{}, SecretString("Passwort1")});
    }
    ~IndexFile() { fs::remove_all(dir); }
};

void LoadFullIndexFile(benchmark::State& s) {
    IndexFile file;
    {
        const semantic::Index& index = shared_index();
        auto key = semantic::ensure_search_key(file.state);
        if (!key.ok()) return s.SkipWithError(key.error().c_str());
        auto saved =
            semantic::save_search_index(semantic::search_index_path(file.state), index, *key);
        if (!saved.ok()) return s.SkipWithError(saved.error().c_str());
    }
    s.counters["file_MB"] =
        static_cast<double>(fs::file_size(semantic::search_index_path(file.state))) / 1e6;
    Peak peak;
    peak.start();
    for (auto _ : s) {
        auto loaded = semantic::load_search_index(file.state, kApiKey);
        if (!loaded.ok() || loaded->entries.size() != semantic::index_capacity)
            s.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    peak.report(s);
}
BENCHMARK(LoadFullIndexFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void SaveFullIndexFile(benchmark::State& s) {
    IndexFile file;
    const semantic::Index& index = shared_index();
    auto key = semantic::ensure_search_key(file.state);
    if (!key.ok()) return s.SkipWithError(key.error().c_str());
    Peak peak;
    peak.start();
    for (auto _ : s) {
        auto saved =
            semantic::save_search_index(semantic::search_index_path(file.state), index, *key);
        if (!saved.ok()) s.SkipWithError(saved.error().c_str());
    }
    peak.report(s);
}
BENCHMARK(SaveFullIndexFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
