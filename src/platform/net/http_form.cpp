/*
 * Turns name and value pairs into a form body and posts it as one HTTPS request. encode_form
 * builds the body pair by pair through append_encoded; post_form adds fixed headers, copies the
 * caller's limits into HttpOptions and hands both to send_http. The outcome holds either a reply,
 * whatever its status, or a failure kind mapped from the HttpError.
 */
#include "platform/net/http_form.hpp"

#include "platform/net/http.hpp"

namespace quill::platform::net {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

void append_encoded(crypto::SecretString& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // The bytes are taken as unsigned char so that both hex indices stay within 0 to 15: 0xC3
    // gives hex[12] and hex[3], hence "%C3". A negative char would index before the table.
    for (unsigned char c : text) {
        if (unreserved(c)) {
            char one = static_cast<char>(c);
            out.append({&one, 1});
        } else if (c == ' ') {
            out.append("+");
        } else {
            const char three[] = {'%', hex[c >> 4], hex[c & 15]};
            out.append({three, 3});
        }
    }
}

}  // namespace

crypto::SecretString encode_form(const std::vector<FormPair>& pairs) {
    crypto::SecretString out;
    for (const auto& [name, value] : pairs) {
        // Every pair writes at least its "=", so out is empty only before the first pair. Two
        // pairs of empty texts give "=&=".
        if (!out.empty()) out.append("&");
        append_encoded(out, name);
        out.append("=");
        append_encoded(out, value.view());
    }
    return out;
}

HttpOutcome post_form(const std::string& url, const std::vector<FormPair>& pairs,
                      const HttpFormOptions& options) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back(
        {"Content-Type", crypto::SecretString("application/x-www-form-urlencoded")});
    request.headers.push_back({"Accept", crypto::SecretString("application/json")});
    request.body = encode_form(pairs);
    HttpOptions http;
    http.connect_timeout = options.connect_timeout;
    http.total_timeout = options.total_timeout;
    http.max_body_bytes = options.max_body_bytes;
    http.ca_file = options.ca_file;
    HttpResult result = send_http(request, http);

    HttpOutcome outcome;
    if (result.response) {
        outcome.reply = HttpReply{result.response->status, std::move(result.response->body)};
        return outcome;
    }
    switch (result.error) {
        case HttpError::over_cap:
            outcome.failure = HttpFailure::too_large;
            break;
        // No sink is set above, so in practice this is read_broken, a total time-out during the
        // body included.
        case HttpError::read_broken:
        case HttpError::sink_refused:
            outcome.failure = HttpFailure::read;
            break;
        case HttpError::client_not_built:
        case HttpError::invalid_method:
        case HttpError::no_reply:
            outcome.failure = HttpFailure::unreachable;
            break;
    }
    return outcome;
}

}  // namespace quill::platform::net
