// The team-mailbox steps of the background pass against the fake account server: the list, one
// notifications request per mailbox with its stored cursor and badgeDays, the notices in the
// server's order, and the cursors the answers bring; without a cloud account, or with the
// session gone, the pass asks nothing or skips the mailboxes and still completes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "background/background_pass.hpp"
#include "cloud/cloud.hpp"
#include "support/command_harness.hpp"
#include "support/fake_cloud.hpp"

namespace quill::background_pass {
namespace {

using namespace std::chrono_literals;
using Reply = test::FakeCloud::Reply;

// Runs whole background passes in a fixture whose fake server answers /api/team by the operation
// and id in the request body. A test writes and unlocks a profile with connected(), runs one pass
// with notices(), then uses bodies() and cursors() to check what was sent and what ended up in
// notifications.json. The fake server keeps its recorded requests from pass to pass, so
// clear_requests() has to come before a pass whose requests are counted on their own.
const std::string email = "ina@example.test";

Json team_notice(int count) {
    return Json{{"title", "Neue E-Mails im gemeinsamen Postfach"},
                {"body", std::to_string(count) + " neue Nachricht(en)."}};
}

// The hook captures this and the seams point at pass_lock_ and refreshes_, so both are usable only
// while the fixture lives.
class PassOnAccountServer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto fake = test::FakeCloud::start({});
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        fake_->add_account(email, "konto-passwort");
        fake_->on("/api/team", [](const test::RecordedRequest& r) {
            const Json body = Json::parse(r.body, nullptr, false);
            if (body["operation"] == "list")
                return Reply::json(Json::array({{{"id", "t1"}, {"name", "Vertrieb"}},
                                                {{"id", "t2"}, {"name", "Einkauf"}},
                                                {{"id", "t3"}, {"name", "Technik"}}}));
            // What is not a list request is answered by id: t1 reports two new messages, t2 is
            // refused with 403, and t3 falls through to the last reply with one.
            if (body["id"] == "t1")
                return Reply::json({{"count", 2}, {"cursor", {{"validity", 5}, {"uid", 12}}}});
            if (body["id"] == "t2") return Reply::json({{"error", "Kein Zugriff."}}, 403);
            return Reply::json({{"count", 1}, {"cursor", {{"validity", 9}, {"uid", 3}}}});
        });

        // The clock stands at 2025-03-04 08:00 UTC in these passes, so no result depends on the
        // real date.
        seams_.now = [] { return std::chrono::system_clock::time_point(1741075200s); };
        seams_.pass_lock = &pass_lock_;
        seams_.refreshes = &refreshes_;
        // The real request function runs here; just its seams lead to the fake server.
        hooks_.cloud_team_request = [this](const AppState& s, const Json& payload) {
            return cloud::cloud_team_request(s, payload, fake_->seams());
        };
        // The badgeDays value 7 expected in the notifications request comes from this file.
        ASSERT_TRUE(test::write_file(h_.dir() / "preferences.json", R"({"badgeDays":7})"));
    }

    // A profile with the cloud account; its session cookie one the server opened, or the given one.
    void connected(std::optional<std::string> cookie = std::nullopt) {
        cloud::Config c;
        c.base_url = fake_->base_url();
        // A cookie passed in is never opened on the server, which is how a test gets a session the
        // server refuses.
        c.cookie = platform::crypto::SecretString(cookie ? *cookie : fake_->open_session(email));
        c.email = email;
        c.remote_revision = "r-1";
        c.local_revision = std::string(64, '0');
        records::Data d;
        d.cloud = codec::write_value(c);
        ASSERT_TRUE(h_.write_profile(d).ok());
        ASSERT_TRUE(h_.unlock().ok());
        // Kept as a copy because c ends with this method, while bodies() compares the Cookie
        // header later.
        cookie_ = c.cookie.view();
    }
    Json notices() {
        auto r = run_background_check(h_.state(), hooks_, seams_);
        EXPECT_TRUE(r) << r.error();
        // A failed pass yields a null Json, which equals none of the expected arrays, so the
        // caller's check fails as well.
        return r ? (*r)["notifications"] : Json();
    }
    // Checks path and session cookie of the recorded requests while collecting them, so the tests
    // compare just the JSON bodies.
    std::vector<Json> bodies() {
        std::vector<Json> out;
        for (const auto& r : fake_->requests()) {
            EXPECT_EQ(r.path, "/api/team");
            EXPECT_EQ(r.header("Cookie"), cookie_);
            out.push_back(Json::parse(r.body, nullptr, false));
        }
        return out;
    }
    // Reads the file, not memory, so it must exist even after a pass that brought no cursor, as at
    // the end of the second test.
    records::CursorMap cursors() {
        auto text = test::read_file(h_.dir() / "notifications.json");
        EXPECT_TRUE(text);
        auto state = read_notification_state(text.value_or(""));
        EXPECT_TRUE(state);
        return state ? state->cursors : records::CursorMap{};
    }

    std::unique_ptr<test::FakeCloud> fake_;
    test::CommandHarness h_;
    std::string cookie_;
    PassHooks hooks_;
    PassSeams seams_;
    platform::AreaLock<> pass_lock_;
    RefreshSet refreshes_;
};

TEST_F(PassOnAccountServer, EachTeamMailboxIsAskedWithItsCursorAndAnnouncedInTheServersOrder) {
    connected();
    EXPECT_EQ(notices(), Json::array({team_notice(2), team_notice(1)}))
        << "t2 is refused and skipped";
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], (Json{{"operation", "list"}}));
    EXPECT_EQ(
        sent[1],
        (Json{
            {"operation", "notifications"}, {"id", "t1"}, {"cursor", nullptr}, {"badgeDays", 7}}));
    EXPECT_EQ(sent[2]["id"], "t2");
    EXPECT_EQ(sent[3]["id"], "t3");
    // t1 and t3 keep the validity and uid from their replies; the refused t2 gets no entry.
    EXPECT_EQ(cursors(), (records::CursorMap{{"t1", {5, 12}}, {"t3", {9, 3}}}));

    fake_->clear_requests();
    ASSERT_TRUE(notices().is_array());
    sent = bodies();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1]["cursor"], (Json{{"validity", 5}, {"uid", 12}}))
        << "the next pass sends the cursor the server gave";
    // With nothing stored for t2, it is asked again from a null cursor; one refusal does not drop
    // it from later passes.
    EXPECT_EQ(sent[2]["cursor"], nullptr);
}

TEST_F(PassOnAccountServer, WithoutAnAccountOrSessionThePassStillCompletes) {
    // A profile without a cloud account: nothing is sent.
    ASSERT_TRUE(h_.write_profile(records::Data{}).ok());
    ASSERT_TRUE(h_.unlock().ok());
    EXPECT_EQ(notices(), Json::array());
    EXPECT_TRUE(fake_->requests().empty());

    // A session the server no longer knows: the list is refused, no mailbox is asked.
    connected("corvalis_session=abgelaufen");
    fake_->clear_requests();
    EXPECT_EQ(notices(), Json::array());
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Json{{"operation", "list"}}));
    // The refused list leaves a readable state file with no cursors in it.
    EXPECT_TRUE(cursors().empty());
}

}  // namespace
}  // namespace quill::background_pass
