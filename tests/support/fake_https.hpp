// The base of the fake web services (sign-in, knowledge service, AI server, account server,
// update server): an httplib::SSLServer with the test CA's certificate on a free loopback port,
// serving from a thread of its own and recording every request before it is answered.
//
//   FakeHttpsServer::Routes routes;
//   routes.post("/oauth2/v2.0/token", [](const httplib::Request& req, httplib::Response& res) {
//       res.set_content(R"({"access_token":"t"})", "application/json");
//   });
//   auto fake = FakeHttpsServer::start(std::move(routes));
//   ASSERT_TRUE(fake.ok()) << fake.error();
//   // https://localhost:<port>, trusting (*fake)->ca_file(); (*fake)->requests() afterwards
// A request that matches no route is recorded and answered 404. FakeHttpServer
// (support/fake_http.hpp) is the same on plain HTTP.
#pragma once

#include <httplib.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.hpp"
#include "support/test_ca.hpp"

namespace quill::test {

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, with the query
    httplib::Headers headers;
    httplib::Params params;  // query (and form, for url-encoded bodies) parameters
    std::string body;
    int remote_port = 0;  // the client's end of the connection: a new one means a new connection

    std::string header(const std::string& name) const;
};

// Routes, recording and the serving thread, shared by FakeHttpsServer and its plain variant
// FakeHttpServer (support/fake_http.hpp).
class FakeWebServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Routes by method and path pattern (httplib's regular expressions), tried in order.
    class Routes {
      public:
        Routes& get(std::string pattern, Handler handler);
        Routes& post(std::string pattern, Handler handler);
        Routes& put(std::string pattern, Handler handler);
        Routes& patch(std::string pattern, Handler handler);
        Routes& del(std::string pattern, Handler handler);

      private:
        friend class FakeWebServer;
        struct Route {
            std::string method;
            std::string pattern;
            Handler handler;
        };
        std::vector<Route> routes_;
    };

    virtual ~FakeWebServer();
    FakeWebServer(const FakeWebServer&) = delete;
    FakeWebServer& operator=(const FakeWebServer&) = delete;

    std::uint16_t port() const { return port_; }

    std::vector<RecordedRequest> requests() const;
    Result<std::vector<RecordedRequest>> wait_for_requests(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear_requests();

    void stop();

  protected:
    explicit FakeWebServer(std::string kind) : kind_(std::move(kind)) {}
    // Installs the routes, binds a free port on 127.0.0.1 and serves from a thread of its own.
    Result<void> serve(std::unique_ptr<httplib::Server> server, Routes routes);

  private:
    void record(const httplib::Request& request);

    std::string kind_;  // "HTTPS" or "HTTP", for the sentences
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<RecordedRequest> requests_;
};

class FakeHttpsServer : public FakeWebServer {
  public:
    struct Options {
        const TestCa* ca = nullptr;              // nullptr: TestCa::shared()
        std::optional<CertFiles> certificate{};  // default: ca->server()
    };

    static Result<std::unique_ptr<FakeHttpsServer>> start(Routes routes, Options options);
    static Result<std::unique_ptr<FakeHttpsServer>> start(Routes routes) {
        return start(std::move(routes), Options{});
    }

    std::string base_url() const;  // "https://localhost:<port>"
    const TestCa& ca() const { return *ca_; }
    const std::filesystem::path& ca_file() const { return ca_->ca_file(); }

  private:
    FakeHttpsServer() : FakeWebServer("HTTPS") {}

    const TestCa* ca_ = nullptr;
};

}  // namespace quill::test
