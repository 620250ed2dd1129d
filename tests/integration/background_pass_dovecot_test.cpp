// The mail steps of the background pass against Dovecot: what counts as new mail (unseen UIDs
// above the stored position under the same UIDVALIDITY), the position after every successful
// check, a reset by a new UIDVALIDITY, the accounts one after another, and the inbox refresh
// into the local mail store: one per store however many passes find mail meanwhile, none while
// it is not wanted or cannot start, and never the key left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "background/background_pass.hpp"
#include "mail/mail_request.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/random.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"
#include "store/mail_store.hpp"
#include "support/background_seams.hpp"
#include "support/dovecot_peer.hpp"
#include "support/temp_dir.hpp"

namespace quill::background_pass {
namespace {

using namespace std::chrono_literals;
using platform::crypto::SecretString;

// Runs background passes against a Dovecot server started for each test, with the app's files in a
// temporary directory. A test puts accounts into the unlocked state with store(), changes mail on
// the server, runs a pass with notices() and compares the result with the position saved in
// notifications.json. New mail can also start a refresh thread, which calls the mail_request hook
// and fills the local mail store after the pass has returned. Call refreshes_done() before looking
// at what a refresh did; mail_held_ and threads_.refuse() let a test delay or prevent one.
const Json no_notices = Json::array();

// An array with one notice, as a pass gives it for a single account; new_mail(n)[0] takes the
// notice out to build a list for several accounts.
Json new_mail(int count) {
    return Json::array(
        {{{"title", "Neue E-Mails"}, {"body", std::to_string(count) + " neue Nachricht(en)."}}});
}

// The subject also goes into the Message-ID, so messages with different subjects get different
// ids.
std::string message(const std::string& subject) {
    return "From: Bernd <bernd@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
           "\r\nDate: Tue, 4 Mar 2025 10:00:00 +0100\r\nMessage-ID: <" + subject +
           "@example.test>\r\n\r\nHallo.\r\n";
}

// Refresh threads use this fixture's members through the hook and the seams, so they must have
// ended before it is destroyed; TearDown() joins them.
class PassOnDovecot : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-pass-dovecot");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        test::DovecotOptions options;
        // Added behind the user the options already hold, which makes bob index 1 for user(), id()
        // and account().
        options.users.push_back({"bob@example.test", "bob-secret"});
        auto d = test::DovecotPeer::start(options);
        ASSERT_TRUE(d) << d.error();
        dovecot_ = std::move(d).value();

        seams_.imap = test::seams_for(*dovecot_);
        // Wraps the resolver to count connections. The original is captured by value before the
        // assignment; calling seams_.imap.resolver from inside the lambda would call the lambda
        // itself without end.
        seams_.imap.resolver = [this, resolve = seams_.imap.resolver](const std::string& host,
                                                                      std::uint16_t port) {
            ++connections_;
            return resolve(host, port);
        };
        seams_.now = [] { return std::chrono::system_clock::time_point(1741075200s); };
        // Threads go through threads_, so that a test can count, refuse and join them.
        seams_.start_thread = threads_.starter();
        seams_.pass_lock = &pass_lock_;
        seams_.refreshes = &refreshes_;
        hooks_.mail_request = [this](const AppState& s, std::string_view operation,
                                     Json payload) -> Result<Json> {
            {
                // The hook runs on a refresh thread while the test may call refresh_calls(), hence
                // the mutex. It is held just for the entry, not during the mail request, and the
                // payload is copied here because it is moved away below.
                std::lock_guard<std::mutex> held(mutex_);
                refreshed_.push_back({std::string(operation), payload});
            }
            mail::RequestSeams request;
            // Fresh seams without the counting resolver, so connections_ counts what the checks
            // open and not what a refresh opens.
            request.mail.imap = test::seams_for(*dovecot_);
            return mail::handle_mail_request(s, operation, std::move(payload), request);
        };
    }
    void TearDown() override {
        // Must come before join_all(): if a test stopped early while holding mail_lock, the
        // refresh waiting for it would never end and the join would hang.
        mail_held_.reset();
        threads_.join_all();
    }

    records::AccountConfig account(std::size_t user) {
        records::AccountConfig a = test::account_of(*dovecot_);
        a.email = a.username = dovecot_->user(user).name;
        a.password = SecretString(dovecot_->user(user).password);
        return a;
    }
    // Replaces the unlocked store in memory; no profile file is written. With cache_key false the
    // mail-cache key stays empty, the case in which a pass starts no refresh.
    void store(const std::vector<records::AccountConfig>& accounts, bool cache_key = true) {
        records::Data data;
        for (const auto& a : accounts) ASSERT_TRUE(mail::upsert_account(data, a));
        if (cache_key) {
            auto key = platform::crypto::random_bytes(mail_store::key_size);
            ASSERT_TRUE(key);
            data.mail_cache_key = SecretString(platform::crypto::base64_encode(*key));
        }
        *state_.store->lock().value() = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{data, SecretString("app-passwort")});
    }

    const std::string& user(std::size_t index = 0) { return dovecot_->user(index).name; }
    std::string id(std::size_t index = 0) { return app_store::account_id_for_email(user(index)); }
    void doveadm(const std::vector<std::string>& arguments) {
        auto run = dovecot_->doveadm(arguments);
        ASSERT_TRUE(run) << run.error();
    }
    // Asks Dovecot itself for the UIDVALIDITY, so the expected cursors do not rest on the code
    // under test. Returns 0 on failure, a value IMAP does not allow for a real mailbox.
    std::uint32_t validity(std::size_t index = 0) {
        auto status = dovecot_->doveadm(
            {"-f", "flow", "mailbox", "status", "-u", user(index), "uidvalidity", "INBOX"});
        EXPECT_TRUE(status) << (status ? "" : status.error());
        if (!status) return 0;
        const auto at = status->out.find("uidvalidity=");
        EXPECT_NE(at, std::string::npos) << status->out;
        // Skips the 12 characters of "uidvalidity="; stoul then reads the digits and stops at the
        // first other character.
        return at == std::string::npos ? 0 : std::stoul(status->out.substr(at + 12));
    }
    // Returns the UID the server gave, or 0, which is no valid UID, if adding failed. Without
    // flags the message is unseen and can count as new.
    std::uint32_t add(const std::string& subject, std::vector<std::string> flags = {},
                      std::size_t index = 0) {
        auto uid = dovecot_->add_message(user(index), "INBOX", message(subject), flags);
        EXPECT_TRUE(uid) << uid.error();
        return uid ? *uid : 0;
    }

    NotificationState stored() {
        auto text = test::read_file(dir_->path() / "notifications.json");
        EXPECT_TRUE(text);
        auto state = read_notification_state(text ? *text : "");
        EXPECT_TRUE(state);
        return state ? *state : NotificationState{};
    }
    // Reads the state, changes one entry and writes it back, so other accounts keep their
    // positions. A pass must have run before, since stored() expects the file to exist.
    void set_cursor(const std::string& key, records::Cursor cursor) {
        NotificationState state = stored();
        state.cursors[key] = cursor;
        ASSERT_TRUE(
            test::write_file(dir_->path() / "notifications.json", write_notification_state(state)));
    }
    // An empty result means that no position was ever recorded, which the tests tell apart from
    // any stored position.
    std::optional<records::Cursor> cursor(const std::string& key) {
        auto cursors = stored().cursors;
        auto it = cursors.find(key);
        if (it == cursors.end()) return std::nullopt;
        return it->second;
    }
    Json notices() {
        auto r = run_background_check(state_, hooks_, seams_);
        EXPECT_TRUE(r) << r.error();
        return r ? (*r)["notifications"] : Json();
    }
    // Until every refresh thread has ended.
    void refreshes_done() {
        // A pass returns without waiting for its refresh, so the end of the threads has to be
        // awaited before the set is checked.
        ASSERT_TRUE(test::eventually([&] { return threads_.running() == 0; }));
        auto set = refreshes_.lock();
        ASSERT_TRUE(set);
        EXPECT_TRUE((*set)->empty()) << "a finished refresh leaves the set";
    }
    std::size_t refresh_calls() {
        std::lock_guard<std::mutex> held(mutex_);
        return refreshed_.size();
    }
    // The subjects of the INBOX list in the account's local mail store.
    std::vector<std::string> cached_subjects(std::size_t index = 0) {
        // The query finds the store through account_id; setting it on a copy leaves the state used
        // by the passes as it is.
        AppState account_state = state_;
        account_state.account_id = id(index);
        auto cached = mail_store::mail_store_query(account_state,
                                                   Json{{"kind", "list"}, {"folder", "INBOX"}});
        EXPECT_TRUE(cached) << cached.error();
        std::vector<std::string> out;
        // No list in the store gives an empty vector, not a failure.
        if (!cached || !(*cached)["value"].is_object()) return out;
        for (const Json& m : (*cached)["value"]["messages"]) out.push_back(m["subject"]);
        // Sorted, so expected lists are written alphabetically and do not depend on the order of
        // the messages.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::optional<test::TempDir> dir_;
    AppState state_ = app::create_app_state("/");
    std::unique_ptr<test::DovecotPeer> dovecot_;
    PassHooks hooks_;
    PassSeams seams_;
    platform::AreaLock<> pass_lock_;
    RefreshSet refreshes_;
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> refreshed_;
    // Optional, so that a test can take mail_lock and let it go again in mid-test.
    std::optional<platform::AreaLock<>::Guard> mail_held_;
    // Last, so that its threads are joined before the rest goes.
    test::TrackedThreads threads_;
};

TEST_F(PassOnDovecot, NewMailIsUnseenMailAboveTheStoredPosition) {
    store({account(0)});
    // Raises UIDNEXT so that the three messages get the known UIDs 42, 43 and 44.
    doveadm({"mailbox", "update", "-u", user(), "--min-next-uid", "42", "INBOX"});
    ASSERT_EQ(add("zweiundvierzig"), 42u);
    ASSERT_EQ(add("dreiundvierzig", {"\\Seen"}), 43u);
    ASSERT_EQ(add("vierundvierzig"), 44u);
    const std::uint32_t v = validity();

    EXPECT_EQ(notices(), no_notices) << "the first check only records the position";
    // UIDNEXT is 45 after the three messages, so the position is 44, although none of them was
    // announced.
    EXPECT_EQ(cursor(id()), (records::Cursor{v, 44}));
    EXPECT_EQ(threads_.started(), 0);

    // Puts the position just below the first message, which makes the mail already there look new
    // to the next pass.
    set_cursor(id(), {v, 41});
    EXPECT_EQ(notices(), new_mail(2)) << "42 and 44; 43 was read elsewhere";
    EXPECT_EQ(cursor(id()), (records::Cursor{v, 44}));
    refreshes_done();
    EXPECT_EQ(threads_.started(), 1);
    ASSERT_EQ(refresh_calls(), 1u);
    // refreshed_ is read without the mutex here, which works because refreshes_done() has seen the
    // threads end.
    EXPECT_EQ(refreshed_[0], (std::pair<std::string, Json>{"list", {{"folder", "INBOX"}}}));
    EXPECT_EQ(cached_subjects(),
              (std::vector<std::string>{"dreiundvierzig", "vierundvierzig", "zweiundvierzig"}))
        << "the refresh stored the INBOX list";

    EXPECT_EQ(notices(), no_notices) << "the position is UIDNEXT - 1 already";

    // Messages above the position that are gone again: "45:*" matches the highest message, 44,
    // which lies below the range and does not count.
    ASSERT_EQ(add("fünfundvierzig"), 45u);
    ASSERT_EQ(add("sechsundvierzig"), 46u);
    doveadm({"expunge", "-u", user(), "mailbox", "INBOX", "uid", "45:46"});
    EXPECT_EQ(notices(), no_notices);
    // The position follows UIDNEXT, now 47, and not the highest message left, so it moves to 46
    // although 45 and 46 are gone.
    EXPECT_EQ(cursor(id()), (records::Cursor{v, 46}));
    // A pass that counts no new mail starts no refresh; the total is still the one from before.
    EXPECT_EQ(threads_.started(), 1);
}

TEST_F(PassOnDovecot, ANewUidValidityStartsOverWithoutANotice) {
    store({account(0)});
    add("eins");
    EXPECT_EQ(notices(), no_notices);
    const std::uint32_t old = validity();
    EXPECT_EQ(cursor(id()), (records::Cursor{old, 1}));
    // Any other value would do; the point is that the stored cursor no longer matches the mailbox.
    doveadm(
        {"mailbox", "update", "-u", user(), "--uid-validity", std::to_string(old + 100), "INBOX"});
    ASSERT_EQ(validity(), old + 100);
    add("zwei");
    // "zwei" is unseen and newly arrived, yet the pass that meets the new UIDVALIDITY just records
    // where the mailbox stands.
    EXPECT_EQ(notices(), no_notices);
    EXPECT_EQ(cursor(id())->validity, old + 100);
    add("drei");
    // The position recorded by the previous pass already covers "zwei", so "drei" alone is
    // counted.
    EXPECT_EQ(notices(), new_mail(1)) << "counted again under the new UIDVALIDITY";
}

TEST_F(PassOnDovecot, TwoPassesDuringOneRefreshGiveTwoNoticesAndOneRefresh) {
    store({account(0)});
    add("eins");
    EXPECT_EQ(notices(), no_notices);

    // The window's mail request holds mail_lock: the checks go on, the refresh waits.
    mail_held_.emplace(state_.mail_lock->lock().value());
    add("zwei");
    EXPECT_EQ(notices(), new_mail(1));
    add("drei");
    EXPECT_EQ(notices(), new_mail(1));
    // The first thread still waits for mail_lock and its key is still in the set, so the second
    // pass finds the key and starts nothing.
    EXPECT_EQ(threads_.started(), 1) << "one refresh per mail store";
    EXPECT_EQ(refresh_calls(), 0u);
    {
        // The block ends the guard on the set before mail_held_ is released; the refresh needs
        // that lock to take its key out.
        auto set = refreshes_.lock();
        ASSERT_TRUE(set);
        ASSERT_EQ((*set)->size(), 1u);
        // The key joins the app directory and the account's cache id, so two accounts can refresh
        // side by side while one store gets a single refresh.
        EXPECT_EQ(*(*set)->begin(),
                  dir_->path().string() + ":" + mail_store::mail_cache_id(account(0)));
    }

    mail_held_.reset();
    refreshes_done();
    EXPECT_EQ(refresh_calls(), 1u);
    // The one refresh ran after both messages had arrived, so its list contains "drei" too,
    // although the pass that announced it started no thread.
    EXPECT_EQ(cached_subjects(), (std::vector<std::string>{"drei", "eins", "zwei"}));

    add("vier");
    EXPECT_EQ(notices(), new_mail(1));
    refreshes_done();
    EXPECT_EQ(threads_.started(), 2) << "the next refresh once the first has ended";
}

TEST_F(PassOnDovecot, ARefreshThatIsNotWantedOrCannotStartStillGivesTheNotice) {
    store({account(0)});
    add("eins");
    EXPECT_EQ(notices(), no_notices);

    // The next attempt to start a thread fails. It is counted by refused() and not by started(),
    // which therefore stays at 0 throughout this test.
    threads_.refuse(1);
    add("zwei");
    EXPECT_EQ(notices(), new_mail(1));
    EXPECT_EQ(threads_.refused(), 1);
    refreshes_done();  // the key of the refused thread is gone again

    store({account(0)}, false);
    add("drei");
    EXPECT_EQ(notices(), new_mail(1)) << "no mail-cache key yet: no refresh";
    EXPECT_EQ(threads_.started(), 0);
    auto guard = state_.store->lock();
    ASSERT_TRUE(guard && **guard);
    EXPECT_TRUE((**guard)->data.mail_cache_key.empty()) << "the background makes no key";
    // store() locks the same area, so the guard has to go first.
    guard.reset();

    store({account(0)});
    refreshes_.lock()->fail();
    add("vier");
    EXPECT_EQ(notices(), new_mail(1)) << "an unusable set: no refresh, the notice still";
    EXPECT_EQ(threads_.started(), 0);
}

TEST_F(PassOnDovecot, AccountsOneAfterAnotherEachOnItsOwn) {
    ASSERT_TRUE(dovecot_->add_user({"carol@example.test", "carol-secret"}));
    records::AccountConfig carol = account(0);
    carol.email = carol.username = "carol@example.test";
    // The user exists on the server with another password, so it is the login that fails and not
    // the lookup of the user.
    carol.password = SecretString("falsch");
    store({account(0), account(1), carol});
    // Carol's refused login does not fail the pass, since notices() also expects the pass itself
    // to succeed.
    EXPECT_EQ(notices(), no_notices);
    // One connection for each account, the refused one included.
    EXPECT_EQ(connections_.load(), 3);
    EXPECT_TRUE(cursor(id(0)) && cursor(id(1)));
    EXPECT_FALSE(cursor(app_store::account_id_for_email("carol@example.test")))
        << "a refused login records nothing";

    add("für alice");
    add("für bob", {}, 1);
    add("noch für bob", {}, 1);
    Json got = notices();
    // In the order of snapshot_accounts: ascending account ids.
    Json expected = id(0) < id(1) ? Json::array({new_mail(1)[0], new_mail(2)[0]})
                                  : Json::array({new_mail(2)[0], new_mail(1)[0]});
    // One message for alice and two for bob stay separate notices; carol, still among the
    // accounts, adds none.
    EXPECT_EQ(got, expected);
    refreshes_done();
    EXPECT_EQ(threads_.started(), 2) << "two mail stores, two refreshes";

    // A badge period the unread count does not know fails each check: no notice, no new position.
    const auto before = stored().cursors;
    ASSERT_TRUE(test::write_file(dir_->path() / "preferences.json", R"({"badgeDays":2})"));
    add("noch eine");
    // The pass itself still succeeds; the failed checks just contribute no notice.
    EXPECT_EQ(notices(), no_notices);
    EXPECT_EQ(stored().cursors, before);
    ASSERT_TRUE(test::write_file(dir_->path() / "preferences.json", R"({"badgeDays":7})"));
    // Because the failed check left the position alone, "noch eine" still lies above it and is
    // announced once the period is valid again.
    EXPECT_EQ(notices(), new_mail(1));
}

}  // namespace
}  // namespace quill::background_pass
