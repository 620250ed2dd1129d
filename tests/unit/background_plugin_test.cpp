#include "app/background_plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "profile/app_store.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_main_thread.hpp"
#include "support/xdg_home.hpp"

// open_external hands its address to the desktop's default handler of https, which GIO finds
// in this private home.
QUILL_TEST_XDG_HOME();

namespace quill::background_plugin {
namespace {

namespace fs = std::filesystem;
using app::Answer;
using app::Dispatcher;
using platform::crypto::SecretString;
using platform::runtime::Runtime;
using platform::runtime::RuntimeOptions;

constexpr std::string_view kPassword = "Passwort1";

class BackgroundCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.emplace(std::move(test::TempDir::create("quill-background")).value());
        runtime_ = std::move(Runtime::start(RuntimeOptions{.workers = 2})).value();
        state_ = app::create_app_state(dir_->path());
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
    app::StateRegistry states_;
    AppState state_ = app::create_app_state("/");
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

// ---- open_external and qr_scan ------------------------------------------------------------

// The browser of the tests: records each address; refuses when told to.
struct RecordingBrowser {
    std::mutex mutex;
    std::vector<std::string> opened;
    bool refuse = false;

    OpenInBrowser open() {
        return [this](const std::string& address) -> Result<void> {
            std::lock_guard held(mutex);
            if (refuse) return fail("kein Browser");
            opened.push_back(address);
            return {};
        };
    }
};

app::CommandBodies bodies_with(RecordingBrowser& browser) {
    app::CommandBodies bodies = app::default_command_bodies();
    register_background_commands(bodies, browser.open());
    return bodies;
}

std::string answer_text(const Answer& a) {
    if (a.kind == Answer::Kind::value) return a.value.dump();
    return (a.kind == Answer::Kind::rejection ? "rejected: " : "error: ") + a.text;
}

TEST(OpenExternal, ChecksTheAddressAndHandsOnItsParsedForm) {
    RecordingBrowser browser;
    test::CommandHarness h(bodies_with(browser));
    const std::string opened = R"({"opened":true})";
    const std::string invalid = "rejected: Ungültige Webadresse.";
    const std::string https_only =
        "rejected: Nur HTTPS-Webadressen ohne Zugangsdaten sind erlaubt.";
    const std::string at_limit = "https://example.com/" + std::string(4000 - 20, 'a');
    // Spaces count in the text as sent, and are encoded in what the browser gets.
    const std::string spaced = " https://example.com/" + std::string(4000 - 21, ' ') + "x";
    struct Case {
        std::string url;
        std::string answer;
        std::string browser_gets;  // empty: the browser is not started
    };
    const std::vector<Case> cases{
        {"HTTPS://EXAMPLE.COM/", opened, "https://example.com/"},
        {"https://Bücher.example/ä ö?q=ü v#Teil 2", opened,
         "https://xn--bcher-kva.example/%C3%A4%20%C3%B6?q=%C3%BC%20v#Teil%202"},
        {" https://example.com:443/a/../b\t\n", opened, "https://example.com/b"},
        {"https://[::1]:8443/", opened, "https://[::1]:8443/"},
        {"https://0x7f.1/", opened, "https://127.0.0.1/"},
        {at_limit, opened, at_limit},
        {at_limit + "a", https_only, ""},
        {spaced, https_only, ""},
        {spaced.substr(1), opened,
         "https://example.com/" +
             [] {
                 std::string encoded;
                 for (int i = 0; i < 4000 - 21; ++i) encoded += "%20";
                 return encoded;
             }() +
             "x"},
        {"http://example.com/", https_only, ""},
        {"http://localhost/", https_only, ""},
        {"https://anna@example.com/", https_only, ""},
        {"https://anna:geheim@example.com/", https_only, ""},
        {"https://:geheim@example.com/", https_only, ""},
        {"mailto:anna@example.com", https_only, ""},
        {"file:///etc/passwd", https_only, ""},
        {"javascript:alert(1)", https_only, ""},
        {"ftp://example.com/", https_only, ""},
        {"two words", invalid, ""},
        {"", invalid, ""},
        {"https://", invalid, ""},
        {"https://exa mple.com/", invalid, ""},
        {"/relative/path", invalid, ""},
    };
    for (const Case& c : cases) {
        browser.opened.clear();
        EXPECT_EQ(answer_text(h.call("open_external", nlohmann::json{{"url", c.url}})), c.answer)
            << c.url.substr(0, 80);
        std::vector<std::string> expected;
        if (!c.browser_gets.empty()) expected.push_back(c.browser_gets);
        EXPECT_TRUE(browser.opened == expected) << c.url.substr(0, 80);
    }

    browser.refuse = true;
    EXPECT_EQ(answer_text(h.call("open_external", R"({"url":"https://example.com/"})")),
              "rejected: Browser konnte nicht geöffnet werden.");

    for (const char* args : {"{}", R"({"url":5})", R"({"url":null})"}) {
        Answer a = h.call("open_external", args);
        EXPECT_EQ(a.kind, Answer::Kind::argument_error) << args;
        EXPECT_NE(a.text.find("`url`"), std::string::npos) << a.text;
    }
}

TEST(QrScan, AlwaysAsksForAnImageFile) {
    test::CommandHarness h;
    for (const char* args : {"{}", R"({"camera":true})"})
        EXPECT_EQ(answer_text(h.call("qr_scan", args)),
                  "rejected: Bitte den QR-Code als Bilddatei auswählen.")
            << args;
}

// For real: the desktop's default https handler of this home is a script that records its
// arguments; it gets the checked address as one argument, written out again.
TEST(OpenExternal, StartsTheDefaultHttpsHandlerWithTheParsedAddress) {
    namespace fs = std::filesystem;
    const fs::path root = test::XdgHomeEnvironment::home();
    const fs::path record = root / "browser-record";
    const fs::path script = root / "browser with blanks.sh";
    ASSERT_TRUE(test::write_file(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record.string() +
                                             ".tmp'\nmv '" + record.string() + ".tmp' '" +
                                             record.string() + "'\n")
                    .ok());
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(test::XdgHomeEnvironment::data_dir() / "applications");
    ASSERT_TRUE(test::write_file(test::XdgHomeEnvironment::data_dir() / "applications" /
                                     "quill-test-browser.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Testbrowser\n"
                                 "Exec=\"" +
                                     script.string() +
                                     "\" %u\nMimeType=x-scheme-handler/https;\n"
                                     "NoDisplay=true\n")
                    .ok());
    ASSERT_TRUE(test::write_file(test::XdgHomeEnvironment::config_dir() / "mimeapps.list",
                                 "[Default Applications]\n"
                                 "x-scheme-handler/https=quill-test-browser.desktop\n")
                    .ok());

    test::CommandHarness h;
    EXPECT_EQ(answer_text(h.call("open_external",
                                 R"({"url":"HTTPS://Example.COM:443/a b/../c?x y&'z'#Teil 2"})")),
              R"({"opened":true})");
    for (int i = 0; i < 400 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto got = test::read_file(record);
    ASSERT_TRUE(got.ok()) << "the handler did not start";
    EXPECT_EQ(*got, std::string("https://example.com/c?x%20y&%27z%27#Teil%202") + '\0');
}

}  // namespace
}  // namespace quill::background_plugin
