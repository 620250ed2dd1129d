// Bodies of listed messages fetched in the background, so that opening them later needs no server.
// One worker thread per mail store; its queue entry exists exactly while it lives.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/imap/session.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::mail {

// Starts a store's worker. The program runs it on a detached thread; test code may hold it back,
// and then the store's queue entry stays, so no later list starts another.
using WorkerStart = std::function<void(std::function<void()> worker)>;

// Queues the ids of `messages` whose stored body is still empty and starts the store's worker when
// it has none. Silent: every failure queues nothing. `seams` and `start` are for test code only.
void queue_body_prefetch(const app::AppState& state, const records::AccountConfig& account,
                         const nlohmann::json& folder, const nlohmann::json& messages,
                         const platform::imap::ConnectSeams& seams = {},
                         const WorkerStart& start = {});

// The same for ids the caller knows to have a stored row without a body (the store step of a
// list tells them), in the store `store_name`: no look-up of the rows.
void queue_missing_bodies(const app::AppState& state, const records::AccountConfig& account,
                          const std::string& store_name, const std::string& folder,
                          const std::vector<std::string>& ids,
                          const platform::imap::ConnectSeams& seams = {},
                          const WorkerStart& start = {});

// Whether a worker runs for that store (its queue entry exists).
bool prefetch_running(const std::string& store_name);

}  // namespace quill::mail
