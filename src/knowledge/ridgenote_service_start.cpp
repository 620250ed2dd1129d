/*
 * Starts or continues the analysis of one mail and returns the job as JSON. The job is stored
 * first, then sent, and the checked reply is stored again. A repeated call finds the same job by
 * its fingerprint and returns a finished result, polls an open one or repeats an unconfirmed
 * submission. The kb_lock is held throughout, while kb_analyze takes the store lock itself only
 * for short lookups, so it does not keep it during the requests.
 */
#include <algorithm>

#include "assistant/ai.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/ridgenote_service.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"

namespace quill::ridgenote_service {

namespace {

constexpr std::size_t max_source_folder = 2'000;
constexpr std::size_t max_source_id = 100;

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Same length in bytes, A to Z matched with a to z, every other byte equal.
bool same_address(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads b without knowing where
    // it ends.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// GET of the stored, unfinished analysis.
Result<ridgenote::KbReply> poll_stored(const Config& settings, const Json& analysis,
                                       const KbSeams& seams) {
    std::optional<std::string> analysis_id;
    auto id = analysis.find("analysisId");  // end() for anything but an object
    // The id becomes part of the request path, so only what is_analysis_id returns is used, not
    // the raw stored string.
    if (id != analysis.end() && id->is_string())
        analysis_id = ridgenote::is_analysis_id(id->get_ref<const std::string&>());
    if (!analysis_id) return fail("Ungültige gespeicherte Analyse-ID.");
    return ridgenote::kb_request(settings, "GET", "/api/mail/analyses/" + *analysis_id,
                                 std::nullopt, std::nullopt, seams);
}

}  // namespace

Json job_view_json(const Job& job, std::uint32_t seconds) {
    Json view = Json::object();
    // Null as long as no reply has been stored for the job.
    view["analysis"] = job.analysis ? *job.analysis : Json();
    view["categoryIds"] = job.category_ids;
    view["excludeFromKnowledge"] = job.exclude_from_knowledge;
    view["jobKey"] = job.fingerprint;
    view["mailKind"] = mail_kind::mail_kind_view(job);
    view["retryAfter"] = seconds;
    return view;
}

Result<Json> kb_analyze(MailInput mail, const AppState& state, const KbSeams& seams) {
    // Before any lock of our own: it takes the store lock itself.
    QUILL_TRY(ai::require_ai_enabled(state));
    // Kept to the end, so no other holder of kb_lock can come between recording the job and
    // storing its reply.
    auto held = QUILL_TRY(app::lock_area(*state.kb_lock, app::sentences::ridgenote_busy));

    const Config settings = QUILL_TRY(kb_capabilities(state, seams));
    if (!settings.knowledge_export_allowed) mail.exclude_from_knowledge = true;

    const std::string address = QUILL_TRY(app_store::require_unlocked_store(state)).email;
    // An empty expected address skips the check. Otherwise a mail opened under one account is not
    // analysed under another that became active since.
    if (!mail.expected_email.empty() && !same_address(mail.expected_email, address))
        return fail("Das aktive Mailkonto hat sich geändert.");
    const std::string account_id = app_store::account_id_for_email(address);
    const std::string key = exclusion_key(account_id, mail.stable_id);
    if (mail.source_folder.size() > max_source_folder || mail.source_id.size() > max_source_id)
        return fail("Ungültige Mailzuordnung.");
    std::optional<std::string> reference;
    // A reference needs both folder and id. Without it the job is still created, but
    // kb_automatic_summaries cannot match it to this mail.
    if (!mail.source_folder.empty() && !mail.source_id.empty())
        reference = source_reference(account_id, mail.source_folder, mail.source_id);

    // Suppression is asked before the body is built, so a suppressed mail gets no job and is not
    // submitted. The answer then holds nothing but the suppressed flag.
    if (mail.automatic) {
        if (!settings.automatic_summaries)
            return fail("Automatische Zusammenfassungen sind ausgeschaltet.");
        auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
        if (*guard && is_summary_suppressed(key, reference, (*guard)->data)) {
            Json suppressed = Json::object();
            suppressed["suppressed"] = true;
            return suppressed;
        }
        // Replaced, not combined: automatic requests always arrive with true.
        mail.exclude_from_knowledge = !settings.knowledge_export_allowed;
    }
    {
        // Has to follow the automatic branch, which overwrites the flag: an exclusion stored for
        // this mail wins over the general setting.
        auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
        if (*guard && is_knowledge_excluded(key, (*guard)->data))
            mail.exclude_from_knowledge = true;
    }

    const Json body = QUILL_TRY(ridgenote::build_analysis_request(settings, account_id, mail));
    Job job = ridgenote::new_analysis_job(settings, body, mail.subject);
    if (reference) job.source_refs.push_back(*reference);
    job.automatic = mail.automatic;
    // A failure here ends the call before the job is recorded.
    if (settings.classify_mail)
        job.mail_kind = QUILL_TRY(mail_kind::classify_mail_kind(settings.model, body));

    // Recorded before anything is sent; from here on a failure leaves the job stored.
    Job stored = QUILL_TRY(store_add_knowledge_job(
        state, KnowledgeJobRequest{.exclusion_key = key,
                                   .job = std::move(job),
                                   .account_email = address,
                                   .settings = settings,
                                   .automatic = mail.automatic,
                                   .exclude_from_knowledge = mail.exclude_from_knowledge,
                                   .source_reference = reference}));

    if (stored.analysis && analysis_is_final(*stored.analysis)) {
        // A failed job is returned as it stands with a wait of 2 seconds and is not submitted
        // again. Only a completed one goes on to the mail kind job, which supplies its own wait.
        std::uint32_t seconds = 2;
        if (analysis_is_completed(*stored.analysis))
            seconds =
                QUILL_TRY(mail_kind::run_mail_kind_job(state, settings, stored, false, seams));
        return job_view_json(stored, seconds);
    }
    // Never confirmed: submitted again. The body built now is byte for byte the first
    // submission's, as the fingerprint found the job; the key comes from the stored job, so the
    // service sees a repetition. Otherwise still open: one poll.
    auto reply = stored.analysis ? poll_stored(settings, *stored.analysis, seams)
                                 : ridgenote::kb_request(settings, "POST", "/api/mail/analyze",
                                                         body, stored.idempotency_key, seams);
    if (!reply.ok()) return std::move(reply).take_error();
    std::uint32_t seconds = reply->retry_after;
    // A reply refused here never reaches the store, so the job keeps its earlier analysis, or
    // none, and the next call polls or submits again.
    QUILL_TRY(ridgenote::parse_analysis(reply->value, stored));

    stored.analysis = std::move(reply->value);
    // Saved before the mail kind job runs, so an error there does not lose the finished analysis.
    QUILL_TRY(update_stored_job(state, stored));
    if (analysis_is_completed(*stored.analysis))
        seconds = QUILL_TRY(mail_kind::run_mail_kind_job(state, settings, stored, false, seams));
    return job_view_json(stored, seconds);
}

}  // namespace quill::ridgenote_service
