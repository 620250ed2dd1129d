// The checks of one event and of a whole calendar before it is written.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "calendar/calendar.hpp"
#include "calendar/calendar_internal.hpp"

namespace quill::calendar {

namespace {

using detail::member;

// Two years of 366 days: 732 × 86400 = 63244800.
constexpr std::int64_t kMaxDurationSeconds = 63244800;  // 732 days
constexpr std::uint64_t kMaxReminderMinutes = 40320;    // four weeks
constexpr std::size_t kMaxOverrides = 10000;
constexpr std::size_t kMaxEvents = 10000;
constexpr std::size_t kMaxCalendarBytes = 10000000;

Result<ZonedTime> read_time(const Json& value, const CalendarZone& zone) {
    return parse_local_time(detail::text_or_empty(value), zone);
}

// Checks the changed or cancelled occurrences of a series. Anything but an object, a missing
// member included, counts as no exceptions and passes.
Result<void> check_overrides(const Json& event, const CalendarZone& zone) {
    const Json& overrides = member(event, "overrides");
    if (!overrides.is_object()) return {};
    if (overrides.size() > kMaxOverrides) return fail("Zu viele Serienausnahmen.");
    bool all_day = detail::is_true(member(event, "allDay"));
    for (const auto& [key, value] : overrides.items()) {
        // The key has to read as a time in the event's zone even when its value is null; a null
        // value then has nothing further to check.
        QUILL_TRY(parse_local_time(key, zone));
        if (value.is_null()) continue;
        const Json& start_text = member(value, "start");
        if (!start_text.is_string()) return fail("Beginn der Ausnahme fehlt.");
        auto start = QUILL_TRY(read_time(start_text, zone));
        const Json& end_text = member(value, "end");
        if (!end_text.is_string()) return fail("Ende der Ausnahme fehlt.");
        auto end = QUILL_TRY(read_time(end_text, zone));
        // Whether equal times pass depends on the event's own allDay member: an exception from
        // 09:00 to 09:00 is fine for a timed event and fails for an all-day one.
        if (end < start || (end == start && all_day)) return fail("Ungültige Serienausnahme.");
    }
    return {};
}

}  // namespace

// U8_NEXT moves i past one character and gives a negative c for bytes that are not valid UTF-8;
// those count as visible. Empty text and pure white space give false.
bool detail::has_visible_text(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return true;
    }
    return false;
}

Result<void> validate_event(const Json& event) {
    auto zone = QUILL_TRY(event_zone(event));
    auto start = QUILL_TRY(read_time(member(event, "start"), zone));
    auto end = QUILL_TRY(read_time(member(event, "end"), zone));
    if (end < start) return fail("Ungültige Termindauer.");
    if (end == start && detail::is_true(member(event, "allDay")))
        return fail("Ungültige Termindauer.");
    // The limit is inclusive: exactly 732 days pass. The span is taken between instants, so it
    // measures elapsed time and not the difference of the wall clocks.
    if (detail::span_between(start.instant, end.instant) > detail::Span{kMaxDurationSeconds, 0})
        return fail("Ungültige Termindauer.");
    // Only success matters here, so the set itself is dropped; an event that does not recur passes
    // as well.
    QUILL_TRY(build_recurrence_set(event));
    if (auto minutes = detail::non_negative_integer(member(event, "reminderMinutes"));
        minutes && *minutes > kMaxReminderMinutes)
        return fail("Erinnerungen dürfen höchstens vier Wochen vorher liegen.");
    return check_overrides(event, zone);
}

Result<void> validate_calendar_events(const Json& events) {
    if (!events.is_array()) return fail("Ungültiger Kalender.");
    if (events.size() > kMaxEvents) return fail("Kalender ist zu groß.");
    // The size is measured on the compact text, after the cheaper count check has already turned
    // away overlong lists.
    if (detail::compact(events).size() > kMaxCalendarBytes) return fail("Kalender ist zu groß.");
    for (const Json& event : events) {
        QUILL_TRY(validate_event(event));
        const Json& title = member(event, "title");
        // The order of the conditions matters: get_ref throws on anything but a string, and the
        // length is bounded before has_visible_text narrows it to 32 bits.
        if (!title.is_string() ||
            title.get_ref<const std::string&>().size() > detail::kMaxTitleBytes ||
            !detail::has_visible_text(title.get_ref<const std::string&>()))
            return fail("Ungültiger Termintitel.");
        // The time parser behind validate_event also takes RFC 3339 text, so a time it could read
        // must still pass is_stored_form before the calendar may be written.
        if (!detail::is_stored_form(detail::text_or_empty(member(event, "end"))) ||
            !detail::is_stored_form(detail::text_or_empty(member(event, "start"))))
            return fail(kBadTimeSentence);
    }
    return {};
}

// The id "local" is accepted without a look at the sources; another id needs a source that has
// both this id and the kind "caldav".
Result<Json> check_default_calendar(const Json& id, const Json& sources) {
    if (!id.is_string()) return fail("Ungültiger Standardkalender.");
    const std::string& text = id.get_ref<const std::string&>();
    bool accepted = text == "local";
    if (!accepted && sources.is_array()) {
        for (const Json& source : sources) {
            const Json& source_id = member(source, "id");
            if (source_id.is_string() && source_id.get_ref<const std::string&>() == text &&
                member(source, "kind") == "caldav") {
                accepted = true;
                break;
            }
        }
    }
    if (!accepted)
        return fail("Bitte einen verbundenen CalDAV-Kalender oder den Quillmarch-Kalender wählen.");
    return Json{{"id", text}};
}

}  // namespace quill::calendar
