/*
 * Checks the search for calendar invitations in a mail, from the MIME tree down to the list of
 * items and issues. scan_invitation_parts walks the parts and collects into one InvitationScan,
 * which also counts the visits; message_to_json runs the same walk for the full form of a mail.
 * The tests build mails that sit just below and just above the limits on depth, visits and bytes,
 * because a part past a limit must leave an issue instead of vanishing. The last tests call the
 * list functions and the part checks directly.
 */
#include "invitations/invitations.hpp"

#include <gtest/gtest.h>

#include "mail/mail_message.hpp"
#include "platform/mime/mime.hpp"
#include "support/invitation_mail.hpp"

namespace {

using nlohmann::json;
using quill::invitations::InvitationScan;
using quill::invitations::scan_invitation_parts;
using namespace quill::test;

constexpr std::string_view kLimited =
    "Die Terminprüfung wurde wegen Größe oder Verschachtelung begrenzt. Der Anhang bleibt zum "
    "Speichern verfügbar.";
constexpr std::string_view kTooLarge = "Der Anhang ist für die automatische Terminprüfung zu groß.";

const std::string kRequest = ics_calendar("REQUEST", ics_event("projekt-1", "Projektstart"));

// Starts at depth 0 with the label that every source begins with. The MIME part is borrowed from
// the message, so the scan has to finish before the message is released. A mail that does not
// parse fails the test but still returns an empty scan, since ASSERT cannot be used in a function
// that returns a value.
InvitationScan scan_of(const std::string& raw) {
    InvitationScan scan;
    auto message = quill::platform::mime::parse_message(raw);
    EXPECT_TRUE(message);
    if (message) {
        scan_invitation_parts(scan, g_mime_message_get_mime_part(message.get()), "Mailinhalt", 0);
    }
    return scan;
}

json issue(std::string_view source, std::string_view format, std::string_view message) {
    return {{"source", source}, {"format", format}, {"message", message}};
}

// An empty name adds no name parameter at all, which differs from a parameter with an empty value.
std::string calendar_part(const std::string& text, const std::string& name = "") {
    std::string type = "Content-Type: text/calendar; charset=utf-8; method=REQUEST";
    if (!name.empty()) type += "; name=\"" + name + "\"";
    return mime_entity({type}, text);
}

std::string plain_part(const std::string& text) {
    return mime_entity({"Content-Type: text/plain; charset=utf-8"}, text);
}

// Wraps the leaf from the inside out, so container b0 ends up at depth 0 and the leaf at depth
// `levels`. Each container needs its own boundary, or an inner delimiter would be taken for one of
// the outer container.
std::string nested(int levels, const std::string& leaf, const std::string& inner_name = "") {
    std::string entity = leaf;
    for (int i = levels - 1; i >= 0; --i) {
        std::vector<std::string> extra;
        // Only the container at depth 2 gets the name; the containers below it have none, so an
        // issue found deeper down shows that the label is inherited.
        if (i == 2 && !inner_name.empty()) {
            extra.push_back("Content-Disposition: attachment; filename=\"" + inner_name + "\"");
        }
        entity = mime_multipart("mixed", "b" + std::to_string(i), {entity}, extra);
    }
    return mail_message("tief", entity);
}

TEST(Invitations, BodyPartAndAttachedCopyGiveOneItem) {
    // The same event comes three times: as a calendar body, as a base64 attachment and inside
    // plain text. The first place found gives the item its source, so "Mailinhalt" is expected and
    // not "invite.ics".
    std::string raw = mail_message(
        "Einladung",
        mime_multipart(
            "mixed", "outer",
            {mime_multipart("alternative", "inner",
                            {plain_part("Du bist eingeladen.\r\n"), calendar_part(kRequest)}),
             mime_entity({"Content-Type: application/ics; name=\"invite.ics\"",
                          "Content-Disposition: attachment; filename=\"invite.ics\"",
                          "Content-Transfer-Encoding: base64"},
                         base64_lines(kRequest)),
             plain_part("Noch einmal im Text:\r\n" + kRequest)}));
    auto record = quill::mail::message_to_json(raw, "1:1", "INBOX", false, false,
                                               quill::mail::MessageForm::full);
    ASSERT_TRUE(record.ok());
    const json& calendar = (*record)["calendar"];
    EXPECT_EQ(calendar["issues"], json::array());
    ASSERT_EQ(calendar["items"].size(), 1u) << calendar.dump(2);
    const json& item = calendar["items"][0];
    EXPECT_EQ(item["source"], "Mailinhalt");
    EXPECT_EQ(item["format"], "ICS");
    EXPECT_EQ(item["uid"], "projekt-1");
    EXPECT_EQ(item["kind"], "request");
    EXPECT_EQ(item["title"], "Projektstart");

    // the preview form does not scan
    auto preview = quill::mail::message_to_json(raw, "1:1", "INBOX", false, false,
                                                quill::mail::MessageForm::preview);
    ASSERT_TRUE(preview.ok());
    EXPECT_FALSE(preview->contains("calendar"));
}

TEST(Invitations, NestingDepth) {
    // the leaf at depth 8 is examined
    InvitationScan eight = scan_of(nested(8, calendar_part(kRequest)));
    EXPECT_EQ(eight.issues, json::array());
    EXPECT_EQ(eight.items.size(), 1u);
    // Eight containers at depths 0 to 7 and the leaf at depth 8 make nine visits.
    EXPECT_EQ(eight.visits, 9u);

    // the container at depth 9 is not entered
    InvitationScan nine = scan_of(nested(10, calendar_part(kRequest), "Paket.zip"));
    EXPECT_EQ(nine.items, json::array());
    EXPECT_EQ(nine.issues, json::array({issue("Mailinhalt › Paket.zip", "Datei", kLimited)}));

    // an attached mail at depth 8 is parsed, but its parts stand at depth 9
    std::string attached =
        mime_entity({"Content-Type: message/rfc822",
                     "Content-Disposition: attachment; filename=\"weiter.eml\""},
                    mail_message("innen", calendar_part(kRequest), "inner@example.test"));
    // The attached mail stands at depth 8 and its calendar at depth 9, one too deep. With seven
    // levels both move up by one and the calendar is found.
    InvitationScan deep = scan_of(nested(8, attached));
    EXPECT_EQ(deep.items, json::array());
    EXPECT_EQ(deep.issues, json::array({issue("Mailinhalt › weiter.eml", "Datei", kLimited)}));
    InvitationScan shallower = scan_of(nested(7, attached));
    EXPECT_EQ(shallower.issues, json::array());
    ASSERT_EQ(shallower.items.size(), 1u);
    EXPECT_EQ(shallower.items[0]["source"], "Mailinhalt › weiter.eml");
}

TEST(Invitations, VisitLimitForContainersAndBodies) {
    // Runs once with a single calendar body as the late part and once with a container around it,
    // since both must meet the limit in the same way.
    for (bool container : {false, true}) {
        std::vector<std::string> parts(255, plain_part("Hallo\r\n"));  // visits 2 to 256
        std::string late = calendar_part(kRequest, "spaet.ics");
        if (container) {
            late = mime_multipart("mixed", "spaet", {calendar_part(kRequest)},
                                  {"Content-Disposition: attachment; filename=\"spaet.ics\""});
        }
        parts.push_back(late);
        InvitationScan scan = scan_of(mail_message("viele", mime_multipart("mixed", "a", parts)));
        EXPECT_EQ(scan.items, json::array()) << container;
        EXPECT_EQ(scan.issues, json::array({issue("Mailinhalt › spaet.ics", "Datei", kLimited)}))
            << container;
        // The root is visit 1 and the 255 texts take visits 2 to 256, so the late part is the
        // 257th. The refused visit is counted too, but the calendar inside the refused container
        // is not.
        EXPECT_EQ(scan.visits, 257u);
    }
}

TEST(Invitations, TooManyPartsStopTheWalkAndTheRecordCarriesTheIssue) {
    std::string raw = "Subject: viele\r\nContent-Type: multipart/mixed; boundary=a\r\n\r\n";
    // The root is visit 1 and each inner container takes two visits with its text, so the 128th
    // container is visit 256 and the limit falls well before the 300 are through.
    for (int i = 0; i < 300; ++i) {
        raw += "--a\r\nContent-Type: multipart/alternative; boundary=i" + std::to_string(i) +
               "\r\n\r\n--i" + std::to_string(i) + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--i" +
               std::to_string(i) + "--\r\n";
    }
    raw += "--a--\r\n";
    auto record = quill::mail::message_to_json(raw, "1:1", "INBOX", false, false,
                                               quill::mail::MessageForm::full);
    ASSERT_TRUE(record.ok());
    const auto& issues = (*record)["calendar"]["issues"];
    // Every container past the 256th visit meets the limit; equal issues are kept once.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0]["message"], kLimited);
    // The inner containers have no names, so their issues share this label and are equal to each
    // other.
    EXPECT_EQ(issues[0]["source"], "Mailinhalt");
    EXPECT_EQ((*record)["calendar"]["items"], nlohmann::json::array());
}

TEST(Invitations, ByteLimits) {
    // A quoted-printable calendar part of exactly 16,000,000 raw bytes that decodes to a small
    // text: soft line breaks after the calendar. The pad header fixes the size to the byte.
    auto sized_part = [](std::size_t raw_size) {
        const std::string head =
            "Content-Type: text/calendar; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\nX-Pad: ";
        // the line end before the next boundary belongs to the boundary
        const std::string calendar = kRequest.substr(0, kRequest.size() - 2);
        // The 4 stands for the line end of the pad header and the empty line after it. Each soft
        // line break is 3 bytes, so the division leaves 0 to 2 bytes over for the pad.
        std::size_t breaks = (raw_size - head.size() - 4 - calendar.size()) / 3;
        std::string body;
        for (std::size_t i = 0; i < breaks; ++i) body += "=\r\n";
        body += calendar;
        std::size_t pad = raw_size - head.size() - 4 - body.size();
        return head + std::string(pad, 'x') + "\r\n\r\n" + body;
    };
    for (std::size_t size : {std::size_t{16'000'000}, std::size_t{16'000'001}}) {
        std::string part = sized_part(size);
        // Without this check a slip in the arithmetic would make the two sizes test something
        // other than the limit itself.
        ASSERT_EQ(part.size(), size);
        InvitationScan scan =
            scan_of(mail_message("gross", mime_multipart("mixed", "g", {plain_part("a"), part})));
        if (size == 16'000'000) {
            EXPECT_EQ(scan.issues, json::array());
            EXPECT_EQ(scan.items.size(), 1u);
        } else {
            EXPECT_EQ(scan.items, json::array());
            EXPECT_EQ(scan.issues, json::array({issue("Mailinhalt", "Datei", kTooLarge)}));
        }
    }

    // the bodies examined share 32,000,000 bytes; the one that passes it is refused, and so is
    // every body after it
    std::vector<std::string> parts;
    // Four bodies make 28,000,000 bytes and fit; the fifth, "teil4.txt", would make 35,000,000.
    // The small calendar at the end would still fit into what is left, but it is refused as well,
    // so one overrun closes the budget for good.
    for (int i = 0; i < 6; ++i) {
        parts.push_back(
            mime_entity({"Content-Type: text/plain; name=\"teil" + std::to_string(i) + ".txt\""},
                        std::string(7'000'000, 'x')));
    }
    parts.push_back(calendar_part(kRequest, "danach.ics"));
    InvitationScan budget = scan_of(mail_message("budget", mime_multipart("mixed", "m", parts)));
    EXPECT_EQ(budget.items, json::array());
    EXPECT_EQ(budget.issues, json::array({issue("Mailinhalt › teil4.txt", "Datei", kLimited),
                                          issue("Mailinhalt › teil5.txt", "Datei", kLimited),
                                          issue("Mailinhalt › danach.ics", "Datei", kLimited)}));
}

TEST(Invitations, WhichLeavesAreExamined) {
    // A part is picked by its type or by its file name, whichever fits: the "invite.ics" sent as
    // an image is read, while the same kind of content as "bild.png" or in a PDF without a name is
    // not.
    std::string raw = mail_message(
        "Anhänge",
        mime_multipart(
            "mixed", "m",
            {mime_entity({"Content-Type: image/png; name=\"invite.ics\"",
                          "Content-Transfer-Encoding: base64"},
                         base64_lines(ics_calendar("REQUEST", ics_event("png-1", "Als Bild")))),
             mime_entity({"Content-Type: image/png; name=\"bild.png\"",
                          "Content-Transfer-Encoding: base64"},
                         base64_lines(kRequest)),
             mime_entity({"Content-Type: application/octet-stream",
                          "Content-Disposition: attachment; filename=\"WINMAIL.DAT\"",
                          "Content-Transfer-Encoding: base64"},
                         base64_lines(tnef_meeting_request("Aus Outlook"))),
             mime_entity({"Content-Type: application/pdf; name=\"weiter.EML\""},
                         mail_message("innen", calendar_part(ics_calendar(
                                                   "REQUEST", ics_event("eml-1", "Innen"))))),
             mime_entity({"Content-Type: application/pdf; name=\"\""}, kRequest),
             mime_entity({"Content-Type: text/calendar; name=\"\"",
                          "Content-Disposition: inline; filename=\"\""},
                         ics_calendar("PUBLISH", ics_event("leer-1", "Ohne Namen"))),
             mime_entity({"Content-Type: text/calendar; name=\"kaputt.ics\"",
                          "Content-Transfer-Encoding: base64"},
                         "QkVHSU46VkNBTEVOREFS*\r\n")}));
    InvitationScan scan = scan_of(raw);
    ASSERT_EQ(scan.items.size(), 4u) << scan.items.dump(2);
    EXPECT_EQ(scan.items[0]["uid"], "png-1");
    EXPECT_EQ(scan.items[0]["source"], "Mailinhalt › invite.ics");
    EXPECT_EQ(scan.items[1]["title"], "Aus Outlook");
    EXPECT_EQ(scan.items[1]["format"], "TNEF");
    EXPECT_EQ(scan.items[1]["source"], "Mailinhalt › WINMAIL.DAT");
    EXPECT_EQ(scan.items[2]["uid"], "eml-1");
    EXPECT_EQ(scan.items[2]["source"], "Mailinhalt › weiter.EML");
    // an empty file name keeps the parent's label
    EXPECT_EQ(scan.items[3]["uid"], "leer-1");
    EXPECT_EQ(scan.items[3]["source"], "Mailinhalt");
    // A body that fails to decode becomes an issue under its own name and does not stop the parts
    // after or before it from counting.
    EXPECT_EQ(scan.issues, json::array({issue("Mailinhalt › kaputt.ics", "Datei",
                                              "Der Mailteil konnte nicht dekodiert werden.")}));
    // the root, four bodies and the attached mail's body; bild.png and the PDF without a name
    // are passed over, and the body that does not decode never reaches the reader
    EXPECT_EQ(scan.visits, 6u);
}

TEST(Invitations, ItemsAreKeptOnceAndAtMostAHundred) {
    InvitationScan scan;
    // The item has no source or format yet; they are added when it is listed and play no part in
    // the comparison with earlier items.
    json item = {{"uid", "a"}, {"kind", "request"}};
    quill::invitations::preview_invitations(scan, item, "Mailinhalt", "ICS");
    // the same item from another place and format is the one already listed
    quill::invitations::preview_invitations(scan, item, "Mailinhalt › invite.ics", "MSG");
    ASSERT_EQ(scan.items.size(), 1u);
    EXPECT_EQ(
        scan.items[0],
        (json{{"uid", "a"}, {"kind", "request"}, {"source", "Mailinhalt"}, {"format", "ICS"}}));
    // "a" is already listed, so "0" to "98" fill the list to 100 and "98" lands at index 99. The
    // six left over, "99" to "104", each raise the same issue, which is kept once.
    for (int i = 0; i < 105; ++i) {
        quill::invitations::preview_invitations(scan, {{"uid", std::to_string(i)}}, "Mailinhalt",
                                                "ICS");
    }
    EXPECT_EQ(scan.items.size(), 100u);
    EXPECT_EQ(scan.items[99]["uid"], "98");
    EXPECT_EQ(scan.issues,
              json::array({issue("Mailinhalt", "ICS",
                                 "Weitere Termine vorhanden: Die Vorschau zeigt höchstens 100 "
                                 "Termine pro Mail.")}));
}

TEST(Invitations, IssueListKeepsTwentyDistinctIssues) {
    InvitationScan scan;
    // "A" repeats in each round and counts once, while each "B" has a new source. One "A" and the
    // "B" issues 0 to 18 make twenty, so the last one kept ends in 18 and later ones are dropped
    // without notice.
    for (int i = 0; i < 30; ++i) {
        quill::invitations::add_invitation_issue(scan, "Mailinhalt", "Datei", "A");
        quill::invitations::add_invitation_issue(scan, "Mailinhalt › " + std::to_string(i), "Datei",
                                                 "B");
    }
    ASSERT_EQ(scan.issues.size(), 20u);
    EXPECT_EQ(scan.issues[0]["message"], "A");
    EXPECT_EQ(scan.issues[19]["source"], "Mailinhalt › 18");
}

// The type must be equal as a whole or the name must fit; either is enough. For calendars and
// messages the ending of the name counts, for TNEF the complete name.
TEST(Invitations, PartTests) {
    using quill::invitations::is_calendar_part;
    using quill::invitations::is_msg_part;
    using quill::invitations::is_tnef_part;
    for (const char* type : {"text/calendar", "text/x-vcalendar", "text/x-vcal", "application/ics",
                             "application/icalendar", "application/calendar"}) {
        EXPECT_TRUE(is_calendar_part(type, "")) << type;
    }
    for (const char* name : {"a.ics", "A.ICS", "b.vcs", "c.iCal", "frei.ifb"}) {
        EXPECT_TRUE(is_calendar_part("application/pdf", name)) << name;
    }
    // Neither side fits: the type has one character too many, and "ics" without a dot is a bare
    // name and not an ending.
    EXPECT_FALSE(is_calendar_part("text/calendar2", "ics"));
    // Types are compared with their case, so callers have to pass them in lower case, while names
    // ignore it. The ".ics" here is not at the end of the name.
    EXPECT_FALSE(is_calendar_part("Text/Calendar", "invite.ics.txt"));
    for (const char* type :
         {"application/ms-tnef", "application/vnd.ms-tnef", "application/x-tnef"}) {
        EXPECT_TRUE(is_tnef_part(type, "")) << type;
    }
    EXPECT_TRUE(is_tnef_part("", "Winmail.dat"));
    EXPECT_TRUE(is_tnef_part("", "WIN.DAT"));
    // An ending that fits is not enough here, unlike for ".ics" or ".msg".
    EXPECT_FALSE(is_tnef_part("", "mywinmail.dat"));
    EXPECT_TRUE(is_msg_part("application/vnd.ms-outlook", ""));
    EXPECT_TRUE(is_msg_part("", "Einladung.MSG"));
    EXPECT_FALSE(is_msg_part("", "msg"));
}

}  // namespace
