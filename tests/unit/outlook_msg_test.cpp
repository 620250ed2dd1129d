/*
 * Checks the MSG reader from raw file bytes to the calls it makes on its two hooks, one for an
 * item's properties and one for an attachment's data. The tests describe a compound file as a tree
 * of storages and streams, serialize it, and hand it to read(), which records the hook calls in
 * order together with the issues in the scan. Mapping properties to a calendar item is not
 * exercised, since the recorder takes the place of the mapper. Further tests cover size, count and
 * depth limits, and overwrite sector links or directory fields in a finished file to check that
 * reading still ends. The last one checks which library warnings reach standard error.
 */
#include "invitations/outlook_msg.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "support/msg_builder.hpp"
#include "support/tnef_builder.hpp"

namespace {

using namespace quill::outlook_msg;
using quill::invitations::InvitationScan;
using quill::outlook_values::Guid;
using quill::outlook_values::kPsetidAppointment;
using quill::outlook_values::kPsetidMeeting;
using quill::outlook_values::msg_property_text;
using quill::outlook_values::OutlookProperties;
using quill::test::CfbStorage;
using quill::test::le32;
using quill::test::MsgProperty;
using quill::test::NamedEntry;
using quill::test::put_named_properties;
using quill::test::put_properties;
using quill::test::utf16le;
using quill::test::write_compound_file;

constexpr std::string_view kLabel = "Mailinhalt \u203A einladung.msg";
constexpr std::string_view kPartial = "Die MSG-Datei konnte nur teilweise gelesen werden.";
constexpr std::string_view kUnreadable =
    "Outlook-Datei erkannt, aber der MSG-Inhalt ist beschädigt oder nicht lesbar.";
constexpr std::string_view kTooDeep =
    "Weitere verschachtelte Outlook-Dateien vorhanden; die Prüfung wurde begrenzt.";

// The GUID stream of a MSG file holds bare 16-byte values one after another, so the builder takes
// each GUID as a byte string.
std::string bytes_of(const Guid& guid) {
    return std::string(guid.begin(), guid.end());
}

// What the hooks were given, in order.
struct Call {
    std::string what;  // "item" or "attachment"
    OutlookProperties properties;
    std::uint16_t code_page = 0;
    std::string label, format, data, name, mime;
    unsigned depth = 0;
};

// The hooks capture this, so the recorder must stay alive and in place for as long as they may be
// called.
struct Recorder {
    std::vector<Call> calls;
    OutlookHooks hooks() {
        return OutlookHooks{
            [this](InvitationScan&, const OutlookProperties& properties, std::string_view cls,
                   std::string_view subject, std::uint16_t code_page, std::string_view label,
                   std::string_view format) {
                // A MSG file carries class and subject as ordinary properties, so the reader has
                // no container values to pass and must hand over empty ones.
                EXPECT_EQ(cls, "");
                EXPECT_EQ(subject, "");
                // The arguments are references and views that may end with the call; the copies
                // let tests inspect them after the file bytes are gone.
                calls.push_back({"item", properties, code_page, std::string(label),
                                 std::string(format), "", "", "", 0});
            },
            [this](InvitationScan&, std::string_view data, std::string_view name,
                   std::string_view mime, std::string_view label, unsigned depth) {
                calls.push_back({"attachment",
                                 {},
                                 0,
                                 std::string(label),
                                 "",
                                 std::string(data),
                                 std::string(name),
                                 std::string(mime),
                                 depth});
            }};
    }
    // Filters by hook while keeping the order of the calls, so a test can check the order of
    // attachments without regard to items in between.
    std::vector<Call> of(std::string_view what) const {
        std::vector<Call> out;
        for (const Call& call : calls) {
            if (call.what == what) out.push_back(call);
        }
        return out;
    }
};

struct Outcome {
    Recorder recorder;
    InvitationScan scan;
};

Outcome read(std::string_view bytes, unsigned depth = 0) {
    Outcome outcome;
    // The hooks are a temporary that lives until this call returns, which is enough because the
    // recorder they point to is part of the outcome.
    open_outlook_msg(outcome.scan, bytes, kLabel, depth, outcome.recorder.hooks());
    return outcome;
}

nlohmann::json issue(std::string_view source, std::string_view message) {
    return {{"source", source}, {"format", "MSG"}, {"message", message}};
}

// Attachment storages are numbered with eight upper-case hex digits: index 10 ends in 0000000A.
// The prefix has 21 characters, so with digits and the closing zero 30 of the 40 bytes are used.
std::string attachment_name(unsigned index) {
    char name[40];
    std::snprintf(name, sizeof name, "__attach_version1.0_#%08X", index);
    return name;
}

// A meeting request as Outlook stores one: the class, subject and body, the start and the
// global object id as named properties, and properties that are not kept.
CfbStorage meeting_request() {
    CfbStorage root;
    // Each entry is the name's number, a GUID index, whether the name is a string, and a property
    // index. GUID index 3 is the first GUID of the stream and 4 the second. Property index n
    // belongs to property id 0x8000 + n, so 0x820D of the appointment set is stored under 0x8000
    // and should arrive as a820d.
    put_named_properties(root, {bytes_of(kPsetidAppointment), bytes_of(kPsetidMeeting)},
                         {{0x820D, 3, false, 0}, {0x0023, 4, false, 1}, {0x8208, 3, false, 2}});
    // A tag holds the property id in its upper half and the type in its lower half: 0x0037001F is
    // id 0x0037 as UTF-16 text. The ids from 0x8000 on mean something only through the entries
    // written above, so both lists have to change together.
    put_properties(root, quill::test::kRootHeader,
                   {{0x001A001F, utf16le("IPM.Schedule.Meeting.Request")},
                    {0x0037001F, utf16le("Quartalsplanung")},
                    {0x1000001F, utf16le("Bitte zusagen.")},
                    {0x80000040, le32(0xD53E8000) + le32(0x01DA9B6B)},
                    {0x80010102, std::string("\x04\0\0\0\x82\0\xE0\0", 8)},
                    {0x8002001F, utf16le("Raum 4")},
                    {0x0E1D001F, utf16le("nicht gebraucht")},
                    {0x3FFD0003, le32(1252)}});
    return root;
}

// Returns the new storage so that a caller can nest more in it, such as an embedded message.
CfbStorage& add_attachment(CfbStorage& message, unsigned index,
                           const std::vector<MsgProperty>& properties) {
    CfbStorage& attachment = message.storage(attachment_name(index));
    put_properties(attachment, quill::test::kAttachmentHeader, properties);
    return attachment;
}

TEST(OutlookMsg, BodiesThatAreNoOutlookItem) {
    std::string signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    // The 8 signature bytes and 503 zeros make 511 bytes, one short of the 512-byte header of a
    // compound file. The next file is long enough but has nonsense behind the signature.
    Outcome short_file = read(signature + std::string(503, '\0'));
    EXPECT_EQ(short_file.scan.issues, nlohmann::json::array({issue(kLabel, kUnreadable)}));
    Outcome garbage = read(signature + std::string(4096, '\x7F'));
    EXPECT_EQ(garbage.scan.issues, nlohmann::json::array({issue(kLabel, kUnreadable)}));
    EXPECT_EQ(read("").scan.issues, nlohmann::json::array({issue(kLabel, kUnreadable)}));

    // a Word document: a compound file, but no Outlook item
    CfbStorage word;
    word.stream("WordDocument", std::string(600, 'w')).stream("1Table", "t");
    Outcome document = read(write_compound_file(word));
    // A readable compound file without an Outlook item is not an error, so it must leave neither
    // an issue nor a call.
    EXPECT_TRUE(document.scan.issues.empty());
    EXPECT_TRUE(document.recorder.calls.empty());
}

TEST(OutlookMsg, MeetingRequestWithAnAttachment) {
    CfbStorage root = meeting_request();
    const std::string ics = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n";
    add_attachment(root, 0,
                   {{0x3707001F, utf16le("invite.ics")},
                    {0x3704001E, std::string("INVITE~1.ICS\0", 13)},
                    {0x370E001E, std::string("text/calendar\0", 14)},
                    {0x37010102, ics}});
    // Starting at depth 2 shows that the attachment is reported one level below the message that
    // holds it, at 3.
    Outcome outcome = read(write_compound_file(root), 2);
    EXPECT_TRUE(outcome.scan.issues.empty()) << outcome.scan.issues.dump();
    ASSERT_EQ(outcome.recorder.calls.size(), 2u);

    const Call& item = outcome.recorder.calls[0];
    EXPECT_EQ(item.what, "item");
    EXPECT_EQ(item.label, kLabel);
    EXPECT_EQ(item.format, "MSG");
    EXPECT_EQ(item.code_page, 1252);
    std::vector<std::string> keys;
    for (const auto& [key, property] : item.properties) keys.push_back(key);
    // 0x0E1D is missing because the reader keeps only the properties it wants. The three named
    // ones no longer appear under their file-local ids 0x8000 to 0x8002 but under their set and
    // number.
    EXPECT_EQ(keys, (std::vector<std::string>{"a8208", "a820d", "m0023", "p001a", "p0037", "p1000",
                                              "p3ffd"}));
    EXPECT_EQ(msg_property_text(item.properties, "p001a", 1252), "IPM.Schedule.Meeting.Request");
    EXPECT_EQ(msg_property_text(item.properties, "a8208", 1252), "Raum 4");
    // fixed values keep the entry's 8 bytes
    EXPECT_EQ(item.properties.at("a820d").type, 0x0040);
    EXPECT_EQ(item.properties.at("a820d").value, le32(0xD53E8000) + le32(0x01DA9B6B));
    // The code page is a 4-byte number, yet all 8 bytes of the entry's value field are kept, so
    // code that reads it must use the type and not the length.
    EXPECT_EQ(item.properties.at("p3ffd").value.size(), 8u);
    EXPECT_EQ(item.properties.at("m0023").value, std::string("\x04\0\0\0\x82\0\xE0\0", 8));

    const Call& attachment = outcome.recorder.calls[1];
    EXPECT_EQ(attachment.what, "attachment");
    EXPECT_EQ(attachment.data, ics);
    EXPECT_EQ(attachment.name, "invite.ics");
    // The stored text ends in a zero byte, which must not become part of the type.
    EXPECT_EQ(attachment.mime, "text/calendar");
    EXPECT_EQ(attachment.label, std::string(kLabel) + " \u203A invite.ics");
    EXPECT_EQ(attachment.depth, 3u);
}

TEST(OutlookMsg, TextsAndCodePages) {
    // the Unicode subject wins over the 8-bit one, whichever comes first
    for (bool unicode_first : {true, false}) {
        CfbStorage root;
        MsgProperty unicode{0x0037001F, utf16le("Grüße")};
        // The literal is split because e is a hex digit: joined, \xDFe would be read as one longer
        // escape.
        MsgProperty string8{0x0037001E,
                            "Gr\xFC\xDF"
                            "e 8 Bit"};
        put_properties(root, quill::test::kRootHeader,
                       unicode_first ? std::vector<MsgProperty>{unicode, string8}
                                     : std::vector<MsgProperty>{string8, unicode});
        Outcome outcome = read(write_compound_file(root));
        ASSERT_EQ(outcome.recorder.calls.size(), 1u);
        // Both forms share the id 0x0037 and thus one key, so only one can be kept; its type shows
        // which.
        EXPECT_EQ(outcome.recorder.calls[0].properties.at("p0037").type, 0x001F);
    }
    // an 8-bit subject without a code page is windows-1252; with 1251 it is windows-1251,
    // and so are the attachment names
    for (std::uint32_t page : {0u, 1251u}) {
        CfbStorage root;
        std::vector<MsgProperty> properties{{0x0037001E, "\xC0\xE4"}};
        if (page) properties.push_back({0x3FFD0003, le32(page)});
        put_properties(root, quill::test::kRootHeader, properties);
        add_attachment(root, 0, {{0x3704001E, "\xC0.ics"}, {0x37010102, "x"}});
        Outcome outcome = read(write_compound_file(root));
        ASSERT_EQ(outcome.recorder.calls.size(), 2u);
        const Call& item = outcome.recorder.calls[0];
        // The code page reaches the hook already resolved, so a missing property is seen as 1252
        // and not as 0.
        EXPECT_EQ(item.code_page, page ? page : 1252);
        EXPECT_EQ(msg_property_text(item.properties, "p0037", item.code_page),
                  page ? "\u0410\u0434" : "\u00C0\u00E4");
        EXPECT_EQ(outcome.recorder.calls[1].name, page ? "\u0410.ics" : "\u00C0.ics");
    }
}

TEST(OutlookMsg, AttachmentsInDirectoryOrder) {
    CfbStorage root;
    put_properties(root, quill::test::kRootHeader, {{0x0037001F, utf16le("Termin")}});
    // written out of order; read shorter names first, then by their upper-case form
    for (unsigned index : {0x10u, 0x0Bu, 0x0Au, 0x02u}) {
        add_attachment(root, index, {{0x37010102, "n" + std::to_string(index)}});
    }
    // Index 2 is the third one added, 0x0A, whose name now ends in a lower-case a. Compared byte
    // by byte it would follow B and swap n10 with n11.
    root.storages[2].first.back() = 'a';  // "a" sorts as "A", before "B"
    add_attachment(root, 0, {{0x37010102, "kurz"}});
    // This name is shorter than the others, so its data "kurz" comes first although z would sort
    // after every digit.
    root.storages.back().first = "__attach_version1.0_#z";
    // Two decoys: a storage with another prefix, and a stream whose name begins like an
    // attachment. Neither may produce a call.
    root.storage("__recip_version1.0_#00000000");
    root.stream("__attach_version1.0_stream", "not a storage");
    Outcome outcome = read(write_compound_file(root));
    std::vector<std::string> order;
    for (const Call& call : outcome.recorder.of("attachment")) {
        order.push_back(call.data);
        // None of the attachments has a name, so the label falls back to a general word.
        EXPECT_EQ(call.label, std::string(kLabel) + " \u203A Outlook-Anhang");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"kurz", "n2", "n10", "n11", "n16"}));
}

// Each case builds one file; the read is partial or not, with or without the root's item.
TEST(OutlookMsg, LimitsOfOneItem) {
    struct Case {
        const char* what;
        std::function<void(CfbStorage&)> build;
        bool partial;
        bool item;
    };
    auto named_entries = [](std::size_t bytes) {
        return [bytes](CfbStorage& root) {
            // A named property entry takes 8 bytes, so 32,768 bytes are 4,096 entries. For 32,764
            // the division gives 4,095 entries, and the remaining 4 bytes are appended to the
            // entry stream as a broken last entry.
            std::vector<NamedEntry> entries(bytes / 8, NamedEntry{0x820D, 3, false, 0});
            put_named_properties(root, {bytes_of(kPsetidAppointment)}, entries);
            if (bytes % 8) {
                auto& stream = root.storages.back().second.streams[1].second;
                stream.append(bytes % 8, '\0');
            }
            put_properties(root, quill::test::kRootHeader, {{0x0037001F, utf16le("x")}});
        };
    };
    // The root's property stream is a 32-byte header and 16 bytes for each entry: (65,536 - 32) /
    // 16 = 4,094 entries just fit, and one more is too many. The id is an unwanted one, which
    // shows that an item is reported even when none of its properties is kept.
    auto property_stream = [](std::size_t entries) {
        return [entries](CfbStorage& root) {
            std::vector<MsgProperty> properties(entries, MsgProperty{0x0E1D0003, le32(1)});
            put_properties(root, quill::test::kRootHeader, properties);
        };
    };
    const Case cases[] = {
        {"entry stream of 32,768 bytes", named_entries(32768), false, true},
        {"entry stream of 32,776 bytes", named_entries(32776), true, false},
        {"entry stream of 32,764 bytes", named_entries(32764), true, false},
        {"property stream of 65,536 bytes", property_stream((65536 - 32) / 16), false, true},
        {"property stream of 65,552 bytes", property_stream((65552 - 32) / 16), true, false},
        {"property stream not whole entries",
         [](CfbStorage& root) { root.stream("__properties_version1.0", std::string(40, '\0')); },
         true, false},
        {"property stream shorter than its header",
         [](CfbStorage& root) { root.stream("__properties_version1.0", std::string(31, '\0')); },
         true, false},
        {"property index of 0x8000",
         [](CfbStorage& root) {
             put_named_properties(root, {bytes_of(kPsetidAppointment)},
                                  {{0x820D, 3, false, 0x8000}});
             put_properties(root, quill::test::kRootHeader, {});
         },
         true, false},
        {"wanted value of 8,000,001 bytes",
         [](CfbStorage& root) {
             put_properties(root, quill::test::kRootHeader,
                            {{0x1000001E, std::string(8'000'001, 'b')}});
         },
         true, false},
        {"unwanted value of 8,000,001 bytes is never read",
         [](CfbStorage& root) {
             put_properties(root, quill::test::kRootHeader,
                            {{0x0E1D001E, std::string(8'000'001, 'b')}, {0x0037001E, "x"}});
         },
         false, true},
        {"wanted value stream missing",
         [](CfbStorage& root) {
             put_properties(root, quill::test::kRootHeader, {{0x0037001F, utf16le("x")}});
             // Removes the text's own stream while the property entry that announces it stays. A
             // value that cannot be found is left out without making the read partial.
             root.streams.erase(root.streams.begin());
         },
         false, true},
        {"attachment property stream unusable",
         [](CfbStorage& root) {
             put_properties(root, quill::test::kRootHeader, {{0x0037001F, utf16le("x")}});
             // Seven bytes are too few for the 8-byte header of an attachment's property stream.
             // Reading stops there, so the intact attachment after it is not reported.
             root.storage(attachment_name(0)).stream("__properties_version1.0", "1234567");
             add_attachment(root, 1, {{0x37010102, "later"}});
         },
         true, true},
    };
    for (const Case& c : cases) {
        CfbStorage root;
        c.build(root);
        Outcome outcome = read(write_compound_file(root));
        EXPECT_EQ(outcome.recorder.of("item").size(), c.item ? 1u : 0u) << c.what;
        // Holds for every case, including the last one, where a readable second attachment exists.
        EXPECT_TRUE(outcome.recorder.of("attachment").empty()) << c.what;
        EXPECT_EQ(outcome.scan.issues, c.partial ? nlohmann::json::array({issue(kLabel, kPartial)})
                                                 : nlohmann::json::array())
            << c.what;
    }
}

TEST(OutlookMsg, AttachmentCount) {
    for (unsigned count : {256u, 257u}) {
        CfbStorage root;
        put_properties(root, quill::test::kRootHeader, {{0x0037001F, utf16le("x")}});
        for (unsigned i = 0; i < count; ++i) add_attachment(root, i, {{0x37010102, "a"}});
        Outcome outcome = read(write_compound_file(root));
        EXPECT_EQ(outcome.recorder.of("item").size(), 1u);
        // Above the limit none of the attachments is handed on, not the first 256 of them; the
        // item is still reported, together with one issue.
        EXPECT_EQ(outcome.recorder.of("attachment").size(), count == 256 ? 256u : 0u);
        EXPECT_EQ(outcome.scan.issues.size(), count == 256 ? 0u : 1u);
    }
}

TEST(OutlookMsg, EmbeddedMessages) {
    // a chain of embedded messages below the root, each with the parent's named properties
    CfbStorage root = meeting_request();
    CfbStorage* message = &root;
    std::string label(kLabel);
    std::vector<std::string> labels{label};
    for (unsigned depth = 1; depth <= 9; ++depth) {
        CfbStorage& attachment =
            add_attachment(*message, 0, {{0x3707001F, utf16le("ebene" + std::to_string(depth))}});
        // An embedded message is a storage, not a stream, under the attachment's data id 0x3701
        // with object type 0x000D. The pointer moves into it, so each round nests one level
        // deeper.
        message = &attachment.storage("__substg1.0_3701000D");
        put_properties(*message, quill::test::kEmbeddedHeader,
                       {{0x0037001F, utf16le("Tiefe " + std::to_string(depth))},
                        {0x80000040, le32(depth) + le32(0)}});
        label += " \u203A ebene" + std::to_string(depth);
        labels.push_back(label);
    }
    Outcome outcome = read(write_compound_file(root));
    std::vector<Call> items = outcome.recorder.of("item");
    ASSERT_EQ(items.size(), 9u);  // the root and depths 1 to 8
    for (unsigned depth = 1; depth <= 8; ++depth) {
        EXPECT_EQ(items[depth].label, labels[depth]);
        EXPECT_EQ(msg_property_text(items[depth].properties, "p0037", 1252),
                  "Tiefe " + std::to_string(depth));
        EXPECT_EQ(items[depth].properties.at("a820d").value.substr(0, 4), le32(depth));
    }
    // The ninth level is not read. Its issue carries the label of that level, so the user can see
    // where the check ended.
    EXPECT_EQ(outcome.scan.issues, nlohmann::json::array({issue(labels[9], kTooDeep)}));

    // an embedded object that is no message ends its message: later attachments are not seen
    CfbStorage with_object;
    put_properties(with_object, quill::test::kRootHeader, {{0x0037001F, utf16le("x")}});
    add_attachment(with_object, 0, {{0x3707001F, utf16le("bild.xls")}})
        .storage("__substg1.0_3701000D")
        .stream("Workbook", std::string(5000, 'x'));
    add_attachment(with_object, 1, {{0x37010102, "später"}});
    Outcome object = read(write_compound_file(with_object));
    EXPECT_EQ(object.recorder.of("item").size(), 1u);
    EXPECT_TRUE(object.recorder.of("attachment").empty());
    // The issue names the message that holds the object, not the attachment bild.xls.
    EXPECT_EQ(object.scan.issues, nlohmann::json::array({issue(kLabel, kPartial)}));
}

TEST(OutlookMsg, OnlyAppointmentAndMeetingNamesAreKept) {
    Guid other = kPsetidAppointment;
    // Changing one byte is enough to make it a different property set, while the entry still
    // points at a valid GUID.
    other[0] ^= 0xFF;
    CfbStorage root;
    put_named_properties(root,
                         {bytes_of(kPsetidAppointment), bytes_of(other), bytes_of(kPsetidMeeting)},
                         {
                             {0x820D, 3, true, 0},   // a string name: never kept
                             {0x820D, 4, false, 1},  // another property set
                             {0x820D, 1, false, 2},  // PS_MAPI
                             {0x820D, 6, false, 3},  // beyond the GUID stream
                             {0x0003, 5, false, 4},  // PSETID_Meeting, LID 3
                             {0x8208, 3, false, 5},
                             {0x8201, 3, false, 5},  // a later entry for the same id wins
                         });
    std::vector<MsgProperty> properties;
    for (std::uint32_t index = 0; index < 6; ++index) {
        // Each property holds its index plus 1, so a kept value tells which id it came from: m0003
        // has index 4 and must hold 5, a8201 has index 5 and must hold 6.
        properties.push_back({(0x8000 + index) << 16 | 0x0003, le32(index + 1)});
    }
    put_properties(root, quill::test::kRootHeader, properties);
    Outcome outcome = read(write_compound_file(root));
    ASSERT_EQ(outcome.recorder.calls.size(), 1u);
    const OutlookProperties& kept = outcome.recorder.calls[0].properties;
    // a8208 must be absent: it shares property index 5 with a8201, and an id stands for one name
    // only.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at("m0003").value.substr(0, 4), le32(5));
    EXPECT_EQ(kept.at("a8201").value.substr(0, 4), le32(6));
}

}  // namespace

namespace {

// Sector-level surgery on a compound file that libgsf wrote (512-byte sectors).
struct Sectors {
    std::string bytes;
    // Reads a little-endian number. The bytes go through unsigned char first, since a plain char
    // of 0x80 or more could be negative and would fill the upper bits with ones.
    std::uint32_t u32(std::size_t at) const {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    }
    void set(std::size_t at, std::uint32_t value) { bytes.replace(at, 4, le32(value)); }
    // The header takes up the first 512 bytes, so sector 0 begins at 512 and sector n at (n + 1) *
    // 512.
    static std::size_t sector(std::uint32_t n) { return (static_cast<std::size_t>(n) + 1) * 512; }
    // Every FAT entry, by sector number, with its offset in the file.
    std::vector<std::pair<std::uint32_t, std::size_t>> fat() const {
        std::vector<std::pair<std::uint32_t, std::size_t>> entries;
        // 0x2C holds the number of FAT sectors, and the list of their positions starts at 0x4C.
        // The header has room for 109 of them, which is more than these small files need. Each
        // sector holds 128 four-byte entries, so entry k of the i-th one describes sector i * 128
        // + k.
        std::uint32_t count = u32(0x2C);
        for (std::uint32_t i = 0; i < count && i < 109; ++i) {
            std::size_t at = sector(u32(0x4C + 4 * i));
            for (std::uint32_t k = 0; k < 128; ++k) {
                entries.push_back({i * 128 + k, at + 4 * k});
            }
        }
        return entries;
    }
    // Valid for indexes 0 to 3 only: beyond the first directory sector the chain would have to be
    // followed. Entry 0 is the root.
    std::size_t directory_entry(std::uint32_t index) const {
        return sector(u32(0x30)) + 128 * index;  // the first directory sector holds four
    }
};

}  // namespace

TEST(OutlookMsg, HostileSectorChainsEnd) {
    CfbStorage root = meeting_request();
    add_attachment(root, 0,
                   {{0x3707001F, utf16le("invite.ics")}, {0x37010102, std::string(9000, 'i')}});
    // Streams below 4,096 bytes go to the mini stream and its own 64-byte sectors. This one and
    // the 9,000-byte attachment are larger, so the file has real chains in both tables for the
    // cases below.
    root.stream("__substg1.0_1013001E", std::string(70000, 'h'));  // in the big sectors
    const Sectors good{write_compound_file(root)};
    // The sector size is stored as a power of two, 2^9 = 512. It is a 16-bit field and u32 reads
    // four bytes, hence the mask. The offsets in Sectors hold for this size alone.
    ASSERT_EQ(good.u32(0x1E) & 0xFFFF, 9u);  // 512-byte sectors

    // Each must end; what is left to read is libgsf's to judge, except where the directory
    // still names the property stream and its chain cannot be followed.
    std::vector<std::pair<std::string, Sectors>> cases;
    {
        Sectors s = good;
        for (auto [n, at] : s.fat()) {
            // Values from 0xFFFFFFFB up are markers such as free or end of chain. Leaving them
            // alone keeps the table plausible, so that only the links form loops.
            if (s.u32(at) < 0xFFFFFFFA) s.set(at, n);
        }
        cases.push_back({"every chain link points at itself", s});
    }
    {
        Sectors s = good;
        for (auto [n, at] : s.fat()) {
            // 0xFFFFFFFE marks the end of a chain. With 0 in its place a chain runs on into sector
            // 0 and whatever follows it there.
            if (s.u32(at) == 0xFFFFFFFE) s.set(at, 0);
        }
        cases.push_back({"every chain ends in sector 0", s});
    }
    {
        Sectors s = good;
        // 0x3C names the first sector of the mini FAT, which is the only one changed here.
        std::uint32_t mini_fat = s.u32(0x3C);
        for (std::uint32_t k = 0; k < 128; ++k) {
            std::size_t at = Sectors::sector(mini_fat) + 4 * k;
            if (s.u32(at) < 0xFFFFFFFA) s.set(at, k);
        }
        cases.push_back({"every mini chain link points at itself", s});
    }
    {
        Sectors s = good;
        // The directory is a tree: 0x44 and 0x48 hold an entry's left and right sibling. Pointing
        // them at entry 1 itself and at the root gives a walk that never ends unless visited
        // entries are noticed.
        s.set(s.directory_entry(1) + 0x44, 1);
        s.set(s.directory_entry(1) + 0x48, 0);
        cases.push_back({"a sibling that is the entry itself or the root", s});
    }
    {
        Sectors s = good;
        // 0x4C is the child of an entry. With 0 there, an entry contains the root, which in turn
        // contains that entry.
        for (std::uint32_t i = 1; i < 4; ++i) s.set(s.directory_entry(i) + 0x4C, 0);
        cases.push_back({"children that are the root", s});
    }
    {
        Sectors s = good;
        // 0x78 is the stream size; it now claims almost 4 GiB from a file far smaller than that.
        for (std::uint32_t i = 1; i < 4; ++i) s.set(s.directory_entry(i) + 0x78, 0xFFFFFFF0);
        cases.push_back({"sizes far beyond the file", s});
    }
    for (const auto& [what, sectors] : cases) {
        // Proves that the edit hit something. An offset that no longer fits the file would
        // otherwise leave it intact and the case would pass without testing anything.
        ASSERT_NE(sectors.bytes, good.bytes) << what;
        Outcome outcome = read(sectors.bytes);
        EXPECT_LE(outcome.scan.issues.size(), 1u) << what;
        // The undamaged file gives two calls, the item and its one attachment. More than that
        // would mean that a loop was read as further content.
        EXPECT_LE(outcome.recorder.calls.size(), 2u) << what;
        if (what == "every mini chain link points at itself") {
            // The root's property stream is 32 + 8 * 16 = 160 bytes and so spans several mini
            // sectors. With its link pointing back at itself it cannot be read, and the file
            // counts as unreadable.
            EXPECT_EQ(outcome.scan.issues, nlohmann::json::array({issue(kLabel, kUnreadable)}));
        }
    }
}

// A damaged file is reported by its issue alone: libgsf's warnings about it stay off standard
// error while the reader runs, and only then and only for that domain.
TEST(OutlookMsg, LibraryWarningsStayOutOfTheOutput) {
    CfbStorage root = meeting_request();
    add_attachment(root, 0,
                   {{0x3707001F, utf16le("invite.ics")}, {0x37010102, std::string(9000, 'i')}});
    Sectors damaged{write_compound_file(root)};
    for (auto [n, at] : damaged.fat()) {
        if (damaged.u32(at) == 0xFFFFFFFE) damaged.set(at, 0);
    }

    // Read without the reader, the library does complain about this file.
    ::testing::internal::CaptureStderr();
    if (auto file = quill::platform::cfb::CompoundFile::open(damaged.bytes)) {
        (void)file->read_stream("/__properties_version1.0", kMaxStream);
        (void)file->read_stream("/__substg1.0_0037001F", kMaxStream);
        (void)file->kind("/__attach_version1.0_#00000000/__substg1.0_37010102");
        (void)file->read_stream("/__attach_version1.0_#00000000/__substg1.0_37010102", kMaxStream);
    }
    const std::string bare = ::testing::internal::GetCapturedStderr();
    // Without a warning here the checks further down would pass for a reader that silences
    // nothing, so the test stops instead.
    ASSERT_NE(bare.find("libgsf"), std::string::npos) << "no warning to keep out";

    ::testing::internal::CaptureStderr();
    Outcome outcome = read(damaged.bytes);
    {
        const quill::platform::cfb::QuietLibraryLog quiet;
        g_log("quill-test", G_LOG_LEVEL_WARNING, "eine andere Quelle");
        g_log("libgsf", G_LOG_LEVEL_WARNING, "im Schutz");
        g_log("libgsf:msole", G_LOG_LEVEL_WARNING, "auch im Schutz");
    }
    g_log("libgsf", G_LOG_LEVEL_WARNING, "danach");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LE(outcome.scan.issues.size(), 1u);
    // One search covers both guarded lines, since "auch im Schutz" contains the same words. The
    // sub-domain libgsf:msole must be silenced along with libgsf.
    EXPECT_EQ(err.find("im Schutz"), std::string::npos) << err;
    EXPECT_NE(err.find("eine andere Quelle"), std::string::npos) << err;
    EXPECT_NE(err.find("danach"), std::string::npos) << err;
    // Nothing of the library's besides the line logged after the guard.
    EXPECT_EQ(err.find("libgsf"), err.rfind("libgsf")) << err;
}
