/*
 * Tests an account with a real IMAP login and then an SMTP session, and saves a new account only
 * when its rules and both sessions have passed.
 */
#include "mail/mail_verify.hpp"

#include "mail/mail.hpp"
#include "mail/mail_account_rules.hpp"
#include "profile/store_updates.hpp"

namespace quill::mail {

Result<void> verify_account(const records::AccountConfig& account, const MailSeams& seams) {
    platform::imap::Session imap = QUILL_TRY(connect_imap(account, seams.imap));
    (void)imap.logout();
    platform::smtp::Transport transport = QUILL_TRY(build_smtp_transport(account));
    auto smtp = platform::smtp::Session::open(transport, seams.smtp);
    if (!smtp)
        return fail("SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und Zugangsdaten.");
    // The NOOP result is kept so that the session is also closed when it failed.
    auto answered = smtp->noop();
    smtp->quit();
    if (!answered) return fail("Der SMTP-Server hat die Verbindung abgelehnt.");
    return {};
}

Result<nlohmann::json> connect_account(const app::AppState& state,
                                       const records::AccountConfig& account,
                                       const MailSeams& seams) {
    // Comes before verify_account, so settings that break the rules cause no network traffic.
    QUILL_TRY(validate_account_config(account));
    QUILL_TRY(verify_account(account, seams));
    return store_updates::store_save_account(state, account);
}

}  // namespace quill::mail
