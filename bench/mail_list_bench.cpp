// The whole "list" of the mail request handler on Dovecot (connect, EXAMINE, search, the preview
// fetch, the previews, the answer and storing it) for the 1,000 newest of 1,000, 20,000 and
// 100,000 messages, each against its floor: a bare TLS client that sends the IMAP commands the
// operation sent, as Dovecot's rawlog recorded them, and only waits for each tagged answer.
// Two listings at each size: the first, with no previews in the local store, so every preview
// is built; and a refresh of the page shown, whose previews the store holds.
// The folders are a user's: delivered messages of realistic size and header, and Dovecot's
// index built and used once by a listing before anything is timed. They are made once and kept
// beside the benchmark program (mail-list-mailboxes/), then linked into each run's Dovecot.
// Dovecot keeps them in mdbox: its Maildir rescans a folder's whole directory on each session's
// first FETCH here, which costs 0.8 s at 100,000 messages.
// Goal: the operation within 1.3 times its floor at every size. Beside them, what the operation
// does after the server's answer, alone: the store step of the answer in one committed
// transaction (new rows for a first listing, unchanged ones for a refresh) and queueing the rows
// without a body for the body prefetch.
#include <benchmark/benchmark.h>

#if __has_include("support/dovecot_peer.hpp")

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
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
#include "app/operation_router.hpp"
#include "dovecot_inbox.hpp"
#include "mail/mail.hpp"
#include "mail/mail_list.hpp"
#include "mail/mail_prefetch.hpp"
#include "mail/mail_request.hpp"
#include "platform/imap/session.hpp"
#include "profile/app_store.hpp"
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

// Made again when the messages' form changes.
constexpr const char* corpus_version = "2";

// The user's mdbox with every folder, kept beside the benchmark program.
fs::path corpus_dir() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    const fs::path base = error ? fs::temp_directory_path() : program.parent_path();
    return base / "mail-list-mailboxes" / "mdbox";
}

// What a listing of one folder needs: its payload and the commands of its two listings after
// LOGIN, each with its tag, without CRLF.
struct Folder {
    json payload;
    std::vector<std::string> first;    // no previews stored
    std::vector<std::string> refresh;  // the page's previews stored
};

struct Fixture {
    std::unique_ptr<test::DovecotPeer> dovecot;
    std::unique_ptr<test::CommandHarness> harness;
    mail::RequestSeams seams;
    std::map<int, Folder> folders;
    std::string error;

    Fixture() {
        test::DovecotOptions options;
        // mdbox: a user's server as it is often set up, its index the only list of the messages.
        options.extra_config = "rawlog_dir = @STATE@/rawlog\nmail_location = mdbox:~/mdbox\n";
        auto peer = test::DovecotPeer::start(options);
        if (!peer) {
            error = peer.error();
            return;
        }
        dovecot = std::move(peer).value();
        if (auto placed = place_mailboxes(); !placed) {
            error = "folders: " + placed.error();
            return;
        }
        seams.mail.imap = test::seams_for(*dovecot);
        // The body prefetch is queued as always but its worker is held back: it would fetch the
        // bodies beside the next listing, on sessions of its own.
        seams.prefetch = [](std::function<void()>) {};
        harness = std::make_unique<test::CommandHarness>();
        operation_router::Services services = operation_router::default_services();
        // Only the IMAP half of the account check: the listing needs no SMTP server.
        services.verify_account = [this](const records::AccountConfig& account) -> Result<void> {
            auto session = QUILL_TRY(mail::connect_imap(account, seams.mail.imap));
            (void)session.logout();
            return {};
        };
        app::CommandBodies bodies = app::default_command_bodies();
        operation_router::register_core_commands(bodies, services);
        account_commands::register_account_commands(bodies, services);
        harness->use(std::move(bodies));
        app::Answer connected =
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
        if (connected.kind != app::Answer::Kind::value) {
            error = "account_connect: " + connected.text;
            return;
        }
        for (int count : sizes)
            if (!prepare(count)) return;
    }

    // One mdbox tree into another, emptied first: the mail files linked (nothing here writes
    // into them), the index files copied. Everything Dovecot's user's.
    static Result<void> mirror(const fs::path& from, const fs::path& to) {
        const passwd* owner = ::getpwnam("dovecot");
        if (!owner) return fail("the system user dovecot is missing");
        std::error_code error;
        fs::remove_all(to, error);
        fs::create_directories(to, error);
        if (error) return fail("cannot prepare " + to.string() + ": " + error.message());
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            const fs::path target = to / entry.path().lexically_relative(from);
            const bool mail = entry.path().parent_path().filename() == "storage" &&
                              entry.path().filename().string().starts_with("m.");
            if (entry.is_directory())
                fs::create_directories(target, error);
            else if (mail)
                fs::create_hard_link(entry.path(), target, error);
            else if (entry.is_regular_file())
                fs::copy_file(entry.path(), target, error);
            if (error)
                return fail("cannot mirror " + entry.path().string() + ": " + error.message());
            if (!mail) (void)::chown(target.c_str(), owner->pw_uid, owner->pw_gid);
        }
        (void)::chown(to.c_str(), owner->pw_uid, owner->pw_gid);
        return {};
    }

    // The folders in the user's mdbox, from the kept copy; the copy is made first when missing:
    // the messages written as a Maildir and imported by Dovecot, each folder indexed.
    Result<void> place_mailboxes() {
        const std::string& user = dovecot->user().name;
        auto home = QUILL_TRY(dovecot->doveadm({"user", "-f", "home", user}));
        const fs::path mdbox = fs::path(home.out.substr(0, home.out.find('\n'))) / "mdbox";
        const fs::path kept = corpus_dir();
        const fs::path stamp = kept.parent_path() / "made";
        std::string wanted = corpus_version;
        for (int count : sizes) wanted += " " + std::to_string(count);
        std::string found;
        std::getline(std::ifstream(stamp) >> std::ws, found);
        if (found != wanted) {
            std::error_code error;
            fs::remove(stamp, error);
            const passwd* owner = ::getpwnam("dovecot");
            if (!owner) return fail("the system user dovecot is missing");
            const fs::path staging = dovecot->folder() / "staging";
            for (int count : sizes) {
                const fs::path cur = staging / ("." + folder_of(count)) / "cur";
                fs::create_directories(cur, error);
                if (error) return fail("cannot prepare " + cur.string());
                for (int i = 0; i < count; ++i) {
                    std::string text = bench::realistic_message(i);
                    std::erase(text, '\r');  // Maildir keeps LF line ends
                    // Rising times: Dovecot reads them in name order. The rest is the form of
                    // its own deliveries; a plainer pattern collides in its name hash.
                    const auto lines = std::count(text.begin(), text.end(), '\n');
                    const fs::path file =
                        cur /
                        (std::to_string(1'600'000'000L + i) + ".M" +
                         std::to_string((i * 7919L) % 1'000'000) + "P" +
                         std::to_string(::getpid()) + ".bench,S=" + std::to_string(text.size()) +
                         ",W=" + std::to_string(text.size() + lines) + ":2,S");
                    std::ofstream out(file, std::ios::binary);
                    out << text;
                    if (!out) return fail("cannot write " + file.string());
                }
            }
            for (const auto& entry : fs::recursive_directory_iterator(staging))
                (void)::chown(entry.path().c_str(), owner->pw_uid, owner->pw_gid);
            (void)::chown(staging.c_str(), owner->pw_uid, owner->pw_gid);
            for (int count : sizes) {
                QUILL_TRY(dovecot->doveadm({"-o", "mail_fsync=never", "import", "-u", user,
                                            "maildir:" + staging.string() + ":INDEX=MEMORY", "",
                                            "mailbox", folder_of(count), "ALL"}));
                QUILL_TRY(dovecot->doveadm({"index", "-u", user, folder_of(count)}));
            }
            fs::remove_all(staging, error);
            QUILL_TRY(mirror(mdbox, kept));
            std::ofstream(stamp) << wanted << "\n";
        } else {
            QUILL_TRY(mirror(kept, mdbox));
        }
        for (int count : sizes) {
            auto status = QUILL_TRY(
                dovecot->doveadm({"mailbox", "status", "-u", user, "messages", folder_of(count)}));
            if (status.out.find("messages=" + std::to_string(count)) == std::string::npos)
                return fail(folder_of(count) + " holds other messages: " + status.out);
        }
        return {};
    }

    // The commands of one listing as Dovecot's rawlog records them.
    Result<std::vector<std::string>> recorded_listing(const json& payload, const std::string& tag) {
        const fs::path rawlog = dovecot->folder() / "rawlog";
        fs::remove_all(rawlog);
        fs::create_directories(rawlog);
        const passwd* account = ::getpwnam("dovecot");
        if (!account || ::chown(rawlog.c_str(), account->pw_uid, account->pw_gid) != 0)
            return fail("rawlog folder");
        auto answer = list(payload);
        // Only the recorded listing writes a rawlog: the folder goes before the next session.
        const fs::path kept = dovecot->folder() / ("rawlog-" + tag);
        fs::remove_all(kept);
        fs::rename(rawlog, kept);
        if (!answer) return fail("list: " + answer.error());
        if (answer->at("messages").size() != page)
            return fail("unexpected listing of " + payload.at("folder").get<std::string>());
        std::vector<std::string> commands;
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
                if (line.back() == '}') return fail("a recorded command carries a literal");
                commands.push_back(line);
            }
        }
        if (commands.empty()) return fail("no recorded listing");
        return commands;
    }

    // The payload of a refresh that already shows the newest 1,000, and its listings recorded
    // after one listing that Dovecot's index has seen.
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
        auto warm = list(folder.payload);
        if (!warm || warm->at("total") != count)
            return failed("unexpected listing of " + folder_of(count));
        if (std::string emptied = forget_stored(); !emptied.empty()) return failed(emptied);
        auto first = recorded_listing(folder.payload, std::to_string(count) + "-first");
        if (!first) return failed(first.error());
        folder.first = std::move(first).value();
        auto refresh = recorded_listing(folder.payload, std::to_string(count) + "-refresh");
        if (!refresh) return failed(refresh.error());
        folder.refresh = std::move(refresh).value();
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

    // The server's answer to a listing as the store step gets it (with its UID lists, and the
    // previews the store held already).
    Result<json> server_answer(const json& payload) {
        auto account = QUILL_TRY(app_store::require_unlocked_store(harness->state()));
        auto session = QUILL_TRY(mail::connect_imap(account, seams.mail.imap));
        auto answer =
            mail::mail_operation_cached("list", session, payload, account, harness->state());
        (void)session.logout();
        return answer;
    }

    // The steps of a listing after the server's answer: the store step, which also tells the
    // rows without a body, then queueing those for the body prefetch.
    Result<void> store_answer(const json& payload, const json& answer) {
        const app::AppState& state = harness->state();
        auto account = QUILL_TRY(app_store::require_unlocked_store(state));
        std::vector<std::string> without_body;
        std::string store_name;
        {
            auto guard = state.mail_store_lock->lock();
            if (!guard) return fail("store lock");
            auto store = QUILL_TRY(mail_store::open_mail_cache(state, true));
            store_name = store.name;
            QUILL_TRY(mail_store::with_mail_store(
                store, [&](mail_store::Connection& connection) -> Result<void> {
                    without_body.clear();
                    auto transaction = QUILL_TRY(mail_store::Transaction::begin(connection));
                    QUILL_TRY(mail_store::store_mail_result(transaction, store, "list", payload,
                                                            answer, &without_body));
                    return transaction.commit();
                }));
        }
        mail::queue_missing_bodies(state, account, store_name, payload.at("folder"), without_body,
                                   seams.mail.imap, seams.prefetch);
        return {};
    }

    // Back to a store without previews or bodies; what failed, or nothing. Through the
    // program's own connection, which it keeps between requests: a running program's listing
    // finds it open, kept by the folder list or the listing before.
    std::string forget_stored() {
        const app::AppState& state = harness->state();
        auto guard = state.mail_store_lock->lock();
        if (!guard) return "store lock";
        auto store = mail_store::open_mail_cache(state, true);
        if (!store) return store.error();
        auto done = mail_store::with_mail_store(
            *store, [](mail_store::Connection& connection) -> Result<void> {
                if (sqlite3_exec(connection.handle(),
                                 "DELETE FROM messages; DELETE FROM attachments;", nullptr, nullptr,
                                 nullptr) != SQLITE_OK)
                    return fail("the store could not be emptied");
                return {};
            });
        return done ? std::string() : done.error();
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

// The listing as the interface asks for it: a first one, or a refresh of the page it shows.
void run_listing(benchmark::State& state, bool refresh) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const int count = static_cast<int>(state.range(0));
    const json& payload = f.folders.at(count).payload;
    // A refresh finds the page's previews stored by the listing before it.
    if (refresh) {
        if (std::string emptied = f.forget_stored(); !emptied.empty())
            return state.SkipWithError(emptied.c_str());
        if (auto shown = f.list(payload); !shown) return state.SkipWithError(shown.error().c_str());
    }
    for (auto _ : state) {
        if (!refresh) {
            state.PauseTiming();
            std::string emptied = f.forget_stored();
            state.ResumeTiming();
            if (!emptied.empty()) return state.SkipWithError(emptied.c_str());
        }
        auto answer = f.list(payload);
        if (!answer || answer->at("messages").size() != page || answer->contains("warning"))
            return state.SkipWithError(answer ? "wrong page" : answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
}

void BM_MailList(benchmark::State& state) {
    run_listing(state, false);
}

void BM_MailListRefresh(benchmark::State& state) {
    run_listing(state, true);
}

// The store step and the prefetch's queueing of a listing's answer: into a store without the
// page's rows (a first listing), or into one that holds them unchanged (a refresh).
void run_store_step(benchmark::State& state, bool refresh) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const json& payload = f.folders.at(static_cast<int>(state.range(0))).payload;
    if (std::string emptied = f.forget_stored(); !emptied.empty())
        return state.SkipWithError(emptied.c_str());
    auto answer = f.server_answer(payload);
    if (!answer || answer->at("messages").size() != page)
        return state.SkipWithError(answer ? "wrong page" : answer.error().c_str());
    if (refresh) {
        if (auto stored = f.store_answer(payload, *answer); !stored)
            return state.SkipWithError(stored.error().c_str());
        // The refresh's own answer: it tells which previews came from the store unchanged.
        answer = f.server_answer(payload);
        if (!answer || answer->at("messages").size() != page)
            return state.SkipWithError(answer ? "wrong page" : answer.error().c_str());
    }
    for (auto _ : state) {
        if (!refresh) {
            state.PauseTiming();
            std::string emptied = f.forget_stored();
            state.ResumeTiming();
            if (!emptied.empty()) return state.SkipWithError(emptied.c_str());
        }
        if (auto stored = f.store_answer(payload, *answer); !stored)
            return state.SkipWithError(stored.error().c_str());
    }
}

void BM_ListStoreStep(benchmark::State& state) {
    run_store_step(state, false);
}

void BM_RefreshStoreStep(benchmark::State& state) {
    run_store_step(state, true);
}

// The recorded commands over a bare TLS connection: the greeting, LOGIN, then each command,
// reading until its tagged answer.
void run_exchange(benchmark::State& state, bool refresh) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const Folder& folder = f.folders.at(static_cast<int>(state.range(0)));
    const auto& commands = refresh ? folder.refresh : folder.first;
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

void BM_BareListExchange(benchmark::State& state) {
    run_exchange(state, false);
}

void BM_BareRefreshExchange(benchmark::State& state) {
    run_exchange(state, true);
}

// Each program figure right beside its floor's, so that both see the same moment of the machine.
void sized(benchmark::internal::Benchmark* b, int count) {
    b->Arg(count)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_MailList)->Apply([](auto* b) { sized(b, 1000); });
BENCHMARK(BM_BareListExchange)->Apply([](auto* b) { sized(b, 1000); });
BENCHMARK(BM_ListStoreStep)->Apply([](auto* b) { sized(b, 1000); });
BENCHMARK(BM_MailListRefresh)->Apply([](auto* b) { sized(b, 1000); });
BENCHMARK(BM_BareRefreshExchange)->Apply([](auto* b) { sized(b, 1000); });
BENCHMARK(BM_RefreshStoreStep)->Apply([](auto* b) { sized(b, 1000); });
BENCHMARK(BM_MailList)->Apply([](auto* b) { sized(b, 20000); });
BENCHMARK(BM_BareListExchange)->Apply([](auto* b) { sized(b, 20000); });
BENCHMARK(BM_ListStoreStep)->Apply([](auto* b) { sized(b, 20000); });
BENCHMARK(BM_MailListRefresh)->Apply([](auto* b) { sized(b, 20000); });
BENCHMARK(BM_BareRefreshExchange)->Apply([](auto* b) { sized(b, 20000); });
BENCHMARK(BM_RefreshStoreStep)->Apply([](auto* b) { sized(b, 20000); });
BENCHMARK(BM_MailList)->Apply([](auto* b) { sized(b, 100000); });
BENCHMARK(BM_BareListExchange)->Apply([](auto* b) { sized(b, 100000); });
BENCHMARK(BM_ListStoreStep)->Apply([](auto* b) { sized(b, 100000); });
BENCHMARK(BM_MailListRefresh)->Apply([](auto* b) { sized(b, 100000); });
BENCHMARK(BM_BareRefreshExchange)->Apply([](auto* b) { sized(b, 100000); });
BENCHMARK(BM_RefreshStoreStep)->Apply([](auto* b) { sized(b, 100000); });

}  // namespace
}  // namespace quill

#endif
