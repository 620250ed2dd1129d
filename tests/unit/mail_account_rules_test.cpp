// The account rules, in their order: address, host names, ports and credentials, Microsoft tokens
// and servers.
#include "mail/mail_account_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quill::mail {
namespace {

using platform::crypto::SecretString;
using records::AccountConfig;
using records::Tokens;

// Each table row starts from an account that passes, breaks one thing and compares the one
// sentence that comes back. The two builders supply the valid starting accounts, one with a
// password and one with Microsoft tokens; `outcome` runs the validator and turns its result into
// text. The sentences are spelled out here, so a change of wording in the rules fails these tests.
// Some rows also fix which rule speaks first and which odd values pass.
constexpr const char* bad_email = "Bitte gib eine gültige E-Mail-Adresse an.";
constexpr const char* bad_host = "Bitte gib gültige Servernamen ohne Protokoll oder Pfad an.";
constexpr const char* bad_login = "Bitte prüfe Benutzername, Passwort und Ports.";
// One sentence covers both the client id and the tenant, so a row that expects it doesn't tell
// which of the two was refused.
constexpr const char* bad_client =
    "Bitte eine gültige Microsoft-App-ID und Mandanten-ID verwenden.";
constexpr const char* bad_tokens = "Ungültige Microsoft-Anmeldung. Bitte erneut verbinden.";
// Six rows end in this sentence: a foreign IMAP host, a wrong port on either side, a user name
// that differs from the address, and separate SMTP credentials.
constexpr const char* not_microsoft =
    "Microsoft-Zugangsdaten dürfen nur mit den Microsoft-Mailservern verwendet werden.";

// The starting point has to pass as it stands, otherwise a row could fail for a reason other than
// its own change; the "as is" row checks that.
AccountConfig password_account() {
    AccountConfig a;
    a.name = "Max";
    a.email = "max@example.org";
    a.username = "max@example.org";
    a.password = SecretString("geheim");
    a.imap_host = "imap.example.org";
    a.imap_port = 993;
    a.smtp_host = "smtp.example.org";
    a.smtp_port = 465;
    return a;
}

// Tokens take the place of the password here. The account still has to pass with an empty
// password, which a password account may not have.
AccountConfig microsoft_account() {
    AccountConfig a = password_account();
    a.email = a.username = "max@outlook.com";
    a.password = SecretString();
    a.imap_host = std::string(microsoft_imap_host);
    a.imap_port = 993;
    a.smtp_host = std::string(microsoft_smtp_host_personal);
    // With Microsoft only 587 is accepted of the two ports tried, while a password account passes
    // with 465 as well.
    a.smtp_port = 587;
    Tokens t;
    t.client_id = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
    t.tenant = "consumers";
    t.access_token = SecretString("access");
    t.refresh_token = SecretString("refresh");
    // Filling `oauth` is what turns this into a token account. The rows that write through
    // `a.oauth->` depend on it being set.
    a.oauth = t;
    return a;
}

// Success becomes "ok", which equals none of the expected sentences, so one string comparison
// covers both outcomes.
std::string outcome(const AccountConfig& a) {
    auto r = validate_account_config(a);
    return r ? "ok" : r.error();
}

TEST(MailAccountRules, PasswordAccounts) {
    struct Case {
        const char* what;
        // The change takes the account by reference and edits the loop's copy in place.
        std::function<void(AccountConfig&)> change;
        std::string expected;
    };
    // The 253 and 254 byte hosts sit on either side of the length limit. A lone colon passes, so
    // the scheme row is not refused for its colon. The two Unicode spaces show that looking for
    // the ASCII space alone would not be enough. Port 143 passes for IMAP, but for SMTP 25 and
    // 2525 are refused and 587 passes.
    const Case cases[] = {
        {"as is", [](AccountConfig&) {}, "ok"},
        {"no address", [](AccountConfig& a) { a.email = "max"; }, bad_email},
        {"address with a name", [](AccountConfig& a) { a.email = "Max <max@example.org>"; },
         bad_email},
        {"253-byte host", [](AccountConfig& a) { a.imap_host = std::string(253, 'a'); }, "ok"},
        {"254-byte host", [](AccountConfig& a) { a.smtp_host = std::string(254, 'a'); }, bad_host},
        {"empty host", [](AccountConfig& a) { a.imap_host.clear(); }, bad_host},
        {"trailing space", [](AccountConfig& a) { a.imap_host = "imap.example.org "; }, bad_host},
        {"no-break space", [](AccountConfig& a) { a.smtp_host = "smtp\u00A0example.org"; },
         bad_host},
        {"ideographic space", [](AccountConfig& a) { a.smtp_host = "smtp\u3000x"; }, bad_host},
        {"scheme", [](AccountConfig& a) { a.imap_host = "imaps://imap.example.org"; }, bad_host},
        {"backslash", [](AccountConfig& a) { a.imap_host = "imap\\x"; }, bad_host},
        {"colon and trailing dot pass",
         [](AccountConfig& a) { a.imap_host = "imap.example.org.:1"; }, "ok"},
        {"address checked before hosts",
         [](AccountConfig& a) {
             // Address and host are both wrong here; getting the address sentence proves that the
             // address is checked first.
             a.email = "x";
             a.imap_host.clear();
         },
         bad_email},
        {"IMAP port 0", [](AccountConfig& a) { a.imap_port = 0; }, bad_login},
        {"IMAP port 143 passes", [](AccountConfig& a) { a.imap_port = 143; }, "ok"},
        {"SMTP port 25", [](AccountConfig& a) { a.smtp_port = 25; }, bad_login},
        {"SMTP port 2525", [](AccountConfig& a) { a.smtp_port = 2525; }, bad_login},
        {"SMTP port 587", [](AccountConfig& a) { a.smtp_port = 587; }, "ok"},
        {"no user name", [](AccountConfig& a) { a.username.clear(); }, bad_login},
        {"no password", [](AccountConfig& a) { a.password = SecretString(); }, bad_login},
    };
    for (const auto& c : cases) {
        // A fresh account for each row keeps one row's damage out of the next.
        AccountConfig a = password_account();
        c.change(a);
        EXPECT_EQ(outcome(a), c.expected) << c.what;
    }
}

TEST(MailAccountRules, MicrosoftAccounts) {
    struct Case {
        const char* what;
        std::function<void(AccountConfig&)> change;
        std::string expected;
    };
    // Token length is limited in bytes: 64,000 pass, 64,001 do not. U+0085 is two bytes in UTF-8,
    // C2 85, so a check for bytes below 0x20 alone would let it through. The tenant may be a word
    // or a UUID, even in braces, but the capitalised word is refused.
    const Case cases[] = {
        {"as built by the sign-in", [](AccountConfig&) {}, "ok"},
        {"work SMTP host",
         [](AccountConfig& a) { a.smtp_host = std::string(microsoft_smtp_host_work); }, "ok"},
        {"a stored password is ignored", [](AccountConfig& a) { a.password = SecretString("pw"); },
         "ok"},
        {"tenant common", [](AccountConfig& a) { a.oauth->tenant = "common"; }, "ok"},
        {"tenant as a braced UUID",
         [](AccountConfig& a) { a.oauth->tenant = "{9e5f94bc-e8a4-4e73-b8be-63364c29d753}"; },
         "ok"},
        {"tenant capitalised", [](AccountConfig& a) { a.oauth->tenant = "Organizations"; },
         bad_client},
        {"client id not a UUID", [](AccountConfig& a) { a.oauth->client_id = "app"; }, bad_client},
        {"empty access token", [](AccountConfig& a) { a.oauth->access_token = SecretString(); },
         bad_tokens},
        {"refresh token with a line break",
         [](AccountConfig& a) { a.oauth->refresh_token = SecretString("a\nb"); }, bad_tokens},
        {"token with a C1 control",
         [](AccountConfig& a) { a.oauth->access_token = SecretString("a\u0085b"); }, bad_tokens},
        {"token of 64,000 bytes",
         [](AccountConfig& a) { a.oauth->access_token = SecretString(std::string(64000, 't')); },
         "ok"},
        {"token of 64,001 bytes",
         [](AccountConfig& a) { a.oauth->access_token = SecretString(std::string(64001, 't')); },
         bad_tokens},
        {"other IMAP host", [](AccountConfig& a) { a.imap_host = "imap.example.org"; },
         not_microsoft},
        {"IMAP port", [](AccountConfig& a) { a.imap_port = 143; }, not_microsoft},
        {"SMTP port 465", [](AccountConfig& a) { a.smtp_port = 465; }, not_microsoft},
        {"user name in another case", [](AccountConfig& a) { a.username = "Max@outlook.com"; },
         not_microsoft},
        {"SMTP user name", [](AccountConfig& a) { a.smtp_username = "x"; }, not_microsoft},
        {"SMTP password", [](AccountConfig& a) { a.smtp_password = SecretString("x"); },
         not_microsoft},
    };
    for (const auto& c : cases) {
        AccountConfig a = microsoft_account();
        c.change(a);
        EXPECT_EQ(outcome(a), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace quill::mail
