/*
 * Checks the password-encrypted profile store end to end: key derivation, the JSON envelope around
 * salt, nonce and ciphertext, and the files it is saved in. A save seals the data under a password
 * and rotates the previous file into credentials.bak; opening reverses this and may fall back to
 * that backup. Fixed vectors tie the format to outside tools, while the other tests seal their own
 * data. Since the files in the folder decide what a load returns, the file tests depend on the
 * order of their saves, and a second save is what creates a backup. Errors are compared as whole
 * German sentences.
 */
#include "profile/envelope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto/base64.hpp"
#include "platform/crypto/cipher.hpp"
#include "platform/crypto/sha256.hpp"
#include "profile/account_id.hpp"
#include "profile/files.hpp"

namespace quill::envelope {
namespace {

namespace fs = std::filesystem;
using platform::crypto::SecretString;

// Computed independently (the argon2 reference tool and Python's AES-GCM).
constexpr const char* kKatKey = "01dc1e04bc1c7e59cd5f61d55bc8b532dbbb7ebae7e0a8bb87fad8486b94ec8b";
constexpr const char* kKatEnvelope =
    R"({"version":1,"salt":"c2FsdHNhbHRzYWx0c2FsdA==","nonce":"MDEyMzQ1Njc4OWFi",)"
    R"("ciphertext":"dn46vo6J1eN4ETpynqDvzSRlRdMXZjinhRJ+EgnsWBt1gQTuT1NJ8QqSA+sZrHYSPHQ="})";

// Gives each test a folder of its own, named after the process id and the test, so that tests
// running side by side do not share credential files.
class EnvelopeFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quill-envelope-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers go first: a stale credentials.bak could be opened in place of the file under
        // test and change the result.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file() const { return dir_ / "credentials.json"; }
    void put(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Writes the content straight to the store file, bypassing store_encrypt, so no backup is
    // rotated. A successful open gives "<opened>", which no error sentence equals, so one
    // comparison covers both outcomes.
    std::string error_of(const std::string& content, const char* password = "correct horse") {
        put(file(), content);
        auto r = decrypt_store(file(), SecretString(password));
        return r.ok() ? "<opened>" : r.error();
    }
    fs::path dir_;
};

TEST(EnvelopeCrypto, KeyDerivationMatchesTheReferenceVector) {
    platform::crypto::Key key;
    const std::string salt = "saltsaltsaltsalt";
    // The salt goes in as its 16 raw bytes, not as the Base64 text the envelope carries.
    ASSERT_TRUE(platform::crypto::derive_key(
        "correct horse", std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()),
        key));
    EXPECT_EQ(platform::crypto::hex_lower(std::span(key.data(), key.size())), kKatKey);
}

TEST_F(EnvelopeFiles, KnownEnvelopeOpens) {
    put(file(), kKatEnvelope);
    auto data = decrypt_store(file(), SecretString("correct horse"));
    ASSERT_TRUE(data.ok()) << data.error();
    EXPECT_EQ(data->search_key.view(), "kat");
}

TEST_F(EnvelopeFiles, SavesDifferEachTimeAndBothOpen) {
    records::Data d;
    d.search_key = SecretString("key");
    SecretString password("Passwort1");
    ASSERT_TRUE(store_encrypt(file(), d, password).ok());
    std::string first = get(file());
    ASSERT_TRUE(store_encrypt(file(), d, password).ok());
    std::string second = get(file());
    // Same data and same password, so only a fresh salt and nonce can make the files differ.
    // AES-GCM loses its protection if a nonce is repeated under one key.
    EXPECT_NE(first, second);
    // The second save moved the first file to the backup byte for byte.
    EXPECT_EQ(get(dir_ / "credentials.bak"), first);

    auto e1 = read_envelope(first);
    auto e2 = read_envelope(second);
    ASSERT_TRUE(e1.ok() && e2.ok());
    EXPECT_NE(e1->salt, e2->salt);
    EXPECT_NE(e1->nonce, e2->nonce);
    // Padded Base64 turns every started group of 3 bytes into 4 characters: a 16-byte salt needs 6
    // groups, so 24, and a 12-byte nonce needs 4 groups, so 16.
    EXPECT_EQ(e1->salt.size(), 24u);
    EXPECT_EQ(e1->nonce.size(), 16u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It pins the key order and the absence of whitespace.
    EXPECT_EQ(first.rfind(R"({"version":1,"salt":")", 0), 0u);
    EXPECT_EQ(decrypt_store(file(), password)->search_key.view(), "key");
}

TEST_F(EnvelopeFiles, PasswordLengthCountsCharacters) {
    records::Data d;
    EXPECT_EQ(store_encrypt(file(), d, SecretString("1234567")).error(),
              "Das App-Passwort braucht mindestens 8 Zeichen.");
    // The length is checked before anything is written, so a refused first save leaves no file.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(store_encrypt(file(), d, SecretString("äöüäöüäö")).ok());  // 8 letters, 16 bytes
    // Seven letters but 14 bytes: a byte count would accept this password.
    EXPECT_FALSE(store_encrypt(file(), d, SecretString("äöüäöüä")).ok());
    EXPECT_TRUE(store_encrypt(file(), d, SecretString("12345678")).ok());
}

TEST_F(EnvelopeFiles, ChecksInTheirOrder) {
    const std::string salt = R"("c2FsdHNhbHRzYWx0c2FsdA==")";
    const std::string nonce = R"("MDEyMzQ1Njc4OWFi")";
    // Each argument is spliced in as raw JSON, quotes included, so a case can pass the version as
    // a number or as a string.
    auto env = [&](const std::string& version, const std::string& s, const std::string& n,
                   const std::string& c) {
        return R"({"version":)" + version + R"(,"salt":)" + s + R"(,"nonce":)" + n +
               R"(,"ciphertext":)" + c + "}";
    };
    std::string good_ct = read_envelope(kKatEnvelope)->ciphertext;
    std::string altered = good_ct;
    // The replacement is another Base64 character, so the text still decodes and the failure comes
    // from the authentication tag, not from the decoder.
    altered[5] = altered[5] == 'A' ? 'B' : 'A';
    // The sentence shows which check stopped the load. Version 2 is well formed but unknown,
    // whereas 256 and the string "1" count as damage. Missing padding, a nonce of 8 bytes and
    // non-Base64 text make the store invalid. "AAAA" decodes to 3 bytes, too few for a 16-byte
    // tag, and gets the same sentence as a wrong password.
    struct Case {
        std::string content;
        const char* sentence;
    } cases[] = {
        {"{}", "Der Passwortspeicher ist beschädigt."},
        {"not json", "Der Passwortspeicher ist beschädigt."},
        {env("2", salt, nonce, "\"" + good_ct + "\""), "Unbekannte Version des Passwortspeichers."},
        {env("256", salt, nonce, "\"" + good_ct + "\""), "Der Passwortspeicher ist beschädigt."},
        {env("\"1\"", salt, nonce, "\"" + good_ct + "\""), "Der Passwortspeicher ist beschädigt."},
        {env("1", R"("c2FsdHNhbHRzYWx0c2FsdA")", nonce, "\"" + good_ct + "\""),
         "Ungültiger Passwortspeicher."},
        {env("1", salt, R"("MDEyMzQ1Njc=")", "\"" + good_ct + "\""),
         "Ungültiger Passwortspeicher."},
        {env("1", salt, nonce, R"("@@@@")"), "Ungültiger Passwortspeicher."},
        {env("1", salt, nonce, "\"" + altered + "\""),
         "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt."},
        {env("1", salt, nonce, R"("AAAA")"),
         "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt."},
        {std::string(kKatEnvelope) + "x", "Der Passwortspeicher ist beschädigt."},
    };
    // The folder holds no backup here, so each sentence is the verdict on the file alone.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.content), c.sentence) << c.content;

    EXPECT_EQ(error_of(kKatEnvelope, "wrong horse"),
              "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
    // Trailing line breaks are accepted, unlike the trailing "x" in the table above.
    EXPECT_EQ(error_of(std::string(kKatEnvelope) + "\r\n"), "<opened>");
    std::string extra = kKatEnvelope;
    // Position 1 is just behind the opening brace. An unknown key is skipped, even with a nested
    // value.
    extra.insert(1, R"("comment":{"x":[1]},)");
    EXPECT_EQ(error_of(extra), "<opened>");
}

TEST_F(EnvelopeFiles, DamagedPlaintextAndMissingFiles) {
    auto plain = std::string(R"({"ai_disabled":"yes"})");
    // The envelope is sound and its tag matches, but a flag holds a string. The damage shows only
    // after decryption, so the sentence must not blame the password.
    auto text = seal("Passwort1",
                     std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(error_of(*text, "Passwort1"), "Der Passwortspeicher ist beschädigt.");

    // error_of left no backup behind, so now neither file exists.
    fs::remove(file());
    EXPECT_EQ(decrypt_store(file(), SecretString("Passwort1")).error(),
              "Die gespeicherte Datei konnte nicht gelesen werden.");
    // Only the backup: it opens.
    put(dir_ / "credentials.bak", kKatEnvelope);
    EXPECT_TRUE(decrypt_store(file(), SecretString("correct horse")).ok());
}

// One damaged byte in the file while its backup is intact: the backup opens with the same
// password, the damaged file is kept aside and that is said once; a wrong password opens neither.
TEST_F(EnvelopeFiles, ADamagedFileOpensItsIntactBackupOnce) {
    const fs::path backup = dir_ / "credentials.bak";
    const fs::path aside = dir_ / "credentials.unreadable";
    // The two stores differ in their flags, so comparing the result tells which file was opened.
    records::Data older, newer;
    older.ai_disabled = true;
    newer.managed_ai = true;
    struct Case {
        const char* name;
        std::size_t at;  // 0: the first byte; else counted back from the closing quote
        const char* sentence;
    };
    const Case cases[] = {
        {"the envelope's first byte", 0, "Der Passwortspeicher ist beschädigt."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : {file(), backup, aside}) fs::remove(p);
        ASSERT_TRUE(store_encrypt(file(), older, SecretString("Passwort1")).ok());
        // The second save puts the newer data in the file and rotates the older into the backup.
        ASSERT_TRUE(store_encrypt(file(), newer, SecretString("Passwort1")).ok());
        std::string damaged = get(file());
        if (c.at == 0) {
            // Flipping the lowest bit turns the opening brace into "z", so the envelope no longer
            // parses.
            damaged[0] = static_cast<char>(damaged[0] ^ 0x01);
        } else {  // another Base64 character, so the tag fails
            char& byte = damaged[damaged.size() - 2 - c.at];
            byte = byte == 'A' ? 'B' : 'A';
        }
        put(file(), damaged);
        const std::string kept = get(backup);

        // A wrong password stays a wrong password, and nothing is moved.
        std::optional<std::string> notice;
        // The backup does not open with this password either, so the load reports the file's own
        // damage and has no reason to move it.
        auto wrong = decrypt_store(file(), SecretString("Passwort2"), &notice);
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.error(), c.sentence);
        EXPECT_FALSE(notice);
        EXPECT_EQ(get(file()), damaged);
        EXPECT_FALSE(fs::exists(aside));

        auto opened = decrypt_store(file(), SecretString("Passwort1"), &notice);
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(*opened, older);
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find("credentials.unreadable"), std::string::npos) << *notice;
        // The damaged file was renamed, not copied, which leaves the target missing for the next
        // open.
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(get(aside), damaged);
        EXPECT_EQ(get(backup), kept);

        // Said once: the next open reads the backup as the file that is missing.
        std::optional<std::string> again;
        auto next = decrypt_store(file(), SecretString("Passwort1"), &again);
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(*next, older);
        EXPECT_FALSE(again);

        // The next save makes the file anew and leaves the backup and the damaged file alone.
        ASSERT_TRUE(store_encrypt(file(), newer, SecretString("Passwort1")).ok());
        // With no target present the save has nothing to rotate, so the only good older copy is
        // not overwritten.
        EXPECT_EQ(get(backup), kept);
        EXPECT_EQ(get(aside), damaged);
    }

    // A failed tag is no damage the backup may mend: neither a byte of the ciphertext nor, above
    // all, a profile whose password was changed, whose backup the old password still opens.
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the password changed" : "a byte of the ciphertext");
        for (const auto& p : {file(), backup, aside}) fs::remove(p);
        ASSERT_TRUE(store_encrypt(file(), older, SecretString("Passwort1")).ok());
        ASSERT_TRUE(
            store_encrypt(file(), newer, SecretString(changed ? "Passwort2" : "Passwort1")).ok());
        std::string current = get(file());
        if (!changed) {  // another Base64 character, so the tag fails
            // The text ends in a quote and a brace, so size - 2 is the closing quote and 5 before
            // it lies inside the ciphertext, ahead of any "=" padding, of which there are at most
            // two.
            char& byte = current[current.size() - 2 - 5];
            byte = byte == 'A' ? 'B' : 'A';
            put(file(), current);
        }
        std::optional<std::string> notice;
        auto opened = decrypt_store(file(), SecretString("Passwort1"), &notice);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
        EXPECT_FALSE(notice);
        EXPECT_EQ(get(file()), current);
        EXPECT_FALSE(fs::exists(aside));
        if (changed) {
            // The refused attempt did no harm: the new password still opens the newer data.
            auto now = decrypt_store(file(), SecretString("Passwort2"));
            ASSERT_TRUE(now.ok()) << now.error();
            EXPECT_EQ(*now, newer);
        }
    }

    // A file of a newer version is no damage: its sentence, and it stays where it is.
    for (const auto& p : {file(), backup, aside}) fs::remove(p);
    ASSERT_TRUE(store_encrypt(file(), older, SecretString("Passwort1")).ok());
    ASSERT_TRUE(store_encrypt(file(), newer, SecretString("Passwort1")).ok());
    std::string later = get(file());
    // The 11 characters are exactly "version":1 with its quotes; salt, nonce and ciphertext stay
    // as they were.
    later.replace(later.find("\"version\":1"), 11, "\"version\":2");
    put(file(), later);
    // The backup is intact and was sealed with this very password, yet it must not stand in: that
    // would quietly bring back older data.
    auto refused = decrypt_store(file(), SecretString("Passwort1"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Unbekannte Version des Passwortspeichers.");
    EXPECT_EQ(get(file()), later);
    EXPECT_FALSE(fs::exists(aside));
}

TEST(EnvelopeText, SealWritesTheCompactEnvelopeAndBothOpenersReadIt) {
    const std::string plain = R"({"a":1})";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    auto text = seal("Passwort1", bytes);
    ASSERT_TRUE(text.ok());
    auto e = read_envelope(*text);
    ASSERT_TRUE(e.ok());
    // Reading and writing again must reproduce the text exactly, so nothing is lost or reordered.
    EXPECT_EQ(write_envelope(*e), *text);
    // The ciphertext includes the 16-byte tag. Here 7 + 16 = 23 bytes, rounded up to 8 groups of
    // 3, give 32 characters.
    EXPECT_EQ(e->ciphertext.size(), (plain.size() + 16 + 2) / 3 * 4);
    auto a = open(*text, "Passwort1");
    auto b = open_owned(*text, "Passwort1");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(std::string(a->begin(), a->end()), plain);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(open_owned("kaputt", "Passwort1").error(), "Der Passwortspeicher ist beschädigt.");
    EXPECT_EQ(open_owned(*text, "falsch!!").error(),
              "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.");
}

TEST_F(EnvelopeFiles, OlderSingleAccountIsCarriedIntoTheMap) {
    records::Data d;
    d.account = records::AccountConfig{};
    // Spaces and capitals are deliberate: the map key must come from the normalised address.
    d.account->email = " Anna@Beispiel.DE ";
    ASSERT_TRUE(store_encrypt(file(), d, SecretString("Passwort1")).ok());
    auto back = decrypt_store(file(), SecretString("Passwort1"));
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->accounts.size(), 1u);
    EXPECT_EQ(back->accounts.begin()->first, app_store::account_id_for_email("anna@beispiel.de"));
    // The single account stays set beside its new map entry.
    EXPECT_TRUE(back->account);
}

TEST(AccountId, TrimsUnicodeSpaceAndLowersAsciiOnly) {
    using app_store::account_id_for_email;
    EXPECT_EQ(account_id_for_email(" \tAnna@Beispiel.de\u3000"),
              account_id_for_email("anna@beispiel.de"));
    EXPECT_EQ(account_id_for_email("\u00a0x@y.de\u2029"), account_id_for_email("x@y.de"));
    // Full Unicode lowercasing would turn U+0130 into "i" plus a combining dot, and a simpler
    // mapping into a plain "i". Both must stay different ids, since only ASCII letters are
    // lowered.
    EXPECT_NE(account_id_for_email("\u0130@x.de"), account_id_for_email("i\u0307@x.de"));
    EXPECT_NE(account_id_for_email("\u0130@x.de"), account_id_for_email("i@x.de"));
    // An address of nothing but whitespace is no error; it is hashed as empty text.
    EXPECT_EQ(account_id_for_email(" \n "), "mailbox-" + platform::crypto::sha256_hex(""));
    // The 8 characters of "mailbox-" plus 64 hex digits of SHA-256 make 72, whatever the address
    // length.
    EXPECT_EQ(account_id_for_email("a b@x.de").size(), 72u);
    // Only the ends are trimmed; a space inside the address still counts.
    EXPECT_NE(account_id_for_email("a b@x.de"), account_id_for_email("ab@x.de"));
}

}  // namespace
}  // namespace quill::envelope
