/*
 * Checks the exact text that typed IMAP commands put on the wire, and that they refuse arguments
 * which cannot be sent. A command's wire form is a row of text pieces with literals between them;
 * text_of joins these into one string, so most expectations fit on a line. Search criteria are
 * built separately and handed to the command by pointer, so they must outlive it.
 */
#include "platform/imap/command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quill::platform::imap {
namespace {

// The wire form as one text, literals shown in place after their marker line.
template <class C>
std::string text_of(const C& command) {
    auto wire = command.wire();
    if (!wire) return "REFUSED";
    std::string out;
    // Text pieces and literals alternate, beginning with a text. A piece followed by a literal
    // ends in its {n} marker, and the line break that belongs after the marker is added here, not
    // stored in the piece.
    for (std::size_t i = 0; i < wire->texts.size(); ++i) {
        out += wire->texts[i];
        if (i < wire->literals.size()) out += "\r\n" + std::string(wire->literals[i]);
    }
    return out;
}

TEST(ImapCommand, ExactTexts) {
    SearchCriteria unseen;
    unseen.key("UNSEEN UNDELETED SINCE 04-Mar-2025");
    SearchCriteria range;
    range.key("UID").key("101:*").key("UNDELETED");
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {text_of(Capability{}), "CAPABILITY"},
        {text_of(Logout{}), "LOGOUT"},
        {text_of(List{"", "*"}), "LIST \"\" *"},
        {text_of(StatusCommand{"INBOX", "(UNSEEN)"}), "STATUS \"INBOX\" (UNSEEN)"},
        {text_of(Select{"Gesendet", false}), "SELECT \"Gesendet\""},
        {text_of(Select{"INBOX", true}), "EXAMINE \"INBOX\""},
        {text_of(UidSearch{&unseen}), "UID SEARCH UNSEEN UNDELETED SINCE 04-Mar-2025"},
        {text_of(UidSearch{&range}), "UID SEARCH UID 101:* UNDELETED"},
        {text_of(UidFetch{uid_set({5, 3, 5}), "(UID BODY.PEEK[]<0.1000000>)"}),
         "UID FETCH 5,3,5 (UID BODY.PEEK[]<0.1000000>)"},
        {text_of(UidStore{"4", "-FLAGS.SILENT", "(\\Seen)"}), "UID STORE 4 -FLAGS.SILENT (\\Seen)"},
        {text_of(UidMove{"1,2", "Archiv"}), "UID MOVE 1,2 \"Archiv\""},
        {text_of(UidExpunge{"9"}), "UID EXPUNGE 9"},
        {text_of(Append{"Sent", "(\\Seen)", "Subject: x\r\n\r\nhi\r\n"}),
         "APPEND \"Sent\" (\\Seen) {18}\r\nSubject: x\r\n\r\nhi\r\n"},
        {text_of(Login{"max@example.org", "pa\"ss\\word"}),
         "LOGIN \"max@example.org\" \"pa\\\"ss\\\\word\""},
    };
    // The set 5,3,5 keeps its order and its duplicate. The message is sent as a literal although
    // it is plain ASCII, with its size in bytes: 10 + 2 + 2 + 2 + 2 = 18. In the quoted password
    // both the quote and the backslash get a backslash before them.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ImapCommand, GroupsOfSearchCriteriaHaveNoInnerSpaces) {
    SearchCriteria c;
    // A space goes between neighbouring items but not after an opening or before a closing
    // bracket, at either depth of nesting.
    c.key("UNDELETED").open();
    c.key("OR").open().key("HEADER Message-ID").value("<a@b>").close();
    c.open().key("HEADER References").value("<a@b>").close();
    c.close();
    EXPECT_EQ(text_of(UidSearch{&c}),
              "UID SEARCH UNDELETED (OR (HEADER Message-ID \"<a@b>\") (HEADER References "
              "\"<a@b>\"))");
}

// A literal's size counts bytes, not characters: "Entwürfe" has eight letters but is announced as
// {9}, because ü takes two bytes.
TEST(ImapCommand, EightBitValuesGoAsLiterals) {
    // Mailbox names stay raw bytes; an 8-bit name is sent byte for byte as a literal.
    EXPECT_EQ(text_of(Select{"Entw\xc3\xbcrfe", false}), "SELECT {9}\r\nEntw\xc3\xbcrfe");
    auto wire = Login{"j\xc3\xbcrgen", "gr\xc3\xbcn"}.wire();
    ASSERT_TRUE(wire);
    EXPECT_TRUE(wire->secret);
    // Two literals need three text pieces, the last one empty because nothing follows the
    // password.
    ASSERT_EQ(wire->texts.size(), 3u);
    EXPECT_EQ(wire->texts[0], "LOGIN {7}");
    EXPECT_EQ(wire->texts[1], " {5}");
    EXPECT_EQ(wire->texts[2], "");
    EXPECT_EQ(wire->literals[1], "gr\xc3\xbcn");
    SearchCriteria c;
    c.key("CHARSET UTF-8 UNDELETED TEXT").value("M\xc3\xbcller");
    EXPECT_EQ(text_of(UidSearch{&c}),
              "UID SEARCH CHARSET UTF-8 UNDELETED TEXT {7}\r\nM\xc3\xbcller");
}

// A line break ends an IMAP command, so the first sample would reach the server as a second
// command, DELETE INBOX. The whole command is refused; the characters are not stripped or escaped.
TEST(ImapCommand, LineBreaksAndNulAreRefusedEverywhere) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of "a\0b"; as a plain literal it would end at the zero
    // byte and the sample would be just "a".
    for (std::string bad : {"a\r\nA2 DELETE INBOX"s, "a\nb"s, "a\rb"s, "a\0b"s}) {
        EXPECT_EQ(text_of(Login{"user", bad}), "REFUSED");
        EXPECT_EQ(text_of(Login{bad, "pw"}), "REFUSED");
        EXPECT_EQ(text_of(Select{bad, true}), "REFUSED");
        EXPECT_EQ(text_of(StatusCommand{bad, "(UNSEEN)"}), "REFUSED");
        EXPECT_EQ(text_of(UidMove{"1", bad}), "REFUSED");
        EXPECT_EQ(text_of(Append{bad, "(\\Seen)", "x"}), "REFUSED");
        SearchCriteria c;
        c.key("TEXT").value(bad);
        EXPECT_EQ(text_of(UidSearch{&c}), "REFUSED");
    }
    // Fixed texts of our own code are held to the same rule.
    EXPECT_EQ(text_of(UidFetch{"1\r\nA9 LOGOUT", "FLAGS"}), "REFUSED");
}

}  // namespace
}  // namespace quill::platform::imap
