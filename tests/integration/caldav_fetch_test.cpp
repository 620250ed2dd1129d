// The event fetch against a scripted HTTPS server, for the replies Radicale never sends: a
// document type declaration, an undefined entity, CDATA and text split by comments, an empty
// getetag, too many resources or events, and one resource that does not import.
#include <gtest/gtest.h>

#include <string>

#include "calendar/caldav.hpp"
#include "calendar/calendar.hpp"
#include "support/caldav_seams.hpp"
#include "support/net.hpp"
#include "support/scripted_server.hpp"

// Feeds hand-written replies to fetch_caldav_events over TLS and checks the events or the error
// sentence that comes back. vevents() builds calendar text, response() wraps it as one resource
// and multistatus() wraps the resources as a reply body. A test passes its bodies to serve()
// before the first fetch, and the server uses them up in order, so the number and order of fetches
// must match the list. world_ leads the requests to the server and keeps them in sent.
QUILL_TEST_PRIVATE_NETWORK();

namespace quill::caldav {
namespace {

using test::ScriptedServer;
using test::ScriptPeer;

// UIDs run from first to first + count - 1, so vevents(1, 2) holds e1 and e2, titled T1 and T2.
// Ranges that do not overlap give events with distinct UIDs.
std::string vevents(int first, int count) {
    std::string out = "BEGIN:VCALENDAR\nVERSION:2.0\n";
    for (int i = first; i < first + count; ++i)
        out += "BEGIN:VEVENT\nUID:e" + std::to_string(i) +
               "\nDTSTART:20250303T090000Z\nDTEND:20250303T100000Z\nSUMMARY:T" + std::to_string(i) +
               "\nEND:VEVENT\n";
    return out + "END:VCALENDAR\n";
}

// Gives the ids of a direct import, to compare with those of the fetch. A failed import gives an
// empty list, so callers check the size before they index.
std::vector<std::string> calendar_ids(const std::string& ics) {
    std::vector<std::string> ids;
    auto events = calendar::import_ics(ics, "Europe/Berlin");
    if (events)
        for (const auto& event : *events) ids.push_back(event.value("id", ""));
    return ids;
}

// DTSTART is no date, so the import fails. The same text serves as the reply and as the source of
// the expected error.
const std::string kBroken =
    "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:x\nDTSTART:kaputt\nEND:VEVENT\nEND:VCALENDAR\n";

// Inserts its arguments as raw XML. That lets a test pass CDATA, comments, entities or stray
// blanks, but it also means that a plain & or < has to be escaped by the caller.
std::string response(const std::string& href, const std::string& etag, const std::string& data) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag +
           "</d:getetag><c:calendar-data>" + data +
           "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
           "</d:response>";
}

// Declares the prefixes d and c that response() uses; without this wrapper its elements would have
// no namespace.
std::string multistatus(const std::string& inner) {
    return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" )"
           R"(xmlns:c="urn:ietf:params:xml:ns:caldav">)" +
           inner + "</d:multistatus>";
}

class CaldavFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ca = test::TestCa::shared();
        ASSERT_TRUE(ca.ok()) << ca.error();
        auto cert = test::calendar_host_certificate(**ca);
        ASSERT_TRUE(cert.ok()) << cert.error();
        server_ = std::make_unique<ScriptedServer>(test::ScriptOptions{
            .tls = true, .cert_file = cert->cert.string(), .key_file = cert->key.string()});
        world_ = test::calendar_seams(**ca, server_->port());
    }

    // Serves the replies in order, one request each, as 207 Multi-Status (200 for a GET).
    void serve(std::vector<std::string> replies) {
        std::vector<ScriptedServer::Script> scripts;
        for (auto& reply : replies)
            scripts.push_back([reply = std::move(reply)](ScriptPeer& peer) {
                const auto request = test::read_http_request(peer);
                test::send_http_reply(peer, request.method == "GET" ? 200 : 207, reply);
            });
        server_->serve(std::move(scripts));
    }

    std::unique_ptr<ScriptedServer> server_;
    test::CalendarSeams world_;
};

TEST_F(CaldavFetch, TagsEveryEventWithItsSourceAndResource) {
    const std::string first = vevents(1, 2);
    // The first response describes the collection itself and has no calendar data. It must add no
    // event and raise no error, so three events are expected from three responses.
    serve({multistatus(
        "<d:response><d:href>/dav/cal/</d:href><d:propstat><d:prop><d:displayname>Arbeit"
        "</d:displayname></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
        "</d:response>" +
        response(" /dav/cal/a.ics", "&quot;a1&quot;", "<![CDATA[" + first + "]]>") +
        response("/dav/cal/b.ics", "\"b1\" ",
                 "BEGIN:VCALENDAR\n<!-- split -->BEGIN:VEVENT\nUID:e3\nDTSTART:20250304T09"
                 "<!-- again -->0000Z\nSUMMARY:Drei &amp; mehr\nEND:VEVENT\nEND:VCALENDAR\n"))});
    Source s = test::calendar_source("/dav/cal/");
    s.name = "Team";
    auto events = fetch_caldav_events(s, "Europe/Berlin", world_.seams);
    server_->join();
    ASSERT_TRUE(events.ok()) << events.error();
    ASSERT_EQ(events->size(), 3u) << events->dump();

    auto imported = calendar_ids(first);
    // Fatal, because the next lines index into both lists.
    ASSERT_EQ(imported.size(), 2u);
    const Json& a = (*events)[0];
    EXPECT_EQ(a["title"], "T1");
    // The source id goes in front of the imported id, which keeps equal ids from different sources
    // apart.
    EXPECT_EQ(a["id"], s.id + ":" + imported[0]);
    EXPECT_EQ(a["sourceId"], s.id);
    EXPECT_EQ(a["sourceName"], "Team");
    EXPECT_EQ(a["readOnly"], false);
    EXPECT_EQ(a["remoteHref"], " /dav/cal/a.ics");  // kept as the server wrote it
    EXPECT_EQ(a["etag"], "\"a1\"");
    EXPECT_EQ((*events)[1]["title"], "T2");
    EXPECT_EQ((*events)[1]["remoteHref"], " /dav/cal/a.ics");
    const Json& b = (*events)[2];
    EXPECT_EQ(b["title"], "Drei & mehr");
    // The time ends in Z and stays 09:00; the Europe/Berlin passed to the fetch does not turn it
    // into 10:00.
    EXPECT_EQ(b["start"], "2025-03-04T09:00");
    EXPECT_EQ(b["remoteHref"], "/dav/cal/b.ics");
    // The blank after the tag survives, like the one before the first href: neither value is
    // trimmed.
    EXPECT_EQ(b["etag"], "\"b1\" ");
}

TEST_F(CaldavFetch, FailsWholeWithTheSentenceOfTheFirstFault) {
    const std::string one = vevents(1, 1);
    struct Case {
        const char* what;
        std::string reply;
        std::string expected;
    };
    // Where a fault sits in the second resource, the first one is sound. The fetch must still fail
    // as a whole and not return the events read so far.
    const Case cases[] = {
        {"a document type declaration",
         R"(<?xml version="1.0"?><!DOCTYPE d:multistatus><d:multistatus xmlns:d="DAV:">)"
         "</d:multistatus>",
         "Kalenderantwort enthält eine unzulässige Dokumenttypdefinition."},
        {"an undefined entity", multistatus(response("/a.ics", "e", "&ouml;" + one)),
         "Ungültige CalDAV-Textdaten."},
        {"malformed XML", multistatus(response("/a.ics", "e", one)) + "<",
         "Ungültige CalDAV-Antwort."},
        {"an empty getetag",
         multistatus(response("/a.ics", "e", one) + response("/b.ics", "", one)),
         "CalDAV-Antwort ohne Ressource oder ETag."},
        {"one resource that does not import",
         multistatus(response("/a.ics", "e", one) + response("/b.ics", "f", kBroken)),
         calendar::import_ics(kBroken, "Europe/Berlin").error()},
        {"10,001 resources",
         [&] {
             std::string inner;
             // Counts from 0 to 10,000 inclusive, which makes 10,001 resources. With one event
             // each they exceed the event limit too, so the expected sentence also shows which
             // limit is reported.
             for (int i = 0; i <= 10'000; ++i) inner += response("/" + std::to_string(i), "e", one);
             return multistatus(inner);
         }(),
         "Zu viele Kalenderressourcen."},
    };
    std::vector<std::string> replies;
    // Copied, not moved: the loop below still needs the cases. Each fetch takes one reply, so a
    // fetch that sent a second request would shift all later cases.
    for (const auto& c : cases) replies.push_back(c.reply);
    serve(std::move(replies));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto events =
            fetch_caldav_events(test::calendar_source("/dav/cal/"), "Europe/Berlin", world_.seams);
        // The dump is cut to 300 characters, since a wrongly accepted reply could hold thousands
        // of events.
        ASSERT_FALSE(events.ok()) << events->dump().substr(0, 300);
        EXPECT_EQ(events.error(), c.expected);
    }
    server_->join();
}

TEST_F(CaldavFetch, TakesTenThousandEventsInAllAndNotOneMore) {
    // The first reply holds 5,000 + 5,000 events and the second 5,000 + 5,001. No single resource
    // passes 10,000, so the limit has to be applied to the sum over all resources.
    serve({multistatus(response("/a.ics", "e", vevents(0, 5000)) +
                       response("/b.ics", "f", vevents(5000, 5000))),
           multistatus(response("/a.ics", "e", vevents(0, 5000)) +
                       response("/b.ics", "f", vevents(5000, 5001)))});
    auto full = fetch_caldav_events(test::calendar_source("/dav/cal/"), "UTC", world_.seams);
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->size(), 10'000u);
    EXPECT_EQ(full->back()["remoteHref"], "/b.ics");
    auto over = fetch_caldav_events(test::calendar_source("/dav/cal/"), "UTC", world_.seams);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Zu viele externe Kalendertermine.");
    server_->join();
}

TEST_F(CaldavFetch, DownloadsASubscribedFileWithOneGet) {
    serve({vevents(1, 3)});
    const Source feed = test::calendar_source("/feeds/team.ics?token=abc", "ical");
    auto events = fetch_caldav_events(feed, "Europe/Berlin", world_.seams);
    server_->join();
    ASSERT_TRUE(events.ok()) << events.error();
    ASSERT_EQ(events->size(), 3u);
    // Checked before front(), which needs an element. The recorded URL keeps the query and names
    // the host without the server's port, as the seams do the redirection.
    ASSERT_EQ(world_.sent->size(), 1u);
    EXPECT_EQ(world_.sent->front().method, "GET");
    EXPECT_EQ(world_.sent->front().url, "https://kalender.test/feeds/team.ics?token=abc");
    for (const auto& event : *events) {
        EXPECT_EQ(event["readOnly"], true);
        // A subscribed file has no resource of its own per event, so href and tag are empty
        // strings and not absent.
        EXPECT_EQ(event["remoteHref"], "");
        EXPECT_EQ(event["etag"], "");
    }
}

}  // namespace
}  // namespace quill::caldav
