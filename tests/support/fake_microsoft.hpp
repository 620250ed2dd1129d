// A fake Microsoft identity platform for the device-code sign-in and the token renewal, speaking
// the forms and JSON answers of the real one: POST /<tenant>/oauth2/v2.0/devicecode and
// /<tenant>/oauth2/v2.0/token (grant types device_code and refresh_token), errors as 400 with
// {"error", "error_description"}. It also answers POST /introspect (form member "token"), so a
// Dovecot oauth2 passdb accepts exactly the access tokens it issued last.
//
//   auto ms = FakeMicrosoft::start({.client_id = id});
//   (*ms)->approve();              // the user confirmed the code in the browser
//   (*ms)->fail_token_polls("slow_down");
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "support/fake_https.hpp"

namespace quill::test {

struct FakeMicrosoftOptions {
    std::string client_id;  // the one registered app; others get "unauthorized_client"
    std::string username;   // the mailbox that introspection reports for a valid token
    std::string verification_uri = "https://microsoft.com/devicelogin";
    int code_expires_in = 900;
    std::optional<long long> interval = 5;  // nothing: the member is left out
    long long token_expires_in = 3600;
    std::string scope =
        "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send";
    bool rotate_refresh_tokens = true;  // false: renewals carry no new refresh token
};

class FakeMicrosoft {
  public:
    static Result<std::unique_ptr<FakeMicrosoft>> start(FakeMicrosoftOptions options);

    std::string base_url() const { return server_->base_url(); }
    std::string ca_file() const { return server_->ca_file().string(); }

    // Token answers wait this long before they are sent (a slow service).
    void delay_token_answers(std::chrono::milliseconds delay);
    // The lifetime of the codes handed out from now on.
    void set_code_expires_in(int seconds);
    // The user confirmed the code: the next device-code poll gets tokens.
    void approve();
    // Every token poll answers 400 with this error until cleared with "".
    void fail_token_polls(std::string error);
    // Every answer of the two sign-in endpoints is this status and raw body until cleared.
    void override_replies(int status, std::string body);
    void clear_override();
    // The refresh tokens issued so far stop working ("invalid_grant").
    void revoke_refresh_tokens();

    // Access and refresh token as a finished sign-in gets them, without a request.
    std::pair<std::string, std::string> issue_tokens();
    std::string access_token() const;   // the last one issued ("" before any)
    std::string refresh_token() const;  // the last one issued
    // Requests to the sign-in endpoints (introspection left out), in order.
    std::vector<RecordedRequest> sign_in_requests() const;

  private:
    FakeMicrosoft() = default;
    void devicecode(const httplib::Request& req, httplib::Response& res);
    void token(const httplib::Request& req, httplib::Response& res);
    void introspect(const httplib::Request& req, httplib::Response& res);
    std::string issue_tokens_locked(bool with_refresh);

    FakeMicrosoftOptions options_;
    std::unique_ptr<FakeHttpsServer> server_;
    mutable std::mutex mutex_;
    int issued_ = 0;
    int codes_ = 0;
    std::string device_code_;
    bool approved_ = false;
    bool code_used_ = false;
    std::string poll_error_;
    std::chrono::milliseconds token_delay_{0};
    std::optional<std::pair<int, std::string>> override_;
    std::string access_token_;
    std::vector<std::string> refresh_tokens_;
};

}  // namespace quill::test
