#include "app/ridgenote_commands.hpp"

#include <memory>
#include <utility>

#include "knowledge/ridgenote_service.hpp"
#include "profile/json_member.hpp"
#include "profile/store_updates.hpp"

namespace quill::ridgenote_commands {

namespace service = ridgenote_service;
using platform::crypto::SecretString;

Result<Json> knowledge_operation(const AppState& state, std::string_view operation, Json payload,
                                 const ridgenote::KbSeams& seams) {
    if (operation == "rn_start") {
        const Json* message = find_member(payload, "message");
        auto mail = ridgenote::deserialize_mail_input(message ? *message : Json());
        if (!mail.ok()) return fail("Ungültiges Feld: message");
        return service::kb_analyze(std::move(mail).value(), state, seams);
    }
    if (operation == "rn_configure") {
        ridgenote::Config config = QUILL_TRY(store_updates::read_payload_kb_config(payload));
        QUILL_TRY(service::kb_configure(std::move(config), SecretString(), state));
        return Json();
    }
    // rn_action, rn_status and rn_summaries come with the analysis actions and the status.
    return fail(std::string(lib::sentences::not_yet_available));
}

core_api::Services::Operations knowledge_operations(ridgenote::KbSeams seams) {
    auto shared = std::make_shared<const ridgenote::KbSeams>(std::move(seams));
    return [shared](const AppState& state, std::string_view operation, Json payload) {
        return knowledge_operation(state, operation, std::move(payload), *shared);
    };
}

void register_ridgenote_commands(lib::CommandBodies& bodies, ridgenote::KbSeams seams) {
    auto shared = std::make_shared<const ridgenote::KbSeams>(std::move(seams));
    bodies.rn_start = [shared](AppState state, lib::RnStartArgs args) -> lib::Outcome {
        // With an account id the store must be unlocked and hold it; without one the active
        // account is meant.
        AppState prepared =
            QUILL_TRY(lib::prepare_account_context(state, std::move(args.account_id)));
        return service::kb_analyze(std::move(args.message), prepared, *shared);
    };
    bodies.rn_configure = [](AppState state, lib::RnConfigureArgs args) -> lib::Outcome {
        // The settings are the profile's, not an account's: no request account.
        QUILL_TRY(
            service::kb_configure(std::move(args.config), std::move(args.master_password), state));
        return Json();
    };
}

}  // namespace quill::ridgenote_commands
