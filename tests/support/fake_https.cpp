/*
 * Runs an httplib server on a background thread and keeps a copy of what clients send, so a test
 * can check it afterwards. A start() hands a server and its Routes to serve(), which installs the
 * handlers, binds, launches the thread and returns once the loop runs. Handlers append to
 * requests_ on httplib's threads while the test reads it, so mutex_ guards the list and recorded_
 * wakes wait_for_requests().
 */
#include "support/fake_https.hpp"

#include <atomic>

namespace quill::test {

// The lookup ignores case, as httplib::Headers does; a missing header and an empty one both give
// "".
std::string RecordedRequest::header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

// Returns the same object so calls can be chained; within one method the earlier match wins, so
// add a specific pattern before a broader one.
FakeWebServer::Routes& FakeWebServer::Routes::get(std::string pattern, Handler handler) {
    routes_.push_back({"GET", std::move(pattern), std::move(handler)});
    return *this;
}
FakeWebServer::Routes& FakeWebServer::Routes::post(std::string pattern, Handler handler) {
    routes_.push_back({"POST", std::move(pattern), std::move(handler)});
    return *this;
}
FakeWebServer::Routes& FakeWebServer::Routes::put(std::string pattern, Handler handler) {
    routes_.push_back({"PUT", std::move(pattern), std::move(handler)});
    return *this;
}
FakeWebServer::Routes& FakeWebServer::Routes::patch(std::string pattern, Handler handler) {
    routes_.push_back({"PATCH", std::move(pattern), std::move(handler)});
    return *this;
}
FakeWebServer::Routes& FakeWebServer::Routes::del(std::string pattern, Handler handler) {
    routes_.push_back({"DELETE", std::move(pattern), std::move(handler)});
    return *this;
}

Result<std::unique_ptr<FakeHttpsServer>> FakeHttpsServer::start(Routes routes, Options options) {
    std::unique_ptr<FakeHttpsServer> fake(new FakeHttpsServer());
    // ca_ is not owned: a CA passed in the options must outlive this server.
    fake->ca_ = options.ca ? options.ca : QUILL_TRY(TestCa::shared());
    const CertFiles cert = options.certificate.value_or(fake->ca_->server());
    auto server = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
    if (!server->is_valid()) return fail("the fake HTTPS server cannot load " + cert.cert.string());
    QUILL_TRY(fake->serve(std::move(server), std::move(routes)));
    return fake;
}

std::string FakeHttpsServer::base_url() const {
    return "https://localhost:" + std::to_string(port());
}

// Call it once per object: assigning thread_ while an earlier thread is still joinable would
// terminate the process.
Result<void> FakeWebServer::serve(std::unique_ptr<httplib::Server> owned, Routes routes) {
    server_ = std::move(owned);
    auto& server = *server_;
    FakeWebServer* self = this;

    auto add = [&server](const std::string& method, const std::string& pattern, Handler handler) {
        if (method == "GET")
            server.Get(pattern, std::move(handler));
        else if (method == "POST")
            server.Post(pattern, std::move(handler));
        else if (method == "PUT")
            server.Put(pattern, std::move(handler));
        else if (method == "PATCH")
            server.Patch(pattern, std::move(handler));
        else
            server.Delete(pattern, std::move(handler));
    };
    // These go in before the catch-all below, whose ".*" would otherwise match first and hide
    // them.
    for (auto& route : routes.routes_) {
        Handler handler = std::move(route.handler);
        add(route.method, route.pattern,
            [self, handler](const httplib::Request& request, httplib::Response& response) {
                // Recorded before the handler runs, so the request is already in requests() when
                // the client has its answer.
                self->record(request);
                handler(request, response);
            });
    }
    // Everything else is recorded too, and answered 404, so a test sees what the client tried.
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
        add(method, ".*", [self](const httplib::Request& request, httplib::Response& response) {
            self->record(request);
            response.status = 404;
            response.set_content("no fake route for " + request.method + " " + request.path,
                                 "text/plain");
        });

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("the fake " + kind_ + " server cannot bind a loopback port");
    port_ = static_cast<std::uint16_t>(port);
    // Bound already, so connections queue until the thread accepts them.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([&server, ended] {
        server.listen_after_bind();
        *ended = true;
    });
    // stop() only takes effect once the loop runs; wait for it so that a quick stop cannot hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // If the loop ends early, ended fails the start at once instead of using up the ten seconds.
    while (!server.is_running()) {
        if (*ended || std::chrono::steady_clock::now() >= deadline) {
            stop();
            return fail("the fake " + kind_ + " server did not start serving");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

// The thread must be joined before the members go: handlers use this object, and destroying a
// joinable std::thread terminates.
FakeWebServer::~FakeWebServer() {
    stop();
}

void FakeWebServer::stop() {
    // Stopping makes listen_after_bind() return, which the join waits for; a repeated call finds
    // nothing to join.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void FakeWebServer::record(const httplib::Request& request) {
    RecordedRequest copy;
    copy.method = request.method;
    copy.path = request.path;
    copy.target = request.target;
    copy.headers = request.headers;
    copy.params = request.params;
    copy.body = request.body;
    copy.remote_port = request.remote_port;
    {
        // Only the append needs the lock; the copy above is made outside it.
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(copy));
    }
    recorded_.notify_all();
}

std::vector<RecordedRequest> FakeWebServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

Result<std::vector<RecordedRequest>> FakeWebServer::wait_for_requests(
    std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count is tested before waiting: with count 2 and three recorded, all three return at
    // once, while one at the timeout gives "saw 1 of 2 requests".
    if (!recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; }))
        return fail("the fake " + kind_ + " server saw " + std::to_string(requests_.size()) +
                    " of " + std::to_string(count) + " requests");
    return requests_;
}

void FakeWebServer::clear_requests() {
    std::lock_guard lock(mutex_);
    // Later waits count from zero again.
    requests_.clear();
}

}  // namespace quill::test
