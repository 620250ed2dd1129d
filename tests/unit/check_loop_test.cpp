// The background check loop on the real runtime, with the wait and the pass's clock on one fake
// time: the first pass at once, the wait of pollSeconds that a wake-up cuts short, wake-ups
// during a pass merged into one further cycle, the 60-second wait, and a loop that goes on after
// passes that fail or end abnormally.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "background/check_loop.hpp"
#include "support/background_seams.hpp"
#include "support/temp_dir.hpp"

namespace quill::check_loop {
namespace {

using namespace std::chrono_literals;
using platform::runtime::RuntimeOptions;
using Notice = test::RecordingHandle::Notice;

// Holds passes at their start while it is closed.
class Gate {
  public:
    void close() {
        std::lock_guard<std::mutex> held(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard<std::mutex> held(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> held(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(held, [&] { return open_; });
        --waiting_;
    }
    bool wait_for_waiting() {
        std::unique_lock<std::mutex> held(mutex_);
        return changed_.wait_for(held, 20s, [&] { return waiting_ > 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
};

class CheckLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-check-loop");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        auto runtime = Runtime::start(RuntimeOptions{.workers = 1});
        ASSERT_TRUE(runtime.ok()) << runtime.error();
        runtime_ = std::move(runtime).value();
        wakeup_.emplace(*runtime_);
        handle_ = std::make_shared<test::RecordingHandle>();

        seams_.wait = waits_.wait();
        seams_.pass.now = waits_.clock();
        seams_.pass.pass_lock = &pass_lock_;
        hooks_.register_mailbox = [this](const app::AppState&) -> Result<void> {
            ++passes_;
            gate_.pass();
            if (throw_) throw std::runtime_error("mitten im Abruf");
            return {};
        };
        // One team mailbox with one new message in every pass.
        hooks_.cloud_team_request = [](const app::AppState&,
                                       const nlohmann::json& payload) -> Result<nlohmann::json> {
            if (payload["operation"] == "list") return nlohmann::json::array({{{"id", "t1"}}});
            return nlohmann::json{{"count", 1}};
        };
    }
    void TearDown() override {
        gate_.open();
        runtime_.reset();  // ends the loop before what it uses goes
    }

    void preferences(const std::string& json) {
        ASSERT_TRUE(test::write_file(dir_->path() / "preferences.json", json));
    }
    void start() {
        runtime_->spawn(
            background_check_loop(*runtime_, handle_, state_, *wakeup_, hooks_, seams_));
    }
    // Until the nth wait has begun, or ended.
    void waits(std::size_t n, bool ended = false) {
        ASSERT_TRUE(waits_.wait_for(n, ended)) << "waits: " << waits_.waits().size();
    }
    test::ControlledWaits::Record wait_record(std::size_t n) { return waits_.waits().at(n - 1); }

    std::optional<test::TempDir> dir_;
    app::AppState state_ = app::create_app_state("/");
    std::shared_ptr<test::RecordingHandle> handle_;
    test::ControlledWaits waits_;
    background_pass::PassHooks hooks_;
    LoopSeams seams_;
    platform::AreaLock<> pass_lock_;
    Gate gate_;
    std::atomic<int> passes_{0};
    std::atomic<bool> throw_{false};
    std::optional<WakeSignal> wakeup_;
    std::unique_ptr<Runtime> runtime_;
};

const Notice team_notice{"Neue E-Mails im gemeinsamen Postfach", "1 neue Nachricht(en)."};

TEST_F(CheckLoop, TheFirstPassRunsAtOnceThenAWakeUpCutsTheWaitShort) {
    preferences(R"({"pollSeconds":900})");
    start();
    waits(1);
    EXPECT_EQ(passes_.load(), 1);
    EXPECT_EQ(handle_->notices(), std::vector<Notice>{team_notice}) << "shown before the wait";
    EXPECT_EQ(wait_record(1).limit, 900s);
    EXPECT_EQ(wait_record(1).began, 0s);

    // An inbox watcher fires after 10 seconds: the next pass comes then, not after 900.
    waits_.advance(10s);
    wakeup_->fire();
    waits(2);
    EXPECT_EQ(wait_record(1).woken, true);
    EXPECT_EQ(wait_record(2).began, 10s);
    EXPECT_EQ(passes_.load(), 2);
    EXPECT_EQ(handle_->notices().size(), 2u);

    // Without a wake-up the full interval.
    waits_.advance(899s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(wait_record(2).woken) << "899 of 900 seconds";
    waits_.advance(1s);
    waits(3);
    EXPECT_EQ(wait_record(2).woken, false);
    EXPECT_EQ(passes_.load(), 3);
}

TEST_F(CheckLoop, WakeUpsDuringAPassGiveExactlyOneFurtherCycle) {
    preferences(R"({"pollSeconds":300})");
    start();
    waits(1);
    gate_.close();
    wakeup_->fire();
    ASSERT_TRUE(gate_.wait_for_waiting()) << "the second pass has begun";
    wakeup_->fire();
    wakeup_->fire();
    EXPECT_EQ(waits_.waits().size(), 1u) << "no wait while a pass runs";
    gate_.open();

    waits(3);  // the two firings end the wait after the second pass at once
    EXPECT_EQ(wait_record(2).woken, true);
    EXPECT_EQ(wait_record(3).began, 0s);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(wait_record(3).woken) << "then the normal wait";
    EXPECT_EQ(passes_.load(), 3);
    waits_.advance(300s);
    waits(4);
    EXPECT_EQ(passes_.load(), 4);
}

TEST_F(CheckLoop, TheWaitIsSixtySecondsForManualFetchingAndUnreadablePreferences) {
    preferences(R"({"pollSeconds":0})");
    start();
    waits(1);
    EXPECT_EQ(wait_record(1).limit, 60s);
    EXPECT_EQ(handle_->notices(), std::vector<Notice>{})
        << "no mailbox is checked, the team mailboxes neither";

    preferences("{kaputt");
    waits_.advance(60s);
    waits(2);
    EXPECT_EQ(wait_record(2).limit, 60s);

    // A value no form offers, stored by hand, still gives a wait the timer can take.
    preferences(R"({"pollSeconds":18446744073709551615})");
    waits_.advance(60s);
    waits(3);
    EXPECT_EQ(wait_record(3).limit, longest_wait);
    EXPECT_EQ(passes_.load(), 2) << "unreadable preferences fail the pass itself";
}

TEST_F(CheckLoop, FailingPassesShowNothingAndTheLoopGoesOn) {
    ASSERT_TRUE(test::write_file(dir_->path() / "notifications.json", "null"));
    start();
    waits(1);
    EXPECT_EQ(passes_.load(), 0) << "the state file fails the pass before its steps";
    EXPECT_TRUE(handle_->notices().empty());

    ASSERT_TRUE(test::write_file(dir_->path() / "notifications.json", "{}"));
    throw_ = true;
    waits_.advance(30s);
    waits(2);
    EXPECT_EQ(passes_.load(), 1);
    EXPECT_TRUE(handle_->notices().empty()) << "a pass that ends abnormally shows nothing";

    // That pass left its lock unusable: every later one fails, and the loop still runs.
    throw_ = false;
    waits_.advance(30s);
    waits(3);
    EXPECT_EQ(passes_.load(), 1);
    EXPECT_TRUE(handle_->notices().empty());
    EXPECT_TRUE(pass_lock_.unusable());
}

}  // namespace
}  // namespace quill::check_loop
