/*
 * Builds one calendar event from one invitation item: apply_invitation reads start, end and UID,
 * fills the event member by member and hands it to the calendar's check last. The start keeps its
 * clock time, and its zone becomes the event's zone; the replaced instance and both date lists go
 * through in_event_zone so that they are expressed in that same zone. Item members are read
 * through a lookup that yields null for anything missing, so gaps in the item end in a default, a
 * dropped entry or an error result.
 */
#include "invitations/invitation_event.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include "calendar/calendar.hpp"
#include "platform/crypto/sha256.hpp"

namespace quill::invitation_event {

namespace {


// A missing key and a non-object both give the one shared null, which lets calls be nested without
// a check at each level. Otherwise the reference points into `object` and is valid only while that
// value lives unchanged.
const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// The text "true" and the number 1 count as false.
bool is_true(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

// "%Y-%m-%dT%H:%M" read into a civil minute; none for any other text.
std::optional<cctz::civil_minute> read_minute(std::string_view text) {
    // Tested first because the fixed indexes below rely on exactly 16 bytes.
    if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':')
        return std::nullopt;
    // Takes digits only, so signs and blanks are refused; with at most four digits the int cannot
    // overflow.
    auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
         minute = number(14, 2);
    if (!year || !month || !day || !hour || !minute) return std::nullopt;
    cctz::civil_minute cm(*year, *month, *day, *hour, *minute);
    // cctz normalises out-of-range fields; a text such as 2024-02-30 is not a time.
    if (cm.month() != *month || cm.day() != *day || cm.hour() != *hour || cm.minute() != *minute)
        return std::nullopt;
    return cm;
}

// A time given in `own_zone` ("UTC", a TZID, or empty for floating) as the local text of the
// event's zone. Dates and floating times keep their clock time, as do times already in that zone.
Result<std::string> in_event_zone(std::string_view value, std::string_view own_zone, bool all_day,
                                  std::string_view event_zone) {
    std::string local = local_time_text(value);
    // An all-day date names a calendar day, and a conversion could move it to a neighbouring one.
    // A timed value does shift: 2024-07-01T12:00 in UTC becomes 2024-07-01T14:00 for an event in
    // Europe/Berlin.
    if (all_day || own_zone.empty() || own_zone == event_zone) return local;
    return calendar::local_time_in_zone(local, own_zone, calendar::zone_by_name(event_zone));
}

// The exception or extra dates of one list of {"value", "timezone"} entries. Pieces that are no
// date or date-time are dropped, and so are those in a zone the table does not know: they cannot
// name an occurrence of the event, while the rest of the invitation can still be taken over.
Result<Json> date_list(const Json& entries, const std::string& event_zone) {
    Json list = Json::array();
    if (!entries.is_array()) return list;
    for (const Json& entry : entries) {
        const Json& raw = member(entry, "value");
        const std::string value = raw.is_string() ? raw.get<std::string>() : std::string();
        const Json& tzid = member(entry, "timezone");
        // An entry without a zone of its own is read in the event's zone.
        const std::string own = tzid.is_string() && !tzid.get_ref<const std::string&>().empty()
                                    ? tzid.get<std::string>()
                                    : event_zone;
        std::size_t begin = 0;
        while (true) {
            // One value can hold several times: for "A,B" the first piece ends at index 1, begin
            // becomes 2 and the second piece runs to the end. An empty value still makes one pass,
            // with an empty piece.
            const std::size_t comma = value.find(',', begin);
            const std::string_view piece = std::string_view(value).substr(
                begin, comma == value.npos ? value.npos : comma - begin);
            const Json parsed = calendar::parse_ical_datetime(piece, own, false);
            const Json& time = member(parsed, "value");
            const Json& zone = member(parsed, "timezone");
            // Both branches must be views into `parsed` or a literal; mixing a string with ""
            // would create a temporary string that dies with this statement and leave the view
            // dangling.
            const std::string_view piece_zone =
                zone.is_string() ? std::string_view(zone.get_ref<const std::string&>()) : "";
            const bool all_day = is_true(member(parsed, "allDay"));
            // These exceptions mirror the ones in in_event_zone: the zone table matters only for a
            // piece that will really be converted. Keep the two in step.
            const bool unknown_zone = !all_day && !piece_zone.empty() && piece_zone != event_zone &&
                                      !calendar::zone_name_known(piece_zone);
            if (time.is_string() && !unknown_zone) {
                // A conversion that fails here fails the whole list, and with it apply_invitation;
                // only unreadable pieces and unknown zones are dropped quietly.
                list.push_back(QUILL_TRY(in_event_zone(time.get_ref<const std::string&>(),
                                                       piece_zone, all_day, event_zone)));
            }
            if (comma == value.npos) break;
            begin = comma + 1;
        }
    }
    return list;
}

}  // namespace

std::string local_time_text(std::string_view value) {
    // Length alone decides, not content: any 10-byte text gets a time appended, and judging it is
    // left to the later checks.
    if (value.size() == 10) return std::string(value) + "T00:00";
    if (value.size() < 16) return std::string(value);
    std::size_t cut = 16;
    // Never end inside a UTF-8 sequence: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return std::string(value.substr(0, cut));
}

// This is the zone that the replaced instance and the date lists are carried into, so all callers
// must take it from here to stay consistent.
std::string invitation_zone(const Json& item) {
    const Json& zone = member(member(item, "start"), "timezone");
    if (zone.is_string() && !zone.get_ref<const std::string&>().empty())
        return zone.get<std::string>();
    return calendar::kDefaultZoneName;
}

Result<std::optional<std::string>> read_recurrence_instance(const Json& item) {
    const Json& instance = member(member(item, "recurrence"), "instance");
    const Json& value = member(instance, "value");
    // Naming no instance is a success with an empty optional, not an error.
    if (!value.is_string()) return std::optional<std::string>();
    const Json& zone = member(instance, "timezone");
    return std::optional<std::string>(
        QUILL_TRY(in_event_zone(value.get_ref<const std::string&>(),
                                zone.is_string() ? zone.get_ref<const std::string&>() : "",
                                is_true(member(instance, "allDay")), invitation_zone(item))));
}

Result<Json> apply_invitation(const Json& item) {
    const Json& start_value = member(member(item, "start"), "value");
    if (!start_value.is_string()) return fail("Die Einladung enthält keinen gültigen Beginn.");
    const std::string start = local_time_text(start_value.get_ref<const std::string&>());
    const bool all_day = is_true(member(member(item, "start"), "allDay"));

    std::string end;
    const Json& end_value = member(member(item, "end"), "value");
    if (end_value.is_string()) {
        end = local_time_text(end_value.get_ref<const std::string&>());
    } else {
        auto begin = read_minute(start);
        // The start is parsed here only because an end must be computed from it; when the item has
        // an end, the start's format is left to validate_event.
        if (!begin) return fail("Die Einladung enthält keinen gültigen Beginn.");
        // Without an end, an all-day event lasts one day and a timed one an hour: 2024-05-01T23:30
        // ends at 2024-05-02T00:30. This is civil arithmetic, so daylight-saving changes do not
        // affect it.
        const cctz::civil_second later = cctz::civil_second(*begin) + (all_day ? 86'400 : 3'600);
        end = calendar::format_civil(later, "%Y-%m-%dT%H:%M");
    }

    // The id below is derived from the UID, so an empty one would give all such events the same
    // id.
    const Json& uid = member(item, "uid");
    if (!uid.is_string() || uid.get_ref<const std::string&>().empty())
        return fail("Die Einladung enthält keine Termin-ID.");
    const std::string zone = invitation_zone(item);
    const Json& title = member(item, "title");
    const Json& all_day_member = member(member(item, "start"), "allDay");
    const Json& recurrence = member(item, "recurrence");

    Json event = Json::object();
    // Hashing makes the id repeatable: a later update or cancellation with the same UID gets the
    // same id.
    event["id"] = platform::crypto::sha256_hex(uid.get_ref<const std::string&>());
    event["uid"] = uid;
    // An empty title is still a string and stays empty; the fallback covers only a missing or
    // non-string one.
    event["title"] = title.is_string() ? title : Json("Termin");
    event["start"] = start;
    event["end"] = end;
    event["timezone"] = zone;
    event["allDay"] = all_day_member.is_boolean() ? all_day_member : Json(false);
    // The members copied from here on become null when the item lacks them.
    event["location"] = member(item, "location");
    event["notes"] = member(item, "description");
    event["rrule"] = member(recurrence, "rule");
    event["sequence"] = member(item, "sequence");
    event["organizer"] = member(member(item, "organizer"), "address");
    event["color"] = "blue";
    // Set only for a single occurrence, since merge_invitation_event takes a string here as a
    // change to one date of a stored series.
    if (auto instance = QUILL_TRY(read_recurrence_instance(item)))
        event["recurrenceId"] = *instance;
    event["exdates"] = QUILL_TRY(date_list(member(recurrence, "excluded"), zone));
    event["rdates"] = QUILL_TRY(date_list(member(recurrence, "dates"), zone));
    // Must stay after the last assignment so that the check sees the complete event.
    QUILL_TRY(calendar::validate_event(event));
    return event;
}

}  // namespace quill::invitation_event
