/*
 * Carries out one follow-up step on a stored analysis job. The knowledge lock is held from before
 * the job is read until the step returns, while the store lock is taken only briefly for reading
 * and writing. The work happens on a copy of the job: a request is built from it, the reply is
 * checked against it, and only then is the copy written back. Steps on the mail kind go through a
 * separate classification job derived from the same copy, and deletion removes that part first.
 */
#include <utility>

#include "assistant/ai.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/ridgenote_service.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/json_member.hpp"

namespace quill::ridgenote_service {

namespace {

// A copy of the first stored job of the key; the store lock is held only for the copy.
Result<Job> find_stored_job(const AppState& state, std::string_view job_key) {
    auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
    const app::StoreSlot& slot = *guard;
    // An empty slot gives the same "not found" sentence as an unknown key.
    if (slot)
        for (const Job& job : slot->data.ridge_note_jobs)
            if (job.fingerprint == job_key) return job;
    return fail("Gespeicherter Auftrag nicht gefunden.");
}

// Only a literal true counts. A successful status without it is not taken as a deletion, so the
// local record stays.
bool deletion_confirmed(const Json& reply) {
    const Json* deleted = find_member(reply, "deleted");
    return deleted && deleted->is_boolean() && deleted->get<bool>();
}

Result<Json> run_classification(const AppState& state, const Config& settings, Job& copy,
                                bool force, const KbSeams& seams) {
    const std::uint32_t seconds =
        QUILL_TRY(mail_kind::run_mail_kind_job(state, settings, copy, force, seams));
    return job_view_json(copy, seconds);
}

// Here the payload is the mail itself, not a set of options. It must describe the very message the
// job was made for before a classification is built from it.
Result<Json> classify(const AppState& state, const Config& settings, Job& copy, const Json& payload,
                      const KbSeams& seams) {
    if (!settings.classify_mail) return fail("Die KI-Einstufung ist ausgeschaltet.");
    if (!copy.analysis || !analysis_is_completed(*copy.analysis))
        return fail("Bitte zuerst die Mailanalyse abschließen.");
    // The reader's own English text means nothing to the user.
    auto mail = ridgenote::deserialize_mail_input(payload);
    if (!mail.ok()) return fail("Ungültige Nachricht für die Einstufung.");
    // An empty expected_email skips the account comparison; the stable id is compared in any case.
    if (mail->stable_id != copy.message_id ||
        (!mail->expected_email.empty() &&
         app_store::account_id_for_email(mail->expected_email) != copy.account_id))
        return fail("Die Mailzuordnung hat sich geändert. Bitte erneut öffnen.");
    // A second "classify" keeps the classification and its key.
    if (!copy.mail_kind) {
        const Json body =
            QUILL_TRY(ridgenote::build_analysis_request(settings, copy.account_id, *mail));
        copy.mail_kind = QUILL_TRY(mail_kind::classify_mail_kind(settings.model, body));
        // Saved before anything is sent, so a request that fails afterwards still leaves the
        // classification in the stored job for the next attempt.
        QUILL_TRY(update_stored_job(state, copy));
    }
    return run_classification(state, settings, copy, false, seams);
}

// A correction of the mail kind; the switch classifyMail does not stop it.
Result<Json> kind_feedback(const AppState& state, const Config& settings, Job& copy,
                           const Json& payload, const KbSeams& seams) {
    const Job classification_job = QUILL_TRY(mail_kind::make_classification_job(copy));
    // Stricter than build_analysis_action, which would also accept a replyDraft: here exactly one
    // member, categoryId, is allowed.
    if (!payload.is_object() || payload.size() != 1 || !payload.contains("categoryId"))
        return fail("Bitte genau eine Einstufung zurückmelden.");
    const auto action =
        QUILL_TRY(ridgenote::build_analysis_action("feedback", classification_job, payload));
    auto reply = QUILL_TRY(ridgenote::kb_request(settings, action.method, action.path, action.body,
                                                 std::nullopt, seams));
    // The reply is checked before it replaces the stored classification analysis, so an unexpected
    // one leaves the old state untouched. A good one also clears the error kept from an earlier
    // failure.
    QUILL_TRY(ridgenote::parse_analysis(reply.value, classification_job));
    copy.mail_kind->analysis = std::move(reply.value);
    copy.mail_kind->error.reset();
    QUILL_TRY(update_stored_job(state, copy));
    return job_view_json(copy, reply.retry_after);
}

// Deletes the classification at the service before its analysis goes; afterwards the job keeps
// no classification, even when the main deletion then fails.
Result<void> delete_classification(const AppState& state, const Config& settings, Job& copy,
                                   const KbSeams& seams) {
    if (!copy.mail_kind) return {};
    if (!copy.mail_kind->analysis) {
        // The service may hold it, but without its id it could never be deleted later.
        if (copy.mail_kind->submitted)
            return fail(
                "Ridgenote hat die Einstufung noch nicht bestätigt. Bitte die Einstufung zuerst "
                "erneut abfragen oder wiederholen und anschließend beide Analysen löschen.");
        // Never submitted, so there is nothing to delete at the service.
        return {};
    }
    const Job classification_job = QUILL_TRY(mail_kind::make_classification_job(copy));
    const auto action =
        QUILL_TRY(ridgenote::build_analysis_action("delete", classification_job, Json::object()));
    auto reply = QUILL_TRY(ridgenote::kb_request(settings, action.method, action.path, action.body,
                                                 std::nullopt, seams));
    // Without confirmation the classification keeps its id, and the deletion can be tried again.
    if (!deletion_confirmed(reply.value))
        return fail("Ridgenote hat die Löschung der Einstufung nicht bestätigt.");
    copy.mail_kind.reset();
    return update_stored_job(state, copy);
}

// poll (of an analysis that has not completed), retry, feedback, knowledge, delete and every
// unknown name, which build_analysis_action refuses.
Result<Json> general_action(const AppState& state, const Config& settings, Job& copy,
                            std::string_view job_key, std::string_view operation,
                            const Json& payload, const KbSeams& seams) {
    bool excluded = false;
    {
        auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
        if (*guard)
            excluded = is_knowledge_excluded(exclusion_key(copy.account_id, copy.message_id),
                                             (*guard)->data);
    }
    // A retry posts an empty body and so cannot add an exclusion the first request lacked. The
    // test has to come before the flag is raised below: afterwards copy.exclude_from_knowledge
    // would be true whenever export is not allowed, and this refusal could never happen.
    if (operation == "retry" && !settings.knowledge_export_allowed && !copy.exclude_from_knowledge)
        return fail(
            "Diese ältere Analyse entstand ohne Archiv-Sperre. Bitte eine neue Analyse mit "
            "aktiviertem Ausschluss erstellen.");
    // Makes build_analysis_action refuse "knowledge" for such a mail; stored with the job later.
    copy.exclude_from_knowledge =
        copy.exclude_from_knowledge || excluded || !settings.knowledge_export_allowed;
    // Built before the classification is deleted, so a main analysis that is still running is
    // refused while both parts are intact.
    const auto action = QUILL_TRY(ridgenote::build_analysis_action(operation, copy, payload));
    const bool deletion = operation == "delete";
    if (deletion) QUILL_TRY(delete_classification(state, settings, copy, seams));

    auto reply = QUILL_TRY(ridgenote::kb_request(settings, action.method, action.path, action.body,
                                                 std::nullopt, seams));
    if (deletion) {
        // A deletion is answered with a confirmation rather than an analysis, so it never reaches
        // parse_analysis. The local job goes only after the service has confirmed.
        if (!deletion_confirmed(reply.value))
            return fail("Ridgenote hat die Löschung nicht bestätigt.");
        QUILL_TRY(
            store_delete_knowledge_job(state, copy, copy.account_id, copy.message_id, job_key));
        Json deleted = Json::object();
        deleted["deleted"] = true;
        return deleted;
    }
    QUILL_TRY(ridgenote::parse_analysis(reply.value, copy));
    std::uint32_t seconds = reply.retry_after;
    // A poll that brings back the same JSON writes nothing to the profile. The comparison must
    // come before the move, which empties reply.value. After this block copy.analysis is set in
    // either case, so it can be dereferenced below.
    if (!copy.analysis || *copy.analysis != reply.value) {
        copy.analysis = std::move(reply.value);
        QUILL_TRY(update_stored_job(state, copy));
    }
    // The analysis is stored before its classification is sent.
    if (operation == "poll" && analysis_is_completed(*copy.analysis))
        seconds = QUILL_TRY(mail_kind::run_mail_kind_job(state, settings, copy, false, seams));
    return job_view_json(copy, seconds);
}

}  // namespace

// The order of the steps matters: the knowledge lock comes before any store lock, and the job is
// read only once that lock is held, so another holder cannot change it between reading and writing
// back. The settings are fetched under the same lock, which may itself cost a request.
Result<Json> kb_analysis_action(std::string_view job_key, std::string_view operation,
                                const Json& payload, const AppState& state, const KbSeams& seams) {
    // A deletion stays possible with the AI functions switched off.
    if (operation != "delete") QUILL_TRY(ai::require_ai_enabled(state));
    auto held = QUILL_TRY(app::lock_area(*state.kb_lock, app::sentences::ridgenote_busy));
    const Config settings = QUILL_TRY(kb_capabilities(state, seams));
    Job copy = QUILL_TRY(find_stored_job(state, job_key));

    // A completed analysis is not polled again; only its classification is moved forward. The
    // other polls go to general_action, which does the same as soon as the reply says "completed".
    if (operation == "poll" && copy.analysis && analysis_is_completed(*copy.analysis))
        return run_classification(state, settings, copy, false, seams);
    // The only call that sets force; an ordinary poll or "classify" passes false.
    if (operation == "kind_retry") return run_classification(state, settings, copy, true, seams);
    if (operation == "classify") return classify(state, settings, copy, payload, seams);
    if (operation == "kind_feedback") return kind_feedback(state, settings, copy, payload, seams);
    // Unknown operation names land here as well and are refused by build_analysis_action before
    // anything is sent for them.
    return general_action(state, settings, copy, job_key, operation, payload, seams);
}

}  // namespace quill::ridgenote_service
