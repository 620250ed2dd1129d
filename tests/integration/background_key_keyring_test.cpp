// The background key against a real keyring: gnome-keyring's secret service on a private bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>

#include "profile/app_store.hpp"
#include "profile/background_key.hpp"
#include "profile/envelope.hpp"
#include "support/keyring_peer.hpp"
#include "support/temp_dir.hpp"

// GIO keeps a few bytes of its D-Bus call bookkeeping until process exit (allocated in its own
// dispatch, not by our calls); without this the leak check fails on every run. GLib is built
// without frame pointers, so only the slow unwinder sees the GIO frames the suppression names.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgio-2.0.so\n";
}

namespace quill::background_key {
namespace {

namespace fs = std::filesystem;
using platform::crypto::SecretString;

class KeyringTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto peer = test::KeyringPeer::start();
        ASSERT_TRUE(peer.ok()) << peer.error();
        peer_ = std::move(peer).value().release();
    }
    static void TearDownTestSuite() {
        // Let go of the bus before it goes away.
        secret_service_disconnect();
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(peer_, nullptr);
        auto dir = test::TempDir::create("quill-bgkey-real");
        ASSERT_TRUE(dir.ok());
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        records::Data d;
        d.address_book.push_back(
            {"0f8fad5b-d9cb-469f-a165-70867728950e", "Anna", "a@b.de", "", ""});
        ASSERT_TRUE(
            envelope::store_encrypt(*dir_ / "credentials.json", d, SecretString("Passwort1")).ok());
        ASSERT_TRUE(app_store::unlock_app_store(state_, SecretString("Passwort1")).ok());
    }
    bool started_unlocked() {
        app::AppState started = app::create_app_state(dir_->path());
        if (!unlock_with_background_key(started).ok()) return false;
        auto slot = **started.store->lock();
        return slot && slot->password.view() == "Passwort1" && slot->data.address_book.size() == 1;
    }

    static inline test::KeyringPeer* peer_ = nullptr;
    std::optional<test::TempDir> dir_;
    app::AppState state_ = app::create_app_state("/");
};

TEST_F(KeyringTest, TheKeyLivesInTheKeyringAndOpensTheProfileAtStartUp) {
    ASSERT_TRUE(write_background_key(state_).ok());
    const auto sealed = test::read_file(*dir_ / "background-key.dat");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->find("Passwort1"), std::string::npos);
    EXPECT_TRUE(fs::exists(peer_->keyring_dir()));

    // A second write reuses the key in the keyring: both versions open.
    ASSERT_TRUE(write_background_key(state_).ok());
    for (const char* name : {"background-key.dat", "background-key.bak"}) {
        auto blob = test::read_file(*dir_ / name);
        ASSERT_TRUE(blob.ok());
        auto opened =
            protect_with_dpapi({reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()},
                               Direction::unprotect);
        ASSERT_TRUE(opened.ok()) << name << ": " << opened.error();
        EXPECT_EQ(std::string(opened->begin(), opened->end()), "Passwort1");
    }
    EXPECT_TRUE(started_unlocked());
}

TEST_F(KeyringTest, TheKeySurvivesARestartOfTheKeyring) {
    ASSERT_TRUE(write_background_key(state_).ok());
    auto restarted = peer_->restart_keyring();
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    EXPECT_TRUE(started_unlocked());
}

TEST_F(KeyringTest, WithoutAKeyringNothingIsWrittenAndTheStartStaysLocked) {
    ASSERT_TRUE(write_background_key(state_).ok());
    peer_->stop_keyring();
    auto written = write_background_key(state_);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(),
              "Der Schlüsselbund konnte den Hintergrundschlüssel nicht schützen/öffnen.");
    EXPECT_FALSE(fs::exists(*dir_ / "background-key.bak"));  // the first file stays as it was
    EXPECT_FALSE(started_unlocked());

    auto back = peer_->restart_keyring();
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(started_unlocked());
}

}  // namespace
}  // namespace quill::background_key
