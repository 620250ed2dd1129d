// The CalDAV module without a server: the source check, the multistatus and propfind readers, and
// the probe cache with its key. The transport, the fetch and the probe against servers are in
// tests/integration/caldav_*_test.cpp.
#include "calendar/caldav.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/sha256.hpp"

namespace quill::caldav {
namespace {

using namespace std::chrono_literals;
using platform::crypto::SecretString;

Source source(std::string url, std::string kind = "caldav") {
    Source s;
    s.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.name = "Arbeit";
    s.url = std::move(url);
    s.kind = std::move(kind);
    s.username = "alice";
    s.password = SecretString("geheim");
    return s;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string check(const Source& s) {
    auto r = check_calendar_url(s);
    return r ? "ok" : r.error();
}

TEST(CaldavTexts, AreTheFixedRequestBodies) {
    EXPECT_EQ(kCalendarQuery.size(), 276u);
    EXPECT_EQ(kProbePropfind.size(), 104u);
    EXPECT_TRUE(kCalendarQuery.starts_with(R"(<?xml version="1.0" encoding="utf-8"?>)"));
    EXPECT_TRUE(kCalendarQuery.ends_with("</c:calendar-query>"));
    EXPECT_TRUE(kProbePropfind.ends_with("</d:propfind>"));
}

TEST(CheckCalendarUrl, AppliesEveryRuleWithItsSentence) {
    const std::string ok = "ok";
    const std::string bad_url = "Ungültige Kalenderadresse.";
    const std::string general =
        "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden.";
    const std::string slash =
        "Bitte die CalDAV-Kalenderadresse mit abschließendem / und ohne Parameter verwenden.";
    struct Case {
        const char* what;
        Source source;
        std::string expected;
    };
    auto with = [](Source s, auto change) {
        change(s);
        return s;
    };
    const Source base = source("https://dav.example.org/cal/");
    const Case cases[] = {
        {"a collection", base, ok},
        {"not an address", source("dav.example.org/cal/"), bad_url},
        {"no host", source("https://"), bad_url},
        {"an empty address", source(""), bad_url},
        {"plain http", source("http://dav.example.org/cal/"), general},
        {"another scheme", source("ftp://dav.example.org/cal/"), general},
        {"a user name", source("https://alice@dav.example.org/cal/"), general},
        {"a password", source("https://:geheim@dav.example.org/cal/"), general},
        {"a fragment", source("https://dav.example.org/cal/#x"), general},
        {"an empty fragment", source("https://dav.example.org/cal/#"), general},
        {"kind other", source("https://dav.example.org/cal/", "CalDAV"), general},
        {"kind empty", source("https://dav.example.org/cal/", ""), general},
        {"id hyphenated upper case",
         with(base, [](Source& s) { s.id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }), ok},
        {"id plain digits",
         with(base, [](Source& s) { s.id = "0f8fad5bd9cb469fa16570867728950e"; }), ok},
        {"id in braces",
         with(base, [](Source& s) { s.id = "{0f8fad5b-d9cb-469f-a165-70867728950e}"; }), ok},
        {"id as URN",
         with(base, [](Source& s) { s.id = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"; }), ok},
        {"id not a UUID", with(base, [](Source& s) { s.id = "kalender-1"; }), general},
        {"id empty", with(base, [](Source& s) { s.id = ""; }), general},
        {"name of 200 bytes", with(base, [](Source& s) { s.name = repeat("ä", 100); }), ok},
        {"name of 201 bytes", with(base, [](Source& s) { s.name = std::string(201, 'k'); }),
         general},
        {"name of spaces", with(base, [](Source& s) { s.name = "   "; }), general},
        {"name of Unicode spaces", with(base, [](Source& s) { s.name = "\xe2\x80\x83\xc2\xa0\t"; }),
         general},
        {"name empty", with(base, [](Source& s) { s.name = ""; }), general},
        {"name with spaces around", with(base, [](Source& s) { s.name = "  Arbeit  "; }), ok},
        {"address of 4,000 bytes",
         source("https://dav.example.org/" + std::string(4000 - 25, 'a') + "/"), ok},
        {"address of 4,001 bytes",
         source("https://dav.example.org/" + std::string(4001 - 25, 'a') + "/"), general},
        {"user name of 500 bytes",
         with(base, [](Source& s) { s.username = std::string(500, 'u'); }), ok},
        {"user name of 501 bytes",
         with(base, [](Source& s) { s.username = std::string(501, 'u'); }), general},
        {"password of 1,000 bytes",
         with(base, [](Source& s) { s.password = SecretString(std::string(1000, 'p')); }), ok},
        {"password of 1,001 bytes",
         with(base, [](Source& s) { s.password = SecretString(std::string(1001, 'p')); }), general},
        {"caldav without final slash", source("https://dav.example.org/cal"), slash},
        {"caldav with a query", source("https://dav.example.org/cal/?a=1"), slash},
        {"caldav with an empty query", source("https://dav.example.org/cal/?"), slash},
        {"caldav at the root", source("https://dav.example.org"), ok},
        {"ical without final slash", source("https://dav.example.org/cal", "ical"), ok},
        {"ical with a query", source("https://dav.example.org/feed.ics?token=1", "ical"), ok},
        {"the general rule before the slash", source("http://dav.example.org/cal"), general},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check(c.source), c.expected);
    }
}

std::string response(const std::string& href, const std::string& etag, const std::string& data) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag +
           "</d:getetag><c:calendar-data>" + data +
           "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
           "</d:response>";
}

std::string multistatus(const std::string& inner) {
    return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" )"
           R"(xmlns:c="urn:ietf:params:xml:ns:caldav">)" +
           inner + "</d:multistatus>";
}

TEST(ReadMultistatus, ReadsResourcesByLocalNamesAndKeepsTheirTextsExactly) {
    using R = std::vector<CalDavResource>;
    struct Case {
        const char* what;
        std::string reply;
        R expected;
    };
    const Case cases[] = {
        {"prefixed names", multistatus(response("/cal/a.ics", "\"1\"", "BEGIN:VCALENDAR")),
         R{{"/cal/a.ics", "\"1\"", "BEGIN:VCALENDAR"}}},
        {"a default namespace",
         R"(<multistatus xmlns="DAV:"><response><href>/a.ics</href><propstat><prop>)"
         R"(<getetag>"e"</getetag><calendar-data xmlns="urn:ietf:params:xml:ns:caldav">)"
         "BEGIN:VCALENDAR\nEND:VCALENDAR\n</calendar-data></prop></propstat></response>"
         "</multistatus>",
         R{{"/a.ics", "\"e\"", "BEGIN:VCALENDAR\nEND:VCALENDAR\n"}}},
        {"any prefix, declared or not",
         R"(<x:multistatus xmlns:x="urn:other"><x:response><y:href>/a.ics</y:href>)"
         R"(<z:getetag>e</z:getetag><q:calendar-data>D</q:calendar-data></x:response>)"
         "</x:multistatus>",
         R{{"/a.ics", "e", "D"}}},
        {"names by case: HREF is not href",
         multistatus("<d:response><d:HREF>/a.ics</d:HREF><d:getetag>e</d:getetag>"
                     "<c:calendar-data>D</c:calendar-data><d:href>/b.ics</d:href></d:response>"),
         R{{"/b.ics", "e", "D"}}},
        {"entities and character references",
         multistatus(response("/a&amp;b.ics", "&quot;42&quot;", "A&lt;B&gt;C&#x20AC;&#65;&apos;")),
         R{{"/a&b.ics", "\"42\"",
            "A<B>C\xe2\x82\xac"
            "A'"}}},
        {"white space around href and etag stays",
         multistatus(response("\n  /a.ics  ", " \"1\"\t", "D")),
         R{{"\n  /a.ics  ", " \"1\"\t", "D"}}},
        {"CDATA into calendar data",
         multistatus(response("/a.ics", "e", "<![CDATA[BEGIN:<VCALENDAR>&amp;]]>")),
         R{{"/a.ics", "e", "BEGIN:<VCALENDAR>&amp;"}}},
        {"CDATA elsewhere is dropped",
         multistatus("<d:response><d:href><![CDATA[/x]]>/a.ics</d:href><d:getetag>e</d:getetag>"
                     "<c:calendar-data>D</c:calendar-data></d:response>"),
         R{{"/a.ics", "e", "D"}}},
        {"text split by a comment",
         multistatus(response("/a.ics", "e", "BEGIN:<!-- x -->VCALENDAR<?pi x?>\nEND")),
         R{{"/a.ics", "e", "BEGIN:VCALENDAR\nEND"}}},
        {"empty-element tags change nothing",
         multistatus("<d:response><d:href>/a.ics<d:x/>/b</d:href><d:getetag>e</d:getetag>"
                     "<c:calendar-data>D<c:calendar-data/>E</c:calendar-data></d:response>"),
         R{{"/a.ics/b", "e", "DE"}}},
        {"after an end tag no element is current",
         multistatus("<d:response><d:href>/a.ics<d:b></d:b>tail</d:href><d:getetag>e</d:getetag>"
                     "<c:calendar-data>D</c:calendar-data></d:response>"),
         R{{"/a.ics", "e", "D"}}},
        {"responses without calendar data are skipped",
         multistatus("<d:response><d:href>/cal/</d:href><d:propstat><d:status>HTTP/1.1 200 OK"
                     "</d:status></d:propstat></d:response>" +
                     response("/cal/a.ics", "e", "") + response("/cal/b.ics", "f", "D")),
         R{{"/cal/b.ics", "f", "D"}}},
        {"calendar data under any status",
         multistatus("<d:response><d:href>/a.ics</d:href><d:propstat><d:prop><d:getetag>e"
                     "</d:getetag><c:calendar-data>D</c:calendar-data></d:prop><d:status>"
                     "HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>"),
         R{{"/a.ics", "e", "D"}}},
        {"several in order", multistatus(response("/1", "a", "X") + response("/2", "b", "Y")),
         R{{"/1", "a", "X"}, {"/2", "b", "Y"}}},
        {"no responses", multistatus(""), R{}},
        {"a declared encoding is not consulted",
         R"(<?xml version="1.0" encoding="ISO-8859-1"?><multistatus><response><href>/ä</href>)"
         "<getetag>e</getetag><calendar-data>Köln</calendar-data></response></multistatus>",
         R{{"/\xc3\xa4", "e", "K\xc3\xb6ln"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_multistatus(c.reply);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(*read, c.expected);
    }
}

// Ten levels of ten references each, used in the reply's body.
std::string billion_laughs() {
    std::string dtd = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol0 "lol">)";
    for (int i = 1; i <= 9; ++i) {
        dtd += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) dtd += "&lol" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    return dtd + R"(]><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)" +
           response("/a.ics", "e", "&lol9;") + "</d:multistatus>";
}

TEST(ReadMultistatus, FailsWithTheSentenceOfWhatIsWrong) {
    const std::string no_resource = "CalDAV-Antwort ohne Ressource oder ETag.";
    const std::string malformed = "Ungültige CalDAV-Antwort.";
    const std::string bad_text = "Ungültige CalDAV-Textdaten.";
    const std::string doctype = "Kalenderantwort enthält eine unzulässige Dokumenttypdefinition.";
    struct Case {
        const char* what;
        std::string reply;
        std::string expected;
    };
    const Case cases[] = {
        {"an empty getetag", multistatus(response("/a.ics", "", "D")), no_resource},
        {"no getetag",
         multistatus("<d:response><d:href>/a.ics</d:href><c:calendar-data>D</c:calendar-data>"
                     "</d:response>"),
         no_resource},
        {"an empty href", multistatus(response("", "e", "D")), no_resource},
        {"a document type declaration, the rest valid",
         R"(<?xml version="1.0"?><!DOCTYPE multistatus><multistatus><response><href>/a</href>)"
         "<getetag>e</getetag><calendar-data>D</calendar-data></response></multistatus>",
         doctype},
        {"entities declared in the reply",
         R"(<!DOCTYPE m [<!ENTITY x "BEGIN">]><m><response><href>/a</href><getetag>e</getetag>)"
         "<calendar-data>&x;</calendar-data></response></m>",
         doctype},
        {"an external DTD", R"(<!DOCTYPE m SYSTEM "file:///etc/passwd"><m/>)", doctype},
        // libxml2 stops inside these subsets before it reports the declaration
        {"nested entities (billion laughs)", billion_laughs(), doctype},
        {"an internal subset never closed, after a BOM, a comment and a PI",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- Antwort -->\n<?x y?><!DOCTYPE m [<!ENTITY",
         doctype},
        {"a declaration that is no DOCTYPE", R"(<!ELEMENT m ANY><m/>)", malformed},
        {"an undefined entity", multistatus(response("/a.ics", "e", "&nbsp;")), bad_text},
        {"an entity without its semicolon", multistatus(response("/a.ics", "e", "&amp")), bad_text},
        {"a character reference to nothing", multistatus(response("/a.ics", "&#0;", "D")),
         bad_text},
        {"a character reference to a surrogate", multistatus(response("/a.ics", "e", "&#xD800;")),
         bad_text},
        {"a control character", multistatus(response("/a.ics", "e", "\x01")), bad_text},
        {"a mismatched end tag", multistatus("<d:response><d:href>/a</d:getetag></d:response>"),
         malformed},
        {"an end tag never opened", multistatus("</d:response>"), malformed},
        {"a tag never closed", R"(<d:multistatus xmlns:d="DAV:"><d:response>)", malformed},
        {"a bare ampersand", multistatus(response("/a.ics", "e", "A & B")), malformed},
        {"text only", "BEGIN:VCALENDAR", malformed},
        {"an empty reply", "", malformed},
        {"two roots", multistatus("") + multistatus(""), malformed},
        {"nesting deeper than the parser goes",
         [] { return repeat("<a>", 5000) + repeat("</a>", 5000); }(), malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_multistatus(c.reply);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.expected);
    }
}

TEST(ReadMultistatus, ListsAtMostTenThousandResources) {
    std::string inner;
    for (int i = 0; i < 10'000; ++i) inner += response("/" + std::to_string(i), "e", "D");
    auto read = read_multistatus(multistatus(inner));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->size(), 10'000u);
    EXPECT_EQ(read->back().href, "/9999");

    // Responses without calendar data do not count.
    auto padded =
        read_multistatus(multistatus(inner + "<d:response><d:href>/cal/</d:href></d:response>"));
    ASSERT_TRUE(padded.ok()) << padded.error();

    auto over = read_multistatus(multistatus(inner + response("/10000", "e", "D")));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Zu viele Kalenderressourcen.");
}

std::string propstat(const std::string& status, const std::string& prop) {
    return "<d:propstat><d:prop>" + prop + "</d:prop><d:status>" + status +
           "</d:status></d:propstat>";
}

std::string probe_reply(const std::string& propstats) {
    return R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/cal/</d:href>)" + propstats +
           "</d:response></d:multistatus>";
}

std::string privileges(const std::string& names) {
    std::string out = "<d:current-user-privilege-set>";
    std::size_t at = 0;
    while (at < names.size()) {
        auto comma = names.find(',', at);
        if (comma == std::string::npos) comma = names.size();
        out += "<d:privilege><d:" + names.substr(at, comma - at) + "/></d:privilege>";
        at = comma + 1;
    }
    return out + "</d:current-user-privilege-set>";
}

TEST(ReadProbeReply, FindsWritableAndPrimary) {
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string name = "<d:displayname>Arbeit</d:displayname>";
    struct Case {
        const char* what;
        std::string reply;
        ProbeFinding expected;
    };
    const Case cases[] = {
        {"write-content",
         probe_reply(propstat(ok, name + privileges("read,write-content"))),
         {true, false}},
        {"write", probe_reply(propstat(ok, privileges("read,write"))), {true, false}},
        {"all", probe_reply(propstat(ok, privileges("all"))), {true, false}},
        {"read only", probe_reply(propstat(ok, name + privileges("read"))), {false, false}},
        {"an empty privilege set",
         probe_reply(propstat(ok, "<d:current-user-privilege-set/>")),
         {false, false}},
        {"write outside the privilege set",
         probe_reply(propstat(ok, "<d:write/>" + privileges("read"))),
         {false, false}},
        {"privileges only under 404",
         probe_reply(propstat(ok, name) +
                     propstat("HTTP/1.1 404 Not Found", privileges("read,write"))),
         {std::nullopt, false}},
        {"no privilege set at all", probe_reply(propstat(ok, name)), {std::nullopt, false}},
        {"a status ending in 200 without a space",
         probe_reply(propstat("HTTP/1.1 200", privileges("write"))),
         {std::nullopt, false}},
        {"a status with 200 between spaces",
         probe_reply(propstat("x 200 y", privileges("all"))),
         {true, false}},
        {"status before prop",
         probe_reply("<d:propstat><d:status>HTTP/1.1 200 OK</d:status>"
                     "<d:prop>" +
                     privileges("write") +
                     "</d:prop>"
                     "</d:propstat>"),
         {true, false}},
        {"Kalender with spaces around it",
         probe_reply(propstat(ok, "<d:displayname>  Kalender \n</d:displayname>")),
         {std::nullopt, true}},
        {"CALENDAR",
         probe_reply(propstat(ok, "<d:displayname>CALENDAR</d:displayname>")),
         {std::nullopt, true}},
        {"calendar",
         probe_reply(propstat(ok, "<d:displayname>calendar</d:displayname>")),
         {std::nullopt, true}},
        {"Privater Kalender",
         probe_reply(propstat(ok, "<d:displayname>Privater Kalender</d:displayname>")),
         {std::nullopt, false}},
        {"an empty display name",
         probe_reply(propstat(ok, "<d:displayname></d:displayname>")),
         {std::nullopt, false}},
        {"a display name under 404",
         probe_reply(propstat("HTTP/1.1 404 Not Found", "<d:displayname>Kalender</d:displayname>")),
         {std::nullopt, false}},
        {"a display name split by a comment, CDATA ignored",
         probe_reply(propstat(ok, "<d:displayname>Kal<!--x-->ender<![CDATA[!]]></d:displayname>")),
         {std::nullopt, true}},
        {"a declared DTD is ignored",
         "<!DOCTYPE m>" + probe_reply(propstat(ok, privileges("write"))),
         {true, false}},
        {"no response at all", R"(<d:multistatus xmlns:d="DAV:"/>)", {std::nullopt, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto finding = read_probe_reply(c.reply);
        ASSERT_TRUE(finding.has_value());
        EXPECT_EQ(finding->writable, c.expected.writable);
        EXPECT_EQ(finding->primary, c.expected.primary);
    }

    const std::string unreadable[] = {
        "",
        "nicht XML",
        probe_reply(propstat(ok, "<d:displayname>&nbsp;</d:displayname>")),
        probe_reply("<d:propstat></d:prop>"),
        R"(<!DOCTYPE m [<!ENTITY k "Kalender">]><m><propstat><prop><displayname>&k;)"
        "</displayname></prop><status>HTTP/1.1 200 OK</status></propstat></m>",
    };
    for (const auto& reply : unreadable) {
        SCOPED_TRACE(reply);
        EXPECT_FALSE(read_probe_reply(reply).has_value());
    }
}

TEST(ReadProbeReply, SurvivesEntityExpansionInADeclaredDtd) {
    std::string dtd = R"(<!DOCTYPE m [<!ENTITY a0 "kalender">)";
    for (int i = 1; i <= 12; ++i) {
        dtd += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) dtd += "&a" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    dtd += "]>";
    EXPECT_FALSE(read_probe_reply(dtd + "<m><displayname>&a12;</displayname></m>").has_value());
}

TEST(ProbeCache, KeepsFindingsForFiveMinutesAndAtMost512) {
    ProbeCache cache;
    const auto t0 = ProbeCache::Clock::time_point(std::chrono::hours(24 * 20000));
    const ProbeFinding writable{true, true};
    cache.store("a", t0, writable);
    EXPECT_EQ(cache.lookup("a", t0), writable);
    EXPECT_EQ(cache.lookup("a", t0 + 299s), writable);
    EXPECT_EQ(cache.lookup("a", t0 + 300s), std::nullopt);
    // A time in the future (the clock went back) counts as fresh.
    EXPECT_EQ(cache.lookup("a", t0 - 3600s), writable);
    EXPECT_EQ(cache.lookup("b", t0), std::nullopt);

    // Storing replaces the entry of the same key and drops the stale ones first.
    cache.store("a", t0 + 10s, {false, false});
    EXPECT_EQ(cache.lookup("a", t0 + 10s), (ProbeFinding{false, false}));
    cache.store("b", t0 + 400s, {std::nullopt, true});
    EXPECT_EQ(cache.size(), 1u);

    ProbeCache full;
    for (int i = 0; i < 512; ++i) full.store("k" + std::to_string(i), t0, writable);
    EXPECT_EQ(full.size(), 512u);
    full.store("new", t0 + 1s, writable);
    EXPECT_EQ(full.size(), 512u);
    EXPECT_EQ(full.lookup("new", t0 + 1s), std::nullopt);
    // Once the old ones are stale, the next store purges them and finds room.
    full.store("new", t0 + 300s, writable);
    EXPECT_EQ(full.size(), 1u);
    EXPECT_EQ(full.lookup("new", t0 + 300s), writable);
}

TEST(ProbeCacheKey, IsTheDigestOfTheSourceJsonWithItsPassword) {
    Source s = source("https://dav.example.org/cal/");
    // The six members in order, as the profile writes a source.
    EXPECT_EQ(probe_cache_key(s),
              platform::crypto::sha256_hex(
                  R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Arbeit",)"
                  R"("url":"https://dav.example.org/cal/","kind":"caldav","username":"alice",)"
                  R"("password":"geheim"})"));
    Source other = s;
    other.password = SecretString("neu");
    EXPECT_NE(probe_cache_key(other), probe_cache_key(s));
    EXPECT_EQ(probe_cache_key(s).size(), 64u);
}

TEST(ProbeCaldavCalendar, SendsNothingForASubscribedFile) {
    Source s = source("https://dav.example.org/feed.ics", "ical");
    bool sent = false;
    CaldavSeams seams;
    seams.observe = [&](const auto&, const auto&) { sent = true; };
    seams.resolver = [&](const std::string&,
                         std::uint16_t) -> Result<std::vector<platform::net::Endpoint>> {
        sent = true;
        return fail("none");
    };
    const auto probe = probe_caldav_calendar(s, seams);
    EXPECT_FALSE(sent);
    EXPECT_EQ(probe_json(probe), (Json{{"id", s.id},
                                       {"name", "Arbeit"},
                                       {"kind", "ical"},
                                       {"username", "alice"},
                                       {"writable", false},
                                       {"primary", nullptr}}));
}

}  // namespace
}  // namespace quill::caldav
