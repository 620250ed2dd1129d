// The account rules of the profile that the store relies on: the summary the interface sees, the
// carry-over of an older profile's single account, storing an account, finding the account that a
// request means and the folder of its mail files. The rules a record must meet before it connects
// are in mail_account_rules.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::mail {

inline constexpr std::size_t max_accounts = 50;

// Id, names, hosts, ports and sign-in kind of an account; never its passwords or tokens.
nlohmann::json account_summary_json(const records::AccountConfig& account);

// An account held only in `account` is copied into `accounts` under its id.
void migrate_legacy_account(records::Data& data);

// Stores the account under its id (replacing one with that id) and makes it the active account;
// refuses a 51st distinct account.
Result<void> upsert_account(records::Data& data, records::AccountConfig account);

// The account a request means: without an id the active account; with one the entry under that
// exact id, or else the active account when its own id is that id.
const records::AccountConfig* find_account(const std::optional<std::string>& request_account_id,
                                           const records::Data& data);

// The data folder, then "mail", then the id of the request's account (as require_unlocked_store
// finds it, whose sentence a locked store or a missing account gives). Not created here.
Result<std::filesystem::path> account_mail_dir(const app::AppState& state);

}  // namespace quill::mail
