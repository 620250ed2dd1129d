// The knowledge service as the rest of the program meets it: the settings in force for one
// request, the analysis jobs kept in the profile, starting an analysis and its follow-up actions,
// the summaries of a message list, the status, and saving the settings. Every operation that
// hands mail to the service starts with `kb_capabilities`.
//
// Lock order: `kb_lock`, then `store`. `kb_lock` is held across the service's requests; the
// store lock never is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/ridgenote.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::ridgenote_service {

using app::AppState;
using records::Job;
using ridgenote::Config;
using ridgenote::Json;
using ridgenote::KbSeams;
using ridgenote::MailInput;

// A copy of the stored settings in which `knowledge_export_allowed` says whether the service lets
// this key store mail in the user's knowledge, and `use_knowledge` is off unless it does. With
// knowledge storage off the service is not asked. A positive answer is remembered for the whole
// process, under the SHA-256 of the key, for less than 30 seconds; a failed or unexpected answer
// is no error, only "not allowed", and is never remembered.
// Fails with "App-Speicher ist gesperrt." or "Bitte Ridgenote zuerst einrichten.". The store lock
// is held only while the settings are copied, never during the request.
Result<Config> kb_capabilities(const AppState& state, const KbSeams& seams = {});

// ---------------------------------------------------------------------------------------------
// Stored analysis jobs

inline constexpr std::size_t max_stored_jobs = 1'000;

// SHA-256 (lower-case hex) of the compact JSON array of the three texts: ["a","b","c"].
std::string make_source_reference(std::string_view first, std::string_view second,
                                  std::string_view third);
// The same, for (account id, folder, id in the folder).
std::string source_reference(std::string_view account_id, std::string_view folder,
                             std::string_view id_in_folder);
// "accountId:stableId", the key of knowledge_exclusions and auto_summary_suppressed.
std::string exclusion_key(std::string_view account_id, std::string_view stable_id);

// What the analysis start hands to `store_add_knowledge_job`.
struct KnowledgeJobRequest {
    std::string exclusion_key;
    Job job;                    // the new job as the start prepared it
    std::string account_email;  // the active account's address when the start began
    const Config& settings;     // the effective settings the request was made with
    bool automatic = false;
    bool exclude_from_knowledge = false;
    std::optional<std::string> source_reference;
};

// Records the job, or finds the stored job with the same fingerprint and merges into it
// (automatic, a missing classification, the source reference); the stored job as it now stands.
// An explicit request lifts the mail's suppression of automatic summaries, an excluded one adds
// the permanent knowledge exclusion. The profile is saved even when nothing changed. Refuses a
// 1,001st job, and a profile whose active account or Mail-API-Key changed since the start read
// them; a refusal saves nothing.
Result<Job> store_add_knowledge_job(const AppState& state, const KnowledgeJobRequest& request);

// Replaces the stored job with the job's fingerprint, whole.
Result<void> update_stored_job(const AppState& state, const Job& job);

// The local part of a deletion: every job of the key leaves the profile, and the mail's
// exclusion key and each of the job's source references are suppressed for automatic summaries.
Result<void> store_delete_knowledge_job(const AppState& state, const Job& job,
                                        std::string_view account_id, std::string_view message_id,
                                        std::string_view job_key);

bool is_summary_suppressed(std::string_view exclusion_key,
                           const std::optional<std::string>& source_reference,
                           const records::Data& data);
bool is_knowledge_excluded(std::string_view exclusion_key, const records::Data& data);
// The analysis's "status" is "completed" or "failed".
bool analysis_is_final(const Json& analysis);
bool analysis_is_completed(const Json& analysis);

// ---------------------------------------------------------------------------------------------
// Starting an analysis

// {"analysis","categoryIds","excludeFromKnowledge","jobKey","mailKind","retryAfter"}.
Json job_view_json(const Job& job, std::uint32_t seconds);

// Starts or continues the analysis of one mail of the request's account while the AI features
// are on ("KI-Funktionen sind ausgeschaltet." otherwise): records the job before anything is
// sent, then submits it, polls it, or (when the analysis is final) sends nothing, and advances
// the mail-kind classification. The job view, or {"suppressed":true} for an automatic request of
// a mail whose automatic summaries the user suppressed.
Result<Json> kb_analyze(MailInput mail, const AppState& state, const KbSeams& seams = {});

// ---------------------------------------------------------------------------------------------
// Analysis actions

// One follow-up step on the stored job of `job_key`: "poll", "retry", "feedback", "knowledge",
// "delete" (the classification's analysis first, then the main one, then the job itself),
// "classify", "kind_retry" and "kind_feedback". Every operation but "delete" needs the AI
// features on. The job view of the job as stored afterwards, or {"deleted":true}; a failing
// request stores nothing, except that the classification keeps its own failures (mail_kind).
Result<Json> kb_analysis_action(std::string_view job_key, std::string_view operation,
                                const Json& payload, const AppState& state,
                                const KbSeams& seams = {});

// ---------------------------------------------------------------------------------------------
// Automatic summaries and the status

// For up to 100 ids of one folder of the request's account, the newest job that saw each of them
// there: {"configured","automaticSummaries","messages":{id:{...}}}. Reads the store only; sends
// nothing. Fails with "Zu viele Nachrichten für die Zusammenfassungsansicht." past 100 ids, a
// folder of 2,000 bytes or an id of 100 bytes.
Result<Json> kb_automatic_summaries(std::string_view folder, const std::vector<std::string>& ids,
                                    const AppState& state);

// The settings view, the newest job of the message (its stable id) in the request's account, the
// knowledge flags and the customer-mail counters (only {"running":true} while a run holds them).
// Exactly {"configured":false,"job":null} while the store is locked. May ask the service for the
// capabilities, before the store lock is taken; that failure only turns the export off.
Result<Json> kb_status(const std::optional<std::string>& message_id, const AppState& state,
                       const KbSeams& seams = {});

// ---------------------------------------------------------------------------------------------
// Saving the settings

// Checks and stores the settings. A locked store with no profile file and no backup becomes a
// new profile saved with `master_password` and is unlocked from then on; with an unlocked store
// the password is not used. A blank key keeps the stored one; a new key empties the jobs; a new
// key, a first configuration or a changed customerMailSync empties the customer-mail positions.
Result<void> kb_configure(Config config, platform::crypto::SecretString master_password,
                          const AppState& state);

}  // namespace quill::ridgenote_service
