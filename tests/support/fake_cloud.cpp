/*
 * Runs a local HTTP or HTTPS server that plays the cloud account service for tests: sign-in,
 * sessions, a profile with a revision, mailbox sharing and account security. Each request enters
 * through answer(), which sends the oldest queued reply if there is one and otherwise asks
 * route(), where handlers set by the test take the place of the built-in answers. Accounts,
 * sessions, profiles and shares live in maps that the test's thread and the serving thread both
 * use, so access goes through mutex_. Sessions are keyed by the whole "name=value" cookie pair,
 * and the account's email ties the maps together.
 */
#include "support/fake_cloud.hpp"

#include <algorithm>
#include <utility>

#include "cloud/profile.hpp"
#include "platform/crypto/sha256.hpp"
#include "profile/record_codec.hpp"

namespace quill::test {

using Json = nlohmann::json;

FakeCloud::Reply FakeCloud::Reply::json(const Json& value, int status) {
    return text(value.dump(), status);
}

FakeCloud::Reply FakeCloud::Reply::text(std::string body, int status) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Builds a body that is a valid JSON string of exactly `bytes` bytes, quotes included: 5 gives
// three x between two quotes. Sizes 0 and 1 are raised to 2, because the opening and closing quote
// need a byte each.
FakeCloud::Reply FakeCloud::Reply::of_size(std::size_t bytes) {
    Reply r;
    r.body.assign(bytes < 2 ? 2 : bytes, 'x');
    r.body.front() = '"';
    r.body.back() = '"';
    return r;
}

// The routes capture the object's address, so it is created on the heap first and handed out by
// pointer; it must not be copied or moved once the server runs. A server that fails to start ends
// the function with that error.
Result<std::unique_ptr<FakeCloud>> FakeCloud::start(Options options) {
    std::unique_ptr<FakeCloud> fake(new FakeCloud());
    fake->plain_ = options.plain_http;
    fake->services_ = options.account_services;
    if (options.plain_http) {
        fake->server_ = QUILL_TRY(FakeHttpServer::start(fake->routes()));
    } else {
        auto https = QUILL_TRY(FakeHttpsServer::start(fake->routes()));
        // Read before https is moved into server_. With plain HTTP ca_ stays null, which seams()
        // checks.
        fake->ca_ = &https->ca();
        fake->server_ = std::move(https);
    }
    return fake;
}

FakeCloud::~FakeCloud() {
    // The serving thread calls back into this object: stop it first.
    if (server_) server_->stop();
}

std::string FakeCloud::base_url() const {
    return (plain_ ? "http://127.0.0.1:" : "https://localhost:") + std::to_string(port());
}

std::uint16_t FakeCloud::port() const {
    return server_->port();
}

cloud::CloudSeams FakeCloud::seams() const {
    cloud::CloudSeams seams;
    if (ca_) seams.ca_file = ca_->ca_file().string();
    return seams;
}

// Replaces an account of the same email, but leaves its open sessions and stored profile alone.
// sign_in() compares otp literally, so an empty one means that the login must send no code or an
// empty one.
void FakeCloud::add_account(std::string email, std::string password, std::string otp) {
    std::lock_guard lock(mutex_);
    accounts_[std::move(email)] = Account{std::move(password), std::move(otp)};
}

// Opens a session without a login and without checking that the account exists. The result is the
// complete Cookie header value to send, "corvalis_session=sitzung-1" for the first number. No
// session_info_ entry is made here, so the "status" operation lists such a session with an empty
// id and device.
std::string FakeCloud::open_session(const std::string& email) {
    std::lock_guard lock(mutex_);
    std::string cookie = "corvalis_session=sitzung-" + std::to_string(++issued_);
    sessions_[cookie] = email;
    return cookie;
}

bool FakeCloud::session_open(const std::string& cookie) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(cookie);
}

// Hashes just these three members in this fixed order, so other members of the snapshot do not
// change the revision. A missing member counts as null: an empty object is hashed as
// {"version":null,"credentials":null,"calendar":null}.
std::string FakeCloud::revision_of(const Json& snapshot) {
    // Written apart from the client's digest, so that both must agree on the canonical text:
    // nlohmann keeps object members in byte order and writes compactly.
    auto text = [](const Json& v) {
        // Invalid UTF-8 is replaced while writing; the library's default would throw here.
        return v.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    // Must outlive the lambda's results: part() returns a reference, either into the snapshot or
    // to this null value. The contains() check comes first because operator[] on a const object
    // requires the key to exist.
    const Json none;
    auto part = [&](const char* key) -> const Json& {
        return snapshot.is_object() && snapshot.contains(key) ? snapshot[key] : none;
    };
    return platform::crypto::sha256_hex("{\"version\":" + text(part("version")) +
                                        ",\"credentials\":" + text(part("credentials")) +
                                        ",\"calendar\":" + text(part("calendar")) + "}");
}

// The snapshot of an account without any records, or JSON null if it cannot be built.
Json FakeCloud::empty_profile() {
    auto snapshot = profile::profile_snapshot(records::Data{}, Json::array());
    return snapshot.ok() ? codec::write_value(*snapshot) : Json();
}

// Takes no lock: the caller must hold mutex_, and for as long as it uses the returned reference.
// The first access stores an empty profile for the email.
Json& FakeCloud::stored_profile(const std::string& email) {
    auto it = profiles_.find(email);
    if (it == profiles_.end()) it = profiles_.emplace(email, empty_profile()).first;
    return it->second;
}

// Unlike stored_profile() this adds no entry for an unknown email; it answers with a temporary
// empty profile.
Json FakeCloud::profile(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto it = profiles_.find(email);
    Json snapshot = it == profiles_.end() ? empty_profile() : it->second;
    // Braced initializers are evaluated left to right, so the revision is computed before the
    // snapshot is moved away.
    return Json{{"revision", revision_of(snapshot)}, {"snapshot", std::move(snapshot)}};
}

// Acts like a change from another device: if the new content gives a different revision, a client
// that still holds the old one gets 409 on its next PUT.
void FakeCloud::set_profile(const std::string& email, Json snapshot) {
    std::lock_guard lock(mutex_);
    profiles_[email] = std::move(snapshot);
}

// GET answers snapshot and revision; PUT replaces the snapshot if the client names the revision it
// started from. The lock spans both the comparison and the write, so of two PUTs that bring
// different changes from the same revision, the second sees the new revision and gets 409. A
// refused PUT leaves the stored profile as it was.
FakeCloud::Reply FakeCloud::profile_route(const RecordedRequest& request,
                                          const std::string& email) {
    std::lock_guard lock(mutex_);
    Json& stored = stored_profile(email);
    if (request.method == "GET")
        return Reply::json(Json{{"revision", revision_of(stored)}, {"snapshot", stored}});
    // With exceptions switched off, a malformed body parses to a discarded value, which is not an
    // object and so ends in the 400 below.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("snapshot") || !body["snapshot"].is_object())
        return Reply::json(Json{{"error", "Ungültiges Profil."}}, 400);
    // A missing member becomes null, which fails the is_string() test and is treated like an
    // outdated revision.
    const Json& expected = body.contains("expectedRevision") ? body["expectedRevision"] : Json();
    if (!expected.is_string() || expected.get<std::string>() != revision_of(stored))
        return Reply::json(Json{{"error", "Das Profil wurde inzwischen geändert."}}, 409);
    stored = body["snapshot"];
    return Reply::json(Json{{"revision", revision_of(stored)}});
}

void FakeCloud::reply(const std::string& path, Reply reply) {
    on(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// Keeps one handler per path, for whatever method; a later call replaces it. route() consults it
// only for the paths and methods it knows, and after its own checks of the request header and,
// where needed, the session. Handlers run on the serving thread with mutex_ released, so they may
// call this object's methods.
void FakeCloud::on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

// Queues a reply for one request, first in, first out. It is used for the next request whatever
// its path, before the header and session checks, and the built-in state stays untouched.
void FakeCloud::next(Reply reply) {
    std::lock_guard lock(mutex_);
    next_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    return server_->requests();
}

void FakeCloud::clear_requests() {
    server_->clear_requests();
}

void FakeCloud::stop() {
    server_->stop();
}

// One catch-all pattern per method sends everything to answer(), so unknown paths also reach
// route() and get its JSON 404. The handler holds `this`, hence the server has to stop before the
// object goes.
FakeWebServer::Routes FakeCloud::routes() {
    FakeWebServer::Routes routes;
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    };
    routes.get(".*", handler);
    routes.post(".*", handler);
    routes.put(".*", handler);
    routes.patch(".*", handler);
    routes.del(".*", handler);
    return routes;
}

// Copies the request into a RecordedRequest, picks the reply and translates it into httplib's
// terms. A reply marked both chunked and break_off is sent chunked, as that is tested first.
void FakeCloud::answer(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest seen;
    seen.method = request.method;
    seen.path = request.path;
    seen.target = request.target;
    seen.headers = request.headers;
    seen.body = request.body;
    seen.remote_port = request.remote_port;

    std::optional<Reply> scripted;
    {
        // The lock covers just the queue and is released before route(), which takes mutex_
        // itself.
        std::lock_guard lock(mutex_);
        if (!next_.empty()) {
            scripted = std::move(next_.front());
            next_.pop_front();
        }
    }
    Reply r = scripted ? std::move(*scripted) : route(seen);

    response.status = r.status;
    // httplib adds a header line per call, so several cookies are all sent.
    for (const auto& cookie : r.set_cookies) response.set_header("Set-Cookie", cookie);
    if (r.location) response.set_header("Location", *r.location);
    if (r.chunked) {
        // The provider runs after this function has returned, when r is gone; the shared pointer
        // keeps the body alive until then.
        auto body = std::make_shared<std::string>(std::move(r.body));
        response.set_chunked_content_provider(
            r.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                // Sends at most 1 MiB per call, and httplib calls again with the advanced offset:
                // a body of 2.5 MiB goes out as 1, 1 and 0.5 MiB, then done() ends the stream.
                return sink.write(body->data() + offset,
                                  std::min<std::size_t>(body->size() - offset, 1 << 20));
            });
        return;
    }
    // Simulates a connection lost in mid-transfer. The announced length is more than twice the
    // real one: a body of 10 bytes promises 21. The first call writes those 10, the second arrives
    // with offset 10 and returns false, so the transfer is aborted and the client is left short.
    if (r.break_off) {
        auto body = std::make_shared<std::string>(std::move(r.body));
        response.set_content_provider(
            body->size() * 2 + 1, r.content_type,
            [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset > 0) return false;
                return sink.write(body->data(), body->size());
            });
        return;
    }
    // Only a 204 with an empty body goes out without content; other empty replies still get their
    // content type.
    if (!r.body.empty() || r.status != 204) response.set_content(r.body, r.content_type);
}

// The order of the checks is the contract: the request header first, then the paths that need no
// session, then those that answer 401 without one. In the latter a custom handler is asked only
// after the session check, so it cannot stand in for a signed-out reply; next() can.
FakeCloud::Reply FakeCloud::route(const RecordedRequest& request) {
    if (request.header("X-Corvalis-Request") != "1")
        return Reply::json(Json{{"error", "Anfrage ohne Kennzeichnung."}}, 400);

    const std::string& path = request.path;
    const bool post = request.method == "POST";
    if (post && (path == "/api/auth/login" || path == "/api/auth/register")) {
        // The handler is copied out under the lock and called after it is released. That way it
        // may lock again, and a parallel on() cannot replace it while it runs.
        Handler custom;
        {
            std::lock_guard lock(mutex_);
            auto it = handlers_.find(path);
            if (it != handlers_.end()) custom = it->second;
        }
        return custom ? custom(request) : sign_in(request, path == "/api/auth/register");
    }

    // The whole header value is the key into sessions_. A header carrying a second cookie beside
    // the session's would not be found and would count as signed out.
    const std::string cookie = request.header("Cookie");
    Handler custom;
    bool signed_in = false;
    {
        std::lock_guard lock(mutex_);
        signed_in = sessions_.contains(cookie);
        auto it = handlers_.find(path);
        if (it != handlers_.end()) custom = it->second;
    }
    // Being signed out is a regular answer here, authenticated false with status 200, not a 401.
    if (path == "/api/session" && request.method == "GET") {
        if (custom) return custom(request);
        return Reply::json(Json{{"authenticated", signed_in}});
    }
    // Needs no session, as the user has lost access. Without account services it reports success
    // and changes nothing.
    if (post && path == "/api/auth/recover") {
        if (custom) return custom(request);
        if (services_) return recover_route(request);
        return Reply::json(Json{{"recovered", true}});
    }
    if (path == "/api/profile" && (request.method == "GET" || request.method == "PUT")) {
        std::string email;
        {
            std::lock_guard lock(mutex_);
            auto it = sessions_.find(cookie);
            if (it != sessions_.end()) email = it->second;
        }
        if (!signed_in) return Reply::json(Json{{"error", "Nicht angemeldet."}}, 401);
        if (custom) return custom(request);
        return profile_route(request, email);
    }
    const bool service = path == "/api/team" || path == "/api/managed-ai" ||
                         path == "/api/security" || path == "/api/command";
    if (post && (service || path == "/api/auth/logout")) {
        if (!signed_in) return Reply::json(Json{{"error", "Nicht angemeldet."}}, 401);
        // The session ends before a custom handler is asked, so a scripted answer, even an error,
        // does not keep it open.
        if (path == "/api/auth/logout") {
            std::lock_guard lock(mutex_);
            sessions_.erase(cookie);
        }
        if (custom) return custom(request);
        if (path == "/api/auth/logout") return Reply::json(Json{{"loggedOut", true}});
        if (services_ && (path == "/api/team" || path == "/api/security")) {
            std::string email;
            {
                std::lock_guard lock(mutex_);
                email = sessions_.at(cookie);
            }
            return path == "/api/team" ? team_route(request, email)
                                       : security_route(request, cookie, email);
        }
        // The remaining service calls, such as /api/command, have no built-in behaviour and get an
        // empty object.
        return Reply::json(Json::object());
    }
    return Reply::json(Json{{"error", "Unbekannter Endpunkt."}}, 404);
}

// Serves both login and registration. Registering an existing email gives 409; a new account
// starts without a code and is signed in at once. A login must match password and code, and any
// mismatch gives the same 401, so the reply does not tell which was wrong.
FakeCloud::Reply FakeCloud::sign_in(const RecordedRequest& request, bool create) {
    Json body = Json::parse(request.body, nullptr, false);
    auto text = [&](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_string()
                   ? body[key].get<std::string>()
                   : std::string();
    };
    const std::string email = text("email");
    const std::string password = text("password");
    std::string cookie;
    {
        std::lock_guard lock(mutex_);
        auto it = accounts_.find(email);
        if (create) {
            if (it != accounts_.end())
                return Reply::json(Json{{"error", "Dieses Konto gibt es bereits."}}, 409);
            accounts_[email] = Account{password, ""};
        } else if (it == accounts_.end() || it->second.password != password ||
                   it->second.otp != text("otp")) {
            return Reply::json(Json{{"error", "E-Mail-Adresse oder Passwort ist falsch."}}, 401);
        }
        // The counter is raised once and then reused, so cookie, session id and time belong
        // together: number 3 gives "sitzung-3" and 1'798'000'180. open_session() and recovery keys
        // draw from the same counter, so numbers can skip.
        cookie = "corvalis_session=sitzung-" + std::to_string(++issued_);
        sessions_[cookie] = email;
        // A fixed clock: each session a minute after the one before.
        session_info_[cookie] =
            SessionInfo{"sitzung-" + std::to_string(issued_), text("device"),
                        1'798'000'000 + static_cast<std::int64_t>(issued_) * 60};
    }
    Reply r = Reply::json(Json{{"authenticated", true}, {"email", email}});
    // The attributes go only to the client. The key in sessions_ is the bare pair, since that is
    // what a client sends back.
    r.set_cookies.push_back(cookie + "; Path=/; HttpOnly; Secure; SameSite=Strict");
    return r;
}

namespace {

// Answers an empty string for a missing member, a member of another type and a body that is no
// JSON object, so callers need to handle just the empty case.
std::string member_text(const Json& body, const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string()
               ? body[key].get<std::string>()
               : std::string();
}

FakeCloud::Reply refusal(const char* sentence, int status) {
    return FakeCloud::Reply::json(Json{{"error", sentence}}, status);
}

}  // namespace

// Handles the sharing of mailboxes between accounts, with mutex_ held throughout. Any signed-in
// account may list and create; the other operations are for the share's owner. `email` comes from
// the session, not from the body, so a request cannot act for somebody else.
FakeCloud::Reply FakeCloud::team_route(const RecordedRequest& request, const std::string& email) {
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string operation = member_text(body, "operation");
    std::lock_guard lock(mutex_);
    if (operation == "list") {
        Json list = Json::array();
        // A share is listed for its owner and its members, with the role of whoever asks; the rest
        // are skipped.
        for (const Share& share : shares_) {
            std::string role;
            if (share.owner == email)
                role = "owner";
            else if (auto it = share.members.find(email); it != share.members.end())
                role = it->second;
            else
                continue;
            list.push_back({{"id", share.id},
                            {"name", share.name},
                            {"email", share.email},
                            {"role", role},
                            {"shared", true}});
        }
        return Reply::json(list);
    }
    if (operation == "create") {
        // The mailbox must be in the account's stored profile: its credentials stay there.
        const Json& stored = stored_profile(email);
        const Json none;
        const Json& credentials = stored.contains("credentials") ? stored["credentials"] : none;
        const Json& accounts = credentials.is_object() && credentials.contains("accounts")
                                   ? credentials["accounts"]
                                   : none;
        const std::string id = member_text(body, "accountId");
        if (!accounts.is_object() || !accounts.contains(id))
            return refusal("Dieses Postfach ist nicht im Kontoprofil gespeichert.", 404);
        const std::string name = member_text(body, "name");
        if (name.empty()) return refusal("Bitte einen Anzeigenamen angeben.", 400);
        // The counter does not go back when a share is deleted, so "team:1" is not given out
        // twice. The mailbox address is copied now; later profile changes do not alter it.
        Share share{"team:" + std::to_string(++shares_made_),
                    name,
                    member_text(accounts[id], "email"),
                    email,
                    {}};
        shares_.push_back(share);
        return Reply::json(Json{{"id", share.id}});
    }
    auto share = std::find_if(shares_.begin(), shares_.end(), [&](const Share& candidate) {
        return candidate.id == member_text(body, "id");
    });
    const bool known = operation == "delete" || operation == "members" || operation == "grant" ||
                       operation == "revoke";
    // Tested before the share itself, so an unknown operation gets 400 whatever id it names.
    if (!known) return refusal("Unbekannte Team-Aktion.", 400);
    // The end() test must come first, as the owner is read through the iterator. A missing share
    // and somebody else's share get the same 403.
    if (share == shares_.end() || share->owner != email)
        return refusal("Nur der Eigentümer kann diese Freigabe ändern.", 403);
    if (operation == "delete") {
        shares_.erase(share);
        return Reply::json(Json{{"deleted", true}});
    }
    if (operation == "members") {
        Json members = Json::array();
        for (const auto& [member, role] : share->members)
            members.push_back({{"email", member}, {"role", role}});
        return Reply::json(Json{{"members", members}});
    }
    const std::string member = member_text(body, "email");
    if (operation == "revoke") {
        // Removing somebody who is not a member changes nothing and still counts as revoked.
        share->members.erase(member);
        return Reply::json(Json{{"revoked", true}});
    }
    const std::string role = member_text(body, "role");
    if (role != "read" && role != "write") return refusal("Unbekannte Rolle.", 400);
    if (!accounts_.contains(member) || member == email)
        return refusal("Auf diesem Server gibt es kein anderes Konto mit dieser Adresse.", 404);
    // Granting again overwrites the role, which is how "read" becomes "write".
    share->members[member] = role;
    return Reply::json(Json{{"granted", true}});
}

// Handles sessions, password, recovery key and authenticator of one account, with mutex_ held
// throughout. "status" and "revoke" need just the session; everything after them also needs the
// account password and, once the authenticator is enabled, its current code.
FakeCloud::Reply FakeCloud::security_route(const RecordedRequest& request,
                                           const std::string& cookie, const std::string& email) {
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string operation = member_text(body, "operation");
    std::lock_guard lock(mutex_);
    Account& account = accounts_[email];
    Security& security = security_[email];
    // Ends the account's sessions and returns how many. With keep_current the calling session
    // stays: of three sessions two end. The info entry goes first because its key is read from the
    // session entry that is erased next.
    auto end_sessions = [&](bool keep_current) {
        std::size_t ended = 0;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second == email && !(keep_current && it->first == cookie)) {
                session_info_.erase(it->first);
                it = sessions_.erase(it);
                ++ended;
            } else {
                ++it;
            }
        }
        return ended;
    };
    if (operation == "status") {
        Json sessions = Json::array();
        for (const auto& [pair, owner] : sessions_) {
            if (owner != email) continue;
            const SessionInfo& info = session_info_[pair];
            sessions.push_back({{"id", info.id},
                                {"device", info.device},
                                {"current", pair == cookie},
                                {"lastActive", info.last_active}});
        }
        return Reply::json(Json{{"totpEnabled", security.totp_enabled},
                                {"recoveryEnabled", !security.recovery_key.empty()},
                                {"sessions", sessions}});
    }
    if (operation == "revoke") {
        const std::string id = member_text(body, "sessionId");
        if (id == "others") return Reply::json(Json{{"revoked", end_sessions(true)}});
        for (const auto& [pair, info] : session_info_) {
            auto session = sessions_.find(pair);
            // Logout erases from sessions_ alone, so an info entry can outlast its session; such
            // leftovers and other accounts' sessions are skipped.
            if (info.id != id || session == sessions_.end() || session->second != email) continue;
            // Copied because `pair` refers to the key inside the entry being erased. Both branches
            // return right after the erase, so the loop does not continue on a removed element.
            const std::string ended = pair;
            const bool own = ended == cookie;
            sessions_.erase(session);
            session_info_.erase(ended);
            if (own) return Reply::json(Json{{"loggedOut", true}});
            return Reply::json(Json{{"revoked", 1}});
        }
        return refusal("Diese Sitzung gibt es nicht mehr.", 404);
    }
    // From here on the password is required, even for an unknown operation, which therefore gets
    // 403 with a wrong password and 400 with the right one.
    if (member_text(body, "password") != account.password)
        return refusal("Das Kontopasswort ist falsch.", 403);
    if (security.totp_enabled && member_text(body, "otp") != authenticator_code)
        return refusal("Der Authenticator-Code ist falsch.", 403);
    if (operation == "password") {
        const std::string next = member_text(body, "newPassword");
        // size() counts UTF-8 bytes, not characters: six "ä" make 12 and pass.
        if (next.size() < 12) return refusal("Das neue Kontopasswort ist zu kurz.", 400);
        account.password = next;
        // The calling session ends too, hence the loggedOut reply: the client must sign in with
        // the new password.
        end_sessions(false);
        return Reply::json(Json{{"loggedOut", true}});
    }
    if (operation == "recovery_create") {
        // Replaces any earlier key, which stops working. The counter makes each key different from
        // the last.
        security.recovery_key = "WIEDER-" + std::to_string(++issued_) + "-SCHLUESSEL";
        return Reply::json(Json{{"recoveryKey", security.recovery_key}});
    }
    if (operation == "totp_begin") {
        // Beginning changes nothing for logins yet; the code is demanded only after totp_confirm
        // has seen it once.
        security.totp_pending = true;
        return Reply::json(Json{{"secret", "JBFHX9CSUMMI2IFV"}});
    }
    if (operation == "totp_confirm") {
        if (!security.totp_pending || member_text(body, "otp") != authenticator_code)
            return refusal("Der Authenticator-Code ist falsch.", 403);
        security.totp_pending = false;
        security.totp_enabled = true;
        // The two fields must change together: sign_in() compares account.otp, while the check
        // above goes by totp_enabled.
        account.otp = authenticator_code;
        return Reply::json(Json{{"totpEnabled", true}});
    }
    if (operation == "totp_disable") {
        security.totp_enabled = false;
        account.otp.clear();
        return Reply::json(Json{{"totpEnabled", false}});
    }
    return refusal("Unbekannte Sicherheitsaktion.", 400);
}

// Resets an account without a session; the email and its recovery key are the proof. The security_
// lookup uses find(), so an unknown email leaves no entry behind.
FakeCloud::Reply FakeCloud::recover_route(const RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string email = member_text(body, "email");
    std::lock_guard lock(mutex_);
    auto security = security_.find(email);
    // The test for an empty key is needed: an account without a recovery key would otherwise match
    // a request that sends none.
    if (security == security_.end() || security->second.recovery_key.empty() ||
        security->second.recovery_key != member_text(body, "recoveryKey"))
        return refusal("Der Wiederherstellungsschlüssel passt nicht zu diesem Konto.", 403);
    Account& account = accounts_[email];
    account.password = member_text(body, "newPassword");
    account.otp.clear();
    // Clears the authenticator and the recovery key as well, so a key works once and a new one has
    // to be created after signing in.
    security->second = Security{};
    // Nobody is signed in through this request, so no session is spared, unlike "revoke" with
    // "others".
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second == email) {
            session_info_.erase(it->first);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    return Reply::json(Json{{"recovered", true}});
}

}  // namespace quill::test
