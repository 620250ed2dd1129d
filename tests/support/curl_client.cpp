/*
 * Performs one blocking HTTP request with a fresh libcurl handle and collects status, headers and
 * body. curl_request() copies the settings onto the handle, and during the transfer libcurl hands
 * the received bytes to the two callbacks, which fill the reply. Handle and lists are released
 * before the result is judged, on success and failure alike.
 */
#include "support/curl_client.hpp"

#include <curl/curl.h>
#include <mutex>

namespace quill::test {
namespace {

// The data has no terminating zero, so the length counts. Returning any other number than the one
// received would make libcurl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    // The status line and the blank line that ends the headers normally have no colon and are
    // skipped.
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::string value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r\n");
        // "Content-Type: text/plain\r\n" is kept as "content-type" and "text/plain"; a value of
        // blanks only becomes empty.
        value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        static_cast<CurlReply*>(target)->headers.emplace_back(std::move(name), std::move(value));
    }
    return size * count;
}

}  // namespace

// Gives the first match only; a repeated header has to be read from the list. An absent header and
// an empty one look the same.
std::string CurlReply::header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return {};
}

Result<CurlReply> curl_request(const CurlRequest& request) {
    static std::once_flag once;
    // Global setup must not run in several threads at once, so the first request does it for the
    // whole process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return fail("curl_easy_init failed");
    CurlReply reply;
    char error[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    curl_slist* resolve = nullptr;
    if (!request.resolve.empty()) resolve = curl_slist_append(resolve, request.resolve.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Naming the method HEAD is not enough: without this libcurl would wait for a body that never
    // comes.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        // libcurl does not copy this body, so the request must stay unchanged until the transfer
        // is over. CUSTOMREQUEST keeps the method PUT although these options alone would mean
        // POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    // Turns off the default certificate folder, which could otherwise supply further roots.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Ignores proxies set in the environment, so the peer is reached directly.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    if (!request.basic_user.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.basic_user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basic_password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

    CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl reads both lists during the transfer, so they can be freed only now.
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) return fail(std::string(curl_easy_strerror(code)) + ": " + error);
    return reply;
}

}  // namespace quill::test
