// The pure parts of the Microsoft sign-in: reading a token answer, Microsoft's error codes, the
// form encoding, and the save of a customer-mail reading position under the store lock.
#include "mail/outlook_auth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "support/temp_dir.hpp"

namespace quill::outlook_auth {
namespace {

// Calls the token, error and form helpers directly on JSON values, and runs the cursor save
// against an encrypted store in a temporary directory. Tables pair an input with the exact German
// sentence expected, where an empty sentence means success. The current time is passed in as a
// constant, so expiry can be compared exactly. For the cursor tests a fixture fills the store slot
// behind the lock, where null means locked; a successful save is then compared both in memory and
// in the decrypted file.
constexpr const char* client = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
constexpr std::int64_t now = 1'800'000'000;

// An answer that passes every check. Cases start from it and alter one member, so a rejection can
// be traced to that member alone.
json good_answer() {
    return {{"token_type", "Bearer"},
            {"scope",
             "https://outlook.office.com/IMAP.AccessAsUser.All "
             "https://outlook.office.com/SMTP.Send"},
            {"expires_in", 3600},
            {"access_token", "zugang"},
            {"refresh_token", "erneuerung"}};
}

TEST(TokenAnswer, IsCheckedMemberByMember) {
    const std::string no_access = "Microsoft hat keinen gültigen Zugang geliefert.";
    const std::string scopes = "Bitte sowohl IMAP- als auch SMTP-Zugriff bei Microsoft freigeben.";
    const std::string lifetime = "Ungültige Microsoft-Gültigkeitsdauer.";
    const std::string invalid = "Ungültige Microsoft-Anmeldung. Bitte erneut verbinden.";
    struct Case {
        const char* what;
        json change;        // merged into the good answer; null members are removed
        std::string error;  // empty: accepted
    };
    // The lifetime rows pin both ends of the accepted range: 1 and 86400 pass, 0 and 86401 fail.
    // Text, fractions and the largest unsigned 64-bit number fail with the same sentence, so the
    // value has to be checked as an integer before it is narrowed. A missing or non-text scope is
    // accepted, but a scope text must name both permissions as whole words with exact case, with
    // or without a prefix ending in a slash.
    const Case cases[] = {
        {"the whole answer", json::object(), ""},
        {"type in capitals", {{"token_type", "BEARER"}}, ""},
        {"other type", {{"token_type", "mac"}}, no_access},
        {"type missing", {{"token_type", nullptr}}, no_access},
        {"type not a text", {{"token_type", 1}}, no_access},
        {"no scope at all", {{"scope", nullptr}}, ""},
        {"scope not a text", {{"scope", 5}}, ""},
        {"bare permission names", {{"scope", "SMTP.Send\tIMAP.AccessAsUser.All"}}, ""},
        {"smtp missing",
         {{"scope", "offline_access https://outlook.office.com/IMAP.AccessAsUser.All"}},
         scopes},
        {"imap only in a longer name", {{"scope", "x/SMTP.Send x/IMAP.AccessAsUser.AllX"}}, scopes},
        {"permission case differs", {{"scope", "x/smtp.send x/IMAP.AccessAsUser.All"}}, scopes},
        {"lifetime 86400", {{"expires_in", 86400}}, ""},
        {"lifetime 1", {{"expires_in", 1}}, ""},
        {"lifetime 86401", {{"expires_in", 86401}}, lifetime},
        {"lifetime 0", {{"expires_in", 0}}, lifetime},
        {"lifetime negative", {{"expires_in", -5}}, lifetime},
        {"lifetime as text", {{"expires_in", "3600"}}, lifetime},
        {"lifetime fractional", {{"expires_in", 3600.5}}, lifetime},
        {"lifetime huge", {{"expires_in", 18446744073709551615ull}}, lifetime},
        {"no access token", {{"access_token", nullptr}}, invalid},
        {"empty access token", {{"access_token", ""}}, invalid},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so an erased or changed member does not carry over into the
        // next one.
        json answer = good_answer();
        for (auto& [k, v] : c.change.items()) {
            // Null means "remove" here, so this table cannot express a member that is present with
            // the value null.
            if (v.is_null())
                answer.erase(k);
            else
                answer[k] = v;
        }
        auto tokens = parse_token_response(client, "consumers", answer, std::nullopt, now);
        if (c.error.empty()) {
            ASSERT_TRUE(tokens) << c.what << ": " << tokens.error();
            // With the unchanged lifetime of 3600 this is 1'800'003'600. Reading the lifetime from
            // the changed answer lets the rows with 1 and 86400 use the same check.
            EXPECT_EQ(tokens->expires_at, now + answer["expires_in"].get<std::int64_t>()) << c.what;
            EXPECT_EQ(tokens->client_id, client);
            EXPECT_EQ(tokens->tenant, "consumers");
            EXPECT_EQ(tokens->access_token.view(), "zugang");
        } else {
            ASSERT_FALSE(tokens) << c.what;
            EXPECT_EQ(tokens.error(), c.error) << c.what;
        }
    }
}

TEST(TokenAnswer, WithoutANewRefreshTokenTheOldOneIsKeptAndWithoutAnyItFails) {
    json answer = good_answer();
    answer.erase("refresh_token");
    // The fourth argument is the refresh token already held. It fills the gap when the answer
    // brings none, but a new one in the answer wins over it, as the next call shows.
    auto kept = parse_token_response(client, "common", answer, "alt-erneuerung", now);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->refresh_token.view(), "alt-erneuerung");
    auto fresh = parse_token_response(client, "common", good_answer(), "alt-erneuerung", now);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->refresh_token.view(), "erneuerung");
    EXPECT_EQ(parse_token_response(client, "common", answer, std::nullopt, now).error(),
              "Ungültige Microsoft-Anmeldung. Bitte erneut verbinden.");
}

TEST(MicrosoftErrors, MapToFixedSentencesByExactCode) {
    const std::string denied = "Die Microsoft-Anmeldung wurde abgelehnt.";
    const std::string expired =
        "Die Microsoft-Anmeldung ist abgelaufen oder wurde widerrufen. Bitte erneut verbinden.";
    const std::string scope = "Der Microsoft-App fehlen die Freigaben für IMAP und SMTP.";
    const std::string app =
        "Die Microsoft-App-ID ist nicht für diese Anmeldung freigegeben. Bitte App-Registrierung "
        "und öffentliche Clientflows prüfen.";
    const std::string other =
        "Microsoft konnte die Anmeldung nicht abschließen. Bitte App-Freigabe und "
        "Kontorichtlinien prüfen.";
    // Codes match exactly, so "Access_Denied" falls through to the general sentence. So do a
    // number as code, an empty object and even an array, which means the function must cope with
    // any JSON shape. The invalid_grant row also shows that the description sent along does not
    // leak into the sentence.
    const std::pair<json, std::string> cases[] = {
        {{{"error", "access_denied"}}, denied},
        {{{"error", "authorization_declined"}}, denied},
        {{{"error", "expired_token"}}, expired},
        {{{"error", "invalid_grant"}, {"error_description", "AADSTS70008 nie zeigen"}}, expired},
        {{{"error", "bad_verification_code"}}, expired},
        {{{"error", "invalid_scope"}}, scope},
        {{{"error", "invalid_client"}}, app},
        {{{"error", "unauthorized_client"}}, app},
        {{{"error", "Access_Denied"}}, other},
        {{{"error", 7}}, other},
        {json::object(), other},
        {json::array(), other},
    };
    for (const auto& [answer, sentence] : cases)
        EXPECT_EQ(microsoft_error_text(answer), sentence) << answer.dump();
}

TEST(FormEncoding, KeepsOrderAndEncodesEverythingOutsideTheSafeBytes) {
    using platform::crypto::SecretString;
    // A space becomes "+", so a real "+" has to become %2B or it would be read back as a space.
    // The "ü" is two UTF-8 bytes and gives %C3%BC. Pairs stay in the order given.
    auto body = platform::net::encode_form({{"client_id", SecretString("a-b.c_d*")},
                                            {"scope", SecretString("offline_access x/y z")},
                                            {"device_code", SecretString("k=1&m+ü")}});
    EXPECT_EQ(body.view(),
              "client_id=a-b.c_d*&scope=offline_access+x%2Fy+z&device_code=k%3D1%26m%2B%C3%BC");
}

class CursorSave : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.emplace(std::move(test::TempDir::create("quill-cursor")).value());
        state_ = app::create_app_state(dir_->path());
    }
    // Puts a new unlocked store in the slot. The password must match the one on_disk uses, or the
    // saved file could not be decrypted there.
    void unlock(records::Data data) {
        *state_.store->lock().value() = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{std::move(data), SecretString("Passwort1")});
    }
    static records::Data with_intake(bool storage, bool sync, const char* key = "rn-key") {
        records::Data d;
        ridgenote::Config c;
        c.api_key = SecretString(key);
        c.knowledge_storage = storage;
        c.customer_mail_sync = sync;
        d.ridge_note = c;
        return d;
    }
    // Returns a copy taken under the lock. The slot must hold a store, since a null pointer would
    // be dereferenced here.
    records::CursorMap in_memory() {
        return (*state_.store->lock().value())->data.customer_mail_cursors;
    }
    // A failed decryption is recorded as a test failure and yields an empty map, so the caller's
    // comparison still runs.
    records::CursorMap on_disk() {
        auto d =
            envelope::decrypt_store(app_store::credentials_path(state_), SecretString("Passwort1"));
        EXPECT_TRUE(d) << d.error();
        return d ? d->customer_mail_cursors : records::CursorMap{};
    }

    // Declared before state_, so the directory object is destroyed after the state that uses its
    // path.
    std::optional<test::TempDir> dir_;
    // SetUp overwrites this before a test body runs, since the directory's path is known only
    // then.
    AppState state_ = app::create_app_state("/");
};

TEST_F(CursorSave, IsStoredOnlyWhileTheIntakeIsOnForTheSameKey) {
    const std::string off = "Kundenwissen wurde deaktiviert.";
    struct Case {
        const char* what;
        std::optional<records::Data> data;
        std::string error;
    };
    records::Data no_settings;
    const Case cases[] = {
        {"locked store", std::nullopt, "Bitte anmelden oder den App-Speicher entsperren."},
        {"no knowledge settings", no_settings, off},
        {"storage off", with_intake(false, true), off},
        {"intake off", with_intake(true, false), off},
        {"other key", with_intake(true, true, "rn-key2"), off},
        {"on", with_intake(true, true), ""},
    };
    // Emptying the slot first makes each case independent of the one before and gives the locked
    // case its null store.
    for (const auto& c : cases) {
        *state_.store->lock().value() = nullptr;
        if (c.data) unlock(*c.data);
        // The uid comes before the validity in this call: 42 is the uid and 7 the validity, as the
        // expected map shows.
        auto saved = save_customer_mail_cursor(state_, "rn-key", "max@example.org/INBOX", 42, 7);
        if (c.error.empty()) {
            ASSERT_TRUE(saved) << c.what << ": " << saved.error();
            records::CursorMap want{{"max@example.org/INBOX", {.validity = 7, .uid = 42}}};
            EXPECT_EQ(in_memory(), want);
            EXPECT_EQ(on_disk(), want);
        } else {
            ASSERT_FALSE(saved) << c.what;
            EXPECT_EQ(saved.error(), c.error) << c.what;
            // The locked case has no store to look into, and in_memory would dereference null.
            if (c.data) {
                EXPECT_TRUE(in_memory().empty()) << c.what;
            }
        }
    }
}

TEST_F(CursorSave, ReplacesAnEarlierPositionEvenWithASmallerUid) {
    auto d = with_intake(true, true);
    d.customer_mail_cursors["a"] = {.validity = 7, .uid = 900};
    d.customer_mail_cursors["b"] = {.validity = 1, .uid = 5};
    unlock(d);
    // The uid drops from 900 to 12 while the validity goes from 7 to 8. The save must overwrite
    // without keeping the larger uid, and must leave entry "b" alone.
    ASSERT_TRUE(save_customer_mail_cursor(state_, "rn-key", "a", 12, 8));
    records::CursorMap want{{"a", {.validity = 8, .uid = 12}}, {"b", {.validity = 1, .uid = 5}}};
    EXPECT_EQ(in_memory(), want);
    EXPECT_EQ(on_disk(), want);
}

TEST_F(CursorSave, AFailedSaveKeepsTheStoreAsItWas) {
    unlock(with_intake(true, true));
    // Folders where the profile and its backup go make the write fail.
    std::filesystem::create_directories(app_store::credentials_path(state_));
    std::filesystem::create_directories(dir_->path() / "credentials.bak");
    auto saved = save_customer_mail_cursor(state_, "rn-key", "a", 1, 1);
    ASSERT_FALSE(saved);
    // Memory must not run ahead of the file: the new position may appear in the store only once
    // the write has succeeded.
    EXPECT_TRUE(in_memory().empty());
}

TEST_F(CursorSave, AnUnusableStoreLockHasItsOwnSentence) {
    // The guard is a temporary that ends with this statement, so the save below makes its own
    // attempt at the lock. Its sentence differs from the one for a store that is merely not
    // unlocked.
    state_.store->lock().value().fail();
    EXPECT_EQ(save_customer_mail_cursor(state_, "rn-key", "a", 1, 1).error(),
              "App-Speicher ist gesperrt.");
}

}  // namespace
}  // namespace quill::outlook_auth
