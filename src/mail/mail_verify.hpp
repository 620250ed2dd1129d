// The account test and the road that connects a new account: the account's rules, a real IMAP
// login and a real SMTP session (with NOOP) against its servers, and only then the account stored
// in the profile, at most 50 of them.
#pragma once

#include <nlohmann/json.hpp>

#include "mail/mail_send.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::mail {

// Opens and closes one IMAP and one SMTP session; no message is sent.
Result<void> verify_account(const records::AccountConfig& account, const MailSeams& seams = {});

// The connection road of a password account once the app store is unlocked: validated, tested
// against its servers (before any lock is taken), then stored copy-on-write in the profile with
// upsert_account (at most 50 accounts). The answer is the account's summary.
Result<nlohmann::json> connect_account(const app::AppState& state,
                                       const records::AccountConfig& account,
                                       const MailSeams& seams = {});

}  // namespace quill::mail
