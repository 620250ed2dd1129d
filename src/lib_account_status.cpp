/*
 * Answers the interface's status question in one JSON object, combining credential files on disk
 * with the store slot in memory.
 */
#include "lib_account_status.hpp"

#include <system_error>

#include "app_store.hpp"
#include "mail_accounts.hpp"

namespace quill::lib {

Outcome account_status(const AppState& state) {
    auto guard = QUILL_TRY(lock_area(*state.store, sentences::store_locked));
    std::error_code ec;
    // The backup alone also counts as configured. The error_code overload turns a failed lookup
    // into false instead of an exception.
    const bool configured = std::filesystem::exists(app_store::credentials_path(state), ec) ||
                            std::filesystem::exists(state.data_dir / "credentials.bak", ec);
    const StoreSlot& held = *guard;
    nlohmann::json answer = nlohmann::json::object();
    answer["configured"] = configured;
    // Without files an empty slot is unconfigured, not locked; with them it gives locked true,
    // aiConfigured false and account null.
    answer["locked"] = configured && !held;
    answer["aiConfigured"] = held && held->data.ai.has_value();
    // The active account as the profile names it: no carry-over of an older profile, no lookup.
    answer["account"] = held && held->data.account
                            ? mail::account_summary_json(*held->data.account)
                            : nlohmann::json(nullptr);
    return answer;
}

void register_account_status(CommandBodies& bodies) {
    bodies.account_status = [](const AppState& state, NoArguments) { return account_status(state); };
}

}  // namespace quill::lib
