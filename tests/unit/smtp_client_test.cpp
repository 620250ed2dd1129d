// The pieces of the SMTP client that need no server: dot-stuffing and the envelope addresses.
#include "platform/smtp/client.hpp"

#include <gtest/gtest.h>

namespace quill::platform::smtp {
namespace {

TEST(SmtpClient, DotStuffing) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"a", "a\r\n"},
        {"a\r\n", "a\r\n"},
        {".", "..\r\n"},
        {".\r\n", "..\r\n"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n"},
        {"..leading", "...leading\r\n"},
        {"mid.dle\r\n", "mid.dle\r\n"},
        {"lone\nlf\rcr\r\n.x", "lone\r\nlf\r\ncr\r\n..x\r\n"},
        {"\r\n\r\n.", "\r\n\r\n..\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(dot_stuff(c.in), c.out) << c.in;
    // A line holding only "." can never end the data early.
    std::string stuffed = dot_stuff("Text\r\n.\r\nmehr\n.\nEnde");
    EXPECT_EQ(stuffed.find("\r\n.\r\n"), std::string::npos);
}

TEST(SmtpClient, EnvelopeAddresses) {
    EXPECT_TRUE(sendable_address("max@example.org"));
    EXPECT_TRUE(sendable_address("\"max muster\"@example.org"));
    EXPECT_TRUE(sendable_address("jürgen@example.org"));  // needs SMTPUTF8, checked per session
    for (const char* bad : {"", "a@b\r\nRCPT TO:<spy@x>", "a@b\n", "a>@b", "<a@b", "a\x7f@b"})
        EXPECT_FALSE(sendable_address(bad)) << bad;
    EXPECT_FALSE(sendable_address(std::string_view("a\0b@c", 5)));
}

}  // namespace
}  // namespace quill::platform::smtp
