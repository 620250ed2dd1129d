// The index work queue in the profile.
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "assistant/ai.hpp"
#include "assistant/semantic_service.hpp"
#include "profile/app_store.hpp"

namespace quill::semantic_service {

namespace {

struct Identity {
    std::string_view email, folder, id;
    bool operator==(const Identity&) const = default;
};

// Copies no text: the views point into `task`, so the result is valid only while that task lives
// and its strings stay unchanged.
Identity identity_of(const records::Task& task) {
    return {task.email, task.folder, task.id};
}

struct IdentityHash {
    std::size_t operator()(const Identity& key) const {
        std::hash<std::string_view> h;
        std::size_t seed = h(key.email);
        // Each step mixes in the seed so far, so the order of the parts counts: swapping folder
        // and id normally gives another hash.
        for (std::string_view part : {key.folder, key.id})
            seed ^= h(part) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
        return seed;
    }
};

}  // namespace

bool same_task(const records::Task& a, const records::Task& b) {
    return identity_of(a) == identity_of(b);
}

Result<void> enqueue_index_task(records::Data& data, std::vector<records::Task> tasks) {
    // Views into the pending list and the given tasks; nothing moves while they are in use.
    std::unordered_set<Identity, IdentityHash> known;
    known.reserve(data.embedding_pending.size() + tasks.size());
    for (const records::Task& task : data.embedding_pending) known.insert(identity_of(task));
    // Positions, not tasks, so the given list stays whole until the limit check has passed. For A,
    // B, A with B already pending, only position 0 is kept.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < tasks.size(); ++i)
        if (known.insert(identity_of(tasks[i])).second) kept.push_back(i);
    // The views have to go before the moves below, which empty the strings they point into.
    known.clear();
    // Duplicates do not count towards the limit: 9,999 pending and 2 kept make 10,001 and fail, 1
    // kept makes 10,000 and passes.
    if (data.embedding_pending.size() + kept.size() > queue_limit)
        return fail("Die Suchindex-Warteschlange ist voll.");
    // Has to run before the moves, since same_task still reads `tasks[i]`.
    std::erase_if(data.embedding_failures, [&](const records::Failure& failure) {
        for (std::size_t i : kept)
            if (same_task(failure.task, tasks[i])) return true;
        return false;
    });
    for (std::size_t i : kept) data.embedding_pending.push_back(std::move(tasks[i]));
    return {};
}

Result<void> queue_embedding_task(const AppState& state, records::Task task) {
    QUILL_TRY(ai::require_ai_enabled(state));
    return app_store::update_store(state, [&](records::Data& copy) -> Result<void> {
        return enqueue_index_task(copy, {task});
    });
}

}  // namespace quill::semantic_service
