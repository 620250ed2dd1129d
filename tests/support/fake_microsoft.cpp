/*
 * Plays the sign-in service over HTTPS from one set of state guarded by mutex_. A device code
 * request starts a sign-in, token polls answer errors until approve() is called, and the poll
 * after that hands out tokens that introspection and renewal then recognise. Tests change the
 * state while the server's handlers read it, so both sides take the lock. An override set by a
 * test wins over every check at the two sign-in endpoints but does not touch introspection.
 */
#include "support/fake_microsoft.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

namespace quill::test {

namespace {

using nlohmann::json;

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void error(httplib::Response& res, std::string code) {
    answer(res, 400,
           {{"error", code},
            {"error_description", "AADSTS00000: " + code + " (Beschreibung nie anzeigen)"},
            {"error_codes", {70000}}});
}

void replay(httplib::Response& res, const std::pair<int, std::string>& reply) {
    res.status = reply.first;
    res.set_content(reply.second, "application/json");
}

// Compares the prefix only, so a value with a trailing "; charset=UTF-8" passes too.
bool is_form(const httplib::Request& req) {
    return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
}

std::string param(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

}  // namespace

Result<std::unique_ptr<FakeMicrosoft>> FakeMicrosoft::start(FakeMicrosoftOptions options) {
    std::unique_ptr<FakeMicrosoft> self(new FakeMicrosoft());
    self->options_ = std::move(options);
    // The handlers keep this raw pointer; it stays valid when self is moved out to the caller,
    // because the object itself stays on the heap.
    FakeMicrosoft* me = self.get();
    FakeHttpsServer::Routes routes;
    routes.post(R"(/[^/]+/oauth2/v2\.0/devicecode)",
                [me](const httplib::Request& q, httplib::Response& r) { me->devicecode(q, r); });
    routes.post(R"(/[^/]+/oauth2/v2\.0/token)",
                [me](const httplib::Request& q, httplib::Response& r) { me->token(q, r); });
    routes.post("/introspect",
                [me](const httplib::Request& q, httplib::Response& r) { me->introspect(q, r); });
    auto server = FakeHttpsServer::start(std::move(routes));
    if (!server) return fail(server.error());
    self->server_ = std::move(server).value();
    return self;
}

void FakeMicrosoft::devicecode(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (override_) return replay(res, *override_);
    if (!is_form(req)) return error(res, "invalid_request");
    if (param(req, "client_id") != options_.client_id) return error(res, "unauthorized_client");
    if (param(req, "scope").find("offline_access") == std::string::npos)
        return error(res, "invalid_scope");
    // Only the latest code is remembered: after a second request polls must send "geraet-2", and
    // "geraet-1" gets bad_verification_code. The flags are reset so that an approval given to the
    // former code does not carry over.
    device_code_ = "geraet-" + std::to_string(++codes_);
    approved_ = false;
    code_used_ = false;
    json body{{"device_code", device_code_},
              {"user_code", "QX7-" + std::to_string(codes_)},
              {"verification_uri", options_.verification_uri},
              {"expires_in", options_.code_expires_in},
              {"message", "To sign in, use a web browser ..."}};
    if (options_.interval) body["interval"] = *options_.interval;
    answer(res, 200, body);
}

// The caller holds mutex_, which is not recursive, so this must not lock it again. Each issue
// replaces the one valid access token but adds to the refresh tokens, so older refresh tokens keep
// working. Both tokens share the counter: a third issue without a refresh token leaves
// "erneuerung-3" out for good.
std::string FakeMicrosoft::issue_tokens_locked(bool with_refresh) {
    ++issued_;
    access_token_ = "zugang-" + std::to_string(issued_);
    json body{{"token_type", "Bearer"},
              {"scope", options_.scope},
              {"expires_in", options_.token_expires_in},
              {"ext_expires_in", options_.token_expires_in},
              {"access_token", access_token_}};
    if (with_refresh) {
        refresh_tokens_.push_back("erneuerung-" + std::to_string(issued_));
        body["refresh_token"] = refresh_tokens_.back();
    }
    return body.dump();
}

void FakeMicrosoft::token(const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        delay = token_delay_;
    }
    // Sleeps without the lock, so a test can approve, revoke or override meanwhile; the answer
    // then follows the state after the delay.
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex_);
    if (override_) return replay(res, *override_);
    if (!is_form(req)) return error(res, "invalid_request");
    if (param(req, "client_id") != options_.client_id) return error(res, "unauthorized_client");
    std::string grant = param(req, "grant_type");
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        // The empty check keeps a poll without device_code from matching before any code was
        // issued. A used code is refused even while poll_error_ is set.
        if (device_code_.empty() || param(req, "device_code") != device_code_ || code_used_)
            return error(res, "bad_verification_code");
        // Comes before the approval check, so a set error also holds back tokens for an approved
        // code, and the code stays unused.
        if (!poll_error_.empty()) return error(res, poll_error_);
        if (!approved_) return error(res, "authorization_pending");
        code_used_ = true;
        return res.set_content(issue_tokens_locked(true), "application/json");
    }
    if (grant == "refresh_token") {
        std::string used = param(req, "refresh_token");
        // A token stays good after use, also with rotation on; only revocation empties the list.
        if (std::find(refresh_tokens_.begin(), refresh_tokens_.end(), used) ==
            refresh_tokens_.end())
            return error(res, "invalid_grant");
        if (param(req, "scope").find("SMTP.Send") == std::string::npos)
            return error(res, "invalid_scope");
        return res.set_content(issue_tokens_locked(options_.rotate_refresh_tokens),
                               "application/json");
    }
    error(res, "unsupported_grant_type");
}

std::pair<std::string, std::string> FakeMicrosoft::issue_tokens() {
    std::lock_guard lock(mutex_);
    issue_tokens_locked(true);
    return {access_token_, refresh_tokens_.back()};
}

void FakeMicrosoft::introspect(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Without the empty check a request lacking a token would match before the first issue.
    bool active = !access_token_.empty() && param(req, "token") == access_token_;
    answer(
        res, 200,
        active ? json{{"active", true}, {"username", options_.username}} : json{{"active", false}});
}

void FakeMicrosoft::delay_token_answers(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    token_delay_ = delay;
}

void FakeMicrosoft::set_code_expires_in(int seconds) {
    std::lock_guard lock(mutex_);
    options_.code_expires_in = seconds;
}

void FakeMicrosoft::approve() {
    std::lock_guard lock(mutex_);
    approved_ = true;
}

void FakeMicrosoft::fail_token_polls(std::string error) {
    std::lock_guard lock(mutex_);
    poll_error_ = std::move(error);
}

void FakeMicrosoft::override_replies(int status, std::string body) {
    std::lock_guard lock(mutex_);
    override_ = std::make_pair(status, std::move(body));
}

void FakeMicrosoft::clear_override() {
    std::lock_guard lock(mutex_);
    override_.reset();
}

// Access tokens are untouched, so introspection still reports the last one as active. A later
// issue starts the list afresh.
void FakeMicrosoft::revoke_refresh_tokens() {
    std::lock_guard lock(mutex_);
    refresh_tokens_.clear();
}

std::string FakeMicrosoft::access_token() const {
    std::lock_guard lock(mutex_);
    return access_token_;
}

std::string FakeMicrosoft::refresh_token() const {
    std::lock_guard lock(mutex_);
    return refresh_tokens_.empty() ? std::string() : refresh_tokens_.back();
}

std::vector<RecordedRequest> FakeMicrosoft::sign_in_requests() const {
    auto all = server_->requests();
    std::erase_if(all, [](const RecordedRequest& r) { return r.path == "/introspect"; });
    return all;
}

}  // namespace quill::test
