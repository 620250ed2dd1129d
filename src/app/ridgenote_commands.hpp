// The knowledge-service commands rn_start, rn_action, rn_status, rn_summaries and rn_configure,
// and the core operation router's rn_* operations. They read their arguments and hand the work
// to the knowledge-service client.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "app/app_dispatch.hpp"
#include "app/operation_router.hpp"
#include "knowledge/ridgenote.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"

namespace quill::ridgenote_commands {

using Json = nlohmann::json;
using app::AppState;

// The router's rn_* operations on the prepared request state. rn_start reads "message" strictly
// as a MailInput, rn_configure reads "config" and saves with an empty app password, so it can
// only save into a profile that exists and is unlocked (or fails with the password rule).
// rn_action needs the texts "jobKey" and "operation" and passes "payload" (null when absent),
// rn_status takes "messageId" only when it is a text, rn_summaries needs the text "folder" and
// "ids", a list of texts. Every reader failure is "Ungültiges Feld: <key>".
Result<Json> knowledge_operation(const AppState& state, std::string_view operation, Json payload,
                                 const ridgenote::KbSeams& seams = {});

// knowledge_operation with these seams, for Services::knowledge_service.
operation_router::Services::Operations knowledge_operations(ridgenote::KbSeams seams = {});

// Fills the slots of rn_start, rn_action, rn_status, rn_summaries and rn_configure.
void register_ridgenote_commands(app::CommandBodies& bodies, ridgenote::KbSeams seams = {});

}  // namespace quill::ridgenote_commands
