#include "platform/text/charset.hpp"

#include <gtest/gtest.h>

namespace {

using quill::platform::text::decode_to_utf8;
using quill::platform::text::is_valid_utf8;
using quill::platform::text::valid_utf8;

TEST(Charset, DecodeToUtf8) {
    struct Case {
        std::string bytes;
        std::string charset;
        std::string text;
    };
    const Case cases[] = {
        {"Gr\xFC\xDF"
         "e",
         "ISO-8859-1", "Grüße"},
        {"\x80 \x84"
         "a\x93",
         "windows-1252", "€ „a“"},
        // declared Latin-1 and ASCII are read as Windows-1252
        {"10 \x80", "iso-8859-1", "10 €"},
        {"10 \x80", "us-ascii", "10 €"},
        {"\xA4", "iso-8859-15", "€"},
        {"\xD0\x9F\xD1\x80\xD0\xB8", "utf-8", "При"},
        {"\xF0\xD2\xC9", "koi8-r", "При"},
        {"\x93\xFA\x96\x7B", "Shift_JIS", "日本"},
        {"+ZeVnLA-", "utf-7", "日本"},
        {"\"quoted\"", "\"UTF-8\"", "\"quoted\""},
        // undeclared or unknown: UTF-8 when it is, else Windows-1252
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "", "Grüße"},
        {"Gr\xFC\xDF"
         "e",
         "", "Grüße"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "x-unbekannt", "Grüße"},
        {"Gr\xFC\xDF"
         "e",
         "x-unbekannt", "Grüße"},
        // declared UTF-8 that is not: the broken bytes are marked
        {"a\xFF"
         "b",
         "utf-8",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_to_utf8(c.bytes, c.charset), c.text) << c.charset;
}

TEST(Charset, ValidUtf8) {
    EXPECT_TRUE(is_valid_utf8("Grüße 日本 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_EQ(valid_utf8("ok"), "ok");
    EXPECT_EQ(valid_utf8("a\xC3"), "a\xEF\xBF\xBD");
    EXPECT_EQ(valid_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
    EXPECT_TRUE(is_valid_utf8(valid_utf8("\xE2\x82 \xFF\xFE x \xF4\x90\x80\x80")));
}

}  // namespace
