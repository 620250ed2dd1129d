/*
 * Builds TNEF streams byte by byte and checks how they are taken apart, first into attributes,
 * then into property lists, then into attachments handed to a callback. A stream has to be opened
 * before attributes can be pulled from it one at a time, until an end or a failure comes back. The
 * bytes of a property attribute then go to the list reader, which fills a map keyed by short
 * strings such as "p0037", and the attachment reader works from that map alone. Two tests run the
 * external tnef program on the same bytes and compare its verdict, so that program must be
 * installed for them to pass.
 */
#include "invitations/outlook_tnef.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/mime/mime.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tnef_builder.hpp"

namespace {

using namespace quill::outlook_tnef;
using quill::invitations::InvitationScan;
using quill::outlook_values::kPsetidAppointment;
using quill::outlook_values::kPsetidMeeting;
using quill::outlook_values::OutlookProperties;
using quill::outlook_values::OutlookProperty;
using quill::test::counted;
using quill::test::le16;
using quill::test::le32;
using quill::test::PropertyList;
using quill::test::TnefBuilder;
using quill::test::utf16le;

// Full 32-bit identifiers as the builder writes them into a frame. The reader reports an 8-bit
// kind together with a level instead, so the expectations below use the message_kind and
// attachment_kind constants and not these.
constexpr std::uint32_t kAttMessageClass = 0x00078008;
constexpr std::uint32_t kAttSubject = 0x00018004;
constexpr std::uint32_t kAttMsgProps = 0x00069003;
constexpr std::uint32_t kAttAttachRendData = 0x00069002;
constexpr std::uint32_t kAttAttachTitle = 0x00018010;
constexpr std::uint32_t kAttAttachData = 0x0006800F;
constexpr std::uint32_t kAttAttachment = 0x00069005;
constexpr std::uint32_t kAttBody = 0x0002800C;
constexpr std::uint32_t kAttParentId = 0x0001800A;

// The attributes read later point into these bytes, so the caller has to keep the buffer alive and
// unchanged for as long as it reads from the result.
std::variant<TnefReader, TnefFailure> open(std::string_view bytes) {
    return TnefReader::open(bytes);
}

// A stream that opened gives a stand-by failure with the detail 99. The header cases expect the
// detail 0, so an unexpected success can't compare equal, even where BadSignature is the expected
// error.
TnefFailure failure_of(const TnefOpened& opened) {
    return std::holds_alternative<TnefFailure>(opened) ? std::get<TnefFailure>(opened)
                                                       : TnefFailure{TnefError::BadSignature, 99};
}

// Offsets in the 40-byte header: signature at 0, a two-byte key at 4, then two frames of level (1
// byte), identifier (4), length (4), data and checksum (2). The first frame starts at 6 with its
// data at 15 and checksum at 19; the second starts at 21 with its data at 30 and checksum at 38.
TEST(TnefReader, OpenChecksTheHeaderInOrder) {
    const std::string good = TnefBuilder(1252).bytes();
    ASSERT_EQ(good.size(), 40u);
    // Overwrites bytes in place and keeps the total size, so one field is wrong while the offsets
    // after it still hold. The checksum is not recomputed; a case that needs a matching one
    // patches it as well.
    auto with = [&](std::size_t at, std::string_view bytes) {
        std::string copy = good;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    struct Case {
        std::string bytes;
        TnefError error;
    };
    // The order of the checks is what these cases pin down. Changing the data at 15 to 0x00010001
    // also makes the stored checksum wrong, yet BadHeader is expected, so that value is compared
    // first. The second frame works the other way round. For code page 1252 (0x04E4) its checksum
    // is 0xE4 + 0x04 = 0xE8, so a stored 0xE5 fails, and a second data word of 1 needs 0xE9 to get
    // as far as the code page check.
    const Case cases[] = {
        {"", TnefError::Truncated},
        {good.substr(0, 3), TnefError::Truncated},
        {"\x78\x9F\x3E\x21", TnefError::BadSignature},
        {"\x78\x9F\x3E\x21 and more", TnefError::BadSignature},
        {good.substr(0, 5), TnefError::Truncated},
        {good.substr(0, 14), TnefError::Truncated},
        // a wrong level, identifier or length is seen before the stream runs out
        {with(6, "\x02").substr(0, 15), TnefError::BadHeader},
        {with(7, le32(0x00089007)).substr(0, 15), TnefError::BadHeader},
        {with(11, le32(5)).substr(0, 15), TnefError::BadHeader},
        {good.substr(0, 18), TnefError::Truncated},
        {with(15, le32(0x00010001)), TnefError::BadHeader},
        {good.substr(0, 20), TnefError::Truncated},
        {with(19, le16(2)), TnefError::BadChecksum},
        {good.substr(0, 29), TnefError::Truncated},
        {with(21, "\x02"), TnefError::BadHeader},
        {with(22, le32(0x00069008)), TnefError::BadHeader},
        {with(26, le32(4)), TnefError::BadHeader},
        {good.substr(0, 39), TnefError::Truncated},
        {with(38, le16(0xE5)), TnefError::BadChecksum},
        // code page 437 is not in the table; a second word of 1 does not fit 32 bits
        {TnefBuilder(437).bytes(), TnefError::UnsupportedCodePage},
        {with(34, le32(1)).replace(38, 2, le16(0xE4 + 0x04 + 1)), TnefError::UnsupportedCodePage},
        // the checksum is checked before the code page
        {with(30, le32(437)), TnefError::BadChecksum},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of(open(c.bytes)), (TnefFailure{c.error, 0})) << c.bytes.size();
    }

    // The last value has 0x04E4, which is 1252, in its low 16 bits and something above them. It is
    // accepted, and code_page() still returns the whole 32-bit number, so callers that need a
    // 16-bit page must narrow it themselves.
    for (std::uint32_t page : {1252u, 65001u, 1200u, 50225u, 0x000104E4u}) {
        auto opened = open(TnefBuilder(page).bytes());
        ASSERT_TRUE(std::holds_alternative<TnefReader>(opened)) << page;
        TnefReader& reader = std::get<TnefReader>(opened);
        EXPECT_EQ(reader.code_page(), page);
        // exactly the header: the end at once, and only the end after it
        EXPECT_TRUE(std::holds_alternative<TnefEnd>(reader.next_attribute()));
        EXPECT_TRUE(std::holds_alternative<TnefEnd>(reader.next_attribute()));
    }
}

// Checks that a well-formed stream comes back in written order, with an empty attribute and one
// whose checksum overflows 16 bits among the rest. For the latter 300 * 255 = 76500, which leaves
// 10964 after the wrap.
TEST(TnefReader, AttributesAreViewsIntoTheInput) {
    std::string big(300, '\xFF');  // its checksum wraps: 300 * 255 mod 65536
    TnefBuilder builder;
    builder.attribute(1, kAttMessageClass, std::string("IPM.Microsoft Schedule.MtgReq\0", 30))
        .attribute(1, kAttSubject, "")
        .attribute(1, 0x00048020, "x")
        .attribute(1, kAttMsgProps, big)
        .attribute(2, kAttAttachRendData, std::string(14, '\1'))
        .attribute(2, kAttAttachTitle, "invite.ics")
        .attribute(2, kAttAttachData, "BEGIN:VCALENDAR")
        .attribute(2, kAttAttachment, le32(0));
    // Kept under a name because the pointer checks below compare against this very buffer; a copy
    // of the bytes would have other addresses.
    const std::string& bytes = builder.bytes();
    auto opened = open(bytes);
    ASSERT_TRUE(std::holds_alternative<TnefReader>(opened));
    TnefReader& reader = std::get<TnefReader>(opened);
    struct Want {
        TnefLevel level;
        std::uint8_t kind;
        std::size_t size;
    };
    // Level and kind are compared as a pair, since a kind is only meaningful within its level.
    // Sizes count the terminating null where the data has one, so the message class is 30 bytes
    // long.
    const Want wanted[] = {
        {TnefLevel::Message, message_kind::kMessageClass, 30},
        {TnefLevel::Message, message_kind::kSubject, 0},
        {TnefLevel::Message, message_kind::kUnnamed8, 1},
        {TnefLevel::Message, message_kind::kMsgProps, 300},
        {TnefLevel::Attachment, attachment_kind::kAttachRendData, 14},
        {TnefLevel::Attachment, attachment_kind::kAttachTitle, 10},
        {TnefLevel::Attachment, attachment_kind::kAttachData, 15},
        {TnefLevel::Attachment, attachment_kind::kAttachment, 4},
    };
    for (const Want& want : wanted) {
        TnefStep step = reader.next_attribute();
        ASSERT_TRUE(std::holds_alternative<TnefAttribute>(step));
        const TnefAttribute& attribute = std::get<TnefAttribute>(step);
        EXPECT_EQ(attribute.level, want.level);
        EXPECT_EQ(attribute.kind, want.kind);
        EXPECT_EQ(attribute.data.size(), want.size);
        // no copy: the data lies inside the caller's bytes
        EXPECT_GE(attribute.data.data(), bytes.data());
        EXPECT_LE(attribute.data.data() + attribute.data.size(), bytes.data() + bytes.size());
    }
    EXPECT_TRUE(std::holds_alternative<TnefEnd>(reader.next_attribute()));
}

// A failure is reported once, and later calls return the end. A loop that stops at anything other
// than an attribute therefore terminates, but it must look at that last step to tell a broken
// stream from a finished one.
TEST(TnefReader, EveryErrorEndsTheStream) {
    struct Case {
        std::string attributes;  // after the header
        TnefFailure failure;
    };
    // Cuts off the 40 header bytes so that frames can be joined freely behind a single header. A
    // nonzero offset makes the stored checksum disagree with the data.
    auto attribute = [](std::uint8_t level, std::uint32_t id, std::string_view data,
                        int offset = 0) {
        return TnefBuilder().attribute(level, id, data, offset).bytes().substr(40);
    };
    // A single attachment-level frame, enough to move the reader past the message level. After it
    // a level 1 frame is an error, whether or not its identifier is known.
    const std::string rend = attribute(2, kAttAttachRendData, "r");
    // The cut lengths follow from the frame size. "Termin" takes 9 + 6 + 2 = 17 bytes, so 14 loses
    // part of the data and 16 leaves half a checksum; "body" takes 15, so 12 and 14 do the same.
    // The lengths 0xFFFFFFFF and 0x7FFFFFFF must be compared with the bytes that remain and not
    // added to a position, where they could overflow. UnknownLevel carries the offending level as
    // its detail.
    const Case cases[] = {
        {rend + attribute(1, kAttSubject, "Termin"), {TnefError::MessageAfterAttachment}},
        {attribute(1, kAttSubject, "Termin", 1), {TnefError::BadChecksum}},
        {attribute(1, kAttSubject, "Termin").substr(0, 14), {TnefError::Truncated}},
        {attribute(1, kAttSubject, "Termin").substr(0, 16), {TnefError::Truncated}},
        {"\x01", {TnefError::Truncated}},
        {"\x01" + le32(kAttSubject), {TnefError::Truncated}},
        {"\x01" + le32(kAttSubject) + le32(0xFFFFFFFF) + "abc", {TnefError::Truncated}},
        {attribute(3, kAttSubject, "x"), {TnefError::UnknownLevel, 3}},
        {attribute(0, kAttSubject, "x"), {TnefError::UnknownLevel, 0}},
        // an identifier the tables lack in a broken frame: what is broken ends the reading
        {attribute(1, kAttBody, "body", 1), {TnefError::BadChecksum}},
        {attribute(1, kAttBody, "body").substr(0, 12), {TnefError::Truncated}},
        {attribute(1, kAttBody, "body").substr(0, 14), {TnefError::Truncated}},
        {"\x01" + le32(kAttBody) + le32(0x7FFFFFFF) + "body", {TnefError::Truncated}},
        {rend + attribute(1, kAttBody, "body"), {TnefError::MessageAfterAttachment}},
        {attribute(1, kAttBody, "body") + attribute(3, kAttBody, "x"),
         {TnefError::UnknownLevel, 3}},
        {rend + attribute(2, kAttSubject, "x", 7), {TnefError::BadChecksum}},
    };
    // Good frames in front of the broken one are drained first, so the step examined is the first
    // that is not an attribute.
    for (const Case& c : cases) {
        std::string bytes = TnefBuilder().bytes() + c.attributes;
        auto opened = open(bytes);
        ASSERT_TRUE(std::holds_alternative<TnefReader>(opened));
        TnefReader& reader = std::get<TnefReader>(opened);
        TnefStep step = reader.next_attribute();
        while (std::holds_alternative<TnefAttribute>(step)) step = reader.next_attribute();
        ASSERT_TRUE(std::holds_alternative<TnefFailure>(step)) << c.attributes.size();
        EXPECT_EQ(std::get<TnefFailure>(step), c.failure);
        EXPECT_TRUE(std::holds_alternative<TnefEnd>(reader.next_attribute()));
        EXPECT_TRUE(std::holds_alternative<TnefEnd>(reader.next_attribute()));
    }
}

// Outlook writes message attributes the tables lack (attBody above all); one in a sound frame is
// passed over and the reading goes on, at either level.
TEST(TnefReader, UnknownAttributesInASoundFrameAreSkipped) {
    // Whether an identifier is known depends on the level: the attachment title is skipped at
    // level 1 and the subject at level 2, though each is known at the other level. Of the nine
    // attributes written here three come back. The last one is skipped too, and its checksum has
    // to wrap correctly for the reader to reach the end.
    TnefBuilder builder;
    builder.attribute(1, kAttBody, "Bitte zusagen.\r\n")
        .attribute(1, kAttParentId, std::string(16, '\xEE'))
        .attribute(1, kAttAttachTitle, "an der falschen Stelle")
        .attribute(1, kAttSubject, std::string("Planung\0", 8))
        .attribute(1, kAttBody, "")
        .attribute(2, kAttAttachRendData, le16(1) + std::string(12, '\0'))
        .attribute(2, kAttSubject, "auf Anhangsebene unbekannt")
        .attribute(2, kAttAttachData, "Tagesordnung")
        .attribute(2, 0x00069999, std::string(300, '\xFF'));
    auto opened = open(builder.bytes());
    ASSERT_TRUE(std::holds_alternative<TnefReader>(opened));
    TnefReader& reader = std::get<TnefReader>(opened);
    struct Want {
        TnefLevel level;
        std::uint8_t kind;
        std::string data;
    };
    const Want wanted[] = {
        {TnefLevel::Message, message_kind::kSubject, std::string("Planung\0", 8)},
        {TnefLevel::Attachment, attachment_kind::kAttachRendData, le16(1) + std::string(12, '\0')},
        {TnefLevel::Attachment, attachment_kind::kAttachData, "Tagesordnung"},
    };
    for (const Want& want : wanted) {
        TnefStep step = reader.next_attribute();
        ASSERT_TRUE(std::holds_alternative<TnefAttribute>(step));
        const TnefAttribute& attribute = std::get<TnefAttribute>(step);
        EXPECT_EQ(attribute.level, want.level);
        EXPECT_EQ(attribute.kind, want.kind);
        EXPECT_EQ(attribute.data, want.data);
    }
    EXPECT_TRUE(std::holds_alternative<TnefEnd>(reader.next_attribute()));

    // A stream of nothing but unknown attributes reads to its end.
    TnefBuilder only;
    // One call has to pass over all three frames and return the end; skipped attributes are not
    // reported as steps of their own.
    for (int i = 0; i < 3; ++i) only.attribute(1, kAttBody, "x");
    auto quiet = open(only.bytes());
    ASSERT_TRUE(std::holds_alternative<TnefReader>(quiet));
    EXPECT_TRUE(std::holds_alternative<TnefEnd>(std::get<TnefReader>(quiet).next_attribute()));
}

// A list starts with a 32-bit count, followed by entries that open with a tag: the property number
// in the high 16 bits and the type in the low 16. Numbers from 0x8000 up are followed by a GUID
// and a name before the value.
TEST(TnefPropertyList, Layout) {
    OutlookProperties properties;
    EXPECT_TRUE(read_tnef_property_list(le32(0), properties));
    EXPECT_TRUE(properties.empty());
    EXPECT_FALSE(read_tnef_property_list("\0\0\0", properties));
    EXPECT_FALSE(read_tnef_property_list(le32(4097), properties));

    // Built by hand as tag, GUID, name kind 1 for a string name, the counted name, then one
    // counted value. Such an entry has no number to form a key from, but its full length must
    // still be consumed or the entries after it would be read from the wrong place.
    std::string named_string_name = le32(0x8005u << 16 | 0x001F);
    named_string_name.append(reinterpret_cast<const char*>(kPsetidAppointment.data()), 16);
    named_string_name += le32(1) + counted(utf16le("Location")) + le32(1) + counted(utf16le("x"));
    std::string list =
        PropertyList()
            .named(0x8001, kPsetidAppointment, 0x8215, 0x000B, le16(1) + le16(0))  // 4 bytes
            .variable(0x0037, 0x001F, utf16le("Planung"))
            .raw(named_string_name)  // skipped, though its GUID is wanted
            .named(0x8002, kPsetidAppointment, 0x820D, 0x0040, le32(0x11223344) + le32(0x01D9))
            .named(0x8003, kPsetidMeeting, 0x0023, 0x0102, std::string("\x04\0\0\0", 4))
            .raw(le32(0x3FFDu << 16 | 0x1003) + le32(3) + le32(1251) + le32(2) + le32(3))
            .raw(le32(0x3707u << 16 | 0x101F) + le32(2) + counted(utf16le("eins.ics")) +
                 counted(utf16le("zwei.ics")))
            .raw(le32(0x1000u << 16 | 0x001E) + le32(0))  // no value: nothing stored
            .fixed(0x0E1D, 0x0003, le32(7))               // not wanted
            .variable(0x0037, 0x001E, "Planung 8 Bit")    // a later value always replaces
            .fixed(0x0001, 0x0048, std::string(16, 'g'))
            .bytes() +
        "trailing bytes are ignored";
    properties.clear();
    ASSERT_TRUE(read_tnef_property_list(list, properties));
    // Eleven entries go in and six keys come out. A boolean takes four bytes in the list, but two
    // are stored. A multi-valued type loses its 0x1000 flag and keeps the first value: 0x1003 with
    // 1251, 2, 3 becomes 0x0003 with 1251. The second 0x0037 entry replaces the type as well as
    // the value, so the text is later decoded as 8-bit.
    OutlookProperties expected{
        {"a8215", {0x000B, le16(1)}},
        {"a820d", {0x0040, le32(0x11223344) + le32(0x01D9)}},
        {"m0023", {0x0102, std::string("\x04\x00\x00\x00", 4)}},
        {"p3ffd", {0x0003, le32(1251)}},
        {"p3707", {0x001F, utf16le("eins.ics")}},
        {"p0037", {0x001E, "Planung 8 Bit"}},
    };
    ASSERT_EQ(properties.size(), expected.size());
    for (const auto& [key, property] : expected) {
        ASSERT_TRUE(properties.count(key)) << key;
        EXPECT_EQ(properties[key].type, property.type) << key;
        EXPECT_EQ(properties[key].value, property.value) << key;
    }
}

// A false result does not mean an empty map: what was read before the fault stays in it, and a
// caller has to decide whether to use it.
TEST(TnefPropertyList, UnreadableListsKeepWhatCameBefore) {
    // The first four bytes are dropped because they hold the count; list_of puts its own count of
    // 2 in front, so the good entry is read before the bad one.
    const std::string subject = PropertyList().variable(0x0037, 0x001E, "vorher").bytes().substr(4);
    auto list_of = [&](std::string_view second) { return le32(2) + subject + std::string(second); };
    std::string guid(reinterpret_cast<const char*>(kPsetidMeeting.data()), 16);
    // An entry of unknown type or name kind has no known length, so nothing after it can be
    // located and the reading must stop. Values are padded to a multiple of four, hence "abc"
    // lacks one byte. Three cases reuse 0x0037, the key of the good entry, so they also show that
    // a failed value does not overwrite an earlier one.
    const std::string cases[] = {
        le32(0x0099) + le32(0),                                      // unsupported type
        le32(0x8001u << 16 | 0x0003) + guid + le32(2) + le32(3),     // name kind 2
        le32(0x0037u << 16 | 0x001F) + le32(4097),                   // too many values
        le32(0x0037u << 16 | 0x001F) + le32(1) + le32(10) + "kurz",  // runs short
        le32(0x0037u << 16 | 0x001F) + le32(1) + le32(3) + "abc",    // padding missing
        le32(0x3FFDu << 16 | 0x0003) + "\x01\x02",                   // fixed value short
        le32(0x8001u << 16 | 0x0003) + guid.substr(0, 10),           // GUID short
        le32(0x3FFDu << 16 | 0x1048) + le32(1) + "short",            // multi-valued CLSID short
    };
    for (const std::string& second : cases) {
        OutlookProperties properties;
        EXPECT_FALSE(read_tnef_property_list(list_of(second), properties)) << second.size();
        ASSERT_EQ(properties.size(), 1u);
        EXPECT_EQ(properties["p0037"].value, "vorher");
    }
    // a list that claims more properties than it has
    OutlookProperties properties;
    EXPECT_FALSE(read_tnef_property_list(le32(3) + subject, properties));
}

// The limit is inclusive: exactly kMaxPropertyValue bytes are kept, one more is dropped. Dropping
// is not an error, so the list still succeeds and the entry behind the oversized one is read from
// the right place.
TEST(TnefPropertyList, OversizedValuesAreDropped) {
    std::string huge(kMaxPropertyValue + 1, 'x');
    std::string list = PropertyList()
                           .variable(0x3701, 0x0102, huge)
                           .variable(0x1000, 0x001E, std::string(kMaxPropertyValue, 'y'))
                           .bytes();
    OutlookProperties properties;
    EXPECT_TRUE(read_tnef_property_list(list, properties));
    EXPECT_FALSE(properties.count("p3701"));
    EXPECT_EQ(properties["p1000"].value.size(), kMaxPropertyValue);
}

// What one callback call received, held in owned strings because the arguments arrive as views
// that need not outlive the call.
struct Handed {
    std::string data, name, mime, label;
    unsigned depth;
};

// The returned callback holds a reference to the vector, which must therefore outlive it. Calls
// append, so a test that reuses the vector has to clear it first.
AttachmentReader recorder(std::vector<Handed>& handed) {
    return [&handed](InvitationScan&, std::string_view data, std::string_view name,
                     std::string_view mime, std::string_view label, unsigned depth) {
        handed.push_back(
            {std::string(data), std::string(name), std::string(mime), std::string(label), depth});
    };
}

TEST(TnefAttachment, HandsTheDataBack) {
    std::vector<Handed> handed;
    InvitationScan scan;
    const std::string iid(16, '\x0B');
    struct Case {
        OutlookProperties properties;
        std::uint16_t code_page;
        std::string data, name, mime, label;
    };
    // With type 0x000D the value begins with a 16-byte interface identifier, which is cut off: iid
    // + "embedded" yields "embedded". A value shorter than that yields empty data but is still
    // handed over. The name comes from p3707 before p3704, and 8-bit text follows the code page,
    // so 0xC0 in 1251 becomes U+0410. Without a name the name stays empty, while the label falls
    // back to "Outlook-Anhang".
    const Case cases[] = {
        {{{"p3701", {0x000D, iid + "embedded"}},
          {"p3707", {0x001F, utf16le("Einladung.msg")}},
          {"p3704", {0x001E, "EINLAD~1.MSG"}},
          {"p370e", {0x001E, std::string("application/vnd.ms-outlook\0", 27)}}},
         1252,
         "embedded",
         "Einladung.msg",
         "application/vnd.ms-outlook",
         "Mailinhalt \u203A winmail.dat \u203A Einladung.msg"},
        {{{"p3701", {0x0102, "BEGIN:VCALENDAR"}}, {"p3704", {0x001E, "\xC0.ics"}}},
         1251,
         "BEGIN:VCALENDAR",
         "\u0410.ics",
         "",
         "Mailinhalt \u203A winmail.dat \u203A \u0410.ics"},
        {{{"p3701", {0x000D, "short"}}},
         1252,
         "",
         "",
         "",
         "Mailinhalt \u203A winmail.dat \u203A Outlook-Anhang"},
    };
    for (const Case& c : cases) {
        handed.clear();
        // The depth passed on is one more than the depth given, here 3 for 2, so nesting can be
        // counted by whoever receives the data.
        read_msg_attachment(c.properties, c.code_page, "Mailinhalt \u203A winmail.dat", 2, scan,
                            recorder(handed));
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].data, c.data);
        EXPECT_EQ(handed[0].name, c.name);
        EXPECT_EQ(handed[0].mime, c.mime);
        EXPECT_EQ(handed[0].label, c.label);
        EXPECT_EQ(handed[0].depth, 3u);
    }
    handed.clear();
    // A name without p3701 is not enough: with no data property the callback is not called at all,
    // unlike the "short" case above, where the property exists but gives no data.
    read_msg_attachment({{"p3707", {0x001F, utf16le("ohne.ics")}}}, 1252, "x", 0, scan,
                        recorder(handed));
    EXPECT_TRUE(handed.empty());
}

// Debian's tnef program reads our streams as we do: the same attachments, names, MIME types
// and contents.
TEST(TnefReader, AgreesWithTheTnefProgram) {
    const std::string ics = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n";
    const std::string pdf = "%PDF-1.4 Agenda";
    TnefBuilder builder;
    builder.attribute(1, kAttMessageClass, std::string("IPM.Microsoft Schedule.MtgReq\0", 30))
        .attribute(1, kAttMsgProps,
                   PropertyList().variable(0x0037, 0x001F, utf16le("Quartalsplanung")).bytes());
    // The short title and the long name differ on purpose, so the comparison shows that both
    // readers prefer the long name from the property list. The content is written twice, as
    // attribute data and as p3701; our side below uses the latter.
    auto attach = [&](std::string_view title, std::string_view long_name, std::string_view mime,
                      std::string_view data) {
        builder.attribute(2, kAttAttachRendData, le16(1) + std::string(12, '\0'))
            .attribute(2, kAttAttachTitle, std::string(title) + '\0')
            .attribute(2, kAttAttachData, data)
            .attribute(2, kAttAttachment,
                       PropertyList()
                           .variable(0x3707, 0x001F, utf16le(long_name))
                           .variable(0x370E, 0x001E, std::string(mime) + '\0')
                           .variable(0x3701, 0x0102, data)
                           .bytes());
    };
    attach("INVITE~1.ICS", "Einladung.ics", "text/calendar", ics);
    attach("AGENDA~1.PDF", "Agenda.pdf", "application/pdf", pdf);

    // The folder holds the input and also receives the unpacked files, which works because no
    // attachment is called winmail.dat.
    auto dir = quill::test::TempDir::create("quill-tnef");
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(quill::test::write_file(*dir / "winmail.dat", builder.bytes()).ok());
    auto listed = quill::test::run_checked(
        {"tnef", "--list-with-mime-types", "-f", (*dir / "winmail.dat").string()});
    ASSERT_TRUE(listed.ok()) << listed.error();
    auto unpacked = quill::test::run_checked(
        {"tnef", "-C", dir->path().string(), "-f", (*dir / "winmail.dat").string()});
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();

    // Ours: attribute by attribute, each attachment's property list read when it is complete.
    auto opened = open(builder.bytes());
    ASSERT_TRUE(std::holds_alternative<TnefReader>(opened));
    TnefReader& reader = std::get<TnefReader>(opened);
    std::vector<Handed> handed;
    InvitationScan scan;
    OutlookProperties message, attachment;
    bool in_attachment = false;
    // An attachment has no end marker, so it counts as complete when the next one begins or the
    // stream ends. The flag keeps the first start from handing over an attachment that never
    // existed, and clearing the map keeps properties of one attachment from leaking into the next.
    auto flush = [&] {
        if (in_attachment) {
            read_msg_attachment(attachment, static_cast<std::uint16_t>(reader.code_page()),
                                "winmail.dat", 0, scan, recorder(handed));
        }
        attachment.clear();
    };
    for (TnefStep step = reader.next_attribute(); std::holds_alternative<TnefAttribute>(step);
         step = reader.next_attribute()) {
        const TnefAttribute& a = std::get<TnefAttribute>(step);
        if (a.level == TnefLevel::Message && a.kind == message_kind::kMsgProps) {
            EXPECT_TRUE(read_tnef_property_list(a.data, message));
        } else if (a.level == TnefLevel::Attachment && a.kind == attachment_kind::kAttachRendData) {
            flush();
            in_attachment = true;
        } else if (a.kind == attachment_kind::kAttachment && a.level == TnefLevel::Attachment) {
            EXPECT_TRUE(read_tnef_property_list(a.data, attachment));
        }
    }
    // No further attachment start follows the last one, so without this call only the first of the
    // two would be handed over.
    flush();
    EXPECT_EQ(quill::outlook_values::msg_property_text(message, "p0037", 1252), "Quartalsplanung");
    ASSERT_EQ(handed.size(), 2u);
    std::string ours;
    for (const Handed& h : handed) ours += h.name + "|" + h.mime + "\n";
    EXPECT_EQ(ours, "Einladung.ics|text/calendar\nAgenda.pdf|application/pdf\n");

    // tnef lists "name | name | type |" per file, the cells padded with tabs
    std::string theirs;
    std::istringstream lines(listed->out);
    // Splitting at whitespace swallows the tab padding, but it works only while names and types
    // contain no spaces. A line must leave three cells: the name twice and the type.
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            if (word != "|") cells.push_back(word);
        }
        ASSERT_EQ(cells.size(), 3u) << line;
        EXPECT_EQ(cells[0], cells[1]);
        theirs += cells[0] + "|" + cells[2] + "\n";
    }
    EXPECT_EQ(theirs, ours) << listed->out;
    // The names agree by now, so each of our names also finds the file that tnef unpacked, and the
    // contents can be compared byte for byte.
    for (const Handed& h : handed) {
        auto content = quill::test::read_file(*dir / h.name);
        ASSERT_TRUE(content.ok()) << h.name;
        EXPECT_EQ(*content, h.data);
    }
}

// The winmail.dat of the mail fixture is a signature and then no header: both readers refuse it.
TEST(TnefReader, FixtureWithoutHeader) {
    auto raw =
        quill::test::read_file(std::string(QUILL_SOURCE_DIR) + "/tests/fixtures/mail/winmail.eml");
    ASSERT_TRUE(raw.ok());
    auto message = quill::platform::mime::parse_message(*raw);
    ASSERT_TRUE(message);
    // The body and the part below are borrowed from the message, so the message has to stay alive
    // while they are in use. Index 1 is the second part of the multipart.
    GMimeObject* body = g_mime_message_get_mime_part(message.get());
    ASSERT_TRUE(GMIME_IS_MULTIPART(body));
    GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(body), 1);
    ASSERT_EQ(quill::platform::mime::mime_type(part), "application/ms-tnef");
    auto bytes = quill::platform::mime::strict_content(part);
    // Checking the signature first makes the BadHeader below meaningful: the reader got past the
    // signature and stopped at what follows it.
    ASSERT_TRUE(bytes && bytes->starts_with("\x78\x9F\x3E\x22"));
    EXPECT_EQ(failure_of(open(*bytes)), (TnefFailure{TnefError::BadHeader, 0}));

    auto dir = quill::test::TempDir::create("quill-tnef");
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(quill::test::write_file(*dir / "winmail.dat", *bytes).ok());
    quill::test::CommandOptions options;
    options.working_dir = dir->path();  // tnef aborts on it; any core file stays in the folder
    // run_command is used here because a nonzero exit is the expected outcome. Its ok() tells that
    // the program could be run, and the exit code is checked separately.
    auto listed =
        quill::test::run_command({"tnef", "-t", "-f", (*dir / "winmail.dat").string()}, options);
    ASSERT_TRUE(listed.ok());
    EXPECT_NE(listed->exit_code, 0);
    EXPECT_EQ(listed->out, "");
}

}  // namespace
