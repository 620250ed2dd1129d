// Events written as iCalendar, stored by Radicale (which parses and writes them anew), fetched
// back and imported into the calendar file through the core operation.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "calendar/calendar.hpp"
#include "calendar/calendar_file.hpp"
#include "profile/app_state.hpp"
#include "support/curl_client.hpp"
#include "support/radicale_peer.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

using nlohmann::json;

// The peer is started with its default options, so this pair has to match the login it accepts by
// default; otherwise the PUT in through_server would not answer 201.
const std::string kUser = "alice@example.test";
const std::string kPassword = "alice-secret";

// The texts hold the characters iCalendar has to escape: comma, semicolon, backslash and line
// break. The title line is also too long for one line: 8 bytes for "SUMMARY:", 69 for the text in
// UTF-8 and 3 for the escapes make 80, above the 75 at which lines are folded. In overrides the
// key is the original start; null deletes that instance and an object changes it.
json series() {
    return json{{"id", "local-1"},
                {"uid", "planung-1@quillmarch"},
                {"title", "Planung, Teil 1; mit \\ Rückfragen zur Übergabe an das Team in Köln"},
                {"notes", "Agenda:\n1. Budget\n2. Termine, Räume; Gäste"},
                {"location", "Zoom: https://example.org/j/1?pwd=a;b,c"},
                {"start", "2025-03-03T10:00"},
                {"end", "2025-03-03T11:30"},
                {"timezone", "Europe/Berlin"},
                {"rrule", "FREQ=WEEKLY;BYDAY=MO,TH;COUNT=8"},
                {"exdates", {"2025-03-06T10:00"}},
                {"sequence", 2},
                {"reminderMinutes", 30},
                {"overrides",
                 {{"2025-03-10T10:00", nullptr},
                  {"2025-03-13T10:00",
                   {{"start", "2025-03-13T14:00"},
                    {"end", "2025-03-13T15:00"},
                    {"title", "Planung (später)"}}}}},
                {"icalProperties",
                 json::array({{{"name", "ATTENDEE"},
                               {"params", json::array({json::array({"CN", {"Doe, Jane"}}),
                                                       json::array({"PARTSTAT", {"ACCEPTED"}})})},
                               {"value", "mailto:jane@example.org"}}})}};
}

// An all-day event goes out as dates without a zone, so its zone can only come back from the
// import's timezone argument.
json holiday() {
    return json{{"id", "local-2"},
                {"title", "Urlaub €"},
                {"allDay", true},
                {"start", "2025-03-20T00:00"},
                {"end", "2025-03-22T00:00"},
                {"timezone", "Europe/Berlin"}};
}

class CalendarRadicaleTest : public ::testing::Test {
  protected:
    // The calendar has to exist before something is stored in it. state_ is pointed at the
    // temporary directory last, once that directory exists.
    void SetUp() override {
        auto started = RadicalePeer::start({});
        ASSERT_TRUE(started.ok()) << started.error();
        radicale_ = std::move(started).value();
        ASSERT_TRUE(radicale_->add_calendar(kUser, "work", "Arbeit").ok());
        auto dir = TempDir::create("quill-calendar-radicale");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
    }

    Result<CurlReply> request(const std::string& method, const std::string& name,
                              std::string body = {}) {
        CurlRequest r;
        r.method = method;
        r.url = radicale_->base_url() + RadicalePeer::calendar_path(kUser, "work") + name;
        // The body has to be looked at before the next line moves it away. A GET has none and so
        // gets no Content-Type.
        if (!body.empty()) r.headers = {"Content-Type: text/calendar; charset=utf-8"};
        r.body = std::move(body);
        r.ca_file = radicale_->ca_file();
        r.basic_user = kUser;
        r.basic_password = kPassword;
        return curl_request(r);
    }

    // Exports the event, stores it under `name` and answers the text Radicale serves for it.
    std::optional<std::string> through_server(const json& event, const std::string& name) {
        auto text = calendar::export_ics(event, std::nullopt, std::nullopt);
        EXPECT_TRUE(text.ok()) << text.error();
        // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a
        // value. Each failure is therefore followed by a return, before the missing result would
        // be read.
        if (!text.ok()) return std::nullopt;
        auto put = request("PUT", name, *text);
        EXPECT_TRUE(put.ok()) << put.error();
        if (!put.ok()) return std::nullopt;
        // 201 means newly created, so each name may be stored once per test. A second PUT to the
        // same name would be an update with another status.
        EXPECT_EQ(put->status, 201) << put->body << "\n" << *text << radicale_->log();
        auto got = request("GET", name);
        EXPECT_TRUE(got.ok()) << got.error();
        if (!got.ok()) return std::nullopt;
        EXPECT_EQ(got->status, 200);
        return got->body;
    }

    std::unique_ptr<RadicalePeer> radicale_;
    std::optional<TempDir> dir_;
    // The first value is replaced in SetUp. As the last member it is destroyed before the
    // temporary directory it points to.
    app::AppState state_ = app::create_app_state("/");
};

TEST_F(CalendarRadicaleTest, EventsStoredByTheServerImportAsTheyWereWritten) {
    auto served_series = through_server(series(), "planung.ics");
    auto served_holiday = through_server(holiday(), "urlaub.ics");
    ASSERT_TRUE(served_series && served_holiday);

    // The two texts are imported one after the other into the same file. The second import must
    // add to the first, which the count of two below checks.
    for (const std::string* served : {&*served_series, &*served_holiday}) {
        auto merged = calendar_file::calendar_operation(
            state_, "calendar_import", json{{"text", *served}, {"timezone", "Europe/Berlin"}});
        ASSERT_TRUE(merged.ok()) << merged.error() << "\n" << *served;
    }
    auto stored = calendar_file::calendar_operation(state_, "calendar_load", json::object());
    ASSERT_TRUE(stored.ok()) << stored.error();
    ASSERT_EQ(stored->size(), 2u) << stored->dump();

    const json& s = (*stored)[0];
    const json original = series();
    for (const char* key : {"uid", "title", "notes", "location", "start", "end", "timezone",
                            "rrule", "sequence", "reminderMinutes"})
        EXPECT_EQ(s[key], original[key]) << key << "\n" << *served_series;
    // The deleted instance went out as an exclusion and comes back as one.
    EXPECT_EQ(s["exdates"], (json{"2025-03-06T10:00", "2025-03-10T10:00"})) << *served_series;
    // Two overrides went out and one is left: the null one for 10 March has moved to the
    // exclusions.
    ASSERT_EQ(s["overrides"].size(), 1u) << *served_series;
    const json& moved = s["overrides"]["2025-03-13T10:00"];
    EXPECT_EQ(moved["start"], "2025-03-13T14:00");
    EXPECT_EQ(moved["end"], "2025-03-13T15:00");
    EXPECT_EQ(moved["title"], "Planung (später)");
    // The attendee's name with its comma survives the server's own writing.
    bool attendee_seen = false;
    for (const json& p : s["icalProperties"]) {
        if (p["name"] != "ATTENDEE") continue;
        attendee_seen = true;
        EXPECT_EQ(p["value"], "mailto:jane@example.org");
        bool cn_seen = false;
        // A parameter is a pair of name and list of values. In braces json{"Doe, Jane"} is a list
        // with one entry, so a name split at its comma into two values would not match.
        for (const json& param : p["params"])
            if (param[0] == "CN") cn_seen = param[1] == json{"Doe, Jane"};
        EXPECT_TRUE(cn_seen) << p.dump();
    }
    EXPECT_TRUE(attendee_seen) << *served_series;

    const json& h = (*stored)[1];
    EXPECT_EQ(h["title"], "Urlaub €");
    EXPECT_EQ(h["allDay"], true);
    // Dates carry no zone: they are read in the zone the import is given.
    EXPECT_EQ(h["timezone"], "Europe/Berlin");
    EXPECT_EQ(h["start"], "2025-03-20T00:00");
    EXPECT_EQ(h["end"], "2025-03-22T00:00");

    // Mondays and Thursdays from 3 March, eight in all: 6 and 10 March gone, 13 March moved.
    auto listed = calendar_file::calendar_operation(
        state_, "calendar_occurrences",
        json{{"from", "2025-03-01T00:00:00.000Z"}, {"to", "2025-04-01T00:00:00.000Z"}});
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> starts;
    for (const json& o : (*listed)["events"]) starts.push_back(o["start"]);
    // The rule yields 3, 6, 10, 13, 17, 20, 24 and 27 March. Without the 6th and 10th six are
    // left, and the holiday makes seven. The list is sorted by start across both events, so the
    // holiday's midnight comes before 10:00 on 20 March. The offset stays at +01:00 because summer
    // time starts on 30 March.
    EXPECT_EQ(starts,
              (std::vector<std::string>{"2025-03-03T10:00:00+01:00", "2025-03-13T14:00:00+01:00",
                                        "2025-03-17T10:00:00+01:00", "2025-03-20T00:00:00+01:00",
                                        "2025-03-20T10:00:00+01:00", "2025-03-24T10:00:00+01:00",
                                        "2025-03-27T10:00:00+01:00"}));

    // Fetching and importing again changes nothing.
    auto again = calendar_file::calendar_operation(
        state_, "calendar_import", json{{"text", *served_series}, {"timezone", "Europe/Berlin"}});
    ASSERT_TRUE(again.ok()) << again.error();
    // The series is recognised and replaced in place: a second copy or a changed order would make
    // the lists differ.
    EXPECT_EQ(*again, *stored);
}

}  // namespace
}  // namespace quill::test
