/*
 * Runs the encrypted profile store through unlocking, account lookup, password change and updates,
 * using real files in a folder made for the test. Typically a profile is encrypted to disk,
 * unlocked into the shared state, changed through the store functions, and then compared in memory
 * and on disk. Unlocking has to come before lookups, updates and password changes, and the tests
 * also check what is answered when it did not. Several tests make a step fail on purpose and check
 * that the profile in memory still matches what can be opened from disk.
 */
#include "profile/app_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/app_dispatch.hpp"
#include "profile/account_id.hpp"
#include "profile/files.hpp"
#include "profile/store_updates.hpp"
#include "support/test_main_thread.hpp"

namespace quill::app_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kPassword = "Passwort1";

// The mail password differs from the app password kPassword, so a test can tell which of the two
// it was handed.
records::AccountConfig account(std::string email) {
    records::AccountConfig a;
    a.name = "Anna";
    a.email = std::move(email);
    a.username = a.email;
    a.password = SecretString("mail-geheim");
    a.imap_host = "imap.beispiel.de";
    a.imap_port = 993;
    a.smtp_host = "smtp.beispiel.de";
    a.smtp_port = 465;
    return a;
}

// Gives each test its own data folder and a locked state over it. No profile exists until the test
// writes one.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test programs that run at the same time out of
        // each other's folders.
        dir_ = fs::temp_directory_path() /
               ("quill-store-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so an earlier run that was cut short may have left a folder of
        // this name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        state_ = app::create_app_state(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Saves to disk without touching state_, so memory shows the new profile after the next unlock
    // and not before. A second call turns the file of the first into the backup, which some tests
    // rely on.
    void write_profile(const records::Data& d, const char* password = kPassword) {
        ASSERT_TRUE(
            envelope::store_encrypt(dir_ / "credentials.json", d, SecretString(password)).ok());
    }
    Result<nlohmann::json> unlock(const char* password = kPassword) {
        return unlock_app_store(state_, SecretString(password));
    }
    // Returns a shared pointer and releases the lock at once. The caller keeps that very profile
    // alive even if an update installs another, so two results can be compared by identity.
    std::shared_ptr<const UnlockedStore> held() { return **state_.store->lock(); }
    // Decrypts the file afresh instead of asking the state. If that fails, the test is marked as
    // failed and an empty profile is returned, so the caller can carry on.
    records::Data on_disk(const char* password = kPassword) {
        auto d = envelope::decrypt_store(dir_ / "credentials.json", SecretString(password));
        EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error());
        return d.ok() ? std::move(d).value() : records::Data{};
    }
    // Throws while the guard is alive, which leaves the store lock unusable for the rest of the
    // test.
    void poison_store() {
        try {
            auto g = state_.store->lock();
            throw std::runtime_error("Abbruch");
        } catch (const std::runtime_error&) {
        }
    }

    fs::path dir_;
    // The member needs a value before the folder is known; SetUp replaces it before the test body
    // runs.
    app::AppState state_ = app::create_app_state("/");
};

TEST_F(StoreTest, UnlockAnswersTheActiveAccountOrNull) {
    EXPECT_EQ(unlock().error(), "Die gespeicherte Datei konnte nicht gelesen werden.");
    EXPECT_FALSE(held());

    records::Data d;
    write_profile(d);
    EXPECT_EQ(unlock("falsches Passwort").error(),
              "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
    // A password below the minimum length gets the same answer as any wrong one. The length rule
    // belongs to changing the password, not to unlocking.
    EXPECT_EQ(unlock("kurz").error(),
              "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
    EXPECT_FALSE(held());
    auto none = unlock();
    ASSERT_TRUE(none.ok()) << none.error();
    // A profile without an account still unlocks: the result is a success that carries JSON null.
    EXPECT_TRUE(none->is_null());

    d.account = account("anna@beispiel.de");
    // Written while the store is already unlocked, so the next unlock has to read the file again
    // rather than answer from memory.
    write_profile(d);
    auto summary = unlock();
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ((*summary)["id"], account_id_for_email("anna@beispiel.de"));
    EXPECT_EQ((*summary)["authType"], "password");
    EXPECT_FALSE(summary->contains("password"));
    // The second unlock replaced the profile with the file's content.
    EXPECT_TRUE(held()->data.account);
    EXPECT_EQ(held()->password.view(), kPassword);
}

TEST_F(StoreTest, UnlockFromTheBackupOfADamagedFileWarnsOnce) {
    records::Data d;
    d.account = account("anna@beispiel.de");
    write_profile(d);
    write_profile(d);  // the first save is the backup now
    std::string text;
    {
        std::ifstream in(dir_ / "credentials.json", std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Damages the start of the file, so that it is recognised as damaged instead of looking like a
    // wrong password.
    text[0] = 'x';
    // The stream is a temporary and closes at the end of the statement, so the damaged text is on
    // disk before the next unlock reads it.
    std::ofstream(dir_ / "credentials.json", std::ios::binary) << text;

    // A wrong password opens neither: the damaged file's own sentence, nothing moved.
    EXPECT_EQ(unlock("falsches Passwort").error(), "Der Passwortspeicher ist beschädigt.");
    EXPECT_FALSE(held());
    EXPECT_FALSE(fs::exists(dir_ / "credentials.unreadable"));
    // The right password opens the backup, which holds the same account as the damaged file. The
    // damaged file is kept under a new name, and the warning mentions that name.
    auto first = unlock();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ((*first)["id"], account_id_for_email("anna@beispiel.de"));
    EXPECT_NE(first->value("warning", "").find("credentials.unreadable"), std::string::npos)
        << first->dump();
    EXPECT_TRUE(held());
    // The damaged file was already moved aside by the first unlock, so there is nothing left to
    // warn about.
    auto second = unlock();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(second->contains("warning"));
    EXPECT_TRUE(fs::exists(dir_ / "credentials.unreadable"));
}

TEST_F(StoreTest, UnusableStoreLockGivesEachOperationItsSentence) {
    // A valid profile is on disk, so the errors below can come from the lock alone.
    write_profile(records::Data{});
    poison_store();
    EXPECT_EQ(unlock().error(), "App-Speicher ist gesperrt.");
    EXPECT_EQ(require_unlocked_store(state_).error(), "App-Speicher ist gesperrt.");
    // The password change reports the same broken lock as busy, where the other operations call it
    // locked.
    EXPECT_EQ(change_store_password(state_, SecretString(kPassword), SecretString("NeuesPasswort"))
                  .error(),
              "App-Speicher ist beschäftigt.");
    EXPECT_EQ(store_updates::store_set_ai_enabled(state_, {{"enabled", true}}).error(),
              "App-Speicher ist gesperrt.");
}

TEST_F(StoreTest, RequestAccountLookup) {
    EXPECT_EQ(require_unlocked_store(state_).error(),
              "Bitte verbinde oder entsperre dein Mailkonto.");
    records::Data d;
    d.account = account("alt@beispiel.de");  // an older profile: only the active account
    write_profile(d);
    ASSERT_TRUE(unlock().ok());
    // Without an account id in the state, the lookup falls back to the active account.
    auto active = require_unlocked_store(state_);
    ASSERT_TRUE(active.ok());
    EXPECT_EQ(active->password.view(), "mail-geheim");

    // Stands for the state of a single request: it shares the unlocked store but carries its own
    // account id.
    auto copy = state_;
    copy.account_id = account_id_for_email("alt@beispiel.de");
    EXPECT_TRUE(require_unlocked_store(copy).ok());
    // An unknown account is answered with the same sentence as a locked store.
    copy.account_id = account_id_for_email("fremd@beispiel.de");
    EXPECT_EQ(require_unlocked_store(copy).error(),
              "Bitte verbinde oder entsperre dein Mailkonto.");
    EXPECT_FALSE(state_.account_id);

    auto context = app::prepare_account_context(state_, account_id_for_email("alt@beispiel.de"));
    ASSERT_TRUE(context.ok());
    EXPECT_EQ(app::prepare_account_context(state_, "mailbox-unbekannt").error(),
              "Bitte verbinde oder entsperre dein Mailkonto.");
}

TEST_F(StoreTest, PasswordChange) {
    // The new password has 8 characters but 16 bytes in UTF-8. It passes a minimum counted in
    // characters and shows the difference from the maximum, which is counted in bytes.
    const SecretString current(kPassword), next("äöüäöüäö");
    // Seven characters, one below the minimum. The store is still locked here, so this answer also
    // shows that the length is checked before the store is looked at.
    EXPECT_EQ(change_store_password(state_, current, SecretString("1234567")).error(),
              "Das neue App-Passwort braucht mindestens 8 Zeichen und höchstens 500 Bytes.");
    // 501 bytes, one above the maximum.
    EXPECT_EQ(change_store_password(state_, current, SecretString(std::string(501, 'a'))).error(),
              "Das neue App-Passwort braucht mindestens 8 Zeichen und höchstens 500 Bytes.");
    // With an acceptable length the call gets as far as the check for an unlocked store.
    EXPECT_EQ(change_store_password(state_, current, next).error(),
              "Bitte zuerst die App entsperren.");

    records::Data d;
    d.search_key = SecretString("vorher");
    write_profile(d);
    write_profile(d);  // a backup under the old password
    ASSERT_TRUE(unlock().ok());
    // An unlocked store is not enough: the current password has to be given again and must match.
    EXPECT_EQ(change_store_password(state_, SecretString("FalschesPasswort"), next).error(),
              "Das bisherige App-Passwort stimmt nicht.");

    auto changed = change_store_password(state_, current, next);
    ASSERT_TRUE(changed.ok()) << changed.error();
    // Compares the whole text, so the warning must be present as an explicit null when nothing
    // went wrong. The JSON library sorts the keys, which makes the order stable.
    EXPECT_EQ(changed->dump(), R"({"changed":true,"warning":null})");
    EXPECT_EQ(held()->password.view(), next.view());
    EXPECT_TRUE(envelope::decrypt_store(dir_ / "credentials.json", next).ok());
    // Without the target the reader opens the backup: it too is under the new password now.
    fs::remove(dir_ / "credentials.json");
    EXPECT_FALSE(envelope::decrypt_store(dir_ / "credentials.json", current).ok());
    EXPECT_TRUE(envelope::decrypt_store(dir_ / "credentials.json", next).ok());
}

TEST_F(StoreTest, PasswordChangeWarnsWhenTheBackupCannotBeRenewed) {
    write_profile(records::Data{});
    ASSERT_TRUE(unlock().ok());
    // A non-empty folder where the backup should be: the save's rotation cannot remove it.
    fs::remove(dir_ / "credentials.bak");
    // The inner folder is what matters: removing a directory that still has content fails, while
    // an empty one could simply be deleted.
    fs::create_directories(dir_ / "credentials.bak" / "inhalt");
    auto changed =
        change_store_password(state_, SecretString(kPassword), SecretString("NeuesPasswort"));
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error(), "Sicherung konnte nicht erneuert werden.");
    // The refused change leaves the old password in memory, so later saves keep using the one the
    // user still knows.
    EXPECT_EQ(held()->password.view(), kPassword);

    // With the rotation done, a failing copy over the backup is a warning, not a failure. The
    // copy stops half way, as when the program is killed inside it: the backup is untouched.
    fs::remove_all(dir_ / "credentials.bak");
    // Forwards every file operation to the real layer except writing, which breaks off. Since no
    // write through it succeeds, a change that still goes through shows that its main save does
    // not depend on this layer.
    struct StopsHalfWay : files::FileSystem {
        files::FileSystem& real = files::system_files();
        bool create_directories(const fs::path& d) override { return real.create_directories(d); }
        int open_for_writing(const fs::path& f) override { return real.open_for_writing(f); }
        long write(int fd, const char* data, std::size_t size) override {
            // Half of the data really reaches the file before the error is returned, so a partly
            // written file exists when the copy is given up. For a block of 100 bytes that is 50;
            // a block of one byte writes nothing.
            if (size > 1) real.write(fd, data, size / 2);
            return -1;
        }
        bool flush(int fd) override { return real.flush(fd); }
        void close(int fd) override { real.close(fd); }
        bool exists(const fs::path& f) override { return real.exists(f); }
        bool remove(const fs::path& f) override { return real.remove(f); }
        bool rename(const fs::path& a, const fs::path& b) override { return real.rename(a, b); }
        void flush_directory(const fs::path& d) override { real.flush_directory(d); }
        files::FileRead read(const fs::path& f) override { return real.read(f); }
    } failing;
    auto warned = change_store_password(state_, SecretString(kPassword),
                                        SecretString("NeuesPasswort"), failing);
    ASSERT_TRUE(warned.ok()) << warned.error();
    EXPECT_EQ((*warned)["warning"],
              "Passwort geändert. Die alte Sicherung konnte nicht erneuert werden; bitte den "
              "lokalen Speicher prüfen.");
    // In spite of the warning the change has taken effect, in contrast to the failed rotation
    // above.
    EXPECT_EQ(held()->password.view(), "NeuesPasswort");
    // The backup still holds the file from before the change, under the old password.
    fs::remove(dir_ / "credentials.json");
    // With the main file gone the reader falls back to the backup. That the old password opens it
    // proves the half-written copy did not land on top of it.
    EXPECT_TRUE(envelope::decrypt_store(dir_ / "credentials.json", SecretString(kPassword)).ok());
}

TEST_F(StoreTest, FailedSaveLeavesTheProfileInMemoryUnchanged) {
    write_profile(records::Data{});
    ASSERT_TRUE(unlock().ok());
    // Keeps the profile object itself, so the check below can tell an untouched profile from a
    // replaced one with equal content.
    auto before = held();
    // The data folder becomes a file: the save cannot create it.
    fs::remove_all(dir_);
    // A regular file now has the name of the data folder, so creating the directory fails whatever
    // rights the test runs with.
    std::ofstream(dir_) << "kein Ordner";
    auto r = store_updates::store_set_ai_enabled(state_, {{"enabled", false}});
    EXPECT_EQ(r.error(), "Der App-Speicher konnte nicht angelegt werden.");
    EXPECT_EQ(held(), before);
    // A change that had been applied to memory before saving would show up here as true.
    EXPECT_FALSE(held()->data.ai_disabled);
    // TearDown then finds nothing at this path, which remove_all accepts.
    fs::remove(dir_);
}

TEST_F(StoreTest, UnlockDuringASaveNeverInstallsTheOlderProfile) {
    write_profile(records::Data{});
    ASSERT_TRUE(unlock().ok());
    // The second unlock derives its key outside the lock while an update saves a newer profile.
    std::thread unlocker([&] { EXPECT_TRUE(unlock().ok()); });
    // Gives the other thread time to read the old file and start deriving its key. The pause makes
    // the overlap likely but is not needed for correctness: the checks below hold in either order.
    std::this_thread::sleep_for(30ms);
    auto added = store_updates::store_add_calendar_source(
        state_,
        records::Source{"id-1", "Team", "https://dav.example/", "caldav", "", SecretString()});
    ASSERT_TRUE(added.ok()) << added.error();
    unlocker.join();
    // The unlock may have read a file without calendars. Installing that content after the update
    // would leave 0 sources in memory and 1 on disk.
    ASSERT_EQ(held()->data.calendars.size(), 1u);
    EXPECT_EQ(on_disk().calendars.size(), 1u);
}

TEST_F(StoreTest, ConcurrentUpdatesLoseNothing) {
    write_profile(records::Data{});
    ASSERT_TRUE(unlock().ok());
    std::vector<std::thread> threads;
    // Six threads add two sources each, under ids such as quelle-3-1 that do not repeat, so 12
    // must remain. If two updates started from the same old profile, the later save would drop the
    // source of the earlier one.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2; ++i) {
                std::string id = "quelle-" + std::to_string(t) + "-" + std::to_string(i);
                auto r = store_updates::store_add_calendar_source(
                    state_,
                    records::Source{id, id, "https://dav.example/", "caldav", "", SecretString()});
                EXPECT_TRUE(r.ok());
            }
        });
    // The counts below are final only after the threads have ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(held()->data.calendars.size(), 12u);
    EXPECT_EQ(on_disk().calendars.size(), 12u);
}

TEST_F(StoreTest, AccountUnlockThroughTheDispatcher) {
    records::Data d;
    d.account = account("anna@beispiel.de");
    write_profile(d);

    test::TestMainThread main;
    app::StateRegistry states;
    // The store lock is shared with state_, so an unlock made through the dispatcher becomes
    // visible through held().
    ASSERT_TRUE(states.register_state(state_));
    auto runtime = std::move(platform::runtime::Runtime::start({})).value();
    // Declared last and so destroyed first, since it is built on the runtime, the main thread
    // helper and the registry.
    app::Dispatcher dispatcher(*runtime, main, states);
    // Uses a new collector for each call, so an answer cannot be mistaken for that of an earlier
    // command.
    auto call = [&](std::string args) {
        test::Answers answers(main, runtime.get());
        dispatcher.invoke("account_unlock", std::move(args), answers.callback());
        return answers.only();
    };
    // An empty password is derived like any other (it once reached the key derivation as a null
    // pointer): simply the wrong one.
    for (const char* args : {R"({"masterPassword":"falsch!!"})", R"({"masterPassword":""})"}) {
        auto wrong = call(args);
        EXPECT_EQ(wrong.kind, app::Answer::Kind::rejection) << args;
        EXPECT_EQ(wrong.text, "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
        // A rejected password must leave the store locked, not just answer with an error.
        EXPECT_FALSE(held());
    }
    auto right = call(R"({"masterPassword":"Passwort1"})");
    ASSERT_EQ(right.kind, app::Answer::Kind::value) << right.text;
    EXPECT_EQ(right.value["email"], "anna@beispiel.de");
    EXPECT_TRUE(held());
}

}  // namespace
}  // namespace quill::app_store
