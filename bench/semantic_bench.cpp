// The semantic index at its cap of 50,000 entries of 1,024 dimensions, each against a floor of
// the same run: a search and a status through the command semantic_request with the file
// unchanged since the last load, the first load without a copy in memory, indexing one message
// end to end (Dovecot, the fake knowledge service, the save of the whole file), and the top-20
// ranking over 100,000 vectors. The memory-heavy ones report the peak resident memory of the
// process during the operation ("peak_MB") and how far it rose above the memory held before
// ("extra_peak_MB").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/app_dispatch.hpp"
#include "app/semantic_commands.hpp"
#include "assistant/index_worker.hpp"
#include "assistant/semantic.hpp"
#include "assistant/semantic_service.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/cipher.hpp"
#include "platform/crypto/random.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/files.hpp"
#include "support/dovecot_peer.hpp"
#include "support/fake_ridgenote.hpp"
#include "support/ridgenote_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace crypto = quill::platform::crypto;
using namespace quill;
using Json = nlohmann::json;

const std::string kKey = test::mail_key(7);
const std::string kQuery = "Wann kommt die Zahlung für die Rechnung?";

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

semantic::Vector random_unit(std::mt19937& random, std::size_t dims) {
    std::normal_distribution<float> normal;
    semantic::Vector v(dims);
    for (float& x : v) x = normal(random);
    return *semantic::normalize_vector(std::move(v), dims);
}

// `count` entries of one account, one piece a message (so that the floors' top 20 pieces are
// the program's top 20 messages), vectors of a normal distribution scaled to unit length, so
// that every element has the text length of a real embedding.
semantic::Index full_index(const std::string& account_id, std::size_t count) {
    std::mt19937 random(43);
    semantic::Index index{semantic::embedding_space(kKey), {}};
    for (std::size_t n = 0; n < count; ++n) {
        semantic::Document d;
        d.account_id = account_id;
        d.message_id = std::to_string(n) + std::string(60, 'e');
        d.content_hash = std::string(64, 'c');
        d.subject = "Angebot Nummer " + std::to_string(n);
        d.summary = "Eine kurze Zusammenfassung der Nachricht mit einigen Worten.";
        d.folder = "INBOX";
        d.source_id = "7:" + std::to_string(n);
        std::string key = semantic::entry_key(d.account_id, d.message_id, 0);
        index.entries.emplace(std::move(key),
                              semantic::Entry{std::move(d), random_unit(random, 1024)});
    }
    return index;
}

// The plain loop of the floors: each piece's dot product in one chain, then the best 20.
std::vector<std::size_t> plain_top20(const std::vector<const float*>& rows,
                                     const semantic::Vector& q, std::vector<float>& scores) {
    scores.resize(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        float sum = 0;
        for (std::size_t i = 0; i < q.size(); ++i) sum += rows[r][i] * q[i];
        scores[r] = sum;
    }
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const std::size_t kept = std::min<std::size_t>(20, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                      [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    order.resize(kept);
    return order;
}

std::vector<const float*> rows_of(const semantic::Index& index) {
    std::vector<const float*> rows;
    rows.reserve(index.entries.size());
    for (const auto& [key, entry] : index.entries) rows.push_back(entry.vector.data());
    return rows;
}

// The mailbox of the semantic requests: its profile with the knowledge service's settings, its
// index file of 50,000 entries (saved once, so that the copy in memory is the file's), the fake
// service and Dovecot for indexing. The files lie in shared memory: the benchmarks measure the
// index, not the disk.
struct World {
    fs::path dir = fs::path("/dev/shm") / ("quill-bench-semantic-" + std::to_string(::getpid()));
    std::unique_ptr<test::DovecotPeer> dovecot;
    std::unique_ptr<test::FakeRidgenote> service;
    app::AppState state = app::create_app_state(dir);
    std::string email;
    std::string account_id;
    ridgenote::Config config = test::kb_settings(kKey);
    semantic_search::SemanticSeams seams;
    app::CommandBodies bodies;
    std::string error;
    std::size_t next_message = 0;
    std::vector<std::string> message_ids;  // "<uidvalidity>:<uid>" of the mails to index

    World() {
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto peer = test::DovecotPeer::start({});
        auto fake = test::FakeRidgenote::start({.keys = {kKey}});
        if (!peer || !fake) {
            error = !peer ? peer.error() : fake.error();
            return;
        }
        dovecot = std::move(peer).value();
        service = std::move(fake).value();
        records::AccountConfig account = test::account_of(*dovecot);
        email = account.email;
        account_id = app_store::account_id_for_email(email);
        records::Data data;
        data.accounts.emplace(account_id, account);
        data.ridge_note = config;
        test::put_profile(state, std::move(data));
        state.account_id = account_id;
        seams.kb = service->seams();
        seams.mail.imap = test::seams_for(*dovecot);
        semantic_commands::register_semantic_commands(bodies, seams);

        // Room for the mails that the indexing benchmark adds, one piece each.
        constexpr std::size_t mails = 8;
        for (std::size_t i = 0; i < mails; ++i) {
            auto uid = dovecot->add_message(
                email, "INBOX",
                "From: Bernd <bernd@example.test>\r\nTo: " + email + "\r\nSubject: Rechnung " +
                    std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) +
                    "@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                    "Die Rechnung Nummer " + std::to_string(i) + " ist bezahlt.\r\n");
            if (!uid) {
                error = uid.error();
                return;
            }
            message_ids.push_back(std::to_string(*uid));
        }
        auto status = dovecot->doveadm(
            {"-f", "flow", "mailbox", "status", "-u", email, "uidvalidity", "INBOX"});
        if (!status) {
            error = status.error();
            return;
        }
        const std::string validity =
            status->out.substr(status->out.find("uidvalidity=") + 12, std::string::npos);
        for (std::string& id : message_ids) id = std::to_string(std::stoul(validity)) + ":" + id;

        auto key = semantic::ensure_search_key(state);
        if (!key) {
            error = key.error();
            return;
        }
        auto saved = semantic::save_search_index(
            semantic::search_index_path(state),
            full_index(account_id, semantic::index_capacity - mails), *key);
        if (!saved) error = saved.error();
    }
    ~World() { fs::remove_all(dir); }

    app::Outcome request(const std::string& operation, Json payload) {
        return bodies.semantic_request(state, {account_id, operation, std::move(payload)});
    }
    std::shared_ptr<const semantic::LoadedIndex> loaded() {
        auto index = semantic::load_search_index(state, kKey);
        return index ? *index : nullptr;
    }
};

World& world() {
    static World w;
    return w;
}

// ---- Search and status through the command, the file unchanged since the last load ---------

void BM_SemanticSearch(benchmark::State& s) {
    World& w = world();
    if (!w.error.empty()) return s.SkipWithError(w.error.c_str());
    if (!w.request("status", Json::object())) return s.SkipWithError("status failed");
    for (auto _ : s) {
        auto answer = w.request("search", {{"query", kQuery}});
        if (!answer || answer->at("hits").size() != 20) return s.SkipWithError("search failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_SemanticSearch)->Unit(benchmark::kMillisecond)->Iterations(20);

// The query's embedding from the same service, then the best 20 of the same vectors in memory
// by a plain loop; once, outside the timing, the floor's top 20 is checked against the search.
void BM_SemanticSearchFloor(benchmark::State& s) {
    World& w = world();
    if (!w.error.empty()) return s.SkipWithError(w.error.c_str());
    const auto index = w.loaded();
    if (!index) return s.SkipWithError("load failed");
    const std::vector<const float*> rows = rows_of(index->index());
    std::vector<std::string> ids;
    for (const auto& [key, entry] : index->index().entries)
        ids.push_back(entry.document.message_id);
    std::vector<float> scores;
    {
        auto vectors = semantic_service::request_embeddings(w.config, {kQuery}, w.seams.kb);
        auto answer = w.request("search", {{"query", kQuery}});
        if (!vectors || !answer) return s.SkipWithError("search failed");
        auto q = *semantic::normalize_vector(std::move(vectors->at(0)), 1024);
        auto top = plain_top20(rows, q, scores);
        for (std::size_t i = 0; i < top.size(); ++i)
            if (ids[top[i]] != answer->at("hits")[i].at("messageId"))
                return s.SkipWithError("the floor's top 20 differs from the search's");
    }
    for (auto _ : s) {
        auto vectors = semantic_service::request_embeddings(w.config, {kQuery}, w.seams.kb);
        if (!vectors) return s.SkipWithError(vectors.error().c_str());
        auto q = *semantic::normalize_vector(std::move(vectors->at(0)), 1024);
        auto top = plain_top20(rows, q, scores);
        benchmark::DoNotOptimize(top);
    }
}
BENCHMARK(BM_SemanticSearchFloor)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SemanticStatus(benchmark::State& s) {
    World& w = world();
    if (!w.error.empty()) return s.SkipWithError(w.error.c_str());
    if (!w.request("status", Json::object())) return s.SkipWithError("status failed");
    for (auto _ : s) {
        auto answer = w.request("status", Json::object());
        if (!answer || answer->at("indexed").get<std::size_t>() == 0)
            return s.SkipWithError("status failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_SemanticStatus)->Unit(benchmark::kMillisecond);

// The same command with the AI features switched off: its answer needs no index.
void BM_SemanticStatusSwitchedOff(benchmark::State& s) {
    World& w = world();
    if (!w.error.empty()) return s.SkipWithError(w.error.c_str());
    app::AppState off = app::create_app_state(w.dir / "off");
    records::Data data = test::held_profile(w.state);
    data.ai_disabled = true;
    test::put_profile(off, std::move(data));
    for (auto _ : s) {
        auto answer = w.bodies.semantic_request(off, {w.account_id, "status", Json::object()});
        if (!answer || answer->at("enabled") != false) return s.SkipWithError("status failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_SemanticStatusSwitchedOff)->Unit(benchmark::kMillisecond);

// ---- The first load, with no copy in memory -------------------------------------------------

// The file gets a second name in another data folder: a file of two names is never kept, so
// every load of it reads the whole file.
void BM_SemanticColdLoad(benchmark::State& s) {
    World& w = world();
    if (!w.error.empty()) return s.SkipWithError(w.error.c_str());
    app::AppState other = app::create_app_state(w.dir / "cold");
    fs::create_directories(other.data_dir);
    test::put_profile(other, test::held_profile(w.state));
    fs::remove(semantic::search_index_path(other));
    fs::create_hard_link(semantic::search_index_path(w.state), semantic::search_index_path(other));
    Peak peak;
    peak.start();
    for (auto _ : s) {
        auto loaded = semantic::load_search_index(other, kKey);
        if (!loaded ||
            (*loaded)->index().entries.size() + w.message_ids.size() < semantic::index_capacity)
            return s.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    peak.report(s);
    fs::remove(semantic::search_index_path(other));
}
BENCHMARK(BM_SemanticColdLoad)->Unit(benchmark::kMillisecond)->Iterations(2);

// The file's bytes read, decrypted once (key derivation, Base64 by table, one AES-GCM call),
// and every number of the vectors parsed with std::from_chars into one array.
void BM_SemanticColdLoadFloor(benchmark::State& s) {
    World& w = world();
    if (!w.error.empty()) return s.SkipWithError(w.error.c_str());
    auto key = semantic::ensure_search_key(w.state);
    if (!key) return s.SkipWithError(key.error().c_str());
    std::vector<float> numbers;
    numbers.reserve(semantic::index_capacity * 1024);
    for (auto _ : s) {
        auto bytes = files::read_file_or_backup(semantic::search_index_path(w.state));
        if (!bytes) return s.SkipWithError(bytes.error().c_str());
        std::string_view text = *bytes;
        auto member = [&](std::string_view name) {
            const std::size_t at = text.find("\"" + std::string(name) + "\":\"") + name.size() + 4;
            return text.substr(at, text.find('"', at) - at);
        };
        auto salt = crypto::base64_decode(member("salt"));
        auto nonce = crypto::base64_decode(member("nonce"));
        const std::string_view ciphertext = member("ciphertext");
        crypto::Key aes;
        if (!salt || !nonce || !crypto::derive_key(key->view(), *salt, aes))
            return s.SkipWithError("key");
        std::vector<std::uint8_t> sealed(ciphertext.size() / 4 * 3);
        const std::string_view body = ciphertext.substr(0, ciphertext.size() - 4);
        auto last = crypto::base64_decode(ciphertext.substr(ciphertext.size() - 4));
        if (!crypto::base64_decode_public_groups(body, sealed.data()) || !last)
            return s.SkipWithError("base64");
        sealed.resize(body.size() / 4 * 3);
        sealed.insert(sealed.end(), last->begin(), last->end());
        std::string().swap(*bytes);
        crypto::SecretBytes plain;
        if (!crypto::aes_gcm_open(aes, *nonce, sealed, {}, plain))
            return s.SkipWithError("decrypt");
        std::vector<std::uint8_t>().swap(sealed);
        numbers.clear();
        const char* p = reinterpret_cast<const char*>(plain.data());
        const char* end = p + plain.size();
        constexpr std::string_view open = "\"vector\":[";
        while ((p = std::search(p, end, open.begin(), open.end())) != end) {
            p += open.size();
            while (*p != ']') {
                float x;
                const auto read = std::from_chars(p, end, x);
                if (read.ec != std::errc()) return s.SkipWithError("number");
                numbers.push_back(x);
                p = read.ptr + (*read.ptr == ',');
            }
        }
        if (numbers.size() + w.message_ids.size() * 1024 < semantic::index_capacity * 1024)
            return s.SkipWithError("numbers");
        benchmark::DoNotOptimize(numbers);
    }
}
BENCHMARK(BM_SemanticColdLoadFloor)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- Indexing one message, end to end -------------------------------------------------------

// A new mail each time: fetched from Dovecot, embedded by the fake service, inserted into the
// copy of the index and the whole file saved. The backup sibling goes between the iterations,
// so that shared memory holds at most the file and its next version.
void BM_SemanticIndexMessage(benchmark::State& s) {
    World& w = world();
    if (!w.error.empty()) return s.SkipWithError(w.error.c_str());
    if (!w.loaded()) return s.SkipWithError("load failed");
    const fs::path backup = files::sibling(semantic::search_index_path(w.state), "bak");
    Peak peak;
    peak.start();
    for (auto _ : s) {
        if (w.next_message >= w.message_ids.size()) return s.SkipWithError("no mail left");
        records::Task task{w.email, "INBOX", w.message_ids[w.next_message++], {}};
        auto indexed = index_worker::index_message(w.state, task, w.config, w.seams);
        if (!indexed) return s.SkipWithError(indexed.error().c_str());
        s.PauseTiming();
        fs::remove(backup);
        s.ResumeTiming();
    }
    peak.report(s);
    auto index = w.loaded();
    if (!index || index->indexed_messages(w.account_id) !=
                      semantic::index_capacity - w.message_ids.size() + w.next_message)
        s.SkipWithError("the mails are not in the index");
}
BENCHMARK(BM_SemanticIndexMessage)->Unit(benchmark::kMillisecond)->Iterations(3);

// The file's plaintext (made beforehand) encrypted and its envelope written once: key
// derivation, one AES-GCM pass, Base64 by table, and write_file_atomic.
void BM_SemanticSaveFloor(benchmark::State& s) {
    World& w = world();
    if (!w.error.empty()) return s.SkipWithError(w.error.c_str());
    auto key = semantic::ensure_search_key(w.state);
    const auto index = w.loaded();
    if (!key || !index) return s.SkipWithError("load failed");
    auto plain = semantic::write_index_json(index->index());
    if (!plain) return s.SkipWithError(plain.error().c_str());
    const fs::path path = w.dir / "floor" / "search-index.json";
    // The buffers are the floor's own, set up once: its time is the work on the bytes.
    std::vector<std::uint8_t> sealed(plain->size() + crypto::tag_size);
    std::string text;
    text.reserve(sealed.size() / 3 * 4 + 200);
    Peak peak;
    peak.start();
    for (auto _ : s) {
        std::uint8_t salt[crypto::salt_size], nonce[crypto::nonce_size];
        crypto::Key aes;
        if (!crypto::fill_random(salt).ok() || !crypto::fill_random(nonce).ok() ||
            !crypto::derive_key(key->view(), salt, aes))
            return s.SkipWithError("key");
        crypto::GcmStream cipher(aes, nonce, crypto::GcmStream::Direction::seal);
        std::uint8_t tag[crypto::tag_size];
        if (!cipher.update(plain->data(), plain->size(), sealed.data()) || !cipher.seal_final(tag))
            return s.SkipWithError("encrypt");
        std::copy(std::begin(tag), std::end(tag), sealed.end() - crypto::tag_size);
        text.clear();
        text += "{\"version\":1,\"salt\":\"" + crypto::base64_encode(salt) + "\",\"nonce\":\"" +
                crypto::base64_encode(nonce) + "\",\"ciphertext\":\"";
        crypto::base64_append_public(sealed, text);
        text += "\"}";
        auto saved = files::write_file_atomic(path, text);
        if (!saved) return s.SkipWithError(saved.error().c_str());
        s.PauseTiming();
        fs::remove(files::sibling(path, "bak"));
        s.ResumeTiming();
    }
    peak.report(s);
    fs::remove_all(path.parent_path());
}
BENCHMARK(BM_SemanticSaveFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- The ranking over 100,000 vectors -------------------------------------------------------

// As the copy in memory holds it, whose account pieces the first search gathers.
std::unique_ptr<semantic::LoadedIndex>& ranking_index() {
    static std::unique_ptr<semantic::LoadedIndex> index;
    if (!index) index = std::make_unique<semantic::LoadedIndex>(full_index("mailbox-0", 100'000));
    return index;
}

semantic::Vector ranking_query() {
    std::mt19937 random(5);
    return random_unit(random, 1024);
}

void BM_SemanticRanking100k(benchmark::State& s) {
    const semantic::LoadedIndex& index = *ranking_index();
    const semantic::Vector query = ranking_query();
    if (!semantic::search_index(index, index.index().space, "mailbox-0", query))
        return s.SkipWithError("search failed");
    for (auto _ : s) {
        auto hits = semantic::search_index(index, index.index().space, "mailbox-0", query);
        if (!hits || hits->size() != semantic::max_hits) return s.SkipWithError("search failed");
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_SemanticRanking100k)->Unit(benchmark::kMillisecond);

// The same vectors by the plain loop and a partial sort; its top 20 checked against the
// ranking's once. The index goes afterwards.
void BM_PlainRanking100k(benchmark::State& s) {
    const semantic::Index& index = ranking_index()->index();
    const semantic::Vector query = ranking_query();
    const std::vector<const float*> rows = rows_of(index);
    std::vector<float> scores;
    {
        auto hits = semantic::search_index(index, index.space, "mailbox-0", query);
        auto top = plain_top20(rows, query, scores);
        std::vector<std::string> ids;
        for (const auto& [key, entry] : index.entries) ids.push_back(entry.document.message_id);
        for (std::size_t i = 0; hits && i < top.size(); ++i)
            if (ids[top[i]] != (*hits)[i].document.message_id)
                return s.SkipWithError("the floor's top 20 differs from the ranking's");
    }
    for (auto _ : s) {
        auto top = plain_top20(rows, query, scores);
        benchmark::DoNotOptimize(top);
    }
    ranking_index().reset();
}
BENCHMARK(BM_PlainRanking100k)->Unit(benchmark::kMillisecond);

}  // namespace
