// kb_analyze against the fake knowledge service: the job recorded before anything is sent, one
// submission, poll or nothing per call, the stored answer, the limits and refusals, the knowledge
// switches, automatic requests and the mail-kind classification that follows a completed
// analysis. Every profile change goes through the real encrypted save.
#include "knowledge/ridgenote_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/mail_kind.hpp"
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
using test::RidgenoteReply;

// Returned to the caller when a reply to the main analysis fails its checks; nothing of that reply
// is stored.
const std::string kUnexpected = "Ridgenote hat einen unerwarteten Auftragsinhalt geliefert.";
// Unlike the error of a classification, this one is returned as the result of the call. The job it
// speaks of has been stored by then, so the same key can be used again.
const std::string kUnreachable =
    "Ridgenote ist nicht erreichbar. Der Auftrag kann mit derselben Kennung erneut angefragt "
    "werden.";

// Keys of the capability cache live as long as the process: every fixture takes its own.
unsigned fresh_key_number() {
    // The first number handed out is 101. Taking a new one in the middle of a test makes changed
    // capabilities visible, because the entry cached for the old key no longer applies.
    static std::atomic<unsigned> n{100};
    return ++n;
}

// start() is the bare call; started() and refused() add the expected outcome. jobs() and held()
// show the profile in memory, on_disk() the saved file and sent() the traffic, so a test can check
// all three after one call.
class AnalyzeTest : public ::testing::Test {
  protected:
    // The directory comes before the state that stores into it, and the settings before the
    // profile made from them. Classification is off at first, so a completed analysis sends
    // nothing further unless a test turns it on.
    void SetUp() override {
        auto fake = FakeRidgenote::start();
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        auto dir = test::TempDir::create("quill-analyze");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        settings_ = test::kb_settings(test::mail_key(fresh_key_number()));
        settings_.classify_mail = false;
        profile();
    }
    // Sets email_ together with the profile, so account_id() and key_of() follow the stored
    // account. The profile is replaced as a whole, and a call without an argument goes back to the
    // default address.
    void profile(std::string_view email = "anna@beispiel.de") {
        email_ = std::string(email);
        test::put_profile(state_, test::kb_profile(email_, settings_));
    }
    // For edits in the middle of a test: it changes a copy of the held profile and stores it
    // again, keeping the jobs, which profile() would not.
    void change(auto f) {
        records::Data d = held();
        f(d);
        test::put_profile(state_, std::move(d));
    }

    Result<Json> start(ridgenote::MailInput mail) {
        return kb_analyze(std::move(mail), state_, fake_->seams());
    }
    Json started(ridgenote::MailInput mail) {
        auto view = start(std::move(mail));
        EXPECT_TRUE(view.ok()) << view.error();
        return view.ok() ? *view : Json();
    }
    // An unexpected answer is reported with its content and turned into a marker that equals no
    // refusal sentence, so the comparison at the call fails too.
    std::string refused(ridgenote::MailInput mail) {
        auto view = start(std::move(mail));
        EXPECT_FALSE(view.ok()) << view->dump();
        return view.ok() ? std::string("<answered>") : view.error();
    }
    // "METHOD path" of every request since the last call.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        // Capability queries are not filtered out here, so one going out would appear in the list
        // and break an exact comparison.
        for (const auto& r : fake_->requests()) out.push_back(r.method + " " + r.path);
        fake_->clear_requests();
        return out;
    }
    records::Data held() { return test::held_profile(state_); }
    // Returns a copy taken at the moment of the call. Tests therefore call it again after each
    // start instead of holding on to a list, and new jobs are found at the back.
    std::vector<Job> jobs() { return held().ridge_note_jobs; }
    records::Data on_disk() {
        auto d = envelope::decrypt_store(app_store::credentials_path(state_),
                                         platform::crypto::SecretString(test::profile_password));
        EXPECT_TRUE(d.ok()) << d.error();
        return d.ok() ? std::move(d).value() : records::Data{};
    }
    std::string account_id() const { return app_store::account_id_for_email(email_); }
    // The key under which both the knowledge exclusions and the suppressions of automatic requests
    // remember a mail of the current account.
    std::string key_of(const ridgenote::MailInput& m) const {
        return exclusion_key(account_id(), m.stable_id);
    }
    static std::string id_of(const Json& view) { return view["analysis"]["analysisId"]; }

    std::unique_ptr<FakeRidgenote> fake_;
    std::optional<test::TempDir> dir_;
    app::AppState state_;
    ridgenote::Config settings_;
    std::string email_;
};

// The same mail started again and again leads to a POST, then a GET while it is queued, one more
// GET that brings the result, and then to no request at all.
TEST_F(AnalyzeTest, TwoStartsOfOneMailGiveOneJob) {
    const auto mail = test::sample_mail(1);
    Json first = started(mail);
    ASSERT_EQ(jobs().size(), 1u);
    const Job job = jobs()[0];
    auto seen = fake_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /api/mail/analyze");
    EXPECT_EQ(seen[0].header("Idempotency-Key"), job.idempotency_key);
    // rfind limited to position 0 can match only at the start, so this checks the prefix of the
    // key.
    EXPECT_EQ(job.idempotency_key.rfind("corvalis-", 0), 0u);
    fake_->clear_requests();
    // Compared as a whole, so a member added to the view shows up here. The wait is 5 after a
    // submission, 3 after a poll that finds the analysis queued, and 2 when nothing was sent.
    EXPECT_EQ(first, (Json{{"analysis", *job.analysis},
                           {"categoryIds", {"rechnung", "termin"}},
                           {"excludeFromKnowledge", true},
                           {"jobKey", job.fingerprint},
                           {"mailKind", nullptr},
                           {"retryAfter", 5}}));
    EXPECT_EQ(first["analysis"]["status"], "queued");
    EXPECT_EQ(job.title, mail.subject);
    EXPECT_EQ(job.message_id, mail.stable_id);
    EXPECT_EQ(job.account_id, account_id());
    EXPECT_EQ(on_disk(), held());

    // Still queued: one GET of the stored analysis, no POST, no second job.
    Json second = started(mail);
    EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/mail/analyses/" + id_of(first)});
    EXPECT_EQ(second["jobKey"], first["jobKey"]);
    EXPECT_EQ(second["retryAfter"], 3);
    EXPECT_EQ(jobs().size(), 1u);

    fake_->set_analysis(id_of(first), "completed", test::completed_result("rechnung"));
    Json third = started(mail);
    EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/mail/analyses/" + id_of(first)});
    EXPECT_EQ(third["analysis"]["status"], "completed");
    EXPECT_EQ(jobs()[0].analysis, third["analysis"]);

    // Completed: nothing is sent.
    Json fourth = started(mail);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(fourth["retryAfter"], 2);
    EXPECT_EQ(fourth["analysis"], third["analysis"]);
    EXPECT_EQ(jobs().size(), 1u);
    EXPECT_EQ(on_disk(), held());

    // Another subject is another request: a second job.
    auto renamed = mail;
    // The stable id is unchanged, so the fingerprint of a job must cover the content of the
    // request and not just the identity of the mail.
    renamed.subject = "Andere Rechnung";
    Json other = started(renamed);
    EXPECT_EQ(jobs().size(), 2u);
    EXPECT_NE(other["jobKey"], first["jobKey"]);

    // Failed at the service is final too.
    fake_->set_analysis(id_of(other), "failed");
    // This start polls the queued job and stores the failure. Its request is dropped, so the next
    // start is the one that shows a stored failure is not asked about again.
    started(renamed);
    sent();
    Json failed = started(renamed);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(failed["analysis"]["status"], "failed");
    EXPECT_EQ(failed["retryAfter"], 2);
}

// Two submissions fail, one without a connection and one with a 503, before the third succeeds.
// All must use one job, one key and one body, so the service can recognise a repetition.
TEST_F(AnalyzeTest, ARetryAfterAFailedPostRepeatsKeyAndBody) {
    const auto mail = test::sample_mail(2);
    // Nobody listens at the service's address.
    auto port = test::free_port();
    ASSERT_TRUE(port.ok());
    KbSeams nobody = fake_->seams();
    nobody.connect_to->port = *port;
    auto unreachable = kb_analyze(mail, state_, nobody);
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error(), kUnreachable);
    // The job is there although the call failed, because it is recorded before the request.
    // Without it the next start would make up a new key, and a request that had got through after
    // all would be done twice.
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_FALSE(jobs()[0].analysis);

    fake_->script({.status = 503, .body = ""});
    EXPECT_EQ(refused(mail),
              "Ridgenote ist vorübergehend nicht verfügbar (503). Bitte später "
              "erneut versuchen.");
    EXPECT_FALSE(jobs()[0].analysis);
    Json view = started(mail);
    auto seen = fake_->requests();
    // The first attempt did not reach the fake, so its log holds the 503 and the successful POST.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method + " " + r.path, "POST /api/mail/analyze");
        EXPECT_EQ(r.header("Idempotency-Key"), jobs()[0].idempotency_key);
    }
    // Compared byte by byte and not as parsed values, so the repetition may not even change the
    // order of members.
    EXPECT_EQ(seen[0].body, seen[1].body);
    EXPECT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].analysis, view["analysis"]);
    EXPECT_EQ(fake_->analysis_count(), 1u);
}

// Covers three points at which stored data must not be replaced or used: a submission answered for
// another mail, a completion without a result, and a stored id that has the wrong form.
TEST_F(AnalyzeTest, AReplyFailingItsChecksStoresNothingOfIt) {
    const auto mail = test::sample_mail(3);
    // The reply names another mail.
    Json wrong = {{"analysisId", "ma_" + std::string(32, 'b')},
                  {"apiVersion", "1"},
                  {"accountId", account_id()},
                  {"messageId", "other"},
                  {"status", "queued"}};
    fake_->script({.status = 200, .body = wrong.dump()});
    EXPECT_EQ(refused(mail), kUnexpected);
    ASSERT_EQ(jobs().size(), 1u);
    // The job is left as if no answer had come. That is why the next start submits again and gets
    // a proper analysis.
    EXPECT_FALSE(jobs()[0].analysis);

    Json queued = started(mail);
    // A poll that reports "completed" without a result keeps the stored analysis.
    Json incomplete = queued["analysis"];
    incomplete["status"] = "completed";
    fake_->script({.status = 200, .body = incomplete.dump()});
    EXPECT_EQ(refused(mail), kUnexpected);
    // The stored copy is still queued and keeps its id, so the analysis can be polled again later.
    EXPECT_EQ(jobs()[0].analysis, queued["analysis"]);
    EXPECT_EQ(on_disk(), held());

    // A stored unfinished analysis without a usable id is not polled.
    change([](records::Data& d) { (*d.ridge_note_jobs[0].analysis)["analysisId"] = "ma_1"; });
    fake_->clear_requests();
    EXPECT_EQ(refused(mail), "Ungültige gespeicherte Analyse-ID.");
    EXPECT_TRUE(sent().empty());
}

// The limit applies to new jobs only. The refusal must come before any other change, so the
// profile is compared as a whole.
TEST_F(AnalyzeTest, WithAThousandJobsANewMailIsRefused) {
    const auto mail = test::sample_mail(4);
    auto source = mail;
    source.source_folder = "INBOX";
    source.source_id = "7:42";
    // The same reference that the refused mail below will have, computed here so that it can be
    // placed among the suppressions.
    const std::string reference = source_reference(account_id(), "INBOX", "7:42");
    ASSERT_TRUE(start(mail).ok());
    change([&](records::Data& d) {
        // Adds 999 copies to the one real job, for 1,000 in all. The copies get the fingerprints
        // "1" to "999", so the original remains the only match for its mail.
        for (int i = 1; i < 1000; ++i) {
            Job j = d.ridge_note_jobs[0];
            j.fingerprint = std::to_string(i);
            d.ridge_note_jobs.push_back(j);
        }
        d.auto_summary_suppressed = {key_of(test::sample_mail(5)), reference};
    });
    // Removed after the setup has saved the profile. If the file exists again after the refusal,
    // something was written.
    fs::remove(app_store::credentials_path(state_));
    fake_->clear_requests();
    const records::Data before = held();

    // Explicit and excluded: it would lift the suppressions and add the exclusion.
    auto other = test::sample_mail(5);
    other.source_folder = "INBOX";
    other.source_id = "7:42";
    EXPECT_EQ(refused(other),
              "1.000 Analysen sind gespeichert. Bitte alte Analysedaten in den jeweiligen Mails "
              "löschen, bevor weitere angelegt werden.");
    EXPECT_EQ(held(), before);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(fs::exists(app_store::credentials_path(state_)));

    // The stored mail still continues.
    EXPECT_TRUE(start(mail).ok());
    // Continuing an existing job adds none, so the full list does not stand in its way and keeps
    // its size.
    EXPECT_EQ(jobs().size(), 1000u);
}

// Each limit is tried at its last accepted value and one step beyond. A refusal must neither store
// a job nor send a request.
TEST_F(AnalyzeTest, Limits) {
    struct Case {
        const char* what;
        std::function<void(ridgenote::MailInput&)> change;
        std::string refusal;  // empty: accepted and submitted
    };
    const std::string text_limit = "Ridgenote benötigt Mailtext mit höchstens 80.000 Zeichen.";
    const std::string thread_limit =
        "Der Mailverlauf überschreitet die Ridgenote-Grenzen (20 Nachrichten, jeweils 20.000, "
        "insgesamt 120.000 Zeichen).";
    // Repeats by string and not by byte. In UTF-8 "ä" takes two bytes, so the accepted text of
    // 80,000 characters is 160,000 bytes long, which shows that characters are counted.
    auto repeat = [](std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    auto thread = [](std::size_t n) {
        // The messages are tiny, so with 21 of them only the number of messages can break the
        // limit and not the text lengths.
        return std::vector<records::ThreadMessage>(n, {"kunde@beispiel.de", "Vorher", "gestern"});
    };
    const std::vector<Case> cases{
        {"80,000 scalars", [&](auto& m) { m.text = repeat("ä", 80'000); }, ""},
        {"80,001 scalars", [&](auto& m) { m.text = repeat("ä", 80'001); }, text_limit},
        {"a blank text", [](auto& m) { m.text = " \n\t"; }, text_limit},
        {"20 thread messages", [&](auto& m) { m.thread = thread(20); }, ""},
        {"21 thread messages", [&](auto& m) { m.thread = thread(21); }, thread_limit},
        {"a 100-byte sourceId", [](auto& m) { m.source_id = std::string(100, '1'); }, ""},
        {"a 101-byte sourceId", [](auto& m) { m.source_id = std::string(101, '1'); },
         "Ungültige Mailzuordnung."},
        {"a 2,000-byte sourceFolder", [](auto& m) { m.source_folder = std::string(2000, 'f'); },
         ""},
        {"a 2,001-byte sourceFolder", [](auto& m) { m.source_folder = std::string(2001, 'f'); },
         "Ungültige Mailzuordnung."},
        {"a stable id that is no digest", [](auto& m) { m.stable_id = "s1"; },
         "Für diese Mail fehlt eine stabile Kennung. Bitte die Nachricht neu laden."},
    };
    unsigned n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new number for every case gives a new mail. With the same mail again, an accepted case
        // could continue an earlier job instead of adding one.
        auto mail = test::sample_mail(++n);
        c.change(mail);
        const std::size_t before = jobs().size();
        if (c.refusal.empty()) {
            started(mail);
            EXPECT_EQ(sent(), std::vector<std::string>{"POST /api/mail/analyze"});
            EXPECT_EQ(jobs().size(), before + 1);
            // With only one of folder and id there is no source reference.
            EXPECT_TRUE(jobs().back().source_refs.empty());
        } else {
            EXPECT_EQ(refused(mail), c.refusal);
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(jobs().size(), before);
        }
    }
}

TEST_F(AnalyzeTest, TheExpectedAccount) {
    // The umlaut is needed to see how far upper and lower case are treated alike: ASCII letters
    // are, other letters are not.
    profile("jörg@beispiel.de");
    struct Case {
        std::string expected;
        bool accepted;
    } cases[] = {{"", true},
                 {"JÖRG@BEISPIEL.DE", false},
                 {"JöRG@Beispiel.De", true},
                 {"jörg@beispiel.de ", false},
                 {"anna@beispiel.de", false}};
    unsigned n = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto mail = test::sample_mail(++n);
        mail.expected_email = c.expected;
        if (c.accepted)
            started(mail);
        else
            EXPECT_EQ(refused(mail), "Das aktive Mailkonto hat sich geändert.");
    }
    // Only the empty and the mixed-case address were accepted, and the refused ones have left no
    // job.
    EXPECT_EQ(jobs().size(), 2u);

    // The request's account is the one compared, not the active one.
    change([](records::Data& d) {
        // Adds a second account without making it the active one. The request below names it
        // through the account id in its own copy of the state.
        d.accounts[app_store::account_id_for_email("ben@beispiel.de")] =
            test::plain_account("ben@beispiel.de");
    });
    app::AppState ben = state_;
    ben.account_id = app_store::account_id_for_email("ben@beispiel.de");
    auto mail = test::sample_mail(40);
    mail.expected_email = "Ben@beispiel.de";
    auto view = kb_analyze(mail, ben, fake_->seams());
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_EQ(jobs().back().account_id, ben.account_id);
}

// Automatic requests depend on their setting and on the suppressions, by key or by source
// reference. A suppressed one is a successful answer and not an error.
TEST_F(AnalyzeTest, AutomaticRequests) {
    auto automatic = [](unsigned n) {
        auto m = test::sample_mail(n);
        m.automatic = true;
        m.source_folder = "INBOX";
        // The mail's number is also in its source id, so mail 52 has the reference for "9:52" and
        // can be suppressed by it without its key being listed.
        m.source_id = "9:" + std::to_string(n);
        return m;
    };
    settings_.automatic_summaries = false;
    profile();
    EXPECT_EQ(refused(automatic(50)), "Automatische Zusammenfassungen sind ausgeschaltet.");
    EXPECT_TRUE(sent().empty());

    settings_.automatic_summaries = true;
    profile();
    // Suppressed by the exclusion key or by the source reference: nothing stored or sent.
    change([&](records::Data& d) {
        // One entry of each kind: mail 51 is held back by its key, mail 52 by its reference.
        // Either alone has to be enough.
        d.auto_summary_suppressed = {key_of(automatic(51)),
                                     source_reference(account_id(), "INBOX", "9:52")};
    });
    for (unsigned n : {51u, 52u}) {
        auto view = start(automatic(n));
        ASSERT_TRUE(view.ok()) << view.error();
        EXPECT_EQ(*view, (Json{{"suppressed", true}}));
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(jobs().empty());

    // Accepted: recorded as automatic with its reference; the suppressions stay.
    Json view = started(automatic(53));
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_TRUE(jobs()[0].automatic);
    EXPECT_EQ(jobs()[0].source_refs,
              std::vector<std::string>{source_reference(account_id(), "INBOX", "9:53")});
    // Accepting mail 53 leaves the entries of the other two mails alone.
    EXPECT_EQ(held().auto_summary_suppressed.size(), 2u);

    // An explicit start of a suppressed mail lifts both of its keys; the later automatic start
    // of the same mail marks the job automatic without lifting anything.
    auto explicit_start = automatic(51);
    explicit_start.automatic = false;
    started(explicit_start);
    // The explicit start of mail 51 removes that mail's entry. The one left belongs to mail 52 and
    // must stay, or that mail would be analysed automatically again.
    EXPECT_EQ(held().auto_summary_suppressed,
              std::set<std::string>{source_reference(account_id(), "INBOX", "9:52")});
    EXPECT_FALSE(jobs().back().automatic);
}

// The flag sent depends on the kind of request, on earlier exclusions and on what the service
// allows. The test looks at the body sent, the view and the remembered exclusions.
TEST_F(AnalyzeTest, KnowledgeSwitches) {
    settings_.knowledge_storage = true;
    settings_.use_knowledge = true;
    profile();
    // Only POST bodies are kept, the last one winning, so other requests do not matter. The log is
    // cleared each time; if no POST was sent, the result is a null value.
    auto body_of_last_post = [&]() {
        Json body;
        for (const auto& r : fake_->requests())
            if (r.method == "POST") body = Json::parse(r.body);
        fake_->clear_requests();
        return body;
    };

    // Allowed: an automatic request goes out with false whatever it brought.
    auto mail = test::sample_mail(60);
    mail.automatic = true;
    // Guards the test itself: the sample mail asks to be excluded, so the false found in the body
    // below can only come from the handling of automatic requests.
    ASSERT_TRUE(mail.exclude_from_knowledge);
    Json view = started(mail);
    Json body = body_of_last_post();
    EXPECT_EQ(body["excludeFromKnowledge"], false);
    EXPECT_EQ(body["useKnowledge"], true);
    EXPECT_EQ(view["excludeFromKnowledge"], false);
    EXPECT_TRUE(held().knowledge_exclusions.empty());

    // Explicit and excluded by the user: sent with true and remembered for good.
    auto excluded = test::sample_mail(61);
    started(excluded);
    EXPECT_EQ(body_of_last_post()["excludeFromKnowledge"], true);
    // Only this mail is listed. The automatic one before it went out open and left no entry.
    EXPECT_EQ(held().knowledge_exclusions, std::set<std::string>{key_of(excluded)});
    // Later requests for that mail are sent with true, explicit and automatic alike.
    excluded.exclude_from_knowledge = false;
    // The new subject makes it a new job and so a new POST. With the old one the start would
    // continue the existing job, and there would be no body to look at.
    excluded.subject = "Neu";
    EXPECT_EQ(started(excluded)["excludeFromKnowledge"], true);
    EXPECT_EQ(body_of_last_post()["excludeFromKnowledge"], true);
    excluded.automatic = true;
    excluded.subject = "Neuer";
    EXPECT_EQ(started(excluded)["excludeFromKnowledge"], true);
    EXPECT_EQ(body_of_last_post()["excludeFromKnowledge"], true);

    // Not allowed by the service: every request excluded, and recorded.
    settings_.api_key = platform::crypto::SecretString(test::mail_key(fresh_key_number()));
    profile();
    fake_->set_capabilities(
        {{"apiVersion", "1"}, {"kind", "personal"}, {"knowledgeAllowed", false}});
    auto open = test::sample_mail(62);
    open.exclude_from_knowledge = false;
    view = started(open);
    body = body_of_last_post();
    EXPECT_EQ(body["excludeFromKnowledge"], true);
    // Although use_knowledge is on in the settings, it is sent as false once the service does not
    // allow knowledge.
    EXPECT_EQ(body["useKnowledge"], false);
    EXPECT_EQ(view["excludeFromKnowledge"], true);
    EXPECT_TRUE(jobs().back().exclude_from_knowledge);
    // profile() has replaced the earlier list, so this entry is the one made by the request just
    // sent. The user left the mail open; the service's refusal alone is enough to have it
    // remembered.
    EXPECT_EQ(held().knowledge_exclusions, std::set<std::string>{key_of(open)});
}

// The classification is recorded with the job, waits for the main analysis, and is then submitted
// and polled by the same repeated starts.
TEST_F(AnalyzeTest, TheClassificationFollowsTheCompletedAnalysis) {
    settings_.classify_mail = true;
    settings_.model = "rn-mini";
    profile();
    const auto mail = test::sample_mail(70);
    Json first = started(mail);
    EXPECT_EQ(sent(), std::vector<std::string>{"POST /api/mail/analyze"});
    ASSERT_TRUE(jobs()[0].mail_kind);
    // Recorded but not yet sent, which the view still shows as queued. A caller of the view cannot
    // tell the two apart; the stored flag can.
    EXPECT_FALSE(jobs()[0].mail_kind->submitted);
    EXPECT_EQ(first["mailKind"]["status"], "queued");

    // The main analysis completes: the next start polls it and then sends the classification.
    fake_->set_analysis(id_of(first), "completed", test::completed_result("termin"));
    Json second = started(mail);
    auto seen = fake_->requests();
    fake_->clear_requests();
    // One start makes two requests here, in this order: the poll brings the completed analysis,
    // and only that allows the classification to be submitted.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /api/mail/analyses/" + id_of(first));
    EXPECT_EQ(seen[1].method + " " + seen[1].path, "POST /api/mail/analyze");
    const records::Classification kind = *jobs()[0].mail_kind;
    EXPECT_EQ(seen[1].header("Idempotency-Key"), kind.idempotency_key);
    Json body = Json::parse(seen[1].body);
    EXPECT_EQ(body["messageId"], mail_kind::mail_kind_fingerprint(mail.stable_id));
    EXPECT_EQ(body["categories"][0]["id"], "human");
    // The model chosen in the settings is used for the classification as well.
    EXPECT_EQ(body["model"], "rn-mini");
    EXPECT_TRUE(kind.submitted);
    EXPECT_FALSE(kind.pending_payload);
    ASSERT_TRUE(kind.analysis);
    EXPECT_EQ((*kind.analysis)["status"], "queued");
    // The submission came last in this call, so its wait of 5 is returned although the call began
    // with a poll.
    EXPECT_EQ(second["retryAfter"], 5);
    EXPECT_EQ(second["mailKind"]["status"], "queued");
    EXPECT_EQ(second["analysis"]["status"], "completed");

    // Polled with the main analysis done; completed as process mail.
    const std::string kind_id = (*kind.analysis)["analysisId"];
    started(mail);
    EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/mail/analyses/" + kind_id});
    fake_->set_analysis(kind_id, "completed",
                        Json{{"categoryId", "process"},
                             {"needsReview", true},
                             {"summary", "Versandmeldung."},
                             {"priority", "low"},
                             {"actionRequired", false}});
    Json done = started(mail);
    EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/mail/analyses/" + kind_id});
    EXPECT_EQ(done["mailKind"]["kind"], "process");
    // This call still polled, so the wait is 3 even though the classification is now complete. The
    // next start sends nothing and returns 2.
    EXPECT_EQ(done["retryAfter"], 3);
    Json quiet = started(mail);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(quiet["retryAfter"], 2);
    EXPECT_EQ(quiet, (Json{{"analysis", done["analysis"]},
                           {"categoryIds", {"rechnung", "termin"}},
                           {"excludeFromKnowledge", true},
                           {"jobKey", jobs()[0].fingerprint},
                           {"mailKind", mail_kind::mail_kind_view(jobs()[0])},
                           {"retryAfter", 2}}));
    EXPECT_EQ(on_disk(), held());
}

// A classification that cannot be created must not spoil the main analysis: the start succeeds,
// and the error is found in the job and the view.
TEST_F(AnalyzeTest, AFailedClassificationIsStoredNotReturned) {
    settings_.classify_mail = true;
    profile();
    const auto mail = test::sample_mail(80);
    Json first = started(mail);
    fake_->set_analysis(id_of(first), "completed", test::completed_result("rechnung"));
    fake_->clear_requests();
    // The poll of the main analysis passes; the classification's creation meets a 503.
    fake_->script({.status = 200, .body = fake_->analysis(id_of(first))->dump()});
    fake_->script({.status = 503, .body = ""});
    Json view = started(mail);
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/mail/analyses/" + id_of(first),
                                                "POST /api/mail/analyze"}));
    EXPECT_EQ(view["retryAfter"], 60);
    EXPECT_EQ(view["mailKind"]["status"], "failed");
    const records::Classification kind = *jobs()[0].mail_kind;
    // Submitted with the payload kept and no analysis: this is the state from which the request
    // can be repeated unchanged when it is asked for expressly.
    EXPECT_TRUE(kind.submitted);
    EXPECT_TRUE(kind.pending_payload);
    EXPECT_FALSE(kind.analysis);
    EXPECT_EQ(kind.error,
              "Ridgenote ist vorübergehend nicht verfügbar (503). Bitte später erneut versuchen.");
    EXPECT_EQ(on_disk(), held());
    // No longer pending: the next start sends nothing.
    EXPECT_EQ(started(mail)["retryAfter"], 2);
    EXPECT_TRUE(sent().empty());
}

// Each start stores a job and later its answer. If two of them worked on the same old copy of the
// profile, the later save would drop the other's job and the counts below would fall short of 6.
TEST_F(AnalyzeTest, ParallelStartsLoseNoJob) {
    constexpr unsigned count = 6;
    std::vector<std::thread> threads;
    std::atomic<unsigned> failures{0};
    for (unsigned i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            // Each thread has its own AppState, but the jobs must all arrive in the profile read
            // through state_ afterwards.
            app::AppState copy = state_;
            if (!kb_analyze(test::sample_mail(90 + i), copy, fake_->seams()).ok()) ++failures;
        });
    for (auto& t : threads) t.join();
    // Failures are only counted in the threads and judged here, after all of them have been
    // joined.
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(jobs().size(), count);
    // The saved file must hold all jobs as well, so an older profile may not have been written
    // over a newer one.
    EXPECT_EQ(on_disk().ridge_note_jobs.size(), count);
    EXPECT_EQ(fake_->analysis_count(), count);
}

TEST_F(AnalyzeTest, TheAISwitchAndTheLocks) {
    // The switch comes first, before the knowledge lock is waited for.
    change([](records::Data& d) { d.ai_disabled = true; });
    app::AppState busy = state_;
    // A separate lock for this copy, made unusable on the next line. Having "KI-Funktionen sind
    // ausgeschaltet." returned all the same shows that the lock was not asked for yet.
    busy.kb_lock = std::make_shared<platform::AreaLock<>>();
    busy.kb_lock->lock()->fail();
    EXPECT_EQ(kb_analyze(test::sample_mail(100), busy, fake_->seams()).error(),
              "KI-Funktionen sind ausgeschaltet.");
    change([](records::Data& d) { d.ai_disabled = false; });
    EXPECT_EQ(kb_analyze(test::sample_mail(100), busy, fake_->seams()).error(),
              "Ridgenote ist beschäftigt.");

    // With the AI functions on again and the ordinary lock in use, the missing settings of the
    // service are the next thing to be refused.
    change([](records::Data& d) { d.ridge_note.reset(); });
    EXPECT_EQ(refused(test::sample_mail(100)), "Bitte Ridgenote zuerst einrichten.");
    // A locked store counts as the AI switched off.
    **state_.store->lock() = nullptr;
    EXPECT_EQ(refused(test::sample_mail(100)), "KI-Funktionen sind ausgeschaltet.");
    // An unusable store lock differs from an empty store: it has a sentence of its own and is not
    // taken for the switch being off.
    state_.store->lock()->fail();
    EXPECT_EQ(refused(test::sample_mail(100)), "App-Speicher ist gesperrt.");
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace quill::ridgenote_service
