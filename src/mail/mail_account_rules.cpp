/*
 * Checks an account record by pure comparison before a connection uses it. validate_account_config
 * runs its tests in a fixed order and stops at the first failure, so the user sees one sentence at
 * a time. Accounts with Microsoft tokens go on through validate_tokens, which itself starts with
 * validate_client_id.
 */
#include "mail/mail_account_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "mail/mail_address.hpp"
#include "platform/text/uuid.hpp"

namespace quill::mail {
namespace {

// Empty, too long, or with a Unicode white-space character, "/" or "\".
bool usable_host(std::string_view host) {
    // The size bound comes first, so the cast of the length to int32_t below cannot overflow.
    if (host.empty() || host.size() > max_host_bytes) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(host.data());
    auto length = static_cast<int32_t>(host.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c == '/' || c == '\\') return false;
        // U8_NEXT yields a negative value for ill-formed UTF-8 and still advances i, so the loop
        // ends; the property lookup is asked only about real code points.
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
    }
    return true;
}

// 1 to 64,000 bytes without C0 or C1 control characters (nor DEL).
bool usable_token(std::string_view token) {
    if (token.empty() || token.size() > max_token_bytes) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(token.data());
    auto length = static_cast<int32_t>(token.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) return false;
    }
    return true;
}

}  // namespace

Result<void> validate_client_id(std::string_view client_id, std::string_view tenant) {
    bool tenant_ok = tenant == "organizations" || tenant == "consumers" || tenant == "common" ||
                     platform::text::is_uuid(tenant);
    if (!platform::text::is_uuid(client_id) || !tenant_ok)
        return fail("Bitte eine gültige Microsoft-App-ID und Mandanten-ID verwenden.");
    return {};
}

Result<void> validate_tokens(const records::Tokens& tokens) {
    QUILL_TRY(validate_client_id(tokens.client_id, tokens.tenant));
    if (!usable_token(tokens.access_token.view()) || !usable_token(tokens.refresh_token.view()))
        return fail("Ungültige Microsoft-Anmeldung. Bitte erneut verbinden.");
    return {};
}

Result<void> validate_account_config(const records::AccountConfig& account) {
    if (!is_addr_spec(account.email)) return fail("Bitte gib eine gültige E-Mail-Adresse an.");
    if (!usable_host(account.imap_host) || !usable_host(account.smtp_host))
        return fail("Bitte gib gültige Servernamen ohne Protokoll oder Pfad an.");
    // IMAP may use any port but 0, SMTP only 465 or 587. An empty password is accepted only when
    // the record carries tokens.
    if (account.imap_port == 0 || (account.smtp_port != 465 && account.smtp_port != 587) ||
        account.username.empty() || (account.password.empty() && !account.oauth))
        return fail("Bitte prüfe Benutzername, Passwort und Ports.");
    if (account.oauth) {
        QUILL_TRY(validate_tokens(*account.oauth));
        // A token account must match in all these fields: SMTP port 465 passes the test above but
        // is refused here, and separate SMTP credentials must be empty.
        bool microsoft =
            account.imap_host == microsoft_imap_host && account.imap_port == microsoft_imap_port &&
            (account.smtp_host == microsoft_smtp_host_personal ||
             account.smtp_host == microsoft_smtp_host_work) &&
            account.smtp_port == microsoft_smtp_port && account.username == account.email &&
            account.smtp_username.empty() && account.smtp_password.empty();
        if (!microsoft)
            return fail(
                "Microsoft-Zugangsdaten dürfen nur mit den Microsoft-Mailservern verwendet "
                "werden.");
    }
    return {};
}

}  // namespace quill::mail
