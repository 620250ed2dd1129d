// Radicale as the CalDAV peer: WebDAV requests over TLS with Basic auth, answered from the
// storage the fixture fills.
#include <gtest/gtest.h>

#include "support/curl_client.hpp"
#include "support/radicale_peer.hpp"

namespace quill::test {
namespace {

// Checks that a Radicale server, started afresh for each test, lets users in by password, shows a
// calendar to its owner and refuses bad storage names. SetUp starts it with two users, and the
// tests then add calendars and events to the running server through the fixture's pointer.
// Listings go through propfind(), while single events are fetched with a hand-built request. Both
// hand back a Result for the transport and, inside it, the HTTP status to compare.
const char* const kEvent =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Quillmarch//Test//DE\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:termin-1@example.test\r\n"
    "DTSTAMP:20240101T090000Z\r\n"
    "DTSTART:20240115T100000Z\r\n"
    "DTEND:20240115T110000Z\r\n"
    "SUMMARY:Quartalsplanung\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// The three properties asked for are the ones the tests search for in the reply: the calendar's
// name, its type and the principal's address.
const char* const kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
    "<d:prop><d:displayname/><d:resourcetype/><d:current-user-principal/></d:prop>"
    "</d:propfind>";

class RadicalePeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RadicaleOptions options;
        // Two users are needed so that one can log in correctly and still be a stranger to the
        // other's calendar.
        options.users = {{"alice@example.test", "alice-secret"}, {"bob@example.test", "bob-pw"}};
        auto started = RadicalePeer::start(options);
        // A fatal failure here keeps googletest from running the test body, so the bodies may use
        // the pointer unchecked.
        ASSERT_TRUE(started.ok()) << started.error();
        radicale = std::move(started).value();
    }

    // An HTTP refusal such as 401 still comes back as an ok Result; only the status tells it from
    // success. Depth "0" asks about the path itself, "1" also about its direct children.
    Result<CurlReply> propfind(const std::string& path, const std::string& depth,
                               const std::string& user, const std::string& password) {
        CurlRequest request;
        request.method = "PROPFIND";
        request.url = radicale->base_url() + path;
        request.headers = {"Depth: " + depth, "Content-Type: application/xml; charset=utf-8"};
        request.body = kPropfindBody;
        request.ca_file = radicale->ca_file();
        request.basic_user = user;
        request.basic_password = password;
        return curl_request(request);
    }

    std::unique_ptr<RadicalePeer> radicale;
};

TEST_F(RadicalePeerTest, PropfindWithBasicAuthOverTlsFindsThePrincipal) {
    auto reply = propfind("/", "0", "alice@example.test", "alice-secret");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 207) << reply->body;
    EXPECT_NE(reply->body.find("<current-user-principal><href>" +
                               RadicalePeer::principal_path("alice@example.test") + "</href>"),
              std::string::npos)
        << reply->body;
}

TEST_F(RadicalePeerTest, WrongPasswordIsRefused) {
    auto reply = propfind("/", "0", "alice@example.test", "wrong");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 401);
    // A 401 has to name the scheme the client should use, here Basic.
    EXPECT_NE(reply->header("www-authenticate").find("Basic"), std::string::npos);
}

TEST_F(RadicalePeerTest, PrefilledCalendarAndEventAreServedToTheirOwnerOnly) {
    const std::string user = "alice@example.test";
    ASSERT_TRUE(radicale->add_calendar(user, "work", "Arbeit").ok());
    ASSERT_TRUE(radicale->add_event(user, "work", "termin-1.ics", kEvent).ok());

    // Depth 1 is what brings the calendar into the listing, as it lies one level below the
    // principal.
    auto listing = propfind(RadicalePeer::principal_path(user), "1", user, "alice-secret");
    ASSERT_TRUE(listing.ok()) << listing.error();
    EXPECT_EQ(listing->status, 207);
    EXPECT_NE(listing->body.find("<href>" + RadicalePeer::calendar_path(user, "work") + "</href>"),
              std::string::npos)
        << listing->body;
    EXPECT_NE(listing->body.find("<displayname>Arbeit</displayname>"), std::string::npos);
    EXPECT_NE(listing->body.find("<C:calendar />"), std::string::npos) << listing->body;

    CurlRequest get;
    // The file name is appended directly, so calendar_path() has to end in a slash.
    get.url = radicale->base_url() + RadicalePeer::calendar_path(user, "work") + "termin-1.ics";
    get.ca_file = radicale->ca_file();
    get.basic_user = user;
    get.basic_password = "alice-secret";
    auto event = curl_request(get);
    ASSERT_TRUE(event.ok()) << event.error();
    EXPECT_EQ(event->status, 200);
    EXPECT_NE(event->body.find("SUMMARY:Quartalsplanung"), std::string::npos) << event->body;
    EXPECT_FALSE(event->header("etag").empty());

    // Same request, other credentials: bob's password is right, so the answer is 403 for lack of
    // rights and not 401.
    get.basic_user = "bob@example.test";
    get.basic_password = "bob-pw";
    auto foreign = curl_request(get);
    ASSERT_TRUE(foreign.ok()) << foreign.error();
    EXPECT_EQ(foreign->status, 403);
}

TEST_F(RadicalePeerTest, PrefillingRefusesNamesThatLeaveTheStorage) {
    EXPECT_FALSE(radicale->add_calendar("alice@example.test", "..", "x").ok());
    EXPECT_FALSE(radicale->add_calendar("../alice", "work", "x").ok());
    // The calendar must exist first, so that the two refusals below can only come from the event
    // names: one climbs out of the folder, the other lacks the .ics ending.
    ASSERT_TRUE(radicale->add_calendar("alice@example.test", "work", "Arbeit").ok());
    EXPECT_FALSE(radicale->add_event("alice@example.test", "work", "../x.ics", kEvent).ok());
    EXPECT_FALSE(radicale->add_event("alice@example.test", "work", "x.txt", kEvent).ok());
}

}  // namespace
}  // namespace quill::test
