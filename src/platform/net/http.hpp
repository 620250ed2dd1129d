// One blocking HTTP request per call, for the web services (calendar servers, the knowledge
// service, the AI server, the account and update servers). A new libcurl easy handle each time,
// so no connection, cookie or credential outlives a call. No redirect is followed (a 3xx is a
// status like any other), no proxy is used whatever the environment says, TLS checks the chain
// and the host name. The request carries the caller's headers and body and nothing of its own
// beyond libcurl's Host, Accept and Content-Length.
//
// Failures are kinds, never sentences: every sentence is the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.hpp"

namespace quill::platform::net {

// One header line. Values may be secrets (Authorization, Cookie) and are wiped with the request.
// Names and values with CR or LF are refused before connecting.
struct HttpHeader {
    std::string name;
    crypto::SecretString value;
};

// "host:port" pinned to the given IP address literals (CURLOPT_RESOLVE): libcurl looks nothing
// up for it, and the address keeps the host name for SNI and the certificate check.
struct HttpPin {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
};

// Test seam (CURLOPT_CONNECT_TO): the connection for host:port goes to to_host:to_port, while
// the pins, SNI and the certificate check stay as built.
struct HttpConnectTo {
    std::string host;
    std::uint16_t port = 0;
    std::string to_host;
    std::uint16_t to_port = 0;
};

// Which statuses have their body read; for the others the transfer ends after the head.
enum class BodyFor {
    every_status,
    success_only,                   // 200 to 299
    unless_client_or_server_error,  // everything but 400 to 599
};

struct HttpRequest {
    std::string method;  // any HTTP token
    std::string url;
    std::vector<HttpHeader> headers;
    // None: no body. An empty text is an empty body (Content-Length: 0).
    std::optional<crypto::SecretString> body;
};

struct HttpOptions {
    // false: https only; true: plain http as well.
    bool allow_http = false;
    // Each limit is optional. head: from the start (connecting included) until the status line
    // and the headers are in. per_read: the longest wait for the next piece of the body. Head and
    // per-read limits are checked about once a second while nothing arrives.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> head_timeout;
    std::optional<std::chrono::milliseconds> per_read_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    // At most cap + 1 bytes are read; one byte more than the cap is over_cap (a sink never sees
    // bytes beyond the cap). A Content-Length beyond it is over_cap before the body is read.
    std::size_t max_body_bytes = 0;
    BodyFor body_for = BodyFor::every_status;
    // When set, the body goes to the sink in pieces of at most sink_piece_bytes instead of into
    // the reply; a sink that answers false ends the transfer with sink_refused.
    std::function<bool(std::string_view piece)> sink;
    std::size_t sink_piece_bytes = 8192;
    // With pins, a URL whose host and port no pin covers is no_reply: it would be looked up.
    std::vector<HttpPin> pins;
    // Test seams; the shipped program sets none.
    std::optional<std::string> ca_file;  // the only trusted root instead of the system's
    std::optional<HttpConnectTo> connect_to;
};

struct HttpResponse {
    long status = 0;
    // The final head's header lines in order (a 100 reply before it is dropped): the name as
    // sent, the value as sent without the white space around it and without CR LF.
    std::vector<std::pair<std::string, std::string>> headers;
    crypto::SecretString body;  // empty when a sink took it or the body was not read
    bool body_read = false;

    // The first header of that name (ASCII case-insensitive), if any.
    const std::string* header(std::string_view name) const;
};

enum class HttpError {
    client_not_built,  // libcurl could not give a handle
    invalid_method,    // not an HTTP token, or a header name that is none or a value with
                       // CR, LF or NUL; before connecting
    no_reply,          // resolution, connection, TLS, refused scheme, malformed address,
                       // connect or head limit
    read_broken,       // the body broke off, the per-read or the total limit included
    over_cap,          // more than max_body_bytes
    sink_refused,
};

struct HttpResult {
    std::optional<HttpResponse> response;
    HttpError error = HttpError::no_reply;  // meaningful without a response

    bool ok() const { return response.has_value(); }
};

HttpResult send_http(const HttpRequest& request, const HttpOptions& options);

}  // namespace quill::platform::net
