// process_incoming against the real Dovecot and the fake knowledge service on a fixed monotonic
// clock: the baseline of the first check, two new messages per check, no intake while four
// automatic jobs are open, the poll schedule of open jobs, messages without usable text, a
// service that is down, a new UIDVALIDITY, and the runs that do nothing.
#include "knowledge/incoming.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/semantic_service.hpp"
#include "knowledge/ridgenote_service.hpp"
#include "mail/mail.hpp"
#include "mail/mail_list.hpp"
#include "profile/account_id.hpp"
#include "profile/mail_accounts.hpp"
#include "support/dovecot_peer.hpp"
#include "support/fake_ridgenote.hpp"
#include "support/ridgenote_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quill::incoming {
namespace {

using namespace std::chrono_literals;
using test::DovecotPeer;
using test::FakeRidgenote;
using test::RidgenoteReply;

// Gives 701 first and one more on each call, so no two fixtures in this process build their mail
// key from the same number.
unsigned fresh_key_number() {
    static std::atomic<unsigned> n{700};
    return ++n;
}

// The number appears in the subject and the Message-ID, so a job can be traced back to its message
// by its title, such as "Frage 501". The blank line before the body ends the headers.
std::string message(unsigned n, const std::string& body) {
    return "From: Kunde <kunde@example.test>\r\nTo: alice@example.test\r\nSubject: Frage " +
           std::to_string(n) + "\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMessage-ID: <i" +
           std::to_string(n) + "@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           body;
}

std::string message(unsigned n) {
    return message(n, "Guten Tag, Frage " + std::to_string(n) + ".\r\n");
}

// Each test calls process_incoming itself and moves now_ by hand, so intervals pass without
// waiting. Results are read back from the stored profile, the IMAP server and the request log of
// the knowledge service.
class IncomingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto imap = DovecotPeer::start({});
        ASSERT_TRUE(imap.ok()) << imap.error();
        imap_ = std::move(imap).value();
        auto fake = FakeRidgenote::start();
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        auto dir = test::TempDir::create("quill-incoming");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        account_ = test::account_of(*imap_);
        ridgenote::Config settings = test::kb_settings(test::mail_key(fresh_key_number()));
        settings.classify_mail = false;
        records::Data data;
        data.account = account_;
        // The account is set in the single-account field first, and has to be there before the
        // migration runs.
        mail::migrate_legacy_account(data);
        data.ridge_note = settings;
        test::put_profile(state_, std::move(data));
        account_id_ = app_store::account_id_for_email(account_.email);
        state_.account_id = account_id_;
        seams_.kb = fake_->seams();
        seams_.mail.imap = test::seams_for(*imap_);
        // Reads now_ at each call, so a test that adds seconds to it moves the time
        // process_incoming sees on its next run.
        seams_.steady_now = [this] { return now_; };
    }

    // Expects success even where nothing is done; a run that should report an error calls
    // process_incoming directly.
    void run() {
        auto result = process_incoming(state_, seams_);
        EXPECT_TRUE(result.ok()) << result.error();
    }
    void add(const std::vector<std::string>& messages) {
        auto uids = imap_->add_messages(imap_->user().name, "INBOX", messages);
        ASSERT_TRUE(uids.ok()) << uids.error();
    }
    // Asks the server itself, independently of the stored cursor, so that comparing the two shows
    // whether the intake has caught up. A failed query is recorded and gives an empty cursor.
    records::Cursor server_position() {
        auto state = mail::read_inbox_unread_status(account_, std::nullopt, seams_.mail.imap);
        EXPECT_TRUE(state.ok()) << state.error();
        return state.ok() ? records::Cursor{state->validity, state->last_uid} : records::Cursor{};
    }
    // No value means that the account has no baseline yet, which differs from a cursor at UID 0.
    std::optional<records::Cursor> cursor() {
        const auto cursors = test::held_profile(state_).incoming_cursors;
        auto found = cursors.find(account_id_);
        if (found == cursors.end()) return std::nullopt;
        return found->second;
    }
    std::vector<records::Job> jobs() { return test::held_profile(state_).ridge_note_jobs; }
    // "METHOD path" of every request since the last call.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& r : fake_->requests()) out.push_back(r.method + " " + r.path);
        fake_->clear_requests();
        return out;
    }
    // Goes through sent() and so empties the request log: a second call without a run in between
    // gives 0.
    std::size_t polls() {
        std::size_t n = 0;
        for (const auto& request : sent())
            if (request.rfind("GET /api/mail/analyses/", 0) == 0) ++n;
        return n;
    }
    // Edits a copy of the profile and puts it back whole, so it belongs between runs, not during
    // one.
    void change(auto f) {
        records::Data d = test::held_profile(state_);
        f(d);
        test::put_profile(state_, std::move(d));
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next run reads it.
    void poll_seconds(int seconds) {
        std::ofstream(dir_->path() / "preferences.json") << "{\"pollSeconds\":" << seconds << "}";
    }
    // Only for a job that already holds an analysis; the optional is dereferenced unchecked.
    static std::string analysis_id(const records::Job& job) {
        return (*job.analysis)["analysisId"];
    }

    std::unique_ptr<DovecotPeer> imap_;
    std::unique_ptr<FakeRidgenote> fake_;
    std::optional<test::TempDir> dir_;
    app::AppState state_;
    records::AccountConfig account_;
    std::string account_id_;
    FeederSeams seams_;
    // Starts at the real time but then stands still until a test moves it.
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// The cursor goes 500, 500, 502, 504, 504, 504, 505: baseline, too early, two checks of two
// messages, two runs blocked by four open jobs, then the last message.
TEST_F(IncomingTest, BaselineThenTwoPerCheckAndNoIntakeWhileFourJobsAreOpen) {
    std::vector<std::string> old;
    for (unsigned n = 1; n <= 500; ++n) old.push_back(message(n));
    add(old);
    run();
    EXPECT_EQ(cursor(), server_position());
    // Mail that was there before the first check only sets the starting point; none of the 500
    // messages is analysed.
    EXPECT_EQ(cursor()->uid, 500u);
    EXPECT_EQ(fake_->analysis_count(), 0u);
    EXPECT_TRUE(jobs().empty());

    add({message(501), message(502), message(503), message(504), message(505)});
    // 29 seconds are one short of the 30-second interval; the single second added below makes the
    // check due.
    now_ += 29s;
    run();  // the interval has not run out
    EXPECT_EQ(cursor()->uid, 500u);

    now_ += 1s;
    run();
    EXPECT_EQ(cursor()->uid, 502u);
    ASSERT_EQ(jobs().size(), 2u);
    EXPECT_TRUE(jobs()[0].automatic);
    EXPECT_EQ(jobs()[0].title, "Frage 501");
    EXPECT_EQ(jobs()[1].title, "Frage 502");

    // The backlog is checked again two seconds later; the two open jobs are polled first.
    now_ += 2s;
    run();
    EXPECT_EQ(cursor()->uid, 504u);
    ASSERT_EQ(jobs().size(), 4u);

    // Four open automatic jobs: polled when due, and no new mail is taken in.
    now_ += 2s;
    run();
    EXPECT_EQ(cursor()->uid, 504u);
    fake_->set_analysis(analysis_id(jobs()[0]), "completed", test::completed_result("rechnung"));
    // Long enough for all four jobs to be due, so the poll count below covers each of them once.
    now_ += 4s;
    // Empties the log, so that polls() counts the next run alone.
    sent();
    run();  // the poll stores the completed analysis; this run still counted four
    EXPECT_EQ(polls(), 4u);
    EXPECT_EQ((*jobs()[0].analysis)["status"], "completed");
    EXPECT_EQ(cursor()->uid, 504u);

    // The completed job no longer counts, which leaves three open ones and lets message 505 in.
    // The finished job stays in the list, so there are five.
    now_ += 2s;
    run();
    EXPECT_EQ(cursor()->uid, 505u);
    EXPECT_EQ(jobs().size(), 5u);
    EXPECT_EQ(fake_->analysis_count(), 5u);

    // Every analysed message waits for the semantic index, in the order taken in.
    const auto queued = test::held_profile(state_).embedding_pending;
    ASSERT_EQ(queued.size(), 5u);
    const records::Cursor at = server_position();
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].email, account_.email);
        EXPECT_EQ(queued[i].folder, "INBOX");
        // Message 501 is the first one taken in, so position i in the queue belongs to UID 501 +
        // i.
        EXPECT_EQ(queued[i].id, mail::message_id_text(at.validity, 501 + i));
        EXPECT_EQ(queued[i].stable_id, jobs()[i].message_id);
    }
}

// The index queue is filled to its limit before a message arrives. The message still gets its job
// and the cursor moves on, while the queue does not grow past the limit.
TEST_F(IncomingTest, AFullIndexQueueDoesNotHoldTheIntakeUp) {
    run();
    change([](records::Data& d) {
        for (std::size_t n = 0; n < semantic_service::queue_limit; ++n)
            d.embedding_pending.push_back(
                {"x@example.test", "INBOX", "1:" + std::to_string(n), ""});
    });
    add({message(1)});
    now_ += 30s;
    run();
    EXPECT_EQ(cursor(), server_position());
    EXPECT_EQ(jobs().size(), 1u);
    EXPECT_EQ(test::held_profile(state_).embedding_pending.size(), semantic_service::queue_limit);
}

// Retry-After is held between 2 and 60 seconds: 0 becomes 2, 30 stays 30, 600 becomes 60. A
// missing header means 2 seconds, a failed or unexpected reply 60.
TEST_F(IncomingTest, OpenJobsArePolledWhenTheirReplySaysEvenWithoutChecks) {
    poll_seconds(0);  // the INBOX is never checked; open jobs are still polled
    ridgenote::MailInput mail = test::sample_mail(1);
    mail.automatic = true;
    mail.source_folder = "INBOX";
    mail.source_id = "1:1";
    // With the checks off nothing is taken in from the INBOX, so the automatic job is started
    // directly.
    ASSERT_TRUE(ridgenote_service::kb_analyze(mail, state_, seams_.kb).ok());
    const records::Job job = jobs().at(0);
    // The body of a valid poll reply, reused so that the cases differ only in the header or in how
    // they fail.
    const std::string analysis = fake_->analysis(analysis_id(job))->dump();

    struct Case {
        const char* what;
        RidgenoteReply reply;
        std::chrono::seconds wait;
    };
    const Case cases[] = {
        {"Retry-After 0", {.retry_after = "0", .body = analysis}, 2s},
        {"Retry-After 2", {.retry_after = "2", .body = analysis}, 2s},
        {"Retry-After 30", {.retry_after = "30", .body = analysis}, 30s},
        {"Retry-After 600", {.retry_after = "600", .body = analysis}, 60s},
        {"no Retry-After", {.body = analysis}, 2s},
        {"failed poll", {.status = 503, .body = "{}"}, 60s},
        {"unexpected reply", {.body = R"({"apiVersion":"1"})"}, 60s},
    };
    sent();
    run();  // polled at once on the first run
    EXPECT_EQ(polls(), 1u);
    // The longest wait there is, so the job is due whatever the first reply said.
    now_ += 60s;
    for (const Case& c : cases) {
        fake_->script(c.reply);
        run();
        EXPECT_EQ(polls(), 1u) << c.what;
        // One second short of the expected wait there must be no poll, and at the full wait
        // exactly one. For Retry-After 30 that is none after 29 seconds and one after 30.
        now_ += c.wait - 1s;
        run();
        EXPECT_EQ(polls(), 0u) << c.what;
        now_ += 1s;
        // A fixed wait of 60 seconds after this poll makes the job due again just as the next case
        // begins.
        fake_->script({.retry_after = "60", .body = analysis});
        run();
        EXPECT_EQ(polls(), 1u) << c.what;
        now_ += 60s;
    }
    EXPECT_FALSE(cursor());
}

// The limit is 80,000 characters including the line break: message 3 has 79,999 + 2 = 80,001 and
// is skipped, message 4 has 79,998 + 2 = 80,000 and is analysed. Messages 1 and 2 have nothing but
// white space or no text at all.
TEST_F(IncomingTest, MessagesWithoutUsableTextAreSkippedForGood) {
    run();
    // The body as the reader gives it keeps the final line break: two characters.
    add({message(1, " \r\n\t \r\n"), message(2, ""), message(3, std::string(79'999, 'a') + "\r\n"),
         message(4, std::string(79'998, 'b') + "\r\n")});
    now_ += 30s;
    run();
    // Skipped messages use up the two places of a check and move the cursor like analysed ones, so
    // they are not looked at again.
    EXPECT_EQ(cursor()->uid, server_position().uid - 2);
    EXPECT_TRUE(jobs().empty());
    now_ += 2s;
    run();
    EXPECT_EQ(cursor(), server_position());
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].title, "Frage 4");
    ASSERT_EQ(test::held_profile(state_).embedding_pending.size(), 1u);  // skipped ones are not
}

// The cursor must not pass a message whose analysis did not start, or that message would be lost.
// The retry comes after 2 seconds, not after the full interval.
TEST_F(IncomingTest, AFailedAnalysisStartKeepsTheCursorAndIsTriedAgainTwoSecondsLater) {
    run();
    const records::Cursor baseline = *cursor();
    add({message(1), message(2)});
    fake_->script({.status = 503, .body = "{}"});
    now_ += 30s;
    run();
    EXPECT_EQ(cursor(), baseline);
    now_ += 2s;
    run();
    EXPECT_EQ(cursor(), server_position());
    ASSERT_EQ(jobs().size(), 2u);
    EXPECT_EQ(fake_->analysis_count(), 2u);
}

TEST_F(IncomingTest, ANewUidValidityOnlyRebasesTheCursor) {
    run();
    add({message(1)});
    // Changes the stored side instead of the server: a cursor with another validity looks the same
    // to the next check as a mailbox that was given a new one.
    change([&](records::Data& d) { d.incoming_cursors[account_id_].validity += 1; });
    now_ += 30s;
    run();
    EXPECT_EQ(cursor(), server_position());
    // UIDs from different validities cannot be compared, so the message that arrived in between is
    // passed over and the cursor starts afresh at the server's position.
    EXPECT_TRUE(jobs().empty());
}

TEST_F(IncomingTest, RunsThatDoNothing) {
    // A run in progress elsewhere, or an unusable state: returned at once, without a sentence.
    {
        // Held by this same thread, so a run that waited for the lock would never return. The
        // block releases it before the state is read below.
        auto held = state_.incoming_state->lock();
        run();
    }
    EXPECT_FALSE(cursor());
    EXPECT_TRUE(state_.incoming_state->lock().value()->empty());

    change([](records::Data& d) { d.ridge_note->automatic_summaries = false; });
    run();
    change([](records::Data& d) { d.ridge_note.reset(); });
    run();
    EXPECT_FALSE(cursor());
    // Covers the runs above together: neither the held lock, the switched-off summaries nor the
    // missing settings led to a request.
    EXPECT_TRUE(sent().empty());

    change([](records::Data& d) { d.ai_disabled = true; });
    // The settings are still missing at this point, yet the answer is an error this time:
    // switched-off AI functions are reported, while missing settings pass quietly.
    auto off = process_incoming(state_, seams_);
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error(), "KI-Funktionen sind ausgeschaltet.");

    // A state marked as failed is treated like a busy one: the run returns without an error.
    state_.incoming_state->lock()->fail();
    run();
}

// Saving needs the account to be the active one and the store to be unlocked; each refusal has its
// own sentence, and the one for the wrong account leaves no cursor behind.
TEST_F(IncomingTest, TheCursorIsSavedOnlyForTheRequestAccount) {
    auto refused = save_incoming_cursor(state_, "mailbox-anderes", 7, 9);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Das aktive Mailkonto hat sich geändert.");
    EXPECT_TRUE(test::held_profile(state_).incoming_cursors.empty());
    ASSERT_TRUE(save_incoming_cursor(state_, account_id_, 7, 9).ok());
    EXPECT_EQ(cursor(), (records::Cursor{7, 9}));

    **state_.store->lock() = nullptr;
    // The account is right this time, so the refusal can only come from the locked store.
    auto locked = save_incoming_cursor(state_, account_id_, 7, 10);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "Bitte anmelden oder den App-Speicher entsperren.");
}

}  // namespace
}  // namespace quill::incoming
