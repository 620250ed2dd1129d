/*
 * Checks how an app password is sealed under a key kept in a keyring, and how the sealed file
 * later unlocks the store without anyone typing the password. The first tests call
 * protect_with_dpapi on plain byte strings; the fixture tests go through background-key.dat and
 * background-key.bak in a temporary directory. There a password is placed in the state's store,
 * write_background_key seals it to disk, and a second AppState on the same directory is opened by
 * unlock_with_background_key. Writer and reader must share one FakeKeyring, because the sealed
 * bytes open only with the key item it holds.
 */
#include "profile/background_key.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <filesystem>

#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "support/fake_keyring.hpp"
#include "support/temp_dir.hpp"

namespace quill::background_key {
namespace {

namespace fs = std::filesystem;
using platform::crypto::SecretString;

// Sealing and opening report this same text whether the keyring or the sealed data is at fault, so
// a change of wording has to be made here too.
constexpr std::string_view kRefused =
    "Der Schlüsselbund konnte den Hintergrundschlüssel nicht schützen/öffnen.";

// Gives a view, not a copy: the text behind it must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string text_of(const SecretBytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(ProtectTest, SealsAndOpensWithOneKeyMadeOnFirstUse) {
    test::FakeKeyring keyring;
    auto first = protect_with_dpapi(bytes("Passwort1"), Direction::protect, keyring);
    auto second = protect_with_dpapi(bytes("Passwort1"), Direction::protect, keyring);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    // Two seals, one store: the first call makes the key and saves it, the second finds it. A new
    // key per call would leave the earlier blob unreadable.
    EXPECT_EQ(keyring.stores, 1);
    EXPECT_NE(*first, *second);  // a fresh nonce each time
    EXPECT_EQ(text_of(*first).find("Passwort1"), std::string::npos);
    for (const auto& blob : {*first, *second}) {
        auto opened = protect_with_dpapi(blob, Direction::unprotect, keyring);
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(text_of(*opened), "Passwort1");
    }

    // Empty input is valid. It seals to a blob of its own and opens to nothing, which differs from
    // a refusal.
    auto empty = protect_with_dpapi({}, Direction::protect, keyring);
    ASSERT_TRUE(empty.ok());
    auto opened = protect_with_dpapi(*empty, Direction::unprotect, keyring);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened->empty());
}

TEST(ProtectTest, EveryRefusalHasTheOneSentence) {
    test::FakeKeyring keyring;
    // Sealing here also puts the key into keyring, so the cases that use keyring below fail
    // because of the blob and not for want of a key.
    const SecretBytes blob = *protect_with_dpapi(bytes("Passwort1"), Direction::protect, keyring);

    SecretBytes flipped = blob;
    // One changed bit at the end leaves the length and the version byte as they were, so only the
    // integrity check can notice it.
    flipped.back() ^= 1;
    SecretBytes other_version = blob;
    other_version[0] = 2;
    // Keeps the version byte and cuts the rest short, so the length alone sets this blob apart
    // from the good one.
    const SecretBytes truncated(blob.begin(), blob.begin() + 28);
    test::FakeKeyring other_user;  // a keyring that never made this key
    test::FakeKeyring gone;
    gone.reachable = false;
    test::FakeKeyring wrong_size;
    // An item of 16 bytes is present but is not a usable key. It has to be refused, not replaced,
    // since a new key could not open older blobs.
    wrong_size.items["background-key"] = SecretBytes(16, 7);

    // The keyrings are held by reference, so a key made during the loop would show in other_user
    // afterwards.
    struct Case {
        const char* what;
        const SecretBytes& input;
        test::FakeKeyring& keyring;
    };
    const Case cases[] = {
        {"tampered", flipped, keyring},    {"unknown version", other_version, keyring},
        {"too short", truncated, keyring}, {"another user's file", blob, other_user},
        {"no keyring", blob, gone},        {"damaged key item", blob, wrong_size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto opened = protect_with_dpapi(c.input, Direction::unprotect, c.keyring);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), kRefused);
    }
    EXPECT_TRUE(other_user.items.empty());  // opening never makes a key

    auto sealed = protect_with_dpapi(bytes("Passwort1"), Direction::protect, gone);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error(), kRefused);
    // This keyring can be reached but takes no new item. Sealing must fail then, because a blob
    // under a key that was not saved could never be opened again.
    test::FakeKeyring read_only;
    read_only.accepts_stores = false;
    sealed = protect_with_dpapi(bytes("Passwort1"), Direction::protect, read_only);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error(), kRefused);
}

TEST(ProtectTest, InputOfFourGibibytesIsRefused) {
    // 4,294,967,296 bytes, one more than a 32-bit length can express. The braces make the shift
    // happen in size_t; on a 32-bit int it would be undefined.
    constexpr std::size_t size = std::size_t{1} << 32;
    // Anonymous pages without reservation take up address space but no 4 GiB of memory, so the
    // test also runs on small machines.
    void* area =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    test::FakeKeyring keyring;
    auto sealed = protect_with_dpapi({static_cast<const std::uint8_t*>(area), size},
                                     Direction::protect, keyring);
    ::munmap(area, size);
    // The mapping is released before this check, because a failed ASSERT returns at once and would
    // leave it in place.
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error(), "Ungültiger Schlüssel.");
    // The length is checked before the keyring is asked to keep anything, so refused input leaves
    // no key behind.
    EXPECT_EQ(keyring.stores, 0);
}

// Gives each test its own directory, state and keyring. The helpers either place a password in the
// store directly or read the sealed files back through the same keyring.
class BackgroundKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-bgkey");
        ASSERT_TRUE(dir.ok());
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
    }
    fs::path file(std::string_view name) const { return *dir_ / name; }
    // Swaps in an unlocked store without any password check or profile file, so a test can hold a
    // password that matches nothing on disk.
    void hold(std::string_view password, records::Data data = {}) {
        **state_.store->lock() = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{std::move(data), SecretString(password)});
    }
    // Turns failure into a marker text, so a failed comparison tells a missing file from one that
    // the keyring would not open.
    std::string opened(std::string_view name) {
        auto blob = test::read_file(file(name));
        if (!blob) return "<missing>";
        auto plain = protect_with_dpapi(bytes(*blob), Direction::unprotect, keyring_);
        return plain ? text_of(*plain) : "<refused>";
    }
    bool held() { return static_cast<bool>(**state_.store->lock()); }
    void write_profile(const records::Data& d, std::string_view password) {
        ASSERT_TRUE(
            envelope::store_encrypt(file("credentials.json"), d, SecretString(password)).ok());
    }

    std::optional<test::TempDir> dir_;
    // Only a starting value; SetUp replaces it once the temporary directory exists.
    app::AppState state_ = app::create_app_state("/");
    test::FakeKeyring keyring_;
};

TEST_F(BackgroundKeyTest, SwitchingOnWritesTheSealedPasswordAndKeepsTheOlderOne) {
    auto written = write_background_key(state_, keyring_);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Bitte zuerst entsperren.");
    EXPECT_FALSE(fs::exists(file("background-key.dat")));

    // The second write must move the first file to the backup name instead of overwriting it, and
    // leave no temporary file.
    hold("erstes-Passwort");
    ASSERT_TRUE(write_background_key(state_, keyring_).ok());
    hold("zweites-Passwort");
    ASSERT_TRUE(write_background_key(state_, keyring_).ok());
    EXPECT_EQ(opened("background-key.dat"), "zweites-Passwort");
    EXPECT_EQ(opened("background-key.bak"), "erstes-Passwort");
    EXPECT_FALSE(fs::exists(file("background-key.tmp")));
    auto raw = test::read_file(file("background-key.dat"));
    EXPECT_EQ(raw->find("zweites"), std::string::npos);

    // Both files have to go: the backup still holds a password that the keyring can open.
    ASSERT_TRUE(remove_background_key(dir_->path()).ok());
    EXPECT_FALSE(fs::exists(file("background-key.dat")));
    EXPECT_FALSE(fs::exists(file("background-key.bak")));
    EXPECT_TRUE(remove_background_key(dir_->path()).ok());  // nothing there is fine
}

TEST_F(BackgroundKeyTest, WriteFailuresTouchNoFile) {
    hold("Passwort1");
    // Sealing comes before any file is touched, so a keyring failure leaves the directory as it
    // was.
    test::FakeKeyring gone;
    gone.reachable = false;
    auto written = write_background_key(state_, gone);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), kRefused);
    EXPECT_FALSE(fs::exists(file("background-key.dat")));

    // After fail() the next lock on this store is refused, so the password cannot be read. This
    // step comes last because state_ is of no further use.
    state_.store->lock()->fail();
    written = write_background_key(state_, keyring_);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "App-Speicher beschäftigt.");
    EXPECT_FALSE(fs::exists(file("background-key.dat")));
}

TEST_F(BackgroundKeyTest, ARemovalThatFailsLeavesTheRestAlone) {
    // A folder in the key's place cannot be unlinked.
    fs::create_directory(file("background-key.dat"));
    ASSERT_TRUE(test::write_file(file("background-key.bak"), "old").ok());
    // The main file is removed first, and its failure ends the removal before the backup is
    // reached.
    auto removed = remove_background_key(dir_->path());
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "Hintergrundschlüssel konnte nicht entfernt werden.");
    EXPECT_TRUE(fs::exists(file("background-key.bak")));
}

TEST_F(BackgroundKeyTest, StartUpUnlockPutsTheProfileAndPasswordIntoTheStore) {
    records::Data d;
    d.managed_ai = true;
    write_profile(d, "Passwort1");
    hold("Passwort1");
    ASSERT_TRUE(write_background_key(state_, keyring_).ok());

    // A second state on the same directory plays the restarted program: it begins locked and has
    // only the files and the keyring to go by.
    app::AppState started = app::create_app_state(dir_->path());
    auto unlocked = unlock_with_background_key(started, keyring_);
    ASSERT_TRUE(unlocked.ok()) << unlocked.error();
    // Copies the shared pointer, which keeps the first store alive. The inequality below therefore
    // cannot be upset by a new store landing at the same address.
    auto slot = **started.store->lock();
    ASSERT_TRUE(slot);
    EXPECT_TRUE(slot->data.managed_ai);
    EXPECT_EQ(slot->password.view(), "Passwort1");

    // A store that was already unlocked is replaced.
    ASSERT_TRUE(unlock_with_background_key(started, keyring_).ok());
    EXPECT_NE(**started.store->lock(), slot);
}

TEST_F(BackgroundKeyTest, StartUpUnlockFailuresLeaveTheStoreLocked) {
    write_profile({}, "Passwort1");
    hold("Passwort1");
    ASSERT_TRUE(write_background_key(state_, keyring_).ok());
    const std::string good = *test::read_file(file("background-key.dat"));
    // The bytes FF and FE occur in no UTF-8 text. Sealing accepts them as plain bytes, so it is
    // the unlock that must reject them as a password.
    const SecretBytes not_utf8 =
        *protect_with_dpapi(bytes("\xff\xfePasswort"), Direction::protect, keyring_);
    // Opens without trouble under the keyring, but the password inside does not decrypt the
    // profile written above.
    const SecretBytes wrong_password =
        *protect_with_dpapi(bytes("Passwort2"), Direction::protect, keyring_);
    test::FakeKeyring other_user;

    struct Case {
        const char* what;
        std::optional<std::string> dat;  // none: no background-key.dat
        test::FakeKeyring& keyring;
        bool poison = false;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"only the backup", std::nullopt, keyring_, false, "Hintergrundschlüssel fehlt."},
        {"another user's key", good, other_user, false, kRefused},
        {"not UTF-8", std::string(not_utf8.begin(), not_utf8.end()), keyring_, false,
         "Ungültiger Hintergrundschlüssel."},
        {"password changed since", std::string(wrong_password.begin(), wrong_password.end()),
         keyring_, false, "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt."},
        {"store lock unusable", good, keyring_, true, "App-Speicher beschäftigt."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts with a good backup and no main file. The backup could unlock the
        // profile, so the first case shows that it is not used in place of the missing file.
        fs::remove(file("background-key.dat"));
        ASSERT_TRUE(test::write_file(file("background-key.bak"), good).ok());
        if (c.dat) {
            ASSERT_TRUE(test::write_file(file("background-key.dat"), *c.dat).ok());
        }
        app::AppState started = app::create_app_state(dir_->path());
        if (c.poison) started.store->lock()->fail();
        auto unlocked = unlock_with_background_key(started, c.keyring);
        ASSERT_FALSE(unlocked.ok());
        EXPECT_EQ(unlocked.error(), c.sentence);
        // With the lock refused there is no slot to look into.
        if (!c.poison) {
            EXPECT_FALSE(**started.store->lock());
        }
    }
}

TEST_F(BackgroundKeyTest, APasswordChangeLeavesTheKeyFileAsItIs) {
    write_profile({}, "Passwort1");
    // Unlocks through the profile file, not with hold, because the password change below has to
    // work on a real encrypted profile.
    ASSERT_TRUE(app_store::unlock_app_store(state_, SecretString("Passwort1")).ok());
    ASSERT_TRUE(write_background_key(state_, keyring_).ok());
    const std::string before = *test::read_file(file("background-key.dat"));

    auto changed = app_store::change_store_password(state_, SecretString("Passwort1"),
                                                    SecretString("Passwort2"));
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ(*test::read_file(file("background-key.dat")), before);
    app::AppState started = app::create_app_state(dir_->path());
    // The file still opens under the keyring, but it yields Passwort1 while the profile now needs
    // Passwort2.
    EXPECT_FALSE(unlock_with_background_key(started, keyring_).ok());
    EXPECT_FALSE(**started.store->lock());

    // Written again, the key follows the new password.
    ASSERT_TRUE(write_background_key(state_, keyring_).ok());
    EXPECT_TRUE(unlock_with_background_key(started, keyring_).ok());
}

}  // namespace
}  // namespace quill::background_key
