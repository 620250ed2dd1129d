// The inbox watcher's own rules without a server: the account fingerprint, the check that keeps
// a watcher going, and the order of the wake-up and the page event. The connections are tested
// against Dovecot and a scripted server (tests/integration/inbox_watcher_*).
#include "background/inbox_watcher.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/sha256.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"
#include "support/background_seams.hpp"
#include "support/temp_dir.hpp"

namespace quill::inbox_watcher {
namespace {

using platform::crypto::SecretString;
using platform::runtime::Runtime;
using platform::runtime::RuntimeOptions;

// The common starting point: every call gives an equal account. The SMTP login and the tokens stay
// unset, which is why the expected JSON below shows them as empty strings and null.
records::AccountConfig account() {
    records::AccountConfig a;
    a.name = "Max";
    a.email = "max@example.org";
    a.username = "max";
    a.password = SecretString("geheim");
    a.imap_host = "imap.example.org";
    a.imap_port = 993;
    a.smtp_host = "smtp.example.org";
    a.smtp_port = 465;
    return a;
}

// Depends on the address alone, so an account with a new display name keeps its id while one with
// another address gets a different one.
std::string id_of(const records::AccountConfig& a) {
    return app_store::account_id_for_email(a.email);
}

TEST(InboxWatcherFingerprint, IsTheDigestOfTheCompactAccountInItsMemberOrder) {
    // The text must match byte for byte, without spaces and in this member order, since any
    // difference gives another SHA-256 digest. Reordering the members in the serializer would
    // therefore change the fingerprint of an unchanged account.
    const std::string text =
        R"({"name":"Max","email":"max@example.org","username":"max","password":"geheim",)"
        R"("imapHost":"imap.example.org","imapPort":993,"smtpHost":"smtp.example.org",)"
        R"("smtpPort":465,"smtpUsername":"","smtpPassword":"","oauth":null})";
    EXPECT_EQ(fingerprint_account(account()), platform::crypto::sha256(text));

    // The changes below start from an account with tokens because two of them write through oauth,
    // which must hold a value for that.
    records::AccountConfig with_tokens = account();
    with_tokens.oauth = records::Tokens{"app", "common", SecretString("zugang"),
                                        SecretString("erneuerung"), 1700000000};
    const std::vector<std::pair<const char*, std::function<void(records::AccountConfig&)>>>
        changes = {
            {"name", [](auto& a) { a.name = "Max M."; }},
            {"password", [](auto& a) { a.password = SecretString("geheim2"); }},
            {"port", [](auto& a) { a.imap_port = 143; }},
            {"SMTP password", [](auto& a) { a.smtp_password = SecretString("x"); }},
            {"access token", [](auto& a) { a.oauth->access_token = SecretString("zugang-2"); }},
            {"expiry", [](auto& a) { a.oauth->expires_at += 1; }},
        };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // A fresh copy per round keeps the changes from adding up, so a differing digest can be
        // put down to the one member named in the trace.
        records::AccountConfig changed = with_tokens;
        change(changed);
        EXPECT_NE(fingerprint_account(changed), fingerprint_account(with_tokens));
        EXPECT_EQ(fingerprint_account(changed),
                  fingerprint_account(records::AccountConfig(changed)))
            << "a copy has the same fingerprint";
    }
}

// Gives each test its own profile directory and an app state whose current account is the one from
// account(). Tests then set the preferences file and the store contents independently of each
// other.
class InboxWatcherCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-watch-check");
        // A fatal failure here keeps the test body from running with the placeholder state.
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        state_.account_id = id_of(account());
    }
    // Replaces the shared store contents under the lock. No data stands for a locked store,
    // expressed as a null pointer; otherwise a new immutable snapshot takes the old one's place.
    void store(std::optional<records::Data> data) {
        *state_.store->lock().value() =
            data ? std::make_shared<const app_store::UnlockedStore>(
                       app_store::UnlockedStore{*data, SecretString("app-passwort")})
                 : nullptr;
    }
    records::Data with(const records::AccountConfig& a) {
        records::Data d;
        EXPECT_TRUE(mail::upsert_account(d, a));
        return d;
    }
    void preferences(std::optional<std::string> text) {
        // The old file goes first, so passing nothing really means a missing file and not the one
        // from the case before.
        std::filesystem::remove(dir_->path() / "preferences.json");
        if (text) {
            ASSERT_TRUE(test::write_file(dir_->path() / "preferences.json", *text));
        }
    }

    // Declared before state_, so it is destroyed after it and the directory outlives the state
    // that uses it.
    std::optional<test::TempDir> dir_;
    app::AppState state_ = app::create_app_state("/");
};

TEST_F(InboxWatcherCheck, HoldsOnlyWhileFetchIsOnAndTheStoredAccountIsUnchanged) {
    const Fingerprint watched = fingerprint_account(account());
    records::AccountConfig renamed = account();
    renamed.name = "Max M.";
    records::AccountConfig other = account();
    other.email = "erika@example.org";
    // Fills just the single account member and leaves the account list alone, to show that the
    // check also finds an account stored that way.
    records::Data legacy_only;
    legacy_only.account = account();

    struct Case {
        const char* what;
        std::optional<std::string> preferences;
        std::optional<records::Data> data;
        bool wanted;
    };
    // A missing preferences file counts as the defaults and keeps the watcher going, while a file
    // that cannot be parsed stops it. The renamed account still has the watched id, so its
    // fingerprint alone makes the difference.
    const std::vector<Case> cases = {
        {"no preferences file: the defaults", std::nullopt, with(account()), true},
        {"fetch on, every 60 s", R"({"backgroundEnabled":true,"pollSeconds":60})", with(account()),
         true},
        {"the account kept in the older single member", std::nullopt, legacy_only, true},
        {"background fetch off", R"({"backgroundEnabled":false})", with(account()), false},
        {"poll interval 0", R"({"pollSeconds":0})", with(account()), false},
        {"unreadable preferences", "{kaputt", with(account()), false},
        {"a locked store", std::nullopt, std::nullopt, false},
        {"the account removed", std::nullopt, with(other), false},
        {"the account changed", std::nullopt, with(renamed), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        preferences(c.preferences);
        store(c.data);
        EXPECT_EQ(check_idle_watch_wanted(state_, watched), c.wanted);
    }

    preferences(std::nullopt);
    store(with(account()));
    // Preferences and store were put back to a wanted state just before, so the failed lock is the
    // single reason for the refusal. This has to come last, because store() needs the same lock.
    state_.store->lock().value().fail();
    EXPECT_FALSE(check_idle_watch_wanted(state_, watched)) << "an unusable store lock";
}

TEST(InboxWatcherEvent, FiresTheWakeUpOnceAndThenEmitsWithoutPayload) {
    auto runtime = Runtime::start(RuntimeOptions{.workers = 1});
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    WakeSignal wakeup(**runtime);
    // The handle knows the signal so that it can note, at the moment of each event, whether a
    // wake-up permit was already there.
    test::RecordingHandle handle(wakeup);
    emit_inbox_changed(handle, wakeup);
    emit_inbox_changed(handle, wakeup);
    auto events = handle.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.name, "mail-inbox-changed");
        EXPECT_TRUE(e.payload.is_null());
        EXPECT_TRUE(e.woken) << "the wake-up came first";
    }
    // Two calls gave two permits and the two recorded events took them, so a wait of zero
    // milliseconds must find none left. A second wake-up per call would show up here.
    EXPECT_FALSE(wakeup.wait_for(std::chrono::milliseconds(0)).await_ready())
        << "one permit per call, taken by each event";
}

}  // namespace
}  // namespace quill::inbox_watcher
