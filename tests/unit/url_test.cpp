#include "platform/text/url.hpp"

#include <gtest/gtest.h>

namespace quill::platform::text {
namespace {

std::string href(std::string_view input, std::string_view base = {}) {
    std::optional<Url> b;
    if (!base.empty()) b = parse_url(base);
    auto u = parse_url(input, b ? &*b : nullptr);
    return u ? u->text() : "<failure>";
}

TEST(Url, SerialisesAsTheStandardSays) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"HTTPS://Example.COM:443/a/./b/../c", "https://example.com/a/c"},
        {"  https://example.com  ", "https://example.com/"},
        {"https://ex\tam\nple.com/x", "https://example.com/x"},
        {"http://localhost:11434/v1", "http://localhost:11434/v1"},
        {"https://10.0.0.5:443/v1///", "https://10.0.0.5/v1///"},
        {"https://user:pa%20ss@host/", "https://user:pa%20ss@host/"},
        {"https://a@b@host/", "https://a%40b@host/"},
        {"https://host/?", "https://host/?"},
        {"https://host/#", "https://host/#"},
        {"https://host/a b?c d#e f", "https://host/a%20b?c%20d#e%20f"},
        {"https://host/'?'", "https://host/'?%27"},
        {"https://host/%2e%2E/x", "https://host/x"},
        {"https:\\\\host\\a\\b", "https://host/a/b"},
        {"https:host/p", "https://host/p"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://[FD00:0:0:0:0:0:0:1]/v1", "http://[fd00::1]/v1"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://3232235777/", "http://192.168.1.1/"},
        {"http://0300.0250.0.1/", "http://192.168.0.1/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"https://bücher.de/", "https://xn--bcher-kva.de/"},
        {"https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/"},
        {"https://%62ar.de/", "https://bar.de/"},
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"urn:a b ?c", "urn:a b%20?c"},
        {"foo://Host/a", "foo://Host/a"},
        {"foo:/a/../b", "foo:/b"},
        {"file:///C|/x", "file:///C:/x"},
        {"file://localhost/etc", "file:///etc"},
        {"wss://h:443/", "wss://h/"},
        {"https://@host/", "https://host/"},
        {"ws://h:80/", "ws://h/"},
    };
    for (const auto& c : cases) EXPECT_EQ(href(c.input), c.expected) << c.input;
}

TEST(Url, RefusesWhatTheStandardRefuses) {
    for (const char* bad :
         {"", "no scheme", "https://", "https://host:65536/", "https://host:x/", "https://ho st/",
          "https://ho%20st/", "http://[::1/", "http://[1::2::3]/", "http://1.2.3.256/",
          "http://1.2.3.4.5/", "http://0x100000000/", "https://a:b@/", "https://xn--/",
          "https://ho<st/", "https://exa%mple.com/"})
        EXPECT_EQ(href(bad), "<failure>") << bad;
}

TEST(Url, ResolvesAgainstABase) {
    const char* base = "https://dav.example/cal/user/";
    EXPECT_EQ(href("event.ics", base), "https://dav.example/cal/user/event.ics");
    EXPECT_EQ(href("../other/", base), "https://dav.example/cal/other/");
    EXPECT_EQ(href("/root", base), "https://dav.example/root");
    EXPECT_EQ(href("//elsewhere/x", base), "https://elsewhere/x");
    EXPECT_EQ(href("?q=1", base), "https://dav.example/cal/user/?q=1");
    EXPECT_EQ(href("#f", base), "https://dav.example/cal/user/#f");
    EXPECT_EQ(href("http://other/", base), "http://other/");
    EXPECT_EQ(href("", base), "https://dav.example/cal/user/");
    EXPECT_EQ(href("https:rel", base), "https://dav.example/cal/user/rel");
    EXPECT_EQ(href("x", "mailto:a@b"), "<failure>");
}

TEST(Url, PartsAndHostKinds) {
    auto u = parse_url("https://u:p@[fd00::1]:8443/a/b?x#y");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->username, "u");
    EXPECT_EQ(u->password, "p");
    EXPECT_EQ(u->host_kind, Url::HostKind::ipv6);
    EXPECT_EQ(u->host, "[fd00::1]");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path_text(), "/a/b");
    EXPECT_EQ(*u->query, "x");
    EXPECT_EQ(*u->fragment, "y");
    auto bytes = host_address_bytes(*u);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0xfd);
    EXPECT_EQ((*bytes)[15], 1);

    auto v4 = parse_url("http://192.168.1.20/v1");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->host_kind, Url::HostKind::ipv4);
    EXPECT_EQ(*host_address_bytes(*v4), (std::vector<std::uint8_t>{192, 168, 1, 20}));
    EXPECT_FALSE(parse_url("https://h/")->port);
    EXPECT_FALSE(parse_url("https://h/")->query);
    EXPECT_EQ(parse_url("https://h")->path_text(), "/");
}

}  // namespace
}  // namespace quill::platform::text
