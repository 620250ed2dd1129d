// register_mailbox against the fake knowledge service on a fixed monotonic clock: the list and
// client id sent, the 30-second pause between attempts, the 900-second validity, a new
// registration after a change, the refusals (a key that is not personal, a count that does not
// match, a broken id file) and two passes at the same moment.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/customer_mail.hpp"
#include "platform/text/uuid.hpp"
#include "profile/account_id.hpp"
#include "support/command_harness.hpp"
#include "support/fake_ridgenote.hpp"
#include "support/ridgenote_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quill::customer_mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeRidgenote;
using test::RidgenoteReply;

// The answer for a capability reply that is not an object with the text "1" as apiVersion and
// "personal" as kind.
const std::string kNotPersonal =
    "Postfachauswahl benötigt deinen eigenen persönlichen Mail-Schlüssel.";
// The answer when the registration's own reply has another apiVersion, or a count that is not a
// number equal to the length of the list sent.
const std::string kNotConfirmed = "Postfachmeldung wurde nicht bestätigt.";

// Hands out 301, 302 and so on. No two calls in one process give the same number, so a test that
// swaps the key really gets a different one.
unsigned fresh_key_number() {
    static std::atomic<unsigned> n{300};
    return ++n;
}

// Runs register_mailbox against a local fake service with a profile of two accounts. Time stands
// still unless a test moves now_, so the pauses are checked to the second without waiting.
class RegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto fake = FakeRidgenote::start();
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        auto dir = test::TempDir::create("quill-registration");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        records::Data data = test::kb_profile(
            "anna@beispiel.de", test::kb_settings(test::mail_key(fresh_key_number())));
        auto second = test::plain_account(" Bert@Beispiel.DE ");
        second.name = "Bert";
        data.accounts[app_store::account_id_for_email(second.email)] = second;
        test::put_profile(state_, std::move(data));
        seams_.kb = fake_->seams();
        // Reads now_ through the fixture at each call, so a later change to now_ takes effect
        // without setting the seams again.
        seams_.steady_now = [this] { return now_; };
    }

    Result<void> attempt() { return register_mailbox(state_, seams_); }
    // "METHOD path" of every request since the last call.
    std::vector<std::string> sent() {
        // Reading empties the request log, so each check covers only what came after the one
        // before. The list of mailbox_registrations() is not emptied by this and grows through the
        // whole test.
        std::vector<std::string> out;
        for (const auto& r : fake_->requests()) out.push_back(r.method + " " + r.path);
        fake_->clear_requests();
        return out;
    }
    // One full pass: the key's kind is asked first, and the list is sent only when the answer
    // fits.
    const std::vector<std::string> both = {"GET /api/mail/capabilities", "PUT /api/mail/mailboxes"};
    // Returns a copy, so the lock is released again before the caller looks at the values.
    app::CustomerMailState progress() { return **state_.customer_mail_state->lock(); }
    fs::path id_file() const { return dir_->path() / client_id_file; }
    std::string file_text() const {
        std::ifstream in(id_file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_id_file(const std::string& text) const {
        std::ofstream(id_file(), std::ios::binary) << text;
    }
    // Edits a copy of the held profile and puts it back whole. It does not move the clock, so a
    // test decides itself whether the pause has passed.
    void change(auto f) {
        records::Data d = test::held_profile(state_);
        f(d);
        test::put_profile(state_, std::move(d));
    }

    // Members are destroyed in reverse order: the seams and the state go before the folder and the
    // fake service they refer to.
    std::unique_ptr<FakeRidgenote> fake_;
    std::optional<test::TempDir> dir_;
    app::AppState state_;
    FeederSeams seams_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(RegistrationTest, RegistersTheSortedListUnderOneClientIdAndKeepsItFor900Seconds) {
    ASSERT_TRUE(attempt().ok());
    EXPECT_EQ(sent(), both);
    const std::string uuid = file_text();
    // Exactly 36 characters, so the file holds the bare id without a line break.
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_TRUE(platform::text::is_uuid(uuid));

    const auto bodies = fake_->mailbox_registrations();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["clientId"], "qm_" + uuid);
    // The list is ordered by account id and not by address. The expected order is worked out from
    // the ids here, so that the test does not depend on how they compare.
    Json expected = Json::array();
    const std::string anna = app_store::account_id_for_email("anna@beispiel.de");
    const std::string bert = app_store::account_id_for_email(" Bert@Beispiel.DE ");
    const Json anna_entry = {{"address", "anna@beispiel.de"}, {"label", "Anna"}};
    const Json bert_entry = {{"address", "bert@beispiel.de"}, {"label", "Bert"}};
    expected.push_back(anna < bert ? anna_entry : bert_entry);
    expected.push_back(anna < bert ? bert_entry : anna_entry);
    EXPECT_EQ(bodies[0]["mailboxes"], expected);
    EXPECT_EQ(progress().mailboxes, 2u);
    EXPECT_FALSE(progress().mailbox_error);

    // Nothing changed: no request until the confirmation is 900 seconds old.
    now_ += 1s;
    // The steps add up from the confirmation: 1, then 61, then 899 seconds, all without a request.
    // The next second reaches 900 and a new registration is due.
    ASSERT_TRUE(attempt().ok());
    now_ += 60s;
    ASSERT_TRUE(attempt().ok());
    now_ += 838s;  // 899 seconds after the confirmation
    ASSERT_TRUE(attempt().ok());
    EXPECT_TRUE(sent().empty());
    now_ += 1s;
    ASSERT_TRUE(attempt().ok());
    EXPECT_EQ(sent(), both);
    // Both registrations carry the same client id, because the second pass reads the id file
    // instead of making a new one.
    ASSERT_EQ(fake_->mailbox_registrations().size(), 2u);
    EXPECT_EQ(fake_->mailbox_registrations()[1]["clientId"], "qm_" + uuid);
    EXPECT_EQ(file_text(), uuid);
}

TEST_F(RegistrationTest, AChangeRegistersAgainOnlyThirtySecondsAfterTheLastAttempt) {
    ASSERT_TRUE(attempt().ok());
    // Drops the requests of the first registration, so the next check sees only those after the
    // change.
    sent();
    change([](records::Data& d) {
        for (auto& [id, account] : d.accounts)
            if (account.name == "Bert") account.name = "Bert Neu";
    });
    now_ += 29s;
    // A pass inside the pause reports success and sends nothing. The change is not lost: the pass
    // one second later, at exactly 30, sends it.
    ASSERT_TRUE(attempt().ok());
    EXPECT_TRUE(sent().empty());
    now_ += 1s;
    ASSERT_TRUE(attempt().ok());
    EXPECT_EQ(sent(), both);
    const Json mailboxes = fake_->mailbox_registrations().back()["mailboxes"];
    // The position depends on the account ids, so either entry may be the renamed one.
    EXPECT_TRUE(mailboxes[0]["label"] == "Bert Neu" || mailboxes[1]["label"] == "Bert Neu");

    // A new key is a change too.
    change([](records::Data& d) {
        // The list itself stays the same here. The key alone must make the earlier confirmation
        // count no longer.
        d.ridge_note->api_key = platform::crypto::SecretString(test::mail_key(fresh_key_number()));
    });
    now_ += 30s;
    ASSERT_TRUE(attempt().ok());
    EXPECT_EQ(sent(), both);
}

// An empty list is still sent, so the service learns that no mailbox is left; having no accounts
// does not mean skipping the pass.
TEST_F(RegistrationTest, NoAccountsAreRegisteredAsAnEmptyList) {
    change([](records::Data& d) {
        d.accounts.clear();
        d.account.reset();
    });
    ASSERT_TRUE(attempt().ok());
    ASSERT_EQ(fake_->mailbox_registrations().size(), 1u);
    EXPECT_EQ(fake_->mailbox_registrations()[0]["mailboxes"], Json::array());
    EXPECT_EQ(progress().mailboxes, 0u);
}

TEST_F(RegistrationTest, RefusedRepliesAreKeptAsTheErrorAndTriedAgainAfterThirtySeconds) {
    struct Case {
        const char* what;
        // One reply for each request the pass is expected to make: a refused key ends it after the
        // first, so those cases script only one.
        std::vector<std::string> replies;  // capability answer, then the registration's
        std::string error;
        // Whether the id file exists afterwards. It is made after the key is accepted but before
        // the registration is confirmed, so it stays even when the confirmation fails.
        bool id_file;
    };
    const std::string personal = R"({"apiVersion":"1","kind":"personal"})";
    const Case cases[] = {
        {"another kind of key", {R"({"apiVersion":"1","kind":"team"})"}, kNotPersonal, false},
        {"apiVersion as a number", {R"({"apiVersion":1,"kind":"personal"})"}, kNotPersonal, false},
        {"not an object", {R"(["personal"])"}, kNotPersonal, false},
        {"two of three registered",
         {personal, R"({"apiVersion":"1","registered":1})"},
         kNotConfirmed,
         true},
        {"registered missing", {personal, R"({"apiVersion":"1"})"}, kNotConfirmed, true},
        {"registered negative",
         {personal, R"({"apiVersion":"1","registered":-2})"},
         kNotConfirmed,
         true},
        {"registered as a text",
         {personal, R"({"apiVersion":"1","registered":"2"})"},
         kNotConfirmed,
         true},
        {"registration apiVersion",
         {personal, R"({"apiVersion":"2","registered":2})"},
         kNotConfirmed,
         true},
    };
    // The clock is handled so that every case starts exactly 30 seconds after the last attempt: an
    // attempt at T, a look at T+29, back to T, and the next case at T+30.
    for (const Case& c : cases) {
        // Without this the file left by an earlier case would hide whether the current one makes
        // it.
        fs::remove(id_file());
        for (const auto& body : c.replies) fake_->script({.body = body});
        now_ += 30s;
        auto result = attempt();
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        EXPECT_EQ(progress().mailbox_error, c.error) << c.what;
        EXPECT_EQ(fs::exists(id_file()), c.id_file) << c.what;
        // A refused reply must not be counted as registered mailboxes, even when it names a
        // number.
        EXPECT_EQ(progress().mailboxes, 0u) << c.what;
        sent();
        now_ += 29s;  // within the pause: nothing is sent
        // The failure is reported once; a pass within the pause returns success instead of
        // repeating it.
        EXPECT_TRUE(attempt().ok()) << c.what;
        EXPECT_TRUE(sent().empty()) << c.what;
        now_ -= 29s;
    }
    // No reply is scripted now, so the fake answers in its usual way, and the success clears the
    // kept error.
    now_ += 30s;
    ASSERT_TRUE(attempt().ok());
    EXPECT_FALSE(progress().mailbox_error);
    EXPECT_EQ(progress().mailboxes, 2u);
}

TEST_F(RegistrationTest, TheIdFileIsReadTrimmedAndRefusedWhenItHoldsNoUuid) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The line break at the end is trimmed before the id is checked and sent.
    write_id_file(uuid + "\n");
    ASSERT_TRUE(attempt().ok());
    EXPECT_EQ(fake_->mailbox_registrations().back()["clientId"], "qm_" + uuid);

    struct Case {
        std::string content;
        std::string error;
    };
    // An empty file counts as invalid and not as missing, so no new id is made for it. The bytes
    // FF FE are not valid UTF-8, which gives the sentence about reading instead.
    for (const Case& c :
         {Case{"kein-uuid", "Postfachkennung ungültig."}, Case{"", "Postfachkennung ungültig."},
          Case{"\xFF\xFE" + uuid, "Postfachkennung nicht lesbar."}}) {
        write_id_file(c.content);
        // Clearing again in the later rounds still leaves something to send, because the empty
        // list has not been confirmed yet.
        change([](records::Data& d) { d.accounts.clear(); });  // a change, so it is sent again
        now_ += 30s;
        auto result = attempt();
        ASSERT_FALSE(result.ok()) << c.content;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(file_text(), c.content);  // left as it is
    }

    // Only the backup, as a save stopped between its two renames leaves it: its id is kept, no
    // new one is made.
    fs::remove(id_file());
    std::ofstream(dir_->path() / "ridgenote-mailboxes-id.bak", std::ios::binary) << uuid;
    now_ += 30s;  // the accounts, cleared above, are a change to send
    // Taken just before the pass, so the check below counts this one registration alone.
    const std::size_t before = fake_->mailbox_registrations().size();
    ASSERT_TRUE(attempt().ok());
    ASSERT_EQ(fake_->mailbox_registrations().size(), before + 1);
    EXPECT_EQ(fake_->mailbox_registrations().back()["clientId"], "qm_" + uuid);
    // The id is used straight from the backup; the pass does not write the main file again.
    EXPECT_FALSE(fs::exists(id_file()));
}

TEST_F(RegistrationTest, NothingIsSentWithoutSettingsWithAiOffOrManagedOrLocked) {
    struct Case {
        const char* what;
        std::function<void(records::Data&)> change;
    };
    const Case cases[] = {
        {"no settings", [](records::Data& d) { d.ridge_note.reset(); }},
        {"AI off", [](records::Data& d) { d.ai_disabled = true; }},
        {"managed AI", [](records::Data& d) { d.managed_ai = true; }},
    };
    // Each case starts from this copy, so that only one reason to skip is present at a time.
    const records::Data original = test::held_profile(state_);
    for (const Case& c : cases) {
        test::put_profile(state_, original);
        change(c.change);
        // Having nothing to do is a success and not an error.
        EXPECT_TRUE(attempt().ok()) << c.what;
    }
    **state_.store->lock() = nullptr;
    EXPECT_TRUE(attempt().ok());
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(fs::exists(id_file()));
    // A skipped pass does not count as an attempt, so it does not start the 30-second pause.
    EXPECT_FALSE(progress().last_registration_attempt);

    // An unusable profile store is reported, unlike a locked profile, which is skipped quietly.
    state_.store->lock()->fail();
    auto poisoned = attempt();
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error(), "App-Speicher ist gesperrt.");
}

TEST_F(RegistrationTest, TwoPassesAtOnceSendOneRegistration) {
    // The first pass holds the state while the service takes its time to answer.
    fake_->script({.body = R"({"apiVersion":"1","kind":"personal"})", .delay = 500ms});
    // The test waits until the first request has arrived. From then on this thread holds the state
    // for the 500 milliseconds of the delayed answer, and the second pass falls into that time.
    std::thread first([&] { EXPECT_TRUE(attempt().ok()); });
    while (fake_->requests().empty()) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(attempt().ok());  // returns at once: the state is taken
    first.join();
    // One pair of requests for two passes: the second neither sent its own nor queued it for
    // later.
    EXPECT_EQ(sent(), both);

    // A held or unusable state is skipped without a sentence.
    now_ += 900s;
    {
        // The 900 seconds above made a new registration due, so an empty log proves the skip. The
        // lock is held by this same thread, so attempt() must only try for it; waiting would never
        // end.
        auto held = state_.customer_mail_state->lock();
        EXPECT_TRUE(attempt().ok());
    }
    // An unusable progress state is passed over like a held one, while an unusable profile store
    // gives an error.
    state_.customer_mail_state->lock()->fail();
    EXPECT_TRUE(attempt().ok());
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace quill::customer_mail
