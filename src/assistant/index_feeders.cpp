// The one place where the index worker's pass reaches the knowledge service's background feeders.
#include "assistant/index_worker.hpp"

namespace quill::index_worker {

// The feeders (mailbox registration, customer-mail export, incoming-mail pipeline) have not
// landed in this build: their steps are skipped until they are wired here.
Feeders knowledge_feeders(const SemanticSeams&) {
    return Feeders{};
}

}  // namespace quill::index_worker
