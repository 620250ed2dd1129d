/*
 * Turns knowledge-service requests into calls of the service client, along two entry paths. The
 * router path gets a raw JSON payload and reads the members itself; the command path gets typed
 * arguments and, where an account matters, prepares the state first. Both paths end in the same
 * service functions, so a change to one of those calls usually has to be made in both.
 */
#include "app/ridgenote_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/ridgenote_service.hpp"
#include "profile/json_member.hpp"
#include "profile/store_updates.hpp"

namespace quill::ridgenote_commands {

namespace service = ridgenote_service;
using platform::crypto::SecretString;

Result<Json> knowledge_operation(const AppState& state, std::string_view operation, Json payload,
                                 const ridgenote::KbSeams& seams) {
    if (operation == "rn_start") {
        // An absent message is read as JSON null. Whatever the reader reports is replaced by the
        // one field sentence, so its own error text is dropped here.
        const Json* message = find_member(payload, "message");
        auto mail = ridgenote::deserialize_mail_input(message ? *message : Json());
        if (!mail.ok()) return fail("Ungültiges Feld: message");
        return service::kb_analyze(std::move(mail).value(), state, seams);
    }
    if (operation == "rn_configure") {
        ridgenote::Config config = QUILL_TRY(store_updates::read_payload_kb_config(payload));
        // A failure leaves through QUILL_TRY, so the null answer below is given only after the
        // configuration succeeded.
        QUILL_TRY(service::kb_configure(std::move(config), SecretString(), state));
        return Json();
    }
    if (operation == "rn_action") {
        std::string job_key = QUILL_TRY(store_updates::read_payload_string(payload, "jobKey"));
        // This is the payload's own "operation", the action to run on the job; the parameter of
        // the same name holds "rn_action" here.
        std::string name = QUILL_TRY(store_updates::read_payload_string(payload, "operation"));
        const Json* passed = find_member(payload, "payload");
        return service::kb_analysis_action(job_key, name, passed ? *passed : Json(), state, seams);
    }
    if (operation == "rn_status") {
        // Anything but a text means no message.
        std::optional<std::string> message_id;
        if (const Json* id = find_member(payload, "messageId"); id && id->is_string())
            message_id = id->get<std::string>();
        return service::kb_status(message_id, state, seams);
    }
    if (operation == "rn_summaries") {
        // The folder is read before the ids, so a payload with both wrong is answered for the
        // folder.
        std::string folder = QUILL_TRY(store_updates::read_payload_string(payload, "folder"));
        std::vector<std::string> ids =
            QUILL_TRY(store_updates::read_payload_strings(payload, "ids"));
        return service::kb_automatic_summaries(folder, ids, state);
    }
    // A name without a branch above gets the same sentence as a subsystem left empty in Services,
    // so a new operation needs its branch here.
    return fail(std::string(app::sentences::not_yet_available));
}

operation_router::Services::Operations knowledge_operations(ridgenote::KbSeams seams) {
    // std::function may copy the closure; the shared pointer keeps all copies on one set of seams.
    auto shared = std::make_shared<const ridgenote::KbSeams>(std::move(seams));
    return [shared](const AppState& state, std::string_view operation, Json payload) {
        return knowledge_operation(state, operation, std::move(payload), *shared);
    };
}

void register_ridgenote_commands(app::CommandBodies& bodies, ridgenote::KbSeams seams) {
    auto shared = std::make_shared<const ridgenote::KbSeams>(std::move(seams));
    bodies.rn_start = [shared](AppState state, app::RnStartArgs args) -> app::Outcome {
        // With an account id the store must be unlocked and hold it; without one the active
        // account is meant.
        AppState prepared =
            QUILL_TRY(app::prepare_account_context(state, std::move(args.account_id)));
        return service::kb_analyze(std::move(args.message), prepared, *shared);
    };
    // The job key alone names the job, whichever account it belongs to: no request account.
    bodies.rn_action = [shared](AppState state, app::RnActionArgs args) -> app::Outcome {
        return service::kb_analysis_action(args.job_key, args.operation, args.payload, state,
                                           *shared);
    };
    // rn_status and rn_summaries run on the main thread; only rn_status may reach the network,
    // for the capabilities.
    bodies.rn_status = [shared](const AppState& state, app::RnStatusArgs args) -> app::Outcome {
        AppState prepared =
            QUILL_TRY(app::prepare_account_context(state, std::move(args.account_id)));
        return service::kb_status(args.message_id, prepared, *shared);
    };
    bodies.rn_summaries = [](const AppState& state, app::RnSummariesArgs args) -> app::Outcome {
        AppState prepared =
            QUILL_TRY(app::prepare_account_context(state, std::move(args.account_id)));
        return service::kb_automatic_summaries(args.folder, args.ids, prepared);
    };
    // Unlike the router's rn_configure, which passes an empty secret, this path hands on the app
    // password from the arguments.
    bodies.rn_configure = [](AppState state, app::RnConfigureArgs args) -> app::Outcome {
        // The settings are the profile's, not an account's: no request account.
        QUILL_TRY(
            service::kb_configure(std::move(args.config), std::move(args.master_password), state));
        return Json();
    };
}

}  // namespace quill::ridgenote_commands
