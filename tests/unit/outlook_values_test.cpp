/*
 * Checks how stored property values become text, numbers and hex, and how the short keys that
 * select them are formed. A map entry pairs a type with raw bytes, and the type decides which
 * conversion applies; a conversion that does not fit gives an empty string or 0 and no error. The
 * tests build their maps directly, so no stream or file is involved.
 */
#include "invitations/outlook_values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quill::outlook_values;

// Uses a single fixed key, so the tests can vary the type and bytes alone.
OutlookProperties one(std::uint16_t type, std::string value) {
    return OutlookProperties{{"p0037", OutlookProperty{type, std::move(value)}}};
}

TEST(OutlookValues, PropertyText) {
    struct Case {
        std::uint16_t type;
        std::string value;
        std::uint32_t code_page;
        std::string text;
    };
    // Only nulls at the end are cut; a leading one survives, as "\0A" shows. The code page matters
    // for 8-bit text alone, so UTF-16 reads the same under 1251. The byte order mark is written as
    // a separate literal because the A after \xFE would otherwise be taken as another hex digit.
    const Case cases[] = {
        {kPtString8, std::string("Besprechung\0\0", 13), 1252, "Besprechung"},
        {kPtString8, "\xE4", 1252, "\u00E4"},
        {kPtString8, "\xE4", 437, "\u00E4"},  // not in the table: windows-1252
        {kPtString8, "\xC3\xA4", 65001, "\u00E4"},
        {kPtString8, "\xC0\xEC\xE5", 1251, "\u0410\u043C\u0435"},
        {kPtString8, "\xE4", 0x100004E4, "\u00E4"},  // only the low 16 bits count
        {kPtString8, "\x80", 50225, "\uFFFD"},       // ISO-2022-KR: the replacement encoding
        {kPtUnicode, std::string("T\0e\0r\0m\0i\0n\0\0\0", 14), 1251, "Termin"},
        {kPtUnicode, std::string("A\0B", 3), 1252, "A\uFFFD"},  // odd length
        {kPtUnicode,
         std::string("\xFF\xFE"
                     "A\0",
                     4),
         1252, "\uFEFFA"},  // the mark stays
        {kPtUnicode, std::string("\0\0A\0\0\0", 6), 1252, std::string("\0A", 2)},
        {kPtLong, std::string("\x01\0\0\0", 4), 1252, ""},
        {kPtBinary, "abc", 1252, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(msg_property_text(one(c.type, c.value), "p0037", c.code_page), c.text)
            << c.type << " " << c.code_page;
    }
    EXPECT_EQ(msg_property_text(one(kPtString8, "x"), "p1000", 1252), "");
}

// Keys match exactly, with lowercase hex digits: "p001a" is wanted and "p001A" is not.
TEST(OutlookValues, WantedKeys) {
    const char* kept[] = {"p001a", "p0037", "p1000", "p0065", "p0c1a", "p5d01", "p3ffd", "p3fde",
                          "p3701", "p3704", "p3707", "p370e", "a8201", "a8208", "a820d", "a820e",
                          "a8215", "a8216", "a8217", "a8223", "a8228", "a8234", "m0003", "m0023"};
    for (const char* key : kept) EXPECT_TRUE(is_wanted_msg_property(key)) << key;
    for (const char* key : {"P0037", "p0037 ", "p00370", "", "a8202", "m0002", "p001A", "p0e1d"}) {
        EXPECT_FALSE(is_wanted_msg_property(key)) << key;
    }
}

// Numbers from 0x8000 up have no fixed meaning without a GUID, so they give no tagged key. A named
// number is not cut to four digits, since 0x10023 would then collide with the wanted "m0023". One
// changed GUID bit is enough to get no key.
TEST(OutlookValues, Keys) {
    EXPECT_EQ(tagged_property_key(0x0037), "p0037");
    EXPECT_EQ(tagged_property_key(0x3FFD), "p3ffd");
    EXPECT_EQ(tagged_property_key(0x8000), "");
    EXPECT_EQ(named_property_key(kPsetidAppointment, 0x820D), "a820d");
    EXPECT_EQ(named_property_key(kPsetidMeeting, 0x0003), "m0003");
    EXPECT_EQ(named_property_key(kPsetidMeeting, 0x10023), "m10023");  // never wanted
    Guid other = kPsetidMeeting;
    other[15] ^= 1;
    EXPECT_EQ(named_property_key(other, 0x0003), "");
}

// Integers are little-endian, so E4 04 00 00 is 0x04E4 = 1252. A result of 0 can also mean a
// missing key, a wrong type or too few bytes.
TEST(OutlookValues, IntegersAndBinary) {
    OutlookProperties properties{
        {"p3ffd", {kPtLong, std::string("\xE4\x04\0\0", 4)}},
        {"a8215", {kPtBoolean, std::string("\x01\0\0\0\0\0\0\0", 8)}},
        {"a8201", {kPtShort, std::string("\x02", 1)}},  // too short
        {"a8223", {kPtString8, "1"}},
        {"m0003",
         {kPtBinary, std::string("\x04\0\0\0\x82\0\xE0\0\x74\xC5\xB7\x10\x1A\x82\xE0\x08", 16)}},
        {"m0023", {kPtBinary, std::string(4097, 'x')}},
        {"a8216", {kPtBinary, ""}},
    };
    EXPECT_EQ(integer_property(properties, "p3ffd"), 1252u);
    EXPECT_EQ(integer_property(properties, "a8215"), 1u);
    EXPECT_EQ(integer_property(properties, "a8201"), 0u);
    EXPECT_EQ(integer_property(properties, "a8223"), 0u);
    EXPECT_EQ(integer_property(properties, "p0037"), 0u);
    EXPECT_EQ(binary_property_hex(properties, "m0003"), "040000008200e00074c5b7101a82e008");
    EXPECT_EQ(binary_property_hex(properties, "m0023"), "");
    EXPECT_EQ(binary_property_hex(properties, "a8216"), "");
    EXPECT_EQ(binary_property_hex(properties, "p3ffd"), "");
    // 4096 bytes is the largest value converted, giving two hex digits per byte; one byte more
    // gave an empty string above, not a shortened one.
    properties["m0023"].value.resize(4096);
    EXPECT_EQ(binary_property_hex(properties, "m0023").size(), 8192u);
}

}  // namespace
