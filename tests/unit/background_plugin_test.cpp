#include "app/background_plugin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "profile/app_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_main_thread.hpp"

namespace quill::background_plugin {
namespace {

namespace fs = std::filesystem;
using lib::Answer;
using lib::Dispatcher;
using platform::crypto::SecretString;
using platform::runtime::Runtime;
using platform::runtime::RuntimeOptions;

constexpr std::string_view kPassword = "Passwort1";

class BackgroundCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.emplace(std::move(test::TempDir::create("quill-background")).value());
        runtime_ = std::move(Runtime::start(RuntimeOptions{.workers = 2})).value();
        state_ = lib::create_app_state(dir_->path());
        dispatcher_ = std::make_unique<Dispatcher>(*runtime_, main_, states_);
    }

    void register_state() { ASSERT_TRUE(states_.register_state(state_)); }
    void unlock(std::string_view password = kPassword) {
        *state_.store->lock().value() = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{records::Data{}, SecretString(password)});
    }
    void break_store_lock() { state_.store->lock().value().fail(); }
    void preferences(std::string_view text) {
        ASSERT_TRUE(test::write_file(dir_->path() / "preferences.json", text).ok());
    }
    fs::path key() const { return dir_->path() / "background-key.dat"; }
    fs::path backup() const { return dir_->path() / "background-key.bak"; }
    std::string content(const fs::path& p) { return test::read_file(p).value(); }

    Answer call(std::string_view name, std::string arguments = "{}") {
        test::Answers answers(main_, runtime_.get());
        dispatcher_->invoke(name, std::move(arguments), answers.callback());
        return answers.only();
    }
    // The answer's JSON text, or the rejection's text behind a marker.
    std::string text_of(const Answer& a) {
        if (a.kind == Answer::Kind::value) return a.value.dump();
        return (a.kind == Answer::Kind::rejection ? "rejected: " : "error: ") + a.text;
    }

    std::optional<test::TempDir> dir_;
    test::TestMainThread main_;
    lib::StateRegistry states_;
    AppState state_ = lib::create_app_state("/");
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(BackgroundCommands, TheDesktopAnswersAreFixedWhateverTheArgumentsAndState) {
    // No registered state and odd arguments: these three read neither.
    for (std::string args : {"{}", R"({"accountId":5,"x":[1]})"}) {
        EXPECT_EQ(text_of(call("background_status", args)),
                  R"({"android":false,"supported":true})");
        EXPECT_EQ(text_of(call("background_battery_settings", args)), R"({"supported":false})");
        EXPECT_EQ(text_of(call("background_notification_settings", args)),
                  R"({"supported":false})");
    }
    register_state();
    preferences("{kaputt");
    EXPECT_EQ(text_of(call("background_status")), R"({"android":false,"supported":true})");
}

TEST_F(BackgroundCommands, TheBadgeChecksItsArgumentsAndReportsTheBackgroundSwitch) {
    register_state();
    std::string umlauts;
    for (int i = 0; i < 100; ++i) umlauts += "ä";  // 200 bytes
    struct Case {
        std::string args;
        std::string answer;
    };
    auto badge = [](std::string id, std::string unread) {
        return R"({"accountId":)" + nlohmann::json(id).dump() + R"(,"unread":)" + unread + "}";
    };
    const std::string invalid = "rejected: Ungültiges Postfach für die Benachrichtigung.";
    const std::vector<Case> cases{
        {badge(std::string(200, 'a'), "0"), R"({"supported":false})"},
        {badge(umlauts, "4294967295"), R"({"supported":false})"},
        {badge(std::string(201, 'a'), "1"), invalid},
        {badge(umlauts + "x", "1"), invalid},
        {badge("", "1"), invalid},
        {R"({"accountId":"mailbox-1","unread":3,"extra":true})", R"({"supported":false})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_of(call("background_badge", c.args)), c.answer) << c.args;

    for (std::string unread : {"-1", "2.5", "4294967296", "\"3\"", "null"}) {
        Answer a = call("background_badge", badge("mailbox-1", unread));
        EXPECT_EQ(a.kind, Answer::Kind::argument_error) << unread;
        EXPECT_NE(a.text.find("`unread`"), std::string::npos) << a.text;
    }
    Answer no_id = call("background_badge", R"({"unread":1})");
    EXPECT_EQ(no_id.kind, Answer::Kind::argument_error);
    EXPECT_NE(no_id.text.find("`accountId`"), std::string::npos) << no_id.text;

    preferences(R"({"backgroundEnabled":false})");
    EXPECT_EQ(text_of(call("background_badge", badge("mailbox-1", "0"))), R"({"enabled":false})");
    preferences("{kaputt");
    EXPECT_EQ(text_of(call("background_badge", badge("mailbox-1", "0"))),
              "rejected: Abrufeinstellungen konnten nicht gelesen werden.");
}

TEST_F(BackgroundCommands, TheBadgeAndTheKeyNeedTheRegisteredState) {
    for (std::string_view name : {"background_badge", "background_configure"}) {
        Answer a = call(name, R"({"accountId":"a","unread":0})");
        EXPECT_EQ(a.kind, Answer::Kind::argument_error) << name;
        EXPECT_EQ(a.text, "command `" + std::string(name) +
                              "` needs the application state, which is not registered");
    }
}

// Sealing and writing the key belong to the background key and are tested there against the
// keyring; here, what the command does before it gets that far.
TEST_F(BackgroundCommands, WithBackgroundFetchOnTheKeyNeedsAnUnlockedStore) {
    register_state();
    // A fresh installation: background fetch is on by default, and the store is locked.
    EXPECT_EQ(text_of(call("background_configure")), "rejected: Bitte zuerst entsperren.");
    EXPECT_FALSE(fs::exists(key()));

    ASSERT_TRUE(test::write_file(key(), "alt").ok());
    unlock();
    break_store_lock();
    EXPECT_EQ(text_of(call("background_configure")), "rejected: App-Speicher beschäftigt.");
    EXPECT_EQ(content(key()), "alt");
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(BackgroundCommands, WithBackgroundFetchOffTheKeyAndItsBackupGo) {
    register_state();
    preferences(R"({"backgroundEnabled":false})");
    struct Case {
        const char* what;
        bool key;
        bool backup;
    };
    for (const Case& c :
         {Case{"neither file", false, false}, Case{"both files", true, true},
          Case{"only the backup", false, true}, Case{"only the key", true, false}}) {
        SCOPED_TRACE(c.what);
        if (c.key) {
            ASSERT_TRUE(test::write_file(key(), "alt").ok());
        }
        if (c.backup) {
            ASSERT_TRUE(test::write_file(backup(), "älter").ok());
        }
        EXPECT_EQ(text_of(call("background_configure")), R"({"enabled":false})");
        EXPECT_FALSE(fs::exists(key()));
        EXPECT_FALSE(fs::exists(backup()));
    }

    // The store lock is not taken in this branch: an unusable one does not matter.
    break_store_lock();
    ASSERT_TRUE(test::write_file(key(), "alt").ok());
    EXPECT_EQ(text_of(call("background_configure")), R"({"enabled":false})");
    EXPECT_FALSE(fs::exists(key()));

    // A key that cannot be deleted fails the command and leaves the backup alone.
    fs::create_directories(key() / "belegt");
    ASSERT_TRUE(test::write_file(backup(), "älter").ok());
    EXPECT_EQ(text_of(call("background_configure")),
              "rejected: Hintergrundschlüssel konnte nicht entfernt werden.");
    EXPECT_TRUE(fs::exists(backup()));
}

TEST_F(BackgroundCommands, UnreadablePreferencesFailTheKeyBeforeAnythingIsTouched) {
    register_state();
    unlock();
    ASSERT_TRUE(test::write_file(key(), "alt").ok());
    preferences(R"({"backgroundEnabled":false,"unbekannt":1})");
    EXPECT_EQ(text_of(call("background_configure")),
              "rejected: Abrufeinstellungen konnten nicht gelesen werden.");
    EXPECT_EQ(content(key()), "alt");
}

}  // namespace
}  // namespace quill::background_plugin
