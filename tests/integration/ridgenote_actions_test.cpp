// kb_analysis_action against the fake knowledge service: poll, retry, feedback, knowledge and
// delete of the main analysis, and the mail-kind classification's classify, kind_retry (the
// forced run) and kind_feedback, with every refusal before a request and every change saved
// through the real encrypted profile.
#include "knowledge/ridgenote_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "knowledge/mail_kind.hpp"
#include "platform/crypto/sha256.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "support/command_harness.hpp"
#include "support/fake_ridgenote.hpp"
#include "support/net.hpp"
#include "support/ridgenote_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quill::ridgenote_service {
namespace {

namespace fs = std::filesystem;
using test::FakeRidgenote;

// Expected for a key that no stored job has, which covers both a job deleted a moment ago and the
// key "0" that was never given out.
const std::string kNotFound = "Gespeicherter Auftrag nicht gefunden.";
const std::string kUnexpected = "Ridgenote hat einen unerwarteten Auftragsinhalt geliefert.";
// When the classification's creation meets this, the sentence ends up in the stored
// classification's error and in the view. The call itself still succeeds.
const std::string kUnreachable =
    "Ridgenote ist nicht erreichbar. Der Auftrag kann mit derselben Kennung erneut angefragt "
    "werden.";

// The capability cache outlives every fixture: each takes keys of its own.
unsigned fresh_key_number() {
    // Incremented before use, so the first fixture gets 501. A test that took a number already
    // used could be answered from the capabilities cached for it earlier, for instance with
    // knowledge allowed where the test has just told the fake to forbid it.
    static std::atomic<unsigned> n{500};
    return ++n;
}

// The result of a finished classification, with the category as the part that matters. "process"
// is accepted as a kind, while "rechnung", a category of the main analysis, makes the whole reply
// unexpected.
Json kind_result(std::string_view category) {
    return {{"categoryId", category},
            {"needsReview", true},
            {"summary", "Versandmeldung."},
            {"priority", "low"},
            {"actionRequired", false}};
}

// Each test owns a fake service, a directory and an app state. Helpers that act on a job take the
// view's jobKey, go through the real action and leave their requests in the fake's log until
// sent() or clear_requests() empties it.
class ActionsTest : public ::testing::Test {
  protected:
    // The directory must exist before the state is created on its path, and the settings must be
    // filled before profile() stores them. Classification starts switched off so that completing a
    // main analysis sends no second request unless a test asks for one.
    void SetUp() override {
        auto fake = FakeRidgenote::start();
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        auto dir = test::TempDir::create("quill-actions");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        settings_ = test::kb_settings(test::mail_key(fresh_key_number()));
        settings_.classify_mail = false;
        profile();
    }
    // Replaces the whole profile with one built from email_ and settings_. A test that edits
    // settings_ therefore has to call this for the edit to count, and does so before opening jobs;
    // later edits go through change(), which keeps the jobs.
    void profile() { test::put_profile(state_, test::kb_profile(email_, settings_)); }
    // Edits a copy of the profile now held and puts it back, so jobs, exclusions and suppressions
    // that f does not touch survive. The parameter is auto, which lets each test pass its own
    // lambda.
    void change(auto f) {
        records::Data d = held();
        f(d);
        test::put_profile(state_, std::move(d));
    }
    // Needs a profile with the service set up, because ridge_note is dereferenced without a check.
    // Jobs already stored stay as they are, with or without a classification.
    void switch_classification(bool on) {
        change([&](records::Data& d) { d.ridge_note->classify_mail = on; });
    }

    // A job of the mail, submitted and queued at the service.
    Json open_job(const ridgenote::MailInput& mail) {
        // The log is cleared after the submission, so the next sent() shows what the tested action
        // sent and not the POST that created the job. On failure the test is marked failed and a
        // null value comes back.
        auto view = kb_analyze(mail, state_, fake_->seams());
        EXPECT_TRUE(view.ok()) << view.error();
        fake_->clear_requests();
        return view.ok() ? *view : Json();
    }
    // The service completes the main analysis and a poll fetches it.
    Json complete(const Json& view, std::string_view category = "rechnung") {
        // The fake's state changes first and the poll then carries it into the profile. The
        // requests stay in the log, so callers drop them with sent(). For a job whose
        // classification is waiting, this same poll also submits the classification.
        fake_->set_analysis(id_of(view), "completed", test::completed_result(category));
        Json polled = done(view["jobKey"], "poll");
        EXPECT_EQ(polled["analysis"]["status"], "completed");
        return polled;
    }

    // Returns the raw result, for done() and refused() to judge. The payload defaults to an empty
    // object, which is what actions without arguments take.
    Result<Json> act(const Json& key, std::string_view operation,
                     const Json& payload = Json::object()) {
        return kb_analysis_action(key.get<std::string>(), operation, payload, state_,
                                  fake_->seams());
    }
    Json done(const Json& key, std::string_view operation, const Json& payload = Json::object()) {
        auto view = act(key, operation, payload);
        EXPECT_TRUE(view.ok()) << operation << ": " << view.error();
        return view.ok() ? *view : Json();
    }
    // The message with view->dump() is built only when the expectation fails, so an error result
    // is not dereferenced. After an unexpected success the marker text matches none of the
    // expected sentences, and the caller's comparison fails as well.
    std::string refused(const Json& key, std::string_view operation,
                        const Json& payload = Json::object()) {
        auto view = act(key, operation, payload);
        EXPECT_FALSE(view.ok()) << operation << ": " << view->dump();
        return view.ok() ? std::string("<answered>") : view.error();
    }
    // "METHOD path" of every request since the last call, capability queries left out.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& r : fake_->requests())
            if (r.path != "/api/mail/capabilities") out.push_back(r.method + " " + r.path);
        // Clearing here makes each call report one step of a test. Whoever needs a header or a
        // body has to copy fake_->requests() before calling this, as the tests do with "seen".
        fake_->clear_requests();
        return out;
    }
    records::Data held() { return test::held_profile(state_); }
    // The stored job of the key.
    Job job(const Json& key) {
        // held() returns a copy, and the loop keeps that copy alive because it binds to a member
        // of it. A missing key is recorded as a failure but does not stop the test, so the caller
        // goes on with a default job.
        for (const Job& j : held().ridge_note_jobs)
            if (j.fingerprint == key) return j;
        ADD_FAILURE() << "no job " << key;
        return Job{};
    }
    records::Data on_disk() {
        // Reads and decrypts the file afresh on each call. Comparing the result with held() shows
        // that what is in memory has also been saved, with no field left behind.
        auto d = envelope::decrypt_store(app_store::credentials_path(state_),
                                         platform::crypto::SecretString(test::profile_password));
        EXPECT_TRUE(d.ok()) << d.error();
        return d.ok() ? std::move(d).value() : records::Data{};
    }
    std::string account_id() const { return app_store::account_id_for_email(email_); }
    static std::string id_of(const Json& view) { return view["analysis"]["analysisId"]; }
    // Valid only once the service has answered the classification's creation: both the
    // classification and its analysis are dereferenced unchecked. Before that there is no id to
    // return.
    std::string kind_id(const Json& key) { return (*job(key).mail_kind->analysis)["analysisId"]; }
    static std::string path_of(std::string_view id) {
        return "/api/mail/analyses/" + std::string(id);
    }

    // Members are destroyed in reverse order, so the state goes before the directory it stores
    // into and before the fake. Keep this order when adding members.
    std::unique_ptr<FakeRidgenote> fake_;
    std::optional<test::TempDir> dir_;
    app::AppState state_;
    ridgenote::Config settings_;
    // Part of every exclusion key and account id the tests compute, so it has to name the same
    // account as the stored profile.
    std::string email_ = "anna@beispiel.de";
};

// Follows one job from submission to deletion, with a classification and two source references, to
// show that deletion removes both analyses at the service and leaves suppressions behind for all
// keys of the mail.
TEST_F(ActionsTest, DeletingAJobWithAClassification) {
    // SetUp has stored a profile with classification off, so the setting takes effect only through
    // the profile() call that follows.
    settings_.classify_mail = true;
    profile();
    auto mail = test::sample_mail(1);
    // Folder and id are both needed for a source reference. Without one of them the job would have
    // none, and the deletion below could not suppress by reference.
    mail.source_folder = "INBOX";
    mail.source_id = "7:1";
    Json view = open_job(mail);
    const Json key = view["jobKey"];
    // Queued here means recorded in the job. The classification's POST goes out only after the
    // main analysis is complete, as the next poll shows.
    ASSERT_EQ(view["mailKind"]["status"], "queued");

    // The poll that completes the analysis stores it, then sends the classification.
    fake_->set_analysis(id_of(view), "completed", test::completed_result("rechnung"));
    Json polled = done(key, "poll");
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"GET " + path_of(id_of(view)), "POST /api/mail/analyze"}));
    // The wait follows the last thing done: 5 after a submission, here that of the classification,
    // and 3 after the following poll that finds it still queued.
    EXPECT_EQ(polled["retryAfter"], 5);
    EXPECT_EQ(polled["analysis"]["status"], "completed");
    EXPECT_EQ(polled["mailKind"]["status"], "queued");
    const std::string kind = kind_id(key);

    // A completed analysis is not asked again: only the classification is polled.
    Json again = done(key, "poll");
    EXPECT_EQ(sent(), std::vector<std::string>{"GET " + path_of(kind)});
    EXPECT_EQ(again["retryAfter"], 3);

    // The same mail seen in another folder: a second source reference.
    auto moved = mail;
    moved.source_folder = "Archiv";
    ASSERT_TRUE(kb_analyze(moved, state_, fake_->seams()).ok());
    ASSERT_EQ(job(key).source_refs.size(), 2u);
    // Copied now because the deletion takes the job and its references with it, while the expected
    // suppressions are built from them afterwards.
    const std::vector<std::string> refs = job(key).source_refs;
    sent();

    EXPECT_EQ(done(key, "delete"), (Json{{"deleted", true}}));
    // The classification goes first. If its deletion fails, the main analysis and the job that
    // holds both ids are still there for another try.
    EXPECT_EQ(sent(), (std::vector<std::string>{"DELETE " + path_of(kind),
                                                "DELETE " + path_of(id_of(view))}));
    EXPECT_TRUE(held().ridge_note_jobs.empty());
    // Three entries remain: the key made from account and stable id, and one reference each for
    // "INBOX" and "Archiv". An automatic request that matches one of them is suppressed, so the
    // deleted mail is not analysed again by itself.
    EXPECT_EQ(
        held().auto_summary_suppressed,
        (std::set<std::string>{exclusion_key(account_id(), mail.stable_id), refs[0], refs[1]}));
    EXPECT_EQ(on_disk(), held());
    EXPECT_EQ(fake_->analysis_count(), 0u);
    EXPECT_EQ(refused(key, "delete"), kNotFound);
    EXPECT_EQ(refused(key, "poll"), kNotFound);
    EXPECT_TRUE(sent().empty());
}

// A deletion may stop after either of its two requests. The test checks what is stored at each
// stop and that a later attempt continues from there instead of starting over.
TEST_F(ActionsTest, DeletionsTheServiceDoesNotConfirm) {
    settings_.classify_mail = true;
    profile();
    Json view = open_job(test::sample_mail(2));
    const Json key = view["jobKey"];
    complete(view);
    const std::string kind = kind_id(key);
    sent();
    const Job before = job(key);

    // The classification's deletion unconfirmed: the main analysis is left alone.
    fake_->script({.status = 200, .body = R"({"deleted":false})"});
    EXPECT_EQ(refused(key, "delete"), "Ridgenote hat die Löschung der Einstufung nicht bestätigt.");
    EXPECT_EQ(sent(), std::vector<std::string>{"DELETE " + path_of(kind)});
    EXPECT_EQ(job(key), before);

    // The main deletion unconfirmed: the job stays, without the classification deleted before.
    fake_->script({.status = 200, .body = R"({"deleted":true})"});
    // The string "true" is not the boolean true, and a deletion counts as confirmed only by the
    // boolean. This reply must therefore be refused like the false one above.
    fake_->script({.status = 200, .body = R"({"deleted":"true"})"});
    EXPECT_EQ(refused(key, "delete"), "Ridgenote hat die Löschung nicht bestätigt.");
    EXPECT_EQ(sent(), (std::vector<std::string>{"DELETE " + path_of(kind),
                                                "DELETE " + path_of(id_of(view))}));
    // The expected job is the old one minus its classification. That partial progress has to be
    // saved, or the next attempt would ask the service to delete an analysis it has already
    // confirmed as deleted.
    Job after = before;
    after.mail_kind.reset();
    EXPECT_EQ(job(key), after);
    // Suppressions belong to a finished deletion. A job that stays must not block automatic
    // requests for its mail.
    EXPECT_TRUE(held().auto_summary_suppressed.empty());
    EXPECT_EQ(on_disk(), held());

    // Now only the main analysis is deleted.
    EXPECT_EQ(done(key, "delete"), (Json{{"deleted", true}}));
    EXPECT_EQ(sent(), std::vector<std::string>{"DELETE " + path_of(id_of(view))});
    EXPECT_TRUE(held().ridge_note_jobs.empty());
}

// Walks the classification through an unreachable service, unexpected replies, a failure at the
// service and completion, comparing at each stage what a plain poll and a forced run send.
TEST_F(ActionsTest, AFailedClassificationRunsAgainOnlyUnderForce) {
    auto mail = test::sample_mail(3);
    Json view = open_job(mail);
    const Json key = view["jobKey"];
    // Completed while classification is off: nothing more to do.
    Json completed = complete(view);
    // With classification off there is nothing left to wait for after the completing poll, so the
    // wait is 2 and not the 3 of an unfinished analysis.
    EXPECT_EQ(completed["retryAfter"], 2);
    EXPECT_EQ(sent(), std::vector<std::string>{"GET " + path_of(id_of(view))});
    // Forcing a job that has no classification is not an error: the view comes back and nothing is
    // sent. Creating one is left to "classify", which needs the mail, since the payload is built
    // from it.
    EXPECT_EQ(done(key, "kind_retry")["retryAfter"], 2);
    EXPECT_EQ(refused(key, "classify", codec::write_value(mail)),
              "Die KI-Einstufung ist ausgeschaltet.");
    switch_classification(true);
    EXPECT_EQ(done(key, "kind_retry")["retryAfter"], 2);  // still no classification
    EXPECT_TRUE(sent().empty());

    // The creation request cannot reach the service.
    auto port = test::free_port();
    ASSERT_TRUE(port.ok());
    KbSeams nobody = fake_->seams();
    nobody.connect_to->port = *port;
    // Called directly because done() always uses the fake's own address, and this call has to go
    // to the port where nobody listens.
    auto failed = kb_analysis_action(key.get<std::string>(), "classify", codec::write_value(mail),
                                     state_, nobody);
    ASSERT_TRUE(failed.ok()) << failed.error();
    // A failed classification does not fail the action. The call succeeds, the view carries the
    // error, and the wait rises to 60.
    EXPECT_EQ((*failed)["retryAfter"], 60);
    EXPECT_EQ((*failed)["mailKind"]["status"], "failed");
    EXPECT_EQ((*failed)["mailKind"]["error"], kUnreachable);
    records::Classification stored = *job(key).mail_kind;
    // Submitted stays true although no reply came, since the sender cannot know whether the
    // service received the request. Keeping the payload lets a forced run repeat exactly that
    // request under the same key.
    EXPECT_TRUE(stored.submitted);
    EXPECT_TRUE(stored.pending_payload);
    EXPECT_FALSE(stored.analysis);
    EXPECT_EQ(stored.error, kUnreachable);
    EXPECT_EQ(on_disk(), held());
    const records::Classification after_failure = stored;

    // No longer pending: a poll sends nothing; and with no id to delete, the deletion waits.
    EXPECT_EQ(done(key, "poll")["retryAfter"], 2);
    EXPECT_EQ(refused(key, "delete"),
              "Ridgenote hat die Einstufung noch nicht bestätigt. Bitte die Einstufung zuerst "
              "erneut abfragen oder wiederholen und anschließend beide Analysen löschen.");
    EXPECT_TRUE(sent().empty());
    // The refused deletion must change nothing, above all not the key and payload that the forced
    // run below depends on.
    EXPECT_EQ(*job(key).mail_kind, after_failure);

    // Forced without an analysis: the creation again, under the same key and body.
    Json retried = done(key, "kind_retry");
    // Taken before sent() empties the log, because header and body of the request are compared as
    // well.
    auto seen = fake_->requests();
    ASSERT_EQ(sent(), std::vector<std::string>{"POST /api/mail/analyze"});
    EXPECT_EQ(seen.back().header("Idempotency-Key"), after_failure.idempotency_key);
    EXPECT_EQ(Json::parse(seen.back().body), *after_failure.pending_payload);
    EXPECT_EQ(retried["retryAfter"], 5);
    EXPECT_EQ(retried["mailKind"]["status"], "queued");
    stored = *job(key).mail_kind;
    EXPECT_FALSE(stored.error);
    // Once the service has answered with an id the payload has served its purpose and is dropped.
    // From here on a forced run works with the id.
    EXPECT_FALSE(stored.pending_payload);
    const std::string kind = kind_id(key);

    // A reply for the mail's own message id, or with a user category, is kept as the error.
    Json own = *fake_->analysis(kind);
    own["messageId"] = mail.stable_id;
    Json user_category = *fake_->analysis(kind);
    user_category["status"] = "completed";
    user_category["result"] = kind_result("rechnung");
    for (const Json& reply : {own, user_category}) {
        fake_->script({.status = 200, .body = reply.dump()});
        Json view_after = done(key, "kind_retry");
        EXPECT_EQ(sent(), std::vector<std::string>{"GET " + path_of(kind)});
        EXPECT_EQ(view_after["retryAfter"], 60);
        EXPECT_EQ(job(key).mail_kind->error, kUnexpected);
        // Only the error is stored from a bad reply. The last good analysis stays queued, which is
        // why the next round of the loop sends a GET again.
        EXPECT_EQ((*job(key).mail_kind->analysis)["status"], "queued");
    }

    // Forced on a queued classification: a poll; on a failed one: the retry.
    fake_->set_analysis(kind, "failed");
    Json polled = done(key, "kind_retry");
    EXPECT_EQ(sent(), std::vector<std::string>{"GET " + path_of(kind)});
    EXPECT_EQ(polled["mailKind"]["status"], "failed");
    // The first valid reply clears the error left by the two bad ones. That the analysis itself
    // reports "failed" is a status and not an error of the exchange.
    EXPECT_FALSE(job(key).mail_kind->error);
    EXPECT_EQ(done(key, "poll")["retryAfter"], 2);  // failed at the service: not pending
    EXPECT_TRUE(sent().empty());
    Json again = done(key, "kind_retry");
    EXPECT_EQ(sent(), std::vector<std::string>{"POST " + path_of(kind) + "/retry"});
    EXPECT_EQ(again["mailKind"]["status"], "queued");

    // Completed: nothing is sent any more, forced or not.
    fake_->set_analysis(kind, "completed", kind_result("process"));
    // The stored copy is still queued, so this forced run is a poll and learns of the completion.
    // The loop below then starts from a completed copy and has nothing to ask.
    EXPECT_EQ(done(key, "kind_retry")["mailKind"]["kind"], "process");
    sent();
    for (const char* operation : {"kind_retry", "poll"}) {
        Json quiet = done(key, operation);
        EXPECT_EQ(quiet["retryAfter"], 2) << operation;
        EXPECT_EQ(quiet["mailKind"]["status"], "completed") << operation;
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(on_disk(), held());
}

// Covers who may be classified by hand, which payloads are refused, and the exact body that goes
// out for an accepted one.
TEST_F(ActionsTest, Classify) {
    // The fallback category here and the thread below are set so that the exact comparison of the
    // body shows neither of them being sent with the classification.
    settings_.fallback_category_id = "termin";
    profile();
    auto mail = test::sample_mail(4);
    mail.thread = {{"kunde@beispiel.de", "Vorher", std::nullopt}};
    Json view = open_job(mail);
    const Json key = view["jobKey"];
    // Opened before the switch goes on, so that neither job gets a classification at submission.
    // This second one stays queued and serves the refusal for an unfinished main analysis.
    Json open = open_job(test::sample_mail(5));
    switch_classification(true);
    EXPECT_EQ(refused(open["jobKey"], "classify", codec::write_value(test::sample_mail(5))),
              "Bitte zuerst die Mailanalyse abschließen.");
    complete(view);
    sent();

    // The payload must consist of known members only; an account id added to an otherwise correct
    // mail is enough to refuse it. The next two are well formed but name another mail and another
    // account, and get a different sentence.
    Json unknown_member = codec::write_value(mail);
    unknown_member["accountId"] = account_id();
    Json other_mail = codec::write_value(test::sample_mail(6));
    Json other_account = codec::write_value(mail);
    other_account["expectedEmail"] = "ben@beispiel.de";
    const struct {
        Json payload;
        std::string sentence;
    } refusals[] = {
        {Json::object(), "Ungültige Nachricht für die Einstufung."},
        {Json("Text"), "Ungültige Nachricht für die Einstufung."},
        {unknown_member, "Ungültige Nachricht für die Einstufung."},
        {other_mail, "Die Mailzuordnung hat sich geändert. Bitte erneut öffnen."},
        {other_account, "Die Mailzuordnung hat sich geändert. Bitte erneut öffnen."},
    };
    for (const auto& r : refusals) EXPECT_EQ(refused(key, "classify", r.payload), r.sentence);
    EXPECT_TRUE(sent().empty());
    // The switch was already on when the main analysis completed, yet the poll added no
    // classification to a job opened without one. The refused payloads have not left one behind
    // either.
    EXPECT_FALSE(job(key).mail_kind);

    // The account's address in other case names the same account.
    Json payload = codec::write_value(mail);
    payload["expectedEmail"] = "Anna@Beispiel.de";
    Json classified = done(key, "classify", payload);
    auto seen = fake_->requests();
    ASSERT_EQ(sent(), std::vector<std::string>{"POST /api/mail/analyze"});
    const records::Classification kind = *job(key).mail_kind;
    EXPECT_EQ(seen.back().header("Idempotency-Key"), kind.idempotency_key);
    // The message id is a SHA-256 over a fixed prefix and the stable id, which keeps the
    // classification apart from the main analysis of the same mail. It asks for no knowledge and
    // is always excluded from it, whatever the settings say.
    const Json expected = {
        {"accountId", account_id()},
        {"messageId", platform::crypto::sha256_hex("corvalis-mail-kind-v1:" + mail.stable_id)},
        {"subject", mail.subject},
        {"from", mail.from},
        {"to", mail.to},
        {"receivedAt", mail.received_at},
        {"text", mail.text},
        {"categories",
         {{{"id", "human"},
           {"name", "Menschen-Mails"},
           {"description",
            "Persönliche Korrespondenz: Eine Person schreibt individuell an den Empfänger, stellt "
            "eine konkrete Frage, stimmt sich ab oder antwortet im Gespräch. Auch geschäftliche "
            "E-Mails und individuell geschriebene Nachrichten über eine Rechnung sind "
            "Menschen-Mails. Eine Signatur oder geschäftlicher Betreff allein macht daraus keine "
            "Prozess-Mail. Bei unklarer Zuordnung keine Kategorie vergeben."}},
          {{"id", "process"},
           {"name", "Prozess-Mails"},
           {"description",
            "Automatische oder standardisierte Ablaufnachrichten: Bestell-/Terminbestätigungen, "
            "automatisch versandte Rechnungen, Versandmeldungen, Ticketsystem-Status, "
            "Sicherheitscodes, Systemberichte, Newsletter und Serienwerbung. Entscheidend ist der "
            "standardisierte Versandzweck, nicht allein der Absendername oder ein "
            "Rechnungsbezug. Bei unklarer Zuordnung keine Kategorie vergeben."}}}},
        {"replyStyle", "neutral"},
        {"useKnowledge", false},
        {"language", "de"},
        {"excludeFromKnowledge", true}};
    // Compared as text, so an additional, missing or altered member fails the test.
    EXPECT_EQ(seen.back().body, expected.dump());
    EXPECT_EQ(classified["mailKind"]["status"], "queued");
    EXPECT_EQ(classified["retryAfter"], 5);
    EXPECT_TRUE(kind.submitted);
    EXPECT_EQ(on_disk(), held());

    // A second "classify" makes nothing new: the classification is polled.
    done(key, "classify", payload);
    EXPECT_EQ(sent(), std::vector<std::string>{"GET " + path_of(kind_id(key))});
    EXPECT_EQ(job(key).mail_kind->idempotency_key, kind.idempotency_key);
    // Two main analyses and one classification. A fourth would mean that the repeated "classify"
    // had created another.
    EXPECT_EQ(fake_->analysis_count(), 3u);
}

// Feedback on a classification needs a completed one and takes exactly one member, categoryId,
// holding one of its own categories or null.
TEST_F(ActionsTest, KindFeedback) {
    Json view = open_job(test::sample_mail(7));
    const Json key = view["jobKey"];
    complete(view);
    EXPECT_EQ(refused(key, "kind_feedback", {{"categoryId", "human"}}),
              "Noch keine Einstufung vorhanden.");
    switch_classification(true);
    done(key, "classify", codec::write_value(test::sample_mail(7)));
    const std::string kind = kind_id(key);
    EXPECT_EQ(refused(key, "kind_feedback", {{"categoryId", "human"}}),
              "Feedback benötigt eine abgeschlossene Analyse und mindestens eine Korrektur.");
    fake_->set_analysis(kind, "completed", kind_result("process"));
    EXPECT_EQ(done(key, "poll")["mailKind"]["kind"], "process");
    sent();
    const Job before = job(key);

    // An empty object, an additional member, another member name and an array all break the rule
    // of one categoryId. "rechnung" has the right form but is a category of the main analysis, so
    // it gets its own sentence.
    const struct {
        Json payload;
        std::string sentence;
    } refusals[] = {
        {Json::object(), "Bitte genau eine Einstufung zurückmelden."},
        {Json{{"categoryId", "human"}, {"replyDraft", "x"}},
         "Bitte genau eine Einstufung zurückmelden."},
        {Json{{"kind", "human"}}, "Bitte genau eine Einstufung zurückmelden."},
        {Json::array({"human"}), "Bitte genau eine Einstufung zurückmelden."},
        {Json{{"categoryId", "rechnung"}},
         "Die Kategorie gehört nicht zur ursprünglichen Analyse."},
    };
    for (const auto& r : refusals) EXPECT_EQ(refused(key, "kind_feedback", r.payload), r.sentence);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(job(key), before);

    // A correction to null: no kind, but corrected.
    Json corrected = done(key, "kind_feedback", {{"categoryId", nullptr}});
    auto seen = fake_->requests();
    ASSERT_EQ(sent(), std::vector<std::string>{"POST " + path_of(kind) + "/feedback"});
    EXPECT_EQ(seen.back().body, R"({"categoryId":null})");
    // The whole view is compared because a null kind alone would look like a classification
    // without a result; "corrected" is what tells the two apart.
    EXPECT_EQ(corrected["mailKind"], (Json{{"status", "completed"},
                                           {"kind", nullptr},
                                           {"reason", nullptr},
                                           {"error", nullptr},
                                           {"corrected", true}}));
    EXPECT_EQ(corrected["retryAfter"], 2);
    EXPECT_EQ((*job(key).mail_kind->analysis)["feedback"], (Json{{"categoryId", nullptr}}));
    EXPECT_EQ(on_disk(), held());

    // The switch does not stop a correction.
    switch_classification(false);
    EXPECT_EQ(done(key, "kind_feedback", {{"categoryId", "human"}})["mailKind"]["kind"], "human");
}

// The job has no classification, so each request in the log belongs to the main analysis. Refusals
// come first, then a failure with retry, then feedback and knowledge.
TEST_F(ActionsTest, PollRetryFeedbackAndKnowledgeOfTheMainAnalysis) {
    Json view = open_job(test::sample_mail(8));
    const Json key = view["jobKey"];
    const std::string path = path_of(id_of(view));

    Json polled = done(key, "poll");
    EXPECT_EQ(sent(), std::vector<std::string>{"GET " + path});
    EXPECT_EQ(polled["retryAfter"], 3);
    EXPECT_EQ(refused(key, "poll", {{"x", 1}}), "Unerlaubtes Feld für diese Aktion.");
    EXPECT_EQ(refused(key, "retry"), "Nur fehlgeschlagene Analysen können wiederholt werden.");
    EXPECT_EQ(refused(key, "feedback", {{"categoryId", "termin"}}),
              "Feedback benötigt eine abgeschlossene Analyse und mindestens eine Korrektur.");
    // Operation names are matched exactly, so a capital letter makes the name unknown.
    EXPECT_EQ(refused(key, "Poll"), "Unbekannte Ridgenote-Aktion.");
    EXPECT_EQ(refused(Json("0"), "poll"), kNotFound);
    EXPECT_TRUE(sent().empty());

    // Failed at the service and retried: the job was sent excluded, so the retry may go.
    fake_->set_analysis(id_of(view), "failed");
    EXPECT_EQ(done(key, "poll")["analysis"]["status"], "failed");
    Json retried = done(key, "retry");
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + path, "POST " + path + "/retry"}));
    EXPECT_EQ(retried["analysis"]["status"], "queued");

    complete(view);
    sent();
    const Json correction = {{"categoryId", "termin"}, {"replyDraft", "Vielen Dank!"}};
    Json corrected = done(key, "feedback", correction);
    auto seen = fake_->requests();
    ASSERT_EQ(sent(), std::vector<std::string>{"POST " + path + "/feedback"});
    EXPECT_EQ(seen.back().body, correction.dump());
    EXPECT_EQ(corrected["analysis"]["feedback"], correction);
    // The stored analysis takes over the service's answer including the feedback, so the view
    // returned and the job must agree.
    EXPECT_EQ(job(key).analysis, corrected["analysis"]);
    EXPECT_EQ(on_disk(), held());

    // The same answer again stores nothing: no profile file is written.
    fs::remove(app_store::credentials_path(state_));
    EXPECT_EQ(done(key, "feedback", correction), corrected);
    EXPECT_EQ(sent(), std::vector<std::string>{"POST " + path + "/feedback"});
    EXPECT_FALSE(fs::exists(app_store::credentials_path(state_)));

    // Knowledge storage is off for these settings, so no knowledge leaves for this mail.
    EXPECT_EQ(refused(key, "knowledge", {{"mode", "summary"}}),
              "Diese Mail ist dauerhaft von der Wissensübernahme ausgeschlossen.");
    EXPECT_TRUE(sent().empty());
}

// The archive lock has three sources here: the job's own flag, the profile's list of exclusions
// and what the service allows for the key. Each is varied alone.
TEST_F(ActionsTest, KnowledgeAndRetryFollowTheArchiveLock) {
    settings_.knowledge_storage = true;
    profile();
    auto open_mail = test::sample_mail(9);
    // Storage has to be on in the settings and the mail itself open; with either missing the job
    // would be excluded and "knowledge" refused from the start.
    open_mail.exclude_from_knowledge = false;
    Json view = open_job(open_mail);
    const Json key = view["jobKey"];
    ASSERT_EQ(view["excludeFromKnowledge"], false);
    complete(view);
    sent();

    // The version is optional, as the next call shows, but when given it must not be blank.
    EXPECT_EQ(refused(key, "knowledge", {{"mode", "summary"}, {"expectedVersion", " "}}),
              "Bitte eine gültige Dokumentversion eingeben.");
    Json taken = done(key, "knowledge", {{"mode", "summary"}});
    EXPECT_EQ(sent(), std::vector<std::string>{"POST " + path_of(id_of(view)) + "/knowledge"});
    EXPECT_EQ(taken["analysis"]["knowledge"], (Json{{"mode", "summary"}}));

    // Listed in the exclusions: refused although the job itself is not excluded.
    change([&](records::Data& d) {
        // The list is keyed by account and stable id, apart from the job. It wins over the job's
        // flag, which stays false.
        d.knowledge_exclusions.insert(exclusion_key(account_id(), open_mail.stable_id));
    });
    EXPECT_EQ(refused(key, "knowledge", {{"mode", "full"}}),
              "Diese Mail ist dauerhaft von der Wissensübernahme ausgeschlossen.");
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(job(key).exclude_from_knowledge);

    // A failed analysis made without the exclusion, while the service no longer allows the
    // export: the retry is refused; the same job with the exclusion is retried.
    auto second = test::sample_mail(10);
    second.exclude_from_knowledge = false;
    Json failed = open_job(second);
    fake_->set_analysis(id_of(failed), "failed");
    done(failed["jobKey"], "poll");
    sent();
    change([&](records::Data& d) {
        // Capabilities are cached per key, and the old key's entry still says that knowledge is
        // allowed. A new key forces the fake to be asked again.
        d.ridge_note->api_key = platform::crypto::SecretString(test::mail_key(fresh_key_number()));
    });
    fake_->set_capabilities(
        {{"apiVersion", "1"}, {"kind", "personal"}, {"knowledgeAllowed", false}});
    EXPECT_EQ(refused(failed["jobKey"], "retry"),
              "Diese ältere Analyse entstand ohne Archiv-Sperre. Bitte eine neue Analyse mit "
              "aktiviertem Ausschluss erstellen.");
    EXPECT_TRUE(sent().empty());
    // This job was opened last, so it is at the back of the list. Only its flag changes, which
    // shows that the flag alone decides between refusal and retry.
    change([](records::Data& d) { d.ridge_note_jobs.back().exclude_from_knowledge = true; });
    EXPECT_EQ(done(failed["jobKey"], "retry")["analysis"]["status"], "queued");
    EXPECT_EQ(sent(), std::vector<std::string>{"POST " + path_of(id_of(failed)) + "/retry"});
}

// Deletion has to keep working with the AI functions off, so that stored analyses can still be
// removed. The later part checks in which order the other refusals apply.
TEST_F(ActionsTest, WithTheAIFunctionsOffOnlyDeleteWorks) {
    Json view = open_job(test::sample_mail(11));
    const Json key = view["jobKey"];
    change([](records::Data& d) { d.ai_disabled = true; });
    // The payload is left empty although several of these would refuse an empty one with a
    // sentence of their own. Getting the switch's sentence each time shows that the switch is
    // checked first.
    for (const char* operation :
         {"poll", "retry", "feedback", "knowledge", "classify", "kind_retry", "kind_feedback"})
        EXPECT_EQ(refused(key, operation), "KI-Funktionen sind ausgeschaltet.") << operation;
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(done(key, "delete"), (Json{{"deleted", true}}));
    EXPECT_EQ(sent(), std::vector<std::string>{"DELETE " + path_of(id_of(view))});
    EXPECT_TRUE(held().ridge_note_jobs.empty());

    // The knowledge lock is waited for after the switch; an unusable one is reported.
    change([](records::Data& d) { d.ai_disabled = false; });
    Json other = open_job(test::sample_mail(12));
    // The copy gets a knowledge lock of its own, so making that lock unusable leaves state_ free
    // for the steps that follow.
    app::AppState busy = state_;
    busy.kb_lock = std::make_shared<platform::AreaLock<>>();
    busy.kb_lock->lock()->fail();
    EXPECT_EQ(kb_analysis_action(other["jobKey"].get<std::string>(), "poll", Json::object(), busy,
                                 fake_->seams())
                  .error(),
              "Ridgenote ist beschäftigt.");
    // A job not yet confirmed by the service has nothing to act on.
    change([](records::Data& d) { d.ridge_note_jobs.back().analysis.reset(); });
    EXPECT_EQ(refused(other["jobKey"], "poll"),
              "Die Analyse wurde noch nicht vom Server bestätigt.");
    EXPECT_TRUE(sent().empty());

    // A locked store is met by the checks before the job lookup.
    **state_.store->lock() = nullptr;
    EXPECT_EQ(refused(other["jobKey"], "poll"), "KI-Funktionen sind ausgeschaltet.");
    // Deletion does not check the AI switch, so with the store locked it gets as far as the
    // missing service settings.
    EXPECT_EQ(refused(other["jobKey"], "delete"), "Bitte Ridgenote zuerst einrichten.");
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace quill::ridgenote_service
