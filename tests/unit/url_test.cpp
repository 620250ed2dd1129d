#include "platform/text/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace quill::platform::text {
namespace {

std::string href(std::string_view input, std::string_view base = {}) {
    std::optional<Url> b;
    if (!base.empty()) b = parse_url(base);
    auto u = parse_url(input, b ? &*b : nullptr);
    return u ? u->text() : "<failure>";
}

// ---- The hand-written table -------------------------------------------------------------------

struct Case {
    const char* input;
    const char* expected;
};

const std::vector<Case> serialised_cases{
    {"HTTPS://Example.COM:443/a/./b/../c", "https://example.com/a/c"},
    {"  https://example.com  ", "https://example.com/"},
    {"https://ex\tam\nple.com/x", "https://example.com/x"},
    {"\x01 https://h/a\r\n \x1f", "https://h/a"},
    {"http://localhost:11434/v1", "http://localhost:11434/v1"},
    {"https://10.0.0.5:443/v1///", "https://10.0.0.5/v1///"},
    {"https://user:pa%20ss@host/", "https://user:pa%20ss@host/"},
    {"https://a@b@host/", "https://a%40b@host/"},
    {"https://u:@host/", "https://u@host/"},
    {"https://:p@host/", "https://:p@host/"},
    {"https://host/?", "https://host/?"},
    {"https://host/#", "https://host/#"},
    {"https://host?#", "https://host/?#"},
    {"https://host/a b?c d#e f", "https://host/a%20b?c%20d#e%20f"},
    {"https://host/'?'", "https://host/'?%27"},
    {"foo://host/'?'", "foo://host/'?'"},
    {"https://host/%2e%2E/x", "https://host/x"},
    {"https://host/a/..", "https://host/"},
    {"https:\\\\host\\a\\b", "https://host/a/b"},
    {"https:host/p", "https://host/p"},
    {"https:///host/p", "https://host/p"},
    {"http://[::1]:8080/", "http://[::1]:8080/"},
    {"http://[FD00:0:0:0:0:0:0:1]/v1", "http://[fd00::1]/v1"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://3232235777/", "http://192.168.1.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://0300.0250.0.1/", "http://192.168.0.1/"},
    {"http://1.2.3.4./", "http://1.2.3.4/"},
    {"http://0x.0x.0/", "http://0.0.0.0/"},
    {"https://bücher.de/", "https://xn--bcher-kva.de/"},
    {"https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/"},
    {"https://faß.de/", "https://xn--fa-hia.de/"},
    {"https://ＥＸＡＭＰＬＥ。com/", "https://example.com/"},
    {"https://%62ar.de/", "https://bar.de/"},
    {"https://%C3%BC.de/", "https://xn--tda.de/"},
    {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
    {"foo://Host/a", "foo://Host/a"},
    {"foo://ü/a", "foo://%C3%BC/a"},
    {"foo:/a/../b", "foo:/b"},
    {"foo:/.//p", "foo:/.//p"},
    {"foo://", "foo://"},
    {"file:///C|/x", "file:///C:/x"},
    {"file://localhost/etc", "file:///etc"},
    {"file:c:\\x\\y", "file:///c:/x/y"},
    {"wss://h:443/", "wss://h/"},
    {"ftp://h:21/", "ftp://h/"},
    {"https://@host/", "https://host/"},
    {"ws://h:80/", "ws://h/"},
    {"https://h:0/", "https://h:0/"},
    {"https://h:00443/", "https://h/"},
    // Node 20 is behind the standard in these three.
    {"https://h/a^b?c^d#e^f", "https://h/a%5Eb?c^d#e^f"},
    {"foo:p ?x", "foo:p%20?x"},
    {"foo:p q", "foo:p q"},
    {"foo://h/..", "foo://h/"},
    {"foo:/..?x", "foo:/?x"},
};

const std::vector<const char*> refused_inputs{
    "",
    "no scheme",
    "two words",
    "https://",
    "https://host:65536/",
    "https://host:x/",
    "https://host: 1/",
    "https://ho st/",
    "https://ho%20st/",
    "https://%zz.com/",
    "https://%25.com/",
    "https://%ff.com/",
    "https://a%00b/",
    "https://ａ％４１.com/",
    "http://[::1/",
    "http://[1::2::3]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1.2.3]/",
    "http://[::01.2.3.4]/",
    "http://[]/",
    "http://1.2.3.256/",
    "http://1.2.3.4.5/",
    "http://0x100000000/",
    "http://1.2.3.09/",
    "http://08/",
    "https://a:b@/",
    "https://xn--/",
    "https://xn--a.com/",
    "https://a\u200db.com/",
    "https://ho<st/",
    "https://exa%mple.com/",
    "foo://a b/",
    "foo://a^b/",
    // The Bidi rule and ACE labels that decode to ASCII (UTS #46), which node 20 lets through.
    "https://a\u05d0.com/",
    "https://\u0661\u0662.com/",
    "https://xn--xn--/",
};

struct RelativeCase {
    const char* input;
    const char* base;
    const char* expected;
};

const std::vector<RelativeCase> relative_cases{
    {"event.ics", "https://dav.example/cal/user/", "https://dav.example/cal/user/event.ics"},
    {"../other/", "https://dav.example/cal/user/", "https://dav.example/cal/other/"},
    {"/root", "https://dav.example/cal/user/", "https://dav.example/root"},
    {"//elsewhere/x", "https://dav.example/cal/user/", "https://elsewhere/x"},
    {"?q=1", "https://dav.example/cal/user/", "https://dav.example/cal/user/?q=1"},
    {"#f", "https://dav.example/cal/user/", "https://dav.example/cal/user/#f"},
    {"http://other/", "https://dav.example/cal/user/", "http://other/"},
    {"", "https://dav.example/cal/user/?q#f", "https://dav.example/cal/user/?q"},
    {"https:rel", "https://dav.example/cal/user/", "https://dav.example/cal/user/rel"},
    {"../../../../x", "https://h/a/b", "https://h/x"},
    {"\\x", "https://h/a/b", "https://h/x"},
    {"\\x", "foo://h/a/b", "foo://h/a/\\x"},
    {"#g", "mailto:a@b?c", "mailto:a@b?c#g"},
    {"x", "mailto:a@b", "<failure>"},
    {"?x", "mailto:a@b", "<failure>"},
    {"/x", "file:///C:/a/b", "file:///C:/x"},
};

TEST(Url, SerialisesAsTheStandardSays) {
    for (const auto& c : serialised_cases) EXPECT_EQ(href(c.input), c.expected) << c.input;
}

TEST(Url, RefusesWhatTheStandardRefuses) {
    for (const char* bad : refused_inputs) EXPECT_EQ(href(bad), "<failure>") << bad;
}

TEST(Url, ResolvesAgainstABase) {
    for (const auto& c : relative_cases)
        EXPECT_EQ(href(c.input, c.base), c.expected) << c.input << " against " << c.base;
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
    EXPECT_FALSE(host_address_bytes(*parse_url("https://h/")));
    EXPECT_FALSE(parse_url("https://h/")->port);
    EXPECT_FALSE(parse_url("https://h/")->query);
    EXPECT_EQ(parse_url("https://h")->path_text(), "/");

    // A bare "?" or "#" is a present, empty query or fragment.
    auto bare = parse_url("https://h/p?#");
    ASSERT_TRUE(bare);
    ASSERT_TRUE(bare->query);
    EXPECT_EQ(*bare->query, "");
    ASSERT_TRUE(bare->fragment);
    EXPECT_EQ(*bare->fragment, "");

    EXPECT_EQ(parse_url("file:///etc")->host_kind, Url::HostKind::empty);
    EXPECT_EQ(parse_url("foo://h/")->host_kind, Url::HostKind::opaque);
    EXPECT_EQ(parse_url("mailto:a@b")->host_kind, Url::HostKind::none);
    EXPECT_TRUE(parse_url("mailto:a@b")->has_opaque_path);
}

TEST(Url, HostsAndDefaultPortsOnTheirOwn) {
    struct HostCase {
        const char* input;
        bool special;
        const char* expected;
        Url::HostKind kind;
    } cases[] = {
        {"Example.COM", true, "example.com", Url::HostKind::domain},
        {"0x7f.1", true, "127.0.0.1", Url::HostKind::ipv4},
        {"0x7f.1", false, "0x7f.1", Url::HostKind::opaque},
        {"[::1]", false, "[::1]", Url::HostKind::ipv6},
        {"", false, "", Url::HostKind::empty},
        {"bücher", true, "xn--bcher-kva", Url::HostKind::domain},
    };
    for (const auto& c : cases) {
        Url::HostKind kind = Url::HostKind::none;
        auto host = parse_host(c.input, c.special, &kind);
        ASSERT_TRUE(host) << c.input;
        EXPECT_EQ(*host, c.expected) << c.input;
        EXPECT_EQ(kind, c.kind) << c.input;
    }
    EXPECT_FALSE(parse_host("", true));
    EXPECT_FALSE(parse_host("a b", false));
    EXPECT_FALSE(parse_host("[::1", true));

    EXPECT_EQ(default_port("https"), 443);
    EXPECT_EQ(default_port("wss"), 443);
    EXPECT_EQ(default_port("http"), 80);
    EXPECT_EQ(default_port("ws"), 80);
    EXPECT_EQ(default_port("ftp"), 21);
    EXPECT_FALSE(default_port("file"));
    EXPECT_FALSE(default_port("HTTPS"));
    EXPECT_FALSE(default_port("foo"));
}

// No input, however long, deep or malformed, may crash the parser.
TEST(Url, HostileInputEndsInAValueOrNothing) {
    std::string deep = "https://h/";
    for (int i = 0; i < 100000; ++i) deep += "../";
    EXPECT_EQ(href(deep + "x"), "https://h/x");

    std::string long_label(1'000'000, 'a');
    EXPECT_EQ(href("https://" + long_label + "/"), "https://" + long_label + "/");
    // Many labels of a domain longer than DNS allows: each label is converted.
    const std::string ace = parse_url("https://b\u00fccher\U0001F600/")->host;
    std::string long_idn, long_ace;
    for (int i = 0; i < 20000; ++i) {
        long_idn += "b\u00fccher\U0001F600.";
        long_ace += ace + ".";
    }
    EXPECT_TRUE(href("https://" + long_idn + "de/") == "https://" + long_ace + "de/");
    // One label too long for Punycode's counters: refused, not a crash.
    std::string huge_label;
    for (int i = 0; i < 50000; ++i) huge_label += "\u00fc\u0800\U0001F600";
    EXPECT_EQ(href("https://" + huge_label + "/"), "<failure>");

    // Bytes that are no UTF-8: refused in a domain, encoded elsewhere.
    EXPECT_EQ(href("https://h\xff\xfe/"), "<failure>");
    EXPECT_EQ(href("https://h/\xff?\xc3#\x80"), "https://h/%FF?%C3#%80");
    EXPECT_EQ(href(std::string("https://h/a\0b", 13)), "https://h/a%00b");
    EXPECT_EQ(href("https://[" + std::string(100000, ':') + "]/"), "<failure>");
    EXPECT_EQ(href("https://" + std::string(100000, '1') + "/"), "<failure>");
    EXPECT_EQ(href("https://h:" + std::string(100000, '9') + "/"), "<failure>");
    std::string many_at(100000, '@');
    EXPECT_EQ(
        href("https://" + many_at + "h/"), "https://" + [] {
            std::string user;
            for (int i = 0; i < 99999; ++i) user += "%40";
            return user;
        }() + "@h/");
}

// ---- Node's URL class as the oracle -----------------------------------------------------------

struct OracleCase {
    std::string input;
    std::optional<std::string> base;
};

void add_product(std::vector<OracleCase>& out, const std::vector<std::string>& heads,
                 const std::vector<std::string>& middles, const std::vector<std::string>& tails) {
    for (const auto& h : heads)
        for (const auto& m : middles)
            for (const auto& t : tails) out.push_back({h + m + t, std::nullopt});
}

// A corpus built from the parts of an address, one kind of part varied at a time, every ASCII
// character in every component, and random mixtures of the characters that steer the parser.
std::vector<OracleCase> generated_corpus() {
    std::vector<OracleCase> out;
    const std::vector<std::string> special{"https://", "HTTP://", "wss://",
                                           "ws://",    "ftp://",  "file://"};
    const std::vector<std::string> any_scheme{"https://", "HTTP://", "wss://",    "ftp://",
                                              "file://",  "foo://",  "a+b-c.d://"};

    // Host forms: domains, IDNA, IPv4 number forms, IPv6 forms, percent-encoded and bad hosts.
    const std::vector<std::string> hosts{
        "example.com",
        "EXAMPLE.com.",
        "a..b",
        ".",
        "..",
        "localhost",
        "LocalHost.",
        "0x7f.1",
        "2130706433",
        "0177.0.0.1",
        "127.1",
        "127.0.1",
        "1.2.3.4.",
        "1.2.3.4..",
        "0x7f.0.0.0x1",
        "0X7F.0.0.1",
        "4294967295",
        "4294967296",
        "0xffffffff",
        "0x100000000",
        "1.2.3",
        "1.2.65535",
        "1.2.65536",
        "1.16777215",
        "1.16777216",
        "255.255.255.255",
        "256.0.0.1",
        "0.0.0.0",
        "00.00.00.00",
        "0x.0x.0",
        "0x",
        "0xg",
        "1..2.3",
        "1.2.3.4.5",
        "08.1",
        "09",
        "0x1g",
        "1.2.3.09",
        "a.1",
        "1.a",
        "a.0x1",
        "a.09",
        "foo.0x",
        "foo.0xg",
        "00000000000000000000001",
        "0x00000000000000000001",
        "1.0x",
        "1.2.3.0x",
        "[::]",
        "[::1]",
        "[1::]",
        "[1:2:3:4:5:6:7:8]",
        "[1:2:3:4:5:6:7:8:9]",
        "[1:2:3:4:5:6:7]",
        "[::1:2:3:4:5:6:7]",
        "[1:2:3:4:5:6:7::]",
        "[1::1::1]",
        "[12345::]",
        "[::ffff:1.2.3.4]",
        "[::1.2.3.4]",
        "[::1.2.3]",
        "[::1.2.3.4.5]",
        "[::01.2.3.4]",
        "[::256.2.3.4]",
        "[1:2:3:4:5:6:1.2.3.4]",
        "[1:2:3:4:5:6:7:1.2.3.4]",
        "[0:0:1:0:0:1:0:0]",
        "[0:0:0:1:0:0:0:1]",
        "[1:0:0:0:1:0:0:0]",
        "[FEDC:BA98::]",
        "[::%31]",
        "[:1]",
        "[1:]",
        "[]",
        "[::1]x",
        "[::1",
        "::1]",
        "[0000:0000::0001]",
        "[1:0::0:1]",
        "[::0:0:1]",
        "[a:b:c:d:e:f:0:0]",
        "[1.2.3.4]",
        "[v1.x]",
        "bücher.de",
        "BÜCHER.de",
        "faß.de",
        "ß.de",
        "ﬀ.com",
        "Ⅷ.com",
        "①.com",
        "ⓐ.com",
        "１２７.０.０.１",
        "exa\u00ADmple.com",
        "a\u200Db.com",
        "a\u200Cb.com",
        "日本語.jp",
        "example。com",
        "％４１.com",
        "☃.net",
        "💩.la",
        "\u05D0\u05D1.com",
        "a\u05D0.com",
        "\u0661\u0662.com",
        "\u0627\u0661.com",
        "xn--bcher-kva.de",
        "xn--a.com",
        "xn--.com",
        "xn--zca.de",
        "XN--ZCA.DE",
        "xn--ls8h.la",
        "xn--n3h",
        "ab--cd.com",
        "-a-.com",
        "a-.com",
        "\u0301a.com",
        "%C3%BC.de",
        "%2e.com",
        "%2E%2E",
        "%41%42.com",
        "%zz.com",
        "%25.com",
        "%ff.com",
        "%C3.de",
        "a%00b",
        "a%20b",
        "a%2fb",
        "%5B::1%5D",
        "a b",
        "a<b",
        "a>b",
        "a^b",
        "a|b",
        "a%b",
        "a'b",
        "a\"b",
        "a`b",
        "a{b}",
        "a!$&()*+,;=b",
        "a~b",
        "\u00A0a.com",
        "a\uFEFFb.com",
        "\u3000.com",
        "",
    };
    add_product(out, any_scheme, hosts, {"/p", ""});

    // Ports.
    const std::vector<std::string> ports{
        ":",      ":0",    ":00443", ":443",   ":80",
        ":21",    ":8080", ":65535", ":65536", ":99999999999999999999",
        ":-1",    ":1a",   ": 1",    ":\t1",   ":+1",
        ":0x10",  ":1:2",  ":443/",  ":80?",   ":80#",
        ":80\\x",
    };
    add_product(out, any_scheme, {"h", "[::1]", "1.2.3.4", ""}, ports);

    // User names and passwords.
    const std::vector<std::string> userinfo{
        "u@",   "u:p@", ":p@",      "u:@",      ":@",       "@",      "u:p:q@",
        "a@b@", "ü:ö@", "a b:c d@", "%40:%3A@", "u;=[]^|@", "user%@", "a\"<>`{}@",
        "a/b@", "a?b@", "a#b@",     "a\\b@",    "@@",       "u:p@@",  "\t@",
    };
    add_product(out, any_scheme, userinfo, {"h/", "h:8/", "/", ""});

    // Paths, with and without a host, special and not.
    const std::vector<std::string> paths{
        "",
        "/",
        "/.",
        "/..",
        "/./",
        "/../",
        "/a/..",
        "/a/../",
        "/a/.",
        "/a/./b",
        "/a/%2e/b",
        "/a/%2E%2e/b",
        "/a/.%2e/b",
        "/a/..%2f/b",
        "//",
        "///a",
        "/a//b",
        "\\a\\b",
        "/a\\b",
        "/C:/",
        "/C|/x",
        "/c:",
        "/%zz",
        "/%41",
        "/ä",
        "/a b",
        "/a\"b",
        "/<>",
        "/{}",
        "/^",
        "/`",
        "/|",
        "/?",
        "/#",
        "/;=@[]",
        "/a?b#c",
        "/~!$&'()*+,",
        "/..%2e",
        "/%2e%2e/..",
        "/a/..\\b",
        "/ /",
        "/.a/..b/",
        "/C:/../..",
        "/C|",
        "/C|/../x",
        "/d:/e/../../f",
    };
    add_product(out, {"https://h", "foo://h", "file://", "file://h", "foo:", "https:"}, paths,
                {""});

    // Queries and fragments, special and not, and after an opaque path.
    const std::vector<std::string> tails{
        "?",    "?a",      "?a=b&c=d", "?'",  "?\"", "?<>", "?#",   "?ä",  "? ",  "?`{}^|\\",
        "?%zz", "?%41",    "#",        "#a",  "#'",  "#\"", "#<>`", "# ",  "#ä",  "##",
        "#?",   "#{}^|\\", "?a#b",     "? #", " ?x", " #x", "  ?x", "?x ", "#x ",
    };
    add_product(out, {"https://h/p", "foo://h/p", "foo:p", "foo:/p", "mailto:a@b", "sc:a b"}, tails,
                {""});

    // Every ASCII character, and a few beyond, in each component.
    std::vector<std::string> characters;
    for (int c = 0; c < 0x80; ++c) characters.emplace_back(1, static_cast<char>(c));
    for (const char* wide : {"\u00A0", "é", "\u2028", "\uFFFD", "\U0001F600"})
        characters.emplace_back(wide);
    for (const std::string& ch : characters) {
        for (const std::string scheme : {"https", "foo"}) {
            out.push_back({scheme + "://h/a" + ch + "b?c" + ch + "d#e" + ch + "f", std::nullopt});
            out.push_back({scheme + "://a" + ch + "b@h/", std::nullopt});
            out.push_back({scheme + "://u:a" + ch + "b@h/", std::nullopt});
            out.push_back({scheme + "://a" + ch + "b/", std::nullopt});
            out.push_back({scheme + "://h:8" + ch + "/", std::nullopt});
            out.push_back({scheme + "s:" + ch + "x", std::nullopt});
        }
        out.push_back({"foo:a" + ch + "b?c" + ch + "d#e" + ch, std::nullopt});
        out.push_back({"file:///a" + ch + "b", std::nullopt});
        out.push_back({"h" + ch + "ttps://x/", std::nullopt});
        out.push_back({ch + "https://x/" + ch, std::nullopt});
        out.push_back({"a" + ch, std::string("https://h/b/c")});
    }

    // Relative references against several kinds of base.
    const std::vector<std::string> bases{
        "https://u:p@h:8443/a/b/c?q#f",
        "https://h/a/b/",
        "http://h",
        "foo://h/a/b",
        "foo:/a/b",
        "mailto:x@y",
        "sc:opaque?x#y",
        "file:///C:/a/b",
        "file://host/a/b",
        "file:///",
        "foo://",
        "https://[::1]/a?b",
    };
    const std::vector<std::string> references{
        "",         "g",          "./g",
        "g/",       "/g",         "//g",
        "?y",       "g?y",        "#s",
        "g#s",      "..",         "../",
        "../g",     "../../../g", ".",
        "./",       "/./g",       "/../g",
        "g.",       ".g",         "g..",
        "..g",      "./../g",     "g;x=1/../y",
        "http:g",   "https:g",    "foo:g",
        "file:g",   "\\g",        "\\\\g",
        "//g:8/x",  "C:/x",       "/C:/x",
        "C|",       "#",          "?",
        "//",       "///x",       "a:b",
        ":foo",     "  g  ",      "\tg\n",
        "//@h",     "//u@",       "///",
        "\\\\\\x",  "/\\x",       "?#",
        "https:",   "https:/x",   "HTTPS://other",
        "foo:",     "file:",      "file:?x",
        "file:#x",  "//h:0",      "//[::1]:80",
        "%2e%2e/x", ".%2E/x",     "/..//x",
        "C|/..",    "g:h",
    };
    for (const auto& b : bases)
        for (const auto& r : references) out.push_back({r, b});

    // Random mixtures of the pieces that steer the state machine. The generator always starts
    // from the same number, so a difference is found again on every run.
    const std::vector<std::string> pieces{
        "http", "https", "foo", "file", "FILE", ":",  "/",   "//",  "\\",  "?",  "#",
        "@",    "[",     "]",   ".",    "..",   "%",  "%2e", "%41", "a",   "B",  "1",
        "0x",   "::",    "ü",   " ",    "\t",   "'",  "\"",  "<",   "|",   "^",  "~",
        "xn--", "8080",  "%00", "\x7f", "\x01", "C:", "c|",  "0",   "255", ".0", "ß",
    };
    std::mt19937 random(20240611);
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        int count = 1 + static_cast<int>(random() % 12);
        for (int k = 0; k < count; ++k) s += pieces[random() % pieces.size()];
        if (i % 3 == 0)
            out.push_back({s, std::string("https://h/a/b?x#y")});
        else if (i % 3 == 1)
            out.push_back({"https://" + s, std::nullopt});
        else
            out.push_back({s, std::nullopt});
    }
    return out;
}

std::vector<OracleCase> table_cases() {
    std::vector<OracleCase> out;
    for (const auto& c : serialised_cases) out.push_back({c.input, std::nullopt});
    for (const char* bad : refused_inputs) out.push_back({bad, std::nullopt});
    for (const auto& c : relative_cases) out.push_back({c.input, std::string(c.base)});
    return out;
}

// The same parts as node's URL class names them.
nlohmann::json our_parts(const OracleCase& c) {
    std::optional<Url> base;
    if (c.base) {
        base = parse_url(*c.base);
        if (!base) return nullptr;
    }
    auto u = parse_url(c.input, base ? &*base : nullptr);
    if (!u) return nullptr;
    auto marked = [](char mark, const std::optional<std::string>& part) {
        return part && !part->empty() ? mark + *part : std::string();
    };
    return {{"href", u->text()},
            {"protocol", u->scheme + ":"},
            {"username", u->username},
            {"password", u->password},
            {"hostname", u->host},
            {"port", u->port ? std::to_string(*u->port) : ""},
            {"pathname", u->path_text()},
            {"search", marked('?', u->query)},
            {"hash", marked('#', u->fragment)}};
}

std::string shown(const std::string& s) {
    return nlohmann::json(s).dump();
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

bool same_except(const nlohmann::json& a, const nlohmann::json& b,
                 std::initializer_list<const char*> keys) {
    nlohmann::json x = a, y = b;
    for (const char* key : keys) {
        x.erase(key);
        y.erase(key);
    }
    return x == y;
}

// Where node 20 differs from the standard, the table above holds our behaviour; here each such
// difference must be one of these, told apart precisely, or it counts.
std::optional<std::string> known_node_difference(const OracleCase& c, const nlohmann::json& ours,
                                                 const nlohmann::json& node) {
    if (!ours.is_null() && !node.is_null()) {
        if (c.input.find('^') != std::string::npos && c.input.find("%5") == std::string::npos &&
            replaced(ours["href"], "%5E", "^") == node["href"] &&
            replaced(ours["pathname"], "%5E", "^") == node["pathname"] &&
            same_except(ours, node, {"href", "pathname"}))
            return "a ^ in the path is encoded (the standard since 2025)";
        std::string path = ours["pathname"];
        if (!path.empty() && path[0] != '/' && path.size() >= 3 &&
            path.compare(path.size() - 3, 3, "%20") == 0 &&
            path.substr(0, path.size() - 3) + " " == node["pathname"] &&
            same_except(ours, node, {"href", "pathname"}))
            return "an opaque path's last space before ? or # is encoded (the standard since 2025)";
        if (ours["pathname"] == "/" && node["pathname"] == "" &&
            !parse_url(std::string(ours["href"]))->special() &&
            same_except(ours, node, {"href", "pathname"}))
            return "node drops the one empty segment left by a final .. in a non-special path";
    }
    if (ours.is_null() && !node.is_null()) {
        if (c.base && parse_url(*c.base)->has_opaque_path)
            return "node resolves a reference against a base with an opaque path";
        if (!parse_url(std::string(node["href"])) &&
            std::string(node["hostname"]).find("xn--") != std::string::npos)
            return "ICU's UTS #46 refuses the host (Bidi rule, ACE labels), node lets it through";
    }
    return std::nullopt;
}

void compare_with_node(const std::vector<OracleCase>& cases) {
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& c : cases)
        pairs.push_back({c.input, c.base ? nlohmann::json(*c.base) : nlohmann::json(nullptr)});
    auto node = test::run_checked(
        {"node", QUILL_SOURCE_DIR "/tests/support/url_oracle.mjs"},
        test::CommandOptions{.input = pairs.dump(), .timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(node.ok()) << "node is needed as the oracle: " << node.error();
    nlohmann::json theirs = nlohmann::json::parse(node->out);
    ASSERT_EQ(theirs.size(), cases.size());

    int differences = 0;
    std::map<std::string, int> known;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        nlohmann::json ours = our_parts(cases[i]);
        if (ours == theirs[i]) continue;
        if (auto reason = known_node_difference(cases[i], ours, theirs[i])) {
            ++known[*reason];
            continue;
        }
        if (++differences <= 40)
            ADD_FAILURE() << shown(cases[i].input)
                          << (cases[i].base ? " against " + shown(*cases[i].base) : "")
                          << "\n  ours: " << ours.dump() << "\n  node: " << theirs[i].dump();
    }
    EXPECT_EQ(differences, 0) << "of " << cases.size() << " addresses";
    for (const auto& [reason, count] : known)
        std::printf("  %d differ as known: %s\n", count, reason.c_str());
}

TEST(UrlOracle, TheTableAgreesWithNode) {
    compare_with_node(table_cases());
}

TEST(UrlOracle, TheGeneratedCorpusAgreesWithNode) {
    compare_with_node(generated_corpus());
}

// The serialisation parses back to itself, so a checked address is the address that is used.
TEST(UrlOracle, TheTextParsesBackToItself) {
    auto cases = generated_corpus();
    for (const auto& c : table_cases()) cases.push_back(c);
    int differences = 0;
    for (const auto& c : cases) {
        nlohmann::json ours = our_parts(c);
        if (ours.is_null()) continue;
        std::string text = ours["href"];
        auto again = parse_url(text);
        if (again && again->text() == text) continue;
        if (++differences <= 20)
            ADD_FAILURE() << shown(c.input) << " gave " << shown(text) << ", which parses to "
                          << (again ? shown(again->text()) : "<failure>");
    }
    EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace quill::platform::text
