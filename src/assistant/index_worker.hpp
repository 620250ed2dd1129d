// The index worker: a loop for the life of the process that runs one pass at a time on the
// blocking pool and waits 2 seconds after each. A pass lets the knowledge feeders run (mailbox
// registration, then per account the customer-mail export and the incoming-mail pipeline) and
// indexes at most one queued message per account, accounts in ascending order of id.
//
// Booking: a success removes the task, a permanent failure moves it to `embedding_failures`, a
// transient one pauses all indexing for 60 seconds (`next_attempt`). The pass only tries
// `semantic_state` and holds it from the try to the end of the booking; the queue is changed on a
// fresh copy of the profile, the task removed by identity, so tasks queued meanwhile stay.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/semantic_search.hpp"
#include "knowledge/ridgenote.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::index_worker {

using app::AppState;
using platform::runtime::Runtime;
using platform::runtime::Task;
using semantic_search::SemanticSeams;

inline constexpr std::chrono::seconds pass_gap{2};
inline constexpr std::chrono::seconds transient_pause{60};
inline constexpr std::size_t max_body_characters = 80'000;
inline constexpr std::size_t text_budget = 4'000;  // UTF-16 code units per text
inline constexpr std::size_t piece_overlap = 200;  // UTF-16 code units
inline constexpr std::size_t subject_characters = 250;

// What the pass runs of the knowledge service's background feeders; each result is dropped. A
// member left empty is skipped.
struct Feeders {
    std::function<Result<void>(const AppState&)> register_mailbox;      // once per pass
    std::function<Result<void>(const AppState&)> customer_mail_export;  // per account
    std::function<Result<void>(const AppState&)> process_incoming;      // per account
};

// The feeders of this build, with the seams' connections.
Feeders knowledge_feeders(const SemanticSeams& seams = {});

// A failure sentence that contains one of the five permanent fragments, or one of the two
// sentences of a task that can never succeed: "Ungültige Nachrichten-ID." and "Der lokale
// Suchindex ist voll.". A plain byte substring test.
bool is_permanent_failure(std::string_view sentence);

// The texts to embed for a message: "Betreff: " with the first 250 characters of the subject and
// a line feed, followed by each piece of the body (cut at 80,000 characters), pieces of at most
// 4,000 UTF-16 units less the subject line, neighbours overlapping by up to 200 units, never
// splitting a character. An empty body gives the subject line alone.
std::vector<std::string> build_texts(std::string_view subject, std::string_view body);

// Puts one queued message into the index (the caller holds `semantic_state`): fetch under
// `mail_lock`, the stable-id check, the unchanged-message shortcut, the embeddings in batches of
// 16, the re-check of the settings and the account, replace and save. Fills in `task.stable_id`.
Result<void> index_message(const AppState& account_state, records::Task& task,
                           const ridgenote::Config& config, const SemanticSeams& seams = {});

// One pass with the registered state's copy. Reports nothing.
void run_index_worker_pass(const AppState& state, const Feeders& feeders,
                           const SemanticSeams& seams = {});

// Waits the gap between two passes.
using Wait = std::function<Task<>(Runtime&, std::chrono::seconds)>;
Task<> sleep_on_runtime(Runtime& runtime, std::chrono::seconds gap);

// Build parameters of test code for the loop; the program uses the defaults.
struct LoopSeams {
    Wait wait = sleep_on_runtime;
    SemanticSeams semantic;
};

// Never ends; it stops with the runtime.
Task<> index_worker_loop(Runtime& runtime, AppState state, Feeders feeders, LoopSeams seams = {});

}  // namespace quill::index_worker
