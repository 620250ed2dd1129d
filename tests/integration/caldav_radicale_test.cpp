// The event fetch and the collection probe against Radicale (TLS, Basic auth), reached as
// kalender.test through the resolver and connect-to seams: Radicale's own replies (a default DAV
// namespace, LF-only calendar data), its privileges with a read-only collection by its rights
// file, "Kalender" as primary, a wrong password, and the probe cache.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "calendar/caldav.hpp"
#include "calendar/calendar.hpp"
#include "support/caldav_seams.hpp"
#include "support/net.hpp"
#include "support/radicale_peer.hpp"

// Runs the fetch, the raw request and the probe against one Radicale process that the whole suite
// shares. SetUpTestSuite fills three collections: work with two events, main and feiertage without
// any. The tests only read them, so they can run in any order. SetUp gives each test a fresh
// world_, whose sent list starts empty; its length shows whether an answer came from the server or
// from the probe cache. Tests that count cache entries bring their own ProbeCache, while one uses
// the cache of the process.
QUILL_TEST_PRIVATE_NETWORK();

namespace quill::caldav {
namespace {

using namespace std::chrono_literals;
using test::RadicalePeer;

const std::string kUser = "alice@example.test";

// The day is month and day without a separator: "0303" gives an event on 2025-03-03 from 09:00 to
// 10:00 UTC.
std::string event_ics(const std::string& uid, const std::string& title, const std::string& day) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Test//DE\r\nBEGIN:VEVENT\r\nUID:" +
           uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:2025" + day + "T090000Z\r\nDTEND:2025" +
           day + "T100000Z\r\nSUMMARY:" + title + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class CaldavRadicale : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto ca = test::TestCa::shared();
        ASSERT_TRUE(ca.ok()) << ca.error();
        auto cert = test::calendar_host_certificate(**ca);
        ASSERT_TRUE(cert.ok()) << cert.error();
        auto started = RadicalePeer::start(
            {.ca = *ca, .certificate = *cert, .rights = test::kRightsReadOnlyHolidays});
        ASSERT_TRUE(started.ok()) << started.error();
        // Ownership passes to the static raw pointer and ends in TearDownTestSuite. If an
        // assertion above fails, dav_ stays null.
        dav_ = std::move(started).value().release();
        ASSERT_TRUE(dav_->add_calendar(kUser, "work", "Arbeit").ok());
        // The blanks around the name are deliberate input for the probe test, which expects this
        // collection to be the primary one.
        ASSERT_TRUE(dav_->add_calendar(kUser, "main", "  Kalender ").ok());
        ASSERT_TRUE(dav_->add_calendar(kUser, "feiertage", "Feiertage").ok());
        ASSERT_TRUE(
            dav_->add_event(kUser, "work", "planung.ics", event_ics("planung-1", "Planung", "0303"))
                .ok());
        ASSERT_TRUE(
            dav_->add_event(kUser, "work", "review.ics", event_ics("review-1", "Review", "0304"))
                .ok());
    }
    static void TearDownTestSuite() {
        delete dav_;
        dav_ = nullptr;
    }
    void SetUp() override {
        // Stops the test here if the suite could not start its server, before dav_ is
        // dereferenced.
        ASSERT_NE(dav_, nullptr);
        world_ = test::calendar_seams(dav_->ca(), dav_->port());
    }

    // The display name on the server does not reach the source: the probe test sees the name
    // "Arbeit" for all three collections.
    Source source(const std::string& calendar, const std::string& kind = "caldav",
                  const std::string& password = "alice-secret") const {
        return test::calendar_source(RadicalePeer::calendar_path(kUser, calendar), kind, kUser,
                                     password);
    }

    static RadicalePeer* dav_;
    test::CalendarSeams world_;
};

RadicalePeer* CaldavRadicale::dav_ = nullptr;

TEST_F(CaldavRadicale, FetchesEveryEventTaggedWithItsSourceAndResource) {
    const Source work = source("work");
    auto events = fetch_caldav_events(work, "Europe/Berlin", world_.seams);
    ASSERT_TRUE(events.ok()) << events.error() << "\n" << dav_->log();
    ASSERT_EQ(events->size(), 2u) << events->dump();

    // The request went to the checked documentation address, pinned by name.
    ASSERT_EQ(world_.sent->size(), 1u);
    EXPECT_EQ(world_.sent->front().method, "REPORT");
    // Fatal, because pins[0] is read next.
    ASSERT_EQ(world_.sent->front().pins.size(), 1u);
    EXPECT_EQ(world_.sent->front().pins[0].host, test::kCalendarHost);
    EXPECT_EQ(world_.sent->front().pins[0].addresses,
              std::vector<std::string>{test::kCalendarAddress});

    // Indexed by title, so the test does not rely on the order in which Radicale lists the
    // resources. The counts are asserted first because operator[] would quietly insert a null for
    // a missing title.
    std::map<std::string, Json> by_title;
    for (const auto& event : *events) by_title[event.value("title", "")] = event;
    ASSERT_EQ(by_title.count("Planung"), 1u) << events->dump();
    ASSERT_EQ(by_title.count("Review"), 1u) << events->dump();
    const Json& planung = by_title["Planung"];
    const std::string collection = RadicalePeer::calendar_path(kUser, "work");
    EXPECT_EQ(planung["remoteHref"], collection + "planung.ics");
    EXPECT_EQ(by_title["Review"]["remoteHref"], collection + "review.ics");
    EXPECT_EQ(planung["sourceId"], work.id);
    EXPECT_EQ(planung["sourceName"], "Arbeit");
    EXPECT_EQ(planung["readOnly"], false);
    const std::string etag = planung.value("etag", "");
    // The tag must keep its quotes, and more than two characters means that there is something
    // between them.
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    // The event keeps its own zone, UTC, with 09:00; Europe/Berlin would have shown 10:00.
    EXPECT_EQ(planung["start"], "2025-03-03T09:00") << planung.dump();
    EXPECT_EQ(planung["timezone"], "UTC");
    EXPECT_EQ(planung["uid"], "planung-1");

    // The event's own id is the one the import gives the text as it was stored.
    auto own = calendar::import_ics(event_ics("planung-1", "Planung", "0303"), "UTC");
    ASSERT_TRUE(own.ok() && own->size() == 1u);
    EXPECT_EQ(planung["id"], work.id + ":" + (*own)[0]["id"].get<std::string>());
}

TEST_F(CaldavRadicale, RepliesWithADefaultNamespaceAndLineEndsTheReaderTurnsIntoLf) {
    // Sends the query one level below the fetch, so that the raw body can be compared with what
    // read_multistatus makes of it.
    auto reply = send_caldav_request(source("work"), "REPORT", std::nullopt, kCalendarQuery,
                                     std::nullopt, world_.seams);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_NE(reply->find(R"(<multistatus xmlns="DAV:")"), std::string::npos) << *reply;
    // The body still has CRLF on the wire. An XML parser turns each CRLF into a single LF, hence
    // the LF-only data expected from the reader below.
    EXPECT_NE(reply->find("BEGIN:VCALENDAR\r\n"), std::string::npos) << *reply;
    auto resources = read_multistatus(*reply);
    ASSERT_TRUE(resources.ok()) << resources.error();
    ASSERT_EQ(resources->size(), 2u);
    for (const auto& resource : *resources) {
        EXPECT_TRUE(resource.data.starts_with("BEGIN:VCALENDAR\nVERSION:2.0\n")) << resource.data;
        EXPECT_EQ(resource.data.find('\r'), std::string::npos);
    }
}

TEST_F(CaldavRadicale, FetchesASubscribedFileAsReadOnlyEvents) {
    // Radicale answers a GET of a calendar collection with the whole calendar as one file.
    const Source feed = source("work", "ical");
    auto events = fetch_caldav_events(feed, "Europe/Berlin", world_.seams);
    ASSERT_TRUE(events.ok()) << events.error();
    ASSERT_EQ(events->size(), 2u) << events->dump();
    EXPECT_EQ(world_.sent->front().method, "GET");
    for (const auto& event : *events) {
        EXPECT_EQ(event["readOnly"], true);
        EXPECT_EQ(event["remoteHref"], "");
        EXPECT_EQ(event["etag"], "");
        EXPECT_EQ(event["sourceId"], feed.id);
        EXPECT_TRUE(event["id"].get<std::string>().starts_with(feed.id + ":"));
    }
}

TEST_F(CaldavRadicale, AnEmptyCollectionIsAnEmptyListAndAWrongPasswordIsRefused) {
    auto empty = fetch_caldav_events(source("main"), "Europe/Berlin", world_.seams);
    ASSERT_TRUE(empty.ok()) << empty.error();
    // No events is a success with an empty array, distinct from both null and an error.
    EXPECT_EQ(*empty, Json::array());

    auto refused =
        fetch_caldav_events(source("work", "caldav", "falsch"), "Europe/Berlin", world_.seams);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Kalenderanfrage fehlgeschlagen (HTTP 401).");
}

TEST_F(CaldavRadicale, ProbesPrivilegesAndThePrimaryCalendar) {
    ProbeCache cache;
    // A cache of its own lets the test count entries exactly, whatever other probes left in the
    // process cache.
    world_.seams.probe_cache = &cache;
    struct Case {
        const char* calendar;
        std::optional<bool> writable;
        std::optional<bool> primary;
    };
    // The name in each source is "Arbeit", so the true for main can only come from the name the
    // server reports, compared without its outer blanks.
    const Case cases[] = {
        {"work", true, false},
        {"main", true, true},         // "  Kalender "
        {"feiertage", false, false},  // read-only by the rights file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calendar);
        const Source s = source(c.calendar);
        const auto probe = probe_caldav_calendar(s, world_.seams);
        // Compares the whole object, so an additional field, such as the password, would fail the
        // test as well.
        EXPECT_EQ(probe_json(probe), (Json{{"id", s.id},
                                           {"name", "Arbeit"},
                                           {"kind", "caldav"},
                                           {"username", kUser},
                                           {"writable", *c.writable},
                                           {"primary", *c.primary}}))
            << dav_->log();
    }
    // One request for each calendar: a fresh cache has no answer to give.
    EXPECT_EQ(world_.sent->size(), 3u);
    EXPECT_EQ(world_.sent->front().method, "PROPFIND");

    // A wrong password: nothing known, and nothing kept for the next try.
    const auto refused = probe_caldav_calendar(source("work", "caldav", "falsch"), world_.seams);
    EXPECT_EQ(refused.writable, std::nullopt);
    EXPECT_EQ(refused.primary, false);
    // Still the three findings from the loop; the refused probe added none.
    EXPECT_EQ(cache.size(), 3u);
}

TEST_F(CaldavRadicale, KeepsAFindingForFiveMinutesInTheProcessCache) {
    auto now = ProbeCache::Clock::now();
    // Captures now by reference, so the additions below age the cached finding without any
    // waiting.
    world_.seams.clock = [&] { return now; };
    Source s = source("main");  // a fresh id: a key no other probe made
    const auto first = probe_caldav_calendar(s, world_.seams);
    EXPECT_EQ(first.writable, true);
    EXPECT_EQ(first.primary, true);
    ASSERT_EQ(world_.sent->size(), 1u);

    // At an age of 299 seconds the finding still counts; one second later, at exactly 300, it does
    // not. The limit itself is already outside.
    now += 299s;
    EXPECT_EQ(probe_caldav_calendar(s, world_.seams), first);
    EXPECT_EQ(world_.sent->size(), 1u) << "answered from the cache";

    now += 1s;
    EXPECT_EQ(probe_caldav_calendar(s, world_.seams), first);
    EXPECT_EQ(world_.sent->size(), 2u) << "asked again after 300 seconds";

    // Another password is another key: asked at once.
    s.password = platform::crypto::SecretString("falsch");
    const auto refused = probe_caldav_calendar(s, world_.seams);
    EXPECT_EQ(world_.sent->size(), 3u);
    EXPECT_EQ(refused.writable, std::nullopt);
    EXPECT_EQ(refused.primary, false);
    // ... and its failure was not kept.
    probe_caldav_calendar(s, world_.seams);
    EXPECT_EQ(world_.sent->size(), 4u);
}

TEST_F(CaldavRadicale, AFullCacheStillAnswersButKeepsNothing) {
    ProbeCache cache;
    const auto now = ProbeCache::Clock::now();
    // Fills the cache to its 512 entries, all stamped with the fixed now, so none can expire and
    // make room during the test.
    for (int i = 0; i < 512; ++i) cache.store("k" + std::to_string(i), now, {true, true});
    world_.seams.probe_cache = &cache;
    world_.seams.clock = [&] { return now; };
    const Source s = source("feiertage");
    const auto probe = probe_caldav_calendar(s, world_.seams);
    // The filler entries say true for both values, so false and false must be the server's own
    // answer for feiertage.
    EXPECT_EQ(probe.writable, false);
    EXPECT_EQ(probe.primary, false);
    EXPECT_EQ(cache.size(), 512u);
    // The new finding was dropped and no older entry gave way to it: the size is unchanged and its
    // key is not found.
    EXPECT_EQ(cache.lookup(probe_cache_key(s), now), std::nullopt);
}

TEST_F(CaldavRadicale, AServerOutOfReachIsUnknownAndNotCached) {
    ProbeCache cache;
    auto closed = test::free_port();
    ASSERT_TRUE(closed.ok()) << closed.error();
    // A local world in place of world_: it leads to a port where nothing listens, while the shared
    // server keeps running for the other tests.
    auto world = test::calendar_seams(dav_->ca(), *closed);
    world.seams.probe_cache = &cache;
    const Source s = source("work");
    for (int i = 1; i <= 2; ++i) {
        const auto probe = probe_caldav_calendar(s, world.seams);
        // Unknown is not the same as read-only: writable has no value here, whereas feiertage
        // gives false. primary has no such third state and falls back to false.
        EXPECT_EQ(probe.writable, std::nullopt);
        EXPECT_EQ(probe.primary, false);
        // The attempt is recorded even though no connection comes about. The count reaches 2 in
        // the second round, so the first failure was not reused.
        EXPECT_EQ(world.sent->size(), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace quill::caldav
