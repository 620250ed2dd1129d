/*
 * Prepares and checks what an analysis job exchanges with the service, without sending or storing
 * anything itself. A mail becomes a bounded JSON body, and that body yields a job record whose
 * account, message and category ids are the yardstick for later replies. A reply is matched
 * against that record; putting it into the job is left to the caller. Once the job carries an
 * analysis with a well-formed id, a follow-up operation can be turned into a method, a path and a
 * body.
 */
#include <algorithm>
#include <array>

#include "knowledge/ridgenote.hpp"
#include "knowledge/ridgenote_internal.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/text/uuid.hpp"
#include "platform/text/white_space.hpp"

namespace quill::ridgenote {

namespace {

// The text limits count Unicode scalar values, not bytes, so "ä" counts once although UTF-8 needs
// two bytes for it. The total covers the mail's own text plus its thread. The refusal sentences
// further down spell out these numbers and have to change with them.
constexpr std::size_t max_text = 80'000;
constexpr std::size_t max_thread_messages = 20;
constexpr std::size_t max_thread_text = 20'000;
constexpr std::size_t max_total_text = 120'000;
constexpr std::string_view analyses_path = "/api/mail/analyses/";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Also true for an empty text, so the callers test the length first.
bool all_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_hex);
}

bool blank(std::string_view text) {
    return platform::text::trim_white_space(text).empty();
}

// The member's value, or nullptr when the object lacks it (or is no object).
const Json* member(const Json& object, std::string_view name) {
    // The returned pointer refers into the given object and is good only while that object is
    // neither changed nor destroyed.
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool absent_or_null(const Json* value) {
    return !value || value->is_null();
}

bool is_string(const Json* value, std::string_view text) {
    // The type test comes before get_ref, which throws when the value is not a string.
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool one_of(const Json* value, std::initializer_list<std::string_view> texts) {
    if (!value || !value->is_string()) return false;
    const auto& s = value->get_ref<const std::string&>();
    return std::find(texts.begin(), texts.end(), s) != texts.end();
}

// Every member of the payload must be one of `allowed`.
Result<void> only_members(const Json& payload, std::initializer_list<std::string_view> allowed) {
    // An empty list lets only {} pass. The payload has to be an object, because key() throws for
    // array elements; build_analysis_action tests that before it calls this.
    for (auto it = payload.cbegin(); it != payload.cend(); ++it)
        if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
            return fail("Unerlaubtes Feld für diese Aktion.");
    return platform::ok();
}

bool completed_result_ok(const Json& result, const records::Job& job) {
    if (!result.is_object()) return false;
    const Json* category = member(result, "categoryId");
    // Having no category is a valid outcome, but a named one must be among those recorded with the
    // job: with "a" and "b" recorded, "c" fails the whole reply.
    if (!absent_or_null(category) &&
        !(category->is_string() &&
          contains_str(job.category_ids, category->get_ref<const std::string&>())))
        return false;
    const Json* review = member(result, "needsReview");
    // Only a literal true passes; a missing member or false makes the reply unexpected.
    if (!review || !review->is_boolean() || !review->get<bool>()) return false;
    const Json* summary = member(result, "summary");
    if (!summary || !summary->is_string()) return false;
    const Json* draft = member(result, "replyDraft");
    if (!absent_or_null(draft) && !draft->is_string()) return false;
    if (!one_of(member(result, "priority"), {"low", "normal", "high"})) return false;
    const Json* action = member(result, "actionRequired");
    return action && action->is_boolean();
}

}  // namespace

Error unexpected_job_error() {
    return fail("Ridgenote hat einen unerwarteten Auftragsinhalt geliefert.");
}

bool contains_str(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// 35 characters are "ma_" plus 32 hex digits. The size is compared first, so both substr calls
// stay in range. An accepted id holds no slash or other character that could alter the path
// build_analysis_action makes from it.
std::optional<std::string> is_analysis_id(std::optional<std::string_view> text) {
    if (!text || text->size() != 35 || text->substr(0, 3) != "ma_" || !all_hex(text->substr(3)))
        return std::nullopt;
    return std::string(*text);
}

// True means that the ids differ or that the stored analysis has no usable id; false means they
// match. parse_analysis turns true into an error, so the sense of the result and that test have to
// change together.
bool json_analysis_id(std::string_view analysis_id, const Json& stored) {
    const Json* id = member(stored, "analysisId");
    bool same = id && id->is_string() && id->get_ref<const std::string&>().size() == 35 &&
                id->get_ref<const std::string&>() == analysis_id;
    return !same;
}

Json thread_message_to_json(const std::vector<records::ThreadMessage>& thread) {
    return codec::write_value(thread);
}

Result<Json> build_analysis_request(const Config& config, std::string_view account_id,
                                    const MailInput& mail) {
    QUILL_TRY(validate_kb_config(config));
    if (mail.stable_id.size() != 64 || !all_hex(mail.stable_id))
        return fail("Für diese Mail fehlt eine stabile Kennung. Bitte die Nachricht neu laden.");
    const std::size_t text_length = detail::scalar_count(mail.text);
    if (text_length > max_text || blank(mail.text))
        return fail("Ridgenote benötigt Mailtext mit höchstens 80.000 Zeichen.");
    std::size_t total = text_length;
    bool thread_fits = mail.thread.size() <= max_thread_messages;
    // The total starts with the mail's own length: 80,000 plus two messages of 20,000 reaches
    // exactly 120,000 and passes, while one more character in a third message is refused. Counting
    // stops at the first misfit, and a thread of more than 20 messages is not counted at all.
    for (const auto& message : mail.thread) {
        if (!thread_fits) break;
        std::size_t length = detail::scalar_count(message.text);
        total += length;
        thread_fits = length <= max_thread_text && total <= max_total_text;
    }
    if (!thread_fits)
        return fail(
            "Der Mailverlauf überschreitet die Ridgenote-Grenzen (20 Nachrichten, jeweils "
            "20.000, insgesamt 120.000 Zeichen).");

    Json body = Json::object();
    body["accountId"] = std::string(account_id);
    body["messageId"] = mail.stable_id;
    body["subject"] = mail.subject;
    body["from"] = mail.from;
    body["to"] = mail.to;
    body["receivedAt"] = mail.received_at;
    body["text"] = mail.text;
    // An empty thread, a missing fallback category and an empty model are left out of the body
    // instead of being sent as empty or null members.
    if (!mail.thread.empty()) body["thread"] = thread_message_to_json(mail.thread);
    body["categories"] = category_to_json(config.categories).value();
    if (config.fallback_category_id) body["fallbackCategoryId"] = *config.fallback_category_id;
    body["replyStyle"] = config.reply_style;
    body["useKnowledge"] = config.use_knowledge;
    if (!config.model.empty()) body["model"] = config.model;
    body["language"] = "de";
    body["excludeFromKnowledge"] = mail.exclude_from_knowledge;

    // A trial run: the encoded text is thrown away, but a body that cannot be encoded fails here,
    // before a job is made from it. The text contains the mail, so it is wiped. kb_request encodes
    // its own copy later.
    auto encoded = encode_kb_request(body);
    if (!encoded.ok()) return std::move(encoded).take_error();
    platform::crypto::wipe_string(encoded.value());
    return body;
}

// The fingerprint is the SHA-256 of the API key, a zero byte and the canonical body, so the same
// mail with the same settings and key gives the same fingerprint, by which stored jobs are found
// again. The idempotency key is new on each call, even for an identical body.
records::Job new_analysis_job(const Config& config, const Json& body, std::string_view title) {
    records::Job job;
    // The key goes into the digest, so the digest's input lives in a zeroing buffer.
    platform::crypto::SecretString input(config.api_key.view());
    // The explicit length matters: a string_view made from "\0" alone would be empty, and the key
    // would run straight into the body.
    input.append(std::string_view("\0", 1));
    if (auto text = detail::canonical_json(body)) {
        input.append(*text);
        platform::crypto::wipe_string(*text);
    }
    job.fingerprint = platform::crypto::sha256_hex(input.view());
    job.idempotency_key = "corvalis-" + platform::text::new_uuid_v4();
    const Json* account = member(body, "accountId");
    job.account_id = account && account->is_string() ? account->get<std::string>() : "";
    const Json* message = member(body, "messageId");
    job.message_id = message && message->is_string() ? message->get<std::string>() : "";
    job.title = std::string(title);
    // The ids are copied now, so replies and feedback are checked against the categories of this
    // request even if the settings change later.
    for (const auto& category : config.categories) job.category_ids.push_back(category.id);
    const Json* excluded = member(body, "excludeFromKnowledge");
    job.exclude_from_knowledge = excluded && excluded->is_boolean() && excluded->get<bool>();
    return job;
}

// Decides whether a reply belongs to this job and is well formed. Every mismatch gives the same
// error, and neither the reply nor the job is changed.
Result<void> parse_analysis(const Json& reply, const records::Job& job) {
    const Json* id = member(reply, "analysisId");
    if (!id || !id->is_string() || !is_analysis_id(id->get_ref<const std::string&>()))
        return unexpected_job_error();
    if (!is_string(member(reply, "apiVersion"), "1")) return unexpected_job_error();
    if (!is_string(member(reply, "accountId"), job.account_id)) return unexpected_job_error();
    if (!is_string(member(reply, "messageId"), job.message_id)) return unexpected_job_error();
    // The first reply may bring any well-formed id, since there is nothing to compare it with;
    // from then on the id must stay the same.
    if (job.analysis && json_analysis_id(id->get_ref<const std::string&>(), *job.analysis))
        return unexpected_job_error();
    const Json* status = member(reply, "status");
    if (!one_of(status, {"queued", "running", "completed", "failed"}))
        return unexpected_job_error();
    const Json* result = member(reply, "result");
    // get_ref cannot throw here, because one_of has already shown that the status is a string. A
    // result is required for "completed" and must be absent or null for the other three.
    if (status->get_ref<const std::string&>() == "completed") {
        if (!result || !completed_result_ok(*result, job)) return unexpected_job_error();
    } else if (!absent_or_null(result)) {
        return unexpected_job_error();
    }
    return platform::ok();
}

Result<AnalysisAction> build_analysis_action(std::string_view operation, const records::Job& job,
                                             const Json& payload) {
    if (!job.analysis) return fail("Die Analyse wurde noch nicht vom Server bestätigt.");
    const Json& analysis = *job.analysis;
    // The id ends up in the request path, so its form is checked again even though it comes from
    // the stored job.
    const Json* id = member(analysis, "analysisId");
    std::optional<std::string> analysis_id;
    if (id && id->is_string()) analysis_id = is_analysis_id(id->get_ref<const std::string&>());
    if (!analysis_id) return fail("Ungültige Analyse-ID.");
    const std::string base = std::string(analyses_path) + *analysis_id;
    // Has to stay ahead of the operations, since only_members walks the payload by its keys.
    if (!payload.is_object()) return fail("Ungültige Aktion.");
    const Json* status = member(analysis, "status");

    if (operation == "poll") {
        QUILL_TRY(only_members(payload, {}));
        return AnalysisAction{"GET", base, std::nullopt};
    }
    if (operation == "retry") {
        QUILL_TRY(only_members(payload, {}));
        if (!is_string(status, "failed"))
            return fail("Nur fehlgeschlagene Analysen können wiederholt werden.");
        // A retry posts an empty object, whereas poll and delete carry no body at all.
        return AnalysisAction{"POST", base + "/retry", Json::object()};
    }
    if (operation == "delete") {
        QUILL_TRY(only_members(payload, {}));
        // Only "running" blocks a deletion; queued, completed and failed analyses may go.
        if (is_string(status, "running"))
            return fail("Eine laufende Analyse kann noch nicht gelöscht werden.");
        return AnalysisAction{"DELETE", base, std::nullopt};
    }
    if (operation == "feedback") {
        QUILL_TRY(only_members(payload, {"categoryId", "replyDraft"}));
        // {} is refused, but {"categoryId":null} counts as a correction and passes the category
        // test below. A null replyDraft, in contrast, is refused because it is not text.
        if (!is_string(status, "completed") || payload.empty())
            return fail(
                "Feedback benötigt eine abgeschlossene Analyse und mindestens eine Korrektur.");
        if (const Json* category = member(payload, "categoryId");
            category && !category->is_null() &&
            !(category->is_string() &&
              contains_str(job.category_ids, category->get_ref<const std::string&>())))
            return fail("Die Kategorie gehört nicht zur ursprünglichen Analyse.");
        if (const Json* draft = member(payload, "replyDraft"); draft && !draft->is_string())
            return fail("Der korrigierte Entwurf muss Text sein.");
        return AnalysisAction{"POST", base + "/feedback", payload};
    }
    if (operation == "knowledge") {
        if (job.exclude_from_knowledge)
            return fail("Diese Mail ist dauerhaft von der Wissensübernahme ausgeschlossen.");
        QUILL_TRY(only_members(payload, {"mode", "expectedVersion"}));
        if (!is_string(status, "completed") ||
            !one_of(member(payload, "mode"), {"summary", "full"}))
            return fail(
                "Für die Wissensübernahme braucht es eine abgeschlossene Analyse und den Modus "
                "summary oder full.");
        // The version may be left out, but one that is given must be a string with more than white
        // space in it.
        if (const Json* version = member(payload, "expectedVersion");
            version && !(version->is_string() && !blank(version->get_ref<const std::string&>())))
            return fail("Bitte eine gültige Dokumentversion eingeben.");
        return AnalysisAction{"POST", base + "/knowledge", payload};
    }
    return fail("Unbekannte Ridgenote-Aktion.");
}

}  // namespace quill::ridgenote
