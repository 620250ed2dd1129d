// The account commands of the interface: the list of accounts, the choice of the active one, the
// state of the app store, the app password change, and connecting an account (which creates the
// encrypted profile when none exists yet).
#pragma once

#include <nlohmann/json.hpp>

#include "app/app_dispatch.hpp"
#include "app/operation_router.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::account_commands {

using Json = nlohmann::json;
using app::AppState;

// {"configured","locked","aiConfigured","account"} from the profile files and the store, read
// under the store lock at one moment.
Result<Json> account_status(const AppState& state);

// What the page may know before it asks anything, while the store holds nothing: "new" when
// there is no profile file (the first start's introduction, with no team to ask), "locked" when
// there is one and no device unlock to try first (the password gate); else empty, and the page
// asks as always.
std::string start_state(const AppState& state);

// The storing half of account_connect, after the account passed its checks and its server test:
// under the store lock the account goes into a copy of the unlocked profile (saved with the
// store's password), or, when no profile file exists, into a new profile saved with
// `master_password`; only after the save does the store hold the result. The summary.
Result<Json> store_connected_account(const AppState& state, records::AccountConfig account,
                                     platform::crypto::SecretString master_password);

// Fills the bodies of account_change_password, account_connect, account_list, account_select and
// account_status.
void register_account_commands(
    app::CommandBodies& bodies,
    const operation_router::Services& services = operation_router::default_services());

}  // namespace quill::account_commands
