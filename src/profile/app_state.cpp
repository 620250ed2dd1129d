/*
 * Builds the program's shared state and derives from it the copies that carry a request's account.
 * The store pointer is dereferenced unchecked when an account is given, so the state passed in has
 * to be one whose locks were created, as create_app_state does for every pointer.
 */
#include "profile/app_state.hpp"

#include "profile/app_store.hpp"

namespace quill::app {

AppState create_app_state(std::filesystem::path data_dir) {
    AppState state;
    state.data_dir = std::move(data_dir);
    state.store = std::make_shared<AreaLock<StoreSlot>>();
    state.mail_lock = std::make_shared<AreaLock<>>();
    state.customer_mail_state = std::make_shared<AreaLock<CustomerMailState>>();
    state.mail_store_lock = std::make_shared<AreaLock<>>();
    state.profile_files_lock = std::make_shared<AreaLock<>>();
    state.kb_lock = std::make_shared<AreaLock<>>();
    state.semantic_state = std::make_shared<AreaLock<SemanticState>>();
    state.incoming_state = std::make_shared<AreaLock<IncomingState>>();
    state.outlook_login = std::make_shared<AreaLock<std::optional<PendingOutlookLogin>>>();
    state.sync_lock = std::make_shared<AreaLock<>>();
    return state;
}

Result<AppState> prepare_account_context(const AppState& state,
                                         std::optional<std::string> account_id) {
    AppState copy = state;
    if (!account_id) return copy;
    copy.account_id = std::move(account_id);
    {
        auto guard = QUILL_TRY(lock_area(*copy.store, sentences::store_locked));
        const StoreSlot& unlocked = *guard;
        // The null test comes first because a locked store has no profile to search; both cases
        // give the same answer.
        if (!unlocked || !app_store::holds_request_account(*unlocked, *copy.account_id))
            return fail(std::string(sentences::connect_or_unlock));
    }
    return copy;
}

}  // namespace quill::app
