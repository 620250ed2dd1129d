// The semantic request: "status", "models", "search" and "enqueue" on the request's account,
// and the switch `require_semantic_enabled` that every semantic operation and the index worker
// ask first.
//
// Locks: `semantic_state`, then `mail_lock`, then `store`. A search waits for `semantic_state`
// (the index worker holds it while it indexes one message); the status and the reset after an
// enqueue only try it and do without it when it is taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/ridgenote.hpp"
#include "mail/mail_send.hpp"
#include "mail/outlook_auth.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::semantic_search {

using Json = nlohmann::json;
using app::AppState;

inline constexpr std::size_t max_query_characters = 3'800;
inline constexpr std::size_t max_enqueue_folder_bytes = 2'000;
inline constexpr std::size_t max_enqueue_ids = 100;
inline constexpr std::size_t max_enqueue_id_bytes = 100;

// Build parameters of test code; the program uses the defaults.
struct SemanticSeams {
    ridgenote::KbSeams kb;               // embeddings, models and the analysis look-up
    mail::MailSeams mail;                // the IMAP fetch of a message to index
    outlook_auth::OutlookSeams outlook;  // the token renewal before that fetch
    // The monotonic clock of `next_attempt`; empty: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> steady_now;

    std::chrono::steady_clock::time_point now() const;
};

// A copy of the knowledge-service settings while AI features are on and the service is set up:
// "KI-Funktionen sind ausgeschaltet.", "App-Speicher ist gesperrt." or "Bitte Ridgenote für die
// optionale semantische Suche einrichten.".
Result<ridgenote::Config> require_semantic_enabled(const AppState& state);

// Records that carry exactly this address (in `email`, or in the failure's task).
std::size_t count_pending_for(std::string_view email, const std::vector<records::Task>& pending);
std::size_t count_failures_for(std::string_view email,
                               const std::vector<records::Failure>& failures);

// {"enabled":false,"indexed":0,"pending":0} unless the AI preferences report both the AI
// features and the knowledge service as on; otherwise the full status object of the account.
Result<Json> semantic_status(const AppState& state, const SemanticSeams& seams = {});

// One operation on the state whose request account is set; the name is compared exactly.
Result<Json> semantic_dispatch(const AppState& state, std::string_view operation,
                               const Json& payload, const SemanticSeams& seams = {});

}  // namespace quill::semantic_search
