// Many small requests to the local fake service: send_http (validation, header list, the head,
// body and progress callbacks) against a bare libcurl easy handle doing the same GET, each with
// a new handle per request, over plain HTTP and over TLS. The difference is the layer's
// per-request overhead; the goal is that it stays small beside the bare handle's own cost.
#include <benchmark/benchmark.h>

#if __has_include("support/fake_http.hpp")

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/net/http.hpp"
#include "support/fake_http.hpp"
#include "support/fake_https.hpp"

namespace {

using namespace quill;
using namespace quill::platform;

// Called once for each server, so the plain and the TLS run answer with the same 27 bytes of JSON
// and differ only in the transport.
test::FakeWebServer::Routes routes() {
    test::FakeWebServer::Routes r;
    r.get("/klein", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true,"items":[1,2,3]})", "application/json");
    });
    return r;
}

// Either both servers run and error is empty, or error is set and both pointers are null; so each
// benchmark tests error before it touches a server.
struct Fakes {
    std::unique_ptr<test::FakeHttpServer> plain;
    std::unique_ptr<test::FakeHttpsServer> secure;
    std::string error;
};

// The static is filled on the first call and kept for the whole run, a failed start included,
// which is not tried again.
Fakes& fakes() {
    static Fakes f = [] {
        Fakes made;
        auto plain = test::FakeHttpServer::start(routes());
        auto secure = test::FakeHttpsServer::start(routes());
        if (!plain || !secure) {
            // When both starts fail, only the plain server's error is kept. A server that did
            // start alone is destroyed on return, as it was not yet moved into made.
            made.error = !plain ? plain.error() : secure.error();
            return made;
        }
        made.plain = std::move(plain).value();
        made.secure = std::move(secure).value();
        return made;
    }();
    return f;
}

// Dereferences the server pointers, so fakes().error must be empty before the call.
std::string url_for(bool tls) {
    return tls ? fakes().secure->base_url() + "/klein" : fakes().plain->base_url() + "/klein";
}

// Request and options are built once before the loop, which leaves send_http and the status check
// as the timed work. Argument 0 is plain HTTP, 1 is TLS.
void BM_SendHttp(benchmark::State& state) {
    if (!fakes().error.empty()) return state.SkipWithError(fakes().error.c_str());
    const bool tls = state.range(0) != 0;
    net::HttpRequest request;
    request.method = "GET";
    request.url = url_for(tls);
    request.headers.push_back({"Authorization", crypto::SecretString("Bearer token")});
    net::HttpOptions options;
    options.allow_http = !tls;
    options.head_timeout = std::chrono::seconds(30);
    options.per_read_timeout = std::chrono::seconds(30);
    options.max_body_bytes = 2'000'000;
    options.body_for = net::BodyFor::success_only;
    if (tls) options.ca_file = fakes().secure->ca_file().string();
    for (auto _ : state) {
        auto result = net::send_http(request, options);
        if (!result.ok() || result.response->status != 200) return state.SkipWithError("request");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendHttp)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// libcurl takes any return value other than the number of bytes offered as a failed write and
// aborts the transfer, so the full size is returned. A body may come in several calls, hence
// append.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Sends the same GET with the same Authorization header as BM_SendHttp, so that the two times can
// be subtracted.
void BM_BareCurl(benchmark::State& state) {
    if (!fakes().error.empty()) return state.SkipWithError(fakes().error.c_str());
    const bool tls = state.range(0) != 0;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string url = url_for(tls);
    const std::string ca = fakes().secure->ca_file().string();
    for (auto _ : state) {
        // Handle and connection last for one iteration only: with tls = 1 each request pays for
        // its own connection and handshake.
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer token");
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (tls) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const CURLcode code = curl_easy_perform(curl);
        // libcurl does not copy the header list, so it has to live until the transfer is over.
        // Both are released before the result is tested, so the early return on an error leaks
        // neither.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (code != CURLE_OK) return state.SkipWithError("request");
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCurl)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

#endif
