// The stores of the running program: the key in the profile, the request's account store and the
// view-state store, and the cached queries behind the mail-store lock.
#include <gtest/gtest.h>

#include <thread>

#include "mail_store_fixture.hpp"
#include "platform/crypto/base64.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "store/mail_store.hpp"

namespace quill::mail_store::test {
namespace {

using platform::crypto::SecretString;

// The fixed base account. Tests change one field of a copy to see which fields decide the account
// store's identity.
records::AccountConfig account() {
    records::AccountConfig a;
    a.name = "Anna";
    a.email = "anna@example.org";
    a.username = "anna";
    a.password = SecretString("imap-geheim");
    a.imap_host = "imap.example.org";
    a.imap_port = 993;
    a.smtp_host = "smtp.example.org";
    a.smtp_port = 465;
    return a;
}

// Gives each test its own directory and its own AppState. SetUp leaves the profile locked, so a
// test that needs an account must call unlock() first, and a test of the locked state simply
// doesn't.
class StoreAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep parallel runs apart. The directory is still cleared
        // first, because a process id can come round again after a run that never reached
        // TearDown.
        dir_ = fs::temp_directory_path() /
               ("quill-mail-access-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        state_ = app::create_app_state(dir_);
        // Must be derived from the same email that with_account() uses as map key, or the active
        // id would point at no account.
        state_.account_id = app_store::account_id_for_email(account().email);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Puts an unlocked profile in memory only and writes no file, so a later credentials.json
    // comes from the code under test. The password is not checked here either, which lets a test
    // install one that fails on saving.
    void unlock(records::Data data, std::string_view password = "app-passwort-1") {
        auto guard = state_.store->lock();
        ASSERT_TRUE(guard);
        **guard = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{std::move(data), SecretString(password)});
    }
    // The account goes in twice, as a map entry and as the active account. change_account()
    // therefore has to edit both copies.
    static records::Data with_account(records::AccountConfig a = account()) {
        records::Data data;
        data.accounts[app_store::account_id_for_email(a.email)] = a;
        data.account = a;
        return data;
    }
    // Call only after unlock() and before the profile lock is poisoned, as neither the guard nor
    // the pointer is checked. The text is copied out, so it stays valid once the guard is
    // released.
    std::string profile_key() {
        auto guard = state_.store->lock();
        return std::string((**guard)->data.mail_cache_key.view());
    }
    void change_account(const std::function<void(records::AccountConfig&)>& edit) {
        auto guard = state_.store->lock();
        // The shared profile is const, so a full copy is edited and swapped in. The copy carries
        // mail_cache_key along: only the account changes, and stores opened afterwards still use
        // the same key.
        records::Data data = (**guard)->data;
        for (auto& [id, a] : data.accounts) edit(a);
        edit(*data.account);
        **guard = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{std::move(data), SecretString("app-passwort-1")});
    }
    // Stores one result in the request's account store, as the request handler does.
    void put(std::string_view operation, const Json& payload, const Json& result) {
        auto store = open_mail_cache(state_, true);
        ASSERT_TRUE(store.ok()) << store.error();
        auto connection = open_mail_store(*store);
        ASSERT_TRUE(connection.ok()) << connection.error();
        auto transaction = Transaction::begin(*connection);
        ASSERT_TRUE(transaction.ok());
        ASSERT_TRUE(store_mail_result(*transaction, *store, operation, payload, result).ok());
        ASSERT_TRUE(transaction->commit().ok());
    }
    // Marks the lock as failed while holding it, so that later attempts to take it report an
    // error. It is a template because both the profile lock and the mail-store lock are poisoned
    // this way.
    static void poison(auto& lock) {
        auto guard = lock.lock();
        ASSERT_TRUE(guard);
        guard->fail();
    }

    fs::path dir_;
    app::AppState state_;
};

TEST_F(StoreAccess, FirstUseMakesTheKeyAndSavesItWithTheProfile) {
    unlock(with_account());
    auto store = open_mail_cache(state_, true);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(store->name, mail_cache_id(account()));
    EXPECT_EQ(store->path, dir_ / "mail-cache" / (mail_cache_id(account()) + ".cache"));
    EXPECT_FALSE(fs::exists(dir_ / "mail-cache")) << "no folder is made for a handle";

    const std::string key = profile_key();
    // Base64 turns each started group of 3 bytes into 4 characters, so a 32-byte key gives 11
    // groups and 44 characters.
    ASSERT_EQ(key.size(), 44u);
    auto decoded = platform::crypto::base64_decode(key);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, store->key);

    auto saved = envelope::decrypt_store(dir_ / "credentials.json", SecretString("app-passwort-1"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->mail_cache_key.view(), key);
    EXPECT_EQ(saved->accounts.size(), 1u);

    // Later uses take the saved key and save nothing.
    const std::string file = file_content(dir_ / "credentials.json");
    auto again = open_mail_cache(state_, true);
    auto views = open_mail_cache(state_, false);
    ASSERT_TRUE(again.ok() && views.ok());
    EXPECT_EQ(again->key, store->key);
    EXPECT_EQ(views->key, store->key);
    EXPECT_EQ(views->name, view_state_name);
    EXPECT_EQ(views->path, dir_ / "mail-cache" / "view-state.cache");
    EXPECT_EQ(file_content(dir_ / "credentials.json"), file);
}

TEST_F(StoreAccess, ConcurrentFirstUsesShareOneKey) {
    unlock(with_account());
    std::vector<SecretBytes> keys(4);
    std::vector<std::thread> threads;
    // Even indexes open the account store and odd ones the view-state store, so both ways of
    // creating the key race each other.
    for (std::size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] {
            // No lock is needed for the results: the vector already has its full size and each
            // thread writes only its own element.
            auto store = open_mail_cache(state_, i % 2 == 0);
            if (store) keys[i] = store->key;
        });
    for (auto& t : threads) t.join();
    for (const auto& key : keys) {
        // A failed open leaves its element unset. Without the size check, four failures would
        // compare equal and pass.
        EXPECT_EQ(key.size(), key_size);
        EXPECT_EQ(key, keys[0]);
    }
    EXPECT_EQ(*platform::crypto::base64_decode(profile_key()), keys[0]);
}

TEST_F(StoreAccess, UnusableKeyTextMakesEveryOpenFail) {
    const std::string too_short = platform::crypto::base64_encode(key_bytes(1, 31));
    const std::string too_long = platform::crypto::base64_encode(key_bytes(1, 33));
    const std::string good = platform::crypto::base64_encode(key_bytes());
    // Covers 31 and 33 bytes around the required 32, text that isn't Base64, a leading space, and
    // a last character replaced so that the length is still 44.
    for (std::string text :
         {too_short, too_long, std::string("kein Base64!"), " " + good, good.substr(0, 43) + "!"}) {
        records::Data data = with_account();
        data.mail_cache_key = SecretString(text);
        unlock(data);
        EXPECT_EQ(open_mail_cache(state_, true).error(), sentences::unavailable) << text;
        EXPECT_EQ(open_mail_cache(state_, false).error(), sentences::unavailable) << text;
        EXPECT_EQ(mail_store_query(state_, {{"kind", "folders"}}).error(), sentences::unavailable);
    }
    EXPECT_FALSE(fs::exists(dir_ / "credentials.json")) << "a key that is there is never replaced";
}

TEST_F(StoreAccess, LockedUnusableOrUnsavableProfile) {
    EXPECT_EQ(open_mail_cache(state_, true).error(),
              "Bitte verbinde oder entsperre dein Mailkonto.");
    EXPECT_EQ(open_mail_cache(state_, false).error(), "Bitte zuerst anmelden oder entsperren.");

    // The save fails: the key is not kept in memory either.
    unlock(with_account(), "kurz");
    EXPECT_EQ(open_mail_cache(state_, false).error(),
              "Das App-Passwort braucht mindestens 8 Zeichen.");
    EXPECT_EQ(profile_key(), "");

    // This comes last because profile_key() can't be used once the lock has failed.
    poison(*state_.store);
    EXPECT_EQ(open_mail_cache(state_, true).error(), "App-Speicher ist gesperrt.");
    EXPECT_EQ(open_mail_cache(state_, false).error(), "App-Speicher ist gesperrt.");
}

TEST_F(StoreAccess, CachedQueryAnswersFromTheAccountsOwnStore) {
    unlock(with_account());
    put("list", {{"folder", "INBOX"}}, listing(5, 1, 3));
    Json page = mail_store_query(state_, {{"kind", "list"}, {"folder", "INBOX"}}).value();
    EXPECT_EQ(page["value"]["messages"].size(), 3u);

    // Another password keeps the store; another IMAP port starts an empty one.
    change_account([](records::AccountConfig& a) { a.password = SecretString("neues-passwort"); });
    EXPECT_EQ(mail_store_query(state_, {{"kind", "list"}, {"folder", "INBOX"}})
                  .value()["value"]["messages"]
                  .size(),
              3u);
    change_account([](records::AccountConfig& a) { a.imap_port = 143; });
    // An empty store is no error: the query succeeds and its value is null.
    EXPECT_EQ(mail_store_query(state_, {{"kind", "list"}, {"folder", "INBOX"}}).value(), Json());
}

TEST_F(StoreAccess, CachedQueryChecksTheKindFirstAndReportsItsLock) {
    // The profile is still locked here, so getting bad_access shows that the kind is checked
    // before the account.
    EXPECT_EQ(mail_store_query(state_, {{"kind", "flags"}}).error(), sentences::bad_access);
    EXPECT_EQ(mail_store_query(state_, {{"kind", "folders"}}).error(),
              "Bitte verbinde oder entsperre dein Mailkonto.");
    unlock(with_account());
    // The profile lock is a separate one and still works, so the query gets as far as the
    // mail-store lock.
    poison(*state_.mail_store_lock);
    EXPECT_EQ(mail_store_query(state_, {{"kind", "folders"}}).error(),
              "Mailablage ist beschäftigt.");
    EXPECT_EQ(mail_store_query(state_, {}).error(), sentences::bad_access);
    const std::uint32_t uids[] = {1};
    EXPECT_EQ(lookup_cached_previews(state_, {{"folder", "INBOX"}}, 5, uids), Json::object());
}

TEST_F(StoreAccess, PreviewLookupHidesEveryFailure) {
    // Only 3 and 2 will be stored. The unknown 9 is left out of the result and doesn't make the
    // lookup fail.
    const std::uint32_t uids[] = {3, 2, 9};
    EXPECT_EQ(lookup_cached_previews(state_, {{"folder", "INBOX"}}, 5, uids), Json::object());

    unlock(with_account());
    put("list", {{"folder", "INBOX"}}, listing(5, 1, 3));
    Json found = lookup_cached_previews(state_, {{"folder", "INBOX"}}, 5, uids);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found["5:3"]["id"], "5:3");

    MailStore store = open_mail_cache(state_, true).value();
    sqlite3* db = nullptr;
    sqlite3_open(database_path(store).c_str(), &db);
    // Overwrites one stored preview with 40 zero bytes, which don't decrypt. Message 3 stays
    // intact, yet the lookup below returns nothing at all, while the list query reports the error.
    sqlite3_exec(db, "UPDATE messages SET preview=zeroblob(40) WHERE uid=2", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
    EXPECT_EQ(lookup_cached_previews(state_, {{"folder", "INBOX"}}, 5, uids), Json::object());
    EXPECT_EQ(mail_store_query(state_, {{"kind", "list"}, {"folder", "INBOX"}}).error(),
              sentences::not_decrypted);
}

TEST_F(StoreAccess, OlderAccountCacheIsImportedOnceAndTheViewsStay) {
    unlock(with_account());
    MailStore store = open_mail_cache(state_, true).value();
    MailStore views = open_mail_cache(state_, false).value();
    // Opening a handle makes no folder, so it has to exist before the cache files are written.
    fs::create_directories(store.path.parent_path());
    Cache old;
    old.entries["x"] = Entry{10, "list", "INBOX", false, listing(5, 1, 2)};
    ASSERT_TRUE(write_cache_file(store, old).ok());
    Cache saved_views;
    saved_views.entries["device-1"] = Entry{11, "view", "", false, Json{{"folder", "INBOX"}}};
    ASSERT_TRUE(write_cache_file(views, saved_views).ok());

    Json page = mail_store_query(state_, {{"kind", "list"}, {"folder", "INBOX"}}).value();
    EXPECT_EQ(page["value"]["messages"].size(), 2u);
    // With the old file gone, a later query has nothing left to import.
    EXPECT_FALSE(fs::exists(store.path));
    // The view-state file lies in the same folder and must come through the account's import
    // unchanged.
    EXPECT_EQ(read_cache_file(views), saved_views);
}

}  // namespace
}  // namespace quill::mail_store::test
