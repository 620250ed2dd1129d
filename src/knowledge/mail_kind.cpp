#include "knowledge/mail_kind.hpp"

#include "knowledge/ridgenote_service.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/text/uuid.hpp"

namespace quill::mail_kind {

namespace {

// Both descriptions go to the service as part of the request. Each asks for no category when the
// case is unclear, so a completed classification may have no kind.
constexpr std::string_view human_description =
    "Persönliche Korrespondenz: Eine Person schreibt individuell an den Empfänger, stellt eine "
    "konkrete Frage, stimmt sich ab oder antwortet im Gespräch. Auch geschäftliche E-Mails und "
    "individuell geschriebene Nachrichten über eine Rechnung sind Menschen-Mails. Eine Signatur "
    "oder geschäftlicher Betreff allein macht daraus keine Prozess-Mail. Bei unklarer Zuordnung "
    "keine Kategorie vergeben.";
constexpr std::string_view process_description =
    "Automatische oder standardisierte Ablaufnachrichten: Bestell-/Terminbestätigungen, "
    "automatisch versandte Rechnungen, Versandmeldungen, Ticketsystem-Status, Sicherheitscodes, "
    "Systemberichte, Newsletter und Serienwerbung. Entscheidend ist der standardisierte "
    "Versandzweck, nicht allein der Absendername oder ein Rechnungsbezug. Bei unklarer Zuordnung "
    "keine Kategorie vergeben.";

// Gives null for a value that is not an object as well as for a missing name, so lookups can be
// chained. The pointer leads into `object`, which must outlive it.
const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The text member "status" of a stored analysis, or none.
std::optional<std::string> status_of(const std::optional<Json>& analysis) {
    if (!analysis) return std::nullopt;
    const Json* status = member(*analysis, "status");
    if (!status || !status->is_string()) return std::nullopt;
    return status->get<std::string>();
}

// One exchange with the service for the classification: the reply that passed the check.
Result<ridgenote::KbReply> exchange(const Config& settings, const records::Classification& kind,
                                    const records::Job& classification_job, bool force,
                                    const KbSeams& seams) {
    ridgenote::AnalysisAction action;
    std::optional<std::string> key;
    if (!kind.analysis) {
        // The creation request, under the classification's own key every time.
        if (!kind.pending_payload) return fail("Mailtext für die Einstufung fehlt.");
        action = {"POST", "/api/mail/analyze", kind.pending_payload};
        key = kind.idempotency_key;
    } else {
        // Force alone does not restart anything: a forced call on a queued or running analysis is
        // still a poll. `key` stays empty for both follow-ups, so they carry no idempotency key.
        const bool retry = force && status_of(kind.analysis) == "failed";
        action = QUILL_TRY(ridgenote::build_analysis_action(retry ? "retry" : "poll",
                                                            classification_job, Json::object()));
    }
    auto reply = QUILL_TRY(
        ridgenote::kb_request(settings, action.method, action.path, action.body, key, seams));
    // A reply that does not fit the classification job fails here, before the caller can store it.
    QUILL_TRY(ridgenote::parse_analysis(reply.value, classification_job));
    return reply;
}

}  // namespace

// The ids must match the list in `make_classification_job` and the test in `mail_kind_view`.
std::vector<ridgenote::Category> mail_kind_categories() {
    return {{"human", "Menschen-Mails", std::string(human_description)},
            {"process", "Prozess-Mails", std::string(process_description)}};
}

std::string mail_kind_fingerprint(std::string_view message_id) {
    // Stored payloads hold this value while `make_classification_job` computes it afresh, so a
    // changed prefix would no longer fit classifications already stored.
    return platform::crypto::sha256_hex("corvalis-mail-kind-v1:" + std::string(message_id));
}

Result<records::Classification> classify_mail_kind(std::string_view model, const Json& body) {
    Json copy = body;
    const Json* message_id = member(copy, "messageId");
    if (!message_id || !message_id->is_string()) return fail("Mailkennung fehlt.");
    copy["messageId"] = mail_kind_fingerprint(message_id->get_ref<const std::string&>());
    copy["categories"] = QUILL_TRY(ridgenote::category_to_json(mail_kind_categories()));
    copy["excludeFromKnowledge"] = true;
    copy["useKnowledge"] = false;
    // The classification looks at the mail alone and has no fallback.
    copy.erase("fallbackCategoryId");
    copy.erase("thread");
    // With an empty model, whatever model the main request names stays in place.
    if (!model.empty()) copy["model"] = std::string(model);
    // Only the size test: the body is encoded again when it is sent.
    std::string encoded = QUILL_TRY(ridgenote::encode_kb_request(copy));
    // The encoded text contains the mail, so it is wiped instead of just being freed.
    platform::crypto::wipe_string(encoded);

    records::Classification kind;
    // Created once and stored with the payload, so sending again after a failure repeats the same
    // key and the service can recognise the request.
    kind.idempotency_key = "corvalis-kind-" + platform::text::new_uuid_v4();
    kind.pending_payload = std::move(copy);
    return kind;
}

// Copies the whole job and swaps in the classification's identity and analysis. Follow-up requests
// and reply checks then concern the classification and not the main analysis.
Result<records::Job> make_classification_job(const records::Job& job) {
    if (!job.mail_kind) return fail("Noch keine Einstufung vorhanden.");
    records::Job out = job;
    out.message_id = mail_kind_fingerprint(job.message_id);
    out.category_ids = {"human", "process"};
    out.analysis = job.mail_kind->analysis;
    out.idempotency_key = job.mail_kind->idempotency_key;
    out.exclude_from_knowledge = true;
    out.mail_kind.reset();
    return out;
}

bool classification_pending(const records::Job& job) {
    // Tested before the payload: a failed first send keeps its payload, but only a forced run
    // sends it again.
    if (!job.mail_kind || job.mail_kind->error) return false;
    if (job.mail_kind->pending_payload) return true;
    auto status = status_of(job.mail_kind->analysis);
    return status == "queued" || status == "running";
}

Result<std::uint32_t> run_mail_kind_job(const app::AppState& state, const Config& settings,
                                        records::Job& job, bool force, const KbSeams& seams) {
    // Force skips the pending test, not the setting or the need for a classification.
    if (!settings.classify_mail || !job.mail_kind || (!force && !classification_pending(job)))
        return 2u;
    if (!job.mail_kind->submitted) {
        // Marked before the first send: the request may reach the service whatever happens next.
        job.mail_kind->submitted = true;
        QUILL_TRY(ridgenote_service::update_stored_job(state, job));
    }
    // A completed classification is final here, even for a forced run.
    if (status_of(job.mail_kind->analysis) == "completed") return 2u;
    // A missing classification is the one failure of this call, and the first test has ruled it
    // out.
    const records::Job classification_job = make_classification_job(job).value();

    // A reference into the job, so the changes below are what `update_stored_job` saves.
    records::Classification& kind = *job.mail_kind;
    std::uint32_t seconds = 60;
    auto reply = exchange(settings, kind, classification_job, force, seams);
    if (reply.ok()) {
        kind.analysis = std::move(reply->value);
        // The stored analysis now leads to polls, so the payload with the mail text is no longer
        // needed.
        kind.pending_payload.reset();
        kind.error.reset();
        seconds = reply->retry_after;
    } else {
        // Analysis and payload stay as they were, so a forced run can take up the same step again.
        kind.error = reply.error();
    }
    QUILL_TRY(ridgenote_service::update_stored_job(state, job));
    return seconds;
}

Json mail_kind_view(const records::Job& job) {
    if (!job.mail_kind) return nullptr;
    const records::Classification& kind = *job.mail_kind;
    const Json empty = Json::object();
    const Json& analysis = kind.analysis ? *kind.analysis : empty;

    std::string status = "failed";
    // An exchange error outranks the stored status. Without an error, a classification that has no
    // analysis yet shows as "queued".
    if (!kind.error) status = status_of(kind.analysis).value_or("queued");

    const Json* feedback = member(analysis, "feedback");
    const bool corrected = feedback && feedback->is_object() && feedback->contains("categoryId");
    const Json* result = member(analysis, "result");
    Json kind_id = nullptr;
    if (status == "completed") {
        // A correction replaces the service's choice completely. With the result "process" and the
        // feedback "human" the kind is "human"; with a null in the feedback it is null and does
        // not fall back to "process".
        const Json* counted = corrected ? member(*feedback, "categoryId")
                                        : (result ? member(*result, "categoryId") : nullptr);
        if (counted && counted->is_string() && (*counted == "human" || *counted == "process"))
            kind_id = *counted;
    }
    // Always the service's own reason, so after a correction it explains the replaced choice.
    const Json* reason =
        result && result->is_object() ? member(*result, "categoryReason") : nullptr;
    Json error = nullptr;
    // An error of the exchange comes first; otherwise the message the service reported in its
    // analysis is shown, if there is one.
    if (kind.error) {
        error = *kind.error;
    } else if (const Json* failure = member(analysis, "error")) {
        if (const Json* message = member(*failure, "message")) error = *message;
    }

    Json view = Json::object();
    view["status"] = status;
    view["kind"] = std::move(kind_id);
    view["reason"] = reason ? *reason : Json();
    view["error"] = std::move(error);
    view["corrected"] = corrected;
    return view;
}

}  // namespace quill::mail_kind
