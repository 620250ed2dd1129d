/*
 * Checks how an address header becomes a list of pairs of display name and address, in header
 * order. Each case is a raw header line that goes through the MIME parser first, so decoding,
 * folding and header lookup are tested together with the address parsing.
 */
#include "mail/contacts.hpp"

#include <gtest/gtest.h>

#include "platform/mime/mime.hpp"

namespace {

using quill::contacts::HeaderAddress;
using quill::contacts::parse_header_addresses;
using Addresses = std::vector<HeaderAddress>;

// `header_line` may hold several lines joined by CRLF; the empty line added behind it ends the
// header block.
Addresses addresses_of(const std::string& header_line, const char* name = "To") {
    auto message =
        quill::platform::mime::parse_message("Subject: x\r\n" + header_line + "\r\n\r\n");
    // Without this check a message that fails to parse would pass the cases that expect an empty
    // list.
    EXPECT_TRUE(message) << header_line;
    return message ? parse_header_addresses(GMIME_OBJECT(message.get()), name) : Addresses{};
}

TEST(Contacts, ParseHeaderAddresses) {
    struct Case {
        std::string header;
        Addresses expected;
    };
    // Members of a group join the list in place and the group's name is dropped. "<>" gives a pair
    // with an empty address, whereas "<<<>>>" gives no pair.
    const Case cases[] = {
        {"To: max@example.de", {{"", "max@example.de"}}},
        {"To: Max Mustermann <max@example.de>, <eva@example.net>",
         {{"Max Mustermann", "max@example.de"}, {"", "eva@example.net"}}},
        {"To: \"Meier, Tom\" <tom@example.net>", {{"Meier, Tom", "tom@example.net"}}},
        // a comma inside an encoded display name belongs to the name
        {"To: =?UTF-8?B?TcO8bGxlciwgSmFu?= <jan@example.de>", {{"Müller, Jan", "jan@example.de"}}},
        {"To: Team: a@x.de, B <b@x.de>;, c@x.de",
         {{"", "a@x.de"}, {"B", "b@x.de"}, {"", "c@x.de"}}},
        {"To: undisclosed-recipients:;", {}},
        {"To:\r\n Max\r\n <max@example.de>", {{"Max", "max@example.de"}}},
        {"To: <<<>>>", {}},
        // an empty address, as bounces are sent from, keeps its display name
        {"To: MAILER DAEMON <>", {{"MAILER DAEMON", ""}}},
        {"To: <>, \"Post <>\" <post@x.de>", {{"", ""}, {"Post <>", "post@x.de"}}},
        {"To:", {}},
        {"Cc: max@example.de", {}},  // a different header
        // an internationalised domain keeps its ASCII form
        {"To: Ali <ali@xn--bcher-kva.de>", {{"Ali", "ali@xn--bcher-kva.de"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(addresses_of(c.header), c.expected) << c.header;
}

TEST(Contacts, OnlyTheFirstHeaderCounts) {
    EXPECT_EQ(addresses_of("To: erste@example.de\r\nTo: zweite@example.de"),
              (Addresses{{"", "erste@example.de"}}));
    // Header names match regardless of case.
    EXPECT_EQ(addresses_of("reply-to: klein@example.de", "Reply-To"),
              (Addresses{{"", "klein@example.de"}}));
}

}  // namespace
