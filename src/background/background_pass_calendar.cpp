// The calendar steps of a pass: the synchronisation of the calendar sources at most every 900
// seconds, and each reminder of each occurrence announced once, within a day after it is due.
#include <chrono>
#include <utility>

#include "background/background_pass_steps.hpp"
#include "calendar/calendar.hpp"
#include "calendar/calendar_file.hpp"

namespace quill::background_pass {

namespace {

calendar::Instant instant_of(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since = now.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(since);
    if (seconds > since) seconds -= std::chrono::seconds(1);  // whole seconds round down
    const auto nanos = duration_cast<nanoseconds>(since - seconds);
    return calendar::Instant{seconds.count(), static_cast<std::int32_t>(nanos.count())};
}

// RFC 3339 in UTC with "+00:00", the fraction kept.
std::string utc_text(calendar::Instant instant) {
    static const calendar::CalendarZone utc = [] {
        calendar::CalendarZone zone;
        zone.name = "UTC";
        zone.tz = cctz::utc_time_zone();
        return zone;
    }();
    return calendar::format_rfc3339(calendar::zoned(instant, utc));
}

// A whole number of minutes of 0 or more; anything else means the occurrence has no reminder.
std::optional<std::uint64_t> reminder_minutes(const Json& occurrence) {
    auto it = occurrence.find("reminderMinutes");
    if (it == occurrence.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

Json member_or_null(const Json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

std::string reminder_key(const Json& occurrence, std::uint64_t minutes) {
    Json id = occurrence.is_object() ? member_or_null(occurrence, "id") : Json(nullptr);
    Json instance = occurrence.is_object() ? member_or_null(occurrence, "occurrence") : Json();
    return codec::dump(id) + ":" + codec::dump(instance) + ":" + std::to_string(minutes);
}

namespace detail {

Result<void> run_calendar_steps(Pass& pass, std::chrono::system_clock::time_point now_point) {
    const calendar::Instant now_instant = instant_of(now_point);
    const std::int64_t now = now_instant.seconds;

    // Signed: a clock set back waits until it has passed the last start by the interval again.
    if (pass.stored.calendar_sync <= now - sync_interval) {
        if (pass.hooks.run_calendar_remote)
            (void)pass.hooks.run_calendar_remote(pass.state, "sync_all", Json::object());
        pass.stored.calendar_sync = now;
    }

    Json calendar = QUILL_TRY(calendar_file::load_calendar(pass.state));
    const calendar::Instant from{now_instant.seconds - range_back, now_instant.nanos};
    const calendar::Instant to{now_instant.seconds + range_ahead, now_instant.nanos};
    Json listing = QUILL_TRY(calendar::expand_occurrences(calendar, utc_text(from), utc_text(to)));

    std::erase_if(pass.stored.reminders,
                  [&](const auto& entry) { return entry.second <= now - reminder_memory; });

    const Json* events = nullptr;
    if (listing.is_object()) {
        auto it = listing.find("events");
        if (it != listing.end() && it->is_array()) events = &*it;
    }
    if (!events) return {};
    for (const Json& occurrence : *events) {
        if (!occurrence.is_object()) continue;
        auto minutes = reminder_minutes(occurrence);
        if (!minutes) continue;
        auto start_member = occurrence.find("start");
        if (start_member == occurrence.end() || !start_member->is_string())
            return fail(std::string(sentences::bad_reminder_time));
        auto start = calendar::parse_rfc3339(start_member->get_ref<const std::string&>());
        if (!start) return fail(std::string(sentences::bad_reminder_time));

        // Wide, so that no stored minute count can overflow the subtraction.
        const __int128 at =
            static_cast<__int128>(start->seconds) - static_cast<__int128>(*minutes) * 60;
        if (at > now || at <= now - due_window) continue;
        std::string key = reminder_key(occurrence, *minutes);
        if (pass.stored.reminders.contains(key)) continue;
        pass.notices.push_back(notice(reminder_title, member_or_null(occurrence, "title")));
        pass.stored.reminders.emplace(std::move(key), now);
    }
    return {};
}

}  // namespace detail

}  // namespace quill::background_pass
