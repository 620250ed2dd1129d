/*
 * Leads the router's semantic_request and the command of that name to one dispatcher. The router
 * path unpacks raw JSON and uses the state as given; the command path has typed arguments and
 * prepares the account itself.
 */
#include "app/semantic_commands.hpp"

#include <utility>

#include "profile/json_member.hpp"
#include "profile/store_updates.hpp"

namespace quill::semantic_commands {

// The operation name from the router is ignored; the payload's own "operation" decides what runs.
Result<Json> semantic_operation(const AppState& state, std::string_view, Json payload,
                                const semantic_search::SemanticSeams& seams) {
    const std::string operation =
        QUILL_TRY(store_updates::read_payload_string(payload, "operation"));
    const Json* inner = find_member(payload, "payload");
    return semantic_search::semantic_dispatch(state, operation, inner ? *inner : Json(), seams);
}

void register_semantic_commands(app::CommandBodies& bodies, semantic_search::SemanticSeams seams) {
    bodies.semantic_request = [seams = std::move(seams)](
                                  AppState state, app::SemanticRequestArgs args) -> app::Outcome {
        AppState prepared =
            QUILL_TRY(app::prepare_account_context(state, std::move(args.account_id)));
        return semantic_search::semantic_dispatch(prepared, args.operation, args.payload, seams);
    };
}

}  // namespace quill::semantic_commands
