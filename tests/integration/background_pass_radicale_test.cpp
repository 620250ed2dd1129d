// The calendar steps of the background pass with Radicale as the calendar source: passes every
// 300 seconds on a fixed clock synchronise at 0, 900 and 1800 only, so an event put on the server
// reaches the calendar file, and its reminder the notices, at the next synchronisation and not
// before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "background/background_pass.hpp"
#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "support/caldav_seams.hpp"
#include "support/command_harness.hpp"
#include "support/net.hpp"
#include "support/radicale_peer.hpp"

// Runs background passes against a Radicale server started for the test, on a clock that stands
// still until the test moves it. SetUp connects one calendar to the harness's state, then wraps
// the calendar call in a hook that adds the TLS seams of world_ and records in syncs_ the second
// at which it ran. A pass is one call of notices(); between passes the test adds to now_ and puts
// events on the server. titles() starts no pass, it reads the calendar file as the last one left
// it.
QUILL_TEST_PRIVATE_NETWORK();

namespace quill::background_pass {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const std::string kUser = "alice@example.test";
const std::string kPassword = "alice-secret";

// An event of one hour with a reminder 15 minutes before it.
std::string event_ics(const std::string& uid, const std::string& title, const std::string& start) {
    // Values go in unescaped, so a title with a comma, semicolon or line break would have to be
    // escaped by the caller. A start of 20250304T082500Z gives a reminder at 08:10Z.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Test//DE\r\nBEGIN:VEVENT\r\nUID:" +
           uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start +
           "\r\nDURATION:PT1H\r\nSUMMARY:" + title +
           "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:" + title +
           "\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class PassOnRadicale : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ca = test::TestCa::shared();
        ASSERT_TRUE(ca.ok()) << ca.error();
        auto cert = test::calendar_host_certificate(**ca);
        ASSERT_TRUE(cert.ok()) << cert.error();
        auto started = test::RadicalePeer::start(
            {.users = {{kUser, kPassword}}, .ca = *ca, .certificate = *cert});
        ASSERT_TRUE(started.ok()) << started.error();
        dav_ = std::move(started).value();
        world_ = test::calendar_seams(dav_->ca(), dav_->port());

        ASSERT_TRUE(h_.write_profile(records::Data{}).ok());
        ASSERT_TRUE(h_.unlock().ok());
        ASSERT_TRUE(dav_->add_calendar(kUser, "arbeit", "Arbeit").ok());
        const caldav::Source source = test::calendar_source(
            test::RadicalePeer::calendar_path(kUser, "arbeit"), "caldav", kUser, kPassword);
        // Calls run_calendar_remote directly, not through the hook, so connecting leaves no entry
        // in syncs_; the 0 found there at the end comes from the first pass.
        auto connected =
            calendar_remote::run_calendar_remote(h_.state(), "connect",
                                                 Json{{"source",
                                                       {{"id", source.id},
                                                        {"name", source.name},
                                                        {"url", source.url},
                                                        {"kind", source.kind},
                                                        {"username", source.username},
                                                        {"password", source.password.view()}}},
                                                      {"timezone", "Europe/Berlin"}},
                                                 world_.seams);
        ASSERT_TRUE(connected) << connected.error() << "\n" << dav_->log();

        // Reads now_ at each call, so adding to now_ sets the time of the next pass. The lock and
        // the refresh set are handed over by address, which makes all passes of a test share them.
        seams_.now = [this] { return now_; };
        seams_.pass_lock = &pass_lock_;
        seams_.refreshes = &refreshes_;
        hooks_.run_calendar_remote = [this](const AppState& s, std::string_view operation,
                                            Json payload) {
            auto synced = calendar_remote::run_calendar_remote(s, operation, payload, world_.seams);
            // Locked after the synchronisation has returned, so the network call does not run
            // under the mutex.
            std::lock_guard<std::mutex> held(mutex_);
            syncs_.push_back(seconds(now_) - seconds(start_));
            EXPECT_TRUE(synced) << synced.error();
            if (synced) {
                // A call can succeed and still list failures, so success alone would not show that
                // the calendar was read.
                EXPECT_EQ((*synced)["failures"], Json::array()) << synced->dump();
            }
            return synced;
        };
    }

    static std::int64_t seconds(system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }
    Json notices() {
        auto r = run_background_check(h_.state(), hooks_, seams_);
        EXPECT_TRUE(r) << r.error();
        // A failed pass gives null, which equals no array, so the caller's comparison fails too
        // instead of reading a missing result.
        return r ? (*r)["notifications"] : Json();
    }
    std::vector<std::string> titles() {
        auto calendar = calendar_file::load_calendar(h_.state());
        EXPECT_TRUE(calendar) << calendar.error();
        std::vector<std::string> out;
        if (!calendar || !calendar->is_array()) return out;
        for (const Json& e : *calendar) out.push_back(e.value("title", ""));
        // Sorted, so the expectations do not depend on the order of events in the file.
        std::sort(out.begin(), out.end());
        return out;
    }
    void put(const std::string& uid, const std::string& title, const std::string& start) {
        // A fatal assertion leaves only this helper; the test goes on and fails again where it
        // expects the event.
        ASSERT_TRUE(
            dav_->add_event(kUser, "arbeit", uid + ".ics", event_ics(uid, title, start)).ok());
    }

    std::unique_ptr<test::RadicalePeer> dav_;
    test::CalendarSeams world_;
    test::CommandHarness h_;
    PassHooks hooks_;
    PassSeams seams_;
    platform::AreaLock<> pass_lock_;
    RefreshSet refreshes_;
    // Must stay declared before now_, which is initialised from it.
    const system_clock::time_point start_ = system_clock::time_point(1741075200s);  // 08:00Z
    system_clock::time_point now_ = start_;
    std::mutex mutex_;
    std::vector<std::int64_t> syncs_;
};

TEST_F(PassOnRadicale, PassesEveryFiveMinutesSynchroniseEveryThirdTime) {
    auto reminder = [](const char* title) {
        return Json::array({{{"title", "Terminerinnerung"}, {"body", title}}});
    };
    // The pass at 0 synchronises while the collection is still empty. The event put after it
    // therefore has to wait for 900.
    EXPECT_EQ(notices(), Json::array());
    EXPECT_TRUE(titles().empty());

    // Its reminder is due from 08:10: the passes at 08:05 and 08:10 do not know it yet.
    put("eins", "eins", "20250304T082500Z");
    for (int pass = 1; pass <= 2; ++pass) {
        now_ += 300s;
        EXPECT_EQ(notices(), Json::array()) << "pass " << pass;
        EXPECT_TRUE(titles().empty()) << "pass " << pass;
    }
    now_ += 300s;
    EXPECT_EQ(notices(), reminder("eins")) << "synchronised at 900 s, the reminder due since 600 s";
    EXPECT_EQ(titles(), std::vector<std::string>{"eins"});

    // Its reminder falls due at 08:25, which is second 1500 and pass 5. That pass stays silent
    // because the event arrives with the synchronisation at 1800.
    put("zwei", "zwei", "20250304T084000Z");
    for (int pass = 4; pass <= 5; ++pass) {
        now_ += 300s;
        EXPECT_EQ(notices(), Json::array()) << "pass " << pass;
    }
    EXPECT_EQ(titles(), std::vector<std::string>{"eins"});
    now_ += 300s;
    EXPECT_EQ(notices(), reminder("zwei")) << "the reminder of eins was shown already";
    EXPECT_EQ(titles(), (std::vector<std::string>{"eins", "zwei"}));

    // Seven passes ran, at 0, 300 and so on up to 1800, and three of them synchronised.
    std::lock_guard<std::mutex> held(mutex_);
    EXPECT_EQ(syncs_, (std::vector<std::int64_t>{0, 900, 1800}));
}

}  // namespace
}  // namespace quill::background_pass
