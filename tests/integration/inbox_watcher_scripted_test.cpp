// One inbox watcher against a scripted IMAP server, for what Dovecot never does: keep-alives in
// other letter cases, reports around the go-ahead and the completion of IDLE, refused steps of the
// connection, a server that drops the line during IDLE, an untrusted certificate. The pauses
// between connections are counted in one-second steps of a scaled sleeper.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background/inbox_watcher.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"
#include "support/background_seams.hpp"
#include "support/imap_seams.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quill::inbox_watcher {
namespace {

using namespace std::chrono_literals;
using platform::crypto::SecretString;
using platform::runtime::Runtime;
using platform::runtime::RuntimeOptions;
using test::ScriptedServer;
using test::ScriptPeer;

// The greeting's own capability list has no IDLE, and the scripts still expect a CAPABILITY
// command after the login, so the watcher's choice rests on the list sent there.
constexpr const char* greeting = "* OK [CAPABILITY IMAP4rev1] Ready.\r\n";

// Made on the first call and kept for the whole process. Without a CA there is no object to return
// a reference to, hence the abort after the recorded failure.
const test::TestCa& ca() {
    static const test::TestCa* shared = [] {
        auto c = test::TestCa::shared();
        if (!c) {
            ADD_FAILURE() << c.error();
            std::abort();
        }
        return *c;
    }();
    return *shared;
}

// The certificate decides which kind of server this becomes: one issued by the test CA passes the
// watcher's check, the self-signed one does not.
test::ScriptOptions tls_with(const test::CertFiles& files) {
    test::ScriptOptions o;
    o.cert_file = files.cert.string();
    o.key_file = files.key.string();
    return o;
}

// Email and password must match the LOGIN line the scripts expect. Port 993 is not where the
// connection ends up, because run() puts in a resolver that leads to the scripted servers.
records::AccountConfig account() {
    records::AccountConfig a;
    a.name = "Max";
    a.email = a.username = "max@example.org";
    a.password = SecretString("geheim");
    a.imap_host = "localhost";
    a.imap_port = 993;
    a.smtp_host = "localhost";
    a.smtp_port = 465;
    return a;
}

void logs_in(ScriptPeer& p) {
    p.send(greeting);
    p.reply(p.expect("LOGIN \"max@example.org\" \"geheim\""), "OK Logged in");
}

// The untagged list has to go out before the tagged completion, which ends the command for the
// client. Tests vary the list to offer or withhold IDLE.
void capability(ScriptPeer& p, const std::string& list) {
    std::string tag = p.expect("CAPABILITY");
    p.send("* CAPABILITY " + list + "\r\n");
    p.reply(tag, "OK Capability completed.");
}

// Three messages and a next UID of 4: a plain mailbox opened read-only, with nothing that counts
// as a report during IDLE.
void examine(ScriptPeer& p) {
    std::string tag = p.expect("EXAMINE \"INBOX\"");
    p.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n* OK [UIDNEXT 4] Predicted\r\n");
    p.reply(tag, "OK [READ-ONLY] Examine completed.");
}

// Logged in, IDLE offered, INBOX open: the watcher tells the page next.
void ready(ScriptPeer& p) {
    logs_in(p);
    capability(p, "IMAP4rev1 IDLE UIDPLUS");
    examine(p);
}

// IDLE stays open after the go-ahead, so its tag is handed back and completed later, by done().
std::string idle(ScriptPeer& p) {
    std::string tag = p.expect("IDLE");
    p.send("+ idling\r\n");
    return tag;
}

// DONE carries no tag of its own, so it is read as a bare line and answered with the tag of the
// IDLE it ends.
void done(ScriptPeer& p, const std::string& tag) {
    EXPECT_EQ(p.read_line(), "DONE");
    p.reply(tag, "OK Idle completed.");
}

// The connection is dropped by the watcher, without LOGOUT.
void dropped(ScriptPeer& p) {
    // A LOGOUT would show up here as a non-empty line; closed() then tells the end of the
    // connection from a blank line.
    EXPECT_EQ(p.read_line(), "");
    EXPECT_TRUE(p.closed());
}

// The watcher runs on its own thread against a scripted server, while the test body waits for it.
// A script has to call stop() in its last connection, or the join in the test would not return.
class OneWatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-watch-scripted");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        state_.account_id = app_store::account_id_for_email(account().email);
        records::Data d;
        ASSERT_TRUE(mail::upsert_account(d, account()));
        *state_.store->lock().value() = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{d, SecretString("app-passwort")});
        auto runtime = Runtime::start(RuntimeOptions{.workers = 1});
        ASSERT_TRUE(runtime.ok()) << runtime.error();
        runtime_ = std::move(runtime).value();
        // Built in order of dependence: the wake signal needs the runtime, and the handle needs
        // the wake signal. The members are declared in the same order, so they are destroyed the
        // other way round.
        wakeup_.emplace(*runtime_);
        handle_ = std::make_shared<test::RecordingHandle>(*wakeup_);
    }
    // Covers a test that returned early. A std::thread destroyed while still joinable terminates
    // the process, so the watcher is told to end, the clock is shut down, and only then is it
    // joined.
    void TearDown() override {
        stop();
        time_.shut_down();
        if (watcher_.joinable()) watcher_.join();
    }

    // The first `untrusted` connections reach `other`, the rest `server`.
    void run(ScriptedServer& server, ScriptedServer* other = nullptr, int untrusted = 0) {
        WatchSeams seams;
        seams.imap = test::imap_seams_to(server.port(), ca().ca_file());
        seams.imap.timeouts.receive = 5s;
        auto main = seams.imap.resolver;
        auto side = other ? test::imap_seams_to(other->port(), ca().ca_file()).resolver : main;
        // The connection is recorded before it is compared, so the count starts at one: with
        // untrusted = 1 the first lookup has size 1 and goes to side, the second has size 2 and
        // goes to main.
        seams.imap.resolver = [this, main, side, untrusted](const std::string& host,
                                                            std::uint16_t port) {
            std::lock_guard<std::mutex> held(mutex_);
            connected_at_steps_.push_back(time_.sleeps(1s));
            return static_cast<int>(connected_at_steps_.size()) <= untrusted ? side(host, port)
                                                                             : main(host, port);
        };
        seams.sleep = time_.sleeper();
        seams.now = time_.clock();
        // Short, so that an IDLE without reports gets its DONE soon and the scripts move on.
        seams.idle_wait = 300ms;
        // The seams are captured by value because run() returns while the thread is still using
        // them; the fixture's members outlive it through the join.
        watcher_ = std::thread([this, seams] {
            watch_inbox_idle({state_, handle_, *wakeup_}, seams);
        });
    }
    // Background fetch off: the watcher ends at its next check.
    void stop() {
        ASSERT_TRUE(
            test::write_file(dir_->path() / "preferences.json", R"({"backgroundEnabled":false})"));
    }
    // Returns a copy under the lock, since the resolver appends from the watcher's thread.
    std::vector<std::size_t> connected_at_steps() {
        std::lock_guard<std::mutex> held(mutex_);
        return connected_at_steps_;
    }

    std::optional<test::TempDir> dir_;
    // Only a placeholder until SetUp has the temporary directory.
    app::AppState state_ = app::create_app_state("/");
    std::unique_ptr<Runtime> runtime_;
    std::optional<WakeSignal> wakeup_;
    std::shared_ptr<test::RecordingHandle> handle_;
    test::ScaledTime time_{1000};
    std::thread watcher_;
    std::mutex mutex_;
    // One entry per connection: how many one-second sleeps had passed by then. The difference
    // between two neighbours is the pause between those connections.
    std::vector<std::size_t> connected_at_steps_;
};

// Counts are checked once the next IDLE has arrived, because only then has the watcher finished
// with the previous one. The expected course is 1, 1, 2, 3, 4, 5, 5.
TEST_F(OneWatcher, KeepAlivesInAnyLetterCaseAreDroppedAndAnyOtherLineIsOneChangePerIdle) {
    ScriptedServer server(tls_with(ca().server()));
    server.serve({[this](ScriptPeer& p) {
        ready(p);
        std::string tag = idle(p);
        EXPECT_EQ(handle_->count(), 1u) << "one event right after the connection";
        p.send("* OK Still here\r\n* ok still here\r\n* OK STILL HERE\r\n* oK sTiLl HeRe\r\n");
        done(p, tag);  // the wait ended quietly
        tag = idle(p);
        EXPECT_EQ(handle_->count(), 1u) << "keep-alives are no change";
        p.send("* 4 EXISTS\r\n* 1 RECENT\r\n* 2 FETCH (FLAGS (\\Seen))\r\n* 3 EXPUNGE\r\n");
        done(p, tag);
        tag = idle(p);
        EXPECT_EQ(handle_->count(), 2u) << "four lines, one event";
        // Starts like a keep-alive but goes on, so it counts as a change: the whole line has to
        // match, not its beginning.
        p.send("* OK Still here, bald nicht mehr\r\n");
        done(p, tag);
        // A report just before the go-ahead, and one before the completion of DONE, belong to
        // their IDLE; keep-alives there are no change either.
        tag = p.expect("IDLE");
        EXPECT_EQ(handle_->count(), 3u);
        // Sent by hand instead of through idle(), so that the report arrives ahead of the
        // go-ahead.
        p.send("* 5 EXISTS\r\n+ idling\r\n");
        done(p, tag);
        tag = idle(p);
        EXPECT_EQ(handle_->count(), 4u);
        EXPECT_EQ(p.read_line(), "DONE");
        // DONE has been read but not yet completed, so this report falls into the gap between the
        // two and must not get lost.
        p.send("* 6 EXISTS\r\n* OK Still here\r\n");
        p.reply(tag, "OK Idle completed.");
        tag = idle(p);
        EXPECT_EQ(handle_->count(), 5u);
        EXPECT_EQ(p.read_line(), "DONE");
        p.send("* OK Still here\r\n");
        p.reply(tag, "OK Idle completed.");
        tag = idle(p);
        EXPECT_EQ(handle_->count(), 5u);
        stop();
        done(p, tag);
        dropped(p);
    }});
    run(server);
    watcher_.join();
    server.join();
    EXPECT_EQ(handle_->count(), 5u);
    for (const auto& e : handle_->events()) EXPECT_TRUE(e.woken);
    // Six IDLE commands after the first one, and still a single connection: ending an IDLE does
    // not reconnect.
    EXPECT_EQ(connected_at_steps().size(), 1u);
    for (const auto& line : server.received()) EXPECT_EQ(line.find("LOGOUT"), std::string::npos);
}

// Ten connections, each ending in a different way; the step counts at which they begin show the
// pause that each ending caused.
TEST_F(OneWatcher, FailuresPauseThirtyStepsNoIdleThreeHundredAndTheEndOfTheIdlePhaseNone) {
    auto self_signed = ca().self_signed();
    ASSERT_TRUE(self_signed) << self_signed.error();
    ScriptedServer untrusted(tls_with(*self_signed));
    // The handshake fails on the client's side, so no LOGIN is ever read on this connection.
    untrusted.serve({[](ScriptPeer& p) { EXPECT_FALSE(p.tls_ok()); }});
    ScriptedServer server(tls_with(ca().server()));
    // One script per connection, in this order; the list must match the expected step counts
    // below.
    server.serve({
        [](ScriptPeer& p) { p.send("* BYE Zu viele Verbindungen.\r\n"); },
        [](ScriptPeer& p) {
            p.send(greeting);
            p.reply(p.expect("LOGIN \"max@example.org\" \"geheim\""),
                    "NO [AUTHENTICATIONFAILED] Falsch.");
        },
        [](ScriptPeer& p) {
            logs_in(p);
            p.reply(p.expect("CAPABILITY"), "BAD Kaputt.");
        },
        [](ScriptPeer& p) {
            logs_in(p);
            capability(p, "IMAP4rev1 UIDPLUS");
            dropped(p);  // no IDLE: nothing more is asked
        },
        [](ScriptPeer& p) {
            logs_in(p);
            capability(p, "IMAP4rev1 IDLE");
            p.reply(p.expect("EXAMINE \"INBOX\""), "NO Gesperrt.");
        },
        [](ScriptPeer& p) {
            ready(p);
            p.reply(p.expect("IDLE"), "NO Nicht jetzt.");
        },
        [](ScriptPeer& p) {
            ready(p);
            idle(p);  // and the line goes dead
        },
        [this](ScriptPeer& p) {
            ready(p);
            std::string tag = idle(p);
            // Moves the watcher's clock past the whole phase while IDLE is open. It ends with a
            // normal DONE, and the next connection follows without a pause, hence 510 twice.
            time_.advance(idle_phase);
            done(p, tag);
            dropped(p);
        },
        [this](ScriptPeer& p) {
            ready(p);
            std::string tag = idle(p);
            stop();
            done(p, tag);
            dropped(p);
        },
    });
    run(server, &untrusted, 1);
    watcher_.join();
    server.join();
    untrusted.join();
    // Untrusted, BYE, LOGIN refused, CAPABILITY refused each pause 30 steps; no IDLE 300; EXAMINE
    // refused, IDLE refused and the dead line 30 again; the end of the IDLE phase none.
    EXPECT_EQ(connected_at_steps(),
              (std::vector<std::size_t>{0, 30, 60, 90, 120, 420, 450, 480, 510, 510}));
    // Four scripts go through ready(). The refused EXAMINE and the connections that ended before
    // it raise no event.
    EXPECT_EQ(handle_->count(), 4u) << "one event after each EXAMINE";
    for (const auto& line : server.received()) EXPECT_EQ(line.find("LOGOUT"), std::string::npos);
}

}  // namespace
}  // namespace quill::inbox_watcher
