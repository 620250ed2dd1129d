// The invitation actions through app_request as the window calls them, against Dovecot (the
// invitation mail), the aiosmtpd sink (the REPLY to the organizer) and Radicale (CalDAV targets,
// reached as kalender.test): answering into the local calendar, the guards that stop before
// anything is sent, a newer stored version, a cancelled occurrence, the target list with a
// read-only and an unreachable calendar, a CalDAV target brought up to date before each change,
// a respond repeated after its save failed, and Outlook's requests in Windows zone names taken
// over and answered. The sink holds the pinned ports, so this
// executable runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/operation_router.hpp"
#include "calendar/caldav.hpp"
#include "calendar/calendar_file.hpp"
#include "invitations/invitation_actions.hpp"
#include "platform/mime/mime.hpp"
#include "profile/account_id.hpp"
#include "profile/files.hpp"
#include "support/caldav_seams.hpp"
#include "support/command_harness.hpp"
#include "support/dovecot_peer.hpp"
#include "support/invitation_mail.hpp"
#include "support/net.hpp"
#include "support/radicale_peer.hpp"
#include "support/smtp_sink.hpp"

QUILL_TEST_PRIVATE_NETWORK();

namespace quill::test {
namespace {

namespace fs = std::filesystem;
namespace mime = platform::mime;
using app::Answer;
using nlohmann::json;

// The same user exists on all three peers. On Radicale the address is also the owner part of the
// collection paths.
const std::string kUser = "alice@example.test";
const std::string kPassword = "alice-secret";

constexpr const char* kChanged = "Die Einladung hat sich geändert. Bitte neu öffnen.";

// Alice's address is written with capitals, unlike the account's, so she is recognised as an
// attendee only if case is ignored. Without her line, the account is not invited at all.
std::string people(bool with_alice = true) {
    std::string lines = "ORGANIZER;CN=Eva:mailto:eva@example.test\r\n";
    if (with_alice)
        lines += "ATTENDEE;CN=Alice;PARTSTAT=NEEDS-ACTION:mailto:Alice@Example.test\r\n";
    return lines + "ATTENDEE;CN=Bob:mailto:bob@example.test\r\n";
}

// One mail with one calendar part of that method.
std::string invitation(const std::string& method, const std::string& events,
                       const std::string& message_id) {
    // The method is given twice, as a parameter of the content type and inside the calendar
    // itself. Base64 carries the umlauts and the CRLF line ends through the mail unchanged.
    return mail_message("Einladung",
                        mime_entity({"Content-Type: text/calendar; charset=utf-8; method=" + method,
                                     "Content-Transfer-Encoding: base64"},
                                    base64_lines(ics_calendar(method, events))),
                        message_id);
}

platform::net::Resolver to_loopback() {
    return
        [](const std::string&, std::uint16_t port) -> Result<std::vector<platform::net::Endpoint>> {
            return std::vector<platform::net::Endpoint>{
                platform::net::endpoint_from_literal("127.0.0.1", port).value()};
        };
}

// Real file calls; while `fail_writes` is set, no file can be opened for writing.
class SwitchableFiles : public files::FileSystem {
  public:
    // Atomic, so that a test can flip it whichever thread does the saving.
    std::atomic<bool> fail_writes{false};

    bool create_directories(const fs::path& d) override { return real().create_directories(d); }
    // -1 is reported as a failed open, before the real file is touched: what was stored earlier
    // stays as it is. Reads and the other calls go on working meanwhile.
    int open_for_writing(const fs::path& f) override {
        return fail_writes ? -1 : real().open_for_writing(f);
    }
    long write(int fd, const char* d, std::size_t n) override { return real().write(fd, d, n); }
    bool flush(int fd) override { return real().flush(fd); }
    void close(int fd) override { real().close(fd); }
    bool exists(const fs::path& f) override { return real().exists(f); }
    bool remove(const fs::path& f) override { return real().remove(f); }
    bool rename(const fs::path& a, const fs::path& b) override { return real().rename(a, b); }
    void flush_directory(const fs::path& d) override { real().flush_directory(d); }
    files::FileRead read(const fs::path& f) override { return real().read(f); }

  private:
    static files::FileSystem& real() { return files::system_files(); }
};

// The three peers start once and serve all tests of the suite, so mails, events and collections of
// earlier tests are still there. Tests keep apart by event UIDs and collection names of their own
// and by the number of mails counted at their start. Seams, probe cache and command harness are
// new for each test.
class InvitationActionsPeers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto ca = TestCa::shared();
        ASSERT_TRUE(ca.ok()) << ca.error();
        const std::vector<PeerUser> users{{kUser, kPassword}};
        auto sink = SmtpSink::start({.users = users});
        ASSERT_TRUE(sink.ok()) << sink.error();
        // The static pointers own the peers from here on; TearDownTestSuite deletes them. If a
        // later peer fails to start, the ones before it are still cleaned up and the rest stay
        // null.
        sink_ = std::move(sink).value().release();
        auto dovecot = DovecotPeer::start({.users = users});
        ASSERT_TRUE(dovecot.ok()) << dovecot.error();
        dovecot_ = std::move(dovecot).value().release();
        auto cert = calendar_host_certificate(**ca);
        ASSERT_TRUE(cert.ok()) << cert.error();
        auto dav = RadicalePeer::start({.users = users,
                                        .ca = *ca,
                                        .certificate = *cert,
                                        .rights = test::kRightsReadOnlyHolidays});
        ASSERT_TRUE(dav.ok()) << dav.error();
        dav_ = std::move(dav).value().release();
        // The holiday calendar is created once for the suite; the rights given above make it
        // read-only. calendar() relies on this and does not create it again.
        ASSERT_TRUE(dav_->add_calendar(kUser, "feiertage", "Feiertage").ok());
    }
    static void TearDownTestSuite() {
        delete dav_;
        delete dovecot_;
        delete sink_;
        dav_ = nullptr;
        dovecot_ = nullptr;
        sink_ = nullptr;
    }

    void SetUp() override {
        // Radicale is started last, so a pointer that is set here means that the sink and Dovecot
        // run as well. Without this check, a failed start would end in a null pointer below.
        ASSERT_NE(dav_, nullptr);
        world_ = calendar_seams(dav_->ca(), dav_->port());
        // The cache belongs to this test's fixture object, so what one test learned about a
        // calendar does not save another test its request.
        world_.seams.probe_cache = &probes_;
        auto before = sink_->messages();
        ASSERT_TRUE(before) << before.error();
        // The sink keeps the mails of earlier tests. This count is where new_mails() starts and
        // what the waits add to.
        mails_before_ = before->size();

        invitation_actions::InvitationSeams seams;
        const std::string ca = dovecot_->ca_file().string();
        seams.mail.mail.imap = seams_for(*dovecot_);
        seams.mail.mail.smtp.resolver = to_loopback();
        seams.mail.mail.smtp.tls.extra_root_file = ca;
        seams.caldav = world_.seams;
        // Calendar files are written through files_, which lets a test make just the saving fail
        // while mail and network keep working.
        seams.calendar_files = &files_;
        operation_router::Services services = operation_router::default_services();
        // As the program wires it, with the seams: the action's payload is the inner "payload".
        services.invitations = [seams](const app::AppState& state, std::string_view, json payload) {
            // A call without the inner object passes null on to the action. The seams are captured
            // as a copy, because the variable ends with SetUp.
            json inner =
                payload.is_object() && payload.contains("payload") ? payload["payload"] : json();
            return invitation_actions::run_invitation_action(state, inner, seams);
        };
        // Loading and expanding the calendar go through the same CalDAV seams as the invitation
        // actions, so both speak to the test's Radicale and not to a real network.
        services.calendar = [this](const app::AppState& state, std::string_view operation,
                                   json payload) {
            return calendar_file::calendar_operation(state, operation, std::move(payload),
                                                     world_.seams);
        };
        app::CommandBodies bodies = app::default_command_bodies();
        // Replaces the default bodies of the core commands by ones that use the services above;
        // the harness gets the result before any profile is unlocked.
        operation_router::register_core_commands(bodies, services);
        h_.use(std::move(bodies));
        account_ = account_of(*dovecot_);
        account_id_ = app_store::account_id_for_email(account_.email);
    }

    // The profile with Alice's account and these calendar sources, unlocked.
    void profile(const std::vector<caldav::Source>& sources = {}) {
        // Holds fatal assertions, and those leave just this function. Callers therefore wrap it in
        // ASSERT_NO_FATAL_FAILURE, or the test would go on without an unlocked profile.
        records::Data data;
        data.accounts[account_id_] = account_;
        data.account = account_;
        data.calendars = sources;
        ASSERT_TRUE(h_.write_profile(data).ok());
        auto unlocked = h_.unlock();
        ASSERT_TRUE(unlocked) << (unlocked ? "" : unlocked.error());
    }

    // A collection of this test's own on Radicale and its source in the profile's form.
    caldav::Source calendar(const std::string& name, const std::string& display,
                            const std::string& username = kUser) {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The test's name goes in front, since Radicale is shared: "main" in two tests gives two
        // collections, and events saved by one do not appear in the other.
        const std::string collection = name == "feiertage" ? name : test + "-" + name;
        if (name != "feiertage") {
            EXPECT_TRUE(dav_->add_calendar(kUser, collection, display).ok());
        }
        // The path lies under Alice's name and the password is hers, whatever user name is given.
        // Another name thus changes what the source says about its owner, not where it points.
        caldav::Source s = calendar_source(RadicalePeer::calendar_path(kUser, collection), "caldav",
                                           username, kPassword);
        // The name in the profile differs from the one on the server, so an expected answer such
        // as "Kalender (Profil)" shows which of the two was used.
        s.name = display + " (Profil)";
        return s;
    }

    // Delivers the mail into INBOX; the interface's message id.
    std::string deliver(const std::string& rfc822) {
        auto uid = dovecot_->add_message(kUser, "INBOX", rfc822);
        EXPECT_TRUE(uid) << (uid ? "" : uid.error());
        auto status = dovecot_->doveadm(
            {"-f", "json", "mailbox", "status", "-u", kUser, "uidvalidity", "INBOX"});
        EXPECT_TRUE(status) << (status ? "" : status.error());
        const std::string validity = json::parse(status->out).at(0).at("uidvalidity");
        // UIDVALIDITY and UID joined by a colon, for example "1741:3"; the actions take this as
        // "id" together with the folder.
        return validity + ":" + std::to_string(uid ? *uid : 0);
    }

    Answer act(json payload) {
        // The account id goes beside the payload and not into it, as the window sends it; the
        // service set up in SetUp takes the inner part out again.
        return h_.app("invitation_action",
                      {{"accountId", account_id_}, {"payload", std::move(payload)}});
    }
    json ok(json payload) {
        Answer a = act(payload);
        // The Radicale log is printed with a failure, since a refused save is often explained
        // there and not in the answer.
        EXPECT_EQ(a.kind, Answer::Kind::value) << payload.dump() << ": " << a.text << "\n"
                                               << dav_->log();
        return a.value;
    }
    std::string refused(json payload) {
        Answer a = act(payload);
        EXPECT_EQ(a.kind, Answer::Kind::rejection) << payload.dump() << ": " << a.value.dump();
        return a.text;
    }

    // Reads the calendar through the window's own command, so the tests see what a user would get
    // after a save.
    json stored_calendar() {
        Answer a = h_.app("calendar_load", json::object());
        EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;
        return a.value;
    }
    std::vector<SmtpMessage> new_mails() {
        auto all = sink_->messages();
        EXPECT_TRUE(all) << all.error();
        if (!all) return {};
        // Skips the mails that were there at the start of the test. It does not wait: a test that
        // expects mail calls wait_for_messages first, and one that expects none sleeps for a
        // moment.
        return {all->begin() + static_cast<std::ptrdiff_t>(mails_before_), all->end()};
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        // The HTTP methods in the order in which they were sent, for the checks that a REPORT
        // comes before a PUT.
        for (const auto& s : *world_.sent) out.push_back(s.method);
        return out;
    }

    static SmtpSink* sink_;
    static DovecotPeer* dovecot_;
    static RadicalePeer* dav_;
    // The order matters at the end: h_ holds services that point to files_ and to this fixture,
    // and world_ points to probes_. h_ is declared after them and so is destroyed first.
    CalendarSeams world_;
    caldav::ProbeCache probes_;
    SwitchableFiles files_;
    CommandHarness h_;
    records::AccountConfig account_;
    std::string account_id_;
    std::size_t mails_before_ = 0;
};

SmtpSink* InvitationActionsPeers::sink_ = nullptr;
DovecotPeer* InvitationActionsPeers::dovecot_ = nullptr;
RadicalePeer* InvitationActionsPeers::dav_ = nullptr;

// Index 0 fits, since each test mail holds a single event. Tests take this as a valid request and
// change one field at a time; for an import they pass an empty response and key and replace the
// operation.
json respond(const std::string& id, const std::string& uid, const std::string& response,
             const std::string& key) {
    return json{
        {"operation", "respond"}, {"folder", "INBOX"},    {"id", id}, {"index", 0}, {"uid", uid},
        {"response", response},   {"idempotencyKey", key}};
}

TEST_F(InvitationActionsPeers, AcceptedIntoTheLocalCalendarAnswersTheOrganizerOnce) {
    ASSERT_NO_FATAL_FAILURE(profile());
    // A long location, so that the REPLY has lines to fold.
    const std::string uid = "projektstart-2024@example.test";
    const std::string id = deliver(invitation(
        "REQUEST",
        ics_event(uid, "Projektstart",
                  people() + "LOCATION:Großer Besprechungsraum im dritten Stock\\, Gebäude "
                             "Nord\\, neben der Küche mit Blick auf den Hof\r\nSEQUENCE:1\r\n"),
        "accept@example.test"));

    // The whole object is compared, so an additional field would fail as well. With no calendar
    // source in the profile, the target is the local calendar.
    EXPECT_EQ(ok(respond(id, uid, "ACCEPTED", "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a01")),
              (json{{"saved", true},
                    {"responded", true},
                    {"calendarId", "local"},
                    {"calendarName", "Quillmarch-Kalender (ohne CalDAV)"}}));

    // Waits until the mail has arrived, and the count below then makes sure that it is exactly
    // one.
    auto got = sink_->wait_for_messages(mails_before_ + 1);
    ASSERT_TRUE(got) << got.error();
    const std::vector<SmtpMessage> mails = new_mails();
    ASSERT_EQ(mails.size(), 1u);
    // The organizer is the one recipient; Bob, the other attendee, gets nothing.
    EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"eva@example.test"});
    // The parts taken out below are borrowed from this object, so it has to live until the last of
    // them has been read.
    auto message = mime::parse_message(mails[0].data);
    ASSERT_TRUE(message);
    GMimeObject* top = GMIME_OBJECT(message.get());
    EXPECT_EQ(mime::header_value(top, "Subject").value_or(""), "Zusage: Projektstart");
    EXPECT_EQ(mime::header_value(top, "To").value_or(""), "eva@example.test");
    GMimeObject* root = g_mime_message_get_mime_part(message.get());
    ASSERT_EQ(mime::mime_type(root), "multipart/mixed");
    ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(root)), 2);
    GMimeObject* text = g_mime_multipart_get_part(GMIME_MULTIPART(root), 0);
    EXPECT_EQ(mime::mime_type(text), "text/plain");
    EXPECT_EQ(mime::strict_content(text).value_or(""), "Zusage von Alice.");
    GMimeObject* reply = g_mime_multipart_get_part(GMIME_MULTIPART(root), 1);
    EXPECT_EQ(mime::mime_type(reply), "text/calendar");
    EXPECT_EQ(mime::content_type_parameter(reply, "method").value_or(""), "REPLY");
    EXPECT_EQ(mime::content_type_parameter(reply, "charset").value_or(""), "utf-8");
    EXPECT_EQ(mime::disposition_parameter(reply, "filename").value_or(""), "Antwort.ics");

    const std::string ics = mime::strict_content(reply).value_or("");
    EXPECT_TRUE(ics.starts_with("BEGIN:VCALENDAR\r\n")) << ics;
    // The line breaks on both sides make sure that the property fills a line of its own and is not
    // just part of another one.
    EXPECT_NE(ics.find("\r\nMETHOD:REPLY\r\n"), std::string::npos) << ics;
    EXPECT_NE(ics.find("\r\nUID:" + uid + "\r\n"), std::string::npos) << ics;
    EXPECT_NE(ics.find("\r\nORGANIZER:mailto:eva@example.test\r\n"), std::string::npos) << ics;
    bool folded = false;
    std::string unfolded;
    // Goes through the raw lines and undoes the folding. A line that starts with a space continues
    // the one before it and loses that space: "LOCATION:Gro" and " ßer" give "LOCATION:Großer".
    // Other lines begin a new entry with "\n" in front, so that the searches below can match a
    // whole line.
    for (std::size_t at = 0; at < ics.size();) {
        const std::size_t end = ics.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "every line ends in CRLF";
        const std::string line = ics.substr(at, end - at);
        // size() counts bytes, so an umlaut weighs two. The space at the start of a continued line
        // is counted as well.
        EXPECT_LE(line.size(), 73u) << line;
        if (line.starts_with(" ")) {
            folded = true;
            unfolded += line.substr(1);
        } else {
            unfolded += "\n" + line;
        }
        // Steps over CR and LF.
        at = end + 2;
    }
    EXPECT_TRUE(folded) << ics;
    // The address is in lower case although the invitation has capitals, and the name and the old
    // PARTSTAT are gone. The breaks on both sides leave no room for further parameters.
    EXPECT_NE(unfolded.find("\nATTENDEE;PARTSTAT=ACCEPTED;RSVP=FALSE:mailto:alice@example.test\n"),
              std::string::npos)
        << unfolded;
    // Searched in the unfolded text, as a fold may fall in the middle of this phrase.
    EXPECT_NE(unfolded.find("Gebäude Nord\\, neben der Küche"), std::string::npos) << unfolded;

    // The sent copy, as the preference asks by default.
    auto sent = dovecot_->messages(kUser, "Sent");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_FALSE(sent->empty());

    const json events = stored_calendar();
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["uid"], uid);
    EXPECT_EQ(events[0]["response"], "ACCEPTED");
    EXPECT_EQ(events[0]["cancelled"], false);
    // Start and zone come from ics_event and stay local time with a zone name; they are not turned
    // into UTC.
    EXPECT_EQ(events[0]["start"], "2024-03-18T10:00");
    EXPECT_EQ(events[0]["timezone"], "Europe/Berlin");
    EXPECT_EQ(events[0]["sequence"], 1);
    // A sourceId would tie the event to a CalDAV calendar, and a local one has none.
    EXPECT_FALSE(events[0].contains("sourceId"));
}

TEST_F(InvitationActionsPeers, DeclinedIsAnAbsageAndAnUnknownAnswerSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(profile());
    const std::string uid = "absage-1@example.test";
    const std::string id =
        deliver(invitation("REQUEST", ics_event(uid, "Klausur", people()), "absage@example.test"));

    // A known answer in the wrong case, a valid PARTSTAT that is no answer, and the German word
    // from the subject: the answer is compared exactly.
    for (const char* bad : {"accepted", "NEEDS-ACTION", "Zusage"})
        EXPECT_EQ(refused(respond(id, uid, bad, "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a02")),
                  "Ungültige Antwort.")
            << bad;
    json missing = respond(id, uid, "", "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a02");
    // A field that is absent gets a message of its own, different from that for a value not known.
    missing.erase("response");
    EXPECT_EQ(refused(missing), "Antwort fehlt.");
    EXPECT_EQ(refused(respond(id, uid, "ACCEPTED", "kein-uuid")), "Ungültige Versandkennung.");
    EXPECT_TRUE(stored_calendar().empty());

    // Uses the key of the refused attempts again. They failed before anything was sent, so the key
    // does not count as used and the mail goes out.
    EXPECT_EQ(ok(respond(id, uid, "DECLINED", "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a02"))["responded"],
              true);
    auto got = sink_->wait_for_messages(mails_before_ + 1);
    ASSERT_TRUE(got) << got.error();
    const std::vector<SmtpMessage> mails = new_mails();
    ASSERT_EQ(mails.size(), 1u) << "the refused answers sent nothing";
    auto message = mime::parse_message(mails[0].data);
    ASSERT_TRUE(message);
    EXPECT_EQ(mime::header_value(GMIME_OBJECT(message.get()), "Subject").value_or(""),
              "Absage: Klausur");
    const json events = stored_calendar();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["response"], "DECLINED");
    // A declined event stays in the calendar with its answer and is marked as cancelled there,
    // although the organizer has not called it off.
    EXPECT_EQ(events[0]["cancelled"], true);
}

TEST_F(InvitationActionsPeers, TheGuardsStopBeforeAnythingIsSentOrSaved) {
    ASSERT_NO_FATAL_FAILURE(profile());
    const std::string uid = "waechter-1@example.test";
    const std::string id =
        deliver(invitation("REQUEST", ics_event(uid, "Wächter", people()), "guard@example.test"));
    // Built without Alice's ATTENDEE line, so the account has no one to answer for.
    const std::string stranger =
        deliver(invitation("REQUEST", ics_event("fremd-1@example.test", "Fremd", people(false)),
                           "fremd@example.test"));
    // An event that changes one occurrence and all later ones. Such a change is refused for each
    // of the three operations, whichever is asked for.
    const std::string series = deliver(invitation(
        "REQUEST",
        ics_event(
            "reihe-1@example.test", "Folgende",
            people() + "RECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20240325T100000\r\n"),
        "range@example.test"));
    // One key serves all the attempts, as each of them must stop before the sending. The answer at
    // the end of the test uses it too and goes through.
    const std::string key = "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a03";

    // Text, a negative number, a fraction type and null: the index must be a whole number from 0
    // upwards, and even 1.0 is refused.
    for (const json& index : {json("0"), json(-1), json(1.0), json()}) {
        json p = respond(id, uid, "ACCEPTED", key);
        p["index"] = index;
        EXPECT_EQ(refused(p), "Einladung fehlt.") << index.dump();
    }
    json past = respond(id, uid, "ACCEPTED", key);
    // A valid number, but the mail has one event and so just index 0. This counts as a changed
    // invitation, not as a missing one.
    past["index"] = 1;
    EXPECT_EQ(refused(past), kChanged);
    // The UID must match the event found at that index. A wrong type or null is treated like a
    // foreign UID.
    for (const json& other : {json("anders@example.test"), json(7), json()}) {
        json p = respond(id, uid, "ACCEPTED", key);
        p["uid"] = other;
        EXPECT_EQ(refused(p), kChanged) << other.dump();
    }
    for (const char* operation : {"import", "cancel", "respond"}) {
        json p = respond(series, "reihe-1@example.test", "ACCEPTED", key);
        p["operation"] = operation;
        EXPECT_EQ(refused(p),
                  "Änderungen dieser und aller folgenden Wiederholungen bitte beim Organisator als "
                  "neue Serie anfordern.")
            << operation;
    }
    EXPECT_EQ(refused(respond(stranger, "fremd-1@example.test", "ACCEPTED", key)),
              "Deine Absenderadresse ist nicht als Teilnehmer dieser Einladung eingetragen.");
    json unknown = respond(id, uid, "ACCEPTED", key);
    // Copied before the operation is changed, so it is still a complete request of its own.
    json cancel_request = unknown;
    unknown["operation"] = "annehmen";
    EXPECT_EQ(refused(unknown), "Unbekannte Einladungsaktion.");
    // "cancel" is a known operation, but this mail is a REQUEST; it is accepted for a cancellation
    // by the organizer.
    cancel_request["operation"] = "cancel";
    EXPECT_EQ(refused(cancel_request), "Unbekannte Einladungsaktion.");
    // A cancellation cannot be answered: neither "Zusage" nor "Absage" goes out for it.
    const std::string called_off = deliver(invitation(
        "CANCEL", ics_event(uid, "Wächter", people() + "STATUS:CANCELLED\r\nSEQUENCE:1\r\n"),
        "guard-cancel@example.test"));
    // The right UID and a valid answer, so what stops these requests is the method of the mail.
    for (const char* response : {"ACCEPTED", "DECLINED"})
        EXPECT_EQ(refused(respond(called_off, uid, response, key)),
                  "Eine Absage des Organisators kann nicht beantwortet werden. Bitte die Absage "
                  "im Kalender übernehmen.")
            << response;
    json elsewhere = respond(id, uid, "ACCEPTED", key);
    elsewhere["calendarId"] = "nirgendwo";
    EXPECT_EQ(refused(elsewhere),
              "Der gewählte Kalender ist nicht mehr verfügbar oder schreibgeschützt.");

    // That nothing arrives cannot be waited for, so the sink gets 300 milliseconds in which a
    // wrongly sent mail would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(new_mails().empty());
    EXPECT_TRUE(stored_calendar().empty());

    // The same payload with the guards passed goes through; an empty calendarId is none.
    json fine = respond(id, uid, "TENTATIVE", key);
    fine["calendarId"] = "";
    EXPECT_EQ(ok(fine)["calendarId"], "local");
}

TEST_F(InvitationActionsPeers, ANewerStoredVersionStopsTheReplyBeforeItGoesOut) {
    ASSERT_NO_FATAL_FAILURE(profile());
    const std::string uid = "stand-1@example.test";
    // Both mails have the same UID and differ in SEQUENCE, 3 and 2. The higher one is stored
    // first.
    const std::string newer = deliver(invitation(
        "REQUEST", ics_event(uid, "Stand 3", people() + "SEQUENCE:3\r\n"), "stand3@example.test"));
    const std::string older = deliver(invitation(
        "REQUEST", ics_event(uid, "Stand 2", people() + "SEQUENCE:2\r\n"), "stand2@example.test"));
    json take = respond(newer, uid, "", "");
    // Turns the request into an import, which needs neither an answer nor a key: both are empty
    // here.
    take["operation"] = "import";
    EXPECT_EQ(ok(take), (json{{"saved", true},
                              {"responded", false},
                              {"calendarId", "local"},
                              {"calendarName", "Quillmarch-Kalender (ohne CalDAV)"}}));
    const json before = stored_calendar();

    // The comparison with the stored event has to come before the sending. Otherwise the organizer
    // would get an answer to a version that is already out of date.
    EXPECT_EQ(refused(respond(older, uid, "ACCEPTED", "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a04")),
              "Ein neuerer Terminstand ist bereits gespeichert.");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(new_mails().empty());
    // Compares the whole calendar, so that not even a single field of the stored event may have
    // changed.
    EXPECT_EQ(stored_calendar(), before);
    EXPECT_EQ(before[0]["title"], "Stand 3");
}

TEST_F(InvitationActionsPeers, ACancelledOccurrenceBecomesANullOverrideWithoutMail) {
    ASSERT_NO_FATAL_FAILURE(profile());
    const std::string uid = "reihe-2@example.test";
    const std::string series = deliver(invitation(
        "REQUEST", ics_event(uid, "Wöchentlich", people() + "RRULE:FREQ=WEEKLY;COUNT=4\r\n"),
        "reihe@example.test"));
    // The occurrence of 25 March, 10:00 in Berlin, named in UTC.
    std::string cancelled = ics_event(
        uid, "Wöchentlich", people() + "RECURRENCE-ID:20240325T090000Z\r\nSTATUS:CANCELLED\r\n");
    const std::string cancel =
        deliver(invitation("CANCEL", cancelled, "absage-termin@example.test"));

    json payload{
        {"operation", "cancel"}, {"folder", "INBOX"}, {"id", cancel}, {"index", 0}, {"uid", uid}};
    // At this point the series has not been stored, and a cancelled occurrence alone has nothing
    // to be applied to.
    EXPECT_EQ(refused(payload),
              "Der zugehörige Termin fehlt in diesem Kalender. Bitte zuerst die ursprüngliche "
              "Einladung übernehmen.");

    json take{
        {"operation", "import"}, {"folder", "INBOX"}, {"id", series}, {"index", 0}, {"uid", uid}};
    // Stores the series; the very same cancellation is then accepted.
    ok(take);
    EXPECT_EQ(ok(payload), (json{{"cancelled", true},
                                 {"calendarId", "local"},
                                 {"calendarName", "Quillmarch-Kalender (ohne CalDAV)"}}));
    const json events = stored_calendar();
    ASSERT_EQ(events.size(), 1u);
    // The key is the occurrence's local start in the zone of the series, converted from the UTC
    // time in the mail. Null means that the occurrence is left out.
    EXPECT_EQ(events[0]["overrides"], (json{{"2024-03-25T10:00", nullptr}})) << events.dump();
    // Just one date is cancelled, so the series itself must not carry the mark.
    EXPECT_FALSE(events[0].contains("cancelled"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(new_mails().empty());

    // The occurrence is gone from the expansion.
    Answer listed = h_.app("calendar_occurrences", {{"from", "2024-03-01T00:00:00+01:00"},
                                                    {"to", "2024-04-30T00:00:00+02:00"}});
    ASSERT_EQ(listed.kind, Answer::Kind::value) << listed.text;
    EXPECT_EQ(listed.value["events"].size(), 3u) << listed.value.dump();
}

TEST_F(InvitationActionsPeers, TargetsLeaveOutReadOnlyListUnreachableAndPreferKalender) {
    const caldav::Source work = calendar("work", "Arbeit");
    const caldav::Source main = calendar("main", "Kalender");
    const caldav::Source holidays = calendar("feiertage", "Feiertage");
    // A source under another user name, to be told apart from the mailbox's own calendars.
    const caldav::Source bob = calendar("bob", "Bobs", "bob@example.test");
    // Spaces and capitals around the mailbox's own address: the source must still be recognised as
    // belonging to it.
    caldav::Source gone =
        calendar_source("/alice%40example.test/weg/", "caldav", " ALICE@example.test ", kPassword);
    gone.url = "https://weg.test/alice%40example.test/weg/";  // a name nobody resolves
    gone.name = "Weg";
    // The order in the profile differs from the expected one, so the result below must come from
    // the sorting.
    ASSERT_NO_FATAL_FAILURE(profile({bob, work, holidays, gone, main}));

    const json targets = ok({{"operation", "targets"}});
    ASSERT_TRUE(targets["calendars"].is_array()) << targets.dump();
    std::vector<std::string> ids;
    for (const json& t : targets["calendars"]) ids.push_back(t["id"]);
    // The mailbox's own calendars come first, in the order of the profile, then the one under
    // another name, and the local calendar at the end. The holidays are missing because they
    // cannot be written to.
    EXPECT_EQ(ids, (std::vector<std::string>{work.id, gone.id, main.id, bob.id, "local"}));
    const json& listed_gone = targets["calendars"][1];
    // Null and not false: the server did not answer, so it is unknown whether the calendar can be
    // written to, and it stays on the list.
    EXPECT_EQ(listed_gone["writable"], nullptr);
    EXPECT_EQ(listed_gone["primary"], false);
    EXPECT_EQ(listed_gone["mailboxMatch"], true);
    EXPECT_EQ(targets["calendars"][2]["primary"], true);
    EXPECT_EQ(targets["calendars"][2]["name"], "Kalender (Profil)");
    EXPECT_EQ(targets["calendars"][3]["mailboxMatch"], false);
    // The primary calendar is preselected although two others stand before it.
    EXPECT_EQ(targets["selectedId"], main.id);
    EXPECT_EQ(targets["accountEmail"], kUser);
    // One request for each source whose server could be reached.
    const std::vector<std::string> seen = methods();
    // Work, main, holidays and Bob's make four. The source with the unresolvable name fails before
    // a request is sent.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "PROPFIND"), 4)
        << ::testing::PrintToString(seen);
}

TEST_F(InvitationActionsPeers, ACalDavTargetIsBroughtUpToDateBeforeEveryChange) {
    const caldav::Source main = calendar("main", "Kalender");
    ASSERT_NO_FATAL_FAILURE(profile({main}));
    const std::string uid = "caldav-1@example.test";
    const std::string id = deliver(
        invitation("REQUEST", ics_event(uid, "Im Kalender", people()), "caldav@example.test"));
    // The same UID with SEQUENCE 1, so that the cancellation is newer than the stored event.
    const std::string cancel = deliver(invitation(
        "CANCEL", ics_event(uid, "Im Kalender", people() + "STATUS:CANCELLED\r\nSEQUENCE:1\r\n"),
        "caldav-cancel@example.test"));

    // Preselected as the mailbox's primary calendar.
    EXPECT_EQ(ok(respond(id, uid, "ACCEPTED", "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a05")),
              (json{{"saved", true},
                    {"responded", true},
                    {"calendarId", main.id},
                    {"calendarName", "Kalender (Profil)"}}));
    std::vector<std::string> seen = methods();
    const auto report = std::find(seen.begin(), seen.end(), "REPORT");
    const auto put = std::find(seen.begin(), seen.end(), "PUT");
    ASSERT_NE(put, seen.end()) << ::testing::PrintToString(seen);
    // If there were no REPORT at all, the iterator would be the end of the list and not lie before
    // the PUT, so this check covers that case too.
    EXPECT_LT(report, put) << ::testing::PrintToString(seen);
    auto got = sink_->wait_for_messages(mails_before_ + 1);
    ASSERT_TRUE(got) << got.error();

    json stored = stored_calendar();
    ASSERT_EQ(stored.size(), 1u) << stored.dump();
    // The event belongs to the CalDAV source, and its remoteHref is the address on the server that
    // later changes need.
    EXPECT_EQ(stored[0]["sourceId"], main.id);
    EXPECT_EQ(stored[0]["uid"], uid);
    ASSERT_TRUE(stored[0]["remoteHref"].is_string()) << stored.dump();

    // Empties the log of requests, so that the order checked below is that of the cancellation
    // alone.
    world_.sent->clear();
    json payload{
        {"operation", "cancel"}, {"folder", "INBOX"}, {"id", cancel}, {"index", 0}, {"uid", uid},
        {"calendarId", main.id}};
    EXPECT_EQ(ok(payload)["cancelled"], true);
    seen = methods();
    ASSERT_GE(seen.size(), 2u) << ::testing::PrintToString(seen);
    ASSERT_NE(std::find(seen.begin(), seen.end(), "PUT"), seen.end())
        << ::testing::PrintToString(seen);
    EXPECT_LT(std::find(seen.begin(), seen.end(), "REPORT"),
              std::find(seen.begin(), seen.end(), "PUT"))
        << ::testing::PrintToString(seen);
    stored = stored_calendar();
    // The stored event was updated in place: still one event, now with the sequence number of the
    // cancellation.
    ASSERT_EQ(stored.size(), 1u) << stored.dump();
    EXPECT_EQ(stored[0]["sequence"], 1) << stored.dump();
    // The one mail is the answer sent in the first half of the test.
    EXPECT_EQ(new_mails().size(), 1u) << "the cancellation sends nothing";
}

// An Outlook meeting request as Exchange sends it: Windows zone names in its VTIMEZONE and every
// TZID, an exception in Outlook's own custom zone.
std::string outlook_request(const std::string& uid, const std::string& title) {
    // The first excluded time is given in Los Angeles, which is at UTC-7 by then: 02:00 is 09:00
    // UTC and so 10:00 in Berlin, the second date of the series. The second excluded time names a
    // zone for which the calendar has no VTIMEZONE. Its hour would fit the occurrence of 1 April,
    // so a zone that was merely ignored would show up as an additional exception.
    return "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\n"
           "BEGIN:STANDARD\r\nDTSTART:16011028T030000\r\n"
           "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0200\r\n"
           "TZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
           "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\n"
           "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nTZOFFSETFROM:+0100\r\n"
           "TZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
           "BEGIN:VEVENT\r\n" +
           people() + "UID:" + uid + "\r\nSUMMARY;LANGUAGE=de-DE:" + title +
           "\r\nDTSTART;TZID=W. Europe Standard Time:20240318T100000\r\n"
           "DTEND;TZID=W. Europe Standard Time:20240318T110000\r\n"
           "RRULE:FREQ=WEEKLY;COUNT=4;BYDAY=MO\r\n"
           // 02:00 in Los Angeles is 10:00 in Berlin on 25 March 2024
           "EXDATE;TZID=Pacific Standard Time:20240325T020000\r\n"
           "EXDATE;TZID=Customized Time Zone:20240401T100000\r\n"
           "DTSTAMP:20240311T083000Z\r\nSEQUENCE:0\r\n"
           "X-MICROSOFT-CDO-ALLDAYEVENT:FALSE\r\nEND:VEVENT\r\n";
}

TEST_F(InvitationActionsPeers, AnOutlookRequestInWindowsZonesIsTakenOverAndAnswered) {
    const caldav::Source main = calendar("main", "Kalender");
    ASSERT_NO_FATAL_FAILURE(profile({main}));
    // Three mails with UIDs of their own, one for each way into the calendar: answered into
    // CalDAV, declined into the local calendar, and imported without an answer.
    const std::string accepted_uid = "040000008200E00074C5B7101A82E00800000000A1";
    const std::string declined_uid = "040000008200E00074C5B7101A82E00800000000A2";
    const std::string imported_uid = "040000008200E00074C5B7101A82E00800000000A3";
    const std::string accepted = deliver(invitation(
        "REQUEST", outlook_request(accepted_uid, "Jour fixe"), "outlook-1@example.test"));
    const std::string declined = deliver(
        invitation("REQUEST", outlook_request(declined_uid, "Review"), "outlook-2@example.test"));
    const std::string imported = deliver(
        invitation("REQUEST", outlook_request(imported_uid, "Planung"), "outlook-3@example.test"));

    EXPECT_EQ(
        ok(respond(accepted, accepted_uid, "ACCEPTED", "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a07"))
            .value("calendarId", ""),
        main.id);
    json to_local =
        respond(declined, declined_uid, "DECLINED", "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a08");
    // Has to be named, since the primary CalDAV calendar would be preselected otherwise.
    to_local["calendarId"] = "local";
    EXPECT_EQ(ok(to_local).value("responded", false), true);
    json take = respond(imported, imported_uid, "", "");
    take["operation"] = "import";
    take["calendarId"] = "local";
    EXPECT_EQ(ok(take).value("saved", false), true);

    // Two and not three, because the import sends nothing.
    auto got = sink_->wait_for_messages(mails_before_ + 2);
    ASSERT_TRUE(got) << got.error();
    const std::vector<SmtpMessage> mails = new_mails();
    ASSERT_EQ(mails.size(), 2u);
    std::vector<std::string> subjects;
    for (const SmtpMessage& mail : mails) {
        auto message = mime::parse_message(mail.data);
        ASSERT_TRUE(message);
        subjects.push_back(mime::header_value(GMIME_OBJECT(message.get()), "Subject").value_or(""));
        GMimeObject* root = g_mime_message_get_mime_part(message.get());
        ASSERT_EQ(mime::mime_type(root), "multipart/mixed");
        const std::string ics =
            mime::strict_content(g_mime_multipart_get_part(GMIME_MULTIPART(root), 1)).value_or("");
        // The answer must name the zone by its IANA name and keep the local hour. No Windows name
        // may be left anywhere in it, as the next check makes sure.
        EXPECT_NE(ics.find("\r\nDTSTART;TZID=Europe/Berlin:20240318T100000\r\n"), std::string::npos)
            << ics;
        EXPECT_EQ(ics.find("Standard Time"), std::string::npos) << ics;
    }
    // The mails are in the order in which the answers were given.
    EXPECT_EQ(subjects, (std::vector<std::string>{"Zusage: Jour fixe", "Absage: Review"}));

    // Stored under IANA names only; the exception in Outlook's custom zone is dropped, the one
    // in Los Angeles names its occurrence. The CalDAV copy was read back from Radicale.
    const json events = stored_calendar();
    ASSERT_EQ(events.size(), 3u) << events.dump();
    for (const json& event : events) {
        SCOPED_TRACE(event.dump());
        EXPECT_EQ(event["timezone"], "Europe/Berlin");
        EXPECT_EQ(event["start"], "2024-03-18T10:00");
        // One entry is left of the two in the request, converted to the zone of the series.
        EXPECT_EQ(event["exdates"], json::array({"2024-03-25T10:00"}));
        const std::string uid = event["uid"];
        // The events are told apart by UID, as the test does not rely on the order in which they
        // are stored.
        if (uid == accepted_uid) {
            // read back from Radicale, whose copy it is
            EXPECT_EQ(event.value("sourceId", ""), main.id);
            EXPECT_TRUE(event.value("remoteHref", json()).is_string());
        } else if (uid == declined_uid) {
            EXPECT_EQ(event.value("response", ""), "DECLINED");
            EXPECT_EQ(event.value("cancelled", false), true);
        } else {
            EXPECT_EQ(uid, imported_uid);
            // Taking an event over is not an answer, so none is recorded.
            EXPECT_FALSE(event.contains("response"));
        }
    }
}

TEST_F(InvitationActionsPeers, ARespondRepeatedAfterAFailedSaveSavesWithoutASecondMail) {
    ASSERT_NO_FATAL_FAILURE(profile());
    const std::string uid = "wieder-1@example.test";
    const std::string id =
        deliver(invitation("REQUEST", ics_event(uid, "Nochmal", people()), "wieder@example.test"));
    // Kept in a variable, because the repeated request must be the same, key included: by the key
    // the second attempt is known to have been sent already.
    const json payload = respond(id, uid, "ACCEPTED", "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a06");

    // From here on the calendar cannot be saved. The mail is not affected, as it does not go
    // through these file calls.
    files_.fail_writes = true;
    EXPECT_EQ(refused(payload), "Die Datei konnte nicht geschrieben werden.");
    files_.fail_writes = false;
    // The request was refused, yet the answer reached the organizer: the mail goes out before the
    // calendar is saved.
    auto got = sink_->wait_for_messages(mails_before_ + 1);
    ASSERT_TRUE(got) << got.error();
    // Nothing was stored, so the event found at the end comes from the second attempt.
    EXPECT_TRUE(stored_calendar().empty());

    // The repeated request makes up for the save and reports success without sending again.
    EXPECT_EQ(ok(payload)["saved"], true);
    // Leaves time for a second mail to arrive, which the count below would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(new_mails().size(), 1u);
    const json events = stored_calendar();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["response"], "ACCEPTED");
}

}  // namespace
}  // namespace quill::test
