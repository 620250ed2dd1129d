// What the damage check of the local mail store costs on a store of 100,000 messages: the first
// open of a run, which runs SQLite's quick check, warm and with the file out of the page cache (as
// right after a start); every later open, which skips it; and the bare pragmas for comparison
// (the full integrity check also compares every index with its table).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/mail_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill::mail_store;

constexpr std::uint32_t messages = 100'000;

SecretBytes key() {
    SecretBytes k(key_size);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 3);
    return k;
}

// A listing whose previews are as long as real ones: headers and a body cut to 250 characters.
Json listing() {
    const std::string body(250, 'x');
    Json list = Json::array();
    for (std::uint32_t uid = messages; uid >= 1; --uid)
        list.push_back({{"id", "7:" + std::to_string(uid)},
                        {"subject", "Angebot Nummer " + std::to_string(uid)},
                        {"from", {{"name", "Anna Beispiel"}, {"address", "anna@example.org"}}},
                        {"date", "2024-05-01T10:00:00Z"},
                        {"messageId", "<" + std::to_string(uid) + "@example.org>"},
                        {"body", body},
                        {"read", uid % 3 != 0},
                        {"starred", false}});
    return Json{{"validity", 7}, {"total", messages}, {"messages", std::move(list)}};
}

// One filled store, made once; each first open gets a copy under a data folder of its own, since
// a file is checked only on its first open in a run.
class Stores {
  public:
    Stores() {
        root_ =
            fs::temp_directory_path() / ("quill-store-check-bench-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        MailStore store = handle("filled");
        auto connection = open_mail_store(store);
        if (!connection) return;
        auto transaction = Transaction::begin(*connection);
        if (!transaction) return;
        if (!store_mail_result(*transaction, store, "list", {{"folder", "INBOX"}}, listing()).ok())
            return;
        if (!transaction->commit().ok()) return;
        filled_ = database_path(store);
    }
    ~Stores() { fs::remove_all(root_); }

    MailStore handle(const std::string& run) const {
        return store_handle(root_ / run, std::string(64, 'b'), key());
    }
    // Closed, checkpointed: a single file.
    const fs::path& filled() const { return filled_; }

    MailStore fresh_copy(bool out_of_cache) {
        MailStore store = handle("run-" + std::to_string(++runs_));
        fs::create_directories(database_path(store).parent_path());
        fs::copy_file(filled_, database_path(store));
        if (out_of_cache) {
            int fd = ::open(database_path(store).c_str(), O_RDONLY);
            if (fd >= 0) {
                ::fdatasync(fd);
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                ::close(fd);
            }
        }
        return store;
    }
    void drop(const MailStore& store) const {
        fs::remove_all(store.path.parent_path().parent_path());
    }

  private:
    fs::path root_;
    fs::path filled_;
    int runs_ = 0;
};

Stores& stores() {
    static Stores s;
    return s;
}

void first_open(benchmark::State& state, bool out_of_cache) {
    if (stores().filled().empty()) return state.SkipWithError("no filled store");
    state.counters["MiB"] = static_cast<double>(fs::file_size(stores().filled())) / (1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        MailStore store = stores().fresh_copy(out_of_cache);
        state.ResumeTiming();
        {
            auto connection = open_mail_store(store);
            if (!connection) return state.SkipWithError(connection.error().c_str());
            state.PauseTiming();
        }
        stores().drop(store);
        state.ResumeTiming();
    }
}

void BM_FirstOpenOf100000(benchmark::State& state) {
    first_open(state, false);
}
BENCHMARK(BM_FirstOpenOf100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstOpenOf100000OutOfCache(benchmark::State& state) {
    first_open(state, true);
}
BENCHMARK(BM_FirstOpenOf100000OutOfCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every open after the first, as each request makes one.
void BM_LaterOpenOf100000(benchmark::State& state) {
    MailStore store = stores().handle("filled");
    if (!open_mail_store(store)) return state.SkipWithError("open");
    for (auto _ : state) {
        auto connection = open_mail_store(store);
        if (!connection) return state.SkipWithError(connection.error().c_str());
        benchmark::DoNotOptimize(connection);
    }
}
BENCHMARK(BM_LaterOpenOf100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void bare_pragma(benchmark::State& state, const char* pragma) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(stores().filled().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return state.SkipWithError("open");
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr);
        std::string verdict;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        if (verdict != "ok") return state.SkipWithError(verdict.c_str());
    }
    sqlite3_close(db);
}

void BM_BareQuickCheckOf100000(benchmark::State& state) {
    bare_pragma(state, "PRAGMA quick_check(1)");
}
BENCHMARK(BM_BareQuickCheckOf100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareIntegrityCheckOf100000(benchmark::State& state) {
    bare_pragma(state, "PRAGMA integrity_check(1)");
}
BENCHMARK(BM_BareIntegrityCheckOf100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
