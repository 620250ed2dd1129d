/*
 * Runs parse_saved_view on an app state in a temporary directory and checks its answer, its
 * refusal sentences and the entries it leaves in mail-cache/view-state.cache. A payload with a
 * "view" member saves and answers the normalised view; one without it answers what that device
 * saved before, or null. The fixture puts an unlocked store into the state first, since a state
 * without one is refused. The later tests also go round parse_saved_view and read or prepare the
 * cache entries through mail_store.
 */
#include "store/mail_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "profile/app_store.hpp"
#include "store/mail_store.hpp"
#include "support/temp_dir.hpp"

namespace quill::mail_view {
namespace {

namespace fs = std::filesystem;
using platform::crypto::SecretString;

// Compared with dumped text, so key order and number form count: the keys stand in alphabetical
// order, and a page of 0.0 would not match 0.
constexpr const char* kDefaultView =
    R"({"accountId":"","anchor":"","filter":"all","folder":"","kindFilter":"all","page":0,)"
    R"("query":"","scroll":0,"unreadOnly":false})";

class MailViewTest : public ::testing::Test {
  protected:
    // Unlocks by writing an empty profile and a password straight into the store slot, with no
    // login and no profile file. A fatal assertion here keeps the test body from running.
    void SetUp() override {
        auto dir = test::TempDir::create("quill-view");
        ASSERT_TRUE(dir.ok());
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        **state_.store->lock() = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{records::Data{}, SecretString("Passwort1")});
    }
    // The mere presence of "view" makes the request a save: a null view still saves, and stores
    // the defaults.
    Result<Json> save(const std::string& device, const Json& view) {
        return parse_saved_view(state_, Json{{"deviceId", device}, {"view", view}});
    }
    Result<Json> load(const std::string& device) {
        return parse_saved_view(state_, Json{{"deviceId", device}});
    }
    // Reaches the same entries that parse_saved_view writes. EXPECT_TRUE is used because a fatal
    // assertion only compiles in a function that returns void.
    mail_store::MailStore view_store() {
        auto store = mail_store::open_mail_cache(state_, false);
        EXPECT_TRUE(store.ok());
        return std::move(store).value();
    }

    std::optional<test::TempDir> dir_;
    // Members are initialised before SetUp has a directory, so this starts on "/" and is replaced
    // there. Declared after dir_, it is destroyed before it.
    app::AppState state_ = app::create_app_state("/");
};

// Two refusals are kept apart: an id that is absent or no text is missing, while a text of the
// wrong form is invalid. Valid is 1 to 80 bytes of ASCII letters, digits and hyphens, so 80 times
// 'a' passes and 81 times fails.
TEST_F(MailViewTest, DeviceIdIsCheckedFirst) {
    struct Case {
        Json payload;
        const char* sentence;
    };
    const Case cases[] = {
        {nullptr, "Gerätekennung fehlt."},
        {Json::array({"laptop"}), "Gerätekennung fehlt."},
        {Json::object(), "Gerätekennung fehlt."},
        {{{"deviceId", 42}}, "Gerätekennung fehlt."},
        {{{"deviceId", nullptr}}, "Gerätekennung fehlt."},
        {{{"deviceId", ""}}, "Ungültige Gerätekennung."},
        {{{"deviceId", std::string(81, 'a')}}, "Ungültige Gerätekennung."},
        {{{"deviceId", "mein_laptop"}}, "Ungültige Gerätekennung."},
        {{{"deviceId", "mein laptop"}}, "Ungültige Gerätekennung."},
        {{{"deviceId", "gerät"}}, "Ungültige Gerätekennung."},
    };
    for (const Case& c : cases) {
        auto r = parse_saved_view(state_, c.payload);
        ASSERT_FALSE(r.ok()) << c.payload.dump();
        EXPECT_EQ(r.error(), c.sentence) << c.payload.dump();
    }
    auto r = load(std::string(80, 'a'));
    ASSERT_TRUE(r.ok()) << r.error();
    // A valid device that has saved nothing gets null, not the default view.
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(load("Ab-09-zZ").ok());
}

TEST_F(MailViewTest, LocksAndLockedStore) {
    app::AppState locked = app::create_app_state(dir_->path());
    auto r = parse_saved_view(locked, Json{{"deviceId", "laptop"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Bitte zuerst anmelden oder entsperren.");

    app::AppState busy = app::create_app_state(dir_->path());
    // Marks the lock as failed. This state was not unlocked either, yet the answer is the busy
    // sentence, so the lock is tried before the store is looked at.
    busy.mail_store_lock->lock()->fail();
    r = parse_saved_view(busy, Json{{"deviceId", "laptop"}, {"view", Json::object()}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Ansicht ist beschäftigt.");
    EXPECT_FALSE(fs::exists(*dir_ / "mail-cache" / "view-state.cache"));
}

TEST_F(MailViewTest, SavesTheNormalisedViewAndLoadsIt) {
    struct Case {
        Json view;
        const char* answer;
    };
    // Members are normalised one by one, and a bad one falls back to its default without harming
    // the others. Whole numbers are capped, page 50 to 33 and scroll 20000000 to 10000000, while
    // -1, 2.5 and even 2.0 become 0. Filter names are case-sensitive, so "Unread" turns into
    // "all". The page 18446744073709551615 must reach 33 too: read as a signed number it would be
    // negative and end at 0.
    const Case cases[] = {
        {nullptr, kDefaultView},
        {"INBOX", kDefaultView},
        {Json::array({1, 2}), kDefaultView},
        {{{"accountId", "mailbox-1"},
          {"folder", "INBOX/Projekte"},
          {"query", "Rechnung ä"},
          {"anchor", "42:7"},
          {"unreadOnly", true},
          {"filter", "starred"},
          {"kindFilter", "human"},
          {"page", 3},
          {"scroll", 1200},
          {"extra", "weg"}},
         R"({"accountId":"mailbox-1","anchor":"42:7","filter":"starred","folder":"INBOX/Projekte",)"
         R"("kindFilter":"human","page":3,"query":"Rechnung ä","scroll":1200,"unreadOnly":true})"},
        {{{"page", 50}, {"scroll", 20000000}, {"filter", "Unread"}, {"kindFilter", "process"}},
         R"({"accountId":"","anchor":"","filter":"all","folder":"","kindFilter":"process","page":33,)"
         R"("query":"","scroll":10000000,"unreadOnly":false})"},
        {{{"page", -1}, {"scroll", 2.5}, {"unreadOnly", "true"}, {"accountId", 7}, {"filter", 1}},
         kDefaultView},
        {Json::parse(R"({"page":2.0,"scroll":1e3,"kindFilter":"unknown","filter":"unread"})"),
         R"({"accountId":"","anchor":"","filter":"unread","folder":"","kindFilter":"unknown",)"
         R"("page":0,"query":"","scroll":0,"unreadOnly":false})"},
        {Json::parse(R"({"page":18446744073709551615,"scroll":33})"),
         R"({"accountId":"","anchor":"","filter":"all","folder":"","kindFilter":"all","page":33,)"
         R"("query":"","scroll":33,"unreadOnly":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view.dump());
        auto saved = save("laptop", c.view);
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(saved->dump(), c.answer);
        auto loaded = load("laptop");
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        // What is stored is the normalised view, not the one that was sent.
        EXPECT_EQ(*loaded, *saved);
    }
}

TEST_F(MailViewTest, TooLongOrControlCharactersFailAndKeepTheStoredView) {
    ASSERT_TRUE(save("laptop", {{"query", "alt"}}).ok());
    struct Case {
        const char* key;
        std::string value;
        bool ok;
    };
    // Unlike numbers, texts are not cut to size: one bad text refuses the whole view. Limits count
    // bytes, and "ä" takes two, so 498 + 2 = 500 passes and 499 + 2 = 501 fails. The control
    // characters are written in octal because an octal escape ends after three digits; a hex
    // escape would swallow the following "b".
    const Case cases[] = {
        {"query", std::string(500, 'q'), true},
        {"query", std::string(501, 'q'), false},
        {"query", std::string(498, 'q') + "ä", true},
        {"query", std::string(499, 'q') + "ä", false},
        {"query", "a\tb", false},
        {"query", "a\nb", false},
        {"query", "a\177b", false},
        {"query", "a\302\205b", false},  // U+0085
        {"query", "a\302\237b", false},  // U+009F
        {"query", "a\302\240b", true},   // U+00A0 is no control character
        {"accountId", std::string(300, 'a'), true},
        {"accountId", std::string(301, 'a'), false},
        {"folder", std::string(1000, 'f'), true},
        {"folder", std::string(1001, 'f'), false},
        {"anchor", std::string(2000, 'n'), true},
        {"anchor", std::string(2001, 'n'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " of " + std::to_string(c.value.size()) + " bytes");
        auto r = save("laptop", Json{{c.key, c.value}});
        EXPECT_EQ(r.ok(), c.ok);
        if (r.ok()) {
            EXPECT_EQ((*r)[c.key], c.value);
        } else {
            EXPECT_EQ(r.error(), "Ungültige gespeicherte Mailansicht.");
            EXPECT_EQ((*load("laptop"))["query"], "alt");
        }
        // An accepted case has replaced the stored view, so "alt" is put back for the next refusal
        // to be checked against.
        ASSERT_TRUE(save("laptop", {{"query", "alt"}}).ok());
    }
    // A failed save writes nothing.
    auto before = test::read_file(*dir_ / "mail-cache" / "view-state.cache");
    ASSERT_FALSE(save("laptop", {{"query", std::string(501, 'q')}}).ok());
    // Comparing raw bytes can show a rewrite that loading would hide, such as the same view with a
    // new saved time.
    EXPECT_EQ(test::read_file(*dir_ / "mail-cache" / "view-state.cache").value(), before.value());
    EXPECT_EQ((*load("laptop"))["query"], "alt");
}

TEST_F(MailViewTest, EachDeviceKeepsItsOwnViewInTheEncryptedStore) {
    const std::int64_t before = mail_store::unix_now();
    ASSERT_TRUE(save("laptop", {{"folder", "INBOX"}}).ok());
    // Device ids are case-sensitive keys: "Laptop" gets its own entry, while the second "laptop"
    // save overwrites. Four saves thus leave three entries.
    ASSERT_TRUE(save("Laptop", {{"folder", "Archiv"}}).ok());
    ASSERT_TRUE(save("telefon", {{"folder", "Gesendet"}}).ok());
    ASSERT_TRUE(save("laptop", {{"folder", "Entwürfe"}}).ok());  // replaces the first
    const std::int64_t after = mail_store::unix_now();
    EXPECT_EQ((*load("laptop"))["folder"], "Entwürfe");
    EXPECT_EQ((*load("Laptop"))["folder"], "Archiv");
    EXPECT_EQ((*load("telefon"))["folder"], "Gesendet");
    EXPECT_TRUE(load("tablet")->is_null());

    const auto file = *dir_ / "mail-cache" / "view-state.cache";
    auto raw = test::read_file(file);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->find("Gesendet"), std::string::npos);
    const mail_store::Cache cache = mail_store::read_cache_file(view_store());
    ASSERT_EQ(cache.entries.size(), 3u);
    const mail_store::Entry& entry = cache.entries.at("laptop");
    EXPECT_EQ(entry.kind, "view");
    // The entry's own folder and flag stay at their defaults; the view's folder is found only
    // inside value.
    EXPECT_EQ(entry.folder, "");
    EXPECT_FALSE(entry.unread_only);
    EXPECT_EQ(entry.value["folder"], "Entwürfe");
    EXPECT_GE(entry.saved_at, before);
    EXPECT_LE(entry.saved_at, after);

    // A damaged store reads as empty: loading answers null, a save keeps only the new view.
    ASSERT_TRUE(test::write_file(file, "kaputt").ok());
    EXPECT_TRUE(load("laptop")->is_null());
    ASSERT_TRUE(save("tablet", Json::object()).ok());
    EXPECT_EQ(mail_store::read_cache_file(view_store()).entries.size(), 1u);
}

TEST_F(MailViewTest, TheOldestViewGoesFirstAndTheFirstKeyAmongEquals) {
    // 32 views saved before: two of them older than the rest.
    mail_store::Cache cache;
    // Written through mail_store because a save would stamp its own time. The zero-padded names
    // make key order equal to number order.
    for (int i = 0; i < 32; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%02d", i);
        const std::int64_t at = (i == 5 || i == 7) ? 500 : 1000;
        cache.entries[key] = mail_store::Entry{at, "view", "", false, Json{{"page", i}}};
    }
    ASSERT_TRUE(mail_store::write_cache_file(view_store(), cache).ok());

    // Each save makes 33 entries and drops one. k05 and k07 share the oldest time 500, so the
    // smaller key k05 goes first and k07 second; then k00 is the first key among those at 1000.
    ASSERT_TRUE(save("neu-1", Json::object()).ok());
    EXPECT_TRUE(load("k05")->is_null());
    EXPECT_FALSE(load("k07")->is_null());
    ASSERT_TRUE(save("neu-2", Json::object()).ok());
    EXPECT_TRUE(load("k07")->is_null());
    ASSERT_TRUE(save("neu-3", Json::object()).ok());
    EXPECT_TRUE(load("k00")->is_null());
    EXPECT_FALSE(load("k01")->is_null());
    EXPECT_FALSE(load("neu-1")->is_null());
    EXPECT_EQ(mail_store::read_cache_file(view_store()).entries.size(), 32u);
}

// The 33 saves may fall into the same second. As the names rise with the save order, geraet-00 is
// dropped whether the time or the key decides. i % 30 keeps the page below its cap of 33, so 32 is
// stored as 2.
TEST_F(MailViewTest, AfterThirtyThreeDevicesTheFirstIsGone) {
    for (int i = 0; i < 33; ++i) {
        char device[12];
        std::snprintf(device, sizeof device, "geraet-%02d", i);  // key order is save order
        ASSERT_TRUE(save(device, {{"page", i % 30}}).ok()) << device;
    }
    EXPECT_TRUE(load("geraet-00")->is_null());
    EXPECT_EQ((*load("geraet-01"))["page"], 1);
    EXPECT_EQ((*load("geraet-32"))["page"], 2);
}

}  // namespace
}  // namespace quill::mail_view
