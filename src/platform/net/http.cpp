/*
 * Sends one HTTP request through libcurl and returns either the reply or an error for the stage
 * that failed. The method, headers, pins and reroute are checked before an easy handle exists,
 * then turned into libcurl lists and options. While curl_easy_perform runs, the header, body and
 * progress callbacks share one Transfer: the end of the head decides whether a body is read and
 * switches the time limit from the head to the gaps between reads. A callback that ends the
 * transfer records its reason in Transfer::stop first, and send_http looks at that before
 * libcurl's own result code.
 */
#include "platform/net/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace quill::platform::net {

namespace {

using Clock = std::chrono::steady_clock;

// Folds ASCII letters only, so the result does not depend on the process locale as std::tolower's
// would.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because std::equal gets no end for b and would read past a shorter
// one.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool is_tchar(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL of its string, so c == 0 has to be ruled out
    // separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_tchar(static_cast<unsigned char>(c));
    });
}

// CR or LF would start a line of the caller's choosing; NUL would cut the value short, since
// libcurl takes C strings.
bool clean_value(std::string_view value) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would stop after CR LF.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Returns a view into the argument, which must outlive it; text of blanks and tabs alone gives an
// empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl copies each line; the copies carry Authorization and Cookie values, so they are wiped
// before they go back.
struct WipingListDeleter {
    // Only the data bytes are cleared, so node->next is still readable for the walk; the nodes
    // themselves are freed afterwards.
    void operator()(curl_slist* list) const {
        for (curl_slist* node = list; node; node = node->next)
            sodium_memzero(node->data, std::strlen(node->data));
        curl_slist_free_all(list);
    }
};
using List = std::unique_ptr<curl_slist, WipingListDeleter>;

// Adds one line to the list. On failure the list keeps what it had and still owns it.
bool append(List& list, std::string_view line) {
    crypto::SecretString text(line);
    // A string_view need not end in NUL, but curl_slist_append reads a C string.
    text.append(std::string_view("\0", 1));
    curl_slist* longer = curl_slist_append(list.get(), text.data());
    if (!longer) return false;
    // For a list that already has nodes, longer is the same head pointer, so reset without release
    // would free the list just extended.
    list.release();
    list.reset(longer);
    return true;
}

// The buffer has the size of an IPv6 address, which also holds the smaller IPv4 one. Brackets
// around an IPv6 address are not accepted here; bracketed adds them later.
bool is_ip_literal(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// A host as libcurl's "host:port:..." lists take it: no separators, no white space.
bool plain_host(std::string_view host) {
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
        return c == ':' || c == ',' || c == '[' || c == ']' ||
               static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
    });
}

// The colons of an IPv6 address would be read as separators in libcurl's lists, so "::1" becomes
// "[::1]"; text without a colon is returned as it is.
std::string bracketed(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// The URL's host and port, as libcurl itself will read them.
bool url_host_port(const std::string& url, std::string& host, long& port) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* h = nullptr;
    char* p = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an https URL
    // without a port gives 443 and can match a pin for 443.
    bool ok = curl_url_get(parsed.get(), CURLUPART_HOST, &h, 0) == CURLUE_OK &&
              curl_url_get(parsed.get(), CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        host = h;
        port = std::strtol(p, nullptr, 10);
    }
    // Either string may be set even when the other call failed, so both are freed on both paths;
    // curl_free accepts null.
    curl_free(h);
    curl_free(p);
    return ok;
}

// With unless_client_or_server_error a 302 keeps its body and a 404 does not; with success_only
// both lose it.
bool wants_body(BodyFor rule, long status) {
    switch (rule) {
        case BodyFor::every_status:
            return true;
        case BodyFor::success_only:
            return status >= 200 && status <= 299;
        case BodyFor::unless_client_or_server_error:
            return status < 400 || status > 599;
    }
    return true;
}

// Why a callback ended the transfer. libcurl reports just a general write or abort error for
// these, so the reason has to be kept here.
enum class Stop { none, head_limit, read_limit, over_cap, sink_refused, body_skipped };

// State of one send_http call, handed to the callbacks as their user pointer. received never
// exceeds options->max_body_bytes, and status is 0 until a status line has been read.
struct Transfer {
    const HttpOptions* options = nullptr;
    bool head_request = false;
    Clock::time_point start;
    Clock::time_point last_piece;
    long status = 0;
    bool head_done = false;
    std::vector<std::pair<std::string, std::string>> headers;
    crypto::SecretString body;
    std::size_t received = 0;
    Stop stop = Stop::none;
};

// Takes up to three digits after the first space: "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1 20"
// has too few and gives 0.
long status_of(std::string_view status_line) {
    const auto space = status_line.find(' ');
    if (space == std::string_view::npos) return 0;
    long code = 0;
    std::size_t digits = 0;
    for (char c : status_line.substr(space + 1)) {
        if (c < '0' || c > '9' || digits == 3) break;
        code = code * 10 + (c - '0');
        ++digits;
    }
    return digits == 3 ? code : 0;
}

// The Content-Length of a head without Transfer-Encoding; 0 when there is none or it is unclear.
std::uint64_t announced_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    const std::string* length = nullptr;
    for (const auto& [name, value] : headers) {
        if (same_name(name, "Transfer-Encoding")) return 0;
        if (same_name(name, "Content-Length")) length = &value;
    }
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
    // cannot overflow. A longer value counts as unclear, and on_body then applies the cap to the
    // bytes that arrive.
    if (!length || length->empty() || length->size() > 19) return 0;
    std::uint64_t n = 0;
    for (char c : *length) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// Called once per header line of every head, the status lines and the blank line included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    // Returning n tells libcurl to go on; a different count, here 0, makes it abort the transfer.
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.head_done) return n;  // trailers after the body are not the head's
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.empty()) {
        if (t.status >= 100 && t.status <= 199) {
            // An interim reply (100 Continue and the like): the final head follows.
            t.headers.clear();
            // Cleared without setting head_done, so the head time limit keeps running until the
            // final head is in.
            t.status = 0;
            return n;
        }
        // From here on_progress stops measuring the head and measures the gap since last_piece,
        // which therefore has to start now.
        t.head_done = true;
        t.last_piece = Clock::now();
        if (!wants_body(t.options->body_for, t.status)) {
            t.stop = Stop::body_skipped;
            return 0;  // ends the transfer here
        }
        // A body announced beyond the cap is not read at all.
        if (!t.head_request && t.status != 204 && t.status != 304 &&
            announced_length(t.headers) > t.options->max_body_bytes) {
            // Replies to HEAD and those with status 204 or 304 have no body, so their announced
            // length is not held against the cap. A length equal to the cap passes.
            t.stop = Stop::over_cap;
            return 0;
        }
        return n;
    }
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line starts a new head, so fields collected from an earlier one must not
        // mix with it.
        t.headers.clear();
        t.status = status_of(line);
        return n;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded continuation belongs to the header before it.
        if (!t.headers.empty()) {
            // The fold is replaced by one space: a value "a" followed by the line "   b" becomes
            // "a b".
            auto& value = t.headers.back().second;
            const auto more = trim(line);
            if (!more.empty()) {
                if (!value.empty()) value += ' ';
                value.append(more);
            }
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    // Names keep the case they arrived in, which is why lookups go through same_name.
    t.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trim(line.substr(colon + 1))));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Written as a subtraction because received + n could wrap, while received is never above the
    // cap. With a cap of 10 and 8 received, a piece of 3 exceeds the remaining 2, and none of it
    // is passed on.
    if (n > t.options->max_body_bytes - t.received) {
        t.stop = Stop::over_cap;
        return 0;
    }
    t.received += n;
    if (t.options->sink) {
        // A piece size of 0 would never advance the loop, so it counts as 1. With pieces of 1000,
        // 2500 bytes reach the sink as 1000, 1000 and 500.
        const std::size_t piece = std::max<std::size_t>(1, t.options->sink_piece_bytes);
        for (std::size_t at = 0; at < n; at += piece) {
            if (!t.options->sink(std::string_view(data + at, std::min(piece, n - at)))) {
                t.stop = Stop::sink_refused;
                return 0;
            }
        }
    } else {
        t.body.append({data, n});
    }
    // Taken after the sink has returned, so the time the sink spends is not charged to the
    // per-read limit.
    t.last_piece = Clock::now();
    return n;
}

// libcurl has neither a head nor a per-read limit (LOW_SPEED_* is an average), so both are
// measured here; CURLOPT_TIMEOUT stays the total alone.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return aborts the transfer. libcurl calls this roughly once a second while
    // nothing moves, so a limit may take effect somewhat after it has passed.
    auto& t = *static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (!t.head_done) {
        if (t.options->head_timeout && now - t.start >= *t.options->head_timeout) {
            t.stop = Stop::head_limit;
            return 1;
        }
    } else if (t.options->per_read_timeout && now - t.last_piece >= *t.options->per_read_timeout) {
        t.stop = Stop::read_limit;
        return 1;
    }
    return 0;
}

// libcurl reads 0 as "no limit"; a limit of nothing expires at once instead.
long limit_ms(std::chrono::milliseconds limit) {
    // Zero and negative limits both become 1 ms.
    return std::max<long>(1, static_cast<long>(limit.count()));
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
    // Returns the first match in order of arrival; the pointer lasts only as long as headers is
    // left unchanged.
    for (const auto& [n, value] : headers)
        if (same_name(n, name)) return &value;
    return nullptr;
}

HttpResult send_http(const HttpRequest& request, const HttpOptions& options) {
    HttpResult result;
    // error is set ahead of each stage, so an early return reports the stage it happened in.
    result.error = HttpError::invalid_method;
    if (!is_token(request.method)) return result;
    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& header : request.headers) {
        // A colon is not a token character, so a name that passes cannot split into a name and a
        // value of its own.
        if (!is_token(header.name) || !clean_value(header.value.view())) return result;
        has_content_type = has_content_type || same_name(header.name, "Content-Type");
        has_expect = has_expect || same_name(header.name, "Expect");
    }

    result.error = HttpError::no_reply;
    // libcurl gets the URL as a C string and would act on only the part before a NUL.
    if (request.url.find('\0') != std::string::npos) return result;
    // libcurl does not copy the lists it is given. This one, connect_to and headers are declared
    // before the easy handle, so they are destroyed after it.
    List resolve;
    for (const auto& pin : options.pins) {
        if (!plain_host(pin.host) || pin.port == 0 || pin.addresses.empty()) return result;
        // The entry has the form "host:443:first,[second]", with brackets around an address that
        // contains colons.
        std::string line = pin.host + ":" + std::to_string(pin.port) + ":";
        for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
            if (!is_ip_literal(pin.addresses[i])) return result;
            line += (i ? "," : "") + bracketed(pin.addresses[i]);
        }
        if (!append(resolve, line)) return result;
    }
    if (!options.pins.empty()) {
        // With pins the caller has checked its addresses; a host outside them would be looked
        // up by libcurl after all.
        std::string host;
        long port = 0;
        if (!url_host_port(request.url, host, port)) return result;
        if (std::none_of(options.pins.begin(), options.pins.end(), [&](const HttpPin& pin) {
                return same_name(pin.host, host) && pin.port == port;
            }))
            return result;
    }
    List connect_to;
    if (const auto& to = options.connect_to) {
        if (!plain_host(to->host) || to->port == 0 || to->to_port == 0) return result;
        // plain_host refuses colons, so an IPv6 target gets through only by the second test.
        if (!plain_host(to->to_host) && !is_ip_literal(to->to_host)) return result;
        if (!append(connect_to, to->host + ":" + std::to_string(to->port) + ":" +
                                    bracketed(to->to_host) + ":" + std::to_string(to->to_port)))
            return result;
    }

    result.error = HttpError::client_not_built;
    List headers;
    for (const auto& header : request.headers) {
        // The joined line can hold a credential, so it is built in a SecretString instead of a
        // plain string.
        crypto::SecretString line(header.name);
        const auto value = trim(header.value.view());
        // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
        if (value.empty()) {
            line.append(";");
        } else {
            line.append(": ");
            line.append(value);
        }
        if (!append(headers, line.view())) return result;
    }
    // No body waits for a 100 Continue, and POSTFIELDS' form Content-Type is not sent unasked.
    if (!has_expect && !append(headers, "Expect:")) return result;
    if (request.body && !has_content_type && !append(headers, "Content-Type:")) return result;

    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return result;
    CURL* c = easy.get();

    Transfer t;
    t.options = &options;
    t.head_request = request.method == "HEAD";

    bool set = true;
    // After one failure the remaining options are skipped, and set is checked once at the end.
    // curl_easy_setopt is variadic and value's type is deduced, so each argument must already have
    // the exact type libcurl expects, hence 0L and the casts.
    auto opt = [&](CURLoption option, auto value) {
        set = set && curl_easy_setopt(c, option, value) == CURLE_OK;
    };
    opt(CURLOPT_URL, request.url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, options.allow_http ? "http,https" : "https");
    // A redirect is handed back as an ordinary response; following it is left to the caller.
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would not work properly with
    // several threads.
    opt(CURLOPT_NOSIGNAL, 1L);
    // libcurl reads the proxy variables itself; these two turn every proxy off.
    opt(CURLOPT_PROXY, "");
    opt(CURLOPT_NOPROXY, "*");
    // Credentials in the URL would become an Authorization header of libcurl's own.
    opt(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name, in addition to the chain
    // check above.
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) {
        opt(CURLOPT_CAINFO, options.ca_file->c_str());
        // Without this, a default certificate directory built into libcurl could still be
        // consulted beside the given file.
        opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (t.head_request) {
        opt(CURLOPT_NOBODY, 1L);
    } else if (request.body) {
        static const char nothing[] = "";
        // With a null POSTFIELDS libcurl would ask a read callback for the body, so an empty body
        // needs a non-null pointer. The data is not copied and must stay in place until the
        // transfer ends.
        opt(CURLOPT_POSTFIELDS, request.body->empty() ? nothing : request.body->data());
        // The explicit size lets the body contain NUL bytes.
        opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // POSTFIELDS already selects POST; this replaces only the verb, as for a PUT with a body.
        if (request.method != "POST") opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    opt(CURLOPT_HTTPHEADER, headers.get());
    if (resolve) opt(CURLOPT_RESOLVE, resolve.get());
    if (connect_to) opt(CURLOPT_CONNECT_TO, connect_to.get());
    // Connecting is part of the head, so the head limit bounds it too.
    std::optional<std::chrono::milliseconds> connect = options.connect_timeout;
    // The shorter limit wins: 10 s to connect with 3 s for the head gives 3 s. With neither set,
    // libcurl's default stays.
    if (options.head_timeout && (!connect || *options.head_timeout < *connect))
        connect = options.head_timeout;
    if (connect) opt(CURLOPT_CONNECTTIMEOUT_MS, limit_ms(*connect));
    if (options.total_timeout) opt(CURLOPT_TIMEOUT_MS, limit_ms(*options.total_timeout));
    opt(CURLOPT_HEADERFUNCTION, &on_header);
    opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
    opt(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    // Progress calls are off by default, and without them neither the head nor the per-read limit
    // would be checked.
    opt(CURLOPT_NOPROGRESS, 0L);
    if (!set) return result;

    // Set just before the transfer, so the preparation above does not use up the head limit.
    t.start = Clock::now();
    const CURLcode code = curl_easy_perform(c);

    // stop comes before code, because a callback's abort also shows up in code as an error.
    switch (t.stop) {
        case Stop::over_cap:
            result.error = HttpError::over_cap;
            return result;
        case Stop::sink_refused:
            result.error = HttpError::sink_refused;
            return result;
        case Stop::head_limit:
            result.error = HttpError::no_reply;
            return result;
        case Stop::read_limit:
            result.error = HttpError::read_broken;
            return result;
        case Stop::body_skipped:
        case Stop::none:
            break;
    }
    // A skipped body makes code an error too, since on_header returned 0, yet the head is complete
    // and counts as a reply.
    if (t.stop != Stop::body_skipped && code != CURLE_OK) {
        // A total limit or a broken connection counts against the body only once a head is in.
        result.error = t.head_done ? HttpError::read_broken : HttpError::no_reply;
        return result;
    }
    HttpResponse response;
    response.status = t.status;
    response.headers = std::move(t.headers);
    // Tells a body that was skipped from one that was empty. With a sink this is true while body
    // stays empty, because the bytes went to the sink.
    response.body_read = t.stop != Stop::body_skipped;
    if (response.body_read) response.body = std::move(t.body);
    // error still holds the value of the last stage here, so a filled response is what marks
    // success.
    result.response = std::move(response);
    return result;
}

}  // namespace quill::platform::net
