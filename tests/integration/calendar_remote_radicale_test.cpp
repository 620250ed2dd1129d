// The calendar sources against Radicale (TLS, Basic auth), reached as kalender.test, through the
// dispatcher's app_request as the window calls it: connecting, the 30-source limit and the stored
// password, creating an event at the hash of its key and creating it again, changing and deleting
// under the entity tag, moving a local event in, renaming, disconnecting, sync_all with a failing
// source and a subscription.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "app/operation_router.hpp"
#include "calendar/calendar_file.hpp"
#include "platform/crypto/sha256.hpp"
#include "support/caldav_seams.hpp"
#include "support/command_harness.hpp"
#include "support/net.hpp"
#include "support/radicale_peer.hpp"

// Drives the calendar sources from the app command down to a real Radicale server and back into
// the profile and the calendar file. One server is shared by the whole suite, while each test gets
// a calendar, a profile and a record of sent requests of its own. The helpers wrap an operation
// into the calendar_remote command and check whether it was answered or refused. A test then looks
// at three places: the methods and headers sent, the sources in the profile, and the events in the
// calendar file. As the record of requests grows with each call, tests clear it before the step
// they want to examine.
QUILL_TEST_PRIVATE_NETWORK();

namespace quill::test {
namespace {

using app::Answer;
using caldav::Source;
using nlohmann::json;
using platform::crypto::SecretString;

const std::string kUser = "alice@example.test";
const std::string kPassword = "alice-secret";
const std::string kBob = "bob@example.test";

// start decides how the time is read: "20250303T090000Z" is UTC and means 10:00 in Berlin in
// March, while the same text without the Z is bound to no zone. The event lasts an hour through
// DURATION, so it has no end of its own in the file.
std::string event_ics(const std::string& uid, const std::string& title, const std::string& start) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Test//DE\r\nBEGIN:VEVENT\r\nUID:" +
           uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start +
           "\r\nDURATION:PT1H\r\nSUMMARY:" + title + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The id differs from the uid on purpose, so that a test can see which of the two names the
// resource. The extra properties have null params and have to stand the comparison with what the
// server wrote.
json new_event(const std::string& uid, const std::string& title) {
    return json{{"id", "neu-" + uid},
                {"uid", uid},
                {"title", title},
                {"start", "2025-03-10T09:00"},
                {"end", "2025-03-10T10:00"},
                {"timezone", "Europe/Berlin"},
                {"icalProperties",
                 json::array({{{"name", "CATEGORIES"}, {"params", nullptr}, {"value", "Arbeit"}},
                              {{"name", "X-RAUM"}, {"params", nullptr}, {"value", "4"}}})}};
}

class CalendarRemoteRadicale : public ::testing::Test {
  protected:
    // Starting the server once keeps the suite short. The fixture takes over ownership with
    // release(), and TearDownTestSuite deletes it. If a step fails, dav_ stays null and the check
    // at the top of SetUp stops each test.
    static void SetUpTestSuite() {
        auto ca = TestCa::shared();
        ASSERT_TRUE(ca.ok()) << ca.error();
        auto cert = calendar_host_certificate(**ca);
        ASSERT_TRUE(cert.ok()) << cert.error();
        // Bob has Alice's password: a password handed on to him would open his calendar.
        auto started = RadicalePeer::start(
            {.users = {{kUser, kPassword}, {kBob, kPassword}}, .ca = *ca, .certificate = *cert});
        ASSERT_TRUE(started.ok()) << started.error();
        dav_ = std::move(started).value().release();
    }
    static void TearDownTestSuite() {
        delete dav_;
        dav_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(dav_, nullptr);
        // New seams for each test, so the record of sent requests starts empty and a redirect
        // changed by one test does not reach the next.
        world_ = calendar_seams(dav_->ca(), dav_->port());
        operation_router::Services services = operation_router::default_services();
        // The lambda reads world_.seams at the moment of each call. A test can therefore change
        // connect_to in the middle, and the next operation follows it.
        services.calendar = [this](const app::AppState& state, std::string_view operation,
                                   json payload) {
            return calendar_file::calendar_operation(state, operation, std::move(payload),
                                                     world_.seams);
        };
        app::CommandBodies bodies = app::default_command_bodies();
        operation_router::register_core_commands(bodies, services);
        h_.use(std::move(bodies));
        // The profile has to be written before the unlock, since the unlocked state is read from
        // it. A test that needs other sources repeats both steps in this order.
        ASSERT_TRUE(h_.write_profile(records::Data{}).ok());
        ASSERT_TRUE(h_.unlock().ok());
    }

    // A calendar of its own for each test, so that the tests of the suite share nothing.
    std::string add_calendar(const std::string& name) {
        // The name of the running test goes in front, so "Arbeit" can be used by many tests
        // without two of them sharing a collection on the common server.
        const std::string calendar =
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string("-") +
            name;
        EXPECT_TRUE(dav_->add_calendar(kUser, calendar, name).ok());
        return calendar;
    }
    static std::string collection(const std::string& calendar) {
        return RadicalePeer::calendar_path(kUser, calendar);
    }
    // Each call yields a source with an id of its own, even for the same calendar. The tests with
    // thirty sources and with a broken beside a good one depend on that.
    Source source(const std::string& calendar, const std::string& kind = "caldav") const {
        return calendar_source(collection(calendar), kind, kUser, kPassword);
    }
    // Writes the password in plain form, as the connect payload wants it. An empty one asks for
    // the stored password.
    static json source_json(const Source& s) {
        return json{{"id", s.id},     {"name", s.name},         {"url", s.url},
                    {"kind", s.kind}, {"username", s.username}, {"password", s.password.view()}};
    }

    Answer remote(const std::string& operation, json payload) {
        return h_.app("calendar_remote",
                      {{"operation", operation}, {"payload", std::move(payload)}});
    }
    // A refusal is reported with its sentence and the server's log, and the function still
    // returns, because ASSERT is not possible with a return value. On failure the caller goes on
    // with the value of a rejected answer.
    json ok(const std::string& operation, json payload) {
        Answer a = remote(operation, std::move(payload));
        EXPECT_EQ(a.kind, Answer::Kind::value) << operation << ": " << a.text << "\n"
                                               << dav_->log();
        return a.value;
    }
    std::string refused(const std::string& operation, json payload) {
        Answer a = remote(operation, std::move(payload));
        EXPECT_EQ(a.kind, Answer::Kind::rejection) << operation << ": " << a.value.dump();
        return a.text;
    }
    json connect(const Source& s) {
        return ok("connect", {{"source", source_json(s)}, {"timezone", "Europe/Berlin"}});
    }
    json calendar() {
        Answer a = h_.app("calendar_load", json::object());
        EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;
        return a.value;
    }
    // Local events have no sourceId and count as "", so they drop out for a real id. The order of
    // the file is kept.
    json events_of(const std::string& source_id) {
        json out = json::array();
        for (const json& e : calendar())
            if (e.value("sourceId", "") == source_id) out.push_back(e);
        return out;
    }
    // Lists the methods in the order they were sent. Comparing the whole list also catches a
    // request too many, not just a missing one.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& s : *world_.sent) out.push_back(s.method);
        return out;
    }

    static RadicalePeer* dav_;
    CalendarSeams world_;
    // Declared after world_, so it is destroyed first: its command bodies hold a lambda that
    // reaches world_ through the fixture.
    CommandHarness h_;
};

RadicalePeer* CalendarRemoteRadicale::dav_ = nullptr;

TEST_F(CalendarRemoteRadicale, ConnectStoresTheSourceAndItsEventsAndListsItWithoutPassword) {
    const std::string work = add_calendar("Arbeit");
    ASSERT_TRUE(dav_->add_event(kUser, work, "planung.ics",
                                event_ics("planung-1", "Planung", "20250303T090000Z"))
                    .ok());
    ASSERT_TRUE(dav_->add_event(kUser, work, "review.ics",
                                event_ics("review-1", "Review", "20250304T090000Z"))
                    .ok());
    // A local event is there before connecting, to show that the read adds the source's events
    // beside it and does not replace the whole file.
    h_.app("calendar_save", {{"events",
                              {{{"id", "lokal"},
                                {"title", "Eigener"},
                                {"start", "2025-03-01T10:00"},
                                {"end", "2025-03-01T11:00"},
                                {"timezone", "Europe/Berlin"}}}}});
    const Source s = source(work);
    EXPECT_EQ(connect(s), (json{{"connected", true}}));
    EXPECT_EQ(methods(), std::vector<std::string>{"REPORT"}) << "connect only reads";

    // The whole object is compared, so a password in the list would fail here. The profile read
    // next does hold it, as the comparison with s requires.
    EXPECT_EQ(ok("list", json::object()), (json{{{"id", s.id},
                                                 {"name", "Arbeit"},
                                                 {"url", s.url},
                                                 {"kind", "caldav"},
                                                 {"username", kUser}}}));
    auto on_disk = h_.read_profile();
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    ASSERT_EQ(on_disk->calendars.size(), 1u);
    EXPECT_EQ(on_disk->calendars[0], s);

    const json stored = calendar();
    ASSERT_EQ(stored.size(), 3u) << stored.dump();
    EXPECT_EQ(stored[0]["id"], "lokal");
    // The server's order of the two events is not fixed, so the titles are collected in a set. The
    // local event, by contrast, keeps its place at the front.
    std::set<std::string> titles;
    for (std::size_t i = 1; i < 3; ++i) {
        const json& e = stored[i];
        titles.insert(e["title"].get<std::string>());
        // The id is built from the source's id and the hash of the uid. It stays the same across
        // reads, and the same uid in two sources gives two ids.
        EXPECT_EQ(e["id"], s.id + ":" + platform::crypto::sha256_hex(e["uid"].get<std::string>()));
        EXPECT_EQ(e["sourceId"], s.id);
        EXPECT_EQ(e["sourceName"], "Arbeit");
        EXPECT_EQ(e["readOnly"], false);
        EXPECT_TRUE(e["remoteHref"].get<std::string>().starts_with(collection(work)));
        EXPECT_FALSE(e["etag"].get<std::string>().empty());
    }
    EXPECT_EQ(titles, (std::set<std::string>{"Planung", "Review"}));

    // Connecting the same id again replaces the source and its events; an empty password is the
    // stored one, since server and user name are the same.
    ASSERT_TRUE(
        dav_->add_event(kUser, work, "drei.ics", event_ics("drei-1", "Drei", "20250305T090000Z"))
            .ok());
    Source again = s;
    again.name = "Büro";
    again.password = SecretString();
    EXPECT_EQ(connect(again), (json{{"connected", true}}));
    // Three and not five: the two events of the first read were replaced, not kept beside the new
    // ones.
    EXPECT_EQ(events_of(s.id).size(), 3u);
    EXPECT_EQ(events_of(s.id)[0]["sourceName"], "Büro");
    ASSERT_EQ(h_.held()->data.calendars.size(), 1u);
    EXPECT_EQ(h_.held()->data.calendars[0].password.view(), kPassword);
}

TEST_F(CalendarRemoteRadicale, AStoredPasswordGoesOnlyToItsServerAndUser) {
    const std::string work = add_calendar("Arbeit");
    const Source s = source(work);
    connect(s);
    const auto before = calendar();

    struct Case {
        const char* label;
        std::string url;
        std::string username;
        std::uint16_t port;
    };
    const std::string bobs = "Bob-" + work;
    // Bob's calendar exists and would open with the password Alice has stored. A 401 can thus only
    // come from a request that did not carry it.
    ASSERT_TRUE(dav_->add_calendar(kBob, bobs, "Bob").ok());
    const std::vector<Case> cases{
        // Radicale itself, reached as another port: another origin.
        {"another port", "https://kalender.test:8443" + collection(work), kUser, 8443},
        {"another user", "https://kalender.test" + RadicalePeer::calendar_path(kBob, bobs), kBob,
         443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both cases end at the same Radicale. The redirect has to name the port of the case, 8443
        // or 443, as it is matched against the address of the request.
        world_.seams.connect_to =
            platform::net::HttpConnectTo{kCalendarHost, c.port, "127.0.0.1", dav_->port()};
        Source other = s;
        other.url = c.url;
        other.username = c.username;
        other.password = SecretString();
        EXPECT_EQ(refused("connect", {{"source", source_json(other)}}),
                  "Kalenderanfrage fehlgeschlagen (HTTP 401).");
    }
    // A refused connect with a known id must leave the old source, its password and its events as
    // they were.
    ASSERT_EQ(h_.held()->data.calendars.size(), 1u);
    EXPECT_EQ(h_.held()->data.calendars[0], s);
    EXPECT_EQ(calendar(), before);
}

TEST_F(CalendarRemoteRadicale, TheThirtyFirstSourceIsRefusedAfterItsEventsWereRead) {
    const std::string work = add_calendar("Arbeit");
    ASSERT_TRUE(dav_->add_event(kUser, work, "planung.ics",
                                event_ics("planung-1", "Planung", "20250303T090000Z"))
                    .ok());
    records::Data data;
    // Thirty sources with different ids on one calendar, which is exactly the limit.
    for (int i = 0; i < 30; ++i) data.calendars.push_back(source(work));
    ASSERT_TRUE(h_.write_profile(data).ok());
    ASSERT_TRUE(h_.unlock().ok());
    h_.app("calendar_save", {{"events", json::array()}});

    EXPECT_EQ(refused("connect", {{"source", source_json(source(work))}}),
              "Höchstens 30 externe Kalender.");
    // The REPORT went out although the source is refused afterwards. The events it brought must
    // not reach the file, which is still the empty list.
    EXPECT_EQ(methods(), std::vector<std::string>{"REPORT"});
    EXPECT_EQ(calendar(), json::array());
    EXPECT_EQ(h_.read_profile()->calendars, data.calendars);

    // One of the thirty connected again moves to the end.
    EXPECT_EQ(connect(data.calendars[4]), (json{{"connected", true}}));
    const auto& now = h_.held()->data.calendars;
    // Source 4 is taken out and added at the end: the count stays at 30, and what was at 5 moves
    // to 4. A known id therefore passes the limit that refuses a new one.
    ASSERT_EQ(now.size(), 30u);
    EXPECT_EQ(now.back(), data.calendars[4]);
    EXPECT_EQ(now[4], data.calendars[5]);
    EXPECT_EQ(events_of(data.calendars[4].id).size(), 1u);
}

TEST_F(CalendarRemoteRadicale, ANewEventGoesToTheHashOfItsUidAndARepeatedCreateSucceeds) {
    const std::string work = add_calendar("Arbeit");
    const Source s = source(work);
    connect(s);
    world_.sent->clear();

    json fresh = new_event("planung-7@quillmarch", "Planung");
    fresh["etag"] = "\"alt\"";  // without a remoteHref it is new all the same
    const json payload = {{"id", s.id}, {"event", fresh}, {"timezone", "Europe/Berlin"}};
    EXPECT_EQ(ok("save", payload), (json{{"updated", true}}));
    // The name of the resource follows from the uid alone. Saving the same event again thus meets
    // the same address, and the server can notice the repetition.
    const std::string path =
        collection(work) + platform::crypto::sha256_hex(fresh["uid"].get<std::string>()) + ".ics";
    ASSERT_EQ(methods(), (std::vector<std::string>{"PUT", "REPORT"}));
    // A reference into the record; it must not be used after the clear() further down.
    const auto& put = world_.sent->front();
    EXPECT_EQ(put.url, "https://kalender.test" + path);
    // "*" makes the server refuse the PUT if something is already stored there. The old etag in
    // the event must not turn this into an If-Match.
    EXPECT_EQ(put.header_values.at("If-None-Match"), "*");
    EXPECT_EQ(put.header_values.count("If-Match"), 0u);
    EXPECT_EQ(put.header_values.at("Content-Type"), "text/calendar; charset=utf-8");

    json stored = events_of(s.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["remoteHref"], path);
    EXPECT_EQ(stored[0]["title"], "Planung");
    EXPECT_EQ(stored[0]["uid"], "planung-7@quillmarch");

    // The same save again: the server refuses the create, holds the same event in its own
    // writing, and the save counts as done.
    world_.sent->clear();
    EXPECT_EQ(ok("save", payload), (json{{"updated", true}}));
    EXPECT_EQ(methods(), (std::vector<std::string>{"PUT", "GET", "REPORT"}));
    // Equal down to the entity tag, so the repeated save has not written to the server.
    EXPECT_EQ(events_of(s.id), stored);

    // Another event under the same key is not ours: the create's sentence.
    world_.sent->clear();
    // Same uid and so the same address, but other content. The GET shows the difference, the save
    // is refused, and no REPORT follows because nothing has changed.
    json other = fresh;
    other["title"] = "Etwas anderes";
    EXPECT_EQ(refused("save", {{"id", s.id}, {"event", other}}),
              "Der Termin wurde auf dem Server geändert. Bitte synchronisieren und erneut öffnen.");
    EXPECT_EQ(methods(), (std::vector<std::string>{"PUT", "GET"}));
    EXPECT_EQ(events_of(s.id), stored);
}

TEST_F(CalendarRemoteRadicale, ChangesAndDeletesNameTheEntityTagTheyWereReadWith) {
    const std::string work = add_calendar("Arbeit");
    ASSERT_TRUE(dav_->add_event(kUser, work, "planung.ics",
                                event_ics("planung-1", "Planung", "20250303T090000Z"))
                    .ok());
    const Source s = source(work);
    connect(s);
    // Kept as it was read. Further down it serves as the outdated version, with a tag the server
    // no longer has.
    const json read = events_of(s.id).at(0);
    world_.sent->clear();

    json changed = read;
    changed["title"] = "Planung (verschoben)";
    changed["start"] = "2025-03-03T11:00";
    changed["end"] = "2025-03-03T12:00";
    EXPECT_EQ(ok("save", {{"id", s.id}, {"event", changed}}), (json{{"updated", true}}));
    ASSERT_EQ(methods(), (std::vector<std::string>{"PUT", "REPORT"}));
    // The event has a remoteHref, so the PUT goes to the name it was found under, planung.ics, and
    // not to a hash of the uid.
    EXPECT_EQ(world_.sent->front().url, "https://kalender.test" + collection(work) + "planung.ics");
    EXPECT_EQ(world_.sent->front().header_values.at("If-Match"), read["etag"]);
    EXPECT_EQ(world_.sent->front().header_values.count("If-None-Match"), 0u);
    const json now = events_of(s.id).at(0);
    EXPECT_EQ(now["title"], "Planung (verschoben)");
    EXPECT_EQ(now["start"], "2025-03-03T11:00");
    EXPECT_NE(now["etag"], read["etag"]);

    // The version read before is stale now, for a change and for a delete.
    const auto file_before = calendar();
    EXPECT_EQ(refused("save", {{"id", s.id}, {"event", read}}),
              "Der Termin wurde auf dem Server geändert. Bitte synchronisieren und erneut öffnen.");
    EXPECT_EQ(refused("delete", {{"id", s.id}, {"event", read}}),
              "Der Termin wurde auf dem Server geändert. Bitte synchronisieren und erneut öffnen.");
    EXPECT_EQ(calendar(), file_before);

    world_.sent->clear();
    EXPECT_EQ(ok("delete", {{"id", s.id}, {"event", now}}), (json{{"updated", true}}));
    ASSERT_EQ(methods(), (std::vector<std::string>{"DELETE", "REPORT"}));
    // The delete passes because now carries the tag from the read after the change. The tag from
    // the first read was refused just above.
    EXPECT_EQ(world_.sent->front().header_values.at("If-Match"), now["etag"]);
    EXPECT_EQ(events_of(s.id), json::array());
    EXPECT_EQ(ok("sync", {{"id", s.id}}), (json{{"updated", true}}));
    EXPECT_EQ(events_of(s.id), json::array()) << "gone on the server too";
}

TEST_F(CalendarRemoteRadicale, AMovedLocalEventLeavesTheLocalListInTheSameWrite) {
    const std::string work = add_calendar("Arbeit");
    const Source s = source(work);
    connect(s);
    const json local = {{"id", "lokal-1"},
                        {"title", "Zahnarzt"},
                        {"start", "2025-03-12T08:00"},
                        {"end", "2025-03-12T09:00"},
                        {"timezone", "Europe/Berlin"}};
    const json other = {{"id", "lokal-2"},
                        {"title", "Sport"},
                        {"start", "2025-03-13T18:00"},
                        {"end", "2025-03-13T19:00"},
                        {"timezone", "Europe/Berlin"}};
    ASSERT_EQ(h_.app("calendar_save", {{"events", {local, other}}}).kind, Answer::Kind::value);
    world_.sent->clear();

    // Without a uid the event's id is its key, for the resource and for the confirmation.
    EXPECT_EQ(ok("save", {{"id", s.id}, {"event", local}, {"localId", "lokal-1"}}),
              (json{{"updated", true}}));
    EXPECT_EQ(world_.sent->front().url, "https://kalender.test" + collection(work) +
                                            platform::crypto::sha256_hex("lokal-1") + ".ics");
    // Two events and not three: localId names the local entry that is dropped when the server's
    // copy comes in. The other local event stays untouched at the front.
    const json stored = calendar();
    ASSERT_EQ(stored.size(), 2u) << stored.dump();
    EXPECT_EQ(stored[0], other);
    EXPECT_EQ(stored[1]["sourceId"], s.id);
    EXPECT_EQ(stored[1]["uid"], "lokal-1");
    EXPECT_EQ(stored[1]["title"], "Zahnarzt");
}

TEST_F(CalendarRemoteRadicale, RenameKeepsTheEventsNameUntilTheNextReadAndDisconnectRemovesAll) {
    const std::string work = add_calendar("Arbeit");
    ASSERT_TRUE(dav_->add_event(kUser, work, "planung.ics",
                                event_ics("planung-1", "Planung", "20250303T090000Z"))
                    .ok());
    const Source s = source(work);
    connect(s);

    // The name is trimmed before it is stored: "  Büro " becomes "Büro".
    EXPECT_EQ(ok("rename", {{"id", s.id}, {"name", "  Büro "}}), (json{{"updated", true}}));
    EXPECT_EQ(ok("list", json::object())[0]["name"], "Büro");
    EXPECT_EQ(h_.read_profile()->calendars.at(0).name, "Büro");
    // Renaming changes the profile, not the events. They carry a copy of the name that is written
    // anew with the next read.
    EXPECT_EQ(events_of(s.id).at(0)["sourceName"], "Arbeit");
    EXPECT_EQ(ok("sync", {{"id", s.id}}), (json{{"updated", true}}));
    EXPECT_EQ(events_of(s.id).at(0)["sourceName"], "Büro");

    world_.sent->clear();
    EXPECT_EQ(ok("disconnect", {{"id", s.id}}), (json{{"updated", true}}));
    EXPECT_TRUE(world_.sent->empty()) << "the server is not told";
    EXPECT_EQ(ok("list", json::object()), json::array());
    EXPECT_TRUE(h_.read_profile()->calendars.empty());
    EXPECT_EQ(calendar(), json::array());
    // The source is already gone, so the second call is refused and does not count as done.
    EXPECT_EQ(refused("disconnect", {{"id", s.id}}), "Kalender nicht gefunden.");
}

TEST_F(CalendarRemoteRadicale, SyncAllGoesOnPastAFailingSourceAndReadsInBerlinByDefault) {
    const std::string work = add_calendar("Arbeit");
    ASSERT_TRUE(dav_->add_event(kUser, work, "schwebend.ics",
                                event_ics("schwebend-1", "Schwebend", "20250303T090000"))
                    .ok());
    // The broken source stands first in the list, so the good one is read only if the pass goes on
    // after a failure.
    Source broken = source(work);
    broken.name = "Kaputt";
    broken.password = SecretString("falsch");
    const Source good = source(work);
    records::Data data;
    data.calendars = {broken, good};
    ASSERT_TRUE(h_.write_profile(data).ok());
    ASSERT_TRUE(h_.unlock().ok());
    const json kept = {
        {"id", broken.id + ":alt"},    {"sourceId", broken.id},     {"title", "Alt"},
        {"start", "2025-03-01T10:00"}, {"end", "2025-03-01T11:00"}, {"timezone", "Europe/Berlin"}};
    // The same old event for the good source. Both are in the file before the pass, and their
    // different fate is what the test looks at.
    json stale = kept;
    stale["id"] = good.id + ":alt";
    stale["sourceId"] = good.id;
    ASSERT_EQ(h_.app("calendar_save", {{"events", {kept, stale}}}).kind, Answer::Kind::value);

    // The background pass sends no payload object and no zone.
    EXPECT_EQ(
        ok("sync_all", "kein Objekt"),
        (json{{"updated", true},
              {"failures",
               {{{"name", "Kaputt"}, {"error", "Kalenderanfrage fehlgeschlagen (HTTP 401)."}}}}}));
    const json stored = calendar();
    ASSERT_EQ(stored.size(), 2u) << stored.dump();
    // The failing source keeps what was read earlier, while the old event of the good one has been
    // replaced.
    EXPECT_EQ(stored[0], kept);
    EXPECT_EQ(stored[1]["title"], "Schwebend");
    EXPECT_EQ(stored[1]["sourceId"], good.id);
    EXPECT_EQ(stored[1]["timezone"], "Europe/Berlin");
    // The event has no Z, so 09:00 stays 09:00 in the zone used for reading, here Berlin by
    // default. As UTC it would have become 10:00.
    EXPECT_EQ(stored[1]["start"], "2025-03-03T09:00");

    // The device's zone when the interface sends one.
    EXPECT_EQ(ok("sync", {{"id", good.id}, {"timezone", "America/New_York"}}),
              (json{{"updated", true}}));
    EXPECT_EQ(events_of(good.id).at(0)["timezone"], "America/New_York");
}

TEST_F(CalendarRemoteRadicale, ASubscriptionIsReadButNeverWritten) {
    const std::string work = add_calendar("Feiertage");
    ASSERT_TRUE(dav_->add_event(kUser, work, "ostern.ics",
                                event_ics("ostern-1", "Ostern", "20250420T000000Z"))
                    .ok());
    // Radicale answers a GET of the collection with the whole calendar as one file.
    Source feed = source(work, "ical");
    // The query makes Radicale export the collection as a file. The address is read with one GET,
    // without a REPORT.
    feed.url += "?format=ics";
    EXPECT_EQ(connect(feed), (json{{"connected", true}}));
    EXPECT_EQ(methods(), std::vector<std::string>{"GET"});
    const json stored = events_of(feed.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["readOnly"], true);
    // The events come out of one common file, so a single event has neither an address nor an
    // entity tag that a change could name.
    EXPECT_EQ(stored[0]["remoteHref"], "");
    EXPECT_EQ(stored[0]["etag"], "");

    world_.sent->clear();
    for (const char* operation : {"save", "delete"})
        EXPECT_EQ(refused(operation, {{"id", feed.id}, {"event", stored[0]}}),
                  "Dieser abonnierte Kalender ist schreibgeschützt.");
    // The refusal comes from the kind of the source, before the server is asked.
    EXPECT_TRUE(world_.sent->empty());
    EXPECT_EQ(ok("sync", {{"id", feed.id}}), (json{{"updated", true}}));
}

TEST_F(CalendarRemoteRadicale, TheRouterReadsTheInnerNameAndPassesTheInnerPayload) {
    // The inner name is missing, is a number, or the payload is no object at all. The three get
    // the same sentence.
    for (const json& payload : {json::object(), json{{"operation", 5}}, json("list")})
        EXPECT_EQ(h_.app("calendar_remote", payload).text, "Ungültiges Feld: operation")
            << payload.dump();
    // Without an inner payload the operation sees null: no id.
    EXPECT_EQ(h_.app("calendar_remote", {{"operation", "list"}}).value, json::array());
    // An operation that needs an id refuses null with its own sentence, while list and sync_all do
    // without a payload. With no sources, sync_all succeeds with an empty list of failures.
    EXPECT_EQ(h_.app("calendar_remote", {{"operation", "sync"}}).text, "Kalenderkennung fehlt.");
    EXPECT_EQ(h_.app("calendar_remote", {{"operation", "sync_all"}}).value,
              (json{{"updated", true}, {"failures", json::array()}}));
    // The invitation targets are read for a mail account, which this profile lacks.
    EXPECT_EQ(h_.app("invitation_action", {{"payload", {{"operation", "targets"}}}}).text,
              "Bitte verbinde oder entsperre dein Mailkonto.");

    // This step comes last, because from here on even list, which answered above, is turned away
    // as busy.
    h_.poison_store();
    EXPECT_EQ(h_.app("calendar_remote", {{"operation", "list"}}).text, "Kalender ist beschäftigt.");
}

}  // namespace
}  // namespace quill::test
