/*
 * Keeps the records of mail analyses in the app store and answers whether a mail is barred from
 * automatic summaries or from the knowledge base. Changes run as callbacks on a copy of the data
 * that update_store hands in. A job is found by its fingerprint, a mail by its exclusion key or
 * its source reference, and both kinds of name share the set of suppressed mails.
 */
#include <algorithm>

#include "knowledge/ridgenote_service.hpp"
#include "platform/crypto/sha256.hpp"
#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"

namespace quill::ridgenote_service {

namespace {

// The store updates of the jobs answer a locked store in their own words.
const app_store::UpdateSentences job_sentences{app::sentences::store_locked,
                                               "Bitte zuerst das Postfach entsperren."};

// A missing status, or one that is not a string, is simply no match; get_ref would throw on
// another type.
bool has_status(const Json& analysis, std::string_view status) {
    if (!analysis.is_object()) return false;
    auto it = analysis.find("status");
    return it != analysis.end() && it->is_string() && it->get_ref<const std::string&>() == status;
}

}  // namespace

// Hashes the parts as a JSON array, so the borders between them count: "a", "bc", "" and "ab",
// "c", "" become different texts and get different hashes. Another order or another writer would
// no longer match the references already stored with jobs and in the suppressed set.
std::string make_source_reference(std::string_view first, std::string_view second,
                                  std::string_view third) {
    // The codec's compact writer is the escaping the reference is defined with.
    const std::vector<std::string> parts{std::string(first), std::string(second),
                                         std::string(third)};
    return platform::crypto::sha256_hex(codec::write_json(parts));
}

std::string source_reference(std::string_view account_id, std::string_view folder,
                             std::string_view id_in_folder) {
    return make_source_reference(account_id, folder, id_in_folder);
}

// Account "a1" and mail "x" give "a1:x". Storing and looking up must both build the key here, or
// entries already saved are not found.
std::string exclusion_key(std::string_view account_id, std::string_view stable_id) {
    std::string key(account_id);
    key += ':';
    key += stable_id;
    return key;
}

Result<Job> store_add_knowledge_job(const AppState& state, const KnowledgeJobRequest& request) {
    return app_store::update_store(
        state,
        [&](records::Data& copy) -> Result<Job> {
            // The caller read the address and the settings before this update began, so both are
            // compared again with the data about to change. Another account, a removed
            // configuration or a new API key refuses the job.
            const records::AccountConfig* account = mail::find_account(state.account_id, copy);
            if (!account || account->email != request.account_email || !copy.ridge_note ||
                copy.ridge_note->api_key != request.settings.api_key)
                return fail("Die Kontokonfiguration hat sich geändert. Bitte erneut versuchen.");
            // A cap refusal below drops these two changes with the copy.
            if (!request.automatic) {
                // A request made by hand lifts the suppression that an earlier deletion left,
                // under both names of the mail.
                copy.auto_summary_suppressed.erase(request.exclusion_key);
                if (request.source_reference)
                    copy.auto_summary_suppressed.erase(*request.source_reference);
            }
            // Only ever adds: a later request without the flag does not lift a stored exclusion.
            if (request.exclude_from_knowledge)
                copy.knowledge_exclusions.insert(request.exclusion_key);

            auto& jobs = copy.ridge_note_jobs;
            auto found = std::find_if(jobs.begin(), jobs.end(), [&](const Job& stored) {
                return stored.fingerprint == request.job.fingerprint;
            });
            // A known job is extended, not replaced, and comes back with its stored analysis and
            // idempotency key. Once automatic is true it stays true, a mail kind is filled in only
            // where none is stored, and a source reference is added once.
            if (found != jobs.end()) {
                found->automatic = found->automatic || request.automatic;
                if (!found->mail_kind) found->mail_kind = request.job.mail_kind;
                if (request.source_reference &&
                    !ridgenote::contains_str(found->source_refs, *request.source_reference))
                    found->source_refs.push_back(*request.source_reference);
                return *found;
            }
            // Checked after the search, so a known job can still be continued when the list is
            // full.
            if (jobs.size() >= max_stored_jobs)
                return fail(
                    "1.000 Analysen sind gespeichert. Bitte alte Analysedaten in den jeweiligen "
                    "Mails löschen, bevor weitere angelegt werden.");
            jobs.push_back(request.job);
            return request.job;
        },
        job_sentences);
}

Result<void> update_stored_job(const AppState& state, const Job& job) {
    return app_store::update_store(
        state,
        [&](records::Data& copy) -> Result<void> {
            auto& jobs = copy.ridge_note_jobs;
            auto found = std::find_if(jobs.begin(), jobs.end(), [&](const Job& stored) {
                return stored.fingerprint == job.fingerprint;
            });
            // The whole record is replaced by the caller's copy. A job deleted in the meantime is
            // an error here and is not added again.
            if (found == jobs.end()) return fail("Gespeicherter Auftrag nicht gefunden.");
            *found = job;
            return {};
        },
        job_sentences);
}

Result<void> store_delete_knowledge_job(const AppState& state, const Job& job,
                                        std::string_view account_id, std::string_view message_id,
                                        std::string_view job_key) {
    return app_store::update_store(
        state,
        [&](records::Data& copy) -> Result<void> {
            // Suppressed under both of its names: no automatic summary brings the mail back.
            copy.auto_summary_suppressed.insert(exclusion_key(account_id, message_id));
            // Each reference stands for one folder and one id in it, so the mail stays suppressed
            // in every place recorded with the job.
            copy.auto_summary_suppressed.insert(job.source_refs.begin(), job.source_refs.end());
            // Matches job_key, not the fingerprint of the job passed in. Finding nothing is no
            // error, and the suppression is kept even then.
            std::erase_if(copy.ridge_note_jobs,
                          [&](const Job& stored) { return stored.fingerprint == job_key; });
            return {};
        },
        job_sentences);
}

bool is_summary_suppressed(std::string_view exclusion_key,
                           const std::optional<std::string>& source_reference,
                           const records::Data& data) {
    const auto& suppressed = data.auto_summary_suppressed;
    return suppressed.contains(std::string(exclusion_key)) ||
           (source_reference && suppressed.contains(*source_reference));
}

bool is_knowledge_excluded(std::string_view exclusion_key, const records::Data& data) {
    return data.knowledge_exclusions.contains(std::string(exclusion_key));
}

// A missing or other status counts as still open, which makes kb_analyze send another request for
// the job.
bool analysis_is_final(const Json& analysis) {
    return has_status(analysis, "completed") || has_status(analysis, "failed");
}

bool analysis_is_completed(const Json& analysis) {
    return has_status(analysis, "completed");
}

}  // namespace quill::ridgenote_service
