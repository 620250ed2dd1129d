// The index worker loop, its pass and the booking of each indexing outcome.
#include "assistant/index_worker.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "assistant/semantic_service.hpp"
#include "background/idle_supervisor.hpp"
#include "profile/app_store.hpp"

namespace quill::index_worker {

namespace {

using TryState = platform::AreaLock<app::SemanticState>::TryState;

// Sentences that say the task itself can never succeed; anything else may pass with time.
constexpr std::array<std::string_view, 7> permanent_fragments{
    "Nachricht ist nicht mehr vorhanden",
    "Ordner hat sich geändert",
    "Nachricht ist größer als ",
    "Nachricht konnte nicht gelesen werden",
    "Nachricht für den Suchindex hat sich geändert",
    // A malformed id and a full index would otherwise block the account's queue for good.
    "Ungültige Nachrichten-ID.",
    "Der lokale Suchindex ist voll.",
};

// The first waiting task of the address, copied under the store lock.
std::optional<records::Task> first_task_of(const AppState& state, std::string_view email) {
    auto guard = state.store->lock();
    if (!guard || !**guard) return std::nullopt;
    for (const records::Task& task : (**guard)->data.embedding_pending)
        if (task.email == email) return task;
    return std::nullopt;
}

// A booking whose save fails is dropped: the queue stays as it was.
Result<void> remove_task(const AppState& state, const records::Task& task,
                         std::optional<std::string> failure) {
    return app_store::update_store(state, [&](records::Data& copy) -> Result<void> {
        std::erase_if(copy.embedding_pending, [&](const records::Task& pending) {
            return semantic_service::same_task(pending, task);
        });
        if (failure) {
            std::erase_if(copy.embedding_failures, [&](const records::Failure& old) {
                return semantic_service::same_task(old.task, task);
            });
            copy.embedding_failures.push_back({task, *failure});
        }
        return {};
    });
}

void book(const AppState& state, app::SemanticState& semantic, const records::Task& task,
          const Result<void>& outcome, const SemanticSeams& seams) {
    if (outcome) {
        semantic.last_error.reset();
        (void)remove_task(state, task, std::nullopt);
        return;
    }
    const std::string& sentence = outcome.error();
    if (is_permanent_failure(sentence)) {
        if (remove_task(state, task, sentence)) semantic.last_error = sentence;
        return;
    }
    semantic.next_attempt = seams.now() + transient_pause;
    semantic.last_error = sentence;
}

// One account's turn after its feeders.
void index_turn(const AppState& account_state, const SemanticSeams& seams) {
    auto config = semantic_search::require_semantic_enabled(account_state);
    if (!config) return;
    auto [tried, held] = account_state.semantic_state->try_lock();
    if (tried != TryState::acquired) return;
    app::SemanticState& semantic = **held;
    if (semantic.next_attempt > seams.now()) return;
    auto account = app_store::require_unlocked_store(account_state);
    if (!account) return;
    std::optional<records::Task> task = first_task_of(account_state, account->email);
    if (!task) return;
    const Result<void> outcome = index_message(account_state, *task, *config, seams);
    book(account_state, semantic, *task, outcome, seams);
}

// What every pass's job gets; shared, so that a job never depends on the loop's frame.
struct Inputs {
    AppState state;
    Feeders feeders;
    SemanticSeams seams;
};

struct Done {};

}  // namespace

bool is_permanent_failure(std::string_view sentence) {
    for (std::string_view fragment : permanent_fragments)
        if (sentence.find(fragment) != std::string_view::npos) return true;
    return false;
}

void run_index_worker_pass(const AppState& state, const Feeders& feeders,
                           const SemanticSeams& seams) {
    if (feeders.register_mailbox) (void)feeders.register_mailbox(state);
    for (const AppState& account_state : idle_supervisor::snapshot_accounts(state)) {
        if (feeders.customer_mail_export) (void)feeders.customer_mail_export(account_state);
        if (feeders.process_incoming) (void)feeders.process_incoming(account_state);
        index_turn(account_state, seams);
    }
}

Task<> sleep_on_runtime(Runtime& runtime, std::chrono::seconds gap) {
    co_await runtime.sleep_for(gap);
}

Task<> index_worker_loop(Runtime& runtime, AppState state, Feeders feeders, LoopSeams seams) {
    auto inputs = std::make_shared<const Inputs>(
        Inputs{std::move(state), std::move(feeders), std::move(seams.semantic)});
    for (;;) {
        auto job = runtime.blocking([inputs] {
            run_index_worker_pass(inputs->state, inputs->feeders, inputs->seams);
            return Done{};
        });
        // A pass that ended abnormally is ignored like any other.
        (void)co_await job;
        co_await seams.wait(runtime, pass_gap);
    }
}

}  // namespace quill::index_worker
