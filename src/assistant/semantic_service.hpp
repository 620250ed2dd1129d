// The semantic search's work with the outside: embedding requests to the knowledge service
// Ridgenote, and the index work queue in the profile (`embedding_pending`, with the failed tasks
// in `embedding_failures`).
//
// Queue rules: two tasks are the same when `email`, `folder` and `id` are equal byte for byte
// (`stable_id` does not count); the queue is first in, first out and never holds the same task
// twice; at most queue_limit tasks wait after an enqueue; queueing a task clears the failures of
// the same task.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "assistant/semantic.hpp"
#include "knowledge/ridgenote.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::semantic_service {

using app::AppState;

// ---- Embedding requests ---------------------------------------------------------------------

inline constexpr std::size_t max_embedding_texts = 16;
inline constexpr std::size_t max_embedding_units = 4'000;  // UTF-16 code units per text
inline constexpr std::string_view embeddings_path = "/api/mail/embeddings";

// Text length in UTF-16 code units (a character outside the Basic Multilingual Plane counts two).
std::size_t utf16_length(std::string_view text);

// One vector of embedding_dimensions floats per text, in the order of the texts, as the service
// sent them (not yet scaled). 1 to 16 texts, none blank, each at most 4,000 UTF-16 units, checked
// before anything is sent; the texts go out unchanged with "inputType" "mail" and
// "excludeFromKnowledge" true. A failure of the request itself is "Ridgenote-Embeddings: " and
// the sentence of kb_request; every part of the reply is checked, and the first failing check
// gives its sentence. Blocks for one HTTP exchange; takes no lock and touches no profile.
Result<std::vector<semantic::Vector>> request_embeddings(const ridgenote::Config& config,
                                                         const std::vector<std::string>& texts,
                                                         const ridgenote::KbSeams& seams = {});

// ---- The index work queue -------------------------------------------------------------------

inline constexpr std::size_t queue_limit = 10'000;

// The queue's identity: email, folder and id.
bool same_task(const records::Task& a, const records::Task& b);

// Appends the tasks that are not pending yet (nor earlier in the list) and removes the failures of
// those tasks, on a copy of the profile that the caller holds under the store lock; neither locks
// nor saves. "Die Suchindex-Warteschlange ist voll." when the kept tasks would raise the queue
// above queue_limit; the copy is then unchanged.
Result<void> enqueue_index_task(records::Data& data, std::vector<records::Task> tasks);

// Queues one task and saves the profile (also when the task was pending already): the AI switch
// first ("KI-Funktionen sind ausgeschaltet."), then the store update.
Result<void> queue_embedding_task(const AppState& state, records::Task task);

}  // namespace quill::semantic_service
