// The public-address rule of the calendar servers, over both families and the IPv6 forms that
// carry an IPv4 address.
#include <gtest/gtest.h>

#include "platform/net/tcp.hpp"

namespace quill::platform::net {
namespace {

TEST(IsPublicAddress, RefusesLocalPrivateAndSpecialRangesOfBothFamilies) {
    struct Case {
        const char* address;
        bool public_;
    };
    const Case cases[] = {
        {"8.8.8.8", true},
        {"192.0.2.10", true},
        {"0.1.2.3", false},
        {"10.0.0.1", false},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"169.254.1.1", false},
        {"169.253.1.1", true},
        {"172.15.0.1", true},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"192.169.1.1", true},
        {"100.63.0.1", true},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"100.128.0.1", true},
        {"223.255.255.255", true},
        {"224.0.0.1", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"2001:db8::1", true},
        {"2a00:1450:4001::200e", true},
        {"::", false},
        {"::1", false},
        {"ff02::1", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", true},
        // IPv4-mapped: refused whatever it carries.
        {"::ffff:8.8.8.8", false},
        {"::ffff:10.0.0.1", false},
        // NAT64 and IPv4-compatible: the IPv4 rules for the address inside.
        {"64:ff9b::8.8.8.8", true},
        {"64:ff9b::10.0.0.1", false},
        {"64:ff9b::127.0.0.1", false},
        {"64:ff9b::100.64.0.1", false},
        {"::8.8.8.8", true},
        {"::127.0.0.1", false},
        {"::192.168.0.1", false},
        {"::169.254.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto endpoint = endpoint_from_literal(c.address, 443);
        // Each row must parse; otherwise a refusal could come from a bad literal and not from the
        // range rule.
        ASSERT_TRUE(endpoint.ok());
        EXPECT_EQ(is_public_address(*endpoint), c.public_);
        // The port plays no part.
        EXPECT_EQ(is_public_address(*endpoint_from_literal(c.address, 0)), c.public_);
    }
    // An endpoint that holds no address is not public.
    EXPECT_FALSE(is_public_address(Endpoint{}));
}

// The text leaves out the port and gives IPv6 in its short lower-case form, so 2001:DB8:0::1 and
// 2001:db8::1 yield the same text. An endpoint without an address yields an empty one.
TEST(Endpoint, WritesItsAddressAloneForPins) {
    EXPECT_EQ(endpoint_from_literal("192.0.2.7", 443)->ip_text(), "192.0.2.7");
    EXPECT_EQ(endpoint_from_literal("2001:DB8:0::1", 443)->ip_text(), "2001:db8::1");
    EXPECT_EQ(Endpoint{}.ip_text(), "");
}

}  // namespace
}  // namespace quill::platform::net
