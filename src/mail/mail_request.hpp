// The one road of a mail operation to the server and into the local mail store: offline answers
// first where allowed, one fresh session per request, the result stored in one transaction.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mail/mail_prefetch.hpp"
#include "mail/mail_send.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::mail {

// The request account's configuration as the server work needs it (a fresh Microsoft access
// token where the account signs in through Microsoft).
using AccountSource = std::function<Result<records::AccountConfig>(const app::AppState&)>;

struct RequestSeams {
    AccountSource account;      // empty: the account as the unlocked profile holds it
    MailSeams mail;             // connection seams of test code
    WorkerStart prefetch = {};  // empty: the body prefetch runs on a thread of its own
};

// The caller holds `mail_lock` (and has set "storeSentCopy" for a send). Blocking.
Result<nlohmann::json> handle_mail_request(const app::AppState& state, std::string_view operation,
                                           nlohmann::json payload, const RequestSeams& seams = {});

}  // namespace quill::mail
