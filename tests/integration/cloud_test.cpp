// The cloud account against the fake account server, over HTTPS with the test CA and over plain
// HTTP on 127.0.0.1: the request frame (marker, cookie, body, statuses, the cap, broken and
// missing replies, redirects not followed, the session cookie of a reply), then the session,
// logout and account-service commands through the dispatcher on a real encrypted profile.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cloud_commands.hpp"
#include "calendar/calendar_file.hpp"
#include "cloud/cloud.hpp"
#include "support/command_harness.hpp"
#include "support/fake_cloud.hpp"
#include "support/net.hpp"

namespace quill::cloud {
namespace {

using app::Answer;
using Reply = test::FakeCloud::Reply;

const std::string email = "ina@example.test";
// Expected whenever the body does not parse as JSON, whatever the status: an empty 200 or 204, an
// HTML page with 401 and an HTML redirect all end here.
const std::string not_json = "Der Server liefert keine gültige Quillmarch-Antwort.";
// Expected for an error status whose body is valid JSON but holds no text under "error": the
// member is missing, is an object, or the body is an array.
const std::string failed = "Die Quillmarch-Anfrage ist fehlgeschlagen.";
const std::string too_large = "Das synchronisierte Profil ist zu groß.";
// Covers both a port where nobody listens and a base address that is no URL at all.
const std::string unreachable = "Der Quillmarch-Server ist nicht erreichbar.";

// A start that fails is recorded as a test failure and gives nullptr, so each caller has to check
// the pointer before using it. EXPECT is used because ASSERT cannot return from a function with a
// result.
std::unique_ptr<test::FakeCloud> start_fake(bool plain) {
    auto fake = test::FakeCloud::start({.plain_http = plain});
    EXPECT_TRUE(fake.ok()) << fake.error();
    return fake.ok() ? std::move(fake).value() : nullptr;
}

// The third argument turns exceptions off. A body that is not JSON becomes a discarded value,
// which equals no expected value, so the comparison fails instead of the parser throwing.
Json parsed(const std::string& body) {
    return Json::parse(body, nullptr, false);
}

// ---- The request frame --------------------------------------------------------------------------

class CloudFrame : public ::testing::TestWithParam<bool> {
  protected:
    // The parameter is the plain_http switch. open_session makes the session inside the fake
    // without a request, so the recorded list is still empty when a test body starts. A failed
    // ASSERT here makes gtest skip the test body.
    void SetUp() override {
        fake_ = start_fake(GetParam());
        ASSERT_TRUE(fake_);
        fake_->add_account(email, "konto-passwort");
        cookie_ = SecretString(fake_->open_session(email));
    }
    // A null body and a null cookie pointer are passed on as they are; that is how the tests ask
    // for a request with no content type or no Cookie header.
    Result<CloudReply> request(std::string_view path, std::string_view method = "POST",
                               const Json* body = nullptr, bool with_cookie = true) {
        return cloud_api_request(fake_->base_url(), path, method, with_cookie ? &cookie_ : nullptr,
                                 body, fake_->seams());
    }
    // The reply has to be queued before the request is sent, because next() answers the request
    // that follows it. A success comes back as "(success: ...)", which matches no expected
    // sentence and shows the value in the failure output.
    std::string error_of(Reply reply) {
        fake_->next(std::move(reply));
        auto r = request("/api/team", "POST", &empty_);
        return r.ok() ? "(success: " + r->value.dump() + ")" : r.error();
    }

    std::unique_ptr<test::FakeCloud> fake_;
    // Holds the whole pair, name and value, just as the Cookie header carries it; the tests
    // compare the two directly.
    SecretString cookie_;
    // An empty object is sent as a real body, unlike a null pointer. It is a member because
    // request() takes the body by address.
    const Json empty_ = Json::object();
};

// Runs each TEST_P of the fixture twice. The parameter means plain HTTP, so false gives the name
// suffix "Https" and true gives "Http".
INSTANTIATE_TEST_SUITE_P(Transports, CloudFrame, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http" : "Https"; });

TEST_P(CloudFrame, EveryRequestCarriesTheMarkerAndOnlyWhatItWasGiven) {
    const Json body = {{"operation", "list"}, {"name", "Büro"}};
    auto with_body = request("/api/team", "POST", &body);
    ASSERT_TRUE(with_body.ok()) << with_body.error();
    // The GET sends the cookie but no body, and the fake confirms the open session. That shows the
    // cookie arrived in a form the server accepts, not only that some header was present.
    auto without = request("/api/session", "GET");
    ASSERT_TRUE(without.ok()) << without.error();
    EXPECT_EQ(without->value, (Json{{"authenticated", true}}));
    auto anonymous = request("/api/auth/recover", "POST", &body, false);
    ASSERT_TRUE(anonymous.ok()) << anonymous.error();

    auto seen = fake_->requests();
    // ASSERT, because the indexes 0 to 2 below would run past the end if a request were missing.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("X-Corvalis-Request"), "1") << r.path;
        EXPECT_EQ(r.headers.count("User-Agent"), 0u) << r.path;
        EXPECT_EQ(r.headers.count("Authorization"), 0u) << r.path;
    }
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/team");
    EXPECT_EQ(seen[0].header("Cookie"), cookie_.view());
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The keys come out sorted, name before operation although the body was built the other way
    // round, since the JSON library keeps objects in key order. The ü travels as raw UTF-8, not as
    // an escape.
    EXPECT_EQ(seen[0].body, R"({"name":"Büro","operation":"list"})");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].header("Cookie"), cookie_.view());
    EXPECT_EQ(seen[1].headers.count("Content-Type"), 0u);
    EXPECT_TRUE(seen[1].body.empty());
    EXPECT_EQ(seen[2].headers.count("Cookie"), 0u);
    // Connections are not reused from one request to the next.
    EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
    // A new connection shows as a new client port. Only neighbouring requests are compared, so a
    // port that comes up again for the third request after the first would not fail the test.
    EXPECT_NE(seen[1].remote_port, seen[2].remote_port);
}

// The table fixes the order of the checks: a reply that breaks off has its own sentence, then the
// body must parse as JSON, and only then does the status decide between the server's text and the
// general one.
TEST_P(CloudFrame, RepliesThatAreNoSuccessEndInTheirSentence) {
    std::string long_error;
    // "ßx" is two characters but three bytes, so 300 rounds give 600 characters in 900 bytes.
    for (int i = 0; i < 300; ++i) long_error += "ßx";  // 600 characters
    std::string cut;
    // 250 rounds are 500 characters in 750 bytes. The expected text therefore shows that the
    // server's sentence is cut after 500 characters, not after 500 bytes.
    for (int i = 0; i < 250; ++i) cut += "ßx";

    Reply html = Reply::text("<html>Anmeldung</html>", 401);
    html.content_type = "text/html";
    Reply no_content = Reply::text("", 204);
    // A redirect is handled like other replies without success: with a JSON body its "error" text
    // is the result, and the HTML redirect below ends in the not-JSON sentence.
    Reply redirect = Reply::json(Json{{"error", "Umgezogen."}}, 302);
    redirect.content_type = "application/json";
    Reply redirect_html = Reply::text("<a href=/neu>neu</a>", 301);
    Reply truncated = Reply::text(R"({"a":1})");
    // The text itself is complete JSON, so a client that ignored the broken transfer could take it
    // for a success or complain about the format. The expected sentence speaks of the interruption
    // instead.
    truncated.break_off = true;

    struct Case {
        std::string label;
        Reply reply;
        std::string sentence;
    };
    // Each case is a label for the failure output, the reply to queue and the exact sentence. The
    // 500 with an array holds the word "error" only as an element, which must not be taken for an
    // error member.
    const std::vector<Case> cases = {
        {"204", no_content, not_json},
        {"200 empty", Reply::text(""), not_json},
        {"200 not JSON", Reply::text("{\"a\":"), not_json},
        {"401 with error", Reply::json(Json{{"error", "Sitzung abgelaufen."}}, 401),
         "Sitzung abgelaufen."},
        {"401 HTML", html, not_json},
        {"403 error object", Reply::json(Json{{"error", {{"code", 3}}}}, 403), failed},
        {"500 without error", Reply::json(Json{{"message", "kaputt"}}, 500), failed},
        {"500 array", Reply::json(Json::array({"error"}), 500), failed},
        {"600-character error", Reply::json(Json{{"error", long_error}}, 400), cut},
        {"302 JSON", redirect, "Umgezogen."},
        {"301 HTML", redirect_html, not_json},
        {"body broken off", truncated, "Serverantwort unterbrochen."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.reply), c.sentence) << c.label;
}

// The cap is the client's, whatever the transport.
TEST(CloudFrameCap, TheReplyCapIs32MillionBytes) {
    // HTTPS alone is enough here, so this is a plain TEST outside the parameterised fixture and
    // the large replies are sent once.
    auto fake = start_fake(false);
    ASSERT_TRUE(fake);
    const Json body = Json::object();
    // Takes the reply by value, since next() consumes it, and sends no cookie: the cap must hold
    // without a session too.
    auto send = [&](Reply reply) {
        fake->next(std::move(reply));
        return cloud_api_request(fake->base_url(), "/api/team", "POST", nullptr, &body,
                                 fake->seams());
    };
    auto exact = send(Reply::of_size(32'000'000));
    ASSERT_TRUE(exact.ok()) << exact.error();
    // of_size counts the bytes of the body, which is one JSON string. The two quotation marks take
    // two of the 32,000,000 bytes, so 31,999,998 characters remain. Exactly the cap is still
    // accepted.
    EXPECT_EQ(exact->value.get_ref<const std::string&>().size(), 31'999'998u);
    // One byte more, also for an error status and with the length not announced.
    Reply big_error = Reply::of_size(32'000'001);
    // The size is judged before the status. Otherwise this reply would end in one of the sentences
    // for a failed request.
    big_error.status = 500;
    Reply streamed = Reply::of_size(32'000'001);
    // Without an announced length the client cannot refuse the reply from its headers and has to
    // count the bytes as they arrive.
    streamed.chunked = true;
    for (const Reply& r : {Reply::of_size(32'000'001), big_error, streamed}) {
        auto over = send(r);
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error(), too_large);
    }
}

TEST_P(CloudFrame, NoReplyAndABadMethodHaveTheirOwnSentences) {
    // The blank makes the method invalid. The empty request list below proves that it is refused
    // before anything is sent.
    auto bad = request("/api/team", "PO ST", &empty_);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Ungültige Anfrage.");
    EXPECT_TRUE(fake_->requests().empty());

    auto port = test::free_port();
    ASSERT_TRUE(port.ok()) << port.error();
    // Uses the scheme under test with a port that was free a moment ago, so the connection attempt
    // finds no listener.
    const std::string closed =
        (GetParam() ? "http://127.0.0.1:" : "https://localhost:") + std::to_string(*port);
    auto none = cloud_api_request(closed, "/api/session", "GET", nullptr, nullptr, fake_->seams());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), unreachable);
    // Has no scheme or host. It ends in the same sentence as a refused connection, and the call
    // leaves the seams at their default.
    auto garbage = cloud_api_request("kaputt", "/api/session", "GET", nullptr, nullptr);
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error(), unreachable);
}

TEST_P(CloudFrame, TheSessionCookieComesOnlyFromASuccessfulReplysFirstSetCookie) {
    const Json login = {
        {"email", email}, {"password", "konto-passwort"}, {"otp", ""}, {"device", "Desktop-App"}};
    // Sent without a cookie, as a login starts without a session.
    auto signed_in = request("/api/auth/login", "POST", &login, false);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error();
    ASSERT_TRUE(signed_in->cookie);
    EXPECT_TRUE(signed_in->cookie->view().starts_with("corvalis_session=sitzung-"));
    // Attributes such as Path stay behind: only the part before the first semicolon is kept,
    // because that is what a later Cookie header may contain.
    EXPECT_EQ(signed_in->cookie->view().find(';'), std::string_view::npos);
    EXPECT_TRUE(fake_->session_open(std::string(signed_in->cookie->view())));

    // Queues a successful reply with the given Set-Cookie headers, in their order, and gives back
    // the cookie the client took from it, or nothing.
    auto cookie_of = [&](std::vector<std::string> set_cookies) -> std::optional<std::string> {
        Reply r = Reply::json(Json{{"authenticated", true}});
        r.set_cookies = std::move(set_cookies);
        fake_->next(r);
        auto reply = request("/api/auth/login", "POST", &login, false);
        // The cookie is part of the reply value, so a failed request has none to offer. Both
        // situations give nullopt here.
        if (!reply.ok() || !reply->cookie) return std::nullopt;
        return std::string(reply->cookie->view());
    };
    EXPECT_EQ(cookie_of({"corvalis_session=a1; Path=/; Secure"}), "corvalis_session=a1");
    // The cut is made exactly at the semicolon and nothing is trimmed, so the blank after a1
    // stays. In the next case an empty value still counts as a session cookie.
    EXPECT_EQ(cookie_of({"corvalis_session=a1 ; Path=/"}), "corvalis_session=a1 ");
    EXPECT_EQ(cookie_of({"corvalis_session="}), "corvalis_session=");
    // Only the first Set-Cookie header is looked at. With two session cookies a1 wins, and in the
    // next case, where another cookie comes first, the valid session cookie after it is not found.
    EXPECT_EQ(cookie_of({"corvalis_session=a1", "corvalis_session=a2"}), "corvalis_session=a1");
    EXPECT_EQ(cookie_of({"theme=dark", "corvalis_session=a2"}), std::nullopt);
    EXPECT_EQ(cookie_of({}), std::nullopt);
}

TEST(CloudFrameRedirect, NoCookieOrMarkerFollowsARedirectToAnotherServer) {
    auto other = start_fake(false);
    auto fake = start_fake(false);
    ASSERT_TRUE(other && fake);
    // A client that follows a 307 repeats the method and the body at the new address, so the other
    // server would see the whole request, perhaps with the cookie and marker.
    Reply moved = Reply::json(Json{{"error", "Umgezogen."}}, 307);
    moved.location = other->base_url() + "/api/team";
    moved.set_cookies = {"corvalis_session=neu"};
    fake->next(moved);
    const SecretString cookie("corvalis_session=alt");
    const Json body = Json::object();
    auto reply =
        cloud_api_request(fake->base_url(), "/api/team", "POST", &cookie, &body, fake->seams());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Umgezogen.");
    // The count on the first server shows that the request was not repeated there either. The
    // reply is a failure, so its new cookie does not reach the caller.
    EXPECT_EQ(fake->requests().size(), 1u);
    EXPECT_TRUE(other->requests().empty());
}

// ---- The commands -------------------------------------------------------------------------------

class CloudCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_ = start_fake(false);
        ASSERT_TRUE(fake_);
        fake_->add_account(email, "konto-passwort");
        app::CommandBodies bodies = app::default_command_bodies();
        // The cloud commands are put over the default bodies with the fake's seams, and this must
        // happen before use() takes the map over.
        cloud_commands::register_cloud_commands(bodies, fake_->seams());
        h_.use(std::move(bodies));
    }

    // A profile connected to the fake with an open session, unlocked.
    void connected(records::Data d = {}) {
        // Each call opens a new session, so a test may connect again after an earlier logout.
        // cookie_ keeps the plain text for comparison with the recorded headers.
        cookie_ = fake_->open_session(email);
        Config c;
        c.base_url = fake_->base_url();
        c.cookie = SecretString(cookie_);
        c.email = email;
        c.remote_revision = "r-1";
        c.local_revision = std::string(64, '0');
        // The account is stored inside the profile data as an encoded value. Whatever the caller
        // put into d, such as contacts or calendars, stays beside it.
        d.cloud = codec::write_value(c);
        // The profile is written first because unlock() loads what is on disk. ASSERT leaves only
        // this helper: the calling test goes on after a failure here.
        ASSERT_TRUE(h_.write_profile(d).ok());
        ASSERT_TRUE(h_.unlock().ok());
    }
    void unlocked_without_account(records::Data d = {}) {
        ASSERT_TRUE(h_.write_profile(d).ok());
        ASSERT_TRUE(h_.unlock().ok());
    }
    // False means either that no profile is held, as with a locked store, or that the held one has
    // no account.
    bool stored_in_memory() {
        auto held = h_.held();
        return held && held->data.cloud.has_value();
    }
    // Reads the profile from disk again and does not look at the held copy. A failed read is
    // recorded as a failure of its own, so an expected false cannot hide it.
    bool stored_on_disk() {
        auto data = h_.read_profile();
        EXPECT_TRUE(data.ok());
        return data.ok() && data->cloud.has_value();
    }
    Answer call(std::string_view name, const Json& arguments = Json::object()) {
        return h_.call(name, arguments);
    }
    // Wraps the value as {"payload": ...}. A nullptr becomes JSON null, which is a payload that is
    // present, not a missing one.
    Answer payload(std::string_view name, Json p) { return call(name, Json{{"payload", p}}); }

    // When the kind is wrong, the rejection's sentence is printed, which tells more than the empty
    // value would. expect_rejected does the reverse and prints the value.
    static void expect_value(const Answer& a, const Json& value) {
        EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;
        EXPECT_EQ(a.value, value);
    }
    static void expect_rejected(const Answer& a, std::string_view sentence) {
        EXPECT_EQ(a.kind, Answer::Kind::rejection) << a.value.dump();
        EXPECT_EQ(a.text, sentence);
    }

    std::unique_ptr<test::FakeCloud> fake_;
    test::CommandHarness h_;
    std::string cookie_;
};

TEST_F(CloudCommands, TouchAsksTheServerOnlyWhenAnAccountIsStored) {
    // The store is still locked here. That is no error for this command: it answers "not
    // connected" in the same way as an unlocked profile without an account.
    expect_value(call("cloud_touch"), Json{{"connected", false}});
    unlocked_without_account();
    expect_value(call("cloud_touch", Json{{"ignored", 1}}), Json{{"connected", false}});
    EXPECT_TRUE(fake_->requests().empty());

    connected();
    expect_value(call("cloud_touch"), Json{{"connected", true}});
    expect_value(call("cloud_touch"), Json{{"connected", true}});
    auto seen = fake_->requests();
    ASSERT_EQ(seen.size(), 2u);  // one request per call, no rate limit
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/session");
    EXPECT_EQ(seen[0].header("Cookie"), cookie_);

    // Only the boolean true counts; a renewed cookie is not stored.
    for (const Json& answer : {Json{{"authenticated", false}}, Json{{"authenticated", "true"}},
                               Json::array({true}), Json(nullptr)}) {
        Reply r = Reply::json(answer);
        // A session cookie in the reply to a touch has to be ignored; the stored one is compared
        // with cookie_ after the loop.
        r.set_cookies = {"corvalis_session=erneuert"};
        fake_->next(r);
        expect_value(call("cloud_touch"), Json{{"connected", false}});
    }
    // A touch that reports false says something about the server's answer only. The account stays
    // in the profile, and cloud_status still calls it connected.
    EXPECT_EQ(call("cloud_status").value["connected"], true);
    auto stored = load_cloud_config(h_.state());
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->cookie.view(), cookie_);

    // Valid JSON with the wrong content gives connected false, but a request that fails as such is
    // a rejection with its sentence.
    fake_->next(Reply::of_size(32'000'001));
    expect_rejected(call("cloud_touch"), too_large);
}

TEST_F(CloudCommands, LogoutEndsTheSessionAndForgetsOnlyTheCloudSettings) {
    expect_rejected(call("cloud_logout"), not_signed_in);
    records::Data d;
    // A contact that has nothing to do with the cloud: it must outlive the logout, which may clear
    // only the account's own settings.
    d.address_book.push_back({"k1", "Tom", "tom@example.test", "", ""});
    connected(d);

    // The server cannot be reached: the device stays connected.
    fake_->next(Reply::json(Json{{"error", "Wartung."}}, 503));
    // An error status is enough to stop the logout before the local part. Clearing the account
    // first would lose the cookie that the next attempt needs.
    expect_rejected(call("cloud_logout"), "Wartung.");
    EXPECT_TRUE(stored_in_memory());

    expect_value(call("cloud_logout"), Json{{"loggedOut", true}});
    auto seen = fake_->requests();
    // The refused attempt is in the list as well, so the checks look at the last request and not
    // at a fixed index.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, "/api/auth/logout");
    EXPECT_EQ(seen.back().body, "{}");
    EXPECT_EQ(seen.back().header("Cookie"), cookie_);
    // The three checks cover the three places where the login lives: the session at the server,
    // the held profile and the file on disk.
    EXPECT_FALSE(fake_->session_open(cookie_));
    EXPECT_FALSE(stored_in_memory());
    EXPECT_FALSE(stored_on_disk());
    EXPECT_EQ(h_.held()->data.address_book.size(), 1u);
    // Without an account the status offers the default address, and no address or e-mail of the
    // old account is left in it.
    EXPECT_EQ(call("cloud_status").value,
              (Json{{"connected", false}, {"defaultBaseUrl", default_base_url}}));
    expect_rejected(call("cloud_logout"), not_signed_in);
}

TEST_F(CloudCommands, LogoutAgainstAServerThatIsGoneKeepsTheAccount) {
    connected();
    // Stopped only after connected(), which needs the fake for the session and its address. Here
    // no reply comes at all, unlike the 503 in the test above.
    fake_->stop();
    expect_rejected(call("cloud_logout"), unreachable);
    EXPECT_TRUE(stored_in_memory());
    EXPECT_TRUE(stored_on_disk());
}

TEST_F(CloudCommands, TeamRequestsPassThroughUnchanged) {
    // Refused without a request: the count of three further down leaves no room for a fourth.
    expect_rejected(payload("cloud_team", Json{{"operation", "list"}}), not_signed_in);
    connected();
    const Json list = Json::array(
        {{{"id", "t1"}, {"name", "Vertrieb"}, {"email", "v@x.test"}, {"role", "owner"}}});
    // reply() sets a lasting answer for the path, so one call serves the three requests below,
    // while next() is used up by one.
    fake_->reply("/api/team", Reply::json(list));
    expect_value(payload("cloud_team", Json{{"operation", "list"}}), list);
    // A null payload is neither refused nor replaced by an empty object; the body is the text
    // "null".
    expect_value(payload("cloud_team", nullptr), list);
    const Json mail = {{"operation", "mail"},
                       {"id", "t1"},
                       {"mailOperation", "list"},
                       {"payload", {{"folder", "INBOX"}, {"limit", 1.5}}}};
    expect_value(payload("cloud_team", mail), list);

    auto seen = fake_->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(parsed(seen[0].body), (Json{{"operation", "list"}}));
    EXPECT_EQ(seen[1].body, "null");
    EXPECT_EQ(
        seen[2].body,
        R"({"id":"t1","mailOperation":"list","operation":"mail","payload":{"folder":"INBOX","limit":1.5}})");
    // The client adds the session itself; nothing in the payload carries it.
    for (const auto& r : seen) EXPECT_EQ(r.header("Cookie"), cookie_);

    // The server's refusal is the answer.
    fake_->reply("/api/team",
                 Reply::json(Json{{"error", "Kein Zugriff auf dieses Postfach."}}, 403));
    expect_rejected(payload("cloud_team", Json{{"operation", "members"}, {"id", "t2"}}),
                    "Kein Zugriff auf dieses Postfach.");
}

TEST_F(CloudCommands, TeamRequestServesTheBackgroundPassesTwoPayloads) {
    connected();
    // The answer depends on the operation, so a request sent with the wrong payload would show in
    // the result.
    fake_->on("/api/team", [](const test::RecordedRequest& r) {
        const Json body = parsed(r.body);
        if (body["operation"] == "list") return Reply::json(Json::array({{{"id", "t1"}}}));
        return Reply::json(Json{{"count", 3}});
    });
    auto list = cloud_team_request(h_.state(), Json{{"operation", "list"}}, fake_->seams());
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(*list, Json::array({{{"id", "t1"}}}));
    // The null cursor has to reach the server as null. Dropping the member would make the
    // comparison with the recorded body fail.
    const Json notices = {
        {"operation", "notifications"}, {"id", "t1"}, {"cursor", nullptr}, {"badgeDays", 7}};
    auto count = cloud_team_request(h_.state(), notices, fake_->seams());
    ASSERT_TRUE(count.ok()) << count.error();
    EXPECT_EQ(*count, (Json{{"count", 3}}));
    EXPECT_EQ(parsed(fake_->requests().back().body), notices);
}

TEST_F(CloudCommands, ManagedAiAsksNothingWhileTheAiFeaturesAreOff) {
    const std::string off = "KI-Funktionen sind ausgeschaltet.";
    // Even with the store locked, the answer is that the features are off, not that nobody is
    // signed in.
    expect_rejected(payload("cloud_managed_ai", Json::object()), off);  // locked store
    records::Data d;
    d.ai_disabled = true;
    connected(d);
    expect_rejected(payload("cloud_managed_ai", Json{{"operation", "poll"}}), off);
    EXPECT_TRUE(fake_->requests().empty());

    // Switching the features on works on the profile that is already held, so no new unlock is
    // needed before the next call.
    ASSERT_TRUE(h_.call("ai_set_enabled", Json{{"enabled", true}}).kind == Answer::Kind::value);
    // The "error" member here is null and the status is 200, so the reply is passed on whole. The
    // member alone does not make a reply a failure.
    const Json job = {{"status", "done"}, {"text", "Guten Tag"}, {"error", nullptr}};
    fake_->reply("/api/managed-ai", Reply::json(job));
    const Json start = {{"operation", "start"}, {"requestId", "5d3c"}, {"mode", "reply"}};
    expect_value(payload("cloud_managed_ai", start), job);
    // Exactly one request in the whole test: neither the refused calls nor the switch itself went
    // to the server.
    ASSERT_EQ(fake_->requests().size(), 1u);
    EXPECT_EQ(parsed(fake_->requests()[0].body), start);
}

TEST_F(CloudCommands, RecoveryNeedsNoStateAndChecksTheAddressFirst) {
    // The store is locked and no account is stored.
    const Json recovery = {{"email", email}, {"recoveryKey", "R-1"}, {"newPassword", "neu"}};
    // The address is cleaned before use: the blanks around it and the slash at its end are
    // dropped, and the request still reaches the fake.
    expect_value(
        call("cloud_recover", Json{{"url", " " + fake_->base_url() + "/ "}, {"payload", recovery}}),
        Json{{"recovered", true}});
    auto seen = fake_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/auth/recover");
    EXPECT_EQ(seen[0].headers.count("Cookie"), 0u);
    // Only the payload is the body. The "url" argument chooses the server and is not sent along.
    EXPECT_EQ(parsed(seen[0].body), recovery);

    // Refused in turn: plain HTTP to a host that is not this machine, an address with a path, and
    // one without a scheme. The unchanged count after the loop shows that the recovery key was not
    // sent.
    for (const char* url : {"http://konto.example", "https://konto.example/pfad", "konto"}) {
        Answer a = call("cloud_recover", Json{{"url", url}, {"payload", recovery}});
        EXPECT_EQ(a.kind, Answer::Kind::rejection) << url;
        EXPECT_TRUE(a.text.starts_with("Bitte")) << a.text;
    }
    EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(CloudCommands, SecurityLogsTheDeviceOutOnlyOnTheBooleanTrue) {
    connected();
    // False, the text "true" and a missing member all leave the account in place, and the reply
    // still reaches the caller unchanged.
    for (const Json& reply : {Json{{"loggedOut", false}}, Json{{"loggedOut", "true"}},
                              Json{{"totpEnabled", true}, {"sessions", Json::array()}}}) {
        fake_->reply("/api/security", Reply::json(reply));
        expect_value(payload("cloud_security", Json{{"operation", "status"}}), reply);
        EXPECT_TRUE(stored_in_memory()) << reply.dump();
    }
    // The caller gets the reply with its other members, here "revoked", even though the account is
    // removed while the command runs.
    const Json changed = {{"loggedOut", true}, {"revoked", 3}};
    fake_->reply("/api/security", Reply::json(changed));
    const Json password = {
        {"operation", "password"}, {"password", "alt"}, {"newPassword", "neu"}, {"otp", ""}};
    expect_value(payload("cloud_security", password), changed);
    EXPECT_EQ(parsed(fake_->requests().back().body), password);
    EXPECT_FALSE(stored_in_memory());
    EXPECT_FALSE(stored_on_disk());
    expect_rejected(payload("cloud_team", Json{{"operation", "list"}}), not_signed_in);
}

// The server has ended the session, but the profile cannot be saved: the save's sentence, not
// the reply, and the account stays in memory and on disk.
TEST_F(CloudCommands, AServerLogoutThatCannotBeSavedLocallyKeepsTheAccount) {
    // Lies beside the data folder, under the same parent, so the folder can be moved away and back
    // by a plain rename.
    const std::filesystem::path away = h_.dir().string() + ".weg";
    struct Case {
        std::string command;
        std::string path;
        Json arguments;
    };
    const std::vector<Case> cases = {
        {"cloud_logout", "/api/auth/logout", Json::object()},
        {"cloud_security", "/api/security", Json{{"payload", {{"operation", "password"}}}}},
    };
    for (const auto& c : cases) {
        // Each round connects anew, because the profile from the last round still holds the old
        // session.
        connected();
        // While the request is at the server, a plain file takes the data folder's place, so
        // the encrypted save cannot even make its folder.
        fake_->on(c.path, [&](const test::RecordedRequest&) {
            // The rename has to come first: the name must be free before a plain file can take it.
            // The command is waiting for its reply meanwhile, so the folder disappears between
            // sending and saving.
            std::filesystem::rename(h_.dir(), away);
            std::ofstream(h_.dir()) << "kein Ordner";
            return Reply::json(Json{{"loggedOut", true}});
        });
        Answer a = call(c.command, c.arguments);
        // The file must go before the folder can return, and both steps must come before
        // stored_on_disk(), which reads the profile from that folder.
        std::filesystem::remove(h_.dir());
        std::filesystem::rename(away, h_.dir());
        expect_rejected(a, "Der App-Speicher konnte nicht angelegt werden.");
        EXPECT_TRUE(stored_in_memory()) << c.command;
        EXPECT_TRUE(stored_on_disk()) << c.command;
        EXPECT_EQ(call("cloud_status").value["connected"], true) << c.command;
    }
}

TEST_F(CloudCommands, SecurityAndTheCommandChannelHoldTheSyncLockAcrossTheRequest) {
    connected();
    auto sync_lock = h_.state().sync_lock;
    // Atomic, because the handlers count while the fake serves a request and the test body reads
    // the result.
    std::atomic<int> taken{0};
    auto probe = [&](const Json& reply) {
        // The reply is captured by copy, since the handler runs long after probe() has returned.
        // The lock and the counter belong to the test body and are captured by reference.
        return [&, reply](const test::RecordedRequest&) {
            // The probe must not wait: the command gives the lock back only after the reply, so a
            // blocking lock here would stop both sides. "taken" means that somebody else holds it.
            auto [state, guard] = sync_lock->try_lock();
            if (state == platform::AreaLock<>::TryState::taken) ++taken;
            return Reply::json(reply);
        };
    };
    fake_->on("/api/security", probe(Json{{"totpEnabled", false}}));
    fake_->on("/api/command", probe(Json::object()));
    fake_->on("/api/team", probe(Json::array()));
    EXPECT_EQ(payload("cloud_security", Json::object()).kind, Answer::Kind::value);
    EXPECT_EQ(payload("cloud_calendar_preferences", Json::object()).kind, Answer::Kind::value);
    EXPECT_EQ(taken, 2);
    // The team request takes no sync lock.
    EXPECT_EQ(payload("cloud_team", Json::object()).kind, Answer::Kind::value);
    // Still two: the probe for the team path got the lock itself and released it when the handler
    // ended.
    EXPECT_EQ(taken, 2);
}

TEST_F(CloudCommands, AnUnusableSyncLockHasEachOperationsSentence) {
    connected();
    // Marks the lock as failed, and the guard ends with the if statement. The commands below
    // therefore meet a lock that cannot be used, not one that is still held.
    if (auto guard = h_.state().sync_lock->lock()) guard->fail();
    expect_rejected(call("cloud_logout"), "Synchronisierung ist beschäftigt.");
    expect_rejected(payload("cloud_security", Json::object()),
                    "Kontoeinstellungen sind beschäftigt.");
    expect_rejected(payload("cloud_calendar_preferences", Json::object()),
                    "Kontoabgleich ist beschäftigt.");
    // The lock is taken before the request, so without it nothing is sent and the server's state
    // cannot change.
    EXPECT_TRUE(fake_->requests().empty());
    // The services without the lock still work.
    expect_value(payload("cloud_team", Json::object()), Json::object());
}

TEST_F(CloudCommands, TheCommandChannelStoresAReturnedDefaultCalendar) {
    records::Data d;
    d.calendars.push_back({"dav-1", "Arbeit", "https://dav.example/cal/", "caldav", "ina", {}});
    connected(d);
    // Reads the local default by way of an update with no members, which changes nothing. A
    // failure becomes JSON null, which equals none of the expected objects.
    auto stored_default = [&] {
        return calendar_file::update_calendar_preferences(h_.state(), Json::object())
            .value_or(Json());
    };
    EXPECT_EQ(stored_default(), (Json{{"id", nullptr}}));

    fake_->reply("/api/command", Reply::json(Json{{"id", "dav-1"}}));
    expect_value(payload("cloud_calendar_preferences", Json{{"id", "dav-1"}}),
                 Json{{"id", "dav-1"}});
    // The payload is not the body itself: it goes under "args" beside the name of the command.
    EXPECT_EQ(parsed(fake_->requests().back().body),
              (Json{{"command", "calendar_preferences"}, {"args", {{"id", "dav-1"}}}}));
    EXPECT_EQ(stored_default(), (Json{{"id", "dav-1"}}));

    // No text id: the reply as it came, the local default unchanged.
    for (const Json& reply : {Json::object(), Json{{"id", 4}}, Json{{"id", nullptr}}}) {
        fake_->reply("/api/command", Reply::json(reply));
        expect_value(payload("cloud_calendar_preferences", Json::object()), reply);
        EXPECT_EQ(stored_default(), (Json{{"id", "dav-1"}}));
    }
    // "local" is accepted although no calendar of the profile has that id. The payload is empty
    // here, so what is stored comes from the reply, not from the request.
    fake_->reply("/api/command", Reply::json(Json{{"id", "local"}}));
    expect_value(payload("cloud_calendar_preferences", Json::object()), Json{{"id", "local"}});
    EXPECT_EQ(stored_default(), (Json{{"id", "local"}}));

    // An id that matches no calendar turns a successful reply into a rejection, and the default
    // stored before stays as it was.
    fake_->reply("/api/command", Reply::json(Json{{"id", "fremd"}}));
    expect_rejected(payload("cloud_calendar_preferences", Json::object()),
                    "Bitte einen verbundenen CalDAV-Kalender oder den Quillmarch-Kalender wählen.");
    EXPECT_EQ(stored_default(), (Json{{"id", "local"}}));
}

TEST_F(CloudCommands, PlainHttpOnTheLocalMachineWorksEndToEnd) {
    auto plain = start_fake(true);
    ASSERT_TRUE(plain);
    app::CommandBodies bodies = app::default_command_bodies();
    // Replaces the bodies from SetUp, whose seams belong to the HTTPS fake.
    cloud_commands::register_cloud_commands(bodies, plain->seams());
    h_.use(std::move(bodies));
    Config c;
    c.base_url = plain->base_url();
    c.cookie = SecretString(plain->open_session(email));
    c.email = email;
    records::Data d;
    d.cloud = codec::write_value(c);
    ASSERT_TRUE(h_.write_profile(d).ok());
    ASSERT_TRUE(h_.unlock().ok());
    expect_value(call("cloud_touch"), Json{{"connected", true}});
    expect_value(call("cloud_logout"), Json{{"loggedOut", true}});
    EXPECT_EQ(plain->requests().size(), 2u);
    // The address in the profile decides where requests go; the fake from SetUp is still running
    // but is not asked.
    EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace quill::cloud
