// A plain libcurl request for tests that check a peer directly (Radicale, the fake services),
// verifying the peer against a given CA only. Redirects are not followed.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace quill::test {

struct CurlRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers{};  // "Name: value"
    std::string body{};
    std::filesystem::path ca_file{};  // the only trusted root
    std::string basic_user{};         // Basic auth when not empty
    std::string basic_password{};
    // Connect here instead of resolving the URL's host (curl's --resolve form "host:port:addr").
    std::string resolve{};
};

struct CurlReply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& lower_name) const;
};

// A transport or TLS failure is a failure naming curl's reason; any HTTP status is a reply.
Result<CurlReply> curl_request(const CurlRequest& request);

}  // namespace quill::test
