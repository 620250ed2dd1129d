/*
 * Feeds hand-written server bytes to the IMAP response parser and compares the resulting
 * responses, or the refusal, with what is expected. Bytes go in through feed(), finished responses
 * come out of next(), and partial() tells whether the input ended inside a response. Most tests go
 * through parse_all or parse_one; the decoder tests then place responses in a Reply by hand, as a
 * command's answer would hold them, and pass it to functions such as list_entries or search_uids.
 * A parser carries state from one feed to the next, including a failure, so a new stream needs a
 * new parser.
 */
#include "platform/imap/parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/imap/decode.hpp"

namespace quill::platform::imap {
namespace {

using namespace std::string_literals;

// Feeds the bytes in pieces of the given size and collects what comes out.
Result<std::vector<Response>> parse_all(std::string_view bytes, std::size_t piece = 1 << 20) {
    // One parser serves every piece, so a response or literal cut by a piece border continues with
    // the next feed.
    ResponseParser parser;
    std::vector<Response> out;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        // A refused piece returns its error at once and drops the responses collected so far.
        // Draining next() after each feed keeps the responses in stream order, even when one piece
        // completes several of them.
        QUILL_TRY(parser.feed(bytes.substr(i, piece)));
        while (auto r = parser.next()) out.push_back(std::move(*r));
    }
    // Bytes left over after the last piece mean a response without its end. Reporting that as an
    // error keeps a truncated stream from looking like a shorter but valid one.
    if (parser.partial()) return fail("unvollständig");
    return out;
}

// For inputs that hold exactly one response. Anything else records a test failure and yields a
// default Response, so the caller's comparisons fail too instead of reading a missing element.
Response parse_one(std::string_view bytes) {
    auto all = parse_all(bytes);
    EXPECT_TRUE(all) << (all ? "" : all.error());
    if (!all || all->size() != 1) {
        ADD_FAILURE() << "expected one response";
        return {};
    }
    return std::move(all->front());
}

TEST(ImapParser, StatusResponsesKeepCodeTextAndLine) {
    Response g = parse_one("* OK [CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN] Dovecot ready.\r\n");
    EXPECT_EQ(g.kind, Kind::untagged);
    EXPECT_EQ(g.status, Status::ok);
    EXPECT_EQ(g.code_name(), "CAPABILITY");
    EXPECT_EQ(g.text, "Dovecot ready.");
    EXPECT_EQ(capabilities_of(g), (std::vector<std::string>{"IMAP4rev1", "IDLE", "AUTH=PLAIN"}));

    Response no = parse_one("A7 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    EXPECT_EQ(no.kind, Kind::tagged);
    EXPECT_EQ(no.tag, "A7");
    EXPECT_EQ(no.status, Status::no);
    EXPECT_EQ(no.code_name(), "AUTHENTICATIONFAILED");

    Response bare = parse_one("A1 ok\r\n");
    // The status word is matched without regard to case, and a status line may end right after it:
    // the text is then empty.
    EXPECT_EQ(bare.status, Status::ok);
    EXPECT_EQ(bare.text, "");

    Response flags = parse_one("* OK [PERMANENTFLAGS (\\Seen \\Deleted \\*)] Limited\r\n");
    // A response code is kept as a list of values: the name is at index 0 and its argument, here a
    // parenthesised list, at index 1. The size is asserted first because the next lines index into
    // it.
    ASSERT_EQ(flags.code.size(), 2u);
    EXPECT_EQ(flags.code[1].items.size(), 3u);
    EXPECT_EQ(flags.code[1].items[2].bytes, "\\*");

    // Prose is prose: unbalanced quotes and a "{5}" at its end are no literal.
    auto two = parse_all("* OK a \"quote {5}\r\n* 3 EXISTS\r\n");
    // Were "{5}" taken as a literal marker, the five bytes "* 3 E" would be swallowed as its data
    // and the EXISTS response would be lost. Two responses prove that the line ended at its CR LF.
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].text, "a \"quote {5}");
    EXPECT_EQ((*two)[1].name(), "EXISTS");
    EXPECT_EQ((*two)[1].number(), 3u);

    // The keep-alive of IDLE can be told by its line.
    EXPECT_EQ(parse_one("* OK Still here\r\n").line, "* OK Still here");
}

TEST(ImapParser, ContinuationRequests) {
    EXPECT_EQ(parse_one("+ idling\r\n").text, "idling");
    // A plus sign with nothing after it, not even a space, is still a continuation request.
    EXPECT_EQ(parse_one("+\r\n").kind, Kind::continuation);
    EXPECT_EQ(parse_one("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n").text, "eyJzdGF0dXMiOiI0MDEifQ==");
}

TEST(ImapParser, FetchWithLiteralSectionsInAnyPieces) {
    // The literal holds everything the surrounding grammar uses: CR LF, parentheses, quotes, a
    // literal marker and NUL; the section name holds spaces and parentheses.
    std::string header = "From: a@b\r\n(x) \"y\" {5}\r\n\0z\r\n"s;
    // The announced length is computed from the header, 28 bytes here, so the marker and the data
    // cannot drift apart. The s suffix above keeps the bytes after the NUL; a plain C string would
    // end there.
    std::string bytes =
        "* 12 FETCH (UID 7 FLAGS (\\Seen \\Flagged) "
        "BODY[HEADER.FIELDS (FROM REPLY-TO)]<0> {" +
        std::to_string(header.size()) + "}\r\n" + header +
        " BODY[TEXT]<0> NIL RFC822.SIZE 4096)\r\n";
    // Size 1 puts a border between every two bytes, so CR is parted from LF and the marker from
    // its literal. Size 1000 exceeds the whole response and delivers it in one feed.
    for (std::size_t piece : {1u, 2u, 7u, 1000u}) {
        auto all = parse_all(bytes, piece);
        ASSERT_TRUE(all) << piece;
        ASSERT_EQ(all->size(), 1u);
        auto f = fetch_data(std::move(all->front()));
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f->sequence, 12u);
        EXPECT_EQ(f->uid, 7u);
        EXPECT_TRUE(f->has_flag("\\seen"));
        EXPECT_EQ(f->size, 4096u);
        // The lookup ignores case and treats a run of spaces as one. The "<0>" is not part of the
        // section name; it is stored as the origin.
        const FetchBody* h = f->body("header.fields (from  reply-to)");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->origin, 0u);
        EXPECT_EQ(h->data, header);
        const FetchBody* text = f->body("TEXT");
        // NIL leaves an entry without data, which differs from a section the server never
        // mentioned: that one would give a null pointer.
        ASSERT_NE(text, nullptr);
        EXPECT_FALSE(text->data.has_value());
    }
}

TEST(ImapParser, LargeLiteralArrivesWhole) {
    std::string body(5'000'000, 'x');
    // Line feeds inside the data would end the literal early if the parser looked for line ends
    // instead of counting bytes.
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = '\n';
    std::string bytes = "* 1 FETCH (UID 3 BODY[]<1000000> {" + std::to_string(body.size()) +
                        "}\r\n" + body + ")\r\nA4 OK done\r\n";
    // About 306 pieces are needed. The tagged line after the literal shows that parsing resumes at
    // exactly the right byte.
    auto all = parse_all(bytes, 16384);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    auto f = fetch_data(std::move((*all)[0]));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->bodies.size(), 1u);
    EXPECT_EQ(f->bodies[0].section, "");
    EXPECT_EQ(f->bodies[0].origin, 1000000u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of five million
    // bytes.
    EXPECT_TRUE(f->bodies[0].data == body);
}

TEST(ImapParser, QuotedStringsKeepEightBitBytesAndEscapes) {
    Reply reply;
    // The literal's {9} counts bytes, not characters: "INBOX.G" is seven and the "ä" two.
    for (auto line : {"* LIST (\\HasNoChildren \\Drafts) \"/\" \"Entw\xc3\xbc"
                      "rfe\"\r\n",
                      "* LIST (\\Noselect) NIL \"a\\\\b\\\"c\"\r\n",
                      "* LIST () \".\" {9}\r\nINBOX.G\xc3\xa4\r\n", "* LIST () \"/\" INBOX\r\n"}) {
        reply.untagged.push_back(parse_one(line));
    }
    auto entries = list_entries(reply);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 4u);
    EXPECT_EQ((*entries)[0].name, "Entw\xc3\xbcrfe");
    EXPECT_EQ((*entries)[0].attribute_text(), "\\HasNoChildren \\Drafts");
    EXPECT_EQ((*entries)[0].delimiter, "/");
    EXPECT_EQ((*entries)[1].name, "a\\b\"c");
    // A NIL delimiter means the mailbox has no hierarchy and stays apart from an empty string.
    EXPECT_FALSE((*entries)[1].delimiter.has_value());
    EXPECT_EQ((*entries)[2].name, "INBOX.G\xc3\xa4");
    EXPECT_EQ((*entries)[3].name, "INBOX");
}

TEST(ImapParser, DecodersOfStatusSelectAndSearch) {
    Reply status;
    status.untagged.push_back(parse_one("* STATUS \"Gesendet\" (UNSEEN 4 MESSAGES 10)\r\n"));
    auto entries = status_entries(status);
    ASSERT_TRUE(entries);
    EXPECT_EQ((*entries)[0].mailbox, "Gesendet");
    EXPECT_EQ((*entries)[0].items.at("UNSEEN"), 4u);

    Reply select;
    for (auto line : {"* FLAGS (\\Answered \\Seen)\r\n", "* 172 EXISTS\r\n", "* 1 RECENT\r\n",
                      "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
                      "* OK [UIDNEXT 4392] Predicted next UID\r\n"})
        select.untagged.push_back(parse_one(line));
    // READ-ONLY arrives with the tagged completion, not among the untagged responses, so
    // mailbox_state has to look at both places.
    select.code = parse_one("A2 OK [READ-ONLY] EXAMINE completed\r\n").code;
    MailboxState s = mailbox_state(select);
    EXPECT_EQ(s.exists, 172u);
    // This value lies above 2147483647 and would not survive a signed 32-bit number.
    EXPECT_EQ(s.uidvalidity, 3857529045u);
    EXPECT_EQ(s.uidnext, 4392u);
    EXPECT_TRUE(s.read_only);
    EXPECT_EQ(s.flags.size(), 2u);

    Reply search;
    search.untagged.push_back(parse_one("* SEARCH 2 84 4294967295\r\n"));
    search.untagged.push_back(parse_one("* SEARCH\r\n"));
    // Several SEARCH lines are joined in order, and one without numbers adds nothing.
    EXPECT_EQ(search_uids(search).value(), (std::vector<std::uint32_t>{2, 84, 4294967295u}));
    // 4294967296 is one more than 32 bits hold. One such line makes the whole answer fail,
    // although the first line was readable.
    search.untagged.push_back(parse_one("* SEARCH 4294967296\r\n"));
    EXPECT_FALSE(search_uids(search));
}

// A search answer's numbers are read apart from the other values: what they decode to, and what
// is refused, stays as for any other data.
TEST(ImapParser, SearchNumbersDecodeAsAnyOtherData) {
    struct Case {
        const char* what;
        std::string line;
        std::optional<std::vector<std::uint32_t>> uids;  // nothing: refused as unreadable
    };
    const std::vector<Case> cases = {
        {"a MODSEQ list after the numbers", "* SEARCH 2 84 (MODSEQ 917162500)", {{2, 84}}},
        {"numbers after the list", "* SEARCH 5 (MODSEQ 1) 7", {{5, 7}}},
        {"lower case, spaces in a run", "* search  3   9 ", {{3, 9}}},
        {"leading zeros", "* SEARCH 0007 00000000012", {{7, 12}}},
        {"the largest UID", "* SEARCH 4294967295", {{4294967295u}}},
        {"one above it", "* SEARCH 1 4294967296", std::nullopt},
        {"a number glued to a word", "* SEARCH 1 12abc", std::nullopt},
        {"a word", "* SEARCH 1 MODSEQ", std::nullopt},
        {"nothing found", "* SEARCH", {{}}},
    };
    for (const auto& c : cases) {
        Reply reply;
        reply.untagged.push_back(parse_one(c.line + "\r\n"));
        auto uids = search_uids(reply);
        // The line itself has already passed parse_one, so in the refused cases the parser accepts
        // it and the decoder turns it down.
        if (!c.uids) {
            EXPECT_FALSE(uids) << c.what;
            continue;
        }
        ASSERT_TRUE(uids) << c.what << ": " << uids.error();
        EXPECT_EQ(*uids, *c.uids) << c.what;
        EXPECT_EQ(reply.untagged[0].name(), "SEARCH") << c.what;
    }
    // A control byte after a number still makes the line malformed.
    EXPECT_FALSE(parse_all("* SEARCH 1 2\x01\r\n"));

    // A whole large folder in one line, in pieces as the network hands it on.
    std::string line = "* SEARCH";
    std::vector<std::uint32_t> expected;
    // Multiples of three up to 300000 have one to six digits, so the 4096-byte borders also fall
    // inside numbers, which must be put together again.
    for (std::uint32_t uid = 1; uid <= 100000; ++uid) {
        line += " " + std::to_string(uid * 3);
        expected.push_back(uid * 3);
    }
    auto all = parse_all(line + "\r\n", 4096);
    ASSERT_TRUE(all) << all.error();
    Reply reply;
    reply.untagged = std::move(all).value();
    EXPECT_EQ(search_uids(reply).value(), expected);
}

TEST(ImapParser, DeepButBoundedNesting) {
    // The parentheses are balanced in both inputs, so depth alone decides: 64 levels pass and
    // 100,000 do not. Without a bound, a recursive reader could exhaust the stack on such a line.
    std::string ok = "* X " + std::string(64, '(') + std::string(64, ')') + "\r\n";
    EXPECT_TRUE(parse_all(ok));
    std::string deep = "* X " + std::string(100000, '(') + std::string(100000, ')') + "\r\n";
    EXPECT_FALSE(parse_all(deep));
}

TEST(ImapParser, MalformedInputIsRefusedWithASentence) {
    const std::vector<std::string> cases = {
        "* OK no carriage return\n",
        "* 1 FETCH (UID 1\0)\r\n"s,
        "* LIST () \"/\" \"unterminated\r\n",
        "* LIST () \"/\" \"bad \\x escape\"\r\n",
        "* 1 FETCH (UID 1\r\n",
        "* 1 FETCH UID 1)\r\n",
        "* 1 FETCH (BODY[] {4294967296}\r\n",
        "* 1 FETCH (BODY[] {12a}\r\n",
        "* 1 FETCH (BODY[]{3}\r\nabc)\r\n",
        "* 1 FETCH (BODY[TEXT )\r\n",
        "A1 FETCH (UID 1)\r\n",
        "A1 BYE bye\r\n",
        "\r\n",
        "*\r\n",
        "A\"1 OK x\r\n",
        "* OK stray \r carriage return\r\n",
    };
    for (const auto& bytes : cases) {
        ResponseParser parser;
        // The refusal has to come from feed() itself. The literal size 4294967296, for example, is
        // turned down at its marker instead of the parser waiting for that many bytes.
        auto fed = parser.feed(bytes);
        ASSERT_FALSE(fed) << bytes;
        EXPECT_EQ(fed.error(), "Der Server hat eine ungültige IMAP-Antwort gesendet.");
        EXPECT_TRUE(parser.failed());
        EXPECT_FALSE(parser.feed("A1 OK\r\n")) << "a refused stream stays refused";
    }
}

TEST(ImapParser, UnsolicitedResponsesBetweenFetchesStayApart) {
    auto all = parse_all(
        "* 1 FETCH (UID 10 FLAGS ())\r\n* 2 EXPUNGE\r\n* 5 FETCH (FLAGS (\\Deleted))\r\n"
        "* 4 EXISTS\r\n* 2 FETCH (UID 12 FLAGS (\\Seen))\r\nA3 OK Fetch completed.\r\n");
    ASSERT_TRUE(all);
    Reply reply;
    // The filter keeps the three FETCH responses and leaves out EXPUNGE, EXISTS and the tagged
    // line, which fetch_data is not given here.
    for (auto& r : *all)
        if (r.name() == "FETCH") reply.untagged.push_back(std::move(r));
    auto data = fetch_data(std::move(reply));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 3u);
    EXPECT_EQ((*data)[0].uid, 10u);
    EXPECT_FALSE((*data)[1].uid.has_value());  // a flag change without UID matches no request
    EXPECT_EQ((*data)[2].uid, 12u);
}

}  // namespace
}  // namespace quill::platform::imap
