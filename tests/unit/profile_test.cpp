// The profile snapshot: what travels and what stays on the device, the digest's canonical text,
// the snapshot of this device's files, and the checks of a received snapshot in their order.
#include "cloud/profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/sha256.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "support/temp_dir.hpp"

namespace quill::profile {
namespace {

using records::Data;

// An account that passes its checks when the address is valid. The address doubles as user name
// and the rest is constant, so a test that needs a fault overwrites one member, and two accounts
// differ by address alone.
Json account_json(const std::string& email) {
    return Json{{"name", "Konto"},
                {"email", email},
                {"username", email},
                {"password", "geheim"},
                {"imapHost", "imap.example.org"},
                {"imapPort", 993},
                {"smtpHost", "smtp.example.org"},
                {"smtpPort", 465}};
}

// Validation demands that each account be filed under the id derived from its address, so tests
// build keys with the program's own function rather than writing them down.
std::string id_for(const std::string& email) {
    return app_store::account_id_for_email(email);
}

// Pads n to twelve digits to complete a UUID: 1 gives 00000000-0000-4000-8000-000000000001, 36
// characters plus the terminator in a buffer of 40. Different n give different ids and addresses,
// and the address ends in the slash that CalDAV sources must have.
Json source_json(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return Json{{"id", id},
                {"name", "Kalender " + std::to_string(n)},
                {"url", std::string("https://dav.example.org/cal/") + id + "/"},
                {"kind", "caldav"}};
}

Json event_json(const std::string& id) {
    return Json{{"id", id},
                {"title", "Termin"},
                {"timezone", "Europe/Berlin"},
                {"start", "2025-03-01T10:00"},
                {"end", "2025-03-01T11:00"}};
}

// Fixes the version at 1, which validation accepts while it refuses 0 and 2. Both parts are taken
// by value, so changing the snapshot leaves the caller's Json as it was.
Snapshot snapshot_of(Json credentials, Json calendar = Json::array()) {
    return Snapshot{1, std::move(credentials), std::move(calendar)};
}

// Folds success and failure into one text so that a table can list both in the same column; on
// success the record that validation returns is dropped.
std::string outcome(const Snapshot& s) {
    auto r = validate_profile(s);
    return r ? "ok" : r.error();
}

// ---------------------------------------------------------------------------------------------
// Digest and canonical text

TEST(SnapshotDigest, TheWorkedExampleIsFortyFourBytesWithItsDigest) {
    // The snapshot's own three members keep the fixed order version, credentials, calendar,
    // although that isn't sorted; sorting applies to the objects inside them.
    Snapshot s = snapshot_of(Json::object());
    std::string text = codec::write_json(s);
    EXPECT_EQ(text, R"({"version":1,"credentials":{},"calendar":[]})");
    EXPECT_EQ(text.size(), 44u);
    // A literal digest, not one computed here: a change to the text or to the hash would make
    // earlier digests incomparable with new ones, and this line notices it.
    EXPECT_EQ(snapshot_digest(s),
              "a12e5b1254c166273c483f5707fcf9d01d66a3ab18fa763f033c4d867094b43b");
    EXPECT_EQ(snapshot_digest(s), records::snapshot_fingerprint(s));
}

TEST(SnapshotDigest, CanonicalTextOfNestedValues) {
    struct Case {
        const char* name;
        Json credentials;
        const char* text;  // the canonical "credentials" part
    };
    // In the second case Z is byte 0x5A, a is 0x61 and ä starts with 0xC3, which gives Z, a, ä. In
    // the third the nine bytes are a quote, a reverse solidus, a slash, 0x7F, two for ä and three
    // for €; the first two are escaped, the rest go out raw. The explicit length 8 in the fourth
    // keeps the closing zero byte, where a plain C string would end. Among the numbers, 1e2 is a
    // float and comes out as 100.0, and 18446744073709551615 is the largest unsigned 64-bit
    // integer.
    const std::vector<Case> cases = {
        {"members of every object in byte order, whatever the input order",
         Json::parse(R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"B":0,"a":null})"),
         R"({"B":0,"a":null,"b":{"a":[{"x":3,"y":2}],"z":1}})"},
        {"byte order, not alphabetical: upper case and then a before ä",
         Json::parse(R"({"ä":1,"a":2,"Z":3})"), R"({"Z":3,"a":2,"ä":1})"},
        {"only quote, reverse solidus and controls are escaped",
         Json{{"s", std::string("\"\\/\x7f\xc3\xa4\xe2\x82\xac", 9)}},
         "{\"s\":\"\\\"\\\\/\x7f\xc3\xa4\xe2\x82\xac\"}"},
        {"five short escapes, the other controls as \\u00xx",
         Json{{"s", std::string("\b\t\n\f\r\x01\x1f\0", 8)}},
         R"({"s":"\b\t\n\f\r\u0001\u001f\u0000"})"},
        {"number kinds kept: integers plain, floats with a fraction",
         Json::parse(R"({"f":1.0,"g":2.5,"i":-3,"u":18446744073709551615,"e":1e2})"),
         R"({"e":100.0,"f":1.0,"g":2.5,"i":-3,"u":18446744073709551615})"},
        {"no whitespace anywhere", Json::parse("[ 1 , { \"a\" : [ ] } ]"), R"([1,{"a":[]}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Snapshot s = snapshot_of(c.credentials);
        std::string expected =
            std::string(R"({"version":1,"credentials":)") + c.text + R"(,"calendar":[]})";
        EXPECT_EQ(codec::write_json(s), expected);
        // The expected text is hashed, not the written one, so the digest is tied to the canonical
        // form independently of the line above.
        EXPECT_EQ(snapshot_digest(s), platform::crypto::sha256_hex(expected));
    }
}

// ---------------------------------------------------------------------------------------------
// profile_snapshot

TEST(ProfileSnapshot, CarriesThirteenMembersAndLeavesTheDevicesOwnOut) {
    Data d;
    d.knowledge_exclusions = {"b", "a"};
    d.ai_disabled = true;
    Json calendar = Json::array({event_json("e1")});
    auto s = profile_snapshot(d, calendar);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->version, 1);
    EXPECT_EQ(s->calendar, calendar);
    std::vector<std::string> keys;
    for (auto it = s->credentials.begin(); it != s->credentials.end(); ++it)
        keys.push_back(it.key());
    // The complete list is compared, so a member newly added to the credentials fails here until
    // someone decides whether it may leave the device. Iteration goes in name order, which is why
    // the list is sorted.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"account", "accounts", "address_book", "ai", "ai_disabled",
                                        "auto_summary_suppressed", "calendars",
                                        "knowledge_exclusions", "managed_ai", "managed_ai_examples",
                                        "ridge_note", "ridge_note_jobs", "ui_preferences"}));
    // The set was filled as b, a; the array comes out sorted, so the order of insertion can't
    // reach the digest.
    EXPECT_EQ(s->credentials["knowledge_exclusions"], Json::parse(R"(["a","b"])"));
    EXPECT_EQ(s->credentials["ai_disabled"], true);
    EXPECT_TRUE(s->credentials["account"].is_null());
    // Read back, the credentials give the same record less the device's members.
    auto back = records::read_data(Json(s->credentials));
    ASSERT_TRUE(back.ok()) << back.error();
    // Full equality works because d sets none of the device's own members; a search key in it, for
    // instance, would be missing from the record read back.
    EXPECT_EQ(*back, d);
}

TEST(ProfileSnapshot, DeviceMembersAndSetOrderLeaveTheDigestAlone) {
    Data base;
    base.accounts[id_for("a@example.org")] =
        codec::read_value<records::AccountConfig>(account_json("a@example.org")).value();
    base.knowledge_exclusions = {"x", "y"};
    const std::string digest = snapshot_digest(profile_snapshot(base, Json::array()).value());

    // Each change but the last touches something that belongs to this device, such as the position
    // in a mailbox or a local key. If one of them moved the digest, merely receiving a mail could
    // make the profile look different. The last case inserts y before x and must still be written
    // as x, y.
    const std::vector<std::pair<const char*, std::function<void(Data&)>>> changes = {
        {"new inbox position",
         [](Data& d) {
             d.incoming_cursors["mailbox-1"] = {7, 42};
         }},
        {"customer-mail position",
         [](Data& d) {
             d.customer_mail_cursors["k"] = {1, 2};
         }},
        {"new search key", [](Data& d) { d.search_key = records::SecretString("neu"); }},
        {"new mail cache key", [](Data& d) { d.mail_cache_key = records::SecretString("neu"); }},
        {"index queue",
         [](Data& d) {
             d.embedding_pending.push_back({"a", "INBOX", "1:2", "s"});
         }},
        {"index failures",
         [](Data& d) {
             d.embedding_failures.push_back({{"a", "INBOX", "1:2", "s"}, "Fehler"});
         }},
        {"cloud settings",
         [](Data& d) {
             d.cloud = Json{{"baseUrl", "https://konto.example"}};
         }},
        {"set filled in the other order",
         [](Data& d) {
             d.knowledge_exclusions.clear();
             d.knowledge_exclusions.insert("y");
             d.knowledge_exclusions.insert("x");
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        Data d = base;
        change(d);
        EXPECT_EQ(snapshot_digest(profile_snapshot(d, Json::array()).value()), digest);
    }
    // The counter-check: a shared member does move the digest. Without it, a digest that ignored
    // its input would pass the loop.
    Data shared = base;
    shared.managed_ai = true;
    EXPECT_NE(snapshot_digest(profile_snapshot(shared, Json::array()).value()), digest);
}

// ---------------------------------------------------------------------------------------------
// local_snapshot

class LocalSnapshotTest : public ::testing::Test {
  protected:
    // state_ starts on a placeholder root and is replaced as soon as the temporary folder's path
    // is known. Its store is still locked then, so a test calls unlock before it expects a
    // snapshot.
    void SetUp() override {
        auto dir = test::TempDir::create("quill-profile");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
    }
    // Puts a finished store straight into the slot instead of going through a password and a file.
    // The slot's lock is held until the function returns, so it is free again when local_snapshot
    // asks for it.
    void unlock(Data data) {
        auto slot = state_.store->lock();
        ASSERT_TRUE(slot);
        auto store = std::make_shared<app_store::UnlockedStore>();
        store->data = std::move(data);
        store->password = app_store::SecretString("Passwort1");
        **slot = std::move(store);
    }
    void write(const char* name, std::string_view text) {
        ASSERT_TRUE(test::write_file(dir_->path() / name, text).ok());
    }

    std::optional<test::TempDir> dir_;
    app::AppState state_ = app::create_app_state("/");
};

TEST_F(LocalSnapshotTest, WithoutCalendarFileTheCalendarIsEmpty) {
    Data d;
    d.search_key = records::SecretString("lokal");
    d.managed_ai_examples = {"Hallo"};
    unlock(d);
    auto s = local_snapshot(state_);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->calendar, Json::array());
    EXPECT_EQ(codec::write_json(*s), codec::write_json(profile_snapshot(d, Json::array()).value()));
    EXPECT_FALSE(s->credentials.contains("search_key"));
}

TEST_F(LocalSnapshotTest, TheCalendarFileIsTakenAsItIsWithItsNumberKinds) {
    unlock(Data{});
    // If z were read as the integer 1, the canonical text would say 1 instead of 1.0 and the
    // digest would change although the file didn't. The event also lacks a title and times, and
    // the snapshot still succeeds.
    write("calendar.json", R"([{"id":"e1","z":1.0,"a":2}])");
    auto s = local_snapshot(state_);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(s->calendar[0]["z"].is_number_float());
    EXPECT_NE(codec::write_json(*s).find(R"("calendar":[{"a":2,"id":"e1","z":1.0}])"),
              std::string::npos);

    // The backup serves when the file itself is gone.
    std::filesystem::remove(dir_->path() / "calendar.json");
    // An object where validate_profile would demand an array: the local file is passed on as read,
    // and its shape is left to validation.
    write("calendar.bak", R"({"not":"checked"})");
    s = local_snapshot(state_);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->calendar, Json::parse(R"({"not":"checked"})"));
}

TEST_F(LocalSnapshotTest, Failures) {
    // SetUp leaves the store locked, so this case has to run before unlock.
    EXPECT_EQ(local_snapshot(state_).error(), "Bitte den App-Speicher entsperren.");

    unlock(Data{});
    write("calendar.json", "[{");
    EXPECT_EQ(local_snapshot(state_).error(), "Kalender konnte nicht gelesen werden.");
    std::filesystem::remove(dir_->path() / "calendar.json");

    app::AppState poisoned_store = app::create_app_state(dir_->path());
    poisoned_store.store->lock()->fail();
    EXPECT_EQ(local_snapshot(poisoned_store).error(), "App-Speicher ist gesperrt.");

    // The copy still has the unlocked store but gets a files lock of its own before that is
    // failed; failing the one it shares with state_ would break state_ as well.
    app::AppState poisoned_files = state_;
    poisoned_files.profile_files_lock = std::make_shared<platform::AreaLock<>>();
    poisoned_files.profile_files_lock->lock()->fail();
    EXPECT_EQ(local_snapshot(poisoned_files).error(), "Kalender ist beschäftigt.");
}

// ---------------------------------------------------------------------------------------------
// validate_profile

// A profile that passes every check; each case below breaks one thing.
Json valid_credentials() {
    Json accounts = Json::object();
    // The key must be the id of the account's own address. The contact below has no phone or notes
    // and several members are absent, which is allowed; the test of held_snapshot relies on those
    // two contact fields being filled in later.
    accounts[id_for("a@example.org")] = account_json("a@example.org");
    return Json{
        {"accounts", accounts},
        {"calendars", Json::array({source_json(1)})},
        {"address_book", Json::array({Json{{"id", "6a3f0c3e-1d2b-4c5a-9e8f-0123456789ab"},
                                           {"name", "Erika"},
                                           {"email", "erika@example.org"}}})},
        {"ui_preferences", Json{{"compact", true}}},
        {"ai", Json{{"baseUrl", "https://ai.example.org/v1"},
                    {"protocol", "responses"},
                    {"apiKey", "schluessel"},
                    {"model", "modell"},
                    {"examples", Json::array()}}},
        {"managed_ai_examples", Json::array({"Guten Tag"})},
        {"ridge_note", Json{{"apiKey", "rn_mail_" + std::string(64, 'a')},
                            {"categories", Json::array({Json{{"id", "c"}, {"name", "Fragen"}}})},
                            {"replyStyle", "neutral"}}},
        {"knowledge_exclusions", Json::array({"a"})},
    };
}

// Each case starts from a valid snapshot, applies its change and expects one outcome. A case with
// two faults fixes the order, because only the earlier check gets to answer. These pairs give:
// version, then calendar, then the credentials' shape; interface preferences before contacts;
// calendar sources before accounts; an account's settings before its key; the legacy account
// before the knowledge-service settings, and those before the size. Moving a check changes the
// sentence returned for such a profile.
TEST(ValidateProfile, ChecksInOrderWithTheirSentences) {
    struct Case {
        const char* name;
        std::function<void(Snapshot&)> change;
        std::string expected;
    };
    auto accounts_of = [](int n, const std::string& domain) {
        Json accounts = Json::object();
        for (int i = 0; i < n; ++i) {
            std::string email = "konto" + std::to_string(i) + "@" + domain;
            accounts[id_for(email)] = account_json(email);
        }
        return accounts;
    };
    auto sources = [](int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i) list.push_back(source_json(i));
        return list;
    };
    const std::string bad_address = "Bitte gib eine gültige E-Mail-Adresse an.";
    const std::vector<Case> cases = {
        {"valid", [](Snapshot&) {}, "ok"},
        {"version 2 before everything else broken too",
         [](Snapshot& s) {
             s.version = 2;
             s.calendar = "kaputt";
             s.credentials = 5;
         },
         "Unbekannte Profilversion."},
        {"version 0", [](Snapshot& s) { s.version = 0; }, "Unbekannte Profilversion."},
        {"calendar not an array before a broken profile",
         [](Snapshot& s) {
             s.calendar = Json::object();
             s.credentials = "kaputt";
         },
         "Ungültiger Kalender."},
        {"a bad event's own sentence",
         [](Snapshot& s) {
             Json e = event_json("e1");
             e["title"] = " ";
             s.calendar = Json::array({e});
         },
         "Ungültiger Termintitel."},
        {"credentials not an object", [](Snapshot& s) { s.credentials = "x"; },
         "Ungültiges Profil."},
        {"credentials null", [](Snapshot& s) { s.credentials = nullptr; }, "Ungültiges Profil."},
        {"credentials an array", [](Snapshot& s) { s.credentials = Json::array(); },
         "Ungültiges Profil."},
        {"a member of the wrong type", [](Snapshot& s) { s.credentials["ai_disabled"] = 1; },
         "Ungültiges Profil."},
        {"an account without its port",
         [](Snapshot& s) { s.credentials["accounts"].front().erase("imapPort"); },
         "Ungültiges Profil."},
        {"the AI settings' own check", [](Snapshot& s) { s.credentials["ai"]["model"] = " "; },
         "Bitte ein Modell und höchstens 10 kurze Schreibbeispiele verwenden."},
        {"ten managed examples of 15,000 bytes",
         [](Snapshot& s) {
             // Both limits are reached at once, ten entries and 15,000 bytes each; the next two
             // cases go one past either.
             s.credentials["managed_ai_examples"] =
                 Json(std::vector<std::string>(10, std::string(15000, 'x')));
         },
         "ok"},
        {"eleven managed examples",
         [](Snapshot& s) {
             s.credentials["managed_ai_examples"] = Json(std::vector<std::string>(11, "x"));
         },
         "Ungültige KI-Schreibbeispiele im Profil."},
        {"a managed example of 15,001 bytes",
         [](Snapshot& s) {
             // The short first entry shows that the check doesn't stop after one.
             s.credentials["managed_ai_examples"] = Json::array({"a", std::string(15001, 'x')});
         },
         "Ungültige KI-Schreibbeispiele im Profil."},
        {"an unknown interface preference before bad contacts",
         [](Snapshot& s) {
             s.credentials["ui_preferences"]["unbekannt"] = 1;
             s.credentials["address_book"][0]["id"] = "1";
         },
         "Ungültige gemeinsame Einstellung."},
        {"a contact id that is no UUID",
         [](Snapshot& s) { s.credentials["address_book"][0]["id"] = "1"; },
         "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden."},
        {"thirty calendar sources", [&](Snapshot& s) { s.credentials["calendars"] = sources(30); },
         "ok"},
        {"thirty-one calendar sources before too many accounts",
         [&](Snapshot& s) {
             s.credentials["calendars"] = sources(31);
             s.credentials["accounts"] = accounts_of(51, "example.org");
         },
         "Zu viele Kalenderverbindungen."},
        {"a plain-http calendar source before too many accounts",
         [&](Snapshot& s) {
             Json bad = source_json(2);
             bad["url"] = "http://dav.example.org/cal/";
             // The good source stands first, so the fault is found only if the list is walked
             // further.
             s.credentials["calendars"] = Json::array({source_json(1), bad});
             s.credentials["accounts"] = accounts_of(51, "example.org");
         },
         "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden."},
        {"a CalDAV source without its closing slash",
         [&](Snapshot& s) {
             Json bad = source_json(2);
             bad["url"] = "https://dav.example.org/cal";
             s.credentials["calendars"] = Json::array({bad});
         },
         "Bitte die CalDAV-Kalenderadresse mit abschließendem / und ohne Parameter verwenden."},
        {"fifty accounts",
         [&](Snapshot& s) { s.credentials["accounts"] = accounts_of(50, "example.org"); }, "ok"},
        {"fifty-one accounts",
         [&](Snapshot& s) { s.credentials["accounts"] = accounts_of(51, "example.org"); },
         "Zu viele Postfächer im Profil."},
        {"an account filed under another address's id, its settings valid",
         [](Snapshot& s) {
             // The settings are fine in themselves; only the key belongs to another address, b
             // instead of a.
             s.credentials["accounts"] =
                 Json{{id_for("b@example.org"), account_json("a@example.org")}};
         },
         "Ungültige Postfachkennung."},
        {"an account filed under a made-up key",
         [](Snapshot& s) {
             s.credentials["accounts"] = Json{{"mailbox-1", account_json("a@example.org")}};
         },
         "Ungültige Postfachkennung."},
        {"an account's own check comes before its key",
         [&](Snapshot& s) {
             s.credentials["accounts"] = Json{{"mailbox-1", account_json("kein-at")}};
         },
         bad_address},
        {"accounts go in ascending key order: the smaller id's fault is answered",
         [&](Snapshot& s) {
             // Two accounts, each broken in its own way.
             Json host = account_json("x@example.org"), login = account_json("a@example.org");
             host["imapHost"] = "https://imap.example.org";
             login["username"] = "";
             // The order written here doesn't matter, since Json objects are sorted by key. Which
             // of the two ids is smaller follows from how ids are derived, so the expected
             // sentence is picked at run time by the same comparison: the smaller id's fault wins,
             // the empty user name for a or the protocol in the host for x.
             s.credentials["accounts"] = {{id_for("x@example.org"), host},
                                          {id_for("a@example.org"), login}};
         },
         id_for("a@example.org") < id_for("x@example.org")
             ? "Bitte prüfe Benutzername, Passwort und Ports."
             : "Bitte gib gültige Servernamen ohne Protokoll oder Pfad an."},
        {"a broken legacy account",
         [&](Snapshot& s) {
             Json legacy = account_json("b@example.org");
             legacy["smtpPort"] = 0;
             s.credentials["account"] = legacy;
         },
         "Bitte prüfe Benutzername, Passwort und Ports."},
        {"the knowledge-service settings' own check",
         [](Snapshot& s) { s.credentials["ridge_note"]["replyStyle"] = "laut"; },
         "Ungültige Tonlage."},
        {"a broken legacy account before the knowledge-service settings",
         [&](Snapshot& s) {
             Json legacy = account_json("b@example.org");
             legacy["smtpPort"] = 0;
             s.credentials["account"] = legacy;
             s.credentials["ridge_note"]["replyStyle"] = "laut";
         },
         "Bitte prüfe Benutzername, Passwort und Ports."},
        {"the knowledge-service settings before the size",
         [](Snapshot& s) {
             s.credentials["ridge_note"]["apiKey"] = "persoenlich";
             s.credentials["managed_ai_examples"] = Json::array();
             // The job is as large as the one in the next case, so the size would be answered
             // instead of the key if the two checks swapped places.
             s.credentials["ridge_note_jobs"] =
                 Json::array({Json{{"fingerprint", "f"},
                                   {"idempotencyKey", "k"},
                                   {"accountId", "a"},
                                   {"messageId", "m"},
                                   {"title", std::string(20000000, 't')},
                                   {"categoryIds", Json::array()}}});
         },
         "Bitte einen Ridgenote-Mail-API-Key (rn_mail_…) eintragen, keinen persönlichen "
         "Verwaltungs-Token."},
        {"a profile over 20,000,000 bytes",
         [](Snapshot& s) {
             // The title alone has 20,000,000 bytes, so the names and the other members around it
             // carry the written profile past that figure.
             Json job = {{"fingerprint", "f"},
                         {"idempotencyKey", "k"},
                         {"accountId", "a"},
                         {"messageId", "m"},
                         {"title", std::string(20000000, 't')},
                         {"categoryIds", Json::array()}};
             s.credentials["ridge_note_jobs"] = Json::array({job});
         },
         "Das Profil ist zu groß."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Snapshot s = snapshot_of(valid_credentials(), Json::array({event_json("e1")}));
        c.change(s);
        EXPECT_EQ(outcome(s), c.expected);
    }
}

TEST(ValidateProfile, TheRecordComesBackWithTheLegacyAccountInBothPlaces) {
    Json credentials = valid_credentials();
    credentials["account"] = account_json("b@example.org");
    Snapshot s = snapshot_of(credentials);
    const std::string before = codec::write_json(s);
    auto d = validate_profile(s);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(codec::write_json(s), before);  // the snapshot itself is untouched
    ASSERT_TRUE(d->account);
    EXPECT_EQ(d->account->email, "b@example.org");
    ASSERT_EQ(d->accounts.count(id_for("b@example.org")), 1u);
    EXPECT_EQ(d->accounts.at(id_for("b@example.org")), *d->account);
    // One account was listed and one came from the legacy member, which is filed under its own id
    // as well; that makes two.
    EXPECT_EQ(d->accounts.size(), 2u);
    EXPECT_EQ(d->managed_ai_examples, std::vector<std::string>{"Guten Tag"});

    // Without any member the empty record comes back.
    auto empty = validate_profile(snapshot_of(Json::object()));
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(*empty, Data{});
}

// ---------------------------------------------------------------------------------------------
// held_snapshot

TEST(HeldSnapshot, IsTheSnapshotAsThisDeviceStoresIt) {
    Json credentials = valid_credentials();  // its contact lacks "phone" and "notes"
    credentials["account"] = account_json("b@example.org");
    // A key of this name belongs to the sending device and must not come along. The unknown member
    // after it doesn't make validation fail; it is simply dropped from the held form.
    credentials["search_key"] = "fremder-schluessel";
    credentials["spaeteres_feld"] = Json{{"x", 1}};
    const Snapshot incoming = snapshot_of(credentials, Json::array({event_json("e1")}));

    auto held = held_snapshot(incoming);
    ASSERT_TRUE(held.ok()) << held.error();
    const Json& c = held->credentials;
    EXPECT_FALSE(c.contains("search_key"));
    EXPECT_FALSE(c.contains("spaeteres_feld"));
    EXPECT_EQ(c["address_book"][0]["phone"], "");
    EXPECT_EQ(c["address_book"][0]["notes"], "");
    EXPECT_TRUE(c["accounts"].contains(id_for("b@example.org")));
    EXPECT_EQ(held->calendar, incoming.calendar);
    // Filling in and dropping members changes the text and with it the digest. A device that
    // compared its own digest with the incoming one would see a difference right after taking the
    // profile over, so the held form is the one to compare against.
    EXPECT_NE(snapshot_digest(*held), snapshot_digest(incoming));

    // It is the snapshot of the record that validate_profile returns, and holding it again
    // changes nothing.
    auto record = validate_profile(incoming);
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(snapshot_digest(*held),
              snapshot_digest(*profile_snapshot(*record, incoming.calendar)));
    auto again = held_snapshot(*held);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(snapshot_digest(*again), snapshot_digest(*held));

    Snapshot unknown_version = incoming;
    unknown_version.version = 2;
    // Validation runs here too, and its sentence comes through unchanged.
    EXPECT_EQ(held_snapshot(unknown_version).error(), "Unbekannte Profilversion.");
}

}  // namespace
}  // namespace quill::profile
