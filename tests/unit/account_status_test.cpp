/*
 * Checks the account status answer and the page's start word against an encrypted profile in a
 * temporary folder. A test writes the profile, unlocks it or leaves it locked, and then compares
 * the whole JSON answer with one built by expected(). Both helpers work on the state made in
 * SetUp, so the order of writing, unlocking and moving files decides which situation is seen. The
 * last test takes the same command through a dispatcher and looks at the thread of the answer.
 */
#include "app/account_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "profile/mail_accounts.hpp"
#include "support/temp_dir.hpp"
#include "support/test_main_thread.hpp"

namespace quill::app {
namespace {

namespace fs = std::filesystem;
using platform::crypto::SecretString;

constexpr const char* kPassword = "App-Passwort-1";

// Builds a new record per call, so one copy can go into the profile while another supplies the
// expected summary.
records::AccountConfig anna() {
    records::AccountConfig a;
    a.name = "Anna Berg";
    a.email = "anna.berg@quill.test";
    a.username = a.email;
    a.password = SecretString("mail-geheim");
    a.imap_host = "imap.quill.test";
    a.imap_port = 993;
    a.smtp_host = "smtp.quill.test";
    a.smtp_port = 465;
    return a;
}

class AccountStatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.emplace(std::move(test::TempDir::create("quill-status")).value());
        state_ = create_app_state(dir_->path());
    }
    void write_profile(const records::Data& data) {
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on and
        // fails at its own checks.
        ASSERT_TRUE(envelope::store_encrypt(dir_->path() / "credentials.json", data,
                                            SecretString(kPassword))
                        .ok());
    }
    void unlock() {
        auto opened = app_store::unlock_app_store(state_, SecretString(kPassword));
        ASSERT_TRUE(opened.ok()) << opened.error();
    }
    nlohmann::json status() {
        auto answer = account_commands::account_status(state_);
        EXPECT_TRUE(answer.ok()) << answer.error();
        // After a failure is recorded the caller gets JSON null, which differs from each expected
        // object.
        return answer.ok() ? *answer : nlohmann::json();
    }
    static nlohmann::json expected(bool configured, bool locked, bool ai, nlohmann::json account) {
        return {{"configured", configured},
                {"locked", locked},
                {"aiConfigured", ai},
                {"account", std::move(account)}};
    }

    // Declared before state_ and so destroyed after it: the folder outlives the state that was
    // given its path.
    std::optional<test::TempDir> dir_;
    AppState state_;
};

TEST_F(AccountStatusTest, AnswersEachSituationOfTheProfile) {
    // First start: nothing stored, which the page's document may say at once.
    EXPECT_EQ(status(), expected(false, false, false, nullptr));
    EXPECT_EQ(account_commands::start_state(state_), "new");

    records::Data data;
    data.account = anna();
    // Default settings are enough to count as configured, but a locked profile still reports
    // aiConfigured as false; it turns true after the unlock.
    data.ai = records::AiConfig{};
    write_profile(data);
    EXPECT_EQ(status(), expected(true, true, false, nullptr));
    EXPECT_EQ(account_commands::start_state(state_), "locked");

    unlock();
    EXPECT_EQ(status(), expected(true, false, true, mail::account_summary_json(anna())));
    EXPECT_EQ(account_commands::start_state(state_), "");

    // Only the backup left (the save was interrupted): still a profile that must be unlocked.
    fs::rename(dir_->path() / "credentials.json", dir_->path() / "credentials.bak");
    // A second state on the same folder starts locked, while state_ keeps the profile it opened
    // earlier.
    AppState restarted = create_app_state(dir_->path());
    auto locked = account_commands::account_status(restarted);
    ASSERT_TRUE(locked.ok());
    EXPECT_EQ(*locked, expected(true, true, false, nullptr));
    EXPECT_EQ(account_commands::start_state(restarted), "locked");

    // An unlocked store whose files are gone still holds a profile (and may hold a team): the
    // page has to ask.
    fs::remove(dir_->path() / "credentials.bak");
    EXPECT_EQ(account_commands::start_state(state_), "");
}

TEST_F(AccountStatusTest, TheActiveAccountIsTakenAsTheProfileNamesIt) {
    // An account stored only in the map is not the active one; no carry-over happens here.
    records::Data data;
    data.accounts.emplace("mailbox-x", anna());
    write_profile(data);
    unlock();
    EXPECT_EQ(status(), expected(true, false, false, nullptr));
}

TEST_F(AccountStatusTest, AnUnusableStoreLockIsTheOnlyFailure) {
    try {
        // The exception must leave the block while the guard is held: unwinding through it is what
        // makes the store lock unusable for the calls below.
        auto guard = state_.store->lock();
        throw std::runtime_error("abgebrochen");
    } catch (const std::runtime_error&) {
    }
    auto answer = account_commands::account_status(state_);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "App-Speicher ist gesperrt.");
    // The start word has no error form: an unusable store gives the same empty string as an
    // unlocked one.
    EXPECT_EQ(account_commands::start_state(state_), "");
}

TEST_F(AccountStatusTest, TheCommandRunsOnTheMainThreadWithTheRegisteredState) {
    // Written but not unlocked, hence configured and locked in the answer.
    write_profile(records::Data{});
    test::TestMainThread main;
    StateRegistry states;
    ASSERT_TRUE(states.register_state(state_));
    auto runtime = std::move(platform::runtime::Runtime::start({.workers = 1})).value();
    Dispatcher dispatcher(*runtime, main, states);
    test::Answers answers(main, runtime.get());
    dispatcher.invoke("account_status", "{}", answers.callback());
    Answer answer = answers.only();
    ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.text;
    EXPECT_EQ(answer.value, expected(true, true, false, nullptr));
    // Comparing the whole list also fixes the count: one recorded answer, on the main thread,
    // although the runtime has a worker.
    EXPECT_EQ(answers.threads(), std::vector<test::ThreadKind>{test::ThreadKind::main_thread});
}

}  // namespace
}  // namespace quill::app
