// send_caldav_request against a scripted HTTPS server for kalender.test: what goes on the wire
// per method, the pins built from the checked addresses, the statuses and the body limits, and
// the references and addresses that are refused before anything is sent.
#include <gtest/gtest.h>

#include <string>

#include "calendar/caldav.hpp"
#include "platform/crypto/base64.hpp"
#include "support/caldav_seams.hpp"
#include "support/net.hpp"
#include "support/scripted_server.hpp"

// Sends CalDAV requests over TLS to a scripted server inside the test and compares both ends: the
// text or the German sentence that comes back, and the request as the server read it. The fixture
// holds the certificate and the list of recorded requests; its scripts fill that list while the
// test waits in the call. A test that expects traffic serves its scripts first, then builds the
// seams from the server's port, sends, and joins at the end. Refusals are shown by a record that
// has not grown, by an observer that was not called, or by a sentence that differs from the one
// for an unreachable server.
QUILL_TEST_PRIVATE_NETWORK();

namespace quill::caldav {
namespace {

using test::ScriptedHttpRequest;
using test::ScriptedServer;
using test::ScriptPeer;

class CaldavTransport : public ::testing::Test {
  protected:
    // ca_ is a plain pointer to the authority that TestCa::shared hands out, so the fixture must
    // not delete it. cert_ holds file paths that server() reads later. A failed ASSERT here ends
    // SetUp, and googletest then skips the test body, so the tests may use ca_ without a null
    // check.
    void SetUp() override {
        auto ca = test::TestCa::shared();
        ASSERT_TRUE(ca.ok()) << ca.error();
        ca_ = *ca;
        auto cert = test::calendar_host_certificate(*ca_);
        ASSERT_TRUE(cert.ok()) << cert.error();
        cert_ = *cert;
    }

    // The server proves itself with the certificate made for the calendar host, which is what lets
    // the name check pass although it listens on a local port. It has no scripts until serve() is
    // called.
    std::unique_ptr<ScriptedServer> server() {
        return std::make_unique<ScriptedServer>(test::ScriptOptions{
            .tls = true, .cert_file = cert_.cert.string(), .key_file = cert_.key.string()});
    }

    // Serves one reply per request and records the requests as they came.
    std::vector<ScriptedServer::Script> replies(
        std::vector<std::function<void(ScriptPeer&)>> answers) {
        std::vector<ScriptedServer::Script> scripts;
        // The loop takes each answer by reference so that it can be moved into its script. The
        // scripts keep the order of the answers, so the n-th request gets the n-th answer, and a
        // test must hand over as many answers as it expects requests.
        for (auto& answer : answers)
            scripts.push_back([this, answer = std::move(answer)](ScriptPeer& peer) {
                // Reading comes before answering, so an answer that sends nothing still leaves its
                // request in got_. The counts at the end of a test depend on that.
                got_.push_back(test::read_http_request(peer));
                answer(peer);
            });
        return scripts;
    }

    // The lambda copies status, body and extra, because it runs long after this call has returned.
    // extra is raw header text and has to bring its own line ending, as the Location line of the
    // 301 case does.
    static std::function<void(ScriptPeer&)> reply(int status, std::string body = {},
                                                  std::string extra = {}) {
        return [=](ScriptPeer& peer) { test::send_http_reply(peer, status, body, extra); };
    }

    const test::TestCa* ca_ = nullptr;
    test::CertFiles cert_;
    std::vector<ScriptedHttpRequest> got_;
};

// Maps a success to the word "ok", so a call that should have been refused shows up as a plain
// mismatch with the expected sentence, and error() is not asked of a result that has none.
std::string error_or(const Result<std::string>& r, const std::string& fallback = "ok") {
    return r ? fallback : r.error();
}

TEST_F(CaldavTransport, SendsOneRequestPinnedToTheCheckedAddresses) {
    auto dav = server();
    dav->serve(replies({reply(207, "<multistatus/>")}));
    auto world = test::calendar_seams(*ca_, dav->port());
    const Source source = test::calendar_source("/dav/alice/cal/");

    auto answer = send_caldav_request(source, "REPORT", std::nullopt, kCalendarQuery, std::nullopt,
                                      world.seams);
    dav->join();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "<multistatus/>");

    // The layer got the name pinned to exactly the address the resolver gave and checked.
    ASSERT_EQ(world.sent->size(), 1u);
    // This is the request as it was given to the HTTP layer; got_ below holds the same request as
    // it arrived. Both are needed, since the pins never appear on the wire.
    const auto& sent = world.sent->front();
    EXPECT_EQ(sent.url, "https://kalender.test/dav/alice/cal/");
    ASSERT_EQ(sent.pins.size(), 1u);
    EXPECT_EQ(sent.pins[0].host, "kalender.test");
    // The pin has the port of the address, 443 by default for https, and not the port the scripted
    // server listens on. The redirect to the local port lies in the seams and must not leak into
    // the pins.
    EXPECT_EQ(sent.pins[0].port, 443);
    EXPECT_EQ(sent.pins[0].addresses, std::vector<std::string>{test::kCalendarAddress});

    ASSERT_EQ(got_.size(), 1u);
    const auto& request = got_[0];
    EXPECT_EQ(request.method, "REPORT");
    EXPECT_EQ(request.target, "/dav/alice/cal/");
    EXPECT_EQ(request.body, kCalendarQuery);
    ASSERT_NE(request.header("Host"), nullptr);
    EXPECT_EQ(*request.header("Host"), "kalender.test");
    EXPECT_EQ(request.header("User-Agent"), nullptr);
    // Basic authentication joins user name and password with a colon and encodes the bytes in
    // base64. The @ of the user name goes in as it is, without percent-encoding. The cast is
    // needed because the encoder takes bytes, not characters.
    const std::string login = "alice@example.test:alice-secret";
    ASSERT_NE(request.header("Authorization"), nullptr);
    EXPECT_EQ(*request.header("Authorization"),
              "Basic " + platform::crypto::base64_encode(
                             {reinterpret_cast<const std::uint8_t*>(login.data()), login.size()}));
}

TEST_F(CaldavTransport, SetsTheHeadersOfTheMethodAndTheCondition) {
    struct Case {
        const char* what;
        std::string method;
        // Without a reference the request goes to the collection itself; a relative one is
        // resolved against it, so neu.ics becomes /dav/cal/neu.ics.
        std::optional<std::string> href;
        std::optional<std::string> body;
        // The value "*" stands for "must not exist yet" and is sent as If-None-Match. Any other
        // tag in this table is sent unchanged as If-Match, including its quotes and the W/ of a
        // weak tag.
        std::optional<std::string> etag;
        std::string username;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // beside Host, Accept, Length
    };
    const std::string xml = "application/xml; charset=utf-8";
    const Case cases[] = {
        {"PROPFIND",
         "PROPFIND",
         {},
         std::string(kProbePropfind),
         {},
         "alice",
         "/dav/cal/",
         {{"Depth", "0"}, {"Content-Type", xml}}},
        {"PUT of a new event",
         "PUT",
         "neu.ics",
         "BEGIN:VCALENDAR\r\n",
         "*",
         "alice",
         "/dav/cal/neu.ics",
         {{"Content-Type", "text/calendar; charset=utf-8"}, {"If-None-Match", "*"}}},
        {"PUT of a known event",
         "PUT",
         "/dav/cal/a.ics",
         "BEGIN:VCALENDAR\r\n",
         "\"etag-1\"",
         "alice",
         "/dav/cal/a.ics",
         {{"Content-Type", "text/calendar; charset=utf-8"}, {"If-Match", "\"etag-1\""}}},
        {"DELETE",
         "DELETE",
         "a.ics",
         {},
         "W/\"2\"",
         "alice",
         "/dav/cal/a.ics",
         {{"If-Match", "W/\"2\""}}},
        {"GET without a user name", "GET", "a.ics", {}, {}, "", "/dav/cal/a.ics", {}},
        {"a method of its own", "MKCALENDAR", {}, {}, {}, "", "/dav/cal/", {}},
    };
    auto dav = server();
    std::vector<std::function<void(ScriptPeer&)>> answers;
    // One empty 204 per case: the loop below makes exactly one request for each, in the order of
    // the table.
    for (std::size_t i = 0; i < std::size(cases); ++i) answers.push_back(reply(204));
    dav->serve(replies(std::move(answers)));
    auto world = test::calendar_seams(*ca_, dav->port());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The source has a password in each case, also where the user name is empty. The missing
        // Authorization header in those cases therefore follows from the empty name and not from a
        // missing password.
        Source source = test::calendar_source("/dav/cal/", "caldav", c.username, "gespeichert");
        const std::size_t before = got_.size();
        auto answer = send_caldav_request(source, c.method, c.href, c.body, c.etag, world.seams);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, "");  // 204: the empty text
        // The request is recorded before the reply goes out.
        ASSERT_EQ(got_.size(), before + 1);
        const auto& request = got_.back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.body, c.body.value_or(""));
        // Collects what is left after the common headers, in the order of arrival. The comparison
        // is between whole lists, so an additional header fails the case, and so does a changed
        // order: PROPFIND has to send Depth before Content-Type.
        std::vector<std::pair<std::string, std::string>> own;
        for (const auto& header : request.headers) {
            if (header.first == "Host" || header.first == "Accept" ||
                header.first == "Content-Length")
                continue;
            if (header.first == "Authorization") {
                EXPECT_FALSE(c.username.empty()) << "no authorization without a user name";
                continue;
            }
            own.push_back(header);
        }
        EXPECT_EQ(own, c.headers);
    }
    dav->join();
}

TEST_F(CaldavTransport, MapsStatusesAndBodiesToTheirSentences) {
    // Exactly the permitted size. The limit is inclusive: this body passes, and one more byte is
    // refused.
    const std::string big(10'000'000, 'x');
    struct Case {
        const char* what;
        std::function<void(ScriptPeer&)> answer;
        std::string expected;
    };
    // The last argument of send_http_reply sets the announced length apart from the bytes sent:
    // "<multi" is 6 bytes announced as 1000, so the connection ends too early. The bytes C3 28 are
    // invalid because C3 opens a two-byte character and 28 does not continue it. The order of the
    // cases is the order of the replies; if the 301 were followed, the additional request would
    // use up the answer meant for the 404.
    const Case cases[] = {
        {"207", reply(207, "<a/>"), "<a/>"},
        {"a 301 is not followed", reply(301, "", "Location: https://kalender.test/dav/cal/\r\n"),
         "Kalenderanfrage fehlgeschlagen (HTTP 301)."},
        {"404", reply(404, "nicht da"), "Kalenderanfrage fehlgeschlagen (HTTP 404)."},
        {"412", reply(412),
         "Der Termin wurde auf dem Server geändert. Bitte synchronisieren und erneut öffnen."},
        // The status decides before the body is looked at.
        {"500 with an oversized, broken body",
         [](ScriptPeer& peer) { test::send_http_reply(peer, 500, "\xff\xfe", {}, 20'000'000); },
         "Kalenderanfrage fehlgeschlagen (HTTP 500)."},
        {"exactly 10,000,000 bytes", reply(200, big), "10000000 bytes"},
        {"10,000,001 bytes", reply(200, big + "x"), "Kalenderantwort überschreitet 10 MB."},
        {"10,000,001 bytes without a length",
         [&](ScriptPeer& peer) {
             // With no Content-Length the end of the body is the end of the connection. The client
             // cannot refuse from the header and has to count what arrives: 10,000,000 bytes are
             // still allowed, the single byte after them is not.
             peer.send("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n");
             peer.send(big);
             peer.send("x");
         },
         "Kalenderantwort überschreitet 10 MB."},
        {"invalid UTF-8", reply(207, "<a>\xc3\x28</a>"), "Kalenderantwort ist kein UTF-8."},
        {"a body cut short",
         [](ScriptPeer& peer) { test::send_http_reply(peer, 207, "<multi", {}, 1000); },
         "Kalenderantwort unterbrochen."},
        {"no reply at all", [](ScriptPeer&) {}, "Der Kalenderserver ist nicht erreichbar."},
    };
    auto dav = server();
    std::vector<std::function<void(ScriptPeer&)>> answers;
    // The answers are copied, not moved, because the table is const and the loop below goes
    // through it again.
    for (const auto& c : cases) answers.push_back(c.answer);
    dav->serve(replies(std::move(answers)));
    auto world = test::calendar_seams(*ca_, dav->port());
    const Source source = test::calendar_source("/dav/cal/");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = send_caldav_request(source, "REPORT", std::nullopt, kCalendarQuery,
                                          std::nullopt, world.seams);
        // A long body is reduced to its size, so the 10,000,000-byte case compares as "10000000
        // bytes" and a failure does not print the whole body. The other expected texts are far
        // below the 1000 bytes at which this starts.
        const std::string got = !answer                 ? answer.error()
                                : answer->size() > 1000 ? std::to_string(answer->size()) + " bytes"
                                                        : *answer;
        EXPECT_EQ(got, c.expected);
    }
    dav->join();
    EXPECT_EQ(got_.size(), std::size(cases));  // the 301 was not followed
}

TEST_F(CaldavTransport, RefusesAServerThatCannotBeReachedOrProvedOrAnsweredInTime) {
    const Source source = test::calendar_source("/dav/cal/");
    // Nothing listens on the port the connection is sent to.
    auto closed = test::free_port();
    ASSERT_TRUE(closed.ok()) << closed.error();
    // The seams send the connection to a port with no listener, so the failure is that of
    // connecting. The name itself still resolves and passes the address check.
    auto world = test::calendar_seams(*ca_, *closed);
    EXPECT_EQ(error_or(send_caldav_request(source, "GET", std::nullopt, std::nullopt, std::nullopt,
                                           world.seams)),
              "Der Kalenderserver ist nicht erreichbar.");

    // A certificate of another name is no proof.
    auto other = ca_->other_host("anderer.test");
    ASSERT_TRUE(other.ok()) << other.error();
    // The certificate comes from the same test authority but is made out to anderer.test, while
    // the client asks for kalender.test. The caller gets the same sentence as for a closed port.
    ScriptedServer impostor(
        {.tls = true, .cert_file = other->cert.string(), .key_file = other->key.string()});
    impostor.serve({[](ScriptPeer&) {}});
    // The seams are tied to one port, so they have to be built anew for the second server.
    world = test::calendar_seams(*ca_, impostor.port());
    EXPECT_EQ(error_or(send_caldav_request(source, "GET", std::nullopt, std::nullopt, std::nullopt,
                                           world.seams)),
              "Der Kalenderserver ist nicht erreichbar.");
    impostor.join();
}

TEST_F(CaldavTransport, KeepsReferencesInsideTheCollection) {
    struct Case {
        const char* what;
        std::string href;
        std::string expected;  // the target path, or the sentence
    };
    const std::string outside = "Kalenderressource liegt außerhalb des verbundenen Kalenders.";
    // The collection is /dav/cal/, and a reference is judged after it has been resolved.
    // "../other/a.ics" becomes /dav/other/a.ics and "%2e%2e/x.ics" becomes /dav/x.ics, both
    // outside. /dav/calendar/a.ics shares the letters "/dav/cal" but not the segment with its
    // slash. KALENDER.test:443 is the same origin, since host names ignore case and 443 is the
    // default port of https.
    const Case cases[] = {
        {"an absolute path inside", "/dav/cal/a.ics", "/dav/cal/a.ics"},
        {"a relative path", "a.ics", "/dav/cal/a.ics"},
        {"a full address with the default port", "https://KALENDER.test:443/dav/cal/b.ics",
         "/dav/cal/b.ics"},
        {"the collection itself", "/dav/cal/", "/dav/cal/"},
        {"percent-encoding stays", "sp%20ace.ics?x=1", "/dav/cal/sp%20ace.ics?x=1"},
        {"a dot segment that stays inside", "sub/../c.ics", "/dav/cal/c.ics"},
        {"a parent", "../other/a.ics", outside},
        {"the collection without its slash", "/dav/cal", outside},
        {"a prefix that is no segment", "/dav/calendar/a.ics", outside},
        {"encoded dots climb like dots", "%2e%2e/x.ics", outside},
        {"another host", "https://andere.test/dav/cal/a.ics", outside},
        {"another port", "https://kalender.test:8443/dav/cal/a.ics", outside},
        {"another scheme", "http://kalender.test/dav/cal/a.ics", outside},
        {"an unparsable address", "https://kal ender.test/", "Ungültige Kalenderressource."},
        {"a host that is no host", "https://[::1/", "Ungültige Kalenderressource."},
    };
    // Only references that are accepted use up a reply, so the scripts are counted from the
    // expected values that are paths: 6 of the 15 cases. A new case adjusts this count by itself.
    std::size_t reaching = 0;
    for (const auto& c : cases) reaching += c.expected.starts_with("/") ? 1 : 0;
    auto dav = server();
    std::vector<std::function<void(ScriptPeer&)>> answers;
    for (std::size_t i = 0; i < reaching; ++i) answers.push_back(reply(200, "ok"));
    dav->serve(replies(std::move(answers)));
    auto world = test::calendar_seams(*ca_, dav->port());
    const Source source = test::calendar_source("/dav/cal/");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = got_.size();
        auto answer =
            send_caldav_request(source, "GET", c.href, std::nullopt, std::nullopt, world.seams);
        if (c.expected.starts_with("/")) {
            ASSERT_TRUE(answer.ok()) << answer.error();
            ASSERT_EQ(got_.size(), before + 1);
            EXPECT_EQ(got_.back().target, c.expected);
        } else {
            EXPECT_EQ(error_or(answer), c.expected);
            // The sentence alone would not show that nothing went out; the unchanged record does.
            EXPECT_EQ(got_.size(), before);
        }
    }
    dav->join();
}

TEST_F(CaldavTransport, RefusesEveryRequestWithOneAddressThatIsNotPublic) {
    using platform::net::Endpoint;
    using platform::net::endpoint_from_literal;
    struct Case {
        const char* what;
        std::string host;  // a name for the resolver, or a literal
        // What the resolver returns for kalender.test. For a literal host the list stays empty
        // because the resolver is not asked.
        std::vector<std::string> addresses;
        std::string expected;
    };
    const std::string refused = "Bitte einen öffentlichen HTTPS-Kalenderserver verwenden.";
    // One refused address refuses the whole set, even beside a public one. Addresses that carry an
    // IPv4 address inside are refused as well: 64:ff9b::c0a8:101 holds c0a8 0101, which is
    // 192.168.1.1. An empty answer for a known name counts as not public, whereas a failing lookup
    // has a sentence of its own.
    const Case cases[] = {
        {"one public, one private", "kalender.test", {"192.0.2.10", "10.0.0.1"}, refused},
        {"one public, one loopback v6", "kalender.test", {"2001:db8::1", "::1"}, refused},
        {"only an IPv4-mapped public address", "kalender.test", {"::ffff:192.0.2.10"}, refused},
        {"NAT64 of a private address", "kalender.test", {"64:ff9b::c0a8:101"}, refused},
        {"IPv4-compatible loopback", "kalender.test", {"::127.0.0.1"}, refused},
        {"no address at all", "kalender.test", {}, refused},
        {"a name nobody knows", "unbekannt.test", {}, "Kalenderserver wurde nicht gefunden."},
        {"the literal 100.64.0.1", "100.64.0.1", {}, refused},
        {"the literal 127.0.0.1", "127.0.0.1", {}, refused},
        {"a literal private IPv6", "[fd00::1]", {}, refused},
        {"a literal mapped IPv6", "[::ffff:8.8.8.8]", {}, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool looked_up = false;
        // These seams are bare, without the redirect to a local server, so the refusal has to come
        // before a connection is tried. The observer shows that the HTTP layer was not reached.
        caldav::CaldavSeams seams;
        seams.resolver = [&](const std::string& host,
                             std::uint16_t port) -> Result<std::vector<Endpoint>> {
            looked_up = true;
            if (host != "kalender.test") return fail("unknown");
            std::vector<Endpoint> out;
            for (const auto& a : c.addresses) out.push_back(*endpoint_from_literal(a, port));
            return out;
        };
        bool sent = false;
        seams.observe = [&](const auto&, const auto&) { sent = true; };
        Source source = test::calendar_source("/dav/cal/");
        source.url = "https://" + c.host + "/dav/cal/";
        EXPECT_EQ(error_or(send_caldav_request(source, "REPORT", std::nullopt, kCalendarQuery,
                                               std::nullopt, seams)),
                  c.expected);
        EXPECT_FALSE(sent);
        // A literal host resolves to itself.
        EXPECT_EQ(looked_up, c.host.find_first_of("[0123456789") != 0);
    }
}

TEST_F(CaldavTransport, PinsALiteralPublicHostToItself) {
    // 100.63.0.1 lies just below the shared range and passes. The connection goes to a closed
    // loopback port, so nothing is sent to that address.
    auto closed = test::free_port();
    ASSERT_TRUE(closed.ok()) << closed.error();
    auto world = test::calendar_seams(*ca_, *closed);
    // Replaces the redirect: the first pair is the host and port of the address, the second is
    // where the connection really goes.
    world.seams.connect_to = platform::net::HttpConnectTo{"100.63.0.1", 443, "127.0.0.1", *closed};
    bool looked_up = false;
    world.seams.resolver = [&](const std::string&,
                               std::uint16_t) -> Result<std::vector<platform::net::Endpoint>> {
        looked_up = true;
        // If the resolver were asked after all, this failure would lead to the sentence for an
        // unknown server and not to the one expected below.
        return fail("unknown");
    };
    Source source = test::calendar_source("/dav/cal/");
    source.url = "https://100.63.0.1/dav/cal/";
    EXPECT_EQ(error_or(send_caldav_request(source, "GET", std::nullopt, std::nullopt, std::nullopt,
                                           world.seams)),
              "Der Kalenderserver ist nicht erreichbar.");
    EXPECT_FALSE(looked_up);
    // The request is recorded although the connection fails, which makes the pin visible here
    // without a server.
    ASSERT_EQ(world.sent->size(), 1u);
    ASSERT_EQ(world.sent->front().pins.size(), 1u);
    EXPECT_EQ(world.sent->front().pins[0].host, "100.63.0.1");
    EXPECT_EQ(world.sent->front().pins[0].addresses, std::vector<std::string>{"100.63.0.1"});
}

TEST_F(CaldavTransport, ChecksTheSourceAndTheMethodBeforeSending) {
    // No server is started for this port. A request that got past the checks would end in the
    // sentence for an unreachable server, so the sentences below show that the checks come first.
    auto world = test::calendar_seams(*ca_, 1);
    Source plain = test::calendar_source("/dav/cal/");
    plain.url = "http://kalender.test/dav/cal/";
    EXPECT_EQ(error_or(send_caldav_request(plain, "GET", std::nullopt, std::nullopt, std::nullopt,
                                           world.seams)),
              "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden.");
    const Source source = test::calendar_source("/dav/cal/");
    // The method becomes part of the request line. A space would split it, and a line break would
    // begin a header of its own.
    for (const char* method : {"RE PORT", "", "GET\r\nX: y", "PUT\n"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(error_or(send_caldav_request(source, method, std::nullopt, std::nullopt,
                                               std::nullopt, world.seams)),
                  "Ungültige Kalenderaktion.");
    }
    // The entity tag is put into a header, so a line break in it is refused with the same sentence
    // as a malformed method.
    EXPECT_EQ(
        error_or(send_caldav_request(source, "PUT", "a.ics", "x", "\"1\"\r\nX: y", world.seams)),
        "Ungültige Kalenderaktion.");
}

}  // namespace
}  // namespace quill::caldav
