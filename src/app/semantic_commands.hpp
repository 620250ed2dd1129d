// The command semantic_request and the router's operation of the same name; both end in
// semantic_dispatch.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_dispatch.hpp"
#include "assistant/semantic_search.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"

namespace quill::semantic_commands {

using Json = nlohmann::json;
using app::AppState;

// The router's semantic_request on the state whose request account the router has set: the
// payload's "operation" (a text, else "Ungültiges Feld: operation") and "payload" (null when
// absent).
Result<Json> semantic_operation(const AppState& state, std::string_view operation, Json payload,
                                const semantic_search::SemanticSeams& seams = {});

// Fills the slot of semantic_request: the request account, when given, is attached and checked
// first.
void register_semantic_commands(app::CommandBodies& bodies,
                                semantic_search::SemanticSeams seams = {});

}  // namespace quill::semantic_commands
