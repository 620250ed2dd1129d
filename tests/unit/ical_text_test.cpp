/*
 * Checks three helpers for calendar text: turning raw bytes into UTF-8, decoding a property's
 * value with its quoted-printable and backslash escapes, and stepping through the date properties
 * of a list. The first two are compared with exact UTF-8 strings. The third keeps its place in a
 * cursor owned by the caller, which must start at 0 and be passed on unchanged from call to call.
 */
#include "invitations/ical_text.hpp"

#include <gtest/gtest.h>

namespace {

using quill::calendar::IcalParameter;
using quill::calendar::IcalProperty;
using namespace quill::ical_text;

// Parameters and value are optional, so a case can tell an absent value from an empty one.
IcalProperty property(std::string name, std::optional<std::vector<IcalParameter>> params,
                      std::optional<std::string> value) {
    return IcalProperty{std::move(name), std::move(params), std::move(value)};
}

TEST(IcalText, DecodeTextBytes) {
    // The byte order mark outranks the stated charset; read as iso-8859-1, C3 A4 would give two
    // characters. The literal is split after \xBF because the letter a is a hexadecimal digit and
    // would be taken into the escape.
    EXPECT_EQ(decode_text_bytes("\xEF\xBB\xBF"
                                "a\xC3\xA4",
                                "iso-8859-1"),
              "a\u00E4");
    // The length 4 is passed because the UTF-16 text contains a zero byte, at which the
    // constructor without a length would stop.
    EXPECT_EQ(decode_text_bytes(std::string("\xFF\xFE"
                                            "a\0",
                                            4),
                                "utf-8"),
              "a");
    EXPECT_EQ(decode_text_bytes(std::string("\xFE\xFF\0a", 4), std::nullopt), "a");
    EXPECT_EQ(decode_text_bytes("\xE4", "latin1"), "\u00E4");
    EXPECT_EQ(decode_text_bytes("\xE4", "x-unbekannt"), "\uFFFD");  // unknown: UTF-8
    // E4 opens a three-byte UTF-8 sequence that never continues, so the replacement character
    // takes its place.
    EXPECT_EQ(decode_text_bytes("\xE4", std::nullopt), "\uFFFD");
}

TEST(IcalText, DecodeQuotedPrintable) {
    struct Case {
        IcalProperty property;
        std::string text;
    };
    using Params = std::vector<IcalParameter>;
    // Backslash escapes are resolved with or without quoted-printable, and a single backslash at
    // the end stays. Parameter names and values match in either case, as the lower-case "encoding"
    // shows.
    const Case cases[] = {
        {property("DESCRIPTION", std::nullopt, std::nullopt), ""},
        {property("SUMMARY", std::nullopt, "Essen\\, Trinken\\nund \\\\ mehr\\"),
         "Essen, Trinken\nund \\ mehr\\"},
        {property("SUMMARY",
                  Params{{"ENCODING", {"QUOTED-PRINTABLE"}}, {"CHARSET", {"ISO-8859-1"}}},
                  "Gr=FC=DFe=0D=0Aaus M=FCnchen"),
         "Gr\u00FC\u00DFe\r\naus M\u00FCnchen"},
        {property("SUMMARY", Params{{"encoding", {"quoted-printable"}}}, "K=C3=B6ln\\, Bonn"),
         "K\u00F6ln, Bonn"},
        // the mark wins over the charset
        {property("SUMMARY", Params{{"ENCODING", {"QUOTED-PRINTABLE"}}, {"CHARSET", {"koi8-r"}}},
                  "=EF=BB=BFa=C3=A4"),
         "a\u00E4"},
        // a malformed escape stays as written
        {property("SUMMARY", Params{{"ENCODING", {"QUOTED-PRINTABLE"}}}, "50=% =ZZ"), "50=% =ZZ"},
        // not quoted-printable: the value is taken as written
        {property("SUMMARY", Params{{"ENCODING", {"BASE64"}}}, "a=3Db"), "a=3Db"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_quoted_printable(c.property), c.text);
}

TEST(IcalText, NextDateEntry) {
    using Params = std::vector<IcalParameter>;
    // The list holds near misses on purpose: a lower-case name that must match, the longer name
    // EXDATES that must not, a doubled TZID of which the first counts, and a TZID without values
    // that gives an empty timezone.
    std::vector<IcalProperty> list = {
        property("DTSTART", std::nullopt, "20240101T100000"),
        property("EXDATE", Params{{"TZID", {"Europe/Berlin"}}, {"TZID", {"UTC"}}},
                 "20240108T100000,20240115T100000"),
        property("RDATE", std::nullopt, "20240120"),
        property("exdate", std::nullopt, "20240122T100000Z"),
        property("EXDATES", std::nullopt, "x"),
        property("EXDATE", Params{{"tzid", {}}}, std::nullopt),
    };
    std::size_t cursor = 0;
    std::vector<nlohmann::json> entries;
    while (auto entry = next_date_entry(list, cursor, "EXDATE")) entries.push_back(*entry);
    ASSERT_EQ(entries.size(), 3u);
    // A value with several dates comes back as one entry; the comma is not split here.
    EXPECT_EQ(entries[0], (nlohmann::json{{"value", "20240108T100000,20240115T100000"},
                                          {"timezone", "Europe/Berlin"}}));
    EXPECT_EQ(entries[1], (nlohmann::json{{"value", "20240122T100000Z"}, {"timezone", ""}}));
    EXPECT_EQ(entries[2], (nlohmann::json{{"value", ""}, {"timezone", ""}}));
    // Once nothing more matches, the cursor stands at the end of the list, so calling again is
    // harmless and gives nothing.
    EXPECT_EQ(cursor, list.size());
    EXPECT_FALSE(next_date_entry(list, cursor, "EXDATE"));
    cursor = 0;
    EXPECT_FALSE(next_date_entry({}, cursor, "RDATE"));
}

}  // namespace
