// The stored analysis jobs and the settings save, without the network: the keys, the two job
// updates of the profile and kb_configure, each against a real encrypted profile file.
#include "knowledge/ridgenote_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto/sha256.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "support/command_harness.hpp"
#include "support/ridgenote_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quill::ridgenote_service {
namespace {

namespace fs = std::filesystem;
using platform::crypto::SecretString;

constexpr std::string_view changed =
    "Die Kontokonfiguration hat sich geändert. Bitte erneut versuchen.";
constexpr std::string_view cap =
    "1.000 Analysen sind gespeichert. Bitte alte Analysedaten in den jeweiligen Mails löschen, "
    "bevor weitere angelegt werden.";

// Only the key is filled in. That is enough for the merge test to tell which of two
// classifications was kept.
records::Classification kind(std::string key) {
    records::Classification c;
    c.idempotency_key = std::move(key);
    return c;
}

// A job with nothing but its fingerprint, for entries that merely have to be present beforehand.
// Unlike the fixture's job(), it carries no account or message.
Job job_with(std::string fingerprint) {
    Job j;
    j.fingerprint = std::move(fingerprint);
    return j;
}

TEST(SourceReference, HashesTheCompactArray) {
    EXPECT_EQ(make_source_reference("a", "b", "c"),
              platform::crypto::sha256_hex(R"(["a","b","c"])"));
    EXPECT_EQ(source_reference("a", "b", "c"), make_source_reference("a", "b", "c"));
    // Quotation mark, reverse solidus, tab and other controls escaped; "/" and umlauts unchanged.
    EXPECT_EQ(make_source_reference("mailbox-1", "Ein \"Ordner\"\\\t/Ä", "1:2\x01"),
              platform::crypto::sha256_hex(R"(["mailbox-1","Ein \"Ordner\"\\\t/Ä","1:2\u0001"])"));
    // The quotes and commas of the array are part of the hashed text, so the boundaries between
    // the parts count. Plain joining would give "abc" for both calls, while the arrays read
    // ["a","b","c"] and ["a","bc",""].
    EXPECT_NE(make_source_reference("a", "b", "c"), make_source_reference("a", "bc", ""));
    EXPECT_EQ(exclusion_key("mailbox-1", "abc"), "mailbox-1:abc");
}

// Gives each test its own directory and an unlocked profile that exists in memory only. No
// credentials file is there until the service under test writes one, which is why saved() can
// prove that a refused call wrote nothing.
class JobStoreTest : public ::testing::Test {
  protected:
    // A fatal assertion here makes GoogleTest skip the test body, so the tests may dereference
    // dir_ without checking it.
    void SetUp() override {
        auto dir = test::TempDir::create("quill-jobs");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        settings_ = test::kb_settings(test::mail_key(1));
        test::put_profile(state_, test::kb_profile(email_, settings_));
    }

    // The result depends on the fingerprint alone: "f1" gives the idempotency key "corvalis-f1".
    // Two calls with the same argument compare equal, so tests can write job("f1") both as input
    // and as the expected value.
    Job job(std::string fingerprint) {
        Job j;
        j.fingerprint = std::move(fingerprint);
        j.idempotency_key = "corvalis-" + j.fingerprint;
        j.account_id = account_id_;
        j.message_id = "m";
        j.title = "t";
        return j;
    }
    // By default the request matches the profile from SetUp and stands for an explicit, not
    // excluded job without a reference. Tests vary one thing at a time from there. The designated
    // initializers must stay in the order in which the struct declares its members.
    KnowledgeJobRequest request(Job j, bool automatic = false, bool excluded = false,
                                std::optional<std::string> reference = std::nullopt) {
        return KnowledgeJobRequest{.exclusion_key = key_,
                                   .job = std::move(j),
                                   .account_email = email_,
                                   .settings = settings_,
                                   .automatic = automatic,
                                   .exclude_from_knowledge = excluded,
                                   .source_reference = std::move(reference)};
    }
    records::Data held() { return test::held_profile(state_); }
    // Decrypts the file afresh, so a comparison with held() shows that memory and disk agree.
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failure the caller gets empty data.
    records::Data on_disk() {
        auto d = envelope::decrypt_store(app_store::credentials_path(state_),
                                         SecretString(test::profile_password));
        EXPECT_TRUE(d.ok()) << d.error();
        return d.ok() ? std::move(d).value() : records::Data{};
    }
    // Edits a copy and puts it back as the held profile. This does not write the file, so
    // arranging a test this way leaves saved() false.
    void change(auto f) {
        records::Data d = held();
        f(d);
        test::put_profile(state_, std::move(d));
    }
    // Looks only at whether the file exists, so it says something about a call only as long as
    // nothing in the same test was saved before.
    bool saved() { return fs::exists(app_store::credentials_path(state_)); }

    std::optional<test::TempDir> dir_;
    app::AppState state_;
    ridgenote::Config settings_;
    std::string email_ = "anna@beispiel.de";
    // Member initializers run in declaration order: email_ must stay above account_id_, and
    // account_id_ above key_, because each is computed from the one before.
    std::string account_id_ = app_store::account_id_for_email(email_);
    std::string key_ = account_id_ + ":m";
};

// The older job makes the position visible: the new one must come last, and the one already there
// must survive.
TEST_F(JobStoreTest, NewJobIsAppendedAndSaved) {
    change([](records::Data& d) { d.ridge_note_jobs.push_back(job_with("old")); });
    auto stored = store_add_knowledge_job(state_, request(job("f1")));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, job("f1"));
    ASSERT_EQ(held().ridge_note_jobs.size(), 2u);
    EXPECT_EQ(held().ridge_note_jobs.back(), job("f1"));
    EXPECT_EQ(on_disk(), held());
}

TEST_F(JobStoreTest, SameFingerprintMergesIntoTheStoredJob) {
    Job first = job("f1");
    first.analysis = Json{{"status", "queued"}};
    first.mail_kind = kind("corvalis-kind-first");
    first.source_refs = {"r1"};
    change([&](records::Data& d) { d.ridge_note_jobs = {job("f0"), first}; });

    // Same fingerprint, but another idempotency key and classification, so the checks below can
    // tell a merge from a replacement.
    Job again = job("f1");
    again.idempotency_key = "corvalis-second";
    again.mail_kind = kind("corvalis-kind-second");
    // Twice the same reference: appended once. Automatic stays once it was set.
    ASSERT_TRUE(store_add_knowledge_job(state_, request(again, true, false, "r2")).ok());
    auto stored = store_add_knowledge_job(state_, request(again, false, false, "r2"));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored->idempotency_key, first.idempotency_key);
    EXPECT_EQ(stored->analysis, first.analysis);
    EXPECT_EQ(stored->mail_kind, first.mail_kind);  // a classification is kept
    EXPECT_EQ(stored->source_refs, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_TRUE(stored->automatic);
    // The merge neither adds an entry nor moves the stored one: it was at index 1 and stays there,
    // with f0 still in front.
    ASSERT_EQ(held().ridge_note_jobs.size(), 2u);
    EXPECT_EQ(held().ridge_note_jobs[1], *stored);

    // A stored job without classification takes the new job's.
    change([&](records::Data& d) { d.ridge_note_jobs[1].mail_kind.reset(); });
    stored = store_add_knowledge_job(state_, request(again));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->mail_kind, again.mail_kind);
}

// The request brings nothing new, since job("f1") equals the stored job. The file must be written
// all the same, so a shortcut that skips saving when nothing changed would break this test.
TEST_F(JobStoreTest, AnUnchangedMergeIsSavedToo) {
    change([&](records::Data& d) { d.ridge_note_jobs = {job("f1")}; });
    ASSERT_FALSE(saved());
    ASSERT_TRUE(store_add_knowledge_job(state_, request(job("f1"))).ok());
    EXPECT_TRUE(saved());
    EXPECT_EQ(on_disk().ridge_note_jobs, std::vector<Job>{job("f1")});
}

// Three entries are suppressed: this mail's key, its reference and the key of another mail. The
// last one must outlive every request here, which shows that lifting is limited to the mail in
// question.
TEST_F(JobStoreTest, SuppressionsAndExclusions) {
    const std::string other = account_id_ + ":n";
    change([&](records::Data& d) { d.auto_summary_suppressed = {key_, "r1", other}; });
    // Automatic: nothing lifted.
    ASSERT_TRUE(store_add_knowledge_job(state_, request(job("f1"), true, false, "r1")).ok());
    EXPECT_EQ(held().auto_summary_suppressed, (std::set<std::string>{key_, "r1", other}));
    EXPECT_TRUE(held().knowledge_exclusions.empty());
    // Explicit: the mail's key and reference lifted; excluded: the permanent exclusion.
    ASSERT_TRUE(store_add_knowledge_job(state_, request(job("f2"), false, true, "r1")).ok());
    EXPECT_EQ(held().auto_summary_suppressed, std::set<std::string>{other});
    EXPECT_EQ(held().knowledge_exclusions, std::set<std::string>{key_});
    // Excluding the same mail again leaves a single entry, and a request without a reference is
    // accepted.
    ASSERT_TRUE(store_add_knowledge_job(state_, request(job("f3"), false, true)).ok());
    EXPECT_EQ(held().knowledge_exclusions, std::set<std::string>{key_});
    EXPECT_EQ(on_disk(), held());
}

// Fills in f0 to f999, exactly 1000 jobs, so "new" would be number 1001. The refused request also
// asks for an exclusion and names a suppressed reference. Comparing the whole profile with the
// earlier copy shows that neither side effect remains after the refusal.
TEST_F(JobStoreTest, TheCapRefusesANewFingerprintAndSavesNothing) {
    change([&](records::Data& d) {
        for (int i = 0; i < 1000; ++i) d.ridge_note_jobs.push_back(job("f" + std::to_string(i)));
        d.auto_summary_suppressed = {key_, "r1"};
    });
    const records::Data before = held();
    auto refused = store_add_knowledge_job(state_, request(job("new"), false, true, "r1"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), cap);
    EXPECT_EQ(held(), before);
    EXPECT_FALSE(saved());
    // A stored fingerprint still merges, and its changes are saved.
    auto merged = store_add_knowledge_job(state_, request(job("f999"), false, true, "r1"));
    ASSERT_TRUE(merged.ok()) << merged.error();
    // f999 was already stored, so the count stays at 1000 and the limit does not apply.
    EXPECT_EQ(held().ridge_note_jobs.size(), 1000u);
    EXPECT_TRUE(held().auto_summary_suppressed.empty());
    EXPECT_EQ(held().knowledge_exclusions, std::set<std::string>{key_});
    EXPECT_EQ(on_disk(), held());
}

// The request carries the address and settings its sender worked with, and the service compares
// them with the profile at the time of storing. Each case makes one side differ: the first changes
// the request, the others change the profile.
TEST_F(JobStoreTest, TheAccountAndKeyAreCheckedAgain) {
    struct Case {
        const char* what;
        std::function<void(records::Data&, KnowledgeJobRequest&)> change;
    };
    // The first address differs from the stored one only in its capital A, so the comparison is
    // case-sensitive.
    const std::vector<Case> cases{
        {"another address", [](auto&, auto& r) { r.account_email = "Anna@beispiel.de"; }},
        {"no account", [](auto& d, auto&) { d.account.reset(); }},
        {"another key", [](auto& d, auto&) { d.ridge_note->api_key = SecretString("x"); }},
        {"no settings", [](auto& d, auto&) { d.ridge_note.reset(); }},
    };
    const records::Data original = held();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the original each time so that the cases do not add up.
        records::Data d = original;
        KnowledgeJobRequest r = request(job("f1"), false, true);
        c.change(d, r);
        test::put_profile(state_, d);
        auto refused = store_add_knowledge_job(state_, r);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), changed);
        // Compared with the altered profile d, not with the original, because d is what was held
        // when the call came.
        EXPECT_EQ(held(), d);
    }
    EXPECT_FALSE(saved());

    // A request account selects the account that is compared.
    records::Data two = original;
    two.accounts[app_store::account_id_for_email("ben@beispiel.de")] =
        test::plain_account("ben@beispiel.de");
    test::put_profile(state_, two);
    // This copy differs from state_ only in the selected account. With anna's address in the
    // request the call is refused, and with ben's it succeeds although the settings are the same,
    // so the selected account decides.
    app::AppState ben = state_;
    ben.account_id = app_store::account_id_for_email("ben@beispiel.de");
    auto r = request(job("f1"));
    EXPECT_EQ(store_add_knowledge_job(ben, r).error(), changed);
    r.account_email = "ben@beispiel.de";
    EXPECT_TRUE(store_add_knowledge_job(ben, r).ok());
}

// The new version has neither classification nor analysis. Finding it stored exactly like that
// shows that update drops the old fields, where adding a job with a known fingerprint would have
// kept them. The neighbours f0 and f2 show that the position is kept.
TEST_F(JobStoreTest, UpdateReplacesTheWholeJob) {
    Job stored = job("f1");
    stored.mail_kind = kind("k");
    stored.analysis = Json{{"status", "queued"}};
    change([&](records::Data& d) { d.ridge_note_jobs = {job("f0"), stored, job("f2")}; });

    Job next = job("f1");
    next.title = "neu";
    ASSERT_TRUE(update_stored_job(state_, next).ok());
    EXPECT_EQ(held().ridge_note_jobs, (std::vector<Job>{job("f0"), next, job("f2")}));
    EXPECT_EQ(on_disk(), held());

    const records::Data before = held();
    // An unknown fingerprint is an error and is not added as a new job.
    auto missing = update_stored_job(state_, job("f9"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Gespeicherter Auftrag nicht gefunden.");
    EXPECT_EQ(held(), before);
}

// A null store means locked. The result of lock() is a temporary that ends with its statement;
// kept in a variable, it would still be held during the service calls below.
TEST_F(JobStoreTest, LockedAndUnusableStore) {
    **state_.store->lock() = nullptr;
    EXPECT_EQ(store_add_knowledge_job(state_, request(job("f1"))).error(),
              "Bitte zuerst das Postfach entsperren.");
    EXPECT_EQ(update_stored_job(state_, job("f1")).error(),
              "Bitte zuerst das Postfach entsperren.");
    // The store is still null at this point, so the different message shows that a failed lock is
    // reported ahead of a locked store.
    state_.store->lock()->fail();
    EXPECT_EQ(store_add_knowledge_job(state_, request(job("f1"))).error(),
              "App-Speicher ist gesperrt.");
    EXPECT_EQ(update_stored_job(state_, job("f1")).error(), "App-Speicher ist gesperrt.");
}

// ---- kb_configure ----------------------------------------------------------------------------

class ConfigureTest : public JobStoreTest {
  protected:
    Result<void> configure(ridgenote::Config c, std::string_view password = "") {
        return kb_configure(std::move(c), SecretString(password), state_);
    }
    // A profile with a job, a customer-mail position and (optionally) stored settings.
    records::Data with_state(std::optional<ridgenote::Config> stored) {
        // Holds exactly one job and one position, so a size of 1 or 0 afterwards tells whether
        // each was kept or cleared. Passing nullopt removes the settings that kb_profile put in.
        records::Data d = test::kb_profile(email_, settings_);
        d.ridge_note = std::move(stored);
        d.ridge_note_jobs = {job("f1")};
        d.customer_mail_cursors["pos"] = records::Cursor{7, 1};
        return d;
    }
};

// The table fixes two separate rules. Jobs are dropped only when a stored key is replaced by a
// different one. Positions are dropped when the key changes, when the saved sync switch changes,
// or when there were no settings before. The submitted key is trimmed first, including the
// no-break space, and an empty result stands for the stored key.
TEST_F(ConfigureTest, KeyJobsAndPositions) {
    const std::string stored_key = test::mail_key(1);
    const std::string other_key = test::mail_key(2);
    struct Case {
        const char* what;
        bool stored;            // settings stored before
        bool stored_sync;       // their customerMailSync (knowledgeStorage on)
        std::string key;        // as submitted
        bool storage, sync;     // submitted switches
        std::string saved_key;  // expected
        bool saved_sync, jobs_kept, positions_kept;
    };
    // For the positions, the sync value that counts is the one saved, not the one submitted. Both
    // "storage off" rows submit sync on and save it off. With sync stored as on, that is a change
    // and the positions go; with sync stored as off, nothing changed and they stay.
    const std::vector<Case> cases{
        {"the stored key with blanks", true, true, " \t" + stored_key + "\u00a0\n", true, true,
         stored_key, true, true, true},
        {"an empty key keeps the stored one", true, true, "", true, true, stored_key, true, true,
         true},
        {"an empty key and the sync changed", true, true, "  ", true, false, stored_key, false,
         true, false},
        {"a new key", true, false, other_key, true, false, other_key, false, false, false},
        {"storage off forces the sync off", true, true, stored_key, false, true, stored_key, false,
         true, false},
        {"storage off, the sync was off", true, false, stored_key, false, true, stored_key, false,
         true, true},
        {"first configuration", false, false, other_key, true, true, other_key, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ridgenote::Config> stored;
        if (c.stored) {
            stored = test::kb_settings(stored_key);
            stored->knowledge_storage = true;
            stored->customer_mail_sync = c.stored_sync;
        }
        test::put_profile(state_, with_state(stored));
        ridgenote::Config submitted = test::kb_settings(c.key);
        submitted.knowledge_storage = c.storage;
        submitted.customer_mail_sync = c.sync;
        submitted.use_knowledge = true;
        submitted.knowledge_export_allowed = true;  // never stored
        submitted.model = "rn-mini";

        auto done = configure(submitted, "ignoriert");
        ASSERT_TRUE(done.ok()) << done.error();
        const records::Data d = held();
        ASSERT_TRUE(d.ridge_note);
        // Starts from the submitted settings and overrides three fields, so everything else, such
        // as the model, must be stored as it was sent.
        ridgenote::Config expected = submitted;
        expected.api_key = SecretString(c.saved_key);
        expected.customer_mail_sync = c.saved_sync;
        expected.knowledge_export_allowed = false;
        EXPECT_EQ(*d.ridge_note, expected);
        EXPECT_EQ(d.ridge_note_jobs.size(), c.jobs_kept ? 1u : 0u);
        EXPECT_EQ(d.customer_mail_cursors.size(), c.positions_kept ? 1u : 0u);
        // Saved with the store's own password, not the one given.
        EXPECT_EQ(on_disk(), d);
    }
}

// No settings are stored here, so a blank key has nothing to fall back on and is refused, where
// the test above lets it keep the stored key.
TEST_F(ConfigureTest, RefusalsChangeNothing) {
    const records::Data before = with_state(std::nullopt);
    test::put_profile(state_, before);
    ridgenote::Config blank = test::kb_settings(" ");
    EXPECT_EQ(configure(blank).error(), "Bitte den Mail-API-Key eingeben.");
    ridgenote::Config bad = test::kb_settings(test::mail_key(3));
    bad.reply_style = "laut";
    EXPECT_EQ(configure(bad).error(), "Ungültige Tonlage.");
    EXPECT_EQ(held(), before);
    EXPECT_FALSE(saved());

    // Order: a poisoned kb_lock first, then the store lock.
    app::AppState broken = app::create_app_state(dir_->path());
    // Only the store lock has failed so far. The blank key goes unmentioned in the error, so the
    // lock is looked at before the input is checked.
    broken.store->lock()->fail();
    EXPECT_EQ(kb_configure(blank, SecretString(), broken).error(), "App-Speicher ist gesperrt.");
    broken.kb_lock->lock()->fail();
    // Both locks have failed now, and the message changes to that of kb_lock, which proves that it
    // is taken first.
    EXPECT_EQ(kb_configure(blank, SecretString(), broken).error(), "Ridgenote ist beschäftigt.");
}

// With a null store, configuring may create a new profile, but not while a file of an earlier one
// exists, since that would put the existing data at risk. The steps go from refusals to the one
// success, because each needs a store that is still locked.
TEST_F(ConfigureTest, ALockedStoreIsMadeOnlyWhenNoFileExists) {
    const ridgenote::Config submitted = test::kb_settings(test::mail_key(4));
    const fs::path credentials = app_store::credentials_path(state_);
    const fs::path backup = dir_->path() / "credentials.bak";
    **state_.store->lock() = nullptr;

    // A password too short: nothing written, still locked.
    EXPECT_EQ(configure(submitted, "kurz").error(),
              "Das App-Passwort braucht mindestens 8 Zeichen.");
    EXPECT_FALSE(fs::exists(credentials));
    EXPECT_FALSE(**state_.store->lock());

    // Either file of an existing profile refuses, whatever the password.
    for (const fs::path& existing : {backup, credentials}) {
        ASSERT_TRUE(test::write_file(existing, "{}").ok());
        EXPECT_EQ(configure(submitted, test::profile_password).error(),
                  "Bitte den bestehenden App-Speicher zuerst entsperren.");
        EXPECT_FALSE(**state_.store->lock());
        // Removing the file lets the next pass test the other one alone, and leaves neither behind
        // for the successful call below.
        fs::remove(existing);
    }

    // Here the given password counts: on_disk() decrypts the new file with the same one. The new
    // profile holds the settings and nothing else, not even an account.
    ASSERT_TRUE(configure(submitted, test::profile_password).ok());
    ASSERT_TRUE(**state_.store->lock());
    records::Data expected;
    expected.ridge_note = submitted;
    EXPECT_EQ(held(), expected);
    EXPECT_EQ(on_disk(), expected);
    EXPECT_FALSE(fs::exists(backup));
}

// Only an object whose status is exactly "completed" or "failed" is final. Other capitals, a null
// status, an array, a bare string and a null value all give false instead of an error.
TEST(JobStatus, FinalAndCompleted) {
    struct Case {
        Json analysis;
        bool final, completed;
    };
    const std::vector<Case> cases{
        {{{"status", "completed"}}, true, true}, {{{"status", "failed"}}, true, false},
        {{{"status", "queued"}}, false, false},  {{{"status", "Completed"}}, false, false},
        {{{"status", nullptr}}, false, false},   {Json::array({"completed"}), false, false},
        {Json("completed"), false, false},       {Json(), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(analysis_is_final(c.analysis), c.final) << c.analysis;
        EXPECT_EQ(analysis_is_completed(c.analysis), c.completed) << c.analysis;
    }
    records::Data d;
    d.auto_summary_suppressed = {"a:1", "ref"};
    d.knowledge_exclusions = {"a:2"};
    EXPECT_TRUE(is_summary_suppressed("a:1", std::nullopt, d));
    // Either match is enough: "a:9" is not in the set, but its reference is.
    EXPECT_TRUE(is_summary_suppressed("a:9", "ref", d));
    EXPECT_FALSE(is_summary_suppressed("a:9", "other", d));
    EXPECT_TRUE(is_knowledge_excluded("a:2", d));
    // "a:1" is suppressed but not excluded, so the two sets are looked up independently.
    EXPECT_FALSE(is_knowledge_excluded("a:1", d));
}

}  // namespace
}  // namespace quill::ridgenote_service
