// The single occurrences of a calendar within a range of at most 120 days.
#include <algorithm>

#include "calendar/calendar.hpp"
#include "calendar/calendar_internal.hpp"

namespace quill::calendar {

namespace {

using detail::member;

constexpr std::int64_t kMaxRangeSeconds = 10368000;  // 120 days
// This is the listing limit for one event; a series that reaches it marks the answer as limited.
constexpr std::size_t kMaxInstances = 10000;
constexpr std::size_t kMaxOccurrences = 10000;
// Every occurrence carries a copy of its whole event; a calendar of a few large series could
// otherwise make an answer of many gigabytes. Past this size the list counts as limited.
constexpr std::size_t kMaxAnswerBytes = 100000000;

}  // namespace

// Compares the start texts byte by byte, not the instants; a start that is missing or no string
// reads as empty and sorts first.
bool compare_by_start(const Json& a, const Json& b) {
    return detail::text_or_empty(member(a, "start")) < detail::text_or_empty(member(b, "start"));
}

// Events that are not cancelled yield start instants, from their recurrence set or their single
// start, joined by the keys of their overrides. The instants become copies of the event with their
// own times, take on a matching override and are kept if they overlap the range.
Result<Json> expand_occurrences(const Json& calendar, std::string_view from_text,
                                std::string_view to_text) {
    auto from = parse_rfc3339(from_text);
    if (!from) return fail("Ungültiger Kalenderzeitraum.");
    auto to = parse_rfc3339(to_text);
    if (!to) return fail("Ungültiger Kalenderzeitraum.");
    // An empty range fails too; exactly 120 days pass, one nanosecond more does not.
    if (!(*from < *to) || detail::span_between(*from, *to) > detail::Span{kMaxRangeSeconds, 0})
        return fail("Bitte einen Kalenderzeitraum bis zu 120 Tagen wählen.");
    if (!calendar.is_array()) return fail("Ungültiger Kalender.");

    std::vector<Json> collected;
    bool limited = false;
    std::size_t answer_bytes = 0;
    for (const Json& event : calendar) {
        if (detail::is_true(member(event, "cancelled"))) continue;
        QUILL_TRY(validate_event(event));
        auto zone = QUILL_TRY(event_zone(event));
        auto start =
            QUILL_TRY(parse_local_time(detail::text_or_empty(member(event, "start")), zone));
        auto end = QUILL_TRY(parse_local_time(detail::text_or_empty(member(event, "end")), zone));
        const detail::Span duration = detail::span_between(start.instant, end.instant);

        std::vector<Instant> instances;
        auto set = QUILL_TRY(build_recurrence_set(event));
        if (!set) {
            instances.push_back(start.instant);
        } else {
            // The window opens one duration early so that an instance still running at the range
            // start is found: for a range from 10:00 and a two-hour event it opens at 08:00. A
            // negative nanosecond difference borrows one second.
            Instant window_start{from->seconds - duration.seconds, from->nanos - duration.nanos};
            if (window_start.nanos < 0) {
                window_start.nanos += 1000000000;
                --window_start.seconds;
            }
            auto listing = set->list(window_start, *to, kMaxInstances);
            if (listing.limited) limited = true;
            instances = std::move(listing.instances);
        }
        const Json& overrides = member(event, "overrides");
        if (overrides.is_object()) {
            // An override may move an instance into the range from far outside it, so the keys
            // join the list even when the listing did not find them. The overlap test below drops
            // those that do not fit.
            for (const auto& [key, value] : overrides.items()) {
                auto moved = QUILL_TRY(parse_local_time(key, zone));
                bool known =
                    std::find(instances.begin(), instances.end(), moved.instant) != instances.end();
                if (!known) instances.push_back(moved.instant);
            }
        }

        const bool all_day = detail::is_true(member(event, "allDay"));
        // All-day events keep their wall-clock length, so one from midnight to midnight still ends
        // at midnight on a day of 23 or 25 hours. Timed events keep their elapsed duration.
        const std::int64_t wall_span = end.local() - start.local();
        const std::size_t event_bytes = detail::compact(event).size();
        for (const Instant& instance : instances) {
            ZonedTime begin = zoned(instance, zone);
            std::string key = format_local_minute(begin);
            ZonedTime finish = begin;
            if (all_day) {
                auto placed = place_local(begin.local() + wall_span, zone.tz);
                if (!placed) return fail("Ungültige ganztägige Serienzeit.");
                finish = zoned(*placed, zone);
            } else {
                finish = zoned(detail::add_span(instance, duration), zone);
            }
            Json occurrence = event;
            occurrence["start"] = format_rfc3339(begin);
            occurrence["end"] = format_rfc3339(finish);
            occurrence["occurrence"] = key;
            if (overrides.is_object()) {
                auto found = overrides.find(key);
                if (found != overrides.end()) {
                    if (found->is_null()) continue;
                    if (!found->is_object()) return fail("Ungültige Ausnahme.");
                    // Members of the override win over the copied ones. An override with just a
                    // new start keeps the end worked out from the planned instance.
                    for (const auto& [name, value] : found->items()) occurrence[name] = value;
                    const Json& new_start = occurrence["start"];
                    if (!new_start.is_string()) return fail("Beginn fehlt.");
                    begin =
                        QUILL_TRY(parse_local_time(new_start.get_ref<const std::string&>(), zone));
                    occurrence["start"] = format_rfc3339(begin);
                    const Json& new_end = occurrence["end"];
                    if (!new_end.is_string()) return fail("Ende fehlt.");
                    finish =
                        QUILL_TRY(parse_local_time(new_end.get_ref<const std::string&>(), zone));
                    occurrence["end"] = format_rfc3339(finish);
                }
            }
            // The range is half open: an occurrence that ends exactly at its start or begins
            // exactly at its end is left out. One of zero length at the range start still counts.
            bool overlaps = begin.instant < *to &&
                            (*from < finish.instant ||
                             (begin.instant == finish.instant && !(begin.instant < *from)));
            if (!overlaps) continue;
            answer_bytes += event_bytes;
            if (answer_bytes > kMaxAnswerBytes) {
                limited = true;
                break;
            }
            collected.push_back(std::move(occurrence));
            if (collected.size() >= kMaxOccurrences) {
                limited = true;
                break;
            }
        }
        // The breaks above leave the inner loop; this one stops the remaining events.
        if (collected.size() >= kMaxOccurrences || answer_bytes > kMaxAnswerBytes) break;
    }
    std::stable_sort(collected.begin(), collected.end(), compare_by_start);
    Json answer = Json::object();
    answer["events"] = Json(std::move(collected));
    answer["limited"] = limited;
    return answer;
}

}  // namespace quill::calendar
