/*
 * Builds two JSON views of the stored analyses: the state of the service with the newest job of
 * one mail, and a list with an entry for each requested mail of a folder. Both hold the store lock
 * while they read, and both search the jobs from the back because new ones are appended. The
 * status first asks for the capabilities, while the list works from stored data alone.
 */
#include <algorithm>

#include "knowledge/mail_kind.hpp"
#include "knowledge/ridgenote_service.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/json_member.hpp"
#include "profile/mail_accounts.hpp"

namespace quill::ridgenote_service {

namespace {

// The two limits for folder and id count bytes, not characters. For each id the whole job list may
// be walked under the store lock, so the number of ids limits how long others wait.
constexpr std::size_t max_summary_ids = 100;
constexpr std::size_t max_summary_folder = 2'000;
constexpr std::size_t max_summary_id = 100;

// The id of the account the request means, recomputed from its address; none without one.
std::optional<std::string> request_account_id(const AppState& state, const records::Data& data) {
    // No account is no error: the callers then answer without any data tied to a mail.
    const records::AccountConfig* account = mail::find_account(state.account_id, data);
    if (!account) return std::nullopt;
    return app_store::account_id_for_email(account->email);
}

// The counters of the export and the registration, or only "running" while a run holds them.
Json customer_mail_json(const AppState& state) {
    Json out = Json::object();
    // Tried, never waited for: a running export must not hold up the status.
    auto [tried, guard] = state.customer_mail_state->try_lock();
    // Every outcome but acquired is reported as running, and the guard is not touched then. The
    // counters are missing from that answer, so a reader must not expect them beside "running".
    if (tried != platform::AreaLock<app::CustomerMailState>::TryState::acquired) {
        out["running"] = true;
        return out;
    }
    const app::CustomerMailState& counters = **guard;
    out["sources"] = counters.sources;
    out["stored"] = counters.stored;
    out["error"] = counters.error ? Json(*counters.error) : Json();
    out["mailboxes"] = counters.mailboxes;
    out["mailboxError"] = counters.mailbox_error ? Json(*counters.mailbox_error) : Json();
    return out;
}

// A copy of the member, null when it is missing.
Json copied(const Json* value) {
    return value ? *value : Json();
}

}  // namespace

Result<Json> kb_status(const std::optional<std::string>& message_id, const AppState& state,
                       const KbSeams& seams) {
    // Asked before the store lock is taken; its failure only means "not allowed".
    auto capabilities = kb_capabilities(state, seams);
    // When the request fails, the reply below therefore says excludeFromKnowledge true and
    // useKnowledge false, whatever the stored settings are.
    const bool allowed = capabilities.ok() && capabilities->knowledge_export_allowed;

    auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
    const app::StoreSlot& slot = *guard;
    // A locked store is a normal answer here, not an error, and holds just these two members.
    if (!slot) {
        Json locked = Json::object();
        locked["configured"] = false;
        locked["job"] = nullptr;
        return locked;
    }
    const records::Data& data = slot->data;
    Json reply = Json::object();
    if (data.ridge_note)
        reply = ridgenote::kb_settings_json(*data.ridge_note);
    else
        reply["configured"] = false;

    const std::optional<std::string> account_id = request_account_id(state, data);
    std::optional<std::string> key;
    // Without a message id or an account there is no key; the job then stays null and
    // automaticSuppressed false.
    if (message_id && account_id) key = exclusion_key(*account_id, *message_id);
    reply["excludeFromKnowledge"] = !allowed || (key && is_knowledge_excluded(*key, data));

    Json job = nullptr;
    if (key) {
        const auto& jobs = data.ridge_note_jobs;
        // One mail can have several jobs with different fingerprints; the one added last is shown.
        auto newest = std::find_if(jobs.rbegin(), jobs.rend(), [&](const Job& stored) {
            return stored.message_id == *message_id && stored.account_id == *account_id;
        });
        // No fresh reply is at hand to give a wait, so it is 2 seconds, the same as for a failed
        // job in kb_analyze.
        if (newest != jobs.rend()) job = job_view_json(*newest, 2);
    }
    reply["job"] = std::move(job);
    // Lock order: store, then the customer-mail state.
    reply["customerMail"] = customer_mail_json(state);
    reply["knowledgeExportAllowed"] = allowed;
    reply["knowledgeStorageSupported"] = true;
    // Overwrites the value that kb_settings_json put in, so it has to come after that call.
    if (!allowed) reply["useKnowledge"] = false;
    reply["jobCount"] = data.ridge_note_jobs.size();
    // Only the exclusion key is looked up, as no folder is known here to build a source reference
    // from.
    reply["automaticSuppressed"] = key && data.auto_summary_suppressed.contains(*key);
    return reply;
}

Result<Json> kb_automatic_summaries(std::string_view folder, const std::vector<std::string>& ids,
                                    const AppState& state) {
    if (ids.size() > max_summary_ids || folder.size() > max_summary_folder ||
        std::any_of(ids.begin(), ids.end(),
                    [](const std::string& id) { return id.size() > max_summary_id; }))
        return fail("Zu viele Nachrichten für die Zusammenfassungsansicht.");

    // Only read: the list asks every few seconds, so nothing is sent or saved here.
    auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
    const app::StoreSlot& slot = *guard;
    Json reply = Json::object();
    reply["configured"] = false;
    reply["automaticSummaries"] = false;
    reply["messages"] = Json::object();
    // A locked store and a switched-off AI give the same answer: not configured and no messages.
    if (!slot || slot->data.ai_disabled) return reply;
    const records::Data& data = slot->data;
    reply["configured"] = data.ridge_note.has_value();
    reply["automaticSummaries"] = data.ridge_note && data.ridge_note->automatic_summaries;

    const std::optional<std::string> account_id = request_account_id(state, data);
    if (!account_id) return reply;
    Json& messages = reply["messages"];
    const auto& jobs = data.ridge_note_jobs;
    for (const std::string& id : ids) {
        // The list knows a mail by folder and id, not by its stable id, so the jobs are matched
        // through their source references.
        const std::string reference = source_reference(*account_id, folder, id);
        auto newest = std::find_if(jobs.rbegin(), jobs.rend(), [&](const Job& stored) {
            return stored.account_id == *account_id &&
                   ridgenote::contains_str(stored.source_refs, reference);
        });
        Json entry = Json::object();
        if (newest != jobs.rend()) {
            // Being const, it has the same type as the stored analysis, so the reference below
            // binds to either one without a copy.
            const Json none;
            const Json& analysis = newest->analysis ? *newest->analysis : none;
            const Json* result = find_member(analysis, "result");
            entry["jobKey"] = newest->fingerprint;
            entry["stableId"] = newest->message_id;
            // A member that is not there becomes null, so the entry of a job has the same members
            // before and after its result arrives.
            entry["status"] = copied(find_member(analysis, "status"));
            entry["summary"] = copied(result ? find_member(*result, "summary") : nullptr);
            entry["mailKind"] = mail_kind::mail_kind_view(*newest);
        } else {
            entry["mailKind"] = nullptr;
        }
        // Looked up even without a job, so a mail whose job was deleted still shows as suppressed.
        entry["suppressed"] = data.auto_summary_suppressed.contains(reference);
        messages[id] = std::move(entry);
    }
    return reply;
}

}  // namespace quill::ridgenote_service
