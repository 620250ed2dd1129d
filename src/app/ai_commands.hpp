// The writing assistant's commands (ai_add_example, ai_configure, ai_managed_set,
// ai_preferences, ai_request, ai_set_enabled, ai_status) and the router's ai_* operations.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app_dispatch.hpp"
#include "app/operation_router.hpp"
#include "assistant/ai.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"

namespace quill::ai_commands {

using Json = nlohmann::json;
using app::AppState;

// The user's own part of a sent reply: the lines before the first line that opens a quoted
// message, joined by line feeds (a CR before an LF dropped). Does not check the length.
std::string own_reply_part(std::string_view text);

// One ai_* operation of the core operation router, on the state whose request account the router
// has set; the payload is taken over.
Result<Json> assistant_operation(const AppState& state, std::string_view operation, Json payload,
                                 const ai::AiSeams& seams = {});

// Fills the slots of the seven assistant commands. ai_add_example and ai_managed_set run their
// operation through the router with `services`.
void register_ai_commands(
    app::CommandBodies& bodies,
    const operation_router::Services& services = operation_router::default_services(),
    ai::AiSeams seams = {});

}  // namespace quill::ai_commands
