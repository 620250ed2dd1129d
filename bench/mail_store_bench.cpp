// The local mail store: storing a listing of 10,000 previews in one transaction (new rows, and the
// same listing again, which the skip rule turns into reads), and one page of 100 previews from a
// folder of 100,000 cached messages.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "store/mail_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill::mail_store;
using quill::fail;
using quill::Result;

SecretBytes key() {
    SecretBytes k(key_size);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}

Json listing(std::uint32_t count) {
    const std::string body =
        "Guten Tag, anbei die Unterlagen für das Gespräch am Donnerstag. Bitte prüfen Sie die "
        "Zahlen im zweiten Abschnitt und melden Sie sich bei Rückfragen. Mit freundlichen Grüßen, "
        "Anna Beispiel – Vertrieb, Beispiel GmbH, Musterstraße 1, 12345 Musterstadt. Weitere "
        "Zeilen "
        "folgen hier, damit der Text länger als die Vorschau wird.";
    Json messages = Json::array();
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

class TempStore {
  public:
    explicit TempStore(const std::string& tag) {
        dir_ = fs::temp_directory_path() /
               ("quill-mail-store-bench-" + tag + "-" + std::to_string(::getpid()));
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
        state.PauseTiming();
        auto temp = std::make_unique<TempStore>("new");
        state.ResumeTiming();
        store_listing(temp->store(), result, state);
        state.PauseTiming();
        temp.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Store10000PreviewsNew)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Store10000PreviewsUnchanged(benchmark::State& state) {
    const Json result = listing(10'000);
    TempStore temp("same");
    store_listing(temp.store(), result, state);
    for (auto _ : state) store_listing(temp.store(), result, state);
}
BENCHMARK(BM_Store10000PreviewsUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 messages, stored once for all page benchmarks.
const TempStore& big_folder() {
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

void page_benchmark(benchmark::State& state, Json payload, bool open_each) {
    const MailStore& store = big_folder().store();
    auto kept = open_mail_store(store);
    if (!kept) return state.SkipWithError(kept.error().c_str());
    for (auto _ : state) {
        Result<Json> page = fail("");
        if (open_each) {
            auto connection = open_mail_store(store);
            if (!connection) return state.SkipWithError(connection.error().c_str());
            page = query_store(*connection, store, payload);
        } else {
            page = query_store(*kept, store, payload);
        }
        if (!page) return state.SkipWithError(page.error().c_str());
        if (page->at("value").at("messages").size() != 100) return state.SkipWithError("page size");
        benchmark::DoNotOptimize(page);
    }
}

void BM_Page100Of100000First(benchmark::State& state) {
    page_benchmark(state, {{"kind", "list"}, {"folder", "INBOX"}, {"limit", 100}}, false);
}
BENCHMARK(BM_Page100Of100000First)->Unit(benchmark::kMillisecond);

void BM_Page100Of100000Middle(benchmark::State& state) {
    page_benchmark(state,
                   {{"kind", "list"}, {"folder", "INBOX"}, {"limit", 100}, {"cursor", "7:50000"}},
                   false);
}
BENCHMARK(BM_Page100Of100000Middle)->Unit(benchmark::kMillisecond);

void BM_Page100Of100000Unread(benchmark::State& state) {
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

}  // namespace
