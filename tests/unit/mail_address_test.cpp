// Addresses and mailbox lists: what parses, what GMime alone would have bent into another address,
// and text that could end a header.
#include "mail/mail_address.hpp"

#include <gtest/gtest.h>

namespace quill::mail {
namespace {

// Recipient text is checked here at three levels: one bare address, a list of mailboxes with
// names, and free text meant for a header. The first answers yes or no, the second gives names and
// addresses or refuses the whole list, and the third never refuses but replaces control
// characters. Line breaks run through all three, since a CR LF in a recipient or a name could
// begin a header of its own.
TEST(MailAddress, BareAddresses) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Quoting decides several pairs: `"a@b"@example.org` has one real separator and passes, while
    // `a@b@c` does not. Surrounding spaces are refused and not trimmed, and an address with a
    // display name belongs to the list parser.
    const Case cases[] = {
        {"max@example.org", true},
        {"max.mustermann+tag@mail.example.org", true},
        {"\"max mustermann\"@example.org", true},
        {"\"a@b\"@example.org", true},
        {"jürgen@müller.de", true},
        {"root@localhost", true},
        {"admin@[192.0.2.1]", true},
        {"", false},
        {"max", false},
        {"max@", false},
        {"@example.org", false},
        {"a@b@c", false},
        {"max..m@example.org", false},
        {".max@example.org", false},
        {"max@-example.org", false},
        {"max@example..org", false},
        {"max@exa mple.org", false},
        {"max @example.org", false},
        {" max@example.org", false},
        {"max@example.org\r\nBcc: x@y.z", false},
        {"Max <max@example.org>", false},
        {"max@exa/mple.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_addr_spec(c.text), c.ok) << c.text;
}

TEST(MailAddress, MailboxListsWithNames) {
    // The comma inside `"Doe, Jane"` must not split the entry, so six mailboxes come out and not
    // seven. Quotes and backslashes are removed from names, and the extra space before `Jürgen`
    // disappears.
    auto list = parse_mailbox_list(
        "max@example.org, Erika Muster <erika@example.org>,\"Doe, Jane\" <jane@example.org>, "
        "\"Ein \\\"Zitat\\\"\" <z@example.org>, J. R. Ewing <jr@example.org>,  Jürgen <j@x.de>");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 6u);
    // An address without a name has an empty name; the address is not copied into it.
    EXPECT_EQ((*list)[0].name, "");
    EXPECT_EQ((*list)[0].address, "max@example.org");
    EXPECT_EQ((*list)[1].name, "Erika Muster");
    EXPECT_EQ((*list)[1].address, "erika@example.org");
    EXPECT_EQ((*list)[2].name, "Doe, Jane");
    EXPECT_EQ((*list)[2].address, "jane@example.org");
    EXPECT_EQ((*list)[3].name, "Ein \"Zitat\"");
    EXPECT_EQ((*list)[4].name, "J. R. Ewing");
    EXPECT_EQ((*list)[5].name, "Jürgen");
    EXPECT_EQ((*list)[5].address, "j@x.de");
}

TEST(MailAddress, BlankEntriesAreSkippedButSomethingMustRemain) {
    auto trailing = parse_mailbox_list("a@example.org,");
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->size(), 1u);
    // The blank entry between the two commas is dropped, and the spaces around the others are
    // trimmed, leaving two.
    auto gaps = parse_mailbox_list(" a@example.org , , b@example.org ");
    ASSERT_TRUE(gaps);
    EXPECT_EQ(gaps->size(), 2u);
    // Skipping blanks leaves nothing here, and an empty list counts as a failure, so a caller
    // never gets a list without a mailbox.
    EXPECT_FALSE(parse_mailbox_list(","));
    EXPECT_FALSE(parse_mailbox_list("  "));
}

TEST(MailAddress, ListsThatDoNotParseExactlyAreRefused) {
    const char* refused[] = {
        "a@b@c",                                      // GMime alone reads a@b
        "max",                                        // no domain
        "Max max@example.org",                        // name without angle brackets
        "Max <max@example.org",                       // unclosed
        "Max <max@example.org> trailing",             // text after the address
        "Team: a@example.org, b@example.org;",        // a group
        "a@example.org\r\nBcc: spy@example.org",      // a line break could start a header
        "\"Max\r\nBcc: spy@example.org\" <m@x.org>",  // also inside a quoted name
        "\"unclosed <m@x.org>",
        "Max (Büro) <max@example.org>",  // comments are not taken
        "<>",
    };
    // One bad entry refuses the whole list; no shortened list comes back.
    for (const char* text : refused) EXPECT_FALSE(parse_mailbox_list(text)) << text;
}

TEST(MailAddress, HeaderSafeTextHasNoLineBreaks) {
    // CR and LF each become one space, so a CR LF leaves two. Tab and other control characters are
    // replaced in the same way.
    EXPECT_EQ(header_safe("Hallo\r\nBcc: spy@example.org"), "Hallo  Bcc: spy@example.org");
    EXPECT_EQ(header_safe("Grüße\tund\x01mehr"), "Grüße und mehr");
    EXPECT_EQ(header_safe("unverändert"), "unverändert");
}

}  // namespace
}  // namespace quill::mail
