// A fake of the account server, over HTTPS with the test CA (FakeHttpsServer) or over plain HTTP
// on 127.0.0.1 (FakeHttpServer), answering the request forms the cloud account speaks.
//
//   auto server = FakeCloud::start({});                 // {.plain_http = true} for http
//   ASSERT_TRUE(server.ok()) << server.error();
//   auto& fake = **server;
//   fake.add_account("ina@example.test", "konto-passwort");
//   std::string cookie = fake.open_session("ina@example.test");   // "corvalis_session=…"
//   fake.reply("/api/team", FakeCloud::Reply::text(R"([{"id":"t1"}])"));
//   cloud::cloud_team_request(state, payload, fake.seams());
//   fake.requests();                                    // method, path, headers, raw body
//
// Routes: POST /api/auth/login and /api/auth/register ({email, password, otp, device}: a session
// with its Set-Cookie, or 401/409 with "error"), GET /api/session ({"authenticated"}), POST
// /api/auth/logout (ends the session), POST /api/auth/recover (no session needed), and POST
// /api/team, /api/managed-ai, /api/security, /api/command (a valid session needed, else 401).
// GET /api/profile answers {"revision","snapshot"} of the account's stored profile (at first the
// snapshot of an empty profile); PUT /api/profile {"expectedRevision","snapshot"} stores the
// snapshot when the expected revision is the current one, else 409 with "error". A revision is
// always the SHA-256 of the stored snapshot's canonical text, computed here on its own.
// A request without "X-Corvalis-Request: 1" is refused with 400. Answers set with reply() or
// on() replace a route's own answer after the marker and session checks; next() answers the
// next request whatever its path, before any check.
//
// With Options::account_services the signed-in services keep state as the account server does
// (for the interface tests): /api/team shares an account's mailbox of its stored profile with
// other accounts of the server (list, create, delete, members, grant, revoke), /api/security
// answers the status with the account's sessions and changes the password, the recovery key
// (then honoured by /api/auth/recover), the two-factor sign-in (the authenticator accepts
// `authenticator_code`, and sign-in then needs it) and signs sessions out.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/cloud.hpp"
#include "platform/result.hpp"
#include "support/fake_http.hpp"
#include "support/fake_https.hpp"

namespace quill::test {

class FakeCloud {
  public:
    struct Options {
        bool plain_http = false;
        bool account_services = false;
    };

    // The one code the fake authenticator accepts.
    static constexpr const char* authenticator_code = "424242";

    struct Reply {
        int status = 200;
        std::string body = "{}";  // sent as it stands ("" is an empty body)
        std::string content_type = "application/json";
        std::vector<std::string> set_cookies;  // Set-Cookie values, in order
        std::optional<std::string> location;   // for a redirect
        bool break_off = false;                // announces twice the body, sends it, closes
        bool chunked = false;                  // no Content-Length: the length is not announced

        static Reply json(const nlohmann::json& value, int status = 200);
        // Any body text, JSON or not.
        static Reply text(std::string body, int status = 200);
        // A JSON string of exactly `bytes` bytes (at least 2).
        static Reply of_size(std::size_t bytes);
    };

    using Handler = std::function<Reply(const RecordedRequest&)>;

    static Result<std::unique_ptr<FakeCloud>> start(Options options);
    ~FakeCloud();

    std::string base_url() const;  // https://localhost:<port> or http://127.0.0.1:<port>
    std::uint16_t port() const;
    // The client's seams: the test CA as the trusted root (none for plain HTTP).
    cloud::CloudSeams seams() const;

    void add_account(std::string email, std::string password, std::string otp = "");
    // A new session of that account: the cookie pair as the client stores it.
    std::string open_session(const std::string& email);
    bool session_open(const std::string& cookie) const;

    // The stored profile of an account: {"revision","snapshot"}; set_profile stores a snapshot
    // (its JSON form) as a PUT would.
    nlohmann::json profile(const std::string& email) const;
    void set_profile(const std::string& email, nlohmann::json snapshot);
    // The canonical digest of a snapshot's JSON form.
    static std::string revision_of(const nlohmann::json& snapshot);
    // The JSON form of the snapshot of a profile without any content.
    static nlohmann::json empty_profile();

    void reply(const std::string& path, Reply reply);
    void on(const std::string& path, Handler handler);
    void next(Reply reply);

    std::vector<RecordedRequest> requests() const;
    void clear_requests();
    // Closes the port: later requests find no server.
    void stop();

  private:
    FakeCloud() = default;
    FakeWebServer::Routes routes();
    void answer(const httplib::Request& request, httplib::Response& response);
    Reply route(const RecordedRequest& request);
    Reply sign_in(const RecordedRequest& request, bool create);
    Reply profile_route(const RecordedRequest& request, const std::string& email);
    // The caller holds mutex_.
    nlohmann::json& stored_profile(const std::string& email);
    Reply team_route(const RecordedRequest& request, const std::string& email);
    Reply security_route(const RecordedRequest& request, const std::string& cookie,
                         const std::string& email);
    Reply recover_route(const RecordedRequest& request);

    std::unique_ptr<FakeWebServer> server_;
    const TestCa* ca_ = nullptr;
    bool plain_ = false;

    mutable std::mutex mutex_;
    struct Account {
        std::string password;
        std::string otp;
    };
    std::map<std::string, Account> accounts_;
    std::map<std::string, std::string> sessions_;     // cookie pair -> e-mail address
    std::map<std::string, nlohmann::json> profiles_;  // e-mail address -> snapshot
    std::size_t issued_ = 0;

    // Kept only with account_services.
    bool services_ = false;
    struct SessionInfo {
        std::string id;
        std::string device;
        std::int64_t last_active = 0;
    };
    std::map<std::string, SessionInfo> session_info_;  // cookie pair -> its device
    struct Security {
        bool totp_enabled = false;
        bool totp_pending = false;
        std::string recovery_key;
    };
    std::map<std::string, Security> security_;  // e-mail address -> its settings
    struct Share {
        std::string id;
        std::string name;
        std::string email;  // the shared mailbox's address
        std::string owner;
        std::map<std::string, std::string> members;  // account -> "read" or "write"
    };
    std::vector<Share> shares_;
    std::size_t shares_made_ = 0;
    std::map<std::string, Handler> handlers_;
    std::deque<Reply> next_;
};

}  // namespace quill::test
