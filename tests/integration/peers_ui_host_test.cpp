// The UI test host's web services and seams as the program's HTTP layer meets them: a service
// with a fixed name reached through connect-to, the plain-HTTP fake, the script's matching and
// its used-up answers, the resolver, a wrong script refused when it is set, and Radicale through
// the CalDAV transport's seams.
#include <gtest/gtest.h>

#include <string>

#include "calendar/caldav.hpp"
#include "host/web_services.hpp"
#include "platform/net/http.hpp"
#include "platform/net/tcp.hpp"
#include "support/caldav_seams.hpp"
#include "support/net.hpp"

// The calendar seam's name resolves to a documentation address: nothing may leave the machine.
QUILL_TEST_PRIVATE_NETWORK();

namespace quill::test::host {
namespace {

namespace net = platform::net;

net::HttpResult get(const std::string& url, net::HttpOptions options) {
    options.max_body_bytes = 10000;
    net::HttpRequest request;
    request.method = "GET";
    request.url = url;
    return net::send_http(request, options);
}

std::string body_of(const net::HttpResult& result) {
    return result.ok() ? std::string(result.response->body.view()) : std::string("(no reply)");
}

TEST(UiHostPeers, AFixedServiceNameReachesTheHttpsFakeThroughConnectToAndKeepsItsName) {
    auto peers = HostPeers::start({"dienst.example"});
    ASSERT_TRUE(peers.ok()) << peers.error();
    auto& web = **peers;
    ASSERT_TRUE(web.script(json::parse(R"([
        {"host": "dienst.example", "method": "GET", "path": "/v1/.*", "json": {"ok": true}, "times": 1},
        {"host": "dienst.example", "path": "/v1/.*", "status": 503, "headers": {"Retry-After": "7"}},
        {"host": "127.0.0.1", "method": "GET", "path": "/lokal", "body": "nur hier", "contentType": "text/plain"}
    ])"))
                    .ok());

    net::HttpOptions fixed;
    fixed.ca_file = web.ca_file();
    fixed.connect_to = web.connect_to("dienst.example");
    auto first = get("https://dienst.example/v1/status?x=1", fixed);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.response->status, 200);
    EXPECT_EQ(body_of(first), R"({"ok":true})");
    ASSERT_NE(first.response->header("Content-Type"), nullptr);
    EXPECT_EQ(*first.response->header("Content-Type"), "application/json");

    // The first answer is used up; the next one that matches takes over.
    auto second = get("https://dienst.example/v1/status", fixed);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.response->status, 503);
    ASSERT_NE(second.response->header("Retry-After"), nullptr);
    EXPECT_EQ(*second.response->header("Retry-After"), "7");

    // The certificate names the service: without the seam's root it is refused (and never
    // reaches the script).
    net::HttpOptions untrusted = fixed;
    untrusted.ca_file.reset();
    EXPECT_FALSE(get("https://dienst.example/v1/status", untrusted).ok());

    net::HttpOptions plain;
    plain.allow_http = true;
    auto local = get(web.http_base() + "/lokal", plain);
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(body_of(local), "nur hier");
    // Nothing in the script for this one: 404.
    auto missing = get(web.http_base() + "/anderswo", plain);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.response->status, 404);

    const json seen = web.requests(std::string("dienst.example"));
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], "/v1/status");
    EXPECT_EQ(seen[0]["target"], "/v1/status?x=1");
    EXPECT_EQ(web.requests(std::nullopt).size(), 4U);
    web.clear_requests();
    EXPECT_TRUE(web.requests(std::nullopt).empty());
}

TEST(UiHostPeers, TheResolverSendsTheServiceNamesToTheLoopback) {
    auto peers = HostPeers::start({"kalender.example"});
    ASSERT_TRUE(peers.ok()) << peers.error();
    const net::Resolver resolve = (*peers)->resolver();
    for (const std::string name : {"kalender.example", "localhost"}) {
        auto found = resolve(name, 8443);
        ASSERT_TRUE(found.ok()) << name << ": " << found.error();
        ASSERT_EQ(found->size(), 1U);
        EXPECT_EQ(found->front().text(), "127.0.0.1:8443");
    }
}

TEST(UiHostPeers, AWrongScriptIsRefusedWhenItIsSetAndTheOldOneStays) {
    auto peers = HostPeers::start();
    ASSERT_TRUE(peers.ok()) << peers.error();
    auto& web = **peers;
    ASSERT_TRUE(web.script(json::parse(R"([{"path": "/da", "body": "alt"}])")).ok());
    for (const char* wrong : {
             R"({"path": "/da"})",
             R"([["/da"]])",
             R"([{"path": "("}])",
             R"([{"path": 7}])",
             R"([{"path": "/da", "status": "200"}])",
             R"([{"path": "/da", "times": 1.5}])",
             R"([{"path": "/da", "headers": {"X-Zahl": 3}}])",
             R"([{"path": "/da", "headers": ["X-Zahl: 3"]}])",
         }) {
        EXPECT_FALSE(web.script(json::parse(wrong)).ok()) << wrong;
    }
    net::HttpOptions plain;
    plain.allow_http = true;
    EXPECT_EQ(body_of(get(web.http_base() + "/da", plain)), "alt");
}

TEST(UiHostPeers, RadicaleStartsOnFirstUseAndTheCalendarTransportReachesItThroughTheSeams) {
    auto peers = HostPeers::start();
    ASSERT_TRUE(peers.ok()) << peers.error();
    auto& web = **peers;
    // The seams exist before Radicale does: the program's commands are built first.
    const caldav::CaldavSeams seams = web.caldav_seams();
    auto dav = web.radicale(json::parse(R"({
        "users": [{"name": "lena@quill.test", "password": "Lena-Kalender"}],
        "calendars": [{"user": "lena@quill.test", "id": "arbeit", "name": "Arbeit"}]
    })"));
    ASSERT_TRUE(dav.ok()) << dav.error();
    const std::string program_url = (*dav)["programCalendars"]["arbeit"].get<std::string>();
    EXPECT_EQ(program_url, std::string("https://") + kCalendarHost + "/lena%40quill.test/arbeit/");

    const std::string path =
        program_url.substr(std::string("https://").size() + std::string(kCalendarHost).size());
    const caldav::Source source =
        calendar_source(path, "caldav", "lena@quill.test", "Lena-Kalender");
    auto listed = caldav::send_caldav_request(source, "PROPFIND", std::nullopt,
                                              std::string_view("<?xml version=\"1.0\"?>"
                                                               "<propfind xmlns=\"DAV:\"><prop>"
                                                               "<displayname/></prop></propfind>"),
                                              std::nullopt, seams);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_NE(listed->find("Arbeit"), std::string::npos) << *listed;

    // A wrong password is Radicale's own refusal, not a failure to connect.
    const caldav::Source wrong = calendar_source(path, "caldav", "lena@quill.test", "falsch");
    auto refused = caldav::send_caldav_request(wrong, "PROPFIND", std::nullopt, std::nullopt,
                                               std::nullopt, seams);
    ASSERT_FALSE(refused.ok());
    auto unreachable = caldav::CaldavSeams(seams);
    unreachable.connect_to.reset();
    auto nowhere = caldav::send_caldav_request(source, "PROPFIND", std::nullopt, std::nullopt,
                                               std::nullopt, unreachable);
    ASSERT_FALSE(nowhere.ok());
    EXPECT_NE(refused.error(), nowhere.error());
}

}  // namespace
}  // namespace quill::test::host
