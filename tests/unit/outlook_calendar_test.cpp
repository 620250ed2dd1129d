/*
 * Checks how a set of Outlook properties becomes the JSON record of a calendar item. Each test
 * copies the complete meeting request built by request(), changes or erases a few properties, runs
 * it through map() and compares fields of the resulting item. The property keys are a letter
 * followed by four hex digits, and each value is a MAPI type code with its raw little-endian
 * bytes. StoredTimes skips the mapping and calls the time reader directly. Nothing is shared
 * between tests apart from constants, so each one can be changed alone.
 */
#include "invitations/outlook_calendar.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/tnef_builder.hpp"

namespace {

using nlohmann::json;
using quill::invitations::InvitationScan;
using quill::outlook_calendar::map_outlook_item;
using quill::outlook_calendar::read_outlook_time;
using quill::outlook_values::OutlookProperties;
using quill::outlook_values::OutlookProperty;
using quill::test::le32;
using quill::test::utf16le;

constexpr std::string_view kLabel = "Mailinhalt \u203A einladung.msg";
constexpr std::string_view kNoTime =
    "Die Terminzeit konnte nicht aus der Outlook-Datei gelesen werden.";
constexpr std::string_view kAllDay =
    "Ganztägiger Outlook-Termin: Die gespeicherten UTC-Grenzen werden angezeigt. Die "
    "ursprüngliche Kalenderzeitzone muss vor einer Übernahme geprüft werden.";

// 0x001F is the MAPI type for UTF-16 text; the bytes carry no length or type of their own, so the
// code here decides how they are read.
OutlookProperty unicode(std::string_view text) {
    return {0x001F, utf16le(text)};
}
// A FILETIME is one 64-bit count of 100 ns ticks since 1601. It is stored low half first, so the
// cast keeps the lower 32 bits and the shift supplies the upper ones.
OutlookProperty systime(std::uint64_t filetime) {
    return {0x0040, le32(static_cast<std::uint32_t>(filetime)) +
                        le32(static_cast<std::uint32_t>(filetime >> 32))};
}
OutlookProperty long_value(std::uint32_t value) {
    return {0x0003, le32(value)};
}

// 2024-05-01T08:00:00Z and 09:00:00Z
constexpr std::uint64_t kMay1 = 133'590'240'000'000'000;
// One hour is 3,600 s of 10,000,000 ticks each, which gives the 36,000,000,000 added here.
constexpr std::uint64_t kMay1Nine = kMay1 + 36'000'000'000;

// Expected form of a time in an item. The all-day flag sits inside each time, so start and end
// both have to carry it.
json utc(const char* value, bool all_day = false) {
    return {{"value", value}, {"timezone", "UTC"}, {"allDay", all_day}};
}

// Runs the mapper on a fresh scan and returns its one item, or nullopt when the properties
// describe no calendar item. It also fails the calling test if an issue was recorded, so an
// ignored message class has to be ignored silently. The two fallbacks stand for the class and
// subject a TNEF container supplies.
std::optional<json> map(const OutlookProperties& properties, std::string_view fallback_class = "",
                        std::string_view fallback_subject = "", std::uint16_t code_page = 1252) {
    InvitationScan scan;
    map_outlook_item(scan, properties, fallback_class, fallback_subject, code_page, kLabel, "MSG");
    EXPECT_TRUE(scan.issues.empty());
    if (scan.items.empty()) return std::nullopt;
    EXPECT_EQ(scan.items.size(), 1u);
    return scan.items[0];
}

// The baseline for the tests: complete enough that mapping it yields no warnings. Tests erase or
// overwrite keys, so a property added here also changes what MeetingRequest expects.
OutlookProperties request() {
    return {{"p001a", unicode("IPM.Schedule.Meeting.Request")},
            {"p0037", unicode("Quartalsplanung")},
            {"p1000", unicode("Bitte zusagen.")},
            {"a8208", unicode("Raum 4")},
            {"a820d", systime(kMay1)},
            {"a820e", systime(kMay1Nine)},
            {"a8234", unicode("(UTC+01:00) Amsterdam, Berlin")},
            {"m0023", {0x0102, std::string("\x04\0\0\0\x82\0\xE0\0", 8)}},
            {"m0003", {0x0102, std::string("\x01\x02", 2)}}};
}

TEST(OutlookCalendar, MeetingRequest) {
    std::optional<json> item = map(request());
    ASSERT_TRUE(item);
    const json expected = {{"kind", "request"},
                           {"method", "REQUEST"},
                           {"uid", "040000008200e000"},
                           {"sequence", 0},
                           {"title", "Quartalsplanung"},
                           {"location", "Raum 4"},
                           {"description", "Bitte zusagen."},
                           {"start", utc("2024-05-01T08:00:00Z")},
                           {"end", utc("2024-05-01T09:00:00Z")},
                           {"duration", ""},
                           {"organizer", nullptr},
                           {"attendees", json::array()},
                           {"recurrence",
                            {{"rule", ""},
                             {"dates", json::array()},
                             {"excluded", json::array()},
                             {"instance", nullptr},
                             {"range", ""},
                             {"recurring", false}}},
                           {"outlookTimezone", "(UTC+01:00) Amsterdam, Berlin"},
                           {"warnings", json::array()},
                           {"source", kLabel},
                           {"format", "MSG"}};
    // The whole object is compared, so a key that is added, dropped or renamed fails here even
    // when no other test looks at it.
    EXPECT_EQ(*item, expected) << item->dump(2);

    OutlookProperties update = request();
    // A request without this property counts as sequence 0 and stays a "request"; the value 3
    // becomes the sequence and turns the kind into "update", while the class is unchanged.
    update["a8201"] = long_value(3);
    EXPECT_EQ(map(update)->at("kind"), "update");
    EXPECT_EQ(map(update)->at("sequence"), 3);
}

TEST(OutlookCalendar, MessageClasses) {
    struct Case {
        const char* cls;
        const char* method;  // nullptr: no item
        const char* kind;
        const char* status;  // the reply's attendee status
    };
    // The rows pin how classes match: case is ignored, and some classes accept a further dotted
    // part, as in IPM.Appointment.Occurrence, but not a longer word, as in IPM.AppointmentX.
    // MtgReq has to match whole, so MtgReq.X gives no item. A reply whose suffix is unknown is
    // still a reply, with an empty status.
    const Case cases[] = {
        {"IPM.Schedule.Meeting.Request", "REQUEST", "request", nullptr},
        {"ipm.schedule.meeting.request.extra", "REQUEST", "request", nullptr},
        {"IPM.Microsoft Schedule.MtgReq", "REQUEST", "request", nullptr},
        {"IPM.Microsoft Schedule.MtgReq.X", nullptr, nullptr, nullptr},
        {"IPM.Schedule.Meeting.Canceled", "CANCEL", "cancel", nullptr},
        {"IPM.Microsoft Schedule.MtgCncl", "CANCEL", "cancel", nullptr},
        {"IPM.Schedule.Meeting.Resp.Pos", "REPLY", "reply", "ACCEPTED"},
        {"IPM.Schedule.Meeting.Resp.Neg", "REPLY", "reply", "DECLINED"},
        {"IPM.Schedule.Meeting.Resp.Tent", "REPLY", "reply", "TENTATIVE"},
        {"IPM.Schedule.Meeting.Resp.Other", "REPLY", "reply", ""},
        {"IPM.Schedule.Meeting.Resp", nullptr, nullptr, nullptr},
        {"IPM.Microsoft Schedule.MtgRespP", "REPLY", "reply", ""},
        {"IPM.Appointment", "PUBLISH", "publish", nullptr},
        {"IPM.Appointment.Occurrence", "PUBLISH", "publish", nullptr},
        {"IPM.AppointmentX", nullptr, nullptr, nullptr},
        {"IPM.Note", nullptr, nullptr, nullptr},
        {"IPM.Task", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        OutlookProperties properties = request();
        properties["p001a"] = unicode(c.cls);
        // Sender address and name are set for every class, which shows that they turn into an
        // attendee for replies alone; the other kinds must leave the list empty.
        properties["p5d01"] = unicode("anna@example.de");
        properties["p0c1a"] = unicode("Anna");
        std::optional<json> item = map(properties);
        if (!c.method) {
            EXPECT_FALSE(item) << c.cls;
            continue;
        }
        ASSERT_TRUE(item) << c.cls;
        EXPECT_EQ(item->at("method"), c.method) << c.cls;
        EXPECT_EQ(item->at("kind"), c.kind) << c.cls;
        if (c.status) {
            EXPECT_EQ(
                item->at("attendees"),
                json::array(
                    {{{"address", "anna@example.de"}, {"name", "Anna"}, {"status", c.status}}}))
                << c.cls;
        } else {
            EXPECT_EQ(item->at("attendees"), json::array()) << c.cls;
        }
    }
}

TEST(OutlookCalendar, ReplySenderAndStateFlags) {
    OutlookProperties reply = request();
    reply["p001a"] = unicode("IPM.Schedule.Meeting.Resp.Tent");
    // The base request has no p5d01, so this property alone supplies the address of the replying
    // attendee.
    reply["p0065"] = unicode("vertreten@example.de");
    reply.erase("a820d");
    std::optional<json> item = map(reply);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->at("attendees")[0]["address"], "vertreten@example.de");
    EXPECT_EQ(item->at("attendees")[0]["status"], "TENTATIVE");
    EXPECT_EQ(item->at("warnings"), json::array());  // a reply needs no time

    // a cancelled appointment is a cancellation, its method stays PUBLISH
    OutlookProperties appointment = request();
    appointment["p001a"] = unicode("IPM.Appointment");
    // 0x5 is bits 1 and 4, 0x3 is bits 1 and 2. Only the first gives a cancellation, so it is bit
    // 4 that decides, whatever else is set.
    appointment["a8217"] = long_value(0x5);
    EXPECT_EQ(map(appointment)->at("kind"), "cancel");
    EXPECT_EQ(map(appointment)->at("method"), "PUBLISH");
    appointment["a8217"] = long_value(0x3);
    EXPECT_EQ(map(appointment)->at("kind"), "publish");

    OutlookProperties cancel = request();
    cancel["p001a"] = unicode("IPM.Schedule.Meeting.Canceled");
    cancel.erase("a820d");
    EXPECT_EQ(map(cancel)->at("warnings"), json::array());
}

TEST(OutlookCalendar, TimesAndAllDay) {
    OutlookProperties no_start = request();
    no_start.erase("a820d");
    // A missing start is null in the item, not an empty object or a zero date, and the item itself
    // is still produced.
    EXPECT_EQ(map(no_start)->at("start"), nullptr);
    EXPECT_EQ(map(no_start)->at("warnings"), json::array({kNoTime}));

    OutlookProperties all_day = request();
    // A MAPI boolean takes two bytes. The flag does not move the stored limits to midnight: 08:00
    // and 09:00 stay, marked as all-day, and the warning tells the reader so.
    all_day["a8215"] = {0x000B, std::string("\x01\0", 2)};
    std::optional<json> item = map(all_day);
    EXPECT_EQ(item->at("start"), utc("2024-05-01T08:00:00Z", true));
    EXPECT_EQ(item->at("end"), utc("2024-05-01T09:00:00Z", true));
    EXPECT_EQ(item->at("warnings"), json::array({kAllDay}));
    all_day.erase("a820d");
    // Warnings add up, and their order is part of the comparison: the missing time comes before
    // the all-day note.
    EXPECT_EQ(map(all_day)->at("warnings"), json::array({kNoTime, kAllDay}));

    // exceptions of a series, and the flags that make an item recurring
    OutlookProperties exception = request();
    exception["a8228"] = systime(kMay1);
    EXPECT_EQ(map(exception)->at("recurrence")["recurring"], true);
    EXPECT_EQ(map(exception)->at("recurrence")["instance"], utc("2024-05-01T08:00:00Z"));
    OutlookProperties pattern = request();
    // The pattern is empty on purpose: its presence alone makes the item recurring. The flag below
    // differs, since its value counts and a stored false leaves the item single.
    pattern["a8216"] = {0x0102, ""};
    EXPECT_EQ(map(pattern)->at("recurrence")["recurring"], true);
    OutlookProperties flag = request();
    flag["a8223"] = {0x000B, std::string("\0\0", 2)};
    EXPECT_EQ(map(flag)->at("recurrence")["recurring"], false);
    flag["a8223"] = {0x000B, std::string("\x01\0", 2)};
    EXPECT_EQ(map(flag)->at("recurrence")["recurring"], true);
}

TEST(OutlookCalendar, StoredTimes) {
    struct Case {
        OutlookProperty property;
        json expected;
    };
    // 116,444,736,000,000,000 ticks lie between 1601 and 1970. That tick is the earliest accepted
    // time and the one before it gives null. Adding 9,999,999 ticks is just short of a second, so
    // the text does not change. A value of seven bytes, or eight good bytes under another type
    // code, is no time either.
    const Case cases[] = {
        {systime(kMay1), utc("2024-05-01T08:00:00Z")},
        {systime(kMay1 + 9'999'999), utc("2024-05-01T08:00:00Z")},  // the fraction is dropped
        {systime(116'444'736'000'000'000), utc("1970-01-01T00:00:00Z")},
        {systime(116'444'735'999'999'999), nullptr},
        {systime(0), nullptr},
        {systime(0xFFFFFFFFFFFFFFFF), nullptr},  // beyond the year 9999
        {{0x0040, std::string(7, '\x01')}, nullptr},
        {{0x0014, systime(kMay1).value}, nullptr},  // PT_I8, not a time
    };
    for (const Case& c : cases) {
        OutlookProperties properties{{"a820d", c.property}};
        EXPECT_EQ(read_outlook_time(properties, "a820d", false), c.expected) << c.expected.dump();
    }
    // A key that is absent reads as null, the same as an unusable value.
    EXPECT_EQ(read_outlook_time({}, "a820d", false), nullptr);
}

TEST(OutlookCalendar, UidTitleAndFallbacks) {
    OutlookProperties global_only = request();
    // m0023 is the preferred source of the uid. Once it is gone m0003 takes over, its bytes 01 02
    // giving "0102"; with neither, the uid is empty and the item is still mapped.
    global_only.erase("m0023");
    EXPECT_EQ(map(global_only)->at("uid"), "0102");
    global_only.erase("m0003");
    EXPECT_EQ(map(global_only)->at("uid"), "");

    // a TNEF message names its class and subject in attributes of the container
    OutlookProperties bare = request();
    bare.erase("p001a");
    bare.erase("p0037");
    EXPECT_FALSE(map(bare));
    std::optional<json> item = map(bare, "IPM.Schedule.Meeting.Request", "Aus dem Container");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->at("title"), "Aus dem Container");
    // a class of the record wins over the container's
    EXPECT_EQ(map(request(), "IPM.Note", "Fallback")->at("title"), "Quartalsplanung");

    // 8-bit texts in the item's code page
    OutlookProperties cyrillic = request();
    // The same bytes are read under two code pages: CF is П in windows-1251 and Ï in windows-1252.
    // The closing zero byte does not reach the title.
    cyrillic["p0037"] = {0x001E, std::string("\xCF\xEB\xE0\xED\0", 5)};
    EXPECT_EQ(map(cyrillic, "", "", 1251)->at("title"), "План");
    EXPECT_EQ(map(cyrillic, "", "", 1252)->at("title"), "Ïëàí");
}

}  // namespace
