// Invitations as they arrive, read through the commands as the window calls them against
// Dovecot: an iMIP request with its calendar part and the same .ics attached, a winmail.dat with
// an Outlook meeting request and an .ics inside, and a forwarded mail with an Outlook .msg item.
// The opened message carries the data of each invitation card.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/operation_router.hpp"
#include "mail/mail_request.hpp"
#include "profile/account_id.hpp"
#include "support/command_harness.hpp"
#include "support/dovecot_peer.hpp"
#include "support/invitation_mail.hpp"

namespace quill::mail {
namespace {

using app::Answer;
using nlohmann::json;
using namespace test;

// The same calendar bytes go in twice, once as the text/calendar alternative and once as
// invite.ics. The test expects a single card from this mail, so it covers the folding of
// duplicates as well as the parsing. The multiparts are nested and need different boundaries,
// "outer" and "inner", or the inner delimiter would cut the outer part short.
std::string imip_request() {
    // The doubled backslash puts \, into the calendar text, which is how iCalendar escapes a comma
    // inside a value. The card must show it unescaped, as "Raum 4, 2. Stock".
    const std::string ics = ics_calendar(
        "REQUEST",
        ics_event("projektstart-2024@example.test", "Projektstart",
                  "LOCATION:Raum 4\\, 2. Stock\r\n"
                  "ORGANIZER;CN=Eva Organisator:mailto:eva@example.test\r\n"
                  "ATTENDEE;CN=Alice;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:alice@example.test\r\n"
                  "SEQUENCE:0\r\n"));
    return mail_message(
        "Einladung: Projektstart",
        mime_multipart(
            "mixed", "outer",
            {mime_multipart(
                 "alternative", "inner",
                 {mime_entity({"Content-Type: text/plain; charset=utf-8"},
                              "Du bist zum Projektstart eingeladen.\r\n"),
                  mime_entity({"Content-Type: text/calendar; charset=utf-8; method=REQUEST",
                               "Content-Transfer-Encoding: base64"},
                              base64_lines(ics))}),
             mime_entity({"Content-Type: application/ics; name=\"invite.ics\"",
                          "Content-Disposition: attachment; filename=\"invite.ics\"",
                          "Content-Transfer-Encoding: base64"},
                         base64_lines(ics))}),
        "imip@example.test");
}

// One attachment yields two invitations: the meeting request held in winmail.dat itself and a
// published event in the invite.ics packed inside it. The meeting title "Quartalsplanung Q2"
// differs from the mail subject "Quartalsplanung", so a card that took its title from the subject
// would fail the test.
std::string winmail_request() {
    const std::string inner = ics_calendar("PUBLISH", ics_event("agenda-1", "Agenda-Termin"));
    return mail_message(
        "Quartalsplanung",
        mime_multipart("mixed", "tnef",
                       {mime_entity({"Content-Type: text/plain; charset=iso-8859-1"},
                                    "Bitte die Planung ansehen.\r\n"),
                        mime_entity({"Content-Type: application/ms-tnef; name=\"winmail.dat\"",
                                     "Content-Disposition: attachment; filename=\"winmail.dat\"",
                                     "Content-Transfer-Encoding: base64"},
                                    base64_lines(tnef_meeting_request("Quartalsplanung Q2",
                                                                      {{"invite.ics", inner}})))}),
        "tnef@example.test");
}

// The .msg item sits two mails deep: the outer mail carries Einladung.eml, and that mail carries
// Planung.msg. Finding it means descending into the attached mail and then into its attachment.
std::string forwarded_msg() {
    const std::string inner = mail_message(
        "Einladung als Outlook-Element",
        mime_multipart("mixed", "msg",
                       {mime_entity({"Content-Type: text/plain"}, "Siehe Anhang.\r\n"),
                        mime_entity({"Content-Type: application/vnd.ms-outlook",
                                     "Content-Disposition: attachment; filename=\"Planung.msg\"",
                                     "Content-Transfer-Encoding: base64"},
                                    base64_lines(msg_meeting_request()))}),
        "inner@example.test");
    // The inner mail is inserted as plain text without base64, since MIME allows only the 7bit,
    // 8bit and binary encodings for message/rfc822. Its boundary "msg" therefore stands readable
    // inside this mail and must differ from "fwd".
    return mail_message(
        "WG: Einladung",
        mime_multipart("mixed", "fwd",
                       {mime_entity({"Content-Type: text/plain"}, "Zur Info.\r\n"),
                        mime_entity({"Content-Type: message/rfc822",
                                     "Content-Disposition: attachment; filename=\"Einladung.eml\""},
                                    inner)}),
        "fwd@example.test");
}

class InvitationsDovecot : public ::testing::Test {
  protected:
    // A fatal assertion only leaves SetUp, but googletest then skips the test body, so the test
    // never runs with a null dovecot_ or a locked profile.
    void SetUp() override {
        auto dovecot = DovecotPeer::start({});
        ASSERT_TRUE(dovecot.ok()) << dovecot.error();
        dovecot_ = std::move(dovecot).value();

        // Captured by value below, because the handler is called long after this local has gone
        // out of scope.
        const platform::imap::ConnectSeams imap = seams_for(*dovecot_);
        operation_router::Services services = operation_router::default_services();
        // Only the mail handler is swapped, and it still ends in the real handle_mail_request.
        // Just the IMAP connection is pointed at the test server; the other services keep their
        // defaults.
        services.handle_mail_request = [imap](const app::AppState& state,
                                              std::string_view operation, json payload) {
            MailSeams seams;
            seams.imap = imap;
            return handle_mail_request(state, operation, std::move(payload),
                                       RequestSeams{.account = {}, .mail = seams, .prefetch = {}});
        };
        app::CommandBodies bodies = app::default_command_bodies();
        operation_router::register_core_commands(bodies, services);
        h_.use(std::move(bodies));

        records::AccountConfig account = account_of(*dovecot_);
        // The same id is the key in data.accounts and the accountId that ok() sends, so both have
        // to come from this one value.
        account_id_ = app_store::account_id_for_email(account.email);
        records::Data data;
        data.accounts[account_id_] = account;
        data.account = account;
        ASSERT_TRUE(h_.write_profile(data).ok());
        auto unlocked = h_.unlock();
        ASSERT_TRUE(unlocked) << (unlocked ? "" : unlocked.error());
    }

    // Sends one mail operation through the command and returns its value. EXPECT is used because
    // googletest's fatal assertions need a function returning void; after a failure the caller
    // therefore continues with whatever value came back, and a missing key then throws in at().
    json ok(const std::string& operation, json payload) {
        Answer a = h_.call("mail_request", json{{"accountId", account_id_},
                                                {"operation", operation},
                                                {"payload", std::move(payload)}});
        EXPECT_EQ(a.kind, Answer::Kind::value) << operation << ": " << a.text;
        return a.value;
    }

    // Declared before h_, so it is destroyed after it: members go in reverse order, and the server
    // outlives the harness that talks to it.
    std::unique_ptr<DovecotPeer> dovecot_;
    CommandHarness h_;
    std::string account_id_;
};

TEST_F(InvitationsDovecot, OpenedInvitationsCarryTheirCards) {
    const std::string user = dovecot_->user().name;
    for (const std::string& raw : {imip_request(), winmail_request(), forwarded_msg()}) {
        ASSERT_TRUE(dovecot_->add_message(user, "INBOX", raw));
    }
    json list = ok("list", {{"folder", "INBOX"}});
    ASSERT_EQ(list.at("messages").size(), 3u) << list.dump();
    // Keyed by subject so that the checks don't depend on the order of the list. The three
    // subjects must stay distinct, or one message would overwrite another.
    std::map<std::string, json> calendars;
    for (const json& message : list.at("messages")) {
        EXPECT_FALSE(message.contains("calendar"));  // the list's previews are not scanned
        json opened = ok("get", {{"folder", "INBOX"}, {"id", message.at("id")}});
        calendars[opened.at("subject").get<std::string>()] = opened.at("calendar");
    }

    const json& imip = calendars.at("Einladung: Projektstart");
    EXPECT_EQ(imip.at("issues"), json::array());
    // One card although the calendar is in the mail twice. The size check is fatal because the
    // const operator[] below does not check its index.
    ASSERT_EQ(imip.at("items").size(), 1u) << imip.dump(2);
    const json& card = imip["items"][0];
    // No file name follows, so the card that remains is the one from the body part and not the one
    // from invite.ics.
    EXPECT_EQ(card["source"], "Mailinhalt");
    EXPECT_EQ(card["format"], "ICS");
    EXPECT_EQ(card["kind"], "request");
    EXPECT_EQ(card["method"], "REQUEST");
    EXPECT_EQ(card["uid"], "projektstart-2024@example.test");
    EXPECT_EQ(card["sequence"], 0);
    EXPECT_EQ(card["title"], "Projektstart");
    EXPECT_EQ(card["location"], "Raum 4, 2. Stock");
    EXPECT_EQ(
        card["start"],
        (json{{"value", "2024-03-18T10:00:00"}, {"timezone", "Europe/Berlin"}, {"allDay", false}}));
    EXPECT_EQ(card["end"]["value"], "2024-03-18T11:00:00");
    // The mailto: prefix is gone from the address. ORGANIZER has no PARTSTAT, so its status is
    // empty, while the attendee keeps NEEDS-ACTION.
    EXPECT_EQ(card["organizer"],
              (json{{"address", "eva@example.test"}, {"name", "Eva Organisator"}, {"status", ""}}));
    EXPECT_EQ(
        card["attendees"],
        json::array(
            {{{"address", "alice@example.test"}, {"name", "Alice"}, {"status", "NEEDS-ACTION"}}}));
    EXPECT_EQ(card["warnings"], json::array());

    const json& tnef = calendars.at("Quartalsplanung");
    EXPECT_EQ(tnef.at("issues"), json::array());
    // The order is part of the expectation: the packed invite.ics comes first, then the meeting
    // from winmail.dat itself.
    ASSERT_EQ(tnef.at("items").size(), 2u) << tnef.dump(2);
    EXPECT_EQ(tnef["items"][0]["uid"], "agenda-1");
    EXPECT_EQ(tnef["items"][0]["source"], "Mailinhalt › winmail.dat › invite.ics");
    EXPECT_EQ(tnef["items"][0]["kind"], "publish");
    const json& outlook = tnef["items"][1];
    EXPECT_EQ(outlook["source"], "Mailinhalt › winmail.dat");
    EXPECT_EQ(outlook["format"], "TNEF");
    EXPECT_EQ(outlook["kind"], "request");
    EXPECT_EQ(outlook["title"], "Quartalsplanung Q2");
    EXPECT_EQ(outlook["location"], "Raum 4");
    EXPECT_EQ(outlook["uid"], "01020304");
    // Here the time is in UTC and ends in Z, unlike the ICS card above, whose value is local time
    // with the zone given beside it.
    EXPECT_EQ(outlook["start"],
              (json{{"value", "2024-05-01T08:00:00Z"}, {"timezone", "UTC"}, {"allDay", false}}));
    EXPECT_EQ(outlook["end"]["value"], "2024-05-01T09:00:00Z");

    const json& forwarded = calendars.at("WG: Einladung");
    EXPECT_EQ(forwarded.at("issues"), json::array());
    ASSERT_EQ(forwarded.at("items").size(), 1u) << forwarded.dump(2);
    // The path names each container on the way down by its file name, so two levels of nesting
    // give two names after "Mailinhalt".
    EXPECT_EQ(forwarded["items"][0]["source"], "Mailinhalt › Einladung.eml › Planung.msg");
    EXPECT_EQ(forwarded["items"][0]["format"], "MSG");
    EXPECT_EQ(forwarded["items"][0]["title"], "Quartalsplanung");
    EXPECT_EQ(forwarded["items"][0]["uid"], "040000008200e000");
    EXPECT_EQ(forwarded["items"][0]["start"]["value"], "2024-05-01T08:00:00Z");
}

}  // namespace
}  // namespace quill::mail
