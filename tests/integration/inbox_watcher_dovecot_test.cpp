// The IDLE supervisor and its inbox watchers against Dovecot, which sends its keep-alive every
// second here: one event after each connection and one per delivered message, none for
// keep-alives; watchers that end and come back when the account changes, background fetch is
// switched off or the store is locked; a server without IDLE; a new connection after the IDLE
// phase; a Microsoft account on XOAUTH2 whose token renewal ends its watcher. Pauses run on a
// scaled sleeper; the IDLE phase on a clock that moves only when a test advances it, so that a
// slow run never ends a phase (with its new connection and event) by itself. The tests wait on
// the events, each with a generous bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background/idle_supervisor.hpp"
#include "mail/mail_account_rules.hpp"
#include "mail/outlook_auth.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "profile/mail_accounts.hpp"
#include "support/background_seams.hpp"
#include "support/dovecot_peer.hpp"
#include "support/fake_microsoft.hpp"
#include "support/line_client.hpp"
#include "support/temp_dir.hpp"

namespace quill::idle_supervisor {
namespace {

using namespace std::chrono_literals;
using platform::crypto::SecretString;
using platform::runtime::Runtime;
using platform::runtime::RuntimeOptions;

constexpr const char* app_password = "app-passwort-1";
constexpr auto idle_wait = 1500ms;
const std::string message =
    "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Neu\r\n\r\nHallo.\r\n";

class WatchersOnDovecot : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-idle-dovecot");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        auto runtime = Runtime::start(RuntimeOptions{.workers = 1});
        ASSERT_TRUE(runtime.ok()) << runtime.error();
        runtime_ = std::move(runtime).value();
        wakeup_.emplace(*runtime_);
        handle_ = std::make_shared<test::RecordingHandle>(*wakeup_);
    }
    void TearDown() override {
        // Locked, every watcher ends at its next check; the shut-down sleeper ends the rest.
        store(std::nullopt);
        time_->shut_down();
        if (supervisor_.joinable()) supervisor_.join();
        threads_.join_all();
    }

    // Dovecot with its keep-alive every second.
    void start_dovecot(test::DovecotOptions options = {}) {
        options.extra_config += "imap_idle_notify_interval = 1 secs\n";
        auto d = test::DovecotPeer::start(options);
        ASSERT_TRUE(d) << d.error();
        dovecot_ = std::move(d).value();
    }
    void store(std::optional<records::Data> data) {
        auto guard = state_.store->lock();
        if (!guard) return;
        **guard = data ? std::make_shared<const app_store::UnlockedStore>(
                             app_store::UnlockedStore{*data, SecretString(app_password)})
                       : nullptr;
    }
    records::Data with(const std::vector<records::AccountConfig>& accounts) {
        records::Data d;
        for (const auto& a : accounts) EXPECT_TRUE(mail::upsert_account(d, a));
        return d;
    }
    records::AccountConfig account(std::size_t user = 0) {
        records::AccountConfig a = test::account_of(*dovecot_);
        a.email = a.username = dovecot_->user(user).name;
        a.password = SecretString(dovecot_->user(user).password);
        return a;
    }
    // Every host is Dovecot; each connection cycle looks its host up once.
    platform::imap::ConnectSeams imap_seams() {
        auto seams = test::seams_for(*dovecot_);
        seams.resolver = [this, resolve = seams.resolver](const std::string& host,
                                                          std::uint16_t port) {
            std::lock_guard<std::mutex> held(mutex_);
            ++connections_;
            connected_at_steps_.push_back(time_->sleeps(1s));
            return resolve(host, port);
        };
        return seams;
    }
    void start(int scale = 100) {
        time_.emplace(scale, test::ScaledTime::ClockMode::held);
        seams_.start_thread = threads_.starter();
        seams_.watch.imap = imap_seams();
        seams_.watch.sleep = time_->sleeper();
        seams_.watch.now = time_->clock();
        seams_.watch.idle_wait = idle_wait;
        supervisor_ =
            std::thread([this] { supervise_idle_watchers(state_, handle_, *wakeup_, seams_); });
    }
    // Waits until the watchers have read the clock n more times, once before each IDLE.
    void idle_rounds(std::size_t n) {
        const std::size_t until = time_->readings() + n;
        ASSERT_TRUE(test::eventually([&] { return time_->readings() >= until; }, 30s));
    }
    void expect_events(std::size_t n) {
        ASSERT_TRUE(handle_->wait_for(n)) << "events: " << handle_->count();
        EXPECT_EQ(handle_->count(), n);
        for (const auto& e : handle_->events()) {
            EXPECT_EQ(e.name, "mail-inbox-changed");
            EXPECT_TRUE(e.payload.is_null());
            EXPECT_TRUE(e.woken) << "the wake-up is fired before each event";
        }
    }

    std::optional<test::TempDir> dir_;
    app::AppState state_ = app::create_app_state("/");
    std::unique_ptr<Runtime> runtime_;
    std::optional<WakeSignal> wakeup_;
    std::shared_ptr<test::RecordingHandle> handle_;
    std::unique_ptr<test::DovecotPeer> dovecot_;
    std::optional<test::ScaledTime> time_;
    test::TrackedThreads threads_;
    SupervisorSeams seams_;
    std::thread supervisor_;
    std::mutex mutex_;
    std::atomic<int> connections_{0};
    // The one-second pause steps taken by then, at each connection.
    std::vector<std::size_t> connected_at_steps_;
    std::vector<std::size_t> connected_at_steps() {
        std::lock_guard<std::mutex> held(mutex_);
        return connected_at_steps_;
    }
};

TEST_F(WatchersOnDovecot, KeepAlivesGiveNoEventAndADeliveredMessageOneEventPerIdle) {
    test::DovecotOptions o;
    o.users.push_back({"bob@example.test", "bob-secret"});
    start_dovecot(o);
    {
        // The premise: Dovecot sends its keep-alive within one IDLE wait.
        auto c = test::LineClient::connect_tls(dovecot_->imaps_port(), {dovecot_->ca_file()});
        ASSERT_TRUE(c) << c.error();
        ASSERT_TRUE(c->read_line());
        ASSERT_TRUE(c->imap("a", "LOGIN alice@example.test alice-secret"));
        ASSERT_TRUE(c->imap("b", "EXAMINE INBOX"));
        ASSERT_TRUE(c->send_line("c IDLE"));
        EXPECT_EQ(c->read_line().value_or("?"), "+ idling");
        EXPECT_EQ(c->read_line().value_or("?"), "* OK Still here");
    }
    store(with({account(0), account(1)}));
    start();
    expect_events(2);  // one after each account's connection
    EXPECT_EQ(threads_.started(), 2);
    idle_rounds(6);
    EXPECT_EQ(handle_->count(), 2u) << "keep-alives are no change";

    // EXISTS and RECENT come in one IDLE: one event.
    ASSERT_TRUE(dovecot_->add_message(dovecot_->user(0).name, "INBOX", message));
    expect_events(3);
    idle_rounds(6);
    EXPECT_EQ(handle_->count(), 3u);
    ASSERT_TRUE(dovecot_->add_message(dovecot_->user(1).name, "INBOX", message));
    expect_events(4);
    EXPECT_EQ(threads_.started(), 2);
    EXPECT_EQ(connections_.load(), 2);
}

TEST_F(WatchersOnDovecot, AChangedAccountEndsItsWatcherAndTheNewOneConnectsWithTheNewSettings) {
    start_dovecot();
    store(with({account()}));
    start();
    expect_events(1);
    // A password the server refuses: the old watcher ends and the new one, with the new
    // password, pauses after each refused login, without an event.
    records::AccountConfig wrong = account();
    wrong.password = SecretString("falsch");
    store(with({wrong}));
    ASSERT_TRUE(test::eventually([&] { return threads_.started() == 2; }));
    ASSERT_TRUE(test::eventually([&] { return connections_ >= 3; }));
    EXPECT_EQ(handle_->count(), 1u);
    // The right password again: the next watcher is connected and tells the page.
    store(with({account()}));
    expect_events(2);
    EXPECT_EQ(threads_.started(), 3);
    EXPECT_EQ(threads_.most_running(), 1) << "never two watchers for one account";
}

TEST_F(WatchersOnDovecot, SwitchingFetchOffOrLockingTheStoreEndsTheWatchersWithoutEvent) {
    start_dovecot();
    store(with({account()}));
    start();
    const auto file = dir_->path() / "preferences.json";
    struct Case {
        const char* what;
        std::function<void()> switch_off;
    };
    const std::vector<Case> cases = {
        {"background fetch off",
         [&] { ASSERT_TRUE(test::write_file(file, R"({"backgroundEnabled":false})")); }},
        {"poll interval 0", [&] { ASSERT_TRUE(test::write_file(file, R"({"pollSeconds":0})")); }},
        {"a locked store", [&] { store(std::nullopt); }},
    };
    std::size_t events = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_events(events);
        ASSERT_EQ(threads_.running(), 1);
        // At the end of its IDLE wait (15 s in the program) the watcher sees it and ends.
        c.switch_off();
        ASSERT_TRUE(test::eventually([&] { return threads_.running() == 0; }));
        EXPECT_EQ(handle_->count(), events);
        // Back on (the store unlocked again): a new watcher within a cycle, with its event.
        std::filesystem::remove(file);
        store(with({account()}));
        ++events;
    }
    expect_events(events);
    EXPECT_EQ(threads_.started(), 4);
}

TEST_F(WatchersOnDovecot, AServerWithoutIdleIsAskedAgainAfterItsLongPauseAndGivesNoEvents) {
    test::DovecotOptions o;
    o.hidden_capabilities = {"IDLE"};
    start_dovecot(o);
    store(with({account()}));
    start(1000);
    ASSERT_TRUE(test::eventually([&] { return connections_ >= 3; }, 60s));
    EXPECT_EQ(handle_->count(), 0u);
    auto steps = connected_at_steps();
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[1] - steps[0], 300u);
    EXPECT_EQ(steps[2] - steps[1], 300u);
}

TEST_F(WatchersOnDovecot, AfterTheIdlePhaseANewConnectionFollowsAtOnceWithOneEvent) {
    start_dovecot();
    store(with({account()}));
    start();
    expect_events(1);
    idle_rounds(1);
    time_->advance(inbox_watcher::idle_phase);
    expect_events(2);
    EXPECT_EQ(connections_.load(), 2);
    EXPECT_EQ(connected_at_steps(), (std::vector<std::size_t>{0, 0})) << "no pause between";
    EXPECT_EQ(threads_.started(), 1) << "the same watcher";
}

// A Microsoft account: Dovecot's oauth2 passdb asks the fake identity platform, which takes only
// the access token it issued last.
TEST_F(WatchersOnDovecot, AMicrosoftAccountSignsInWithXoauth2AndATokenRenewalEndsItsWatcher) {
    const std::string mailbox = "max@outlook.com";
    const std::string client = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
    auto ms = test::FakeMicrosoft::start({.client_id = client, .username = mailbox});
    ASSERT_TRUE(ms) << ms.error();
    auto ca = test::TestCa::shared();
    ASSERT_TRUE(ca) << ca.error();
    auto cert = (**ca).issue({.file_stem = "idle-outlook",
                              .common_name = std::string(mail::microsoft_imap_host),
                              .dns_names = {std::string(mail::microsoft_imap_host)},
                              .ip_addresses = {}});
    ASSERT_TRUE(cert) << cert.error();
    auto pem = (**ca).ca_pem();
    ASSERT_TRUE(pem) << pem.error();
    test::DovecotOptions o;
    o.users = {{mailbox, "nur-fuer-die-ablage"}};
    o.certificate = *cert;
    o.auth_mechanisms = "plain login xoauth2";
    o.extra_files = {{"oauth2.conf.ext",
                      "introspection_mode = post\n"
                      "introspection_url = " +
                          (*ms)->base_url() +
                          "/introspect\n"
                          "username_attribute = username\n"
                          "active_attribute = active\n"
                          "active_value = true\n"
                          "tls_ca_cert_file = @STATE@/token-ca.pem\n"},
                     {"token-ca.pem", *pem}};
    o.extra_config = "passdb {\n  driver = oauth2\n  args = @STATE@/oauth2.conf.ext\n}\n";
    start_dovecot(o);

    outlook_auth::OutlookSeams& outlook = seams_.watch.outlook;
    outlook.identity_base = (*ms)->base_url();
    outlook.ca_file = (*ms)->ca_file();
    auto offset = std::make_shared<std::atomic<long long>>(0);
    outlook.unix_now = [offset] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               offset->load();
    };
    const auto [access, refresh] = (*ms)->issue_tokens();
    records::AccountConfig a;
    a.name = "Max";
    a.email = a.username = mailbox;
    a.imap_host = std::string(mail::microsoft_imap_host);
    a.imap_port = mail::microsoft_imap_port;
    a.smtp_host = std::string(mail::microsoft_smtp_host_personal);
    a.smtp_port = mail::microsoft_smtp_port;
    // Due within two minutes: the watcher renews it before its first connection.
    a.oauth = records::Tokens{client, "consumers", SecretString(access), SecretString(refresh),
                              outlook.unix_now() + 60};
    records::Data d = with({a});
    ASSERT_TRUE(envelope::store_encrypt(app_store::credentials_path(state_), d,
                                        SecretString(app_password)));
    store(d);
    start();
    expect_events(1);
    EXPECT_EQ((*ms)->sign_in_requests().size(), 1u) << "one renewal";
    const std::string renewed = (*ms)->access_token();
    EXPECT_NE(renewed, access);

    // The background pass renews the token an hour later: the stored account changed, so the
    // watcher ends and the next one signs in with the new token, which alone is still valid.
    *offset += 3600;
    app::AppState request = state_;
    request.account_id = app_store::account_id_for_email(mailbox);
    auto again = outlook_auth::refresh_outlook_token(request, outlook);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->oauth->access_token.view(), renewed);
    expect_events(2);
    EXPECT_EQ(threads_.started(), 2);
    EXPECT_EQ(connections_.load(), 2);
}

}  // namespace
}  // namespace quill::idle_supervisor
