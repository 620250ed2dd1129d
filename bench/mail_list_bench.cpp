// The whole "list" of the mail request handler on Dovecot (connect, EXAMINE, search, the preview
// fetch, the previews, the answer and storing it) for the 1,000 newest of 1,000, 20,000 and
// 100,000 messages, each against its floor: a bare TLS client that sends the IMAP commands the
// operation sent, as Dovecot's rawlog recorded them, and only waits for each tagged answer.
// The local store holds no previews before each listing, so every preview is built.
// Goal: the operation within 1.3 times its floor at every size. Beside them, what the operation
// does after the server's answer, alone: storing the 1,000 previews of the answer in one
// committed transaction and the body prefetch's check of the stored rows.
#include <benchmark/benchmark.h>

#if __has_include("support/dovecot_peer.hpp")

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/account_commands.hpp"
#include "app/core_api.hpp"
#include "dovecot_inbox.hpp"
#include "mail/mail.hpp"
#include "mail/mail_list.hpp"
#include "mail/mail_prefetch.hpp"
#include "mail/mail_request.hpp"
#include "profile/app_store.hpp"
#include "platform/imap/session.hpp"
#include "store/mail_store.hpp"
#include "support/command_harness.hpp"
#include "support/dovecot_peer.hpp"
#include "support/imap_seams.hpp"

namespace quill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t page = 1000;
const int sizes[] = {1000, 20000, 100000};

std::string folder_of(int count) {
    return "Liste" + std::to_string(count);
}

// What a listing of one folder needs: its payload and the commands it sent after LOGIN.
struct Folder {
    json payload;
    std::vector<std::string> commands;  // each with its tag, without CRLF
};

struct Fixture {
    std::unique_ptr<test::DovecotPeer> dovecot;
    std::unique_ptr<test::CommandHarness> harness;
    mail::RequestSeams seams;
    std::map<int, Folder> folders;
    std::string error;

    Fixture() {
        test::DovecotOptions options;
        options.extra_config = "rawlog_dir = @STATE@/rawlog\n";
        auto peer = test::DovecotPeer::start(options);
        if (!peer) {
            error = peer.error();
            return;
        }
        dovecot = std::move(peer).value();
        for (int count : sizes) {
            auto filled =
                dovecot->fill_mailbox(dovecot->user().name, folder_of(count), count,
                                      [](int i) { return bench::sample_message(i, 311); });
            if (!filled) {
                error = "fill: " + filled.error();
                return;
            }
        }
        seams.mail.imap = test::seams_for(*dovecot);
        // The body prefetch is queued as always but its worker is held back: it would fetch the
        // bodies beside the next listing, on sessions of its own.
        seams.prefetch = [](std::function<void()>) {};
        harness = std::make_unique<test::CommandHarness>();
        core_api::Services services = core_api::default_services();
        // Only the IMAP half of the account check: the listing needs no SMTP server.
        services.verify_account = [this](const records::AccountConfig& account) -> Result<void> {
            auto session = QUILL_TRY(mail::connect_imap(account, seams.mail.imap));
            (void)session.logout();
            return {};
        };
        lib::CommandBodies bodies = lib::default_command_bodies();
        core_api::register_core_commands(bodies, services);
        account_commands::register_account_commands(bodies, services);
        harness->use(std::move(bodies));
        lib::Answer connected =
            harness->call("account_connect", json{{"config",
                                                   {{"name", "Alice"},
                                                    {"email", dovecot->user().name},
                                                    {"username", dovecot->user().name},
                                                    {"password", dovecot->user().password},
                                                    {"imapHost", "localhost"},
                                                    {"imapPort", dovecot->imaps_port()},
                                                    {"smtpHost", "localhost"},
                                                    {"smtpPort", 465}}},
                                                  {"masterPassword", "Passwort1"}});
        if (connected.kind != lib::Answer::Kind::value) {
            error = "account_connect: " + connected.text;
            return;
        }
        for (int count : sizes)
            if (!prepare(count)) return;
    }

    // The payload of a refresh that already shows the newest 1,000, and one listing recorded.
    bool prepare(int count) {
        auto session = platform::imap::connect(login(), seams.mail.imap);
        if (!session) return failed("connect: " + session.error());
        auto examined = session->examine(folder_of(count));
        if (!examined || !examined->uidvalidity) return failed("examine");
        (void)session->logout();
        const std::uint32_t validity = *examined->uidvalidity;
        json loaded = json::array();
        for (int uid = count; uid > count - static_cast<int>(page); --uid)
            loaded.push_back(std::to_string(validity) + ":" + std::to_string(uid));
        Folder folder;
        folder.payload = {{"folder", folder_of(count)}, {"loadedIds", std::move(loaded)}};

        const fs::path rawlog = dovecot->folder() / "rawlog";
        fs::remove_all(rawlog);
        fs::create_directories(rawlog);
        const passwd* account = ::getpwnam("dovecot");
        if (!account || ::chown(rawlog.c_str(), account->pw_uid, account->pw_gid) != 0)
            return failed("rawlog folder");
        auto answer = list(folder.payload);
        // Only the recording listing writes a rawlog: the folder goes before the next session.
        const fs::path kept = dovecot->folder() / ("rawlog-" + std::to_string(count));
        fs::rename(rawlog, kept);
        if (!answer) return failed("list: " + answer.error());
        if (answer->at("messages").size() != page || answer->at("total") != count)
            return failed("unexpected listing of " + folder_of(count));
        for (const auto& entry : fs::directory_iterator(kept)) {
            if (entry.path().extension() != ".in") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find(" UID SEARCH ") == std::string::npos) continue;
            std::string line;
            while (std::getline(text, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // Dovecot puts the time of each line before it.
                if (auto space = line.find(' ');
                    space != std::string::npos && line.find_first_not_of("0123456789.") == space)
                    line.erase(0, space + 1);
                if (line.empty()) continue;
                if (line.back() == '}') return failed("a recorded command carries a literal");
                folder.commands.push_back(line);
            }
        }
        if (folder.commands.empty()) return failed("no recorded listing");
        folders[count] = std::move(folder);
        return true;
    }

    platform::imap::LoginData login() const {
        platform::imap::LoginData data;
        data.host = "localhost";
        data.port = dovecot->imaps_port();
        data.username = dovecot->user().name;
        data.password = platform::crypto::SecretString(dovecot->user().password);
        return data;
    }

    Result<json> list(const json& payload) {
        return mail::handle_mail_request(harness->state(), "list", payload, seams);
    }

    // The server's answer to a listing as the store step gets it (with its UID lists).
    Result<json> server_answer(const json& payload) {
        auto account = QUILL_TRY(app_store::require_unlocked_store(harness->state()));
        return mail::run_mail_operation(account, "list", payload, dovecot->folder(), seams.mail);
    }

    // The steps of a listing after the server's answer: the store step, then the prefetch check.
    Result<void> store_answer(const json& payload, const json& answer) {
        const lib::AppState& state = harness->state();
        auto account = QUILL_TRY(app_store::require_unlocked_store(state));
        {
            auto guard = state.mail_store_lock->lock();
            if (!guard) return fail("store lock");
            auto store = QUILL_TRY(mail_store::open_mail_cache(state, true));
            QUILL_TRY(mail_store::with_mail_store(
                store, [&](mail_store::Connection& connection) -> Result<void> {
                    auto transaction = QUILL_TRY(mail_store::Transaction::begin(connection));
                    QUILL_TRY(mail_store::store_mail_result(transaction, store, "list", payload,
                                                            answer));
                    return transaction.commit();
                }));
        }
        mail::queue_body_prefetch(state, account, payload.at("folder"), answer.at("messages"),
                                  seams.mail.imap, seams.prefetch);
        return {};
    }

    // Back to a store without previews or bodies.
    bool forget_stored(benchmark::State& state) {
        auto store = mail_store::open_mail_cache(harness->state(), true);
        if (!store) {
            state.SkipWithError(store.error().c_str());
            return false;
        }
        sqlite3* db = nullptr;
        bool done = sqlite3_open(mail_store::database_path(*store).c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, "DELETE FROM messages; DELETE FROM attachments;", nullptr,
                                 nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        if (!done) state.SkipWithError("the store could not be emptied");
        return done;
    }

    bool failed(std::string text) {
        error = std::move(text);
        return false;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_MailList(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const int count = static_cast<int>(state.range(0));
    const json& payload = f.folders.at(count).payload;
    for (auto _ : state) {
        state.PauseTiming();
        if (!f.forget_stored(state)) break;
        state.ResumeTiming();
        auto answer = f.list(payload);
        if (!answer || answer->at("messages").size() != page) {
            state.SkipWithError(answer ? "wrong page" : answer.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
}

void BM_ListStoreStep(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const json& payload = f.folders.at(static_cast<int>(state.range(0))).payload;
    auto answer = f.server_answer(payload);
    if (!answer || answer->at("messages").size() != page)
        return state.SkipWithError(answer ? "wrong page" : answer.error().c_str());
    for (auto _ : state) {
        state.PauseTiming();
        if (!f.forget_stored(state)) break;
        state.ResumeTiming();
        if (auto stored = f.store_answer(payload, *answer); !stored) {
            state.SkipWithError(stored.error().c_str());
            break;
        }
    }
}

// The recorded commands over a bare TLS connection: the greeting, LOGIN, then each command,
// reading until its tagged answer.
void BM_BareListExchange(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const auto& commands = f.folders.at(static_cast<int>(state.range(0))).commands;
    const auto login = f.login();
    const std::string login_line =
        "L1 LOGIN \"" + login.username + "\" \"" + std::string(login.password.view()) + "\"\r\n";
    std::string buffer(64 * 1024, '\0');
    std::string tail;
    auto run = [&](platform::net::Stream& stream, std::string_view line) -> bool {
        const std::string_view tag = line.substr(0, line.find(' '));
        if (!stream.write_all(line)) return false;
        const std::string needle = "\r\n" + std::string(tag) + " ";
        tail = "\r\n";
        for (;;) {
            auto n = stream.read_some(buffer.data(), buffer.size());
            if (!n) return false;
            // Keep only what a tagged answer split across reads needs.
            tail.append(buffer.data(), *n);
            if (auto at = tail.find(needle); at != std::string::npos)
                return tail.compare(at + needle.size(), 2, "OK") == 0 ||
                       tail.size() < at + needle.size() + 2;
            if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
        }
    };
    std::vector<std::string> lines;
    for (const auto& c : commands) lines.push_back(c + "\r\n");
    for (auto _ : state) {
        auto client = platform::imap::open_client(login.host, login.port, f.seams.mail.imap);
        if (!client) return state.SkipWithError(client.error().c_str());
        platform::net::Stream& stream = client->stream();
        if (!run(stream, login_line)) return state.SkipWithError("login");
        for (const auto& line : lines)
            if (!run(stream, line)) return state.SkipWithError(("refused: " + line).c_str());
    }
}

// Iterations of the large folders are seconds long, most of it Dovecot's own time.
BENCHMARK(BM_MailList)->Arg(1000)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListExchange)
    ->Arg(1000)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListStoreStep)->Arg(1000)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailList)->Arg(20000)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListExchange)
    ->Arg(20000)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailList)->Arg(100000)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListExchange)
    ->Arg(100000)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill

#endif
