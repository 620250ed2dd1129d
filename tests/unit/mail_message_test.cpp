/*
 * Runs raw mail messages through message_to_json and attachment_answer and compares the JSON that
 * comes out. The input is read from fixture files or written out in the tests, mostly with LF line
 * ends that are turned into CR LF before parsing. Two wrappers fix the arguments for the full and
 * the preview form, and small builders state the expected addresses and attachments. An
 * attachment's position in the record is also the index for taking it out, so several tests check
 * that both sides count alike. Dates, attachment indexes and the collecting of attachment parts
 * are tested directly as well.
 */
#include "mail/mail_message.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/mime/mime.hpp"

namespace {

using nlohmann::json;
using quill::mail::message_to_json;
using quill::mail::MessageForm;

// Fixtures are kept with LF line ends for reading; an IMAP server delivers CR LF.
std::string crlf(std::string_view text) {
    std::string out;
    // Room for about one added CR per 16 bytes; shorter lines only cost a reallocation.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // A CR is added without looking at the byte before it, so text that already has CR LF
        // would end up with CR CR LF. Callers must pass LF text only and join ready-made CR LF
        // text outside this call.
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

std::string fixture(const std::string& name) {
    // Binary mode hands the bytes over unchanged, which matters for the fixtures with 8-bit
    // charsets and for sizes that are counted in bytes.
    std::ifstream in(std::string(QUILL_SOURCE_DIR) + "/tests/fixtures/mail/" + name,
                     std::ios::binary);
    // A missing file is reported by name, but the test runs on with an empty message, so later
    // failures in the same test may only be a consequence.
    EXPECT_TRUE(in) << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return crlf(buffer.str());
}

// Computes the digest from the raw bytes with OpenSSL, so that stableId is compared with a value
// that does not come from the record itself.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xAF gives "a" and then "f".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

json full(const std::string& raw, std::string id = "17:42", std::string folder = "INBOX") {
    // Read is true and starred is false here, while preview passes them the other way round, so a
    // mix-up of the two flags shows in either form.
    auto record = message_to_json(raw, id, folder, true, false, MessageForm::full);
    EXPECT_TRUE(record.ok()) << (record.ok() ? "" : record.error());
    // After a failure a null JSON is returned, since EXPECT_TRUE does not stop the test. The
    // members asked for afterwards are then missing and fail as well.
    return record.ok() ? *record : json();
}

json preview(const std::string& raw) {
    auto record = message_to_json(raw, "17:42", "INBOX", false, true, MessageForm::preview);
    EXPECT_TRUE(record.ok()) << (record.ok() ? "" : record.error());
    return record.ok() ? *record : json();
}

// The member names as a set, so their order does not matter. Comparing whole sets also finds a
// member too many, which expect_members would pass over.
std::set<std::string> keys(const json& object) {
    std::set<std::string> out;
    for (const auto& item : object.items()) out.insert(item.key());
    return out;
}

// The preview carries attachments as well, but always as an empty list in the messages tested
// here.
const std::set<std::string> kPreviewKeys = {
    "id",   "folder",  "from", "to",          "cc",        "replyTo",   "subject",   "date",
    "read", "starred", "body", "attachments", "messageId", "inReplyTo", "references"};

std::set<std::string> full_keys() {
    auto out = kPreviewKeys;
    // Only the full form has these three; adding a member to the record means extending one of the
    // two sets.
    out.insert({"bodyHtml", "calendar", "stableId"});
    return out;
}

// Compares every member the expectation names, one by one, so a failure names the member.
void expect_members(const json& actual, const json& expected) {
    for (const auto& item : expected.items()) {
        // The assertion leaves this function only, not the calling test. It must come before the
        // access below, because reading a missing key of a const JSON object with [] is not
        // allowed.
        ASSERT_TRUE(actual.contains(item.key())) << "missing member " << item.key();
        EXPECT_EQ(actual[item.key()], item.value()) << "member " << item.key();
    }
}

json addr(const char* name, const char* address) {
    return json{{"name", name}, {"address", address}};
}

// The id is the position in the record's list, written as text and counted from 0. The size is
// that of the decoded content, not of the encoded text in the message.
json attachment(int id, const char* filename, std::uint64_t size, const char* type) {
    return json{
        {"id", std::to_string(id)}, {"filename", filename}, {"size", size}, {"contentType", type}};
}

// A message without any appointment still has a calendar object with both lists, not a null.
const json kNoCalendar = {{"items", json::array()}, {"issues", json::array()}};

// First test of the file on purpose: GMime's set-up must hold when the first parses of the
// process start on several threads at once.
TEST(MailMessage, ParsesOnManyThreadsFromTheFirstCall) {
    // The file is read before the threads start, so they share one string that nobody changes, and
    // the first thing they do is parse.
    std::string raw = fixture("alternative.eml");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The threads hold references to the message and the counter, both of which live until
        // after the joins below.
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto record = message_to_json(raw, "1:1", "INBOX", false, false, MessageForm::full);
                // The threads only count good records and leave the assertion to the main thread.
                // Comparing the decoded subject makes sure that a record is not just present but
                // right.
                if (record.ok() &&
                    (*record)["subject"] == "Besprechung am Donnerstag – bitte bestätigen") {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 8 threads with 20 parses each make 160, so a single bad parse is enough to fail.
    EXPECT_EQ(good.load(), 160);
}

// With both forms present, the plain part becomes the body, its CR LF line ends included, and the
// HTML stands beside it untouched. The sender is one object while to, cc and replyTo are lists,
// and the comma in "Meier, Tom" does not split the address in two.
TEST(MailMessage, AlternativeGivesPlainBodyAndHtmlAndHeaders) {
    std::string raw = fixture("alternative.eml");
    json record = full(raw);
    EXPECT_EQ(keys(record), full_keys());
    expect_members(
        record,
        {{"id", "17:42"},
         {"folder", "INBOX"},
         {"from", addr("Anna König", "anna@example.org")},
         {"to", {addr("Max Mustermann", "max@example.de"), addr("", "team@example.de")}},
         {"cc", {addr("", "eva@example.net"), addr("Meier, Tom", "tom@example.net")}},
         {"replyTo", {addr("", "antwort@example.org")}},
         {"subject", "Besprechung am Donnerstag – bitte bestätigen"},
         {"date", "2024-03-05T14:03:09+02:00"},
         {"read", true},
         {"starred", false},
         {"body",
          "Hallo Max,\r\n\r\nkönnen wir uns am Donnerstag um 10 Uhr treffen?\r\n\r\nGrüße\r\nAnna"},
         {"bodyHtml",
          "<html><body><p>Hallo Max,</p><p>können wir uns am <b>Donnerstag</b> um 10 Uhr "
          "treffen?</p><p>Grüße<br>Anna</p></body></html>"},
         {"attachments", json::array()},
         {"messageId", "<20240305120309.4711@example.org>"},
         {"inReplyTo", "<vorher-1@example.de>"},
         {"references", {"<start-0@example.de>", "<vorher-1@example.de>"}},
         {"calendar", kNoCalendar},
         {"stableId", sha256_hex(raw)}});
}

// The rendered text uses bare LF, unlike a plain part that keeps its CR LF. List items get a dash,
// and a link leaves a number in the text with its target listed at the end.
TEST(MailMessage, HtmlOnlyMessageGetsItsBodyFromTheRenderedHtml) {
    json record = full(fixture("html_only.eml"));
    expect_members(record,
                   {{"subject", "Frühling im Garten – Angebote"},
                    {"date", "2024-03-04T07:30:00+01:00"},
                    {"body",
                     "Neu im März\n\nGartenshop\n\nFrühlingsangebote\n\nAlle Samen jetzt für nur "
                     "2,50 € – solange der Vorrat reicht.\n\n- Tomaten\n- Kräuter\n\nZu den "
                     "Angeboten[1]\n\n[1] https://shop.example/angebote?utm=mail"}});
    // The HTML body is the decoded part: Windows-1252 turned into UTF-8, QP undone.
    std::string html = record["bodyHtml"];
    // The entity is still there as written: the HTML is decoded from its transfer encoding and
    // charset but not rewritten.
    EXPECT_NE(html.find("<p>Alle Samen jetzt für nur 2,50&nbsp;€ – solange"), std::string::npos);
    // In quoted-printable an equals sign is written as =3D, so finding one here would mean that
    // the part was left encoded.
    EXPECT_EQ(html.find("=3D"), std::string::npos);
}

// The start parameter names the Content-ID of the part that serves as the body of a
// multipart/related. The rows swap that parameter in one fixture, so whichever part is shown
// depends on nothing else.
TEST(MailMessage, RelatedRootIsChosenByStartByteForByte) {
    std::string raw = fixture("related.eml");
    const std::string start = "start=\"<zweiter@example.org>\"";
    // The replacement below needs a valid position; without this check a changed fixture would end
    // in an out_of_range exception.
    ASSERT_NE(raw.find(start), std::string::npos);
    struct Case {
        const char* start;
        const char* body;
        const char* html;
    };
    // The first row leaves the message as it is and picks the second part. The last row renames
    // the parameter, which shows that its whole name must match and that a "start=" inside
    // "x-start=" does not count.
    const Case cases[] = {
        {"start=\"<zweiter@example.org>\"", "Zweiter Teil als Text",
         "<p>Zweiter Teil als <img src=\"cid:logo@example.org\"> HTML</p>"},
        // No match (brackets are part of the comparison, and so is letter case): first part.
        {"start=\"zweiter@example.org\"", "Erster Teil", "<p>Erster Teil</p>"},
        {"start=\"<ZWEITER@example.org>\"", "Erster Teil", "<p>Erster Teil</p>"},
        {"start=\"<fehlt@example.org>\"", "Erster Teil", "<p>Erster Teil</p>"},
        {"x-start=\"<zweiter@example.org>\"", "Erster Teil", "<p>Erster Teil</p>"},
    };
    for (const Case& c : cases) {
        std::string variant = raw;
        variant.replace(variant.find(start), start.size(), c.start);
        json record = full(variant);
        EXPECT_EQ(record["body"], c.body) << c.start;
        EXPECT_EQ(record["bodyHtml"], c.html) << c.start;
        // The inline image has neither a name nor an attachment disposition.
        EXPECT_EQ(record["attachments"], json::array()) << c.start;
    }
}

// The direct text parts are joined with two LFs, while line ends inside a part stay CR LF. This is
// why the expected body mixes both.
TEST(MailMessage, MixedJoinsDirectTextPartsAndNamesAttachments) {
    std::string raw = fixture("mixed.eml");
    json record = full(raw);
    // The size of the named multipart is its body exactly as it stands in the message.
    std::string head = "name=\"paket\"\r\n\r\n";
    // Adding the length of the header text moves from the start of the match to the first byte
    // after the blank line, where the part's body begins.
    std::size_t begin = raw.find(head) + head.size();
    // The CR LF before a boundary belongs to the boundary and not to the part, so the search
    // includes it and the size ends just before it.
    std::size_t end = raw.find("\r\n--mix--");
    expect_members(
        record,
        {{"body",
          "Guten Tag,\r\n\r\nanbei Ihre Rechnung.\n\nMit freundlichen Grüßen\r\nIhr Shop-Team"},
         {"bodyHtml", nullptr},
         {"attachments",
          {// filename wins over the Content-Type name
           attachment(0, "Rechnung 2024-0815.pdf", 100, "application/pdf"),
           // a text part with a name is an attachment and not part of the body
           attachment(1, "notizen.txt", 27, "text/plain"),
           // no name at all: numbered from 1 by position
           attachment(2, "Anhang-3", 10, "image/jpeg"),
           // a present but empty filename stays empty, also over a Content-Type name
           attachment(3, "", 4, "application/octet-stream"),
           // a named multipart is taken whole; its inner attachment is not listed
           attachment(4, "paket", end - begin, "multipart/mixed")}}});
}

// Headers and text parts are each decoded by their own label, and the three parts are joined
// afterwards. One body can therefore hold text that came from three different encodings.
TEST(MailMessage, EncodedWordsAndCharsetsBecomeUtf8) {
    json record = full(fixture("encoded_words.eml"));
    expect_members(
        record,
        {{"from", addr("Jörg Bäcker", "joerg@example.de")},
         // Windows-1252 B word; raw 8-bit Latin-1 in a header
         {"to",
          {addr("Françoise €", "francoise@example.fr"), addr("Müller", "mueller@example.de")}},
         // UTF-8 B and lower-case q words
         {"cc", {addr("山田 太郎", "yamada@example.jp"), addr("Zoë", "zoe@example.net")}},
         // raw UTF-8 in a header
         {"replyTo", {addr("Zoë", "zoe@example.net")}},
         // UTF-8 Q, ISO-8859-1 Q and Windows-1252 B words over a folded line
         {"subject", "Grüße aus Köln € nur 9,99"},
         {"date", "2024-03-02T23:59:59+01:00"},
         // windows-1252 8bit; iso-8859-1 read as Windows-1252 (0x80 is the euro sign);
         // an unknown label over UTF-8 bytes
         {"body", "€ und „Anführung“\n\nStraße, 10 €\n\nUnbekannter Zeichensatz: Ωmega"}});
}

// Each fault stays where it occurs: a part that cannot be decoded is still listed with size 0, and
// an unreadable header gives its fallback, while the other members are filled as usual.
TEST(MailMessage, BrokenMimeStillGivesARecord) {
    std::string raw = fixture("broken.eml");
    json record = full(raw);
    expect_members(record,
                   {{"from", addr("", "")},
                    {"to", json::array()},
                    {"subject", "Kaputte Nachricht"},
                    // an identifier without brackets is none; one with a blank inside is skipped
                    {"messageId", nullptr},
                    {"inReplyTo", "<gut@example.de>"},
                    // the text part's slightly wrong padding is read leniently
                    {"body", "Hallo Welt"},
                    {"attachments",
                     {// a character outside the alphabet, and a cut-off text: nothing decodes
                      attachment(0, "falsch.bin", 0, "application/octet-stream"),
                      attachment(1, "abgeschnitten.bin", 0, "application/octet-stream"),
                      // an encoding nobody knows is taken as it stands
                      attachment(2, "ungueltig.bin", 3, "application/octet-stream"),
                      // the last part runs to the end of the message when the boundary is missing
                      attachment(3, "ohne-ende.txt", 31, "text/plain")}}});
    // Unreadable Date: the current time in UTC with a fraction.
    std::string date = record["date"];
    // The pattern asks for at least one digit after the seconds and a fixed +00:00, which sets
    // this fallback apart from a date taken from a header.
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+\+00:00)")))
        << date;
    // Only the year is compared, because the two clock readings lie some time apart.
    EXPECT_EQ(date.substr(0, 4), quill::mail::now_rfc3339().substr(0, 4));

    // The record lists this part with size 0, but asking for its content is an error; it does not
    // come back as an empty file.
    auto answer = quill::mail::attachment_answer(raw, 0);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Anhang konnte nicht gelesen werden.");
    answer = quill::mail::attachment_answer(raw, 2);
    ASSERT_TRUE(answer.ok());
    // Four base64 characters without padding carry three bytes, the size listed for this part.
    EXPECT_EQ((*answer)["base64"], "cm9o");
}

// A damaged winmail.dat does not fail the record. It stays an ordinary attachment that can be
// downloaded, and the trouble is told as an issue in the calendar, with the place where it was
// found and the format.
TEST(MailMessage, WinmailAttachmentIsListedWithItsDecodedSize) {
    json record = full(fixture("winmail.eml"));
    expect_members(record,
                   {{"subject", "Quartalsplanung für Q2"},
                    {"body", "Bitte die Planung für Q2 ansehen."},
                    {"date", "2024-03-07T08:00:00+00:00"},
                    {"attachments", {attachment(0, "winmail.dat", 256, "application/ms-tnef")}},
                    // its winmail.dat lacks the TNEF header
                    {"calendar",
                     {{"items", json::array()},
                      {"issues",
                       {{{"source", "Mailinhalt › winmail.dat"},
                         {"format", "TNEF"},
                         {"message",
                          "winmail.dat/TNEF erkannt, aber der Inhalt ist beschädigt "
                          "oder nicht lesbar."}}}}}}});
    auto answer = quill::mail::attachment_answer(fixture("winmail.eml"), 0);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ((*answer)["contentType"], "application/ms-tnef");
    std::string base64 = (*answer)["base64"];
    // Eight base64 characters carry six bytes, here the four of the signature and the two after
    // it.
    EXPECT_EQ(base64.substr(0, 8), "eJ8+IgEA");  // the TNEF signature 78 9F 3E 22, then 01 00
    // The answer is one unbroken line, whatever line length the message itself used.
    EXPECT_EQ(base64.find('\n'), std::string::npos);
}

// The names must arrive as decoded UTF-8 whichever way the header wrote them. Each part is one
// byte long, so the names, types and positions are what this test is about.
TEST(MailMessage, Rfc2231AndEncodedFileNames) {
    json record = full(fixture("rfc2231.eml"));
    expect_members(record,
                   {{"body", "Vier Dateien."},
                    {"attachments",
                     {attachment(0, "€-Preisliste 2024.xlsx", 1, "application/vnd.ms-excel"),
                      attachment(1, "Größe und mehr.txt", 1, "text/plain"),
                      attachment(2, "sehr-langer-Dateiname.pdf", 1, "application/pdf"),
                      attachment(3, "Übersicht.docx", 1, "application/msword"),
                      attachment(4, "Angebot für Müller.pdf", 1, "application/pdf")}}});
}

// The enclosed message is not opened for the body or the list: its own text does not appear, and
// it counts as one attachment whose size is that of its raw bytes.
TEST(MailMessage, AttachedMessageIsOneAttachmentWithItsOwnBytes) {
    std::string raw = fixture("forwarded.eml");
    json record = full(raw);
    std::string head = "filename=\"Termin.eml\"\r\n\r\n";
    std::size_t begin = raw.find(head) + head.size();
    std::size_t end = raw.find("\r\n--fw--");
    // Cut out of the raw message by hand, from after the part's blank line to before the CR LF of
    // the closing boundary, so it is independent of the parser.
    std::string inner = raw.substr(begin, end - begin);
    expect_members(
        record, {{"body", "Siehe unten."},
                 {"attachments", {attachment(0, "Termin.eml", inner.size(), "message/rfc822")}}});
    auto answer = quill::mail::attachment_answer(raw, 0);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ((*answer)["contentType"], "message/rfc822");
    // The download is the attached message byte for byte.
    std::string base64 = (*answer)["base64"];
    // Whole groups of four mean that the padding at the end has not been left off.
    EXPECT_EQ(base64.size() % 4, 0u);
    std::string expected_base64;
    {
        // Base64 needs four characters for every three bytes begun, plus the NUL that
        // EVP_EncodeBlock writes. For 10 bytes the formula gives 13 + 8 = 21, and 16 + 1 are used.
        std::vector<unsigned char> out(inner.size() * 4 / 3 + 8);
        int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(inner.data()),
                                static_cast<int>(inner.size()));
        // The returned length does not count the closing NUL, so it can be used for the string as
        // it is.
        expected_base64.assign(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(base64, expected_base64);
}

TEST(MailMessage, PreviewIsShortAndLeavesOutTheFullMembers) {
    // 10,000 characters, many of them two bytes long: the cut counts characters.
    std::string text;
    // One round is five characters but seven bytes, as the two umlauts take two bytes each; 2000
    // rounds make the 10,000 characters.
    for (int i = 0; i < 2000; ++i) text += "äbcö ";
    std::string raw =
        crlf(
            "From: a@example.de\nSubject: lang\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n"
            "Content-Type: text/plain; charset=utf-8\nContent-Disposition: inline\n"
            "\n") +
        text;
    json record = preview(raw);
    EXPECT_EQ(keys(record), kPreviewKeys);
    std::string expected;
    // 50 rounds of five characters are the 250 that a preview keeps. A cut after 250 bytes would
    // come after 35 whole rounds and five more bytes, in the middle of an "ö".
    for (int i = 0; i < 50; ++i) expected += "äbcö ";
    // The expected text ends in a blank, so the cut body is not trimmed.
    EXPECT_EQ(record["body"], expected);
    EXPECT_EQ(record["attachments"], json::array());
    // The two flags come from the arguments of the call, not from the message.
    EXPECT_EQ(record["read"], false);
    EXPECT_EQ(record["starred"], true);

    // A message with attachments lists none in its preview.
    EXPECT_EQ(preview(fixture("mixed.eml"))["attachments"], json::array());
    // The full form keeps the whole text.
    EXPECT_EQ(full(raw)["body"], text);
}

TEST(MailMessage, PreviewFromHeaderBytesAlone) {
    std::string raw = fixture("alternative.eml");
    // The added 4 keeps the CR LF CR LF, so the piece ends with the complete blank line after the
    // header block and holds no byte of the body.
    std::string header = raw.substr(0, raw.find("\r\n\r\n") + 4);
    // The record must come out with an empty body instead of an error, so a preview can be made
    // before any body has been loaded.
    json record = preview(header);
    expect_members(record, {{"subject", "Besprechung am Donnerstag – bitte bestätigen"},
                            {"from", addr("Anna König", "anna@example.org")},
                            {"messageId", "<20240305120309.4711@example.org>"},
                            {"body", ""}});
}

// The id is the SHA-256 of the raw bytes, so it depends neither on the folder nor on the message
// id the caller hands in.
TEST(MailMessage, StableIdFollowsTheBytes) {
    std::string raw = fixture("winmail.eml");
    EXPECT_EQ(full(raw)["stableId"], full(raw)["stableId"]);
    EXPECT_EQ(full(raw)["stableId"], sha256_hex(raw));
    std::string changed = raw;
    // Overwriting a byte near the end keeps the length and the headers the same, so only a digest
    // over the whole message can tell the two apart.
    changed[changed.size() - 3] = 'X';
    EXPECT_NE(full(changed)["stableId"], full(raw)["stableId"]);
    // The caller's id and folder pass through unchanged.
    json record = full(raw, "4294967295:1", "Archiv/2024 \"alt\"");
    // The id is passed on as text and the folder with its slash and quotes as they stand; neither
    // is parsed or escaped here.
    EXPECT_EQ(record["id"], "4294967295:1");
    EXPECT_EQ(record["folder"], "Archiv/2024 \"alt\"");
}

// Mail as careless programs write it: nothing of the text is lost, and every shape still gives a
// record (one unreadable message must never hide the rest of a folder).
TEST(MailMessage, CarelessMailStillGivesItsText) {
    struct Case {
        const char* name;
        std::string message;  // LF line ends, made CR LF
        // A row names only the members it is about; the complete set of members is checked for
        // every row in the loop.
        json expected;        // members compared one by one
    };
    // The sender of a message without a usable From field: an object with two empty texts, not a
    // null.
    const json nobody = addr("", "");
    const Case cases[] = {
        {"no header field at all: the whole text is the body",
         "Hallo Max,\ndas ist alles.\n",
         {{"from", nobody}, {"subject", ""}, {"body", "Hallo Max,\r\ndas ist alles.\r\n"}}},
        {"a first line without a colon starts the body",
         "Betreff fehlt\nFrom: a@example.de\n\nText\n",
         {{"from", nobody}, {"body", "Betreff fehlt\r\nFrom: a@example.de\r\n\r\nText\r\n"}}},
        {"the header block ends without the blank line",
         "From: a@example.de\nSubject: Kurz\nErste Zeile des Texts\nZweite\n",
         {{"from", addr("", "a@example.de")},
          {"subject", "Kurz"},
          {"body", "Erste Zeile des Texts\r\nZweite\r\n"}}},
        {"a folded header line is still part of the header",
         "From: a@example.de\nSubject: lang\n gefaltet\nText ohne Leerzeile\n",
         {{"subject", "lang gefaltet"}, {"body", "Text ohne Leerzeile\r\n"}}},
        {"Content-Type text without a subtype is plain text",
         "From: a@example.de\nContent-Type: text\n\nLesbar\n",
         {{"body", "Lesbar\r\n"}}},
        {"a Content-Type that does not parse is plain text",
         "From: a@example.de\nContent-Type: ;;\n\nAuch lesbar\n",
         {{"body", "Auch lesbar\r\n"}}},
        {"a multipart without boundary shows its text",
         "From: a@example.de\nContent-Type: multipart/mixed\n\nOhne Grenze\n",
         {{"body", "Ohne Grenze\n"}, {"attachments", json::array()}}},
        {"a boundary that never appears: the text is shown",
         "From: a@example.de\nContent-Type: multipart/alternative; boundary=\"nie\"\n\n"
         "Grenze fehlt\n--anders\nweiter\n",
         {{"body", "Grenze fehlt\n--anders\nweiter\n"}}},
        {"an empty address keeps the display name",
         "From: MAILER DAEMON <>\nTo: \"Leer\" <>, max@example.de\nSubject: Unzustellbar\n\nx\n",
         {{"from", addr("MAILER DAEMON", "")},
          {"to", {addr("Leer", ""), addr("", "max@example.de")}}}},
        {"an enclosed message without disposition is an attachment named after its subject",
         "From: a@example.de\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
         "Content-Type: text/plain\n\nWeitergeleitet:\n--b\nContent-Type: message/rfc822\n\n"
         "From: c@example.de\nSubject: Re: Angebot\n\nInnen\n--b--\n",
         {{"body", "Weitergeleitet:"},
          {"attachments", {attachment(0, "Re: Angebot.eml", 49, "message/rfc822")}}}},
        {"the entries of a digest, one without a subject",
         "From: a@example.de\nContent-Type: multipart/digest; boundary=d\n\n--d\n\n"
         "Subject: Eins\n\nErste\n--d\n\nFrom: x@example.de\n\nZweite\n--d--\n",
         {{"body", ""},
          {"attachments",
           {attachment(0, "Eins.eml", 22, "message/rfc822"),
            attachment(1, "Nachricht.eml", 28, "message/rfc822")}}}},
        {"bytes that are no text", std::string("\x01\x02", 2), {{"body", "\u0001\u0002"}}},
        {"an mbox separator line before the header block is skipped",
         "From sender@example.org Fri Nov 26 21:40:36 2004\nFrom: Sender <sender@example.org>\n"
         "Subject: Aus dem Archiv\nDate: Fri, 26 Nov 2004 21:40:36 +0100\n\nArchivtext\n",
         {{"from", addr("Sender", "sender@example.org")},
          {"subject", "Aus dem Archiv"},
          {"date", "2004-11-26T21:40:36+01:00"},
          {"body", "Archivtext\r\n"}}},
        {"a separator before a header block without its blank line",
         "From MAILER-DAEMON Fri Nov 26 21:40:36 2004\nFrom: a@example.de\nSubject: Knapp\n"
         "Gleich der Text\n",
         {{"from", addr("", "a@example.de")},
          {"subject", "Knapp"},
          {"body", "Gleich der Text\r\n"}}},
        {"only the first separator is skipped; a second is the body's start",
         "From a@example.de Fri Nov 26 21:40:36 2004\nFrom b@example.de Fri Nov 26 21:40:37 2004\n"
         "Subject: x\n\ny\n",
         {{"from", nobody},
          {"subject", ""},
          {"body", "From b@example.de Fri Nov 26 21:40:37 2004\r\nSubject: x\r\n\r\ny\r\n"}}},
        {"a From field in the obsolete form with a blank before the colon is a header",
         "From : a@example.de\nSubject: Alt\n\nText\n",
         {{"from", addr("", "a@example.de")}, {"subject", "Alt"}, {"body", "Text\r\n"}}},
        {"a separator alone is no message",
         "From a@example.de Fri Nov 26 21:40:36 2004\n",
         {{"from", nobody}, {"subject", ""}, {"body", ""}}},
    };
    for (const Case& c : cases) {
        // Names the row in every failure below, including those reported from inside the helpers.
        SCOPED_TRACE(c.name);
        std::string raw = crlf(c.message);
        json record = full(raw);
        EXPECT_EQ(keys(record), full_keys());
        expect_members(record, c.expected);
        // The short form takes the same odd messages, so it is tried on each of them too.
        EXPECT_EQ(keys(preview(raw)), kPreviewKeys);
        // Every listed attachment can be taken out, the enclosed messages byte for byte.
        for (std::size_t i = 0; i < record["attachments"].size(); ++i) {
            // The list position is used as the index. An attachment that is listed but cannot be
            // taken out would fail here.
            auto answer = quill::mail::attachment_answer(raw, i);
            ASSERT_TRUE(answer.ok()) << answer.error();
            EXPECT_EQ((*answer)["contentType"], record["attachments"][i]["contentType"]);
        }
    }
    // The enclosed message is checked on its own against fixed base64 text, as the loop compares
    // only the content type.
    auto inner = quill::mail::attachment_answer(
        crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
             "Subject: x\n\ny\n--b--\n"),
        0);
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ((*inner)["base64"], "U3ViamVjdDogeA0KDQp5");  // "Subject: x\r\n\r\ny"

    // No bytes at all: the fallbacks of missing fields, an empty body.
    auto empty = message_to_json("", "1:1", "INBOX", true, false, MessageForm::full);
    // Unlike in the tests that read files, an empty input is meant here, and it still counts as a
    // readable message.
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(keys(*empty), full_keys());
    expect_members(*empty, {{"from", nobody}, {"subject", ""}, {"body", ""}, {"read", true}});
    auto answer = quill::mail::attachment_answer("", 0);
    ASSERT_FALSE(answer.ok());
    // With no bytes at all the answer is the reading error, not the sentence that an index past
    // the end of a readable message gets.
    EXPECT_EQ(answer.error(), "Anhang konnte nicht gelesen werden.");
}

TEST(MailMessage, MegabyteMessage) {
    // A 1 MB attachment and a long text body.
    std::string payload;
    payload.reserve(1'000'000);
    // Each step adds 31, starting at 7: 7, 38, 69 and so on. As 31 is odd, all 256 byte values
    // occur in every 256 steps, so NUL, CR, LF and bytes above 127 are all in the attachment.
    for (int i = 0; i < 1'000'000; ++i) payload.push_back(static_cast<char>((i * 31 + 7) % 256));
    // The 1,000,000 bytes become 1,333,336 characters, and the spare 8 leave room for the rounding
    // and the closing NUL.
    std::vector<unsigned char> encoded(payload.size() * 4 / 3 + 8);
    int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(payload.data()),
                            static_cast<int>(payload.size()));
    std::string base64(reinterpret_cast<char*>(encoded.data()), static_cast<std::size_t>(n));
    std::string wrapped;
    // Cut into lines of 76 characters, the longest that MIME allows for base64; substr shortens
    // the last one by itself.
    for (std::size_t i = 0; i < base64.size(); i += 76) wrapped += base64.substr(i, 76) + "\r\n";
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "Zeile " + std::to_string(i) + "\r\n";
    // Only the pieces written with LF go through crlf, because the text and the base64 lines
    // already end in CR LF. The LF that starts the next piece belongs to the boundary, so the text
    // keeps its own last line end.
    std::string raw = crlf(
                          "From: Archiv <archiv@example.de>\nTo: max@example.de\nSubject: Groß\n"
                          "Date: Wed, 31 Jan 2024 23:00:00 -0130\nMIME-Version: 1.0\n"
                          "Content-Type: multipart/mixed; boundary=\"gross\"\n\n--gross\n"
                          "Content-Type: text/plain; charset=utf-8\n\n") +
                      text +
                      crlf(
                          "\n--gross\nContent-Type: application/octet-stream\n"
                          "Content-Disposition: attachment; filename=\"daten.bin\"\n"
                          "Content-Transfer-Encoding: base64\n\n") +
                      wrapped + crlf("--gross--\n");
    // Makes sure that the message really has the size this test is named for.
    ASSERT_GT(raw.size(), 1'000'000u);

    json record = full(raw);
    // The offset of minus one and a half hours is kept as it was sent, and the size is that of the
    // decoded bytes although the encoded text is a third longer.
    expect_members(record, {{"date", "2024-01-31T23:00:00-01:30"},
                            {"attachments",
                             {attachment(0, "daten.bin", 1'000'000, "application/octet-stream")}},
                            {"stableId", sha256_hex(raw)}});
    // Compared as a whole without printing a megabyte on failure.
    EXPECT_TRUE(record["body"] == text);
    auto answer = quill::mail::attachment_answer(raw, 0);
    ASSERT_TRUE(answer.ok());
    // Compared with the base64 before it was wrapped, so the line breaks inside the message must
    // be gone from the answer.
    EXPECT_TRUE((*answer)["base64"] == base64);
    std::string cut = preview(raw)["body"];
    // The text is plain ASCII, so 250 bytes are also 250 characters, and each CR and LF counts as
    // one of them.
    EXPECT_EQ(cut, text.substr(0, 250));
}

TEST(MailMessage, AttachmentIndexMustBeANonNegativeInteger) {
    struct Case {
        json payload;
        std::optional<std::uint64_t> expected;  // nothing: refused
    };
    // 0 and 3 are held as signed JSON integers and the largest 64-bit value as an unsigned one,
    // and both kinds are accepted. 1.0 is refused although it is a whole number, because it is
    // stored as floating point.
    const Case cases[] = {
        {{{"index", 0}}, 0},
        {{{"index", 3}}, 3},
        {{{"index", 18446744073709551615ull}}, 18446744073709551615ull},
        {{{"index", 1.0}}, std::nullopt},
        {{{"index", -1}}, std::nullopt},
        {{{"index", "1"}}, std::nullopt},
        {{{"index", nullptr}}, std::nullopt},
        {{{"index", true}}, std::nullopt},
        {json::object(), std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const Case& c : cases) {
        auto index = quill::mail::attachment_index(c.payload);
        // Tests whether a value is expected at all, not the value itself, so the valid index 0
        // does not land in the failing branch.
        if (!c.expected) {
            ASSERT_FALSE(index.ok()) << c.payload.dump();
            EXPECT_EQ(index.error(), "Ungültiger Anhang.");
        } else {
            ASSERT_TRUE(index.ok()) << c.payload.dump();
            EXPECT_EQ(*index, *c.expected);
        }
    }
}

TEST(MailMessage, AttachmentAnswerCountsLikeTheRecord) {
    std::string raw = fixture("mixed.eml");
    json record = full(raw);
    // The record gives the number of attachments; used as an index it is the first one past the
    // end, which is tried after the loop.
    const std::size_t count = record["attachments"].size();
    for (std::size_t i = 0; i < count; ++i) {
        auto answer = quill::mail::attachment_answer(raw, i);
        ASSERT_TRUE(answer.ok()) << i;
        EXPECT_EQ((*answer)["contentType"], record["attachments"][i]["contentType"]) << i;
        std::string base64 = (*answer)["base64"];
        // Counts the equals signs at the end: "YT1iYw==" has 8 characters and its last other one
        // at position 5, which gives 8 - 5 - 1 = 2. The next line then gets 8 / 4 * 3 - 2 = 4
        // bytes, the size listed for that part.
        std::size_t padding = base64.size() - base64.find_last_not_of('=') - 1;
        EXPECT_EQ(base64.size() / 4 * 3 - padding, record["attachments"][i]["size"]) << i;
    }
    auto answer = quill::mail::attachment_answer(raw, count);
    ASSERT_FALSE(answer.ok());
    // An index past the end has its own sentence, different from that for an attachment that
    // cannot be decoded.
    EXPECT_EQ(answer.error(), "Der Anhang wurde nicht gefunden.");
    EXPECT_EQ((*quill::mail::attachment_answer(raw, 2))["base64"], "/9j/4AAQSkZJRg==");
    EXPECT_EQ((*quill::mail::attachment_answer(raw, 3))["base64"], "YT1iYw==");  // "a=bc"
}

TEST(MailMessage, DatesKeepTheirOwnOffset) {
    struct Case {
        const char* header;
        const char* expected;  // nullptr: unreadable
    };
    // The time is not converted to UTC; the offset is only rewritten. Missing seconds become 00,
    // year 24 becomes 2024 and 99 becomes 1999. EST and PDT are known by name, and the unknown
    // CEST counts as +00:00, but a date with no zone at all is refused, as are impossible days,
    // hours and offsets and anything left over behind the zone.
    const Case cases[] = {
        {"Tue, 5 Mar 2024 14:03:09 +0200", "2024-03-05T14:03:09+02:00"},
        {"5 Mar 2024 14:03 +0200", "2024-03-05T14:03:00+02:00"},
        {"Tue,  5 Mar 2024 14:03:09 -0930 (Marquesas)", "2024-03-05T14:03:09-09:30"},
        {"tue, 05 mar 2024 00:00:00 +0000", "2024-03-05T00:00:00+00:00"},
        {"Tue, 5 Mar 2024 14:03:09 GMT", "2024-03-05T14:03:09+00:00"},
        {"Tue, 5 Mar 2024 14:03:09 EST", "2024-03-05T14:03:09-05:00"},
        {"Tue, 5 Mar 2024 14:03:09 PDT", "2024-03-05T14:03:09-07:00"},
        {"Tue, 5 Mar 2024 14:03:09 -0000", "2024-03-05T14:03:09+00:00"},
        {"Tue, 5 Mar 2024 14:03:09 CEST", "2024-03-05T14:03:09+00:00"},
        {"Tue, 5 Mar 24 14:03:09 +0100", "2024-03-05T14:03:09+01:00"},
        {"Fri, 5 Mar 99 14:03:09 +0100", "1999-03-05T14:03:09+01:00"},
        {"Thu, 29 Feb 2024 12:00:00 +0100", "2024-02-29T12:00:00+01:00"},
        {"Tue, 5 Mar 2024 14:03:09", nullptr},
        {"Tue, 5 Mar 2024 14:03:09 +9999", nullptr},
        {"Tue, 5 Mar 2024 14:03:09 +02", nullptr},
        {"Tue, 5 Mar 2024 25:03:09 +0200", nullptr},
        {"Thu, 29 Feb 2023 12:00:00 +0100", nullptr},
        {"Tue, 5 Foo 2024 14:03:09 +0200", nullptr},
        {"2024-03-05T14:03:09+02:00", nullptr},
        {"Tue, 5 Mar 2024 14:03:09 +0200 Zusatz", nullptr},
        {"Tue, 5 Mar 2024 14:03:09 +0200 (offen", nullptr},
        {"gestern", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        auto date = quill::mail::rfc2822_to_rfc3339(c.header);
        if (c.expected) {
            ASSERT_TRUE(date.has_value()) << c.header;
            EXPECT_EQ(*date, c.expected) << c.header;
        } else {
            // Prints the date that was made by mistake, which tells more than the input alone.
            EXPECT_FALSE(date.has_value()) << c.header << " gave " << date.value_or("");
        }
    }
    // Without a Date header the record carries the current time in UTC.
    json record = preview(crlf("Subject: ohne Datum\n\nText\n"));
    std::string date = record["date"];
    // The length pins the fraction to six digits, which the looser pattern in the test with the
    // broken message does not do.
    EXPECT_EQ(date.size(), std::string("2024-01-01T00:00:00.000000+00:00").size()) << date;
    EXPECT_EQ(date.substr(date.size() - 6), "+00:00");
}

TEST(MailMessage, PlainTextRules) {
    struct Case {
        const char* name;
        const char* message;
        const char* body;
    };
    // Text parts lying side by side at the top are preferred, so "Innen" from the nested multipart
    // is left out once "Eins" and "Zwei" are found. Only when those are blank is the search taken
    // deeper, and HTML is rendered when there is no plain text.
    const Case cases[] = {
        {"blank plain part falls back to the first non-blank text found deeper",
         "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n\n  \n--a\n"
         "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
         "Tief\n--b--\n--a--\n",
         "Tief"},
        {"html-only alternative is rendered",
         "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/html\n\n"
         "<p>Nur <i>HTML</i></p>\n--a--\n",
         "Nur HTML"},
        {"an attachment is never the body",
         "Content-Type: text/plain; name=\"brief.txt\"\n\nAnhangstext\n", ""},
        {"a whole-message attachment disposition",
         "Content-Type: text/html\nContent-Disposition: attachment\n\n<p>x</p>\n", ""},
        {"only direct text parts are joined",
         "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n\nEins\n--a\n"
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nInnen\n"
         "--b--\n--a\nContent-Type: text/plain\n\nZwei\n--a--\n",
         "Eins\n\nZwei"},
        {"no text at all", "Content-Type: image/png\n\nabc\n", ""},
        {"no body part", "Subject: leer\n", ""},
    };
    for (const Case& c : cases) {
        // The From line in front gives each row a proper header field to start with, so the rules
        // for messages without a header do not come into play.
        json record = full(crlf(std::string("From: a@b.de\n") + c.message));
        EXPECT_EQ(record["body"], c.body) << c.name;
    }
}

// Some programs send the whole text as named inline parts: without other text they are the
// body, and they stay attachments.
TEST(MailMessage, NamedInlineTextPartsAreTheBodyWhenThereIsNoOther) {
    struct Case {
        const char* name;
        const char* message;
        const char* body;
        // Counted separately from the body, because a part that serves as the body must still be
        // offered as an attachment.
        std::size_t attachments;
    };
    // A message's own text wins and the named part is then ignored for the body. Without one, only
    // parts marked inline step in; a disposition of attachment, or none at all, keeps a named part
    // out. In the second row the picture between the texts is skipped for the body but counted,
    // which makes three.
    const Case cases[] = {
        {"the whole message is one named inline text part",
         "Content-Type: text/plain; charset=utf-8\nContent-Disposition: inline; filename=msg.txt\n"
         "\nNur im Anhang \xc3\xa4\n",
         "Nur im Anhang \u00e4\r\n", 1},
        {"two named inline text parts are joined like side-by-side text parts",
         "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n"
         "Content-Disposition: inline; filename=\"eins.txt\"\n\nEins\n--a\nContent-Type: "
         "image/png\n"
         "Content-Disposition: inline; filename=bild.png\n\nPNG\n--a\nContent-Type: text/plain\n"
         "Content-Disposition: inline; filename=zwei.txt\n\nZwei\n--a--\n",
         "Eins\n\nZwei", 3},
        {"a message with its own text keeps it alone",
         "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n\nHaupttext\n"
         "--a\nContent-Type: text/plain\nContent-Disposition: inline; filename=msg.txt\n\nBeilage\n"
         "--a--\n",
         "Haupttext", 1},
        {"an attached text file is not the body",
         "Content-Type: text/plain\nContent-Disposition: attachment; filename=msg.txt\n\nDatei\n",
         "", 1},
        {"a named text part without a disposition is not the body",
         "Content-Type: text/plain; name=msg.txt\n\nDatei\n", "", 1},
        {"a blank named inline text gives no body",
         "Content-Type: text/plain\nContent-Disposition: inline; filename=msg.txt\n\n \n", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw = crlf(std::string("From: a@b.de\n") + c.message);
        json record = full(raw);
        EXPECT_EQ(record["body"], c.body);
        EXPECT_EQ(record["attachments"].size(), c.attachments);
        // The preview chooses its body by the same rule; these texts are too short to be cut.
        EXPECT_EQ(preview(raw)["body"], c.body);
    }
}

TEST(MailMessage, HtmlBodyRules) {
    struct Case {
        const char* name;
        const char* message;
        const char* html;  // nullptr: none
    };
    // HTML parts are not joined as plain ones are: the first one found is taken and the second
    // left out. Attachments and enclosed messages are passed over, so their HTML cannot pose as
    // the body of the outer message.
    const Case cases[] = {
        {"first html in subpart order",
         "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n\nT\n--a\n"
         "Content-Type: text/html\n\n<p>A</p>\n--a\nContent-Type: text/html\n\n<p>B</p>\n--a--\n",
         "<p>A</p>"},
        {"html attachment is skipped",
         "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/html\n"
         "Content-Disposition: attachment; filename=seite.html\n\n<p>A</p>\n--a--\n",
         nullptr},
        {"related without subparts has no root", "Content-Type: multipart/related; boundary=a\n\n",
         nullptr},
        {"plain only", "Content-Type: text/plain\n\nT\n", nullptr},
        {"html inside an attached message is not the body",
         "Content-Type: message/rfc822\n\nContent-Type: text/html\n\n<p>innen</p>\n", nullptr},
    };
    for (const Case& c : cases) {
        json record = full(crlf(std::string("From: a@b.de\n") + c.message));
        // A null pointer in the row stands for a JSON null in the record, which is not the same as
        // an empty text.
        if (c.html) {
            EXPECT_EQ(record["bodyHtml"], c.html) << c.name;
        } else {
            EXPECT_TRUE(record["bodyHtml"].is_null()) << c.name << ": " << record["bodyHtml"];
        }
    }
}

// A part marked as an attachment is taken as a whole, so innen.pdf inside it is not listed. The
// multipart after it has no such mark and is walked through, which brings up tief.pdf.
TEST(MailMessage, AttachmentPartsAreNotLookedInto) {
    std::string raw = crlf(
        "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: text/plain\n\nT\n--a\n"
        "Content-Type: multipart/mixed; boundary=b\nContent-Disposition: attachment\n\n--b\n"
        "Content-Type: application/pdf; name=innen.pdf\n\nx\n--b--\n--a\n"
        "Content-Type: multipart/alternative; boundary=c\n\n--c\n"
        "Content-Type: application/pdf; name=tief.pdf\n\ny\n--c--\n--a--\n");
    auto message = quill::platform::mime::parse_message(raw);
    ASSERT_TRUE(message);
    auto parts = quill::mail::collect_attachment_parts(message.get());
    // Must hold before the parts are accessed by index below.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(quill::platform::mime::mime_type(parts[0]), "multipart/mixed");
    EXPECT_EQ(quill::platform::mime::content_type_parameter(parts[1], "name"), "tief.pdf");
    json record = full(raw);
    // The multipart has no name, so it is numbered by its position. The list in the record follows
    // the order of the collected parts.
    EXPECT_EQ(record["attachments"][0]["filename"], "Anhang-1");
    EXPECT_EQ(record["attachments"][1]["filename"], "tief.pdf");
}

}  // namespace
