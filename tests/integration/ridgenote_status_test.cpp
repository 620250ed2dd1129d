// kb_status and kb_automatic_summaries: the status with the capability query against the fake
// knowledge service, the customer-mail counters only tried, and the summaries of a message list
// read from the stored jobs alone.
#include "knowledge/ridgenote_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/mail_kind.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "support/command_harness.hpp"
#include "support/fake_ridgenote.hpp"
#include "support/ridgenote_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quill::ridgenote_service {
namespace {

namespace fs = std::filesystem;
using test::FakeRidgenote;

unsigned fresh_key_number() {
    // Numbers start at 901, away from the fixed number 1 that SummariesOfAFolder uses. An allowed
    // answer is cached per key for the whole process, so a reused number could hide a request that
    // a test counts.
    static std::atomic<unsigned> n{900};
    return ++n;
}

// Runs both commands on a profile held in memory, over a fresh temporary directory. Tests edit the
// profile through change() and compare whole JSON replies, so an extra or missing field fails as
// well as a wrong one.
class StatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto fake = FakeRidgenote::start();
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        auto dir = test::TempDir::create("quill-status");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        // The state is built only after the directory exists. A real directory lets a test show
        // that nothing was written to it.
        state_ = app::create_app_state(dir_->path());
        settings_ = test::kb_settings(test::mail_key(fresh_key_number()));
        settings_.use_knowledge = true;
        test::put_profile(state_, test::kb_profile(email_, settings_));
    }
    // Takes the held profile, lets f edit it and puts the whole back. Edits therefore add up over
    // a test: what an earlier change() set stays until a later one resets it.
    void change(auto f) {
        records::Data d = test::held_profile(state_);
        f(d);
        test::put_profile(state_, std::move(d));
    }
    // A job without an analysis, which is the state before any answer has come; tests add the
    // analysis where they need one. refs are the source references by which the summaries find the
    // job, while kb_status finds it by account and message id.
    Job job(std::string fingerprint, std::string account, std::string message,
            std::vector<std::string> refs = {}) {
        Job j;
        j.fingerprint = std::move(fingerprint);
        j.idempotency_key = "corvalis-" + j.fingerprint;
        j.account_id = std::move(account);
        j.message_id = std::move(message);
        j.title = "Betreff";
        j.category_ids = {"rechnung", "termin"};
        j.source_refs = std::move(refs);
        return j;
    }
    Json status(std::optional<std::string> message_id) {
        auto reply = kb_status(message_id, state_, fake_->seams());
        EXPECT_TRUE(reply.ok()) << reply.error();
        // On failure a null value comes back, so the caller's comparison fails visibly instead of
        // reading a reply that is not there.
        return reply.ok() ? *reply : Json();
    }
    Json summaries(std::string_view folder, const std::vector<std::string>& ids) {
        auto reply = kb_automatic_summaries(folder, ids, state_);
        EXPECT_TRUE(reply.ok()) << reply.error();
        return reply.ok() ? *reply : Json();
    }
    // Built for this fixture's account. The same string serves as a job's source reference and as
    // an entry in auto_summary_suppressed.
    std::string ref(std::string_view folder, std::string_view id) const {
        return source_reference(account_id_, folder, id);
    }

    std::unique_ptr<FakeRidgenote> fake_;
    std::optional<test::TempDir> dir_;
    app::AppState state_;
    ridgenote::Config settings_;
    std::string email_ = "anna@beispiel.de";
    // Computed from email_, which must therefore stay declared above it: members are initialised
    // in the order of declaration.
    std::string account_id_ = app_store::account_id_for_email(email_);
    std::string other_id_ = app_store::account_id_for_email("ben@beispiel.de");
};

TEST_F(StatusTest, TheWholeReplyForOneMessage) {
    const std::string message = "m1";
    change([&](records::Data& d) {
        // Two jobs for the same message and one of another account with the same message id. The
        // job later in the list has to win, and the foreign one must not be chosen although it is
        // the last.
        d.ridge_note_jobs = {job("older", account_id_, message), job("newer", account_id_, message),
                             job("other", other_id_, message)};
        d.ridge_note_jobs[1].analysis = Json{{"status", "queued"}};
        // The key joins account and message, so Ben's view of "m1" further down is not touched by
        // these two entries.
        d.knowledge_exclusions = {exclusion_key(account_id_, message)};
        d.auto_summary_suppressed = {exclusion_key(account_id_, message)};
    });
    {
        // The block ends before status() is called. kb_status only tries this lock, so a guard
        // still held would give "running" instead of the counters.
        auto counters = state_.customer_mail_state->lock();
        (*counters)->sources = 3;
        (*counters)->stored = 5;
        (*counters)->error = "Postfach nicht erreichbar.";
        (*counters)->mailboxes = 2;
    }
    // Starts from the settings' own JSON and then sets the status fields, so useKnowledge below
    // overwrites the value taken from the settings.
    Json expected = ridgenote::kb_settings_json(settings_);
    expected["excludeFromKnowledge"] = true;
    // Built from the job at index 1, so the comparison shows which of the three jobs was chosen.
    expected["job"] = job_view_json(test::held_profile(state_).ridge_note_jobs[1], 2);
    expected["customerMail"] = {{"sources", 3},
                                {"stored", 5},
                                {"error", "Postfach nicht erreichbar."},
                                {"mailboxes", 2},
                                {"mailboxError", nullptr}};
    expected["knowledgeExportAllowed"] = false;
    expected["knowledgeStorageSupported"] = true;
    // The setting itself is true, but without an allowed export it is reported as false.
    expected["useKnowledge"] = false;
    // Counts the whole list, including the job of the other account.
    expected["jobCount"] = 3;
    expected["automaticSuppressed"] = true;
    EXPECT_EQ(status(message), expected);
    // Knowledge storage is off: the service was not asked.
    EXPECT_TRUE(fake_->requests().empty());

    // Without a message: no job, nothing suppressed, excluded only by the export.
    Json general = status(std::nullopt);
    EXPECT_EQ(general["job"], nullptr);
    EXPECT_EQ(general["automaticSuppressed"], false);
    // Still true although no message is named: the export is not allowed, and that alone excludes.
    EXPECT_EQ(general["excludeFromKnowledge"], true);
    // Another account's view of the same message id.
    app::AppState ben = state_;
    change(
        [&](records::Data& d) { d.accounts[other_id_] = test::plain_account("ben@beispiel.de"); });
    // The two states differ only in account_id, so the different job and suppression below come
    // from the account alone.
    ben.account_id = other_id_;
    auto theirs = kb_status(message, ben, fake_->seams());
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    EXPECT_EQ((*theirs)["job"]["jobKey"], "other");
    EXPECT_EQ((*theirs)["automaticSuppressed"], false);
}

TEST_F(StatusTest, TheKnowledgeFlagsFollowTheService) {
    change([&](records::Data& d) {
        // With storage on, the status now asks the service, and the fake's standard answer allows
        // the export.
        d.ridge_note->knowledge_storage = true;
        d.ridge_note_jobs = {job("j", account_id_, "m1")};
    });
    Json allowed = status("m1");
    EXPECT_EQ(allowed["knowledgeExportAllowed"], true);
    EXPECT_EQ(allowed["excludeFromKnowledge"], false);
    EXPECT_EQ(allowed["useKnowledge"], true);  // the setting's own value
    change([&](records::Data& d) { d.knowledge_exclusions = {exclusion_key(account_id_, "m1")}; });
    EXPECT_EQ(status("m1")["excludeFromKnowledge"], true);
    // The exclusion belongs to "m1" only. Without a message the allowed export decides, so the
    // result is false.
    EXPECT_EQ(status(std::nullopt)["excludeFromKnowledge"], false);
    // Once allowed, the answer is kept: one capability request for the three.
    ASSERT_EQ(fake_->requests().size(), 1u);
    EXPECT_EQ(fake_->requests()[0].path, "/api/mail/capabilities");

    // A failing capability query is no failure of the status.
    change([&](records::Data& d) {
        // A new key is needed here: under the old one the cached permission would answer and the
        // 503 would never be fetched.
        d.ridge_note->api_key = platform::crypto::SecretString(test::mail_key(fresh_key_number()));
    });
    fake_->script({.status = 503, .body = ""});
    Json failed = status("m1");
    EXPECT_EQ(failed["knowledgeExportAllowed"], false);
    EXPECT_EQ(failed["useKnowledge"], false);
    // True on two counts: the exclusion of "m1" is still stored from the change above, and the
    // export is not allowed.
    EXPECT_EQ(failed["excludeFromKnowledge"], true);
    // What comes from the store is reported even when the service fails.
    EXPECT_EQ(failed["job"]["jobKey"], "j");
}

TEST_F(StatusTest, NoSettingsALockedStoreAndAnUnusableOne) {
    change([](records::Data& d) { d.ridge_note.reset(); });
    Json unconfigured = status(std::nullopt);
    // An open store without settings still gives the full set of status fields, with "configured"
    // false and none of the settings' own fields. The locked store below gives just two fields.
    EXPECT_EQ(unconfigured, (Json{{"configured", false},
                                  {"excludeFromKnowledge", true},
                                  {"job", nullptr},
                                  {"customerMail",
                                   {{"sources", 0},
                                    {"stored", 0},
                                    {"error", nullptr},
                                    {"mailboxes", 0},
                                    {"mailboxError", nullptr}}},
                                  {"knowledgeExportAllowed", false},
                                  {"knowledgeStorageSupported", true},
                                  {"useKnowledge", false},
                                  {"jobCount", 0},
                                  {"automaticSuppressed", false}}));

    **state_.store->lock() = nullptr;
    EXPECT_EQ(status("m1"), (Json{{"configured", false}, {"job", nullptr}}));
    state_.store->lock()->fail();
    // A failed lock is an error and not a reply, so this calls kb_status directly; status()
    // expects success.
    EXPECT_EQ(kb_status("m1", state_, fake_->seams()).error(), "App-Speicher ist gesperrt.");
}

TEST_F(StatusTest, ARunningExportIsReportedWithoutWaiting) {
    // Two signals fix the order: "taken" says the thread holds the lock, "release" lets it go.
    // Without the first, the status could be read before the lock is held.
    std::promise<void> taken;
    std::promise<void> release;
    std::thread exporter([&] {
        // The guard lives until the lambda ends, so the lock stays held while the thread waits for
        // "release".
        auto held = state_.customer_mail_state->lock();
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    // Runs while the other thread holds the counters. If kb_status waited for the lock, the test
    // would hang here, since the release comes only afterwards.
    Json busy = status("m1");
    // Released and joined before any check of the reply. Leaving the test with the thread still
    // joinable would end the whole program.
    release.set_value();
    exporter.join();
    EXPECT_EQ(busy["customerMail"], (Json{{"running", true}}));
    EXPECT_EQ(busy["configured"], true);

    // A failed counters lock looks the same as a busy one: the status still succeeds and reports
    // "running".
    state_.customer_mail_state->lock()->fail();
    EXPECT_EQ(status("m1")["customerMail"], (Json{{"running", true}}));
}

TEST_F(StatusTest, SummariesOfAFolder) {
    const Json completed = {
        {"status", "completed"},
        {"result", {{"summary", "Eine Rechnung."}, {"categoryId", "rechnung"}}}};
    records::Classification kind;
    kind.idempotency_key = "corvalis-kind-1";
    kind.analysis = Json{{"status", "completed"}, {"result", {{"categoryId", "human"}}}};
    change([&](records::Data& d) {
        // The complete case: a summary, a category and a finished mail kind. The job's message id
        // "m1" and the folder's id "1:1" are separate names, joined only by the source reference.
        Job summarised = job("a", account_id_, "m1", {ref("Posteingang", "1:1")});
        summarised.analysis = completed;
        summarised.mail_kind = kind;
        Job older = job("c", account_id_, "m3", {ref("Posteingang", "1:3")});
        older.analysis = completed;
        // Shares the reference of "1:3" with the older job, in second place behind "x", so a match
        // may stand anywhere in the list of references.
        Job newer = job("d", account_id_, "m3b", {"x", ref("Posteingang", "1:3")});
        // A status that is no string and a result that is no object. The 7 is passed on as it is
        // and the summary becomes null; the older job's usable summary is not taken instead.
        newer.analysis = Json{{"status", 7}, {"result", "kein Objekt"}};
        // Order matters: "d" stands after "c" and therefore wins "1:3". Job "e" carries a
        // reference that matches "1:4", but it belongs to the other account and must not show.
        d.ridge_note_jobs = {summarised, job("b", account_id_, "m2", {ref("Posteingang", "1:2")}),
                             older, newer, job("e", other_id_, "m4", {ref("Posteingang", "1:4")})};
        // One suppressed message without any job, "1:5", and one with a job, "1:3". Suppression is
        // reported independently of jobs.
        d.auto_summary_suppressed = {ref("Posteingang", "1:5"), ref("Posteingang", "1:3")};
    });
    // Unsorted and with "1:1" twice. The reply is an object keyed by id, so the repeated id gives
    // one entry.
    const Json reply = summaries("Posteingang", {"1:5", "1:1", "1:2", "1:3", "1:4", "1:1"});
    const Json kind_view = mail_kind::mail_kind_view(test::held_profile(state_).ridge_note_jobs[0]);
    // Checks the view by itself first. It becomes part of the expected reply below, where a null
    // on both sides would otherwise pass unnoticed.
    EXPECT_EQ(kind_view["kind"], "human");
    EXPECT_EQ(reply, (Json{{"configured", true},
                           {"automaticSummaries", true},
                           {"messages",
                            {{"1:1",
                              {{"jobKey", "a"},
                               {"stableId", "m1"},
                               {"status", "completed"},
                               {"summary", "Eine Rechnung."},
                               {"mailKind", kind_view},
                               {"suppressed", false}}},
                             {"1:2",
                              {{"jobKey", "b"},
                               {"stableId", "m2"},
                               {"status", nullptr},
                               {"summary", nullptr},
                               {"mailKind", nullptr},
                               {"suppressed", false}}},
                             {"1:3",
                              {{"jobKey", "d"},
                               {"stableId", "m3b"},
                               {"status", 7},
                               {"summary", nullptr},
                               {"mailKind", nullptr},
                               {"suppressed", true}}},
                             {"1:4", {{"mailKind", nullptr}, {"suppressed", false}}},
                             {"1:5", {{"mailKind", nullptr}, {"suppressed", true}}}}}}));
    // Another folder is another source reference.
    EXPECT_EQ(summaries("Archiv", {"1:1"})["messages"]["1:1"],
              (Json{{"mailKind", nullptr}, {"suppressed", false}}));

    // Without settings the jobs still show; with the AI off or the store locked nothing does.
    change([](records::Data& d) { d.ridge_note.reset(); });
    // "configured" follows the settings, the messages follow the jobs: the stored job "a" is still
    // found.
    Json unconfigured = summaries("Posteingang", {"1:1"});
    EXPECT_EQ(unconfigured["configured"], false);
    EXPECT_EQ(unconfigured["automaticSummaries"], false);
    EXPECT_EQ(unconfigured["messages"]["1:1"]["jobKey"], "a");
    const Json empty = {
        {"configured", false}, {"automaticSummaries", false}, {"messages", Json::object()}};
    // Settings are put back together with the switch, so the empty reply comes from ai_disabled
    // and not from missing settings. Even "configured" is false then.
    change([](records::Data& d) {
        d.ridge_note = test::kb_settings(test::mail_key(1));
        d.ai_disabled = true;
    });
    EXPECT_EQ(summaries("Posteingang", {"1:1"}), empty);
    // The AI is on again and the settings remain, but no account is left. Jobs are matched per
    // account, so there is nothing to report, not even the bare entries for unknown ids.
    change([](records::Data& d) {
        d.ai_disabled = false;
        d.account.reset();
        d.accounts.clear();
    });
    Json no_account = summaries("Posteingang", {"1:1"});
    EXPECT_EQ(no_account["configured"], true);
    EXPECT_EQ(no_account["messages"], Json::object());
    **state_.store->lock() = nullptr;
    EXPECT_EQ(summaries("Posteingang", {"1:1"}), empty);

    // Read only: nothing asked, nothing written.
    EXPECT_TRUE(fake_->requests().empty());
    // The profile was changed in memory only, so a credentials file here would have been written
    // by a summary call.
    EXPECT_FALSE(fs::exists(app_store::credentials_path(state_)));
}

TEST_F(StatusTest, SummaryLimits) {
    const std::string too_many = "Zu viele Nachrichten für die Zusammenfassungsansicht.";
    // Bytes, not characters: 1,000 umlauts are 2,000 bytes.
    std::string umlauts;
    for (int i = 0; i < 1000; ++i) umlauts += "ä";
    // Each limit is tested at its last accepted value and one above. The ids are counted as given:
    // 101 copies of the same id are refused. In the 101-byte case the long id comes second, after
    // a valid one, so checking only the first would not do.
    const struct {
        const char* what;
        std::string folder;
        std::vector<std::string> ids;
        bool accepted;
    } cases[] = {
        {"100 ids", "INBOX", std::vector<std::string>(100, "1:1"), true},
        {"101 ids", "INBOX", std::vector<std::string>(101, "1:1"), false},
        {"a folder of 2,000 bytes", umlauts, {"1:1"}, true},
        {"a folder of 2,001 bytes", umlauts + "f", {"1:1"}, false},
        {"an id of 100 bytes", "INBOX", {std::string(100, '1')}, true},
        {"an id of 101 bytes", "INBOX", {"1:1", std::string(101, '1')}, false},
        {"no ids", "INBOX", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = kb_automatic_summaries(c.folder, c.ids, state_);
        // Acceptance only means that the limits were kept. No job exists here, and neither the
        // folder nor the ids need to be known.
        EXPECT_EQ(reply.ok(), c.accepted);
        if (!reply.ok()) {
            EXPECT_EQ(reply.error(), too_many);
        }
    }
    // The limits come before the lock.
    state_.store->lock()->fail();
    // With the lock failing, the limit sentence still comes first; the single id in the next call
    // passes the limits and meets the lock.
    EXPECT_EQ(kb_automatic_summaries("INBOX", std::vector<std::string>(101, "1"), state_).error(),
              too_many);
    EXPECT_EQ(kb_automatic_summaries("INBOX", {"1"}, state_).error(), "App-Speicher ist gesperrt.");
}

}  // namespace
}  // namespace quill::ridgenote_service
