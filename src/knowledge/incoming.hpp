// The incoming-mail pipeline: new inbox mail of an account goes to the automatic analysis of the
// knowledge service and to the semantic index, without any action of the user. The index worker
// calls `process_incoming` for every account in each of its passes and drops the result.
//
// Per account, in memory (`AppState`.`incoming_state`): when the INBOX is checked next, and when
// each open automatic job may be polled again. The position in the INBOX is kept in the profile
// (`incoming_cursors`); the first check of an account, and the first after a new UIDVALIDITY,
// only records it, so mail already there is never analysed.
//
// Lock order: `incoming_state` (only tried, held for the whole run), then `mail_lock` around the
// token renewal and each IMAP session (never while the service is asked), then `store`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/customer_mail.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"

namespace quill::incoming {

using app::AppState;
using customer_mail::FeederSeams;
using Json = nlohmann::json;

// The pipeline's timing state of one account, kept as one JSON value of `incoming_state`.
struct IncomingAccountState {
    std::chrono::steady_clock::time_point next_check;
    std::map<std::string, std::chrono::steady_clock::time_point> retry_at;  // by job key
};
IncomingAccountState read_account_state(const Json& value);
Json account_state_value(const IncomingAccountState& state);

// One run for the request account of `state`: polls up to four open automatic jobs when due,
// then, every pollSeconds (two seconds while a backlog remains) and while fewer than four are
// open, takes up to two new INBOX messages. A run that finds the state busy returns at once.
Result<void> process_incoming(const AppState& state, const FeederSeams& seams = {});

// Stores the account's INBOX position in the profile, copy-on-write, only while the request's
// account still has that id ("Das aktive Mailkonto hat sich geändert." otherwise).
Result<void> save_incoming_cursor(const AppState& state, std::string_view account_id,
                                  std::uint32_t validity, std::uint32_t uid);

}  // namespace quill::incoming
