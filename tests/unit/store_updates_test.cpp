/*
 * Tests the functions that change an unlocked profile: managed AI, accounts, writing examples, the
 * AI configuration, tokens and calendars. Each test places a records::Data in the store with
 * unlocked(), calls a function on state_, then looks at the memory through data() or at the
 * encrypted credentials.json through file(). A test that skips unlocked() works on a locked store.
 * Refusals are compared by their full sentence, so changing a text in the program means changing
 * it here.
 */
#include "profile/store_updates.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "assistant/ai.hpp"
#include "profile/account_id.hpp"

namespace quill::store_updates {
namespace {

namespace fs = std::filesystem;
using platform::crypto::SecretString;

// A complete account in which only the address varies. The username is copied from a.email,
// because the parameter has already been moved from by then.
records::AccountConfig account(std::string email) {
    records::AccountConfig a;
    a.name = "N";
    a.email = std::move(email);
    a.username = a.email;
    a.password = SecretString("p");
    a.imap_host = "imap.x.de";
    a.imap_port = 993;
    a.smtp_host = "smtp.x.de";
    a.smtp_port = 587;
    return a;
}

// The id also goes into name and address, so sources with different ids differ in those too.
records::Source source(std::string id) {
    return records::Source{id, "Kalender " + id, "https://dav.example/" + id + "/", "caldav",
                           "", SecretString()};
}

// Gives each test its own profile directory and app state, plus access to both copies of the
// profile, the one in memory and the one on disk.
class Updates : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep test processes running at the same time out of each
        // other's directories.
        dir_ = fs::temp_directory_path() /
               ("quill-updates-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run may have left a directory under the same name; an old credentials.json
        // would break the test that expects none.
        fs::remove_all(dir_);
        state_ = app::create_app_state(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Puts a profile into the store without a file round trip; saves still write the file.
    void unlocked(records::Data d = {}) {
        // Swaps in a whole new snapshot under the lock instead of editing the old one, which is
        // const. The password must be the one file() uses, or the saved file can't be decrypted.
        auto g = state_.store->lock();
        **g = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{std::move(d), SecretString("Passwort1")});
    }
    // The returned reference points into the snapshot kept by held_, so it outlives the lock. The
    // next call replaces held_ and may free that snapshot: don't keep a reference across two
    // calls.
    const records::Data& data() {
        held_ = **state_.store->lock();
        return held_->data;
    }
    // Reads what was really saved, independent of the state in memory. It needs an earlier
    // successful save, since unlocked() itself writes nothing.
    records::Data file() {
        return std::move(
                   envelope::decrypt_store(dir_ / "credentials.json", SecretString("Passwort1")))
            .value();
    }

    fs::path dir_;
    // Only a starting value, because dir_ is not known until SetUp, which replaces it.
    app::AppState state_ = app::create_app_state("/");
    std::shared_ptr<const app_store::UnlockedStore> held_;
};

TEST_F(Updates, LockedStoreRefusesBeforeLookingAtThePayload) {
    const char* locked = "Bitte anmelden oder den App-Speicher entsperren.";
    // "kaputt" is no valid payload either, so getting the lock sentence proves which check comes
    // first.
    EXPECT_EQ(store_set_managed_ai(state_, "kaputt").error(), locked);
    EXPECT_EQ(store_set_ai_enabled(state_, Json::object()).error(), locked);
    EXPECT_EQ(store_save_account(state_, account("a@x.de")).error(), locked);
    EXPECT_EQ(store_add_ai_example(state_, "x").error(), locked);
    EXPECT_EQ(store_update_calendars(state_, "x").error(), locked);
    // A refused call must not leave a new profile file behind.
    EXPECT_FALSE(fs::exists(dir_ / "credentials.json"));
}

TEST_F(Updates, PayloadReadersNameTheMemberWithoutFullStop) {
    EXPECT_EQ(read_payload_enabled(Json::parse(R"({"enabled":"true"})")).error(),
              "Ungültiges Feld: enabled");
    // A payload that isn't an object at all is answered like one with a bad member.
    EXPECT_EQ(read_payload_enabled(Json::array()).error(), "Ungültiges Feld: enabled");
    EXPECT_EQ(read_payload_string(Json::parse(R"({"id":5})"), "id").error(), "Ungültiges Feld: id");
    // One wrong element refuses the whole list; "a" is not returned alone.
    EXPECT_EQ(read_payload_strings(Json::parse(R"({"ids":["a",1]})"), "ids").error(),
              "Ungültiges Feld: ids");
    EXPECT_EQ(*read_payload_strings(Json::parse(R"({"ids":["a","b"]})"), "ids"),
              (std::vector<std::string>{"a", "b"}));
    // Whatever the codec found wrong, the record readers answer the one sentence.
    for (const char* bad :
         {R"({})", R"({"config":null})", R"({"config":{"name":"x"}})",
          R"({"config":{"apiKey":"k","categories":[],"replyStyle":"s","x":1}})"}) {
        // Each bad payload goes through all three readers, so the sentence can't depend on which
        // record was expected.
        EXPECT_EQ(read_payload_account_config(Json::parse(bad)).error(), "Ungültiges Feld: config")
            << bad;
        EXPECT_EQ(read_payload_kb_config(Json::parse(bad)).error(), "Ungültiges Feld: config")
            << bad;
        EXPECT_EQ(read_payload_ai_config(Json::parse(bad)).error(), "Ungültiges Feld: config")
            << bad;
    }
}

TEST_F(Updates, ManagedAiAndSwitch) {
    records::Data d;
    d.managed_ai_examples = {"alt"};
    unlocked(d);
    // Without "examples" the stored list stays, and null below means the same. Only an actual
    // array replaces it, so an empty one clears it.
    ASSERT_TRUE(store_set_managed_ai(state_, Json::parse(R"({"enabled":true})")).ok());
    EXPECT_TRUE(data().managed_ai);
    EXPECT_EQ(data().managed_ai_examples.size(), 1u);
    ASSERT_TRUE(
        store_set_managed_ai(state_, Json::parse(R"({"enabled":true,"examples":null})")).ok());
    EXPECT_EQ(data().managed_ai_examples.size(), 1u);
    ASSERT_TRUE(
        store_set_managed_ai(state_, Json::parse(R"({"enabled":false,"examples":[]})")).ok());
    EXPECT_TRUE(data().managed_ai_examples.empty());
    // Read from disk, to show that the switch was saved as well as changed in memory.
    EXPECT_FALSE(file().managed_ai);

    // Exactly at both limits: ten examples of 15,000 characters each. The two variants below break
    // one limit each, by one character and by one entry, and share one sentence.
    Json ten = Json::array();
    for (int i = 0; i < 10; ++i) ten.push_back(std::string(15'000, 'x'));
    EXPECT_TRUE(store_set_managed_ai(state_, {{"enabled", true}, {"examples", ten}}).ok());
    Json longer = ten;
    longer[9] = std::string(15'001, 'x');
    Json eleven = ten;
    eleven.push_back("x");
    for (const Json& examples : {longer, eleven})
        EXPECT_EQ(store_set_managed_ai(state_, {{"enabled", true}, {"examples", examples}}).error(),
                  "Höchstens 10 kurze Schreibbeispiele verwenden.");
    // "enabled" is read first, also when the examples are wrong too.
    EXPECT_EQ(store_set_managed_ai(state_, {{"enabled", "ja"}, {"examples", 5}}).error(),
              "Ungültiges Feld: enabled");

    auto off = store_set_ai_enabled(state_, {{"enabled", false}});
    ASSERT_TRUE(off.ok());
    EXPECT_TRUE(off->is_null());
    // The stored flag is the inverse of the payload: enabled false becomes ai_disabled true.
    EXPECT_TRUE(data().ai_disabled);
}

TEST_F(Updates, AccountsUpToFifty) {
    unlocked();
    auto summary = store_save_account(state_, account("Anna@X.de"));
    ASSERT_TRUE(summary.ok()) << summary.error();
    // The address is returned as typed; only the key under which the account is filed ignores case
    // and outer blanks.
    EXPECT_EQ((*summary)["email"], "Anna@X.de");
    EXPECT_FALSE(summary->contains("password"));
    // The same address in another case and with blanks replaces the entry.
    ASSERT_TRUE(store_save_account(state_, account(" anna@x.de ")).ok());
    EXPECT_EQ(data().accounts.size(), 1u);
    // The active account follows the replacement, blanks included.
    EXPECT_EQ(data().account->email, " anna@x.de ");

    records::Data full;
    for (int i = 0; i < 50; ++i) {
        auto a = account("u" + std::to_string(i) + "@x.de");
        full.accounts[app_store::account_id_for_email(a.email)] = a;
    }
    unlocked(full);
    EXPECT_EQ(store_save_account(state_, account("neu@x.de")).error(),
              "Es können höchstens 50 Postfächer verbunden werden.");
    EXPECT_EQ(data().accounts.size(), 50u);
    // Replacing an entry stays possible at the limit, because the number of accounts does not
    // grow.
    EXPECT_TRUE(store_save_account(state_, account("u7@x.de")).ok());
}

TEST_F(Updates, WritingExamplesGoToTheChosenList) {
    unlocked();
    // With neither managed AI nor an own configuration there is no list to add to.
    EXPECT_EQ(store_add_ai_example(state_, "x").error(),
              "Bitte den Schreibassistenten einrichten.");
    records::Data managed;
    managed.managed_ai = true;
    unlocked(managed);
    // Empty texts count towards the ten like others.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store_add_ai_example(state_, "").ok());
    EXPECT_EQ(store_add_ai_example(state_, "elf").error(), "Bereits 10 Beispiele vorhanden.");
    EXPECT_EQ(data().managed_ai_examples.size(), 10u);

    records::Data own;
    // A default configuration is enough to make the own list the target; managed_ai is not set
    // here.
    own.ai = records::AiConfig{};
    unlocked(own);
    ASSERT_TRUE(store_add_ai_example(state_, "Hallo").ok());
    EXPECT_EQ(data().ai->examples, std::vector<std::string>{"Hallo"});
}

TEST_F(Updates, AiConfigIsNormalisedBeforeItIsStored) {
    unlocked();
    records::AiConfig c;
    c.base_url = " https://10.0.0.5:443/v1/// ";
    c.api_key = SecretString("  sk-1  ");
    c.model = " modell ";
    ASSERT_TRUE(ai::store_save_ai_config(state_, c).ok());
    EXPECT_EQ(data().ai->base_url, "https://10.0.0.5/v1");
    EXPECT_EQ(data().ai->api_key.view(), "sk-1");
    EXPECT_EQ(data().ai->model, "modell");
    EXPECT_EQ(file().ai->base_url, "https://10.0.0.5/v1");
    // An empty key keeps the stored one for the same server only.
    c.api_key = SecretString();
    // Differs from the stored address only by the trailing slash, so after normalising it is the
    // same server and the key is kept.
    c.base_url = "https://10.0.0.5/v1/";
    ASSERT_TRUE(ai::store_save_ai_config(state_, c).ok());
    EXPECT_EQ(data().ai->api_key.view(), "sk-1");
    // Another port already counts as another server, even on the same host. With an empty key the
    // save is refused, so the stored key can't travel there unnoticed.
    c.base_url = "https://10.0.0.5:8443/v1";
    EXPECT_EQ(ai::store_save_ai_config(state_, c).error(),
              "Beim Wechsel des KI-Servers bitte dessen API-Schlüssel neu eingeben oder „Ohne "
              "API-Schlüssel“ auswählen. Der bisherige Schlüssel wird nicht an einen anderen "
              "Server übertragen.");
    // The refused save left the old address in place.
    EXPECT_EQ(data().ai->base_url, "https://10.0.0.5/v1");
}

TEST_F(Updates, MicrosoftTokens) {
    records::Data d;
    auto a = account("ms@x.de");
    // "rt-1" is the refresh token the store holds; an update must name it to be accepted.
    a.oauth = records::Tokens{"c", "organizations", SecretString("at"), SecretString("rt-1"), 10};
    d.account = a;  // an older profile: only the active account
    unlocked(d);
    records::Tokens fresh{"c", "organizations", SecretString("at-2"), SecretString("rt-2"), 20};
    // "rt-0" is not the stored token, so the caller worked from an outdated state. Refusing it
    // keeps a late answer from overwriting newer tokens.
    EXPECT_EQ(store_update_account_tokens(state_, "ms@x.de", "rt-0", fresh).error(),
              "Das Mailkonto wurde zwischenzeitlich geändert. Bitte erneut laden.");
    EXPECT_EQ(data().accounts.size(), 0u);  // the failed update changed nothing
    ASSERT_TRUE(store_update_account_tokens(state_, "ms@x.de", "rt-1", fresh).ok());
    const auto id = app_store::account_id_for_email("ms@x.de");
    // The update reaches both places, the account map and the active account. The map was empty
    // before, so the older profile gained its entry here.
    EXPECT_EQ(data().accounts.at(id).oauth->refresh_token.view(), "rt-2");
    EXPECT_EQ(data().account->oauth->refresh_token.view(), "rt-2");
    // The token "rt-2" is now the current one, so only the unknown address can cause this refusal.
    EXPECT_EQ(store_update_account_tokens(state_, "weg@x.de", "rt-2", fresh).error(),
              "Das Mailkonto hat sich geändert.");
}

TEST_F(Updates, CalendarSources) {
    records::Data d;
    // Ids "0" to "29" in this order, which fills the list to its limit.
    for (int i = 0; i < 30; ++i) d.calendars.push_back(source(std::to_string(i)));
    unlocked(d);
    EXPECT_EQ(store_add_calendar_source(state_, source("neu")).error(),
              "Höchstens 30 externe Kalender.");
    // An existing id is accepted on a full list: the old entry goes and the new one is appended,
    // so the size stays 30 and "3" moves to the end.
    ASSERT_TRUE(store_add_calendar_source(state_, source("3")).ok());
    EXPECT_EQ(data().calendars.size(), 30u);
    EXPECT_EQ(data().calendars.back().id, "3");

    EXPECT_EQ(store_change_calendar_source(state_, "fehlt", "x").error(),
              "Kalender nicht gefunden.");
    ASSERT_TRUE(store_change_calendar_source(state_, "5", "Umbenannt").ok());
    // Checks both directions: the source with id "5" has the new name and no other source has it.
    for (const auto& s : data().calendars) EXPECT_EQ(s.name == "Umbenannt", s.id == "5") << s.id;
    ASSERT_TRUE(store_update_calendars(state_, "fehlt").ok());  // saved unchanged
    EXPECT_EQ(file().calendars.size(), 30u);
    // Removes the source with this id. "0" stood first, so "1" moves to the front.
    ASSERT_TRUE(store_update_calendars(state_, "0").ok());
    EXPECT_EQ(data().calendars.size(), 29u);
    EXPECT_EQ(data().calendars.front().id, "1");
}

}  // namespace
}  // namespace quill::store_updates
