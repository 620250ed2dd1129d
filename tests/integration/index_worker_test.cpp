// The index worker's passes and the semantic request against Dovecot and the fake knowledge
// service, on a fixed monotonic clock: one message per account per pass in ascending account-id
// order, the 60-second pause and its end by "enqueue", the permanent failures, the unchanged
// message, the skip while a search holds the index, and mail found by "search"; end to end, a
// mail delivered to Dovecot goes through the pass's knowledge feeders into the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/index_worker.hpp"
#include "assistant/semantic.hpp"
#include "assistant/semantic_search.hpp"
#include "profile/account_id.hpp"
#include "support/dovecot_peer.hpp"
#include "support/fake_ridgenote.hpp"
#include "support/ridgenote_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quill::index_worker {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using semantic_search::semantic_dispatch;
using test::DovecotPeer;
using test::FakeRidgenote;

// The same key is given to the fake service at its start and to the profile's settings in SetUp,
// so the embedding requests are accepted. A test that needs a foreign key takes test::mail_key(8).
const std::string kKey = test::mail_key(7);
const std::string gone = "Diese Nachricht ist nicht mehr vorhanden.";
const std::string folder_changed =
    "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.";

// The Message-ID is a hash of the subject, so two deliveries with the same subject carry the same
// Message-ID; the test of the unchanged message needs this. Mails meant to be distinct therefore
// need distinct subjects. The body gets a closing CRLF, which comes back at the end of the
// expected embedding texts.
std::string message(const std::string& subject, const std::string& body) {
    return "From: Bernd <bernd@example.test>\r\nTo: someone@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMessage-ID: <" +
           std::to_string(std::hash<std::string>{}(subject)) +
           "@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

class IndexWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dovecot = DovecotPeer::start({.users = {{"alice@example.test", "alice-secret"},
                                                     {"bob@example.test", "bob-secret"}}});
        ASSERT_TRUE(dovecot.ok()) << dovecot.error();
        dovecot_ = std::move(dovecot).value();
        auto fake = FakeRidgenote::start({.keys = {kKey}});
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        auto dir = test::TempDir::create("quill-index-worker");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());

        state_ = app::create_app_state(dir_->path());
        records::Data data;
        // Both accounts start from the same Dovecot settings and differ in name and password. They
        // are stored under account_id_for_email, the function account() uses as well, so the
        // copies made there point at existing entries.
        for (std::size_t n = 0; n < 2; ++n) {
            records::AccountConfig account = test::account_of(*dovecot_);
            account.email = account.username = dovecot_->user(n).name;
            account.password = platform::crypto::SecretString(dovecot_->user(n).password);
            data.accounts.emplace(app_store::account_id_for_email(account.email), account);
        }
        data.ridge_note = test::kb_settings(kKey);
        test::put_profile(state_, std::move(data));

        seams_.kb = fake_->seams();
        seams_.mail.imap = test::seams_for(*dovecot_);
        // The clock reads now_ at each call, so a test moves time by adding to now_, also for
        // feeders that were built earlier from a copy of these seams. Nothing else lets time pass:
        // without such an addition, two passes happen at the same instant.
        seams_.steady_now = [this] { return now_; };
        now_ = std::chrono::steady_clock::now() + 1h;
    }

    std::string user(std::size_t n) const { return dovecot_->user(n).name; }
    // The copy differs in its account id alone and works on the same profile and index as state_.
    // That is why mail queued through a copy is seen by a pass run on state_.
    app::AppState account(std::size_t n) const {
        app::AppState copy = state_;
        copy.account_id = app_store::account_id_for_email(user(n));
        return copy;
    }
    // The users in ascending order of their account ids.
    std::vector<std::size_t> by_account_id() const {
        // Account ids need not sort like the addresses, so the expected order is computed and not
        // written down as 0, 1.
        std::vector<std::size_t> order{0, 1};
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return app_store::account_id_for_email(user(a)) <
                   app_store::account_id_for_email(user(b));
        });
        return order;
    }

    std::string validity(std::size_t n, const std::string& folder = "INBOX") {
        auto out = dovecot_->doveadm(
            {"-f", "flow", "mailbox", "status", "-u", user(n), "uidvalidity", folder});
        EXPECT_TRUE(out.ok()) << (out ? "" : out.error());
        // A failed call has been recorded as a test failure by now; the "0" merely lets the helper
        // return.
        if (!out) return "0";
        const auto at = out->out.find("uidvalidity=");
        std::string digits;
        // 12 is the length of "uidvalidity=", so reading starts at the first digit and ends at the
        // first other character: "uidvalidity=1741" gives "1741".
        for (std::size_t i = at + 12; i < out->out.size() && std::isdigit(out->out[i]); ++i)
            digits += out->out[i];
        return digits;
    }
    // Delivers a message to the user's INBOX and answers its id.
    std::string deliver(std::size_t n, const std::string& subject, const std::string& body,
                        const std::string& folder = "INBOX") {
        auto uid = dovecot_->add_message(user(n), folder, message(subject, body));
        EXPECT_TRUE(uid.ok()) << (uid ? "" : uid.error());
        // The id has the form UIDVALIDITY:UID, for example "1741:3" for UID 3 in a folder whose
        // UIDVALIDITY is 1741. If the delivery failed, the UID part is 0 and the test is already
        // marked as failed.
        return validity(n, folder) + ":" + std::to_string(uid ? *uid : 0);
    }

    // Hands back the raw result, so that a test can compare the text of a refusal; ok() is the
    // variant for requests that have to succeed.
    Result<Json> request(std::size_t n, std::string_view operation, const Json& payload = {}) {
        return semantic_dispatch(account(n), operation, payload, seams_);
    }
    Json ok(std::size_t n, std::string_view operation, const Json& payload = {}) {
        auto r = request(n, operation, payload);
        EXPECT_TRUE(r.ok()) << operation << ": " << (r ? "" : r.error());
        return r ? std::move(r).value() : Json();
    }
    // This only fills the queue in the profile. No embedding is requested until a pass runs.
    void enqueue(std::size_t n, const std::vector<std::string>& ids,
                 const std::string& folder = "INBOX") {
        ok(n, "enqueue", {{"folder", folder}, {"ids", ids}});
    }
    // With empty feeders the pass is reduced to working off the queue, so the request counts in
    // these tests come from indexing alone. The end-to-end test passes real feeders instead.
    void pass() { run_index_worker_pass(state_, Feeders{}, seams_); }

    // The texts of the embedding requests since the last call, in order.
    std::vector<std::string> embedded() {
        std::vector<std::string> texts;
        // Requests to other paths are skipped, and the "input" arrays of several requests are
        // joined into one list. The result therefore counts texts, not requests, and it includes
        // the text of a request that was answered with an error.
        for (const auto& r : fake_->requests()) {
            if (r.target != "/api/mail/embeddings") continue;
            const Json body = Json::parse(r.body);
            for (const Json& text : body.at("input")) texts.push_back(text);
        }
        // Clearing drops the whole request log, not just the embeddings. A test also calls
        // embedded() without using the result when it wants to start counting afresh.
        fake_->clear_requests();
        return texts;
    }
    records::Data profile() { return test::held_profile(state_); }
    // The lock is a temporary that ends with this statement, after the text has been copied. A
    // lock that lived on would make the next pass skip every account.
    std::optional<std::string> last_error() { return (*state_.semantic_state->lock())->last_error; }

    // Members are destroyed from the last to the first: the seams and the state go before the
    // directory they work in, and the two peers go last.
    std::unique_ptr<DovecotPeer> dovecot_;
    std::unique_ptr<FakeRidgenote> fake_;
    std::optional<test::TempDir> dir_;
    app::AppState state_;
    semantic_search::SemanticSeams seams_;
    std::chrono::steady_clock::time_point now_;
};

TEST_F(IndexWorker, OnePassIndexesOneMessagePerAccountInAscendingAccountIdOrder) {
    const auto order = by_account_id();
    // Mail is queued in user order, whereas the expectation below uses the order of the account
    // ids. The test thus shows that the worker sorts and does not follow the queue.
    for (std::size_t n : {0u, 1u}) {
        enqueue(n, {deliver(n, "Erste von " + user(n), "Hallo"),
                    deliver(n, "Zweite von " + user(n), "Noch einmal")});
        EXPECT_EQ(ok(n, "status")["pending"], 2);
    }
    pass();
    // One text per account, and in each case the mail queued first. The text is the subject line
    // with "Betreff: " in front, a newline and the body.
    EXPECT_EQ(embedded(),
              (std::vector<std::string>{"Betreff: Erste von " + user(order[0]) + "\nHallo\r\n",
                                        "Betreff: Erste von " + user(order[1]) + "\nHallo\r\n"}));
    for (std::size_t n : {0u, 1u}) {
        const Json status = ok(n, "status");
        EXPECT_EQ(status["indexed"], 1) << status;
        EXPECT_EQ(status["pending"], 1) << status;
        EXPECT_EQ(status["failed"], 0) << status;
        EXPECT_EQ(status["error"], nullptr) << status;
    }
    pass();
    // The second pass takes the remaining mail of each account, which makes two texts again and
    // leaves the queue empty.
    EXPECT_EQ(embedded().size(), 2u);
    EXPECT_EQ(ok(0, "status")["indexed"], 2);
    EXPECT_TRUE(profile().embedding_pending.empty());

    // Found by meaning, in the searching account only.
    const Json found = ok(0, "search", {{"query", "zweite noch einmal"}});
    ASSERT_FALSE(found["hits"].empty()) << found;
    EXPECT_EQ(found["hits"][0]["subject"], "Zweite von " + user(0));
    EXPECT_EQ(found["hits"][0]["folder"], "INBOX");
    // Both mailboxes hold a "Zweite von" mail with the same body, so a search across accounts
    // would bring up the other user's mail here.
    for (const Json& hit : found["hits"]) EXPECT_NE(hit["subject"], "Zweite von " + user(1));
}

TEST_F(IndexWorker, ATransientFailurePausesAllIndexingFor60SecondsAndEnqueueEndsThePause) {
    for (std::size_t n : {0u, 1u})
        enqueue(n, {deliver(n, "Angebot", "Preise"), deliver(n, "Termin", "Dienstag")});
    // One scripted answer is enough: the first embedding request of the pass takes it, and later
    // ones get the fake's normal answers.
    fake_->script({.status = 503, .body = "{}"});
    pass();
    // The first account's failure ends the turn of the second as well.
    EXPECT_EQ(embedded().size(), 1u);
    ASSERT_TRUE(last_error());
    EXPECT_EQ(last_error()->rfind("Ridgenote-Embeddings: ", 0), 0u) << *last_error();
    EXPECT_EQ(ok(0, "status")["error"], *last_error());
    // Two mails in each of two accounts: the failed task stays in the queue with the three that
    // were not tried.
    EXPECT_EQ(profile().embedding_pending.size(), 4u);

    // 59 seconds after the failure the pause still holds; the one second added below makes it 60,
    // and that pass works again.
    now_ += 59s;
    pass();
    EXPECT_TRUE(embedded().empty());
    now_ += 1s;
    pass();
    // One mail per account went through, so the queue falls from 4 to 2 and the success clears the
    // stored error.
    EXPECT_EQ(embedded().size(), 2u);
    EXPECT_FALSE(last_error());
    EXPECT_EQ(profile().embedding_pending.size(), 2u);

    // Queueing mail, even mail already queued, lets the worker retry at once.
    fake_->script({.status = 503, .body = "{}"});
    pass();
    EXPECT_TRUE(last_error());
    // The second mailbox's own task: the two INBOXes need not share their UIDVALIDITY.
    const std::vector<records::Task> queued = profile().embedding_pending;
    const auto own = std::find_if(queued.begin(), queued.end(),
                                  [&](const records::Task& task) { return task.email == user(1); });
    ASSERT_NE(own, queued.end());
    // The clock has not moved since the failure, so the pause would still be running. The pause
    // covers all accounts, and the enqueue of one account ends it for all of them.
    const Json status = ok(1, "enqueue", {{"folder", "INBOX"}, {"ids", {own->id}}});
    EXPECT_EQ(status["error"], nullptr) << status;
    EXPECT_EQ(profile().embedding_pending.size(), 2u) << "queued already";
    // Drops the text of the failed request, so that the next count shows the new pass alone.
    embedded();
    pass();
    EXPECT_EQ(embedded().size(), 2u);
    EXPECT_TRUE(profile().embedding_pending.empty());
}

TEST_F(IndexWorker, TasksThatCanNeverSucceedMoveToTheFailures) {
    const std::string expunged = deliver(0, "Weg", "Gleich gelöscht");
    // Empties the INBOX before the next mail is delivered, so the first id names a UID that no
    // longer exists while the folder's UIDVALIDITY is still right.
    auto out = dovecot_->doveadm({"expunge", "-u", user(0), "mailbox", "INBOX", "all"});
    ASSERT_TRUE(out.ok()) << out.error();
    const std::string kept = deliver(0, "Bleibt", "Da");
    // The folder's UIDVALIDITY in the id is an older one, as after the folder was made anew.
    const std::string old_folder =
        std::to_string(std::stoul(validity(0)) - 1) + ":" + kept.substr(kept.find(':') + 1);
    enqueue(0, {expunged, old_folder, "kaputt"});

    // One task per account and pass, so three tasks need three passes. The clock stands still
    // meanwhile, which shows that a permanent failure does not start the 60-second pause.
    for (int n = 0; n < 3; ++n) pass();
    EXPECT_TRUE(embedded().empty());
    const records::Data data = profile();
    EXPECT_TRUE(data.embedding_pending.empty());
    ASSERT_EQ(data.embedding_failures.size(), 3u);
    // The failures are listed in the order in which the tasks were queued and worked off.
    EXPECT_EQ(data.embedding_failures[0].task.id, expunged);
    EXPECT_EQ(data.embedding_failures[0].error, gone);
    EXPECT_EQ(data.embedding_failures[1].task.id, old_folder);
    EXPECT_EQ(data.embedding_failures[1].error, folder_changed);
    EXPECT_EQ(data.embedding_failures[2].error, "Ungültige Nachrichten-ID.");
    // last_error holds the text of the latest failure, here that of the third task.
    EXPECT_EQ(last_error(), "Ungültige Nachrichten-ID.");
    EXPECT_EQ(ok(0, "status")["failed"], 3);
    EXPECT_EQ(ok(1, "status")["failed"], 0);

    // Queueing the same message again clears its failure.
    enqueue(0, {expunged});
    EXPECT_EQ(profile().embedding_failures.size(), 2u);
}

TEST_F(IndexWorker, AnUnchangedMessageSendsNoEmbeddingRequestAndTakesItsNewPlace) {
    const std::string id = deliver(0, "Rechnung", "Bitte zahlen");
    enqueue(0, {id});
    pass();
    EXPECT_EQ(embedded().size(), 1u);
    // The same message in another folder: same stable id, same content.
    const std::string archived = deliver(0, "Rechnung", "Bitte zahlen", "Archive");
    enqueue(0, {archived}, "Archive");
    pass();
    EXPECT_TRUE(embedded().empty());
    EXPECT_TRUE(profile().embedding_pending.empty());
    const Json found = ok(0, "search", {{"query", "Rechnung"}});
    // One hit and not two: the existing entry was moved to the new folder and id, and no second
    // one was added.
    ASSERT_EQ(found["hits"].size(), 1u) << found;
    EXPECT_EQ(found["hits"][0]["folder"], "Archive");
    EXPECT_EQ(found["hits"][0]["id"], archived);
}

TEST_F(IndexWorker, ChangesWhileTheEmbeddingsAreRequestedEndTheAttemptWithoutTouchingTheIndex) {
    // A new key during the request: the vectors belong to the old one.
    enqueue(0, {deliver(0, "Angebot", "Preise")});
    // The hook runs while the worker waits for its answer, after the request has gone out with the
    // old key. The vectors come back in good order, yet they must be thrown away.
    fake_->on_embeddings([this] {
        records::Data changed = profile();
        changed.ridge_note = test::kb_settings(test::mail_key(8));
        test::put_profile(state_, changed);
    });
    pass();
    // The hook stays in place until it is replaced, so it is taken out before the profile is set
    // up for the second half.
    fake_->on_embeddings({});
    EXPECT_EQ(last_error(), "Die Kontokonfiguration hat sich geändert.");
    // No index file exists at all, as this was the first mail and nothing was written for it. The
    // task stays queued for a later attempt.
    EXPECT_FALSE(std::filesystem::exists(semantic::search_index_path(state_)));
    EXPECT_EQ(profile().embedding_pending.size(), 1u);

    // AI switched off between two batches: a body of about 20 texts needs two requests.
    records::Data reset = profile();
    reset.ridge_note = test::kb_settings(kKey);
    reset.embedding_pending.clear();
    test::put_profile(state_, reset);
    std::string body;
    // Numbered words, "Wort0 Wort1 Wort2 " and so on, until the body has at least 70,000 bytes;
    // that is too much for a single request.
    for (int n = 0; body.size() < 70'000; ++n) body += "Wort" + std::to_string(n) + " ";
    enqueue(0, {deliver(0, "Lang", body)});
    embedded();
    now_ += 60s;
    fake_->on_embeddings([this] {
        records::Data off = profile();
        off.ai_disabled = true;
        test::put_profile(state_, off);
    });
    pass();
    fake_->on_embeddings({});
    // The first request carried 16 texts. The switch was turned off while it was being answered,
    // so the second request was not sent and the 16 vectors were not stored.
    EXPECT_EQ(embedded().size(), 16u);
    EXPECT_EQ(last_error(), "KI-Funktionen sind ausgeschaltet.");
    EXPECT_FALSE(std::filesystem::exists(semantic::search_index_path(state_)));
}

TEST_F(IndexWorker, WhileASearchHoldsTheIndexThePassSkipsEveryAccount) {
    for (std::size_t n : {0u, 1u}) enqueue(n, {deliver(n, "Angebot", "Preise")});
    {
        // The lock is held by the very thread that runs the pass. A pass that waited for the lock
        // would hang here, so it has to try and give up.
        auto held = state_.semantic_state->lock();
        pass();
    }
    EXPECT_TRUE(embedded().empty());
    // Skipping leaves the tasks as they were and starts no pause: the next pass, at the same time
    // on the clock, indexes both.
    EXPECT_EQ(profile().embedding_pending.size(), 2u);
    pass();
    EXPECT_EQ(embedded().size(), 2u);
}

TEST_F(IndexWorker, TheRequestsChecksBeforeAnythingGoesOut) {
    // An empty index is answered without the service.
    fake_->clear_requests();
    auto empty = request(0, "search", {{"query", "Angebot"}});
    EXPECT_EQ(empty.error().rfind("Noch keine Mails im semantischen Suchindex.", 0), 0u);
    EXPECT_TRUE(fake_->requests().empty());

    // With a mail in the index, the searches below get past the answer for an empty index and
    // reach the check of the query.
    enqueue(0, {deliver(0, "Angebot", "Preise")});
    pass();
    embedded();
    // One character more than the 3,800 allowed. The accepted query further down has exactly
    // 3,800, one space and 3,799 letters, and goes out with its leading space.
    const std::string too_long(3'801, 'a');
    const std::string bad_query = "Bitte einen Suchtext mit höchstens 3.800 Zeichen eingeben.";
    EXPECT_EQ(request(0, "search", {{"query", too_long}}).error(), bad_query);
    EXPECT_EQ(request(0, "search", {{"query", "   "}}).error(), bad_query);
    EXPECT_TRUE(embedded().empty());
    EXPECT_TRUE(request(0, "search", {{"query", " " + std::string(3'799, 'a')}}).ok());
    EXPECT_EQ(embedded(), std::vector<std::string>{" " + std::string(3'799, 'a')});

    const std::string selection = "Bitte 1–100 geladene Mails zum Indexieren auswählen.";
    EXPECT_EQ(request(0, "enqueue", {{"folder", "INBOX"}, {"ids", Json::array()}}).error(),
              selection);
    // 101 ids are one too many, and in the request after this one a single id of 101 characters is
    // refused with the same text.
    EXPECT_EQ(
        request(0, "enqueue", {{"folder", "INBOX"}, {"ids", std::vector<std::string>(101, "1:1")}})
            .error(),
        selection);
    EXPECT_EQ(
        request(0, "enqueue", {{"folder", "INBOX"}, {"ids", {std::string(101, '1')}}}).error(),
        selection);
    EXPECT_EQ(request(0, "enqueue", {{"folder", 5}, {"ids", {"1:1"}}}).error(),
              "Ungültiges Feld: folder");
    EXPECT_EQ(request(0, "Status").error(), "Unbekannte Suchaktion.");
    EXPECT_EQ(ok(0, "models")["models"][0]["id"], "Qwen/Qwen3-Embedding-0.6B");

    // Switched off: the status says so and everything else refuses.
    records::Data off = profile();
    off.ai_disabled = true;
    test::put_profile(state_, off);
    // The counts are 0 although a mail has been indexed: while AI is off, the stored numbers are
    // not reported.
    EXPECT_EQ(ok(0, "status"), (Json{{"enabled", false}, {"indexed", 0}, {"pending", 0}}));
    // The payload has the fields of all three operations, so none of them can be refused for a
    // missing one.
    for (std::string_view operation : {"search", "models", "enqueue"})
        EXPECT_EQ(
            request(0, operation, {{"query", "x"}, {"folder", "INBOX"}, {"ids", {"1:1"}}}).error(),
            "KI-Funktionen sind ausgeschaltet.")
            << operation;
}

// End to end through the pass with this build's feeders: the mailboxes are registered, the first
// pass only notes where each INBOX stands, and a mail delivered afterwards is exported as customer
// mail, taken in by the incoming pipeline, queued, indexed in the same pass and found by "search".
TEST_F(IndexWorker, AMailDeliveredToDovecotIsTakenInIndexedAndFoundBySearch) {
    const std::string customer = "bernd@example.test";  // the sender of message()
    records::Data data = profile();
    data.ridge_note->knowledge_storage = true;
    data.ridge_note->customer_mail_sync = true;
    test::put_profile(state_, std::move(data));
    // Tells the service's side that mail from this address counts as customer mail, from a date
    // long before the mails of this test.
    fake_->set_customer_sources(Json::array(
        {{{"scope", "address"}, {"address", customer}, {"since", "2020-01-01T00:00:00Z"}}}));
    const Feeders feeders = knowledge_feeders(seams_);
    const auto run_pass = [&] { run_index_worker_pass(state_, feeders, seams_); };

    // Lies in the INBOX before the first pass and so belongs to what that pass just notes as the
    // starting point.
    deliver(0, "Alt", "Lag schon da");
    run_pass();
    const auto registrations = fake_->mailbox_registrations();
    ASSERT_EQ(registrations.size(), 1u);
    std::vector<std::string> registered;
    for (const Json& mailbox : registrations[0]["mailboxes"])
        registered.push_back(mailbox["address"]);
    std::vector<std::string> expected;
    for (std::size_t n : by_account_id()) expected.push_back(user(n));
    EXPECT_EQ(registered, expected);
    // One cursor for each account, the second one included, although its INBOX is empty.
    EXPECT_EQ(profile().incoming_cursors.size(), 2u);
    EXPECT_EQ(fake_->analysis_count(), 0u) << "mail already there is not taken in";
    EXPECT_TRUE(fake_->customer_messages().empty());
    EXPECT_TRUE(profile().embedding_pending.empty());
    EXPECT_TRUE(embedded().empty());

    const std::string id =
        deliver(0, "Angebot Gartenmöbel", "Bitte senden Sie uns ein Angebot für zwölf Stühle.");
    now_ += 29s;
    run_pass();  // neither feeder is due yet
    EXPECT_EQ(fake_->analysis_count(), 0u);
    EXPECT_TRUE(fake_->customer_messages().empty());
    EXPECT_TRUE(embedded().empty());

    // 29 and 1 make 30 seconds since the first pass, and now both feeders are due.
    now_ += 1s;
    run_pass();
    const auto uploaded = fake_->customer_messages();
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(uploaded[0]["subject"], "Angebot Gartenmöbel");
    EXPECT_EQ(fake_->analysis_count(), 1u);
    const records::Data after = profile();
    ASSERT_EQ(after.ridge_note_jobs.size(), 1u);
    EXPECT_TRUE(after.ridge_note_jobs[0].automatic);
    EXPECT_TRUE(after.embedding_pending.empty()) << "queued and indexed in the same pass";
    EXPECT_TRUE(after.embedding_failures.empty());
    EXPECT_EQ(embedded(), std::vector<std::string>{"Betreff: Angebot Gartenmöbel\nBitte senden Sie "
                                                   "uns ein Angebot für zwölf Stühle.\r\n"});
    const Json status = ok(0, "status");
    EXPECT_EQ(status["indexed"], 1) << status;
    EXPECT_EQ(status["error"], nullptr) << status;

    const Json found = ok(0, "search", {{"query", "Angebot Stühle"}});
    ASSERT_EQ(found["hits"].size(), 1u) << found;
    EXPECT_EQ(found["hits"][0]["subject"], "Angebot Gartenmöbel");
    EXPECT_EQ(found["hits"][0]["folder"], "INBOX");
    EXPECT_EQ(found["hits"][0]["id"], id);
    // The query itself is embedded, once and unchanged, which is why it turns up among the texts.
    EXPECT_EQ(embedded(), std::vector<std::string>{"Angebot Stühle"});
    // The other mailbox has nothing indexed: its search asks nothing.
    const auto other = request(1, "search", {{"query", "Angebot Stühle"}});
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().rfind("Noch keine Mails", 0), 0u) << other.error();
    EXPECT_TRUE(embedded().empty());

    // The next pass finds nothing new: no analysis, upload or embedding goes out.
    now_ += 30s;
    run_pass();
    EXPECT_TRUE(embedded().empty());
    EXPECT_EQ(fake_->analysis_count(), 1u);
    EXPECT_EQ(fake_->customer_messages().size(), 1u);
}

}  // namespace
}  // namespace quill::index_worker
