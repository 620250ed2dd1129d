/*
 * Runs mail parts through read_outlook_invitation and compares the collected items and issues with
 * the expected JSON. A part is recognised by its type, its name or its leading bytes, then read as
 * an Outlook container, a calendar, an attached mail or plain text holding calendar blocks. Files
 * found inside a container are read the same way one level deeper, with their name added to the
 * source label. Results, the byte budget and the visit count gather in one InvitationScan; read()
 * starts a new one for each call, so a test that needs a used budget calls the reader directly.
 */
#include "invitations/invitation_attachment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "support/invitation_mail.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tnef_builder.hpp"

namespace {

using nlohmann::json;
using quill::invitation_attachment::read_outlook_invitation;
using quill::invitations::InvitationScan;
using namespace quill::test;

// The source given to every scan here. Files inside a container are expected under this label,
// followed by the same angle sign and their own name.
constexpr std::string_view kLabel = "Mailinhalt \u203A winmail.dat";
// One sentence for several limits: the tests below expect it for too much nesting, for an
// oversized part and for a used-up budget.
constexpr std::string_view kLimited =
    "Die Terminprüfung wurde wegen Größe oder Verschachtelung begrenzt. Der Anhang bleibt zum "
    "Speichern verfügbar.";
constexpr std::string_view kTnefPartial =
    "Die Outlook-Datei konnte nur teilweise gelesen werden (ungültiges Attribut oder Prüfsumme).";

// A complete calendar with one event, used wherever a readable invitation is needed. Where it
// yields no item, the cause lies in the type, the name or a limit and not in the calendar.
const std::string kRequest = ics_calendar("REQUEST", ics_event("ics-1", "Aus der Datei"));

// The arguments of one read. The defaults let a case name just the leading members; charset and
// method stay absent rather than empty, and depth 0 is the outermost level.
struct Body {
    std::string bytes;
    std::string name;
    std::string type;
    std::optional<std::string> charset = std::nullopt;
    std::optional<std::string> method = std::nullopt;
    unsigned depth = 0;
};

InvitationScan read(const Body& body) {
    InvitationScan scan;
    read_outlook_invitation(scan, body.bytes, body.name, body.type, body.charset, body.method,
                            kLabel, body.depth);
    return scan;
}

// Builds the whole issue object. Comparisons are made on complete JSON values, so an extra or
// missing key in the reader's output fails a test as well as a wrong message.
json issue(std::string_view format, std::string_view message, std::string_view source = kLabel) {
    return {{"source", source}, {"format", format}, {"message", message}};
}

// Lists the UIDs in the order in which the scan collected them, so comparing the list checks order
// and completeness at once.
std::vector<std::string> uids(const InvitationScan& scan) {
    std::vector<std::string> out;
    for (const json& item : scan.items) out.push_back(item["uid"].get<std::string>());
    return out;
}

TEST(InvitationAttachment, RecognisedByLeadingBytes) {
    // no type, no name: the TNEF and compound-file signatures decide
    InvitationScan tnef = read({tnef_meeting_request("Planung"), "", "application/octet-stream"});
    EXPECT_EQ(tnef.issues, json::array());
    ASSERT_EQ(tnef.items.size(), 1u);
    EXPECT_EQ(tnef.items[0]["format"], "TNEF");
    EXPECT_EQ(tnef.items[0]["uid"], "01020304");
    EXPECT_EQ(tnef.items[0]["title"], "Planung");
    EXPECT_EQ(tnef.items[0]["location"], "Raum 4");
    EXPECT_EQ(tnef.items[0]["start"]["value"], "2024-05-01T08:00:00Z");

    // The signature is enough to choose the TNEF reader; what follows it is no valid content, so
    // the result is an issue naming the format and not silence.
    InvitationScan broken = read({std::string("\x78\x9F\x3E\x22") + "kaputt", "", ""});
    EXPECT_EQ(broken.issues, json::array({issue("TNEF",
                                                "winmail.dat/TNEF erkannt, aber der Inhalt ist "
                                                "beschädigt oder nicht lesbar.")}));

    // 8 signature bytes and 503 zeros make 511, one byte less than the 512-byte header of a
    // compound file.
    std::string cfb = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(503, '\0');
    InvitationScan msg = read({cfb, "", "application/octet-stream"});
    EXPECT_EQ(msg.issues, json::array({issue("MSG",
                                             "Outlook-Datei erkannt, aber der MSG-Inhalt "
                                             "ist beschädigt oder nicht lesbar.")}));

    // a TNEF type or name with other bytes is still read as TNEF
    InvitationScan named = read({kRequest, "winmail.dat", "text/plain"});
    EXPECT_EQ(named.items, json::array());
    // The bytes are a valid calendar and the type says plain text, yet the name winmail.dat wins:
    // no item comes out and the one issue speaks of TNEF.
    ASSERT_EQ(named.issues.size(), 1u);
    EXPECT_EQ(named.issues[0]["format"], "TNEF");
}

TEST(InvitationAttachment, TnefReadPartlyStillGivesItsItem) {
    TnefBuilder tnef;
    // The class string has 28 letters and a NUL, hence the length 29. The last argument of the
    // third attribute spoils its checksum, and reading ends there.
    tnef.attribute(1, kAttMessageClass, std::string("IPM.Schedule.Meeting.Request\0", 29))
        .attribute(1, kAttMsgProps, tnef_request_properties("Teilweise"))
        .attribute(1, kAttDateSent, std::string(14, '\x01'), 1)  // the third: a bad checksum
        .attribute(1, kAttSubject, "nicht mehr gelesen");
    InvitationScan scan = read({tnef.bytes(), "winmail.dat", "application/ms-tnef"});
    EXPECT_EQ(scan.issues, json::array({issue("TNEF", kTnefPartial)}));
    ASSERT_EQ(scan.items.size(), 1u);
    // The title comes from the property list read before the damage. The later subject attribute
    // must not replace it, since nothing after the bad checksum is read.
    EXPECT_EQ(scan.items[0]["title"], "Teilweise");
    EXPECT_EQ(scan.items[0]["kind"], "request");

    // unreadable property lists: what was read before stays, reading goes on
    TnefBuilder damaged;
    // The property list announces five properties but only four more bytes follow, and the
    // attachment announces 4,097 with nothing behind the number. Both attributes have valid
    // checksums, so the container itself can be read to its end.
    damaged.attribute(1, kAttMsgProps, le32(5) + "kurz")
        .attribute(1, kAttSubject, std::string("Vom Container\0", 14))
        .attribute(1, kAttMessageClass, "IPM.Appointment")
        .attribute(2, kAttAttachRendData, std::string(14, '\0'))
        .attribute(2, kAttAttachment, le32(4097));
    InvitationScan rest = read({damaged.bytes(), "winmail.dat", ""});
    // Each damaged list gives its own issue, in reading order, and neither stops the scan.
    EXPECT_EQ(rest.issues,
              json::array({issue("TNEF",
                                 "Ein Teil der Outlook-Termineigenschaften konnte nicht "
                                 "gelesen werden."),
                           issue("TNEF",
                                 "Ein eingebetteter Anhang konnte nur teilweise gelesen "
                                 "werden.")}));
    ASSERT_EQ(rest.items.size(), 1u);
    // With the property list unreadable, the title falls back to the container's subject
    // attribute, without its closing NUL.
    EXPECT_EQ(rest.items[0]["title"], "Vom Container");
    // The class here is an appointment and not a meeting request, so the method is PUBLISH.
    EXPECT_EQ(rest.items[0]["method"], "PUBLISH");
}

// Outlook writes attBody (and other attributes the reader's table lacks) ahead of the meeting's
// properties; they are passed over, and the item keeps its times, place, UID and attachments, as
// Debian's tnef program reads the same file.
TEST(InvitationAttachment, TnefWithTheBodyFirstKeepsTheMeeting) {
    const std::string inner = ics_calendar("REQUEST", ics_event("innen-2", "Aus dem Anhang"));
    const std::string body = "Bitte zusagen.\r\nGruss, Eva\r\n";
    TnefBuilder tnef;
    // The first two attributes are given by number because they have no name in the builder. If
    // the reader stopped at either of them, the class, the properties and the attachment behind
    // them would be lost.
    tnef.attribute(1, 0x0002800C, body)                     // attBody
        .attribute(1, 0x0001800A, std::string(16, '\x07'))  // attParentID
        .attribute(1, kAttMessageClass, std::string("IPM.Schedule.Meeting.Request\0", 29))
        .attribute(1, kAttMsgProps, tnef_request_properties("Quartalsplanung"))
        .attribute(2, kAttAttachRendData, le16(1) + std::string(12, '\0'))
        .attribute(2, kAttAttachTitle, std::string("invite.ics\0", 11))
        .attribute(2, kAttAttachData, inner);
    InvitationScan scan = read({tnef.bytes(), "winmail.dat", "application/ms-tnef"});
    EXPECT_EQ(scan.issues, json::array());
    // The calendar in the attachment comes first and the container's own meeting second, so the
    // indexes below depend on that order.
    ASSERT_EQ(scan.items.size(), 2u) << scan.items.dump();
    EXPECT_EQ(scan.items[0]["uid"], "innen-2");
    EXPECT_EQ(scan.items[0]["source"], std::string(kLabel) + " \u203A invite.ics");
    const json& meeting = scan.items[1];
    EXPECT_EQ(meeting["format"], "TNEF");
    EXPECT_EQ(meeting["kind"], "request");
    EXPECT_EQ(meeting["uid"], "01020304");
    EXPECT_EQ(meeting["title"], "Quartalsplanung");
    EXPECT_EQ(meeting["location"], "Raum 4");
    EXPECT_EQ(meeting["start"]["value"], "2024-05-01T08:00:00Z");
    EXPECT_EQ(meeting["end"]["value"], "2024-05-01T09:00:00Z");

    // The same bytes are handed to the external tnef program, which has to be installed. This
    // checks the built file itself, so that the reader and the builder cannot merely agree on a
    // shared mistake.
    auto dir = TempDir::create("quill-tnef-body");
    ASSERT_TRUE(dir.ok());
    const std::string file = (*dir / "winmail.dat").string();
    ASSERT_TRUE(write_file(file, tnef.bytes()).ok());
    auto listed = run_checked({"tnef", "-t", "-f", file});
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_TRUE(listed->out.starts_with("invite.ics\t")) << listed->out;
    // One line feed means one entry: the body is not listed as an attachment.
    EXPECT_EQ(std::count(listed->out.begin(), listed->out.end(), '\n'), 1) << listed->out;
    // tnef names the body's file after the given stem and its type
    auto unpacked = run_checked(
        {"tnef", "-C", dir->path().string(), "--save-body=body", "--body-pref=T", "-f", file});
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    // The unpacked files are compared with the exact inputs, so a wrong length or a changed line
    // end would be noticed.
    EXPECT_EQ(read_file(*dir / "invite.ics").value_or(""), inner);
    EXPECT_EQ(read_file(*dir / "body.txt").value_or(""), body);
}

TEST(InvitationAttachment, TnefAttributeReadsStopAt4097) {
    // 4,096 attributes, then the class as the 4,097th read, or one later
    for (int before : {4096, 4097}) {
        // For 4096 there are 4,095 subjects and the properties, so the class is read as number
        // 4,097 and the item appears. For 4097 there is one subject more; the class would be
        // number 4,098 and is not reached.
        TnefBuilder tnef;
        for (int i = 0; i < before - 1; ++i) tnef.attribute(1, kAttSubject, "s");
        tnef.attribute(1, kAttMsgProps, tnef_request_properties("Viele"));
        tnef.attribute(1, kAttMessageClass, "IPM.Schedule.Meeting.Request");
        InvitationScan scan = read({tnef.bytes(), "", "application/ms-tnef"});
        // Reaching the limit is silent: the scan reports no issue in either case, and without the
        // class there is just no item.
        EXPECT_EQ(scan.issues, json::array());
        EXPECT_EQ(scan.items.size(), before == 4096 ? 1u : 0u) << before;
    }
}

TEST(InvitationAttachment, CalendarFilesInsideOutlookContainers) {
    const std::string inner = ics_calendar("REQUEST", ics_event("innen-1", "In winmail.dat"));
    // One attachment without any invitation and one calendar. The first adds neither an item nor
    // an issue, so ordinary files in a container cause no noise.
    std::string winmail =
        tnef_meeting_request("Planung", {{"agenda.txt", "Tagesordnung"}, {"invite.ics", inner}});
    InvitationScan scan = read({winmail, "winmail.dat", "application/ms-tnef"});
    EXPECT_EQ(scan.issues, json::array());
    ASSERT_EQ(scan.items.size(), 2u);
    // the attachments are examined as they end, the container's own item last
    EXPECT_EQ(scan.items[0]["uid"], "innen-1");
    EXPECT_EQ(scan.items[0]["source"], std::string(kLabel) + " \u203A invite.ics");
    EXPECT_EQ(scan.items[0]["format"], "ICS");
    EXPECT_EQ(scan.items[1]["format"], "TNEF");
    EXPECT_EQ(scan.items[1]["source"], kLabel);
    // one level deeper: the container at depth 8 still gives its item, its .ics meets the limit
    InvitationScan deep = read({winmail, "winmail.dat", "application/ms-tnef", {}, {}, 8});
    ASSERT_EQ(deep.items.size(), 1u);
    EXPECT_EQ(deep.items[0]["format"], "TNEF");
    // Both files are reported, even the one that holds no calendar, because the depth is checked
    // before the content is looked at.
    EXPECT_EQ(deep.issues,
              json::array({issue("Datei", kLimited, std::string(kLabel) + " \u203A agenda.txt"),
                           issue("Datei", kLimited, std::string(kLabel) + " \u203A invite.ics")}));

    // a .msg meeting request: its own item first, then the one of its invite.ics
    InvitationScan msg = read({msg_meeting_request("invite.ics", inner), "Einladung.msg", ""});
    EXPECT_EQ(msg.issues, json::array());
    ASSERT_EQ(msg.items.size(), 2u);
    EXPECT_EQ(msg.items[0]["format"], "MSG");
    EXPECT_EQ(msg.items[0]["source"], kLabel);
    EXPECT_EQ(msg.items[0]["title"], "Quartalsplanung");
    EXPECT_EQ(msg.items[0]["uid"], "040000008200e000");
    EXPECT_EQ(msg.items[1]["format"], "ICS");
    EXPECT_EQ(msg.items[1]["source"], std::string(kLabel) + " \u203A invite.ics");
}

TEST(InvitationAttachment, CalendarFilesBySniffing) {
    std::string lower = ics_calendar("PUBLISH", ics_event("html-1", "Als HTML"));
    // Lower-cases the calendar's keywords and values alike. The cast to unsigned char is needed
    // because std::tolower is undefined for negative values, which a plain char can have.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        Body body;
        std::vector<std::string> uids;
    };
    // HTML counts as a calendar if it begins with one after blank lines, in any letter case, but
    // not if markup comes first. Generic binary data is recognised behind a UTF-16 byte order mark
    // as well as behind leading line ends.
    const Case cases[] = {
        {{"\r\n\r\n" + lower, "", "text/html"}, {"html-1"}},
        {{"<p>Hallo</p>\r\n" + kRequest, "", "text/html"}, {}},
        {{"\xFF\xFE" + utf16le(kRequest, false), "", "application/octet-stream"}, {"ics-1"}},
        {{"\n\r\n" + kRequest, "", "application/octet-stream", "utf-8"}, {"ics-1"}},
        // a calendar type reads the text whatever it begins with
        {{"Kopfzeile\r\n" + kRequest, "", "text/calendar"}, {"ics-1"}},
    };
    for (const Case& c : cases) {
        InvitationScan scan = read(c.body);
        EXPECT_EQ(uids(scan), c.uids) << c.body.bytes.substr(0, 40);
    }
    // the charset of the part and the header method reach the calendar reader
    InvitationScan latin = read({ics_calendar("", ics_event("l-1", "M\xFCnchen")), "",
                                 "text/calendar", "iso-8859-1", "request"});
    ASSERT_EQ(latin.items.size(), 1u);
    EXPECT_EQ(latin.items[0]["title"], "München");
    EXPECT_EQ(latin.items[0]["method"], "REQUEST");
}

TEST(InvitationAttachment, CalendarBlocksInPlainText) {
    // substr(17) removes "BEGIN:VCALENDAR" and its CR LF, 15 + 2 bytes, so that the small-letter
    // line takes its place. The two begin lines with text in front of them open no block, which is
    // why the event "nie" must not appear. The last block has no end line.
    std::string text = "Hallo,\r\nhier die Termine:\r\nbegin:vcalendar\r\n" +
                       ics_calendar("REQUEST", ics_event("t-1", "Erster")).substr(17) +
                       "Dazwischen Text. BEGIN:VCALENDAR\r\n" + "Zitat: BEGIN:VCALENDAR\n" +
                       ics_event("nie", "Nie") + "END:VCALENDAR\n" +
                       ics_calendar("PUBLISH", ics_event("t-2", "Zweiter")) +
                       "BEGIN:VCALENDAR\r\n" + ics_event("t-3", "Offen");
    InvitationScan scan = read({text, "", "text/plain"});
    // The unfinished block with "t-3" is dropped, and the scan reports no issue for it.
    EXPECT_EQ(uids(scan), (std::vector<std::string>{"t-1", "t-2"}));
    EXPECT_EQ(scan.issues, json::array());

    // only text/plain bodies are searched for blocks
    InvitationScan html = read({"<p>Hallo</p>\r\n" + kRequest, "", "text/html"});
    EXPECT_EQ(html.items, json::array());
    // The type has to match exactly; beginning with "text/plain" is not enough.
    InvitationScan enriched = read({"Hallo\r\n" + kRequest, "", "text/plain2"});
    EXPECT_EQ(enriched.items, json::array());
}

TEST(InvitationAttachment, SizeLimits) {
    // pads a calendar text to an exact size with an unknown property
    // pads a calendar text to an exact size with an unknown property; LF line ends as a block
    // of a plain-text body has them
    auto calendar_of_size = [](std::size_t size, bool lf = false) {
        std::string head =
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + ics_event("gross-1", "Gross") + "X-PAD:";
        std::string tail = "\r\nEND:VCALENDAR\r\n";
        if (lf) {
            for (std::string* text : {&head, &tail}) {
                // Each round erases the CR of the first remaining pair, so the loop ends once no
                // pair is left. It runs before the padding is computed; removing the CRs later
                // would make the text too short.
                for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;) {
                    text->erase(at, 1);
                }
            }
        }
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    // 2,000,000 bytes are still accepted and one more is not, so the limit is inclusive.
    InvitationScan fits = read({calendar_of_size(2'000'000), "gross.ics", ""});
    EXPECT_EQ(uids(fits), std::vector<std::string>{"gross-1"});
    InvitationScan over = read({calendar_of_size(2'000'001), "gross.ics", ""});
    EXPECT_EQ(over.items, json::array());
    EXPECT_EQ(over.issues, json::array({issue("Kalender",
                                              "Die Kalenderdatei ist größer als 2 MB "
                                              "und wird nicht automatisch "
                                              "ausgewertet.")}));

    // the same in a plain-text block: dropped without an issue
    InvitationScan block = read({"Text\n" + calendar_of_size(2'000'000, true), "", "text/plain"});
    EXPECT_EQ(uids(block), std::vector<std::string>{"gross-1"});
    InvitationScan long_block =
        read({"Text\n" + calendar_of_size(2'000'001, true), "", "text/plain"});
    EXPECT_EQ(long_block.items, json::array());
    EXPECT_EQ(long_block.issues, json::array());

    InvitationScan body = read({calendar_of_size(8'000'001), "gross.ics", "text/calendar"});
    EXPECT_EQ(body.items, json::array());
    // The general limit answers here and not the calendar's own message, so it is checked before
    // the calendar reader is reached.
    EXPECT_EQ(body.issues, json::array({issue("Datei", kLimited)}));
    // A refused part is still charged with its full size and counted as a visit, so oversized
    // parts use up the budget for those that follow.
    EXPECT_EQ(body.budget, 8'000'001u);
    EXPECT_EQ(body.visits, 1u);

    // Depth 9 is refused for a file given directly, just as for the files of the container at
    // depth 8 above.
    InvitationScan deep = read({kRequest, "invite.ics", "", {}, {}, 9});
    EXPECT_EQ(deep.issues, json::array({issue("Datei", kLimited)}));

    // the budget saturates instead of wrapping
    InvitationScan full;
    // One below the largest value, so adding the calendar's size would wrap to a small number and
    // the part would pass. The sum has to stay at the maximum, which also keeps later parts out.
    full.budget = ~std::uint64_t{0} - 1;
    read_outlook_invitation(full, kRequest, "invite.ics", "", {}, {}, kLabel, 0);
    EXPECT_EQ(full.budget, ~std::uint64_t{0});
    EXPECT_EQ(full.issues, json::array({issue("Datei", kLimited)}));
}

TEST(InvitationAttachment, AttachedMails) {
    std::string mail =
        mail_message("Weitergeleitet", mime_entity({"Content-Type: text/calendar"}, kRequest));
    InvitationScan scan = read({mail, "", "message/rfc822"});
    EXPECT_EQ(uids(scan), std::vector<std::string>{"ics-1"});
    // The calendar part inside the mail has no name of its own here, and the source stays the
    // label of the mail.
    EXPECT_EQ(scan.items[0]["source"], kLabel);

    // The name's ending alone marks this as a mail, since the type is generic and there are no
    // bytes. Empty content is reported as unreadable instead of being passed over.
    InvitationScan unreadable = read({"", "alt.eml", "application/octet-stream"});
    EXPECT_EQ(unreadable.issues,
              json::array({issue("EML", "Die angehängte Mail konnte nicht gelesen werden.")}));
}

}  // namespace
