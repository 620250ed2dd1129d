/*
 * Converts the properties of one Outlook message into an invitation item. The message class comes
 * first: it decides whether there is an item at all and which iTIP method it gets, and for replies
 * it also carries the answer. map_outlook_item then reads times, texts and flags by property key,
 * collects warnings for what the user should check, and hands the item to preview_invitations,
 * which adds the labels and drops duplicates. Start, end and recurrence instance all go through
 * read_outlook_time, so they share one form and one all-day flag.
 */
#include "invitations/outlook_calendar.hpp"

#include <cctz/civil_time.h>

#include <optional>
#include <string>

#include "calendar/calendar.hpp"
#include "invitations/invitation_calendar.hpp"

namespace quill::outlook_calendar {

namespace {

using nlohmann::json;
using outlook_values::OutlookProperties;

constexpr std::string_view kNoTime =
    "Die Terminzeit konnte nicht aus der Outlook-Datei gelesen werden.";
constexpr std::string_view kAllDay =
    "Ganztägiger Outlook-Termin: Die gespeicherten UTC-Grenzen werden angezeigt. Die "
    "ursprüngliche Kalenderzeitzone muss vor einer Übernahme geprüft werden.";

// The iTIP method of a lower-case message class; none for a class that is no calendar item.
std::optional<std::string> class_method(std::string_view cls) {
    if (cls.starts_with("ipm.schedule.meeting.canceled")) return "CANCEL";
    if (cls == "ipm.microsoft schedule.mtgcncl") return "CANCEL";
    if (cls.starts_with("ipm.schedule.meeting.resp.")) return "REPLY";
    if (cls.starts_with("ipm.microsoft schedule.mtgresp")) return "REPLY";
    if (cls.starts_with("ipm.schedule.meeting.request")) return "REQUEST";
    if (cls == "ipm.microsoft schedule.mtgreq") return "REQUEST";
    // The dot is required for subclasses: "ipm.appointment.custom" is accepted, "ipm.appointments"
    // is not.
    if (cls == "ipm.appointment" || cls.starts_with("ipm.appointment.")) return "PUBLISH";
    return std::nullopt;
}

// Expects the class in lower case: "ipm.schedule.meeting.resp.pos" gives "ACCEPTED". An unknown
// ending gives an empty status, and the reply is still listed.
std::string reply_status(std::string_view cls) {
    if (cls.ends_with(".pos")) return "ACCEPTED";
    if (cls.ends_with(".neg")) return "DECLINED";
    if (cls.ends_with(".tent")) return "TENTATIVE";
    return {};
}

}  // namespace

json read_outlook_time(const OutlookProperties& properties, std::string_view key, bool all_day) {
    auto found = properties.find(key);
    if (found == properties.end() || found->second.type != outlook_values::kPtSystime ||
        found->second.value.size() < 8) {
        return nullptr;
    }
    std::uint64_t filetime = 0;
    // The value is little-endian, so the loop starts at the highest byte. The cast to unsigned
    // char keeps bytes from 0x80 up from being sign-extended into the bits already gathered.
    for (int i = 7; i >= 0; --i) {
        filetime = filetime << 8 | static_cast<unsigned char>(found->second.value[i]);
    }
    // Also protects the unsigned subtraction below, which would wrap to a huge number for an
    // earlier time.
    if (filetime < kUnixEpochFiletime) return nullptr;
    // Whole seconds: the fraction would be dropped by the reading below anyway.
    auto seconds = static_cast<std::int64_t>((filetime - kUnixEpochFiletime) / 10'000'000);
    cctz::civil_second utc = cctz::civil_second(1970, 1, 1, 0, 0, 0) + seconds;
    std::string text = calendar::format_civil(utc, "%Y-%m-%dT%H:%M:%S+00:00");
    // Going through the iCalendar parser gives the time the same JSON form as one read from
    // calendar text.
    return calendar::parse_ical_datetime(text, "UTC", all_day);
}

void map_outlook_item(invitations::InvitationScan& scan, const OutlookProperties& properties,
                      std::string_view fallback_class, std::string_view fallback_subject,
                      std::uint16_t code_page, std::string_view label, std::string_view format) {
    auto text = [&](std::string_view key) {
        return outlook_values::msg_property_text(properties, key, code_page);
    };
    std::string cls = text("p001a");
    // The fallback is put in before the lower-casing, so it may arrive in any case.
    if (cls.empty()) cls = fallback_class;
    if (cls.empty()) return;
    for (char& c : cls) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::optional<std::string> method = class_method(cls);
    // An ordinary mail is no error, so it leaves neither an item nor an issue.
    if (!method) return;

    std::uint32_t sequence = outlook_values::integer_property(properties, "a8201");
    bool all_day = outlook_values::integer_property(properties, "a8215") != 0;
    json start = read_outlook_time(properties, "a820d", all_day);
    json end = read_outlook_time(properties, "a820e", all_day);

    json warnings = json::array();
    // Cancellations and replies may lack a start without a warning.
    if (start.is_null() && *method != "CANCEL" && *method != "REPLY") warnings.push_back(kNoTime);
    if (all_day) warnings.push_back(kAllDay);

    // The mere presence of either of the last two properties is enough, even if its value cannot
    // be read as a time.
    bool recurring = outlook_values::integer_property(properties, "a8223") != 0 ||
                     properties.contains("a8216") || properties.contains("a8228");
    std::string uid = outlook_values::binary_property_hex(properties, "m0023");
    // Read only if the first property gives nothing; when both do, the item goes out with an empty
    // "uid".
    if (uid.empty()) uid = outlook_values::binary_property_hex(properties, "m0003");
    std::string title = text("p0037");
    if (title.empty()) title = fallback_subject;

    json attendees = json::array();
    // Only a reply names an attendee, the one who answered; the entry is added even if no address
    // was found.
    if (*method == "REPLY") {
        std::string address = text("p5d01");
        if (address.empty()) address = text("p0065");
        attendees.push_back({{"address", std::move(address)},
                             {"name", text("p0c1a")},
                             {"status", reply_status(cls)}});
    }
    // The flag overrides the class for "kind" but not for "method": a request with value 5 (5 & 4
    // = 4) has kind "cancel" and method "REQUEST", while value 3 leaves the kind to the method.
    bool cancelled = (outlook_values::integer_property(properties, "a8217") & 0x4) != 0;
    std::string kind =
        cancelled ? "cancel" : invitation_calendar::parse_itip_method(*method, sequence);

    // Members without an Outlook value stay present as empty strings, empty arrays or null, so the
    // item keeps a fixed set of members.
    json item = {{"kind", std::move(kind)},
                 {"method", *method},
                 {"uid", std::move(uid)},
                 {"sequence", sequence},
                 {"title", std::move(title)},
                 {"location", text("a8208")},
                 {"description", text("p1000")},
                 {"start", std::move(start)},
                 {"end", std::move(end)},
                 {"duration", ""},
                 {"organizer", nullptr},
                 {"attendees", std::move(attendees)},
                 {"recurrence",
                  {{"rule", ""},
                   {"dates", json::array()},
                   {"excluded", json::array()},
                   {"instance", read_outlook_time(properties, "a8228", all_day)},
                   {"range", ""},
                   {"recurring", recurring}}},
                 {"outlookTimezone", text("a8234")},
                 {"warnings", std::move(warnings)}};
    invitations::preview_invitations(scan, std::move(item), label, format);
}

}  // namespace quill::outlook_calendar
