#include "app/account_commands.hpp"

#include <memory>
#include <utility>

#include "app/unlock_commands.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "profile/mail_accounts.hpp"

namespace quill::account_commands {
namespace {

namespace sentences = app::sentences;
using platform::crypto::SecretString;

}  // namespace

Result<Json> account_status(const AppState& state) {
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    const app::StoreSlot& unlocked = *guard;
    // Both files are tested under the lock, so the answer matches the lock state of one moment.
    const bool configured = app_store::profile_on_disk(state);
    Json out = Json::object();
    out["configured"] = configured;
    out["locked"] = configured && !unlocked;
    out["aiConfigured"] = unlocked && unlocked->data.ai.has_value();
    out["account"] = unlocked && unlocked->data.account
                         ? mail::account_summary_json(*unlocked->data.account)
                         : Json();
    return out;
}

std::string start_state(const AppState& state) {
    auto guard = app::lock_area(*state.store, sentences::store_locked);
    if (!guard.ok() || *guard.value()) return {};
    if (!app_store::profile_on_disk(state)) return "new";
    // A device unlock would be tried before the gate shows; with none, the gate is the password's.
    auto unlock = unlock_commands::device_unlock_status();
    const bool device = unlock.ok() && unlock->is_object() && unlock->value("supported", false);
    return device ? "" : "locked";
}

Result<Json> store_connected_account(const AppState& state, records::AccountConfig account,
                                     SecretString master_password) {
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    app::StoreSlot& slot = *guard;
    records::Data profile;
    SecretString password;
    if (slot) {
        profile = slot->data;
        password = slot->password;
    } else if (app_store::profile_on_disk(state)) {
        return fail("Bitte zuerst den vorhandenen App-Speicher entsperren.");
    } else {
        password = std::move(master_password);
    }
    Json summary = mail::account_summary_json(account);
    QUILL_TRY(mail::upsert_account(profile, std::move(account)));
    // A new profile's password reaches the store only once the file under it exists.
    QUILL_TRY(envelope::store_encrypt(app_store::credentials_path(state), profile, password));
    slot = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{std::move(profile), std::move(password)});
    return summary;
}

void register_account_commands(app::CommandBodies& bodies,
                               const operation_router::Services& services) {
    bodies.account_list = [services](const AppState& state, app::NoArguments) -> app::Outcome {
        return operation_router::core_dispatch(state, "account_list", Json::object(), services);
    };
    bodies.account_select = [services](const AppState& state,
                                       app::AccountSelectArgs args) -> app::Outcome {
        Json payload = Json::object();
        payload["id"] = std::move(args.id);
        return operation_router::core_dispatch(state, "account_select", std::move(payload),
                                               services);
    };
    bodies.account_status = [](const AppState& state, app::NoArguments) -> app::Outcome {
        return account_status(state);
    };
    bodies.account_change_password = [](AppState state,
                                        app::AccountChangePasswordArgs args) -> app::Outcome {
        // Both passwords are zeroing buffers: wiped with the job, whether it ran or not.
        Json answer = QUILL_TRY(
            app_store::change_store_password(state, args.current_password, args.new_password));
        answer["deviceUnlockReset"] = false;
        return answer;
    };
    bodies.account_connect = [services](AppState state,
                                        app::AccountConnectArgs args) -> app::Outcome {
        // The checks and the server test run before the store is looked at, whatever its state.
        QUILL_TRY(operation_router::call_seam(services.validate_account, args.config));
        QUILL_TRY(operation_router::call_seam(services.verify_account, args.config));
        return store_connected_account(state, std::move(args.config),
                                       std::move(args.master_password));
    };
}

}  // namespace quill::account_commands
