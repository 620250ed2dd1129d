// The account test and the road that connects a new account: the account's rules, a real IMAP
// login and a real SMTP session (with NOOP) against its servers, and only then the account stored
// in the profile, at most 50 of them.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "mail_send.hpp"
#include "platform/result.hpp"
#include "records.hpp"

namespace quill::mail {

// Opens and closes one IMAP and one SMTP session; no message is sent.
Result<void> verify_account(const records::AccountConfig& account, const MailSeams& seams = {});

// A copy-on-write change of the unlocked profile: the store's owner copies the profile under its
// lock, runs `change` on the copy, encrypts and saves it, and only then puts it in place. A failed
// change or save leaves the stored profile as it was.
using ProfileChange = std::function<Result<void>(records::Data&)>;
using ProfileUpdate = std::function<Result<void>(const ProfileChange& change)>;

// The connection road of a password account: validated, tested against its servers (before any
// lock is taken), then stored through `update` with upsert_account. The answer is the account's
// summary.
Result<nlohmann::json> connect_account(const records::AccountConfig& account,
                                       const ProfileUpdate& update, const MailSeams& seams = {});

}  // namespace quill::mail
