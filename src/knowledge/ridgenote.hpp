// The client side of the knowledge service Ridgenote: the one request door `kb_request` with its
// body encoder, the settings check and the settings view, the mail handed in for an analysis
// (`MailInput`), and the analysis messages: the request body, the job record opened for it, the
// check of every analysis reply and the follow-up requests on a stored analysis.
//
// Everything here is blocking and keeps no state; nothing but `kb_request` touches the network,
// and nothing touches the profile. Every failure is one German sentence, except the MailInput
// reader's, which gives the codec's English text for the caller to wrap.
//
// JSON that goes to the service, into a fingerprint or through the 256 KiB test is one canonical
// text: compact, object members in ascending byte order at every level, strings in UTF-8 with
// only the escapes JSON requires, numbers as their kind (integers without ".0"). That is
// `codec::dump`; `encode_kb_request` refuses what `dump` would have to alter (bytes that are not
// UTF-8, numbers that are not finite) instead of sending something else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/http.hpp"
#include "platform/result.hpp"
#include "profile/record_codec.hpp"
#include "profile/records.hpp"

namespace quill::ridgenote {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Transport

// The service's one origin; no setting, profile member or environment variable changes it.
inline constexpr std::string_view kb_base_address = "https://api.ridgenote.com";

// Encoded request bodies may hold this many bytes; replies at most kb_reply_cap.
inline constexpr std::size_t kb_request_cap = 262'144;
inline constexpr std::size_t kb_reply_cap = 2'000'000;

// Build parameters of test code; the program uses the defaults.
struct KbSeams {
    std::optional<std::string> ca_file;  // the only trusted root instead of the system's
    std::optional<platform::net::HttpConnectTo> connect_to;  // the service's address to a fake
    std::chrono::milliseconds head_timeout{30'000};          // start until the head is in
    std::chrono::milliseconds read_timeout{30'000};          // each read of the body
    // The monotonic clock of the capability cache; empty: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
};

struct KbReply {
    Json value;                     // whatever JSON the service sent on a 2xx, unchecked
    std::uint32_t retry_after = 2;  // from Retry-After, always 2 to 60
};

// One request, one attempt, never retried. `config` gives the bearer key and whether knowledge
// transfer is allowed; while it is not, requests that hand knowledge over are refused before
// anything is sent, and analysis and embedding bodies go out with "excludeFromKnowledge" true and
// "useKnowledge" false (the caller's body is never changed). `path` begins with "/".
// The Idempotency-Key header is sent only when a key is given.
Result<KbReply> kb_request(const Config& config, std::string_view method, std::string_view path,
                           const std::optional<Json>& body,
                           const std::optional<std::string>& idempotency_key,
                           const KbSeams& seams = {});

// The canonical text of a request body, or "Die Ridgenote-Anfrage überschreitet 256 KiB. ..."
// past kb_request_cap bytes (exactly the cap is accepted), or "Die Ridgenote-Anfrage konnte nicht
// erstellt werden." for a value that has no faithful text (a name or string that is not UTF-8,
// a number that is not finite).
Result<std::string> encode_kb_request(const Json& value);

// ---------------------------------------------------------------------------------------------
// Settings check and view

// The service's mail-key prefix: a Mail-API-Key is the prefix and 64 hexadecimal digits. The
// settings form shows it as its placeholder.
inline constexpr std::string_view mail_key_prefix = "rn_mail_";
inline constexpr std::size_t mail_key_length = 72;

// Key form, 1 to 100 categories with non-blank, unique ids and non-blank names, a fallback
// category among them, and a reply style of "neutral", "friendly" or "formal"; the first failure.
Result<void> validate_kb_config(const Config& config);

// The settings as the interface sees them: every switch, the categories, "fallbackCategoryId"
// (null when none), "replyStyle", "model" and "configured": true. Never the key.
Json kb_settings_json(const Config& config);

// ---------------------------------------------------------------------------------------------
// The mail handed in for an analysis

struct MailInput {
    std::string expected_email;  // the account the sender believes the mail belongs to
    bool automatic = false;      // an automatic summary rather than the user's request
    std::string source_folder;
    std::string source_id;  // "<uidvalidity>:<uid>"
    std::string stable_id;
    std::string subject;
    std::string from;
    std::vector<std::string> to;
    std::string received_at;
    std::string text;
    std::vector<records::ThreadMessage> thread;
    bool exclude_from_knowledge = true;  // a mail stays out of the knowledge store unless told

    bool operator==(const MailInput&) const = default;
};

// Strict: unknown members are refused, null is a type error for every member. A command that
// reads the record from JSON text uses codec::read_json<MailInput>, which also refuses a member
// given twice.
constexpr auto codec_form(codec::Tag<MailInput>) {
    using namespace codec;
    using M = MailInput;
    return record("MailInput", refuse_unknown, defaulted("expectedEmail", &M::expected_email),
                  defaulted("automatic", &M::automatic),
                  defaulted("sourceFolder", &M::source_folder),
                  defaulted("sourceId", &M::source_id), required("stableId", &M::stable_id),
                  required("subject", &M::subject), required("from", &M::from),
                  required("to", &M::to), required("receivedAt", &M::received_at),
                  required("text", &M::text), defaulted("thread", &M::thread),
                  defaulted("excludeFromKnowledge", &M::exclude_from_knowledge, true));
}

// The object form (members examined in ascending name order, so an unknown member is reported
// before a missing one) or the array form of the twelve members by position. Failures are the
// codec's English texts ("missing field `stableId`", "invalid length 4, expected struct
// MailInput with 12 elements", ...).
Result<MailInput> deserialize_mail_input(const Json& value);

// The position 0 to 11 of the member of exactly this name, else the unknown-member failure.
Result<std::size_t> mail_input_field_index(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Analysis request and reply

// The body of POST "/api/mail/analyze" for a mail of the given account, after the settings check
// and the mail's limits (stable id of 64 hexadecimal digits; text of at most 80,000 characters,
// not blank; thread of at most 20 messages of 20,000 characters, 120,000 with the text) and the
// 256 KiB test. Nothing is cut to make a mail fit.
Result<Json> build_analysis_request(const Config& config, std::string_view account_id,
                                    const MailInput& mail);

// A new job for a request body: fingerprint over the key and the canonical body, idempotency key
// "corvalis-" and a UUID v4, account, message and exclusion taken from the body, the settings'
// category ids in order. The caller sets the rest.
records::Job new_analysis_job(const Config& config, const Json& body, std::string_view title);

// Checks an analysis reply (to the submission or to a poll) against its job; it changes nothing.
// Fails with "Ridgenote hat einen unerwarteten Auftragsinhalt geliefert.".
Result<void> parse_analysis(const Json& reply, const records::Job& job);

// The request for "poll", "retry", "delete", "feedback" or "knowledge" on the job's stored
// analysis; pass it to kb_request. The idempotency key is the caller's choice.
struct AnalysisAction {
    std::string method;
    std::string path;
    std::optional<Json> body;
};
Result<AnalysisAction> build_analysis_action(std::string_view operation, const records::Job& job,
                                             const Json& payload);

// The text itself when it is "ma_" and 32 hexadecimal digits of either case.
std::optional<std::string> is_analysis_id(std::optional<std::string_view> text);

// The "thread" array: {"from","text","sentAt"} per message, "sentAt" left out when none.
Json thread_message_to_json(const std::vector<records::ThreadMessage>& thread);

// True when the stored analysis does NOT carry `analysis_id` as its "analysisId" (a reply for
// another analysis than the one the job already holds).
bool json_analysis_id(std::string_view analysis_id, const Json& stored);

bool contains_str(const std::vector<std::string>& list, std::string_view text);

// "Ridgenote hat einen unerwarteten Auftragsinhalt geliefert."
Error unexpected_job_error();

}  // namespace quill::ridgenote
