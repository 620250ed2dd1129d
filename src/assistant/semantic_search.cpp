// The semantic request's four operations, the status object and the semantic switch.
#include "assistant/semantic_search.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "assistant/ai.hpp"
#include "assistant/semantic.hpp"
#include "assistant/semantic_service.hpp"
#include "platform/text/white_space.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/store_updates.hpp"

namespace quill::semantic_search {

namespace {

namespace sentences = app::sentences;

constexpr std::string_view not_set_up =
    "Bitte Ridgenote für die optionale semantische Suche einrichten.";
constexpr std::string_view bad_query = "Bitte einen Suchtext mit höchstens 3.800 Zeichen eingeben.";
constexpr std::string_view empty_index =
    "Noch keine Mails im semantischen Suchindex. Neue Mails werden automatisch indexiert; "
    "vorhandene Mails kannst du ausdrücklich hinzufügen.";
constexpr std::string_view bad_selection = "Bitte 1–100 geladene Mails zum Indexieren auswählen.";
constexpr std::string_view store_not_unlocked = "Bitte anmelden oder den App-Speicher entsperren.";

// Characters (Unicode scalar values) of valid UTF-8: every byte that does not continue one.
std::size_t scalar_count(std::string_view text) {
    // "ä" is the two bytes C3 A4: C3 masks to C0 and counts, A4 masks to 80 and does not, so the
    // result is 1.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

Json switched_off() {
    return Json{{"enabled", false}, {"indexed", 0}, {"pending", 0}};
}

// A missing member or one of another type counts as false. The type test has to come before
// `get<bool>`, which throws on a value that is not a boolean.
bool is_true(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// One count over a list of the unlocked profile, taken under its own short hold of the lock.
template <class Count>
Result<std::size_t> count_in_store(const AppState& state, Count count) {
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    // A profile that is not unlocked counts as zero instead of failing the caller.
    if (!*guard) return std::size_t{0};
    return count((*guard)->data);
}

Result<Json> models(const AppState& state, const SemanticSeams& seams) {
    // The settings are a copy, so the store lock is already released when the HTTP exchange
    // starts.
    const ridgenote::Config config = QUILL_TRY(require_semantic_enabled(state));
    auto reply = QUILL_TRY(ridgenote::kb_request(config, "GET", "/api/mail/models", std::nullopt,
                                                 std::nullopt, seams.kb));
    return std::move(reply.value);
}

// The payload's form is checked first, then the switch, then the lock is taken; only after that
// come the text, the account and the index. `held` lives until the return, so it also covers the
// embedding request, and the index worker cannot take `semantic_state` during that time.
Result<Json> search(const AppState& state, const Json& payload, const SemanticSeams& seams) {
    const std::string query = QUILL_TRY(store_updates::read_payload_string(payload, "query"));
    const ridgenote::Config config = QUILL_TRY(require_semantic_enabled(state));
    // Waited for: the index worker indexes one message at a time under it.
    auto held = QUILL_TRY(app::lock_area(*state.semantic_state, sentences::search_index_busy));

    // The trimmed text only decides whether the query is blank; the length check and the request
    // use the query as it came, outer white space included. The limit counts characters, while
    // request_embeddings has its own limit in UTF-16 units.
    if (platform::text::trim_white_space(query).empty() ||
        scalar_count(query) > max_query_characters)
        return fail(std::string(bad_query));
    const records::AccountConfig account = QUILL_TRY(app_store::require_unlocked_store(state));
    const std::string account_id = app_store::account_id_for_email(account.email);
    // A view into `config`, which therefore has to outlive the index and embedding calls below.
    const std::string_view api_key = config.api_key.view();
    const auto index = QUILL_TRY(semantic::load_search_index(state, api_key));
    // Nothing goes to the service for a mailbox without indexed mail.
    if (index->indexed_messages(account_id) == 0) return fail(std::string(empty_index));

    // One text gives one vector, so `at(0)` below is the query's. The search is limited to this
    // account's id and to the embedding space derived from the same key that loaded the index.
    auto vectors = QUILL_TRY(semantic_service::request_embeddings(config, {query}, seams.kb));
    auto hits = QUILL_TRY(semantic::search_index(*index, semantic::embedding_space(api_key),
                                                 account_id, std::move(vectors.at(0))));
    return Json{{"hits", semantic::collect_search_results(std::move(hits))}};
}

Result<Json> enqueue(const AppState& state, const Json& payload, const SemanticSeams& seams) {
    const std::string folder = QUILL_TRY(store_updates::read_payload_string(payload, "folder"));
    std::vector<std::string> ids = QUILL_TRY(store_updates::read_payload_strings(payload, "ids"));
    QUILL_TRY(require_semantic_enabled(state));
    // Sizes are in bytes, not characters. One id of 101 bytes refuses the whole selection; nothing
    // is queued in part.
    const bool ids_fit = std::all_of(ids.begin(), ids.end(), [](const std::string& id) {
        return id.size() <= max_enqueue_id_bytes;
    });
    if (folder.size() > max_enqueue_folder_bytes || ids.empty() || ids.size() > max_enqueue_ids ||
        !ids_fit)
        return fail(std::string(bad_selection));
    // The tasks carry the address exactly as the account holds it, because count_pending_for later
    // compares it byte for byte.
    const records::AccountConfig account = QUILL_TRY(app_store::require_unlocked_store(state));

    std::vector<records::Task> tasks;
    tasks.reserve(ids.size());
    for (std::string& id : ids) tasks.push_back({account.email, folder, std::move(id), {}});
    // The callback moves `tasks` away, so it can do its work only once. A failure returns here,
    // before the pause is touched.
    QUILL_TRY(app_store::update_store(state,
                                      [&](records::Data& copy) {
                                          return semantic_service::enqueue_index_task(
                                              copy, std::move(tasks));
                                      },
                                      {sentences::store_locked, store_not_unlocked}));

    // New work ends a pause, unless the worker is indexing right now; then its own outcome
    // decides.
    {
        // Taken only after the store update has ended, which keeps the lock order of
        // `semantic_state` before `store`. The inner block releases it again before
        // semantic_status tries the same lock; otherwise the status could not read the error
        // state.
        auto [tried, guard] = state.semantic_state->try_lock();
        if (tried == platform::AreaLock<app::SemanticState>::TryState::acquired) {
            (*guard)->next_attempt = seams.now();
            (*guard)->last_error.reset();
        }
    }
    return semantic_status(state, seams);
}

}  // namespace

// The emptiness test is needed because calling an empty std::function throws.
std::chrono::steady_clock::time_point SemanticSeams::now() const {
    return steady_now ? steady_now() : std::chrono::steady_clock::now();
}

// The AI switch is asked before the store lock is taken. A profile that is not unlocked and one
// without service settings give the same sentence. The copy is made while the guard is still held,
// so callers can use it without the lock.
Result<ridgenote::Config> require_semantic_enabled(const AppState& state) {
    QUILL_TRY(ai::require_ai_enabled(state));
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    if (!*guard || !(*guard)->data.ridge_note) return fail(std::string(not_set_up));
    return *(*guard)->data.ridge_note;
}

// The comparison is exact, so addresses that differ only in upper and lower case count as
// different.
std::size_t count_pending_for(std::string_view email, const std::vector<records::Task>& pending) {
    return static_cast<std::size_t>(std::count_if(
        pending.begin(), pending.end(), [&](const records::Task& t) { return t.email == email; }));
}

std::size_t count_failures_for(std::string_view email,
                               const std::vector<records::Failure>& failures) {
    return static_cast<std::size_t>(
        std::count_if(failures.begin(), failures.end(),
                      [&](const records::Failure& f) { return f.task.email == email; }));
}

// Preferences come first, so a switched-off search gets its short answer without an unlocked
// account. After that every failing step fails the whole status; only a taken `semantic_state` is
// tolerated.
Result<Json> semantic_status(const AppState& state, const SemanticSeams&) {
    const Json preferences = QUILL_TRY(ai::read_ai_preferences(*state.store));
    if (!is_true(preferences, "enabled") || !is_true(preferences, "ridgeNote"))
        return switched_off();
    // Asked again although the preferences were just read: this call also checks that the service
    // is set up and yields the key for loading the index.
    const ridgenote::Config config = QUILL_TRY(require_semantic_enabled(state));
    const records::AccountConfig account = QUILL_TRY(app_store::require_unlocked_store(state));

    // Only tried: while the worker indexes, the report goes on without its error.
    Json error;
    // `held` may be dereferenced only after `acquired`, which the order of the && ensures.
    // Otherwise `error` stays a JSON null, so null means either no error or a busy worker.
    auto [tried, held] = state.semantic_state->try_lock();
    if (tried == platform::AreaLock<app::SemanticState>::TryState::acquired && (*held)->last_error)
        error = *(*held)->last_error;

    const auto index = QUILL_TRY(semantic::load_search_index(state, config.api_key.view()));
    const std::size_t indexed =
        index->indexed_messages(app_store::account_id_for_email(account.email));
    // The two counts take the store lock separately, so the queue can change between them and the
    // numbers need not describe the same moment.
    const std::size_t failed = QUILL_TRY(count_in_store(state, [&](const records::Data& data) {
        return count_failures_for(account.email, data.embedding_failures);
    }));
    const std::size_t pending = QUILL_TRY(count_in_store(state, [&](const records::Data& data) {
        return count_pending_for(account.email, data.embedding_pending);
    }));
    Json out = Json::object();
    out["dimensions"] = semantic::embedding_dimensions;
    out["enabled"] = true;
    // The member is present even without an error, then as null.
    out["error"] = std::move(error);
    out["failed"] = failed;
    out["indexed"] = indexed;
    out["model"] = std::string(semantic::embedding_model);
    out["pending"] = pending;
    return out;
}

// "Status" with a capital letter is already unknown. Only search and enqueue read the payload; the
// other two ignore it.
Result<Json> semantic_dispatch(const AppState& state, std::string_view operation,
                               const Json& payload, const SemanticSeams& seams) {
    if (operation == "status") return semantic_status(state, seams);
    if (operation == "models") return models(state, seams);
    if (operation == "search") return search(state, payload, seams);
    if (operation == "enqueue") return enqueue(state, payload, seams);
    return fail("Unbekannte Suchaktion.");
}

}  // namespace quill::semantic_search
