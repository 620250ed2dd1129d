// Bodies of listed messages fetched in the background, so that opening them later needs no server.
// One worker thread per mail store; its queue entry exists exactly while it lives.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/imap/session.hpp"
#include "profile/lib_state.hpp"
#include "profile/records.hpp"

namespace quill::mail {

// Queues the ids of `messages` whose stored body is still empty and starts the store's worker when
// it has none. Silent: every failure queues nothing.
void queue_body_prefetch(const lib::AppState& state, const records::AccountConfig& account,
                         const nlohmann::json& folder, const nlohmann::json& messages,
                         const platform::imap::ConnectSeams& seams = {});

// Whether a worker runs for that store (its queue entry exists).
bool prefetch_running(const std::string& store_name);

}  // namespace quill::mail
