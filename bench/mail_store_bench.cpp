// The local mail store: storing a listing of 10,000 previews in one transaction (new rows, and the
// same listing again, which the skip rule turns into reads), and one page of 100 previews from a
// folder of 100,000 cached messages.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/mail_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill::mail_store;
using quill::fail;
using quill::Result;

// Gives the same bytes at each call, so stores made in different places open with an equal key.
// The cast keeps the low eight bits: index 36 gives 253, and from index 37 on the value would wrap
// (260 becomes 4).
SecretBytes key() {
    SecretBytes k(key_size);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}

// Builds a list answer for uids count down to 1, newest first. Each field follows from the uid, so
// two calls with the same count give equal listings. Uid 12, for example, is dated 2024-05-04 (12
// % 9 + 1), has attachments (12 % 4 is 0), is unread (12 % 3 is 0) and not starred.
Json listing(std::uint32_t count) {
    const std::string body =
        "Guten Tag, anbei die Unterlagen für das Gespräch am Donnerstag. Bitte prüfen Sie die "
        "Zahlen im zweiten Abschnitt und melden Sie sich bei Rückfragen. Mit freundlichen Grüßen, "
        "Anna Beispiel – Vertrieb, Beispiel GmbH, Musterstraße 1, 12345 Musterstadt. Weitere "
        "Zeilen "
        "folgen hier, damit der Text länger als die Vorschau wird.";
    Json messages = Json::array();
    // The uid is unsigned: the loop ends when it reaches 0, and a count of 0 gives an empty page.
    // The 7 before the colon must equal the validity returned below, and the page queries rely on
    // it too.
    for (std::uint32_t uid = count; uid >= 1; --uid)
        messages.push_back({{"id", "7:" + std::to_string(uid)},
                            {"subject", "Angebot Nummer " + std::to_string(uid)},
                            {"from", {{"name", "Anna Beispiel"}, {"address", "anna@example.org"}}},
                            {"to", {{{"name", "Bob"}, {"address", "bob@example.org"}}}},
                            {"date", "2024-05-0" + std::to_string(uid % 9 + 1) + "T10:00:00Z"},
                            {"messageId", "<" + std::to_string(uid) + "@example.org>"},
                            {"hasAttachments", uid % 4 == 0},
                            {"body", body},
                            {"read", uid % 3 != 0},
                            {"starred", uid % 17 == 0}});
    return Json{{"validity", 7}, {"total", count}, {"messages", std::move(messages)}};
}

// Owns a store directory for as long as the object lives. The tag keeps apart stores that exist at
// the same time in one process, the process id those of parallel runs. Copying is forbidden
// because the first copy destroyed would delete the directory under the other.
class TempStore {
  public:
    explicit TempStore(const std::string& tag) {
        dir_ = fs::temp_directory_path() /
               ("quill-mail-store-bench-" + tag + "-" + std::to_string(::getpid()));
        // A directory left by an earlier process with the same id would otherwise bring its rows
        // into this store.
        fs::remove_all(dir_);
        store_ = store_handle(dir_, std::string(64, 'a'), key());
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;
    ~TempStore() { fs::remove_all(dir_); }
    const MailStore& store() const { return store_; }

  private:
    fs::path dir_;
    MailStore store_;
};

// One complete store step: open, begin, store, commit. Callers time all of it, the open included.
// Failures are not returned but reported through the benchmark state, which marks the run as
// skipped.
void store_listing(const MailStore& store, const Json& result, benchmark::State& state) {
    auto connection = open_mail_store(store);
    if (!connection) return state.SkipWithError(connection.error().c_str());
    auto transaction = Transaction::begin(*connection);
    if (!transaction) return state.SkipWithError(transaction.error().c_str());
    auto stored = store_mail_result(*transaction, store, "list", {{"folder", "INBOX"}}, result);
    if (!stored.ok()) return state.SkipWithError(stored.error().c_str());
    if (!transaction->commit().ok()) state.SkipWithError("commit");
}

void BM_Store10000PreviewsNew(benchmark::State& state) {
    const Json result = listing(10'000);
    for (auto _ : state) {
        // Each pass needs a store without rows, or the second pass would measure unchanged
        // previews. Making the directory is kept out of the time.
        state.PauseTiming();
        auto temp = std::make_unique<TempStore>("new");
        state.ResumeTiming();
        store_listing(temp->store(), result, state);
        state.PauseTiming();
        // The store sits in a unique_ptr so that its deletion happens here, while the clock is
        // stopped, and not at the end of the scope.
        temp.reset();
        state.ResumeTiming();
    }
}
// Wall time is what counts: waiting for the disk at the commit uses hardly any CPU time and would
// otherwise be missing from the figure.
BENCHMARK(BM_Store10000PreviewsNew)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Store10000PreviewsUnchanged(benchmark::State& state) {
    const Json result = listing(10'000);
    TempStore temp("same");
    // Fills the store before the loop, so that each timed pass meets rows equal to its own. If
    // this fails, the state is already marked and the loop does not run.
    store_listing(temp.store(), result, state);
    for (auto _ : state) store_listing(temp.store(), result, state);
}
BENCHMARK(BM_Store10000PreviewsUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floors: bare SQLite on the same schema (tables, indexes and the triggers that keep each
// folder's counts), pragmas and stored rows, without the program's values, encryption or rules.
struct Row {
    std::string folder;
    std::int64_t validity, uid, is_read, starred, saved_at;
    // Raw bytes as the program stored them, with their length. They may hold zero bytes, so they
    // are bound as a blob and not as a C string.
    std::string preview;
};

struct Bare {
    std::vector<std::string> schema;
    std::vector<Row> rows;
};

// Returns each column as a string, whatever its type: SQLite turns an integer into decimal text
// when it is asked for a blob, so 7 arrives as "7" and bare_rows can parse it. A failed open or
// prepare is not reported but gives an empty result.
std::vector<std::vector<std::string>> read_rows(const fs::path& file, const char* sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // Must come before sqlite3_column_bytes: this call converts the value, and the length
            // asked for afterwards is that of the converted form.
            auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            // SQLite hands out a null pointer for NULL and for an empty blob. Both become an empty
            // string.
            row.emplace_back(data ? data : "",
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// The rows and schema of a store the program made with the 10,000 previews.
const Bare& bare_rows() {
    // Built once, at the first call. The strings are copied out of the database, so they outlive
    // the temporary store, which is deleted when the lambda returns.
    static const Bare bare = [] {
        Bare b;
        TempStore temp("bare");
        auto connection = open_mail_store(temp.store());
        auto transaction = Transaction::begin(*connection);
        (void)store_mail_result(*transaction, temp.store(), "list", {{"folder", "INBOX"}},
                                listing(10'000));
        (void)transaction->commit();
        const fs::path file = database_path(temp.store());
        // The indexes SQLite makes itself for key constraints have no SQL text. They are left out
        // here and come back when the table is created.
        for (auto& row : read_rows(file,
                                   "SELECT sql FROM sqlite_master WHERE type IN "
                                   "('table','index','trigger') AND sql IS NOT NULL"))
            b.schema.push_back(row[0]);
        for (auto& row : read_rows(file,
                                   "SELECT folder,validity,uid,is_read,starred,saved_at,"
                                   "preview FROM messages"))
            b.rows.push_back({row[0], std::stoll(row[1]), std::stoll(row[2]), std::stoll(row[3]),
                              std::stoll(row[4]), std::stoll(row[5]), row[6]});
        return b;
    }();
    return bare;
}

void BM_BareSqliteInsert10000(benchmark::State& state) {
    const Bare& bare = bare_rows();
    // Catches a store that could not be filled or read, since read_rows only returns fewer rows
    // then.
    if (bare.rows.size() != 10'000) return state.SkipWithError("no rows to insert");
    const fs::path dir =
        fs::temp_directory_path() / ("quill-bare-insert-" + std::to_string(::getpid()));
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        state.ResumeTiming();
        sqlite3* db = nullptr;
        sqlite3_open((dir / "bare.sqlite3").c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
                     nullptr, nullptr, nullptr);
        // The statements run in the order they were read. An index or trigger can only be created
        // once its table exists.
        for (const auto& ddl : bare.schema)
            sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr);
        // One transaction for all rows, as in store_listing. Without it each insert would be a
        // commit of its own, with its own sync.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        // The values go in by position, so they must follow the table's column order: the preview
        // is fourth and the fifth column stays NULL.
        sqlite3_prepare_v2(db, "INSERT INTO messages VALUES (?1,?2,?3,?4,NULL,?5,?6,?7)", -1,
                           &insert, nullptr);
        for (const Row& r : bare.rows) {
            // SQLITE_STATIC makes SQLite keep the pointer without a copy. That holds because the
            // rows belong to the static Bare and do not change.
            sqlite3_bind_text(insert, 1, r.folder.data(), static_cast<int>(r.folder.size()),
                              SQLITE_STATIC);
            sqlite3_bind_int64(insert, 2, r.validity);
            sqlite3_bind_int64(insert, 3, r.uid);
            sqlite3_bind_blob(insert, 4, r.preview.data(), static_cast<int>(r.preview.size()),
                              SQLITE_STATIC);
            sqlite3_bind_int64(insert, 5, r.is_read);
            sqlite3_bind_int64(insert, 6, r.starred);
            sqlite3_bind_int64(insert, 7, r.saved_at);
            if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert");
            // A statement that has been stepped refuses new bindings until it is reset.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            state.SkipWithError("commit");
        // Part of the timed work: closing the last connection in WAL mode also moves the log into
        // the database file.
        sqlite3_close(db);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_BareSqliteInsert10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 messages, stored once for all page benchmarks.
const TempStore& big_folder() {
    // The framework may call a benchmark several times to find its iteration count, and several
    // benchmarks share this folder. The static fills it once, and its directory goes at program
    // exit.
    static const auto temp = [] {
        auto t = std::make_unique<TempStore>("page");
        auto connection = open_mail_store(t->store()).value();
        auto transaction = Transaction::begin(connection).value();
        (void)store_mail_result(transaction, t->store(), "list", {{"folder", "INBOX"}},
                                listing(100'000));
        (void)transaction.commit();
        return t;
    }();
    return *temp;
}

// Times query_store for one payload, either on the connection kept open or, with open_each, on a
// new one per pass. The kept connection stays open in both cases, and the folder is filled before
// the loop starts.
void page_benchmark(benchmark::State& state, Json payload, bool open_each) {
    const MailStore& store = big_folder().store();
    auto kept = open_mail_store(store);
    if (!kept) return state.SkipWithError(kept.error().c_str());
    for (auto _ : state) {
        // A placeholder that both branches below replace.
        Result<Json> page = fail("");
        if (open_each) {
            auto connection = open_mail_store(store);
            if (!connection) return state.SkipWithError(connection.error().c_str());
            page = query_store(*connection, store, payload);
        } else {
            page = query_store(*kept, store, payload);
        }
        if (!page) return state.SkipWithError(page.error().c_str());
        // A short page would cost less and make the figure look better than it is.
        if (page->at("value").at("messages").size() != 100) return state.SkipWithError("page size");
        benchmark::DoNotOptimize(page);
    }
}

void BM_Page100Of100000First(benchmark::State& state) {
    page_benchmark(state, {{"kind", "list"}, {"folder", "INBOX"}, {"limit", 100}}, false);
}
BENCHMARK(BM_Page100Of100000First)->Unit(benchmark::kMillisecond);

void BM_Page100Of100000Middle(benchmark::State& state) {
    // The cursor has the form of the message ids, validity and uid, and names the middle of uids 1
    // to 100,000.
    page_benchmark(state,
                   {{"kind", "list"}, {"folder", "INBOX"}, {"limit", 100}, {"cursor", "7:50000"}},
                   false);
}
BENCHMARK(BM_Page100Of100000Middle)->Unit(benchmark::kMillisecond);

void BM_Page100Of100000Unread(benchmark::State& state) {
    // In listing() the uids divisible by 3 are unread, 33,333 of 100,000, so 100 unread messages
    // are spread over about 300 neighbouring uids.
    page_benchmark(state,
                   {{"kind", "list"}, {"folder", "INBOX"}, {"limit", 100}, {"unreadOnly", true}},
                   false);
}
BENCHMARK(BM_Page100Of100000Unread)->Unit(benchmark::kMillisecond);

// As the cached operation runs it: the store opened for the one request.
void BM_Page100Of100000WithOpen(benchmark::State& state) {
    page_benchmark(state, {{"kind", "list"}, {"folder", "INBOX"}, {"limit", 100}}, true);
}
BENCHMARK(BM_Page100Of100000WithOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same page read bare from the same file through the primary key.
void BM_BarePage100Of100000(benchmark::State& state) {
    const MailStore& store = big_folder().store();
    sqlite3* db = nullptr;
    sqlite3_open_v2(database_path(store).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT uid,preview,is_read,starred FROM messages WHERE folder=?1 AND "
                       "validity=?2 ORDER BY uid DESC LIMIT 100",
                       -1, &select, nullptr);
    // The folder column holds this key and not the plain name. The string must live as long as the
    // statement uses it, since it is bound without a copy.
    const std::string key = folder_key("INBOX");
    for (auto _ : state) {
        sqlite3_bind_text(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_int64(select, 2, 7);
        std::size_t rows = 0, bytes = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            ++rows;
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, 1));
        }
        sqlite3_reset(select);
        // Also catches a failed open or prepare: stepping a null statement returns an error, so no
        // row is counted.
        if (rows != 100) return state.SkipWithError("page size");
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
}
BENCHMARK(BM_BarePage100Of100000)->Unit(benchmark::kMillisecond);

// The same page from a folder of 1,000: the cost must not grow with the folder.
void BM_Page100Of1000First(benchmark::State& state) {
    // Static for the same reason as the big folder: repeated calls of this function reuse the
    // filled store.
    static const auto small = [] {
        auto t = std::make_unique<TempStore>("small");
        auto connection = open_mail_store(t->store()).value();
        auto transaction = Transaction::begin(connection).value();
        (void)store_mail_result(transaction, t->store(), "list", {{"folder", "INBOX"}},
                                listing(1'000));
        (void)transaction.commit();
        return t;
    }();
    auto kept = open_mail_store(small->store());
    if (!kept) return state.SkipWithError(kept.error().c_str());
    // The same payload as in BM_Page100Of100000First, so that only the folder's size differs
    // between the two figures.
    const Json payload = {{"kind", "list"}, {"folder", "INBOX"}, {"limit", 100}};
    for (auto _ : state) {
        auto page = query_store(*kept, small->store(), payload);
        if (!page || page->at("value").at("messages").size() != 100)
            return state.SkipWithError("page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_Page100Of1000First)->Unit(benchmark::kMillisecond);

}  // namespace
