// Which account a request means, where its mail files lie, and the summary the interface sees.
#include "profile/mail_accounts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mail/mail_account_rules.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"

namespace quill::mail {
namespace {

using platform::crypto::SecretString;
using records::AccountConfig;

// Accounts can sit in two places, a map keyed by an id derived from the address and a single older
// field, and these tests fix how a request picks between them. This builder makes a password
// account for a given address, and `id` derives the key for it. The lookup is tested first on
// plain data, then through the application state, where the chosen account decides the mail
// directory. The last test turns an account into the JSON summary and searches its text for
// secrets.
AccountConfig account(const std::string& email) {
    AccountConfig a;
    a.name = "Anna";
    a.email = email;
    a.username = email;
    a.password = SecretString("mail-geheim");
    a.imap_host = "imap.beispiel.de";
    a.imap_port = 993;
    a.smtp_host = "smtp.beispiel.de";
    a.smtp_port = 465;
    return a;
}

// Keys come from the same function the store offers, so the tests hold no literal ids and stay
// valid if the derivation changes.
std::string id(const std::string& email) {
    return app_store::account_id_for_email(email);
}

TEST(MailAccountLookup, FindAccount) {
    records::Data d;
    d.accounts.emplace(id("a@beispiel.de"), account("a@beispiel.de"));
    d.accounts.emplace(id("b@beispiel.de"), account("b@beispiel.de"));
    d.account = account("Alt@Beispiel.de ");  // the older form, not in `accounts`

    struct Case {
        const char* what;
        std::optional<std::string> selected;
        // A null address means that the row expects no account. The loop must then skip the later
        // checks, which would dereference the null result.
        const char* email;  // nullptr: none
    } cases[] = {
        {"no id: the older account", std::nullopt, "Alt@Beispiel.de "},
        {"an id of the map", id("b@beispiel.de"), "b@beispiel.de"},
        {"the older account's id (case and spaces ignored)", id("alt@beispiel.de"),
         "Alt@Beispiel.de "},
        {"an unknown id, even with an older account present", id("x@beispiel.de"), nullptr},
        {"not an id at all", std::string("b@beispiel.de"), nullptr},
    };
    // The unknown id must give nothing even though an older account exists: falling back to it
    // would run a request against the wrong mailbox.
    for (const auto& c : cases) {
        const AccountConfig* found = find_account(c.selected, d);
        if (!c.email) {
            EXPECT_EQ(found, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.what;
        EXPECT_EQ(found->email, c.email) << c.what;
    }
    // Without an id the lookup does not turn to the map: two accounts are still in it, yet the
    // result is null.
    d.account.reset();
    EXPECT_EQ(find_account(std::nullopt, d), nullptr);
}

TEST(MailAccountLookup, MailDirOfTheRequestAccount) {
    // A fresh state has no unlocked store yet, so the directory can't be found and the caller gets
    // a sentence instead of a path.
    auto state = app::create_app_state("/daten");
    EXPECT_EQ(account_mail_dir(state).error(), "Bitte verbinde oder entsperre dein Mailkonto.");

    auto store = std::make_shared<app_store::UnlockedStore>();
    store->data.accounts.emplace(id("a@beispiel.de"), account("a@beispiel.de"));
    // The request names no account, so the older field is what it resolves to; the map entry alone
    // would not be found.
    store->data.account = account("a@beispiel.de");
    **state.store->lock() = store;
    auto dir = account_mail_dir(state);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, std::filesystem::path("/daten") / "mail" / id("a@beispiel.de"));
    // Asking for the path must not create the directory.
    EXPECT_FALSE(std::filesystem::exists(*dir));

    auto other = state;
    // An id that matches no account gives the same sentence as a locked store.
    other.account_id = id("x@beispiel.de");
    EXPECT_EQ(account_mail_dir(other).error(), "Bitte verbinde oder entsperre dein Mailkonto.");
}

// Each secret has its own distinctive text, so a failure names the one that leaked.
TEST(MailAccountSummary, NeverCarriesSecrets) {
    AccountConfig a = account("max@outlook.com");
    a.imap_host = std::string(microsoft_imap_host);
    a.smtp_host = std::string(microsoft_smtp_host_personal);
    a.smtp_port = 587;
    a.smtp_password = SecretString("smtp-geheim");
    records::Tokens t;
    t.client_id = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
    t.tenant = "consumers";
    t.access_token = SecretString("zugang-123");
    t.refresh_token = SecretString("erneuerung-456");
    t.expires_at = 1900000000;
    a.oauth = t;
    nlohmann::json microsoft = account_summary_json(a);
    EXPECT_EQ(microsoft["authType"], "microsoft");
    EXPECT_EQ(microsoft["clientId"], t.client_id);
    EXPECT_EQ(microsoft["tenant"], "consumers");
    EXPECT_EQ(microsoft["id"], id("max@outlook.com"));
    EXPECT_EQ(microsoft["imapPort"], 993);
    EXPECT_EQ(microsoft["smtpPort"], 587);
    // Searching the whole dump also catches key names and nested values. "password" can be on the
    // list only because this account's `authType` is "microsoft"; a password account's summary
    // contains that word.
    std::string text = microsoft.dump();
    for (const char* secret : {"mail-geheim", "smtp-geheim", "zugang-123", "erneuerung-456",
                               "1900000000", "password", "Token", "expiresAt"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    nlohmann::json plain = account_summary_json(account("a@beispiel.de"));
    EXPECT_EQ(plain["authType"], "password");
    EXPECT_TRUE(plain["clientId"].is_null());
    EXPECT_TRUE(plain["tenant"].is_null());
    // The exact count makes a newly added field fail here, so that someone decides whether the
    // interface may see it.
    EXPECT_EQ(plain.size(), 12u);
}

}  // namespace
}  // namespace quill::mail
