/*
 * Carries one request to the service and turns every outcome into either a parsed reply or one
 * German sentence for the user. The body first passes the knowledge guard, and only the guarded
 * copy is encoded and sent. Transport errors are sorted out before the status, and the status
 * before the JSON, so each failure gets the sentence of the earliest step that went wrong. The API
 * key and the headers travel in SecretString buffers.
 */
#include <utility>

#include "knowledge/ridgenote.hpp"
#include "knowledge/ridgenote_internal.hpp"
#include "platform/crypto/secret.hpp"

namespace quill::ridgenote {

namespace net = platform::net;
using platform::crypto::SecretString;

namespace {

constexpr std::string_view not_built = "Ridgenote-Verbindung konnte nicht erstellt werden.";
constexpr std::string_view bad_request = "Ungültige Anfrage.";
constexpr std::string_view unreachable =
    "Ridgenote ist nicht erreichbar. Der Auftrag kann mit derselben Kennung erneut angefragt "
    "werden.";
constexpr std::string_view interrupted = "Ridgenote-Antwort wurde unterbrochen.";
constexpr std::string_view too_large = "Ridgenote hat eine zu große Antwort geliefert.";
constexpr std::string_view not_json = "Ridgenote hat keine gültige JSON-Antwort geliefert.";

// The URL is the origin followed directly by the path: anything but a plain path would send the
// key elsewhere or make a URL libcurl refuses, so it counts as a malformed URL and is not sent.
bool plain_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (char c : path) {
        auto b = static_cast<unsigned char>(c);
        // Bytes 0x21 to 0x7E pass. Spaces, control characters and each byte of a non-ASCII letter
        // are refused, so such a letter would have to arrive percent-encoded.
        if (b <= 0x20 || b >= 0x7F) return false;
    }
    return true;
}

}  // namespace

Result<KbReply> kb_request(const Config& config, std::string_view method, std::string_view path,
                           const std::optional<Json>& body,
                           const std::optional<std::string>& idempotency_key,
                           const KbSeams& seams) {
    // Everything below works on this copy; reading `body` instead would bypass the guard's refusal
    // and its forced members.
    std::optional<Json> copy = QUILL_TRY(detail::knowledge_guard(config, path, body));
    // The client itself is libcurl's handle, made anew inside send_http for this one request.
    if (!detail::is_http_token(method)) return fail(std::string(bad_request));

    net::HttpRequest request;
    request.method = std::string(method);
    request.url = std::string(kb_base_address) + std::string(path);
    SecretString bearer("Bearer ");
    bearer.append(config.api_key.view());
    request.headers.push_back({"Authorization", std::move(bearer)});
    request.headers.push_back({"Content-Type", SecretString("application/json")});
    if (copy) {
        std::string encoded = QUILL_TRY(encode_kb_request(*copy));
        request.body.emplace(encoded);
        // emplace was given an lvalue, so the local string still holds the mail text and is wiped.
        // Dropping the JSON copy next keeps it from lingering through the network wait.
        platform::crypto::wipe_string(encoded);
        copy.reset();
    }
    if (idempotency_key)
        request.headers.push_back({"Idempotency-Key", SecretString(*idempotency_key)});
    // Tested after the body is encoded, so an encoding error is reported ahead of a malformed
    // path.
    if (!plain_path(path)) return fail(std::string(unreachable));

    net::HttpOptions options;
    options.allow_http = false;
    options.head_timeout = seams.head_timeout;
    options.per_read_timeout = seams.read_timeout;
    options.max_body_bytes = kb_reply_cap;
    options.body_for = net::BodyFor::success_only;
    options.ca_file = seams.ca_file;
    options.connect_to = seams.connect_to;

    net::HttpResult result = net::send_http(request, options);
    if (!result.ok()) {
        switch (result.error) {
            case net::HttpError::client_not_built:
                return fail(std::string(not_built));
            case net::HttpError::invalid_method:
                return fail(std::string(bad_request));
            case net::HttpError::over_cap:
                return fail(std::string(too_large));
            case net::HttpError::read_broken:
            case net::HttpError::sink_refused:
                return fail(std::string(interrupted));
            // Leaves the switch for the unreachable sentence below, which invites a repeat with
            // the same idempotency key.
            case net::HttpError::no_reply:
                break;
        }
        return fail(std::string(unreachable));
    }
    const net::HttpResponse& response = *result.response;
    // Read from every head, used only on success.
    const std::uint32_t retry_after = detail::retry_delay(response.header("Retry-After"));
    // Redirects count as failures too: a 302 ends here with its status sentence and is not parsed.
    if (response.status < 200 || response.status > 299)
        return fail(detail::status_sentence(response.status));
    // A body of exactly kb_reply_cap bytes is still accepted.
    if (response.body.size() > kb_reply_cap) return fail(std::string(too_large));
    auto value = codec::read_json<Json>(response.body.view());
    if (!value.ok()) return fail(std::string(not_json));
    return KbReply{std::move(value).value(), retry_after};
}

}  // namespace quill::ridgenote
