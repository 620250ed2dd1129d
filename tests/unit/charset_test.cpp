/*
 * Checks the charset functions against fixed expected texts, without any outside program. Two ways
 * of reading bytes are kept apart: decode_to_utf8 follows the mail rule, which guesses when the
 * charset is missing or unknown, while decode_whatwg and whatwg_encoding follow the web's rule.
 * The code page table is tied to the second, as the names it returns must be known there. The
 * tests share no state and can run in any order.
 */
#include "platform/text/charset.hpp"

#include <gtest/gtest.h>

namespace {

using quill::platform::text::code_page_encoding;
using quill::platform::text::decode_to_utf8;
using quill::platform::text::decode_whatwg;
using quill::platform::text::is_valid_utf8;
using quill::platform::text::valid_utf8;
using quill::platform::text::whatwg_encoding;

TEST(Charset, DecodeToUtf8) {
    struct Case {
        std::string bytes;
        std::string charset;
        std::string text;
    };
    // The expected texts are UTF-8. In the utf-7 row, "ZeVnLA" is Base64 for the bytes 65 E5 67
    // 2C, the UTF-16 units of 日本. In the quoted row, the quotes around the charset are ignored but
    // those in the text must survive.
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
    // 0xC3 opens a two-byte sequence, so on its own it is cut off.
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_EQ(valid_utf8("ok"), "ok");
    // The unfinished sequence is replaced by U+FFFD, whose UTF-8 form is EF BF BD, and the text
    // before it is kept.
    EXPECT_EQ(valid_utf8("a\xC3"), "a\xEF\xBF\xBD");
    // NUL is valid UTF-8 and must not end the text; both strings state their length for that
    // reason.
    EXPECT_EQ(valid_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
    // Whatever is repaired must pass the check itself, here for a mix of a cut-off sequence,
    // impossible bytes and a value above U+10FFFF.
    EXPECT_TRUE(is_valid_utf8(valid_utf8("\xE2\x82 \xFF\xFE x \xF4\x90\x80\x80")));
}

TEST(Charset, CodePageTable) {
    // Several pages may share one encoding, as 950 and 951 do. Page 28591 gives windows-1252
    // because that is how the web reads ISO-8859-1.
    const std::pair<std::uint16_t, const char*> known[] = {{1252, "windows-1252"},
                                                           {1251, "windows-1251"},
                                                           {65001, "UTF-8"},
                                                           {1200, "UTF-16LE"},
                                                           {1201, "UTF-16BE"},
                                                           {932, "Shift_JIS"},
                                                           {936, "GBK"},
                                                           {950, "Big5"},
                                                           {951, "Big5"},
                                                           {28591, "windows-1252"},
                                                           {28599, "windows-1254"},
                                                           {28601, "windows-874"},
                                                           {38598, "ISO-8859-8-I"},
                                                           {50221, "ISO-2022-JP"},
                                                           {50225, "replacement"},
                                                           {50227, "replacement"},
                                                           {52936, "replacement"},
                                                           {54936, "gb18030"},
                                                           {10017, "x-mac-cyrillic"},
                                                           {21866, "KOI8-U"}};
    for (auto [page, encoding] : known) {
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(code_page_encoding(page)) << page;
        EXPECT_EQ(*code_page_encoding(page), encoding) << page;
    }
    // A page outside the table gives no value instead of a near match: 28602 directly follows the
    // known 28601 and is still refused.
    for (std::uint16_t page : {0, 437, 850, 1249, 1259, 28602, 51932, 65000, 65535}) {
        EXPECT_FALSE(code_page_encoding(page)) << page;
    }
    // every page of the table names an encoding the decoder knows as a label too
    for (unsigned page = 0; page < 65536; ++page) {
        // The counter is wider than the page number. A 16-bit one would wrap from 65535 to 0 and
        // the loop would never end.
        auto encoding = code_page_encoding(static_cast<std::uint16_t>(page));
        if (encoding) {
            // The name must resolve to itself, not merely be a label. An entry "iso-8859-1" would
            // fail here, since it resolves to windows-1252.
            EXPECT_EQ(whatwg_encoding(*encoding), encoding) << page;
        }
    }
}

TEST(Charset, WhatwgDiffersFromTheMailRule) {
    // the web's readings, where the mail display reads otherwise or not at all
    EXPECT_EQ(whatwg_encoding(" ISO-8859-1\t"), "windows-1252");
    EXPECT_EQ(whatwg_encoding("ascii"), "windows-1252");
    EXPECT_EQ(whatwg_encoding("utf-7"), std::nullopt);
    EXPECT_EQ(whatwg_encoding(""), std::nullopt);
    // A byte without a printable character becomes the control character of the same number, not
    // U+FFFD.
    EXPECT_EQ(decode_whatwg("\x81", "windows-1252"), "\u0081");
    EXPECT_EQ(decode_whatwg("\x80\xE4", "windows-1252"), "\u20AC\u00E4");
    // The input is not decoded at all: five characters' worth of bytes give a single U+FFFD, and
    // empty input gives nothing.
    EXPECT_EQ(decode_whatwg("<\x1B$)C>", "replacement"), "\uFFFD");
    EXPECT_EQ(decode_whatwg("", "replacement"), "");
    // Bytes from 0x80 up are moved to U+F780 plus their distance from 0x80, so 0xFF becomes
    // U+F7FF. ASCII stays as it is.
    EXPECT_EQ(decode_whatwg("a\x80\xFF", "x-user-defined"), "a\uF780\uF7FF");
    EXPECT_EQ(decode_whatwg("\xA4\xAA\xDE\xFD", "ISO-8859-16"), "€ȘȚę");
    // An unknown name still yields text: 0xE4 is read as ä.
    EXPECT_EQ(decode_whatwg("\xE4", "kein-name"), "\u00E4");
    // no byte-order mark is removed or obeyed, an odd last byte is marked
    EXPECT_EQ(decode_whatwg(std::string("\xFF\xFE"
                                        "A\0B",
                                        5),
                            "UTF-16LE"),
              "\uFEFFA\uFFFD");
    // The mark comes out as the character U+FEFF, so a caller that does not want it has to remove
    // it.
    EXPECT_EQ(decode_whatwg("\xEF\xBB\xBF"
                            "a",
                            "UTF-8"),
              "\uFEFFa");
    // Alone, 0x80 is the euro sign here and does not open a two-byte character.
    EXPECT_EQ(decode_whatwg("\x80", "GBK"), "€");
    // the landed mail rule stays: unknown labels still guess UTF-8, then windows-1252
    EXPECT_EQ(decode_to_utf8("Gr\xFC\xDF"
                             "e",
                             "utf-7x"),
              "Grüße");
}

}  // namespace
