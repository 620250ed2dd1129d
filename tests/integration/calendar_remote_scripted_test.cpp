// Event writes against a scripted HTTPS server, for what Radicale does not do on request: a write
// that succeeds while the reading afterwards fails or lacks the event, a create refused for
// another reason than an existing resource, and a local event edited while it is on its way.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "platform/crypto/sha256.hpp"
#include "profile/app_store.hpp"
#include "support/caldav_seams.hpp"
#include "support/net.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

QUILL_TEST_PRIVATE_NETWORK();

namespace quill::calendar_remote {
namespace {

using test::ScriptedHttpRequest;
using test::ScriptedServer;
using test::ScriptPeer;

// Compared with the answer word for word. Expected when the reading parses but does not contain
// the event just written.
const char* kNotConfirmed =
    "Der Kalenderanbieter hat den Termin noch nicht beim Nachladen bestätigt. Bitte den "
    "Kalender aktualisieren.";
// Expected when the write succeeded but the reading after it was refused or could not be parsed.
const char* kReloadFailed =
    "Der Kalenderanbieter hat die Änderung bestätigt, aber das Nachladen ist fehlgeschlagen. "
    "Bitte zuerst den Kalender aktualisieren; nicht erneut als neuen Termin anlegen.";

// With empty data the answer is still a well-formed multistatus but has no response element: a
// reading that succeeds and finds nothing. The arguments go into the XML unescaped, so they must
// not contain & or <.
std::string multistatus(const std::string& href, const std::string& etag, const std::string& data) {
    std::string inner;
    if (!data.empty())
        inner = "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag +
                "</d:getetag><c:calendar-data>" + data +
                "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                "</d:response>";
    return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" )"
           R"(xmlns:c="urn:ietf:params:xml:ns:caldav">)" +
           inner + "</d:multistatus>";
}

// The times match those of event(), so an event and a vevent with the same id and title describe
// the same appointment. Tests make the two differ through the uid or the title alone.
std::string vevent(const std::string& uid, const std::string& title) {
    return "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:" + uid +
           "\nDTSTART;TZID=Europe/Berlin:20250310T090000\n"
           "DTEND;TZID=Europe/Berlin:20250310T100000\nSUMMARY:" +
           title + "\nEND:VEVENT\nEND:VCALENDAR\n";
}

Json event(const std::string& id, const std::string& title) {
    return Json{{"id", id},
                {"title", title},
                {"start", "2025-03-10T09:00"},
                {"end", "2025-03-10T10:00"},
                {"timezone", "Europe/Berlin"}};
}

// The fields stay in this order because the scripts fill them by position; {201, ""} leaves the
// hook empty.
struct Reply {
    int status;
    std::string body;
    std::function<void()> before = {};  // runs while the client waits for the reply
};

class CalendarRemoteScripted : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ca = test::TestCa::shared();
        ASSERT_TRUE(ca.ok()) << ca.error();
        auto cert = test::calendar_host_certificate(**ca);
        ASSERT_TRUE(cert.ok()) << cert.error();
        // The server has to exist before the seams are built, because they need its port.
        server_ = std::make_unique<ScriptedServer>(test::ScriptOptions{
            .tls = true, .cert_file = cert->cert.string(), .key_file = cert->key.string()});
        world_ = test::calendar_seams(**ca, server_->port());
        auto dir = test::TempDir::create("quill-calendar-remote");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());

        source_ = test::calendar_source("/dav/work/");
        // The source goes into the store before any write, since the tests name it in their
        // payload only by its id. The lock is held until SetUp returns.
        auto slot = state_.store->lock();
        ASSERT_TRUE(slot);
        auto store = std::make_shared<app_store::UnlockedStore>();
        store->data.calendars = {source_};
        store->password = app_store::SecretString("Passwort1");
        **slot = std::move(store);
    }

    // Queues one script for each expected request, in order. Call it before write(), and clear
    // got_ first when a test runs several rounds, because requests are appended.
    void serve(std::vector<Reply> replies) {
        std::vector<ScriptedServer::Script> scripts;
        for (auto& reply : replies)
            scripts.push_back([this, reply = std::move(reply)](ScriptPeer& peer) {
                // The request is recorded before the hook runs and before the reply leaves, so
                // got_ has it even if the client then reports an error.
                got_.push_back(test::read_http_request(peer));
                if (reply.before) reply.before();
                test::send_http_reply(peer, reply.status, reply.body);
            });
        server_->serve(std::move(scripts));
    }

    // Runs the operation against the scripts queued by serve(). Joining the server before
    // returning means got_ is no longer being written when the test reads it.
    Result<Json> write(const std::string& operation, const Json& payload) {
        auto answer = run_calendar_remote(state_, operation, payload, world_.seams);
        server_->join();
        return answer;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : got_) out.push_back(r.method);
        return out;
    }
    void put_calendar(const Json& events) {
        ASSERT_TRUE(calendar_file::save_calendar(state_, events).ok());
    }
    Json calendar() const { return calendar_file::load_calendar(state_).value(); }

    std::unique_ptr<ScriptedServer> server_;
    test::CalendarSeams world_;
    // Optional because create() can fail and is only called in SetUp. Declared before state_, so
    // the directory outlives the state that uses it.
    std::optional<test::TempDir> dir_;
    // Only a placeholder until SetUp replaces it with a state rooted in the temporary directory.
    app::AppState state_ = app::create_app_state("/");
    Source source_;
    std::vector<ScriptedHttpRequest> got_;
};

TEST_F(CalendarRemoteScripted, AWriteTheServerTookButTheReadingDoesNotShowLeavesTheFile) {
    const Json local = {event("lokal", "Eigener")};
    // The href and etag make this a change to an existing resource; the events without them are
    // creates.
    Json changed = event(source_.id + ":x", "Planung");
    changed["uid"] = "planung-1";
    changed["remoteHref"] = "/dav/work/planung.ics";
    changed["etag"] = "\"1\"";
    struct Case {
        const char* label;
        const char* operation;
        Json event;
        std::vector<Reply> replies;
        const char* sentence;
    };
    std::vector<Case> cases;
    cases.push_back({"reading refused",
                     "save",
                     event("neu-1", "Neu"),
                     {{201, ""}, {500, "kaputt"}},
                     kReloadFailed});
    // The status is a good 207 but the body breaks off inside its first tag, so parsing fails.
    // This must count as a failed reading, not as an empty calendar.
    cases.push_back({"reading unreadable",
                     "delete",
                     changed,
                     {{204, ""}, {207, "<d:multistatus"}},
                     kReloadFailed});
    // The reading is valid but holds uid "anderer" instead of "neu-1". Not even that other event
    // may reach the file, which must still equal the local list.
    cases.push_back(
        {"created, but another event read",
         "save",
         event("neu-1", "Neu"),
         {{201, ""}, {207, multistatus("/dav/work/a.ics", "\"9\"", vevent("anderer", "Anderer"))}},
         kNotConfirmed});
    cases.push_back({"changed, but not read back",
                     "save",
                     changed,
                     {{204, ""}, {207, multistatus("", "", "")}},
                     kNotConfirmed});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        put_calendar(local);
        got_.clear();
        serve(std::move(c.replies));
        auto answer = write(c.operation, Json{{"id", source_.id}, {"event", c.event}});
        ASSERT_FALSE(answer.ok()) << answer->dump();
        EXPECT_EQ(answer.error(), c.sentence);
        // Exactly one write and one reading: a failed or incomplete reading leads to no second
        // attempt.
        EXPECT_EQ(methods(), (std::vector<std::string>{
                                 c.operation == std::string("save") ? "PUT" : "DELETE", "REPORT"}));
        EXPECT_EQ(calendar(), local);
    }

    // A delete needs no confirmation: the reading simply no longer holds the event.
    got_.clear();
    // The same replies as in the last case above, where a save fails with them.
    serve({{204, ""}, {207, multistatus("", "", "")}});
    EXPECT_EQ(write("delete", Json{{"id", source_.id}, {"event", changed}}).value(),
              (Json{{"updated", true}}));
    EXPECT_EQ(got_.front().target, "/dav/work/planung.ics");
    ASSERT_NE(got_.front().header("If-Match"), nullptr);
    // The stored etag is sent back with its quotes, making the delete conditional on the version
    // last read.
    EXPECT_EQ(*got_.front().header("If-Match"), "\"1\"");
}

TEST_F(CalendarRemoteScripted, AFailedCreateIsLookedUpOnceAndAFailedChangeIsNot) {
    const Json fresh = event("neu-1", "Neu");
    // A create's file name is the SHA-256 of the event id, so the lookup after a failed PUT knows
    // where to ask.
    const std::string path =
        "/dav/work/" + platform::crypto::sha256_hex(std::string("neu-1")) + ".ics";

    // The server failed, yet holds our event: the create counts as done.
    serve({{503, ""},
           {200, vevent("neu-1", "Neu")},
           {207, multistatus(path, "\"7\"", vevent("neu-1", "Neu"))}});
    EXPECT_EQ(write("save", Json{{"id", source_.id}, {"event", fresh}}).value(),
              (Json{{"updated", true}}));
    EXPECT_EQ(methods(), (std::vector<std::string>{"PUT", "GET", "REPORT"}));
    EXPECT_EQ(got_[1].target, path);
    // The lookup carries no precondition; it has to return whatever is stored there.
    EXPECT_EQ(got_[1].header("If-None-Match"), nullptr);
    EXPECT_EQ(got_[1].header("If-Match"), nullptr);
    ASSERT_EQ(calendar().size(), 1u);
    // The etag "7" appears only in the REPORT reply, so the saved event comes from the reading and
    // not from the PUT or GET.
    EXPECT_EQ(calendar()[0]["etag"], "\"7\"");

    struct Case {
        const char* label;
        Json event;
        std::vector<Reply> replies;
        std::vector<std::string> methods;
    };
    Json changed = fresh;
    changed["remoteHref"] = path;
    changed["etag"] = "\"7\"";
    std::vector<Case> cases;
    cases.push_back({"nothing there", fresh, {{503, ""}, {404, ""}}, {"PUT", "GET"}});
    // The uid matches but the title is "Alt" instead of "Neu", so a matching uid alone does not
    // make the create count as done.
    cases.push_back({"something else there",
                     fresh,
                     {{503, ""}, {200, vevent("neu-1", "Alt")}},
                     {"PUT", "GET"}});
    // Only one reply is scripted, because a failed change must end after the PUT.
    cases.push_back({"a change", changed, {{503, ""}}, {"PUT"}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        got_.clear();
        // Still holds the event saved by the successful create above, so the comparison also shows
        // that a failure does not remove it.
        const Json before = calendar();
        serve(std::move(c.replies));
        auto answer = write("save", Json{{"id", source_.id}, {"event", c.event}});
        ASSERT_FALSE(answer.ok());
        // The error names the 503 of the PUT, even where the lookup itself was answered with 404
        // or 200.
        EXPECT_EQ(answer.error(), "Kalenderanfrage fehlgeschlagen (HTTP 503).");
        EXPECT_EQ(methods(), c.methods);
        EXPECT_EQ(calendar(), before);
    }
}

TEST_F(CalendarRemoteScripted, ALocalEventEditedWhileItMovesStaysAndTheServersCopyWaits) {
    const Json local = event("lokal-1", "Zahnarzt");
    // Same id, new title: the file will no longer match the version sent in the payload.
    Json edited = local;
    edited["title"] = "Zahnarzt (verschoben)";
    put_calendar(Json{local});
    const std::string path =
        "/dav/work/" + platform::crypto::sha256_hex(std::string("lokal-1")) + ".ics";
    // The hook runs after the PUT has arrived and before its 201 leaves, so the edit falls in the
    // middle of the transfer. The reading then confirms the old title.
    serve({{201, "",
            [&] {
                // The calendar screen saves the local list while the server answers.
                ASSERT_TRUE(calendar_file::save_calendar(state_, Json{edited}).ok());
            }},
           {207, multistatus(path, "\"1\"", vevent("lokal-1", "Zahnarzt"))}});
    // localId names the entry in the local list that the remote copy would replace, had it stayed
    // unchanged.
    auto answer = write("save", Json{{"id", source_.id}, {"event", local}, {"localId", "lokal-1"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(),
              "Der lokale Termin wurde während der Übertragung geändert. Beide Fassungen bleiben "
              "erhalten; bitte den Kalender aktualisieren.");
    // Only the edited event is in the file. The server's copy was in the reading but is not added,
    // so it has to come with a later refresh.
    EXPECT_EQ(calendar(), Json{edited});
}

}  // namespace
}  // namespace quill::calendar_remote
