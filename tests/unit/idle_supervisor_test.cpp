// The IDLE supervisor's table of watchers and the account snapshot, with watchers whose servers
// cannot be found (each then pauses and tries again) and a scaled sleeper, so cycles take
// milliseconds. The watchers' connections are tested in tests/integration/inbox_watcher_*.
#include "background/idle_supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"
#include "support/background_seams.hpp"
#include "support/temp_dir.hpp"

namespace quill::idle_supervisor {
namespace {

using namespace std::chrono_literals;
using platform::crypto::SecretString;
using platform::runtime::Runtime;
using platform::runtime::RuntimeOptions;

// The host name is built from the user, so the lookups of one account's watcher can be told apart
// from another's by host alone.
records::AccountConfig account(const std::string& user) {
    records::AccountConfig a;
    a.name = user;
    a.email = a.username = user + "@example.org";
    a.password = SecretString("geheim");
    a.imap_host = "imap." + user + ".example";
    a.imap_port = 993;
    a.smtp_host = "smtp.example.org";
    a.smtp_port = 465;
    return a;
}

std::string id_of(const std::string& user) {
    return app_store::account_id_for_email(user + "@example.org");
}

// Runs the real supervisor on its own thread against a store the test can change at will, while
// thread starts, name lookups, sleep and clock are replaced through seams_. Tests drive it by
// calling store, then wait on counters, because the supervisor and its watchers notice a change
// only in their own time.
class IdleSupervisor : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-idle-supervisor");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        auto runtime = Runtime::start(RuntimeOptions{.workers = 1});
        ASSERT_TRUE(runtime.ok()) << runtime.error();
        runtime_ = std::move(runtime).value();
        // Built on the runtime, so it can be created only after the start above has succeeded.
        wakeup_.emplace(*runtime_);
        handle_ = std::make_shared<test::RecordingHandle>();
        // No server can be found: every watcher pauses 30 steps and asks again.
        seams_.start_thread = threads_.starter();
        seams_.watch.imap.resolver =
            [this](const std::string& host,
                   std::uint16_t) -> Result<std::vector<platform::net::Endpoint>> {
            // Watchers resolve names on their own threads while the test reads the counts, so the
            // map is touched only under mutex_.
            std::lock_guard<std::mutex> held(mutex_);
            ++lookups_[host];
            return fail("unbekannt");
        };
        seams_.watch.sleep = time_.sleeper();
        seams_.watch.now = time_.clock();
    }
    // The order matters. The supervisor is joined before the watcher threads, because while it
    // runs it could still start another one after join_all had begun.
    void TearDown() override {
        time_.shut_down();
        store(std::nullopt);
        // A test that never calls start leaves this thread empty, and joining an empty std::thread
        // throws.
        if (supervisor_.joinable()) supervisor_.join();
        threads_.join_all();
    }

    // Passing nullopt stores a null pointer, which stands for a locked store; empty Data is an
    // unlocked store without accounts. A new object is put in place instead of changing the old
    // one, so a reader still holding the earlier pointer keeps consistent data.
    void store(std::optional<records::Data> data) {
        auto guard = state_.store->lock();
        // TearDown comes here even after the snapshot test has made the lock unusable, so a
        // missing guard must be passed over quietly.
        if (!guard) return;
        **guard = data ? std::make_shared<const app_store::UnlockedStore>(
                             app_store::UnlockedStore{*data, SecretString("app-passwort")})
                       : nullptr;
    }
    records::Data with(const std::vector<std::string>& users) {
        records::Data d;
        for (const auto& u : users) EXPECT_TRUE(mail::upsert_account(d, account(u)));
        return d;
    }
    void start() {
        supervisor_ =
            std::thread([this] { supervise_idle_watchers(state_, handle_, *wakeup_, seams_); });
    }
    // Waits until the supervisor has slept through n more cycles.
    void cycles(std::size_t n) {
        // The goal is counted from the sleeps already made, so cycles from before the call do not
        // count. A failed ASSERT leaves only this helper; the calling test goes on.
        const std::size_t until = time_.sleeps(cycle) + n;
        ASSERT_TRUE(test::eventually([&] { return time_.sleeps(cycle) >= until; }));
    }
    std::size_t lookups(const std::string& user) {
        std::lock_guard<std::mutex> held(mutex_);
        // Reading through operator[] adds a zero for a host not yet asked for, so waiting for a
        // first lookup needs no special case.
        return lookups_["imap." + user + ".example"];
    }

    std::optional<test::TempDir> dir_;
    app::AppState state_ = app::create_app_state("/");
    std::unique_ptr<Runtime> runtime_;
    // Declared after runtime_, so it is destroyed before the runtime it was built on.
    std::optional<WakeSignal> wakeup_;
    std::shared_ptr<test::RecordingHandle> handle_;
    test::ScaledTime time_{100};
    test::TrackedThreads threads_;
    SupervisorSeams seams_;
    std::thread supervisor_;
    std::mutex mutex_;
    std::map<std::string, std::size_t> lookups_;
};

TEST_F(IdleSupervisor, TheSnapshotListsEveryStoredAccountInIdOrderAndChangesNothing) {
    EXPECT_TRUE(snapshot_accounts(state_).empty()) << "a locked store";

    // Inserted in reverse alphabetical order, so the result cannot match merely by keeping the
    // order of insertion.
    records::Data d = with({"bert", "anna"});
    d.account = account("carl");  // only in the older single member
    store(d);
    auto contexts = snapshot_accounts(state_);
    std::vector<std::string> ids;
    for (const auto& c : contexts) {
        ASSERT_TRUE(c.account_id);
        ids.push_back(*c.account_id);
        EXPECT_EQ(c.store, state_.store) << "a copy shares the locks";
        EXPECT_EQ(c.data_dir, state_.data_dir);
    }
    std::vector<std::string> expected = {id_of("anna"), id_of("bert"), id_of("carl")};
    // The ids are sorted here as well, since their order need not follow that of the names they
    // come from.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    EXPECT_EQ((*state_.store->lock().value())->data, d) << "the profile stays as it was";
    EXPECT_FALSE(state_.account_id) << "the given state keeps no account";

    // The store still holds three accounts at this point, so an empty result can come only from
    // the failed lock.
    state_.store->lock().value().fail();
    EXPECT_TRUE(snapshot_accounts(state_).empty()) << "an unusable store lock";
}

// Covers both ways of having no accounts: first the store is locked, then it is unlocked with an
// empty profile.
TEST_F(IdleSupervisor, NothingRunsWithoutStoredAccounts) {
    start();
    cycles(3);
    store(records::Data{});
    cycles(3);
    EXPECT_EQ(threads_.started(), 0);
    EXPECT_EQ(handle_->count(), 0u);
}

TEST_F(IdleSupervisor, OneWatcherPerAccountAndARefusedThreadIsTriedAgain) {
    // The first attempt to start a thread fails, so reaching two started threads takes three
    // attempts. The refused one is counted apart and must not leave its account without a watcher.
    threads_.refuse(1);
    store(with({"anna", "bert"}));
    start();
    ASSERT_TRUE(test::eventually([&] { return threads_.started() == 2; }));
    EXPECT_EQ(threads_.refused(), 1);
    // Both watchers keep pausing and asking again; neither gets a second thread.
    ASSERT_TRUE(test::eventually([&] { return lookups("anna") >= 3 && lookups("bert") >= 3; }));
    // Gives the supervisor further passes in which it could wrongly start a second watcher for an
    // account whose lookups keep failing.
    cycles(3);
    EXPECT_EQ(threads_.started(), 2);
    EXPECT_EQ(threads_.running(), 2);
    EXPECT_EQ(handle_->count(), 0u) << "no connection, no event";
}

TEST_F(IdleSupervisor, ARemovedAccountsWatcherEndsAndIsNotReplaced) {
    store(with({"anna", "bert"}));
    start();
    ASSERT_TRUE(test::eventually([&] { return threads_.running() == 2; }));
    store(with({"anna"}));
    ASSERT_TRUE(test::eventually([&] { return threads_.running() == 1; }));
    cycles(3);
    // The running count alone could hide a watcher that was replaced after ending; the total of
    // started threads would show it.
    EXPECT_EQ(threads_.started(), 2);
    EXPECT_EQ(threads_.running(), 1);
}

TEST_F(IdleSupervisor, WatchersEndWhileFetchIsOffOrTheStoreLockedAndComeBackAfterwards) {
    // No such file exists at first, and a watcher is expected nevertheless, so missing preferences
    // leave fetching on while unreadable ones switch it off.
    const auto file = dir_->path() / "preferences.json";
    struct Case {
        const char* what;
        std::function<void()> switch_off;
    };
    const std::vector<Case> cases = {
        {"background fetch off",
         [&] { ASSERT_TRUE(test::write_file(file, R"({"backgroundEnabled":false})")); }},
        {"poll interval 0", [&] { ASSERT_TRUE(test::write_file(file, R"({"pollSeconds":0})")); }},
        {"unreadable preferences", [&] { ASSERT_TRUE(test::write_file(file, "{kaputt")); }},
        {"a locked store", [&] { store(std::nullopt); }},
    };
    store(with({"anna"}));
    start();
    // Counts the watchers started so far. Every case ends its watcher and then lets one new one
    // begin, so the count runs from 1 to 5 over the four cases.
    int started = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(test::eventually([&] { return threads_.running() == 1; }));
        ASSERT_EQ(threads_.started(), started);
        c.switch_off();
        ASSERT_TRUE(test::eventually([&] { return threads_.running() == 0; }));
        cycles(3);
        EXPECT_EQ(threads_.started(), started) << "no new watcher meanwhile";
        // Both switches are undone whichever was used: removing an absent file does no harm, and
        // storing the account again unlocks the store.
        std::filesystem::remove(file);
        store(with({"anna"}));
        ++started;
    }
    ASSERT_TRUE(test::eventually([&] { return threads_.running() == 1; }));
    EXPECT_EQ(threads_.started(), started);
    // A peak of one shows that no old watcher overlapped with its successor during any of the
    // restarts.
    EXPECT_EQ(threads_.most_running(), 1);
}

}  // namespace
}  // namespace quill::idle_supervisor
