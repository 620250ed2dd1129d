// customer_mail_export against the real Dovecot and the fake knowledge service on a fixed
// monotonic clock: the first visit only positions the cursors, a backlog drains two messages per
// folder and run, the pacing, covered, uncovered and excluded mail, a missing Sent folder, the
// reply checks, and the cases in which the export does nothing at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knowledge/customer_mail.hpp"
#include "knowledge/ridgenote_service.hpp"
#include "mail/mail.hpp"
#include "mail/mail_list.hpp"
#include "profile/account_id.hpp"
#include "profile/mail_accounts.hpp"
#include "support/dovecot_peer.hpp"
#include "support/fake_ridgenote.hpp"
#include "support/imap_seams.hpp"
#include "support/ridgenote_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quill::customer_mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DovecotOptions;
using test::DovecotPeer;
using test::FakeRidgenote;

// Both missing-folder checks compare this text in full, once with the returned error and once with
// the stored last_error, so a change of wording in the export has to be repeated here.
const std::string kNoSent = "Gesendet-Ordner fehlt; bisher werden nur neue Eingänge geprüft.";
// The only address that start() registers as a customer source. Mail counts as covered in these
// tests only if this address is among its correspondents.
const std::string kCustomer = "kunde@example.test";

// The counter is raised before it is returned, so the first key number is 501 and no two fixtures
// in one process share a key. That matters because the capabilities of a key are cached: a reused
// key could bring along an answer from an earlier test.
unsigned fresh_key_number() {
    static std::atomic<unsigned> n{500};
    return ++n;
}

// The number n goes into the subject, the Message-ID and the body, so an uploaded record can be
// traced to the mail it came from. With an empty cc the header is left out altogether instead of
// being sent without a value. The fixed date in 2025 lies after the 2020 "since" of the registered
// source.
std::string message(unsigned n, const std::string& from, const std::string& to,
                    const std::string& cc = "") {
    std::string text = "From: " + from + "\r\nTo: " + to + "\r\n";
    if (!cc.empty()) text += "Cc: " + cc + "\r\n";
    return text + "Subject: Anfrage " + std::to_string(n) +
           "\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMessage-ID: <m" + std::to_string(n) +
           "@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nGuten Tag, Anfrage " +
           std::to_string(n) + ".\r\n";
}

// Each test gets its own mail server, knowledge service, data folder and profile. Time moves only
// when a test raises now_, so a run is due or not due by plain arithmetic and no test has to
// sleep.
class ExportTest : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    // Takes the server options as a parameter so that a derived fixture can set up a different
    // mailbox through the same steps. An ASSERT in here only returns from this function, but
    // googletest then skips the test body because SetUp has failed fatally.
    void start(DovecotOptions options) {
        auto imap = DovecotPeer::start(std::move(options));
        ASSERT_TRUE(imap.ok()) << imap.error();
        imap_ = std::move(imap).value();
        auto fake = FakeRidgenote::start();
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        fake_->set_customer_sources(Json::array(
            {{{"scope", "address"}, {"address", kCustomer}, {"since", "2020-01-01T00:00:00Z"}}}));
        auto dir = test::TempDir::create("quill-customer-export");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        account_ = test::account_of(*imap_);
        key_ = test::mail_key(fresh_key_number());
        ridgenote::Config settings = test::kb_settings(key_);
        // Storage and customer mail sync must both be on for the export to work;
        // NothingHappensWhenTheExportIsNotWanted switches them off one at a time.
        settings.knowledge_storage = true;
        settings.customer_mail_sync = true;
        records::Data data;
        data.account = account_;
        mail::migrate_legacy_account(data);
        data.ridge_note = settings;
        test::put_profile(state_, std::move(data));
        // entry() dereferences this id to find the account's progress, so it has to be set before
        // a test looks at the counters.
        state_.account_id = app_store::account_id_for_email(account_.email);
        seams_.kb = fake_->seams();
        seams_.mail.imap = test::seams_for(*imap_);
        // The lambda reads now_ through this at every call, so raising the member is enough to
        // move the clock the export sees.
        seams_.steady_now = [this] { return now_; };
    }

    Result<void> run() { return export_once(state_); }
    Result<void> export_once(const app::AppState& state) {
        return customer_mail_export(state, seams_);
    }
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries
    // on.
    void add(const std::string& folder, const std::string& rfc822) {
        auto uid = imap_->add_message(imap_->user().name, folder, rfc822);
        ASSERT_TRUE(uid.ok()) << uid.error();
    }
    void add_from_customer(const std::vector<unsigned>& numbers) {
        for (unsigned n : numbers) add("INBOX", message(n, kCustomer, account_.email));
    }
    // The folder's state on the server: UIDVALIDITY and UIDNEXT - 1.
    records::Cursor server_position(const std::string& folder) {
        auto state = mail::open_inbox_state(account_, folder, std::nullopt, seams_.mail.imap);
        EXPECT_TRUE(state.ok()) << state.error();
        // On failure a default cursor is returned, so the comparison in the caller still runs and
        // the error above is what explains the failure.
        return state.ok() ? records::Cursor{state->validity, state->last_uid} : records::Cursor{};
    }
    // Looks the cursor up under the API key, the account and the folder together. A test that
    // changes the key in the profile must therefore change key_ too, or it goes on reading the old
    // key's cursor. Without a stored cursor the result is nullopt, which differs from a cursor at
    // UID 0.
    std::optional<records::Cursor> cursor(const std::string& folder) {
        const auto cursors = test::held_profile(state_).customer_mail_cursors;
        auto found = cursors.find(customer_cursor_key(key_, account_, folder));
        if (found == cursors.end()) return std::nullopt;
        return found->second;
    }
    // Copies the whole progress out while the lock is held, so the checks work on a snapshot and
    // the lock is free again on return.
    app::CustomerMailState progress() { return **state_.customer_mail_state->lock(); }
    // The lookup runs on the copy from progress(). For an account without an entry it yields a
    // default one and leaves the real state untouched, so whether an entry exists has to be
    // checked through progress().accounts.
    app::CustomerMailEntry entry() { return progress().accounts[*state_.account_id]; }
    std::vector<std::string> uploaded_subjects() {
        std::vector<std::string> out;
        for (const auto& record : fake_->customer_messages()) out.push_back(record["subject"]);
        return out;
    }
    // Reads the count and then clears it, so a call covers only the requests since the previous
    // call.
    std::size_t requests() {
        const std::size_t count = fake_->requests().size();
        fake_->clear_requests();
        return count;
    }
    // Edits a copy of the held profile and puts it back as a whole, so the next run sees the
    // changes made by f together.
    void change(auto f) {
        records::Data d = test::held_profile(state_);
        f(d);
        test::put_profile(state_, std::move(d));
    }
    void expect_ok(const Result<void>& result) { EXPECT_TRUE(result.ok()) << result.error(); }

    std::unique_ptr<DovecotPeer> imap_;
    std::unique_ptr<FakeRidgenote> fake_;
    std::optional<test::TempDir> dir_;
    app::AppState state_;
    records::AccountConfig account_;
    std::string key_;
    FeederSeams seams_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// Walks through the pacing: 30 s between runs that find nothing, 2 s after a run that found new
// inbox mail, and at most two uploads per folder in each run.
TEST_F(ExportTest, FirstVisitPositionsThenABacklogDrainsTwoPerRun) {
    std::vector<std::string> old;
    for (unsigned n = 1; n <= 500; ++n) old.push_back(message(n, kCustomer, account_.email));
    auto added = imap_->add_messages(imap_->user().name, "INBOX", old);
    ASSERT_TRUE(added.ok()) << added.error();
    add("Sent", message(900, account_.email, kCustomer));

    expect_ok(run());
    EXPECT_TRUE(fake_->customer_messages().empty());
    EXPECT_EQ(cursor("INBOX"), server_position("INBOX"));
    // The folder is new, so its UIDs start at 1 and 500 messages end at 500. The cursor stands at
    // the end of the old mail although none of it was uploaded.
    EXPECT_EQ(cursor("INBOX")->uid, 500u);
    EXPECT_EQ(cursor("Sent"), server_position("Sent"));
    EXPECT_EQ(entry().sources, 1u);
    EXPECT_EQ(entry().next_run, now_ + 30s);

    add_from_customer({501, 502, 503, 504, 505});
    // One second short of the 30 s wait, so the run must return without an error and without an
    // upload although five messages are waiting.
    now_ += 29s;
    expect_ok(run());  // not due yet
    EXPECT_TRUE(fake_->customer_messages().empty());

    now_ += 1s;
    expect_ok(run());
    EXPECT_EQ(uploaded_subjects(), (std::vector<std::string>{"Anfrage 501", "Anfrage 502"}));
    EXPECT_EQ(cursor("INBOX")->uid, 502u);
    // Three messages are still waiting, and the short wait of 2 s lets the backlog drain without
    // pausing 30 s between pairs.
    EXPECT_EQ(entry().next_run, now_ + 2s);  // the inbox had new mail

    // Only half of the 2 s wait has passed, so the count stays at two. The next second makes the
    // run due and brings 503 and 504; the run 2 s after that finds only 505 left.
    now_ += 1s;
    expect_ok(run());
    EXPECT_EQ(fake_->customer_messages().size(), 2u);
    now_ += 1s;
    expect_ok(run());
    now_ += 2s;
    expect_ok(run());
    EXPECT_EQ(uploaded_subjects(),
              (std::vector<std::string>{"Anfrage 501", "Anfrage 502", "Anfrage 503", "Anfrage 504",
                                        "Anfrage 505"}));
    EXPECT_EQ(cursor("INBOX")->uid, 505u);
    // The counter adds up over the runs: 2 + 2 + 1 = 5.
    EXPECT_EQ(entry().stored, 5u);
    EXPECT_EQ(progress().stored, 5u);
    EXPECT_EQ(progress().sources, 1u);
    EXPECT_FALSE(progress().error);

    // Nothing new: the next run is a whole interval away again.
    now_ += 2s;
    expect_ok(run());
    EXPECT_EQ(entry().next_run, now_ + 30s);

    const Json record = fake_->customer_messages()[0];
    EXPECT_EQ(record["direction"], "incoming");
    EXPECT_EQ(record["from"], kCustomer);
    EXPECT_EQ(record["accountId"], *state_.account_id);
    EXPECT_EQ(record["text"], "Guten Tag, Anfrage 501.\r\n");
}

TEST_F(ExportTest, CursorPassesUncoveredAndExcludedMailAndSentMailGoesOutgoing) {
    expect_ok(run());
    add("INBOX", message(1, "fremd@example.test", account_.email));
    add("INBOX", message(2, kCustomer, account_.email));
    // The customer appears only in Cc and in mixed case. The mail must still match the source, and
    // the record carries the address in lower case.
    add("Sent", message(3, account_.email, "kollege@example.test", "Kunde@Example.test"));

    // The second inbox mail is kept out of the knowledge by the user.
    const records::Cursor newest = server_position("INBOX");
    const Json get = {{"folder", "INBOX"},
                      {"id", mail::message_id_text(newest.validity, newest.uid)}};
    // An exclusion is stored under the account id and the message's stableId, not its UID, so the
    // mail has to be fetched once to learn that id.
    auto fetched = mail::run_mail_operation(account_, "get", get, dir_->path(), seams_.mail);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    change([&](records::Data& d) {
        d.knowledge_exclusions.insert(ridgenote_service::exclusion_key(
            *state_.account_id, (*fetched)["stableId"].get<std::string>()));
    });

    now_ += 30s;
    expect_ok(run());
    EXPECT_EQ(uploaded_subjects(), (std::vector<std::string>{"Anfrage 3"}));
    EXPECT_EQ(fake_->customer_messages()[0]["direction"], "outgoing");
    EXPECT_EQ(fake_->customer_messages()[0]["cc"], Json::array({"kunde@example.test"}));
    // Neither inbox mail was uploaded, yet the cursor has moved past both. If skipped mail held it
    // back, every later run would meet the same two messages again.
    EXPECT_EQ(cursor("INBOX"), server_position("INBOX"));
    EXPECT_EQ(cursor("Sent"), server_position("Sent"));
}

// The cursor may move only after the service has confirmed an upload in the expected form. Every
// refused reply must leave cursor and counter as they were, so that the message is offered again.
TEST_F(ExportTest, UploadRepliesAreCheckedAndARefusalKeepsTheCursor) {
    expect_ok(run());
    struct Case {
        Json reply;
        bool accepted;
    };
    const std::string refused = "Übernahme ins Kundenwissen wurde nicht bestätigt.";
    // apiVersion must be the string "1" and stored a whole number of zero or more. The amount is
    // not compared with what was sent: 0 and 3 are both accepted for a single message.
    const Case cases[] = {
        {{{"apiVersion", "1"}, {"stored", 0}}, true},
        {{{"apiVersion", 1}, {"stored", 1}}, false},
        {{{"apiVersion", "1"}, {"stored", -1}}, false},
        {{{"apiVersion", "1"}, {"stored", 1.5}}, false},
        {{{"apiVersion", "1"}}, false},
        {Json::array(), false},
        {{{"apiVersion", "1"}, {"stored", 3}}, true},
    };
    unsigned n = 10;
    std::uint64_t stored = 0;
    for (const Case& c : cases) {
        add_from_customer({n++});
        // Taken after the mail was added but before the run, so a refusal can be shown to leave
        // exactly this value.
        const auto before = cursor("INBOX");
        fake_->set_upload_reply(c.reply);
        // 30 s is the longest wait a run sets, so the next one is due whether or not the last
        // found new mail.
        now_ += 30s;
        auto result = run();
        EXPECT_EQ(result.ok(), c.accepted) << c.reply;
        if (c.accepted) {
            // Only accepted replies count. The total stays 0 up to the last case and then becomes
            // 3; the retries after a refusal report 0 and so leave it alone.
            stored += c.reply["stored"].get<std::uint64_t>();
            EXPECT_EQ(cursor("INBOX"), server_position("INBOX")) << c.reply;
            EXPECT_FALSE(entry().last_error);
        } else {
            EXPECT_EQ(result.error(), refused);
            EXPECT_EQ(cursor("INBOX"), before) << c.reply;
            EXPECT_EQ(entry().last_error, refused);
            EXPECT_EQ(progress().error, refused);
            // The same message is sent again next time; let it through.
            fake_->set_upload_reply(Json{{"apiVersion", "1"}, {"stored", 0}});
            now_ += 30s;
            expect_ok(run());
        }
        EXPECT_EQ(entry().stored, stored) << c.reply;
    }
}

TEST_F(ExportTest, SourceRepliesAndSwitchesOfTheServiceAreChecked) {
    struct Case {
        const char* what;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"apiVersion as a number", R"({"apiVersion":1,"sources":[]})",
         "Unerwartete Kundenquellen-Antwort."},
        {"no object", R"([])", "Unerwartete Kundenquellen-Antwort."},
        {"sources missing", R"({"apiVersion":"1"})", "Kundenquellen fehlen."},
        {"sources no array", R"({"apiVersion":"1","sources":{}})", "Kundenquellen fehlen."},
    };
    // With the capabilities cached, the next request to the service is the one for the sources, so
    // the scripted body below answers that request and not the capability check.
    ASSERT_TRUE(ridgenote_service::kb_capabilities(state_, seams_.kb).ok());  // now cached
    for (const Case& c : cases) {
        fake_->script({.body = c.body});
        auto result = run();
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        EXPECT_EQ(entry().last_error, c.error);
        // A second call within the interval skips and leaves the error as it was.
        expect_ok(run());
        EXPECT_EQ(entry().last_error, c.error);
        // A failed run waits for the interval as well, so without this step the next case would be
        // skipped instead of reading its scripted reply.
        now_ += 30s;
    }

    // No sources: the run ends there, without a mail server (this one does not answer).
    seams_.mail.imap = test::imap_seams_to(1, imap_->ca_file());
    fake_->set_customer_sources(Json::array());
    expect_ok(run());
    EXPECT_EQ(entry().sources, 0u);
    EXPECT_FALSE(entry().last_error);
    // No cursor exists after the failed runs or after the run without sources, so the folders were
    // never positioned.
    EXPECT_TRUE(test::held_profile(state_).customer_mail_cursors.empty());

    // The key may not store knowledge.
    change([](records::Data& d) {
        // The old key's capabilities are already cached. Only a key not seen before makes the
        // service be asked again, and then the changed answer below takes effect.
        d.ridge_note->api_key = platform::crypto::SecretString(test::mail_key(fresh_key_number()));
    });
    fake_->set_capabilities(
        {{"apiVersion", "1"}, {"kind", "personal"}, {"knowledgeAllowed", false}});
    now_ += 30s;
    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "Kundenwissen benötigt die Speicherfreigabe deines persönlichen Mail-Schlüssels.");
}

// Cursors belong to a key, so the two messages that arrived after the old key's visit count as old
// mail for the new key and are not uploaded.
TEST_F(ExportTest, ANewKeyStartsEveryFolderOverWithAPositionOnlyVisit) {
    expect_ok(run());
    add_from_customer({1, 2});
    const std::string new_key = test::mail_key(fresh_key_number());
    change(
        [&](records::Data& d) { d.ridge_note->api_key = platform::crypto::SecretString(new_key); });
    now_ += 30s;
    expect_ok(run());
    EXPECT_TRUE(fake_->customer_messages().empty());
    // From here on cursor() looks under the new key; with the old value it would find the position
    // from before the two messages.
    key_ = new_key;
    EXPECT_EQ(cursor("INBOX"), server_position("INBOX"));
}

TEST_F(ExportTest, NothingHappensWhenTheExportIsNotWanted) {
    struct Case {
        const char* what;
        std::function<void(records::Data&)> change;
    };
    const Case cases[] = {
        {"AI off", [](records::Data& d) { d.ai_disabled = true; }},
        {"no settings", [](records::Data& d) { d.ridge_note.reset(); }},
        {"knowledge storage off",
         [](records::Data& d) { d.ridge_note->knowledge_storage = false; }},
        {"customer mail off", [](records::Data& d) { d.ridge_note->customer_mail_sync = false; }},
    };
    // Every case starts again from this copy, so exactly one condition differs from a working
    // setup.
    const records::Data original = test::held_profile(state_);
    for (const Case& c : cases) {
        test::put_profile(state_, original);
        change(c.change);
        expect_ok(run());
    }
    test::put_profile(state_, original);
    // With polling turned off in the preferences, the export stays idle too.
    std::ofstream(dir_->path() / "preferences.json") << R"({"pollSeconds":0})";
    expect_ok(run());
    // Removed again so that the empty store alone has to stop the next run.
    fs::remove(dir_->path() / "preferences.json");
    **state_.store->lock() = nullptr;
    expect_ok(run());
    // Nothing has cleared the counter since the start, so zero covers all the runs above. No
    // progress entry was made either, which is why they need no clock steps between them.
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(progress().accounts.empty());

    // A run in progress elsewhere: skipped without a sentence, and the status says so.
    test::put_profile(state_, original);
    {
        // The lock is held by this same thread, so a run that waited for it would never return; it
        // has to notice the lock and leave. The inner block releases it before progress() takes it
        // below.
        auto held = state_.customer_mail_state->lock();
        expect_ok(run());
        auto status = ridgenote_service::kb_status(std::nullopt, state_, seams_.kb);
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ((*status)["customerMail"], (Json{{"running", true}}));
    }
    EXPECT_TRUE(progress().accounts.empty());

    // Unlike the switched-off cases, a store whose lock has failed is reported as an error and not
    // passed over in silence.
    state_.store->lock()->fail();
    auto poisoned = run();
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error(), "App-Speicher ist gesperrt.");
}

TEST_F(ExportTest, TheStatusShowsTheCombinedCountersOfTheAccounts) {
    expect_ok(run());
    add_from_customer({1});
    now_ += 30s;
    expect_ok(run());
    {
        // The block ends before the next run, because a run that finds this lock held does
        // nothing.
        auto held = state_.customer_mail_state->lock();
        app::CustomerMailEntry other;
        other.sources = 4;
        other.stored = 2;
        other.last_error = "Mailordner fehlt.";
        (*held)->accounts["mailbox-0"] = other;  // sorts before every real account id
    }
    add_from_customer({2});
    now_ += 30s;
    expect_ok(run());
    auto status = ridgenote_service::kb_status(std::nullopt, state_, seams_.kb);
    ASSERT_TRUE(status.ok()) << status.error();
    const Json& counters = (*status)["customerMail"];
    // The accounts have 1 and 4 sources, and the result is 4, so this figure is not a sum. The
    // stored counters are added: 1 + 1 from this account and 2 from the other give 4. The other
    // account's error shows although this account's last run succeeded.
    EXPECT_EQ(counters["sources"], 4);
    EXPECT_EQ(counters["stored"], 4);
    EXPECT_EQ(counters["error"], "Mailordner fehlt.");
}

class NoSentFolderTest : public ExportTest {
  protected:
    // Replaces the base SetUp instead of calling it, so the servers are started once, with an
    // empty folder list and therefore no Sent folder.
    void SetUp() override { start({.folders = {}}); }
};

// The missing folder makes every run return an error, but only after the inbox has been handled:
// the first run still stores its cursor and the second still uploads the new mail.
TEST_F(NoSentFolderTest, TheInboxIsExportedAndEveryRunSaysTheSentFolderIsMissing) {
    auto first = run();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), kNoSent);
    EXPECT_EQ(cursor("INBOX"), server_position("INBOX"));
    add_from_customer({1});
    now_ += 30s;
    auto second = run();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), kNoSent);
    EXPECT_EQ(uploaded_subjects(), (std::vector<std::string>{"Anfrage 1"}));
    EXPECT_EQ(entry().last_error, kNoSent);
}

}  // namespace
}  // namespace quill::customer_mail
