// The composer's message as GMime builds it, read back with GMime: structure and content types of
// each case, charsets, attachments byte for byte, threading headers, header values that try to
// start a header of their own, and every limit with its sentence.
#include "mail/mail_compose.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/crypto/base64.hpp"
#include "platform/mime/mime.hpp"

namespace quill::mail {
namespace {

using nlohmann::json;
namespace mime = platform::mime;
using platform::crypto::SecretString;

// Each test hands a composer payload to the builder and then reads the finished bytes back through
// the MIME parser, so it checks what a receiver would see. `payload` gives a valid message that a
// test overrides field by field, `build` returns bytes and parsed message together, and `error_of`
// reduces a run to one sentence. Success tests walk the part tree with the small helpers below;
// limit tests compare only the sentence. This sender account is valid, so a refusal comes from the
// payload unless a test alters the account itself.
records::AccountConfig account() {
    records::AccountConfig a;
    a.name = "Max Muster";
    a.email = "max@example.org";
    a.username = "max@example.org";
    a.password = SecretString("geheim");
    a.imap_host = "imap.example.org";
    a.imap_port = 993;
    a.smtp_host = "smtp.example.org";
    a.smtp_port = 465;
    return a;
}

// Keys in `extra` replace the defaults, even with null or a value of the wrong type, which is how
// the tests send a numeric subject or a null HTML body.
json payload(json extra = json::object()) {
    json p = {{"to", "Erika <erika@example.org>"}, {"subject", "Hallo"}, {"body", "Text"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
}

// The length comes from the view and not from a terminating zero, so attachments may contain NUL
// bytes.
std::string b64(std::string_view bytes) {
    return platform::crypto::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A null type leaves `contentType` out altogether; other values, such as the number 5, are passed
// on unchanged to test how the builder treats them.
json attachment(std::string name, std::string_view bytes, json type = nullptr) {
    json a = {{"name", std::move(name)}, {"base64", b64(bytes)}};
    if (!type.is_null()) a["contentType"] = type;
    return a;
}

// Success gives "built", which is none of the error sentences, so accepted and refused cases fit
// in the same table.
std::string error_of(const json& p, bool draft = false) {
    auto built = build_message(account(), p, draft);
    return built ? "built" : built.error();
}

// Keeps the raw bytes beside the parsed message, because some checks need the exact text: line
// lengths, 8-bit bytes and the list of header fields.
struct Parsed {
    BuiltMessage built;
    mime::Owned<GMimeMessage> message;
    // The part still belongs to the message, so the pointer is good only as long as this object
    // holds it; don't unref it.
    GMimeObject* root() const { return g_mime_message_get_mime_part(message.get()); }
    std::string header(const char* name) const {
        return mime::header_value(GMIME_OBJECT(message.get()), name).value_or("<none>");
    }
    // The names of the message's own header fields, in order.
    std::vector<std::string> header_names() const {
        // Read from the raw text so that a header smuggled in shows up under its own name.
        // Repeated fields stay repeated.
        std::vector<std::string> names;
        std::string_view head(built.bytes);
        // Cuts before the blank line that ends the header block, so body text with a colon isn't
        // taken for a field.
        head = head.substr(0, head.find("\r\n\r\n"));
        std::size_t start = 0;
        while (start < head.size()) {
            std::size_t end = head.find("\r\n", start);
            // The cut also removed the line end of the last field, so the search finds none there;
            // the field then runs to the end of the block.
            if (end == std::string_view::npos) end = head.size();
            std::string_view line = head.substr(start, end - start);
            // A line that begins with a space or tab continues the field above it. Counting it
            // would list pieces of a folded header as names.
            if (!line.empty() && line[0] != ' ' && line[0] != '\t')
                names.emplace_back(line.substr(0, line.find(':')));
            start = end + 2;
        }
        return names;
    }
};

// The checks here are EXPECT because ASSERT returns without a value and can't be used in a
// function that returns one. After a failed build the parser is given an empty message, and the
// failure is already recorded.
Parsed build(const json& p, bool draft = false) {
    auto built = build_message(account(), p, draft);
    EXPECT_TRUE(built) << built.error();
    Parsed out{built ? std::move(built).value() : BuiltMessage{}, nullptr};
    out.message = mime::parse_message(out.built.bytes);
    EXPECT_TRUE(out.message);
    return out;
}

// The returned part is owned by the multipart and must not be released by the caller. The index
// starts at 0.
GMimeObject* child(GMimeObject* multipart, int index) {
    return g_mime_multipart_get_part(GMIME_MULTIPART(multipart), index);
}

int children(GMimeObject* multipart) {
    return g_mime_multipart_get_count(GMIME_MULTIPART(multipart));
}

// The marker keeps a part that can't be decoded apart from one that is decoded and empty.
std::string content(GMimeObject* part) {
    return mime::strict_content(part).value_or("<undecodable>");
}

// Returns the header as written. Asking for the type alone would hide a missing header, since a
// part without one counts as `text/plain`.
std::string content_type_header(GMimeObject* part) {
    return mime::header_value(part, "Content-Type").value_or("<none>");
}

TEST(MailCompose, AsciiTextIsOneBodyWithoutContentTypeOfItsOwn) {
    // The third line starts with a dot, which has a special meaning in SMTP; the builder must
    // leave it as it is.
    Parsed m = build(payload({{"body", "Zeile eins\nZeile zwei\n.Punkt am Anfang"}}));
    EXPECT_FALSE(GMIME_IS_MULTIPART(m.root()));
    EXPECT_EQ(content_type_header(m.root()), "<none>");
    // The body ends with the line end the formatter writes.
    EXPECT_EQ(content(m.root()), "Zeile eins\r\nZeile zwei\r\n.Punkt am Anfang\r\n");
    EXPECT_EQ(m.header("From"), "Max Muster <max@example.org>");
    EXPECT_EQ(m.header("To"), "Erika <erika@example.org>");
    EXPECT_EQ(m.header("Subject"), "Hallo");
    EXPECT_NE(m.header("Date"), "<none>");
    EXPECT_NE(m.header("Message-Id"), "<none>");
    EXPECT_EQ(m.built.sender, "max@example.org");
    // The envelope lists hold the bare address, while the `To` header above keeps the name.
    EXPECT_EQ(m.built.recipients, std::vector<std::string>{"erika@example.org"});
}

TEST(MailCompose, UmlautsAreDeclaredUtf8AndTravelInSevenBits) {
    const std::string text = "Grüße aus Köln – schöne Woche! €\nZweite Zeile";
    // The three payloads lead to the three layouts: a single part, an alternative and a mixed
    // message with an attachment. In each of them the first leaf is the plain text.
    for (const json& p :
         {payload({{"body", text}}), payload({{"body", text}, {"bodyHtml", "<p>Grüße</p>"}}),
          payload({{"body", text}, {"attachments", json::array({attachment("a", "x")})}})}) {
        Parsed m = build(p);
        // Goes down to the first leaf, however deep: one step for the alternative or the mixed
        // form, none for the single part.
        GMimeObject* part = m.root();
        while (GMIME_IS_MULTIPART(part)) part = child(part, 0);
        EXPECT_EQ(mime::mime_type(part), "text/plain");
        EXPECT_EQ(mime::content_type_parameter(part, "charset").value_or(""), "utf-8");
        EXPECT_EQ(content(part), "Grüße aus Köln – schöne Woche! €\r\nZweite Zeile");
        // `unsigned char` matters here: where plain `char` is signed, a byte such as 0xC3 would be
        // negative and pass the comparison.
        for (unsigned char c : m.built.bytes) ASSERT_LT(c, 0x80) << "8-bit byte in the message";
    }
}

TEST(MailCompose, HeaderValuesCannotStartHeadersOfTheirOwn) {
    records::AccountConfig sender = account();
    sender.name = "Max\r\nBcc: spy@example.org";
    json p = payload({{"subject", "Hallo\r\nBcc: spy@example.org\r\n\r\nfalscher Text"},
                      {"to", "\"Erika\" <erika@example.org>"}});
    // Calls the builder directly because `build` uses the unaltered account, and this case needs a
    // sender name with a line break in it.
    auto built = build_message(sender, p, false);
    ASSERT_TRUE(built) << built.error();
    Parsed m{std::move(built).value(), nullptr};
    m.message = mime::parse_message(m.built.bytes);
    std::set<std::string> names;
    for (auto& n : m.header_names()) names.insert(n);
    // The exact set fails on a header too many as well as on one that is missing.
    EXPECT_EQ(names, (std::set<std::string>{"From", "To", "Subject", "Date", "Message-Id",
                                            "MIME-Version"}));
    // The single CR LF becomes two spaces and the double one four, so the whole subject stays on
    // its own line and the text after the blank line stays out of the body.
    EXPECT_EQ(m.header("Subject"), "Hallo  Bcc: spy@example.org    falscher Text");
    EXPECT_EQ(m.header("Bcc"), "<none>");
    // A line break in a recipient list is refused outright.
    EXPECT_EQ(error_of(payload({{"to", "erika@example.org\r\nBcc: spy@example.org"}})),
              "Eine Empfängeradresse ist ungültig.");
}

TEST(MailCompose, StructureOfEachCase) {
    {  // formatted text: alternative of plain then HTML
        // Plain text comes first and HTML last, because mail programs take the last alternative
        // they can show.
        Parsed m = build(payload({{"bodyHtml", "<p>Text</p>"}}));
        ASSERT_EQ(mime::mime_type(m.root()), "multipart/alternative");
        ASSERT_EQ(children(m.root()), 2);
        EXPECT_EQ(content_type_header(child(m.root(), 0)), "text/plain; charset=utf-8");
        EXPECT_EQ(content_type_header(child(m.root(), 1)), "text/html; charset=utf-8");
        EXPECT_EQ(content(child(m.root(), 1)), "<p>Text</p>");
    }
    {  // attachments after the alternative
        // The alternative becomes the first child of the mixed part, so the attachments stand
        // beside both text versions and not inside them.
        Parsed m = build(payload({{"bodyHtml", "<p>Text</p>"},
                                  {"attachments", json::array({attachment("a.txt", "A")})}}));
        ASSERT_EQ(mime::mime_type(m.root()), "multipart/mixed");
        ASSERT_EQ(children(m.root()), 2);
        EXPECT_EQ(mime::mime_type(child(m.root(), 0)), "multipart/alternative");
        EXPECT_EQ(content(child(m.root(), 1)), "A");
    }
    {  // attachments after the text part alone
        Parsed m = build(
            payload({{"attachments", json::array({attachment("a", "A"), attachment("b", "B")})}}));
        ASSERT_EQ(mime::mime_type(m.root()), "multipart/mixed");
        ASSERT_EQ(children(m.root()), 3);
        EXPECT_EQ(content_type_header(child(m.root(), 0)), "text/plain; charset=utf-8");
        EXPECT_EQ(mime::disposition_parameter(child(m.root(), 2), "filename").value_or(""), "b");
    }
    {  // bodyHtml neither text nor null: the mixed form with the text part alone
        // A number is no HTML, but it isn't null either: the mixed container is still used, with
        // the text as its single child and no attachments.
        Parsed m = build(payload({{"bodyHtml", 42}}));
        ASSERT_EQ(mime::mime_type(m.root()), "multipart/mixed");
        ASSERT_EQ(children(m.root()), 1);
        EXPECT_EQ(content(child(m.root(), 0)), "Text");
    }
    // Null and an empty array both mean no attachments, and a null `bodyHtml` means no HTML, so
    // the message stays a single part.
    for (const json& none : {json(nullptr), json::array()}) {  // null HTML, empty attachments
        Parsed m = build(payload({{"bodyHtml", nullptr}, {"attachments", none}}));
        EXPECT_FALSE(GMIME_IS_MULTIPART(m.root()));
    }
}

TEST(MailCompose, AttachmentsKeepTheirNamesTypesAndBytes) {
    // The length is given because the literal starts with a NUL. The 14 bytes count `ä` as two.
    // Lone CRs, a bare LF and 0xFF would not survive any line-end or charset conversion.
    std::string binary("\0\r\n\x01\xff\r\rbinär\n", 14);
    // 251 letters and `.pdf` make 255 bytes, the longest name accepted. It must come back whole
    // although it doesn't fit on a normal header line.
    std::string long_name = std::string(251, 'n') + ".pdf";
    Parsed m = build(payload(
        {{"attachments", json::array({attachment("Bericht final.pdf ", binary),
                                      attachment("Übersicht März.xlsx", "x",
                                                 "application/vnd.ms-excel; charset=\"x y\""),
                                      attachment(long_name, "y")})}}));
    // The text part is child 0, so the three attachments are children 1 to 3.
    ASSERT_EQ(children(m.root()), 4);
    GMimeObject* first = child(m.root(), 1);
    EXPECT_EQ(content(first), binary);
    EXPECT_EQ(mime::mime_type(first), "application/octet-stream");
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(first);
    ASSERT_TRUE(d);
    EXPECT_TRUE(g_mime_content_disposition_is_attachment(d));
    // The trailing space belongs to the name and is not trimmed.
    EXPECT_EQ(mime::disposition_parameter(first, "filename").value_or(""), "Bericht final.pdf ");
    GMimeObject* second = child(m.root(), 2);
    EXPECT_EQ(mime::mime_type(second), "application/vnd.ms-excel");
    // The quoted value contains a space, so it survives only if it is quoted again when written.
    EXPECT_EQ(mime::content_type_parameter(second, "charset").value_or(""), "x y");
    EXPECT_EQ(mime::disposition_parameter(second, "filename").value_or(""), "Übersicht März.xlsx");
    EXPECT_EQ(mime::disposition_parameter(child(m.root(), 3), "filename").value_or(""), long_name);
}

TEST(MailCompose, ThreadingHeaders) {
    struct Case {
        json in_reply_to;
        json references;
        std::string expected_in_reply_to;
        std::string expected_references;
    };
    // The answered id goes to the end of the references unless it is already among them: b, c and
    // a in the first row, b and a in the second. From `Re: <a@x> <z@x>` only the first id counts.
    // In an array one text may hold several ids, and the number 7 is skipped. References given as
    // a plain text, not an array, are ignored.
    const Case cases[] = {
        {"<a@x>", json::array({"<b@x>", "<c@x>"}), "<a@x>", "<b@x> <c@x> <a@x>"},
        {"<a@x>", json::array({"<b@x>", "<a@x>"}), "<a@x>", "<b@x> <a@x>"},
        {"Re: <a@x> <z@x>", nullptr, "<a@x>", "<a@x>"},
        {nullptr, json::array({"<b@x> <c@x>", 7, "<d@x>"}), "<none>", "<b@x> <c@x> <d@x>"},
        {"kein Schlüssel", "<b@x>", "<none>", "<none>"},
        {42, json::array(), "<none>", "<none>"},
    };
    for (const auto& c : cases) {
        Parsed m = build(payload({{"inReplyTo", c.in_reply_to}, {"references", c.references}}));
        EXPECT_EQ(m.header("In-Reply-To"), c.expected_in_reply_to) << c.in_reply_to.dump();
        EXPECT_EQ(m.header("References"), c.expected_references) << c.references.dump();
    }
    // A long thread is folded into lines a mail server takes.
    json refs = json::array();
    // At 45 to 47 characters each, the 128 ids come to about 6,000 characters, far too long for
    // one line.
    for (int i = 0; i < 128; ++i)
        refs.push_back("<message-" + std::to_string(i) + "-0123456789abcdef@mail.example.org>");
    Parsed m = build(payload({{"references", refs}}));
    // Measures each line without its CR LF; 998 characters is the limit that the mail format sets
    // for a line.
    for (std::size_t start = 0, end; (end = m.built.bytes.find("\r\n", start)) != std::string::npos;
         start = end + 2)
        ASSERT_LE(end - start, 998u);
}

TEST(MailCompose, RecipientsAndSender) {
    // Blank text and a value that is no text both count as no recipient, while an address that
    // can't be parsed gets a different sentence.
    EXPECT_EQ(error_of(payload({{"to", "   "}})), "Bitte gib mindestens einen Empfänger an.");
    EXPECT_EQ(error_of(payload({{"to", 5}})), "Bitte gib mindestens einen Empfänger an.");
    EXPECT_EQ(error_of(payload({{"to", "erika"}})), "Eine Empfängeradresse ist ungültig.");
    EXPECT_EQ(error_of(payload({{"cc", "a@b@c"}})), "Eine Empfängeradresse ist ungültig.");
    records::AccountConfig broken = account();
    broken.email = "max";
    EXPECT_EQ(build_message(broken, payload(), false).error(), "Ungültiger Absender.");

    // A draft needs no recipient; copies still count.
    Parsed draft = build(payload({{"to", " "}, {"cc", "kopie@example.org"}}), true);
    EXPECT_EQ(draft.header("To"), "<none>");
    EXPECT_EQ(draft.header("Cc"), "kopie@example.org");

    Parsed m = build(payload(
        {{"to", "a@example.org, B <b@example.org>,"}, {"cc", "c@example.org"}, {"subject", 17}}));
    // Recipients follow the order To, then Cc, and the trailing comma in `To` adds no empty entry.
    EXPECT_EQ(m.built.recipients,
              (std::vector<std::string>{"a@example.org", "b@example.org", "c@example.org"}));
    // The number is dropped, but the field is still written with an empty value; the name list
    // proves that it is there.
    EXPECT_EQ(m.header("Subject"), "");
    auto names = m.header_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "Subject"), names.end());
}

TEST(MailCompose, TextLimitsCountBytes) {
    // The limits are inclusive: 500,000 bytes of text and 2,000,000 bytes of HTML pass, one more
    // of either fails.
    EXPECT_EQ(error_of(payload({{"body", std::string(500000, 'a')}})), "built");
    EXPECT_EQ(error_of(payload({{"body", std::string(500001, 'a')}})),
              "Die Nachricht ist zu lang.");
    // 250,001 characters would be well under the limit; it is their 500,002 bytes that exceed it.
    std::string umlauts;
    for (int i = 0; i < 250001; ++i) umlauts += "ä";  // 250,001 characters, 500,002 bytes
    EXPECT_EQ(error_of(payload({{"body", umlauts}})), "Die Nachricht ist zu lang.");
    EXPECT_EQ(error_of(payload({{"bodyHtml", std::string(2000000, 'h')}})), "built");
    EXPECT_EQ(error_of(payload({{"bodyHtml", std::string(2000001, 'h')}})),
              "Die formatierte Nachricht ist zu lang.");
}

TEST(MailCompose, AttachmentRules) {
    struct Case {
        const char* what;
        json attachments;
        std::string expected;
    };
    json twenty = json::array();
    for (int i = 0; i < 20; ++i) twenty.push_back(attachment("f" + std::to_string(i), "x"));
    json twenty_one = twenty;
    // The count must be checked before any content, otherwise this entry would report damaged data
    // in place of the limit of 20.
    twenty_one.push_back({{"name", "kaputt"}, {"base64", "!!"}});  // never decoded
    // `eA==` is the letter x. `eB==` decodes to the same byte but sets bits that must be zero, so
    // it is refused as not canonical. The name is checked before the data, as the last row shows
    // with both of them wrong. A missing type or one that isn't text falls back silently, whereas
    // a text that doesn't parse as a type is refused. 255 bytes is the longest name, and U+3000
    // counts as blank.
    const Case cases[] = {
        {"not an array", json::object(), "Ungültige Anhänge."},
        {"a text", "a.txt", "Ungültige Anhänge."},
        {"20", twenty, "built"},
        {"21", twenty_one, "Höchstens 20 Anhänge pro Nachricht."},
        {"no name", json::array({{{"base64", "eA=="}}}), "Dateiname fehlt."},
        {"name not a text", json::array({{{"name", 3}, {"base64", "eA=="}}}), "Dateiname fehlt."},
        {"element not an object", json::array({"x"}), "Dateiname fehlt."},
        {"blank name", json::array({attachment(" \u3000", "x")}), "Ungültiger Dateiname."},
        {"255 bytes", json::array({attachment(std::string(255, 'n'), "x")}), "built"},
        {"256 bytes", json::array({attachment(std::string(256, 'n'), "x")}),
         "Ungültiger Dateiname."},
        {"line break", json::array({attachment("a\r\nb", "x")}), "Ungültiger Dateiname."},
        {"DEL", json::array({attachment("a\x7f", "x")}), "Ungültiger Dateiname."},
        {"C1 control", json::array({attachment("a\u0085b", "x")}), "Ungültiger Dateiname."},
        {"slash", json::array({attachment("../a", "x")}), "Ungültiger Dateiname."},
        {"backslash", json::array({attachment("a\\b", "x")}), "Ungültiger Dateiname."},
        {"no data", json::array({{{"name", "a"}}}), "Anhangdaten fehlen."},
        {"data not a text", json::array({{{"name", "a"}, {"base64", json::array()}}}),
         "Anhangdaten fehlen."},
        {"padding missing", json::array({{{"name", "a"}, {"base64", "eA"}}}),
         "Anhang ist beschädigt."},
        {"not canonical", json::array({{{"name", "a"}, {"base64", "eB=="}}}),
         "Anhang ist beschädigt."},
        {"line breaks in Base64", json::array({{{"name", "a"}, {"base64", "eA==\r\n"}}}),
         "Anhang ist beschädigt."},
        {"no type: octet-stream", json::array({attachment("a", "x")}), "built"},
        {"type not a text: octet-stream", json::array({attachment("a", "x", 5)}), "built"},
        {"type with parameters", json::array({attachment("a", "x", "text/plain; charset=utf-8;")}),
         "built"},
        {"type without subtype", json::array({attachment("a", "x", "text")}),
         "Ungültiger Dateityp."},
        {"type with a line break",
         json::array({attachment("a", "x", "text/plain\r\nBcc: spy@example.org")}),
         "Ungültiger Dateityp."},
        {"type with a broken parameter", json::array({attachment("a", "x", "text/plain; charset")}),
         "Ungültiger Dateityp."},
        {"checks in order: name before data", json::array({{{"name", "a/b"}, {"base64", "!"}}}),
         "Ungültiger Dateiname."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(payload({{"attachments", c.attachments}})), c.expected) << c.what;
}

TEST(MailCompose, AttachmentSizesAndTheFinishedMessage) {
    // Two of these make exactly 18,000,000 bytes, which still passes; the single `z` added to the
    // second one goes over.
    const std::string nine(9000000, 'z');
    EXPECT_EQ(error_of(payload(
                  {{"attachments", json::array({attachment("a", nine), attachment("b", nine)})}})),
              "built");
    EXPECT_EQ(
        error_of(payload(
            {{"attachments", json::array({attachment("a", nine), attachment("b", nine + "z")})}})),
        "Anhänge dürfen zusammen höchstens 18 MB groß sein.");
    // 27,000,001 characters are refused before decoding; the count is of characters, so 27,000,002
    // bytes of two-byte characters pass it and fail as Base64.
    EXPECT_EQ(error_of(payload(
                  {{"attachments",
                    json::array({{{"name", "a"}, {"base64", std::string(27000001, 'A')}}})}})),
              "Anhänge dürfen zusammen höchstens 18 MB groß sein.");
    // In characters this is 13,500,001, only half of the limit, so the size check lets it through
    // to the decoder.
    std::string wide;
    wide.reserve(27000002);
    for (int i = 0; i < 13500001; ++i) wide += "ä";
    EXPECT_EQ(
        error_of(payload({{"attachments", json::array({{{"name", "a"}, {"base64", wide}}})}})),
        "Anhang ist beschädigt.");
    // 18 MB of attachments and 2 MB of HTML are each within their limits, together over 25 MB.
    EXPECT_EQ(error_of(payload(
                  {{"bodyHtml", std::string(2000000, 'h')},
                   {"attachments", json::array({attachment("a", nine), attachment("b", nine)})}})),
              "Die fertige Nachricht überschreitet 25 MB.");
}

TEST(MailCompose, MediaTypes) {
    // Letter case is kept, the space before the semicolon is allowed, and the quoted name loses
    // its outer quotes and backslashes.
    auto t = parse_media_type("Application/PDF ;name=\"a \\\"b\\\".pdf\"; x-y=1");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->type, "Application");
    EXPECT_EQ(t->subtype, "PDF");
    ASSERT_EQ(t->parameters.size(), 2u);
    EXPECT_EQ(t->parameters[0].second, "a \"b\".pdf");
    // Covers an empty type or subtype, a space inside the type, a parameter without a name, text
    // without a semicolon, an unclosed quote and a non-ASCII letter.
    for (const char* bad : {"", "/pdf", "application/", "a b/c", "text/plain; =x", "text/plain x",
                            "text/plain; a=\"open", "täxt/plain"})
        EXPECT_FALSE(parse_media_type(bad)) << bad;
}

}  // namespace
}  // namespace quill::mail
