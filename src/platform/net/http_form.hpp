// One blocking HTTPS POST of a form (application/x-www-form-urlencoded) over send_http, for the
// web services that speak forms and answer with a bounded body. Redirects are never followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/secret.hpp"

namespace quill::platform::net {

// Name and value of one form pair; values may be secrets and are wiped with the request.
using FormPair = std::pair<std::string, crypto::SecretString>;

// The form body in the given order: bytes A-Z a-z 0-9 * - . _ unchanged, space as "+", every other
// byte as %XX.
crypto::SecretString encode_form(const std::vector<FormPair>& pairs);

struct HttpFormOptions {
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds total_timeout{30000};
    // A body longer than this is not read further.
    std::size_t max_body_bytes = 256000;
    // Test seam: the only trusted root instead of the system's.
    std::optional<std::string> ca_file;
};

struct HttpReply {
    long status = 0;
    crypto::SecretString body;
};

enum class HttpFailure {
    unreachable,  // name resolution, connection, TLS, time-out
    read,         // the answer broke off or could not be read
    too_large,    // more than max_body_bytes
};

struct HttpOutcome {
    std::optional<HttpReply> reply;
    HttpFailure failure = HttpFailure::unreachable;  // meaningful without a reply
};

HttpOutcome post_form(const std::string& url, const std::vector<FormPair>& pairs,
                      const HttpFormOptions& options = {});

}  // namespace quill::platform::net
