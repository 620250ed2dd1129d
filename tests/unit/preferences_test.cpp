/*
 * Loads and saves the mail-fetch preferences against a real temporary folder. The fixture gives
 * each test its own folder and an app state rooted in it; tests place files by hand, call
 * load_preferences on the folder or save_preferences on the state, and then compare the result
 * with what lies on disk. Loading takes preferences.json, or preferences.bak when that file is
 * absent or unreadable, and gives the defaults when neither exists. Saving checks the payload,
 * writes the file and afterwards empties the incoming-mail state.
 */
#include "profile/preferences.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace quill::preferences {
namespace {

namespace fs = std::filesystem;

// The defaults as a save puts them on disk: compact, with members in the record's own order. The
// Json that a save returns prints the same values sorted by name, so the two texts differ. A
// changed default has to be changed here too.
constexpr std::string_view kDefaultsText =
    R"({"pollSeconds":30,"backgroundEnabled":true,"backgroundMinutes":15,"androidPush":false,)"
    R"("badgeDays":0,"sentCopy":true})";

class PreferencesTest : public ::testing::Test {
  protected:
    // The state needs the folder's path, so it comes last. A fatal assertion here keeps the test
    // body from running, which is why the bodies can dereference dir_ unchecked.
    void SetUp() override {
        auto dir = test::TempDir::create("quill-prefs");
        ASSERT_TRUE(dir.ok());
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
    }
    fs::path file(std::string_view name) const { return *dir_ / name; }
    // The assertion ends only this helper; the calling test goes on after a failed write, although
    // it is marked as failed.
    void put(std::string_view name, std::string_view text) {
        ASSERT_TRUE(test::write_file(file(name), text).ok());
    }
    // A file that can't be read turns into a text that equals no expected record, so a comparison
    // fails with a readable message instead of dereferencing an empty result.
    std::string content(std::string_view name) {
        auto text = test::read_file(file(name));
        return text.ok() ? *text : "<missing>";
    }

    std::optional<test::TempDir> dir_;
    app::AppState state_ = app::create_app_state("/");
};

TEST_F(PreferencesTest, NoFileGivesTheDefaultsAndCreatesNothing) {
    auto p = load_preferences(dir_->path());
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(*p, Preferences{});
    // Spelled out by position because the comparison above would still hold if a default in the
    // struct itself changed.
    EXPECT_EQ(*p, (Preferences{30, true, 15, false, 0, true}));
    EXPECT_TRUE(fs::is_empty(dir_->path()));
}

TEST_F(PreferencesTest, OnlyTheBackupIsRead) {
    put("preferences.bak", R"({"pollSeconds":900,"sentCopy":false})");
    auto p = load_preferences(dir_->path());
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->poll_seconds, 900u);
    EXPECT_FALSE(p->sent_copy);
    EXPECT_TRUE(p->background_enabled);
}

TEST_F(PreferencesTest, FileContentsAsRead) {
    struct Case {
        std::string_view text;
        std::optional<Preferences> expected;  // none: the load fails
    };
    const Preferences defaults;
    Preferences poll60 = defaults;
    poll60.poll_seconds = 60;
    Preferences poll45 = defaults;
    poll45.poll_seconds = 45;  // outside the accepted set, read as stored
    Preferences all{3600, false, 120, true, 30, false};
    // Objects are read by name and arrays by position: [60] sets the first member and leaves five
    // at their defaults, while a seventh element is refused. Nothing is converted, so "30", 30.5,
    // null and 1 for a boolean fail, and so does 18446744073709551616, which is 2^64 and one more
    // than an unsigned 64-bit integer holds. An empty file is an error, whereas {} and [] mean all
    // defaults.
    const Case cases[] = {
        {"{}", defaults},
        {"[]", defaults},
        {"[60]", poll60},
        {" \t\r\n{\"pollSeconds\":45}\n ", poll45},
        {kDefaultsText, defaults},
        {"[3600,false,120,true,30,false]", all},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"null", std::nullopt},
        {"30", std::nullopt},
        {"\"text\"", std::nullopt},
        {"{} {}", std::nullopt},
        {"{}x", std::nullopt},
        {R"({"pollSeconds":30,"extra":1})", std::nullopt},
        {R"({"PollSeconds":30})", std::nullopt},
        {R"({"pollSeconds":30,"pollSeconds":60})", std::nullopt},
        {"[30,true,15,false,0,true,1]", std::nullopt},
        {R"({"pollSeconds":null})", std::nullopt},
        {R"({"pollSeconds":"30"})", std::nullopt},
        {R"({"pollSeconds":-1})", std::nullopt},
        {R"({"pollSeconds":30.5})", std::nullopt},
        {R"({"pollSeconds":18446744073709551616})", std::nullopt},
        {R"({"sentCopy":1})", std::nullopt},
        {"[true]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        put("preferences.json", c.text);
        auto p = load_preferences(dir_->path());
        if (c.expected) {
            ASSERT_TRUE(p.ok()) << p.error();
            EXPECT_EQ(*p, *c.expected);
        } else {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error(), "Abrufeinstellungen konnten nicht gelesen werden.");
        }
    }
}

TEST_F(PreferencesTest, AParseErrorDoesNotFallBackToTheBackup) {
    put("preferences.bak", R"({"pollSeconds":60})");
    // The backup alone would load, yet the main file's unknown member decides: the backup stands
    // in for a file that is absent or unreadable, not for one with bad contents.
    put("preferences.json", R"({"pollSeconds":60,"seventh":true})");
    auto p = load_preferences(dir_->path());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "Abrufeinstellungen konnten nicht gelesen werden.");
}

TEST_F(PreferencesTest, AFileThatCannotBeReadTakesTheBackupOrFails) {
    // A folder in the file's place exists but cannot be read as a file.
    fs::create_directory(file("preferences.json"));
    auto p = load_preferences(dir_->path());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "Die gespeicherte Datei konnte nicht gelesen werden.");

    put("preferences.bak", R"({"badgeDays":7})");
    p = load_preferences(dir_->path());
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->badge_days, 7u);
}

TEST_F(PreferencesTest, SaveChecksTheValueBeforeAnythingIsWritten) {
    struct Case {
        const char* payload;
        const char* error;
    };
    // Two stages with a sentence each: first the shape and types, then the allowed values. 120
    // fails as pollSeconds although backgroundMinutes accepts it, and 45 is refused here although
    // loading takes it. The five-element array passes the first stage by position and fails on its
    // last value, badgeDays 2.
    const Case cases[] = {
        {"null", "Ungültige Abrufeinstellungen."},
        {"\"prefs\"", "Ungültige Abrufeinstellungen."},
        {"42", "Ungültige Abrufeinstellungen."},
        {R"({"pollSeconds":"30"})", "Ungültige Abrufeinstellungen."},
        {R"({"pollSeconds":30.5})", "Ungültige Abrufeinstellungen."},
        {R"({"pollSeconds":-30})", "Ungültige Abrufeinstellungen."},
        {R"({"backgroundEnabled":null})", "Ungültige Abrufeinstellungen."},
        {R"({"pollSeconds":30,"theme":"dark"})", "Ungültige Abrufeinstellungen."},
        {"[30,true,15,false,0,true,0]", "Ungültige Abrufeinstellungen."},
        {R"({"pollSeconds":120})", "Bitte ein gültiges Abrufintervall auswählen."},
        {R"({"pollSeconds":45})", "Bitte ein gültiges Abrufintervall auswählen."},
        {R"({"backgroundMinutes":45})", "Bitte ein gültiges Abrufintervall auswählen."},
        {R"({"badgeDays":2})", "Bitte ein gültiges Abrufintervall auswählen."},
        {"[30,true,15,false,2]", "Bitte ein gültiges Abrufintervall auswählen."},
    };
    // A successful save would keep this record as preferences.bak, so an unchanged file with no
    // backup beside it shows that the refusal came before any write.
    put("preferences.json", kDefaultsText);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        auto saved = save_preferences(state_, Json::parse(c.payload));
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(content("preferences.json"), kDefaultsText);
        EXPECT_FALSE(fs::exists(file("preferences.bak")));
    }
}

TEST_F(PreferencesTest, EveryAcceptedValueSaves) {
    for (std::uint64_t v : {0, 30, 60, 300, 900, 1800, 3600})
        EXPECT_TRUE(save_preferences(state_, {{"pollSeconds", v}}).ok()) << v;
    for (std::uint64_t v : {15, 30, 60, 120})
        EXPECT_TRUE(save_preferences(state_, {{"backgroundMinutes", v}}).ok()) << v;
    for (std::uint64_t v : {0, 1, 3, 7, 14, 30})
        EXPECT_TRUE(save_preferences(state_, {{"badgeDays", v}}).ok()) << v;
}

TEST_F(PreferencesTest, SaveWritesTheCompactRecordAndKeepsThePreviousOne) {
    auto saved = save_preferences(state_, Json::object());
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->dump(),
              R"({"androidPush":false,"backgroundEnabled":true,"backgroundMinutes":15,)"
              R"("badgeDays":0,"pollSeconds":30,"sentCopy":true})");
    EXPECT_EQ(content("preferences.json"), kDefaultsText);
    EXPECT_EQ(kDefaultsText.size(), 116u);

    // A save replaces the whole record: what the payload leaves out takes its default.
    saved = save_preferences(state_, Json::parse(R"({"pollSeconds":0,"androidPush":true})"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(content("preferences.json"),
              R"({"pollSeconds":0,"backgroundEnabled":true,"backgroundMinutes":15,)"
              R"("androidPush":true,"badgeDays":0,"sentCopy":true})");
    EXPECT_EQ(content("preferences.bak"), kDefaultsText);
    EXPECT_FALSE(fs::exists(file("preferences.tmp")));

    // Saving takes the positional form too: two elements set the first two members, and the other
    // four take their defaults even though the file on disk had androidPush true.
    saved = save_preferences(state_, Json::parse("[300,false]"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto loaded = load_preferences(dir_->path());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, (Preferences{300, false, 15, false, 0, true}));
    EXPECT_EQ(preferences_to_value(*loaded), *saved);
}

TEST_F(PreferencesTest, SaveEmptiesTheIncomingMailState) {
    (**state_.incoming_state->lock())["mailbox-1"] = Json{{"uid", 4}};
    ASSERT_TRUE(save_preferences(state_, Json::object()).ok());
    EXPECT_TRUE((**state_.incoming_state->lock()).empty());
}

TEST_F(PreferencesTest, UnusableLocksHaveTheirOwnSentences) {
    app::AppState files_poisoned = app::create_app_state(dir_->path());
    // Failing the held guard leaves the lock unusable for whoever comes next. This one is taken
    // before the write, so no file appears.
    files_poisoned.profile_files_lock->lock()->fail();
    auto saved = save_preferences(files_poisoned, Json::object());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Einstellungen sind beschäftigt.");
    EXPECT_FALSE(fs::exists(file("preferences.json")));

    // The file is written before the incoming-mail state is reached, and stays.
    app::AppState incoming_poisoned = app::create_app_state(dir_->path());
    incoming_poisoned.incoming_state->lock()->fail();
    saved = save_preferences(incoming_poisoned, Json{{"badgeDays", 14}});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Mailabruf ist beschäftigt.");
    auto loaded = load_preferences(dir_->path());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->badge_days, 14u);
}

TEST_F(PreferencesTest, AFailedWriteReportsTheFileSentence) {
    // The data folder's place is taken by a file, so no save can create anything in it.
    put("blocker", "x");
    app::AppState blocked = app::create_app_state(file("blocker") / "sub");
    auto saved = save_preferences(blocked, Json::object());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Der App-Speicher konnte nicht angelegt werden.");
}

}  // namespace
}  // namespace quill::preferences
