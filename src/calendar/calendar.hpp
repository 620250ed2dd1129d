// The calendar: local times in IANA zones, the event record and its checks, recurrence
// sets and their expansion into occurrences, and iCalendar export and import. Everything here is
// a pure function of its arguments (and, for DTSTAMP, of the clock): no file, lock or state.
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quill::calendar {

using Json = nlohmann::json;

inline constexpr const char* kUnknownZoneSentence =
    "Unbekannte Zeitzone. Bitte eine IANA-Zeitzone wie Europe/Berlin wählen.";
inline constexpr const char* kBadTimeSentence = "Ungültige Terminzeit.";
inline constexpr const char* kGapSentence =
    "Diese Uhrzeit existiert wegen der Zeitumstellung nicht.";
inline constexpr const char* kDefaultZoneName = "Europe/Berlin";

// ---- Local time and iCalendar date-time parsing ----

// An instant: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds within that second.
struct Instant {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    auto operator<=>(const Instant&) const = default;
};

// A named zone of the IANA table or the system's local zone.
struct CalendarZone {
    std::string name;  // the exact IANA name; empty for the local zone
    cctz::time_zone tz;
    bool local = false;

    static CalendarZone system_local();
};

// An instant together with the zone whose wall clock it is read in. Equality and order are those
// of the instants.
struct ZonedTime {
    Instant instant;
    CalendarZone zone;

    bool operator==(const ZonedTime& other) const { return instant == other.instant; }
    auto operator<=>(const ZonedTime& other) const { return instant <=> other.instant; }

    cctz::civil_second local() const;
    // Seconds east of UTC at this instant.
    int offset_seconds() const;
};

// Whether the system's time-zone table holds this exact name (links included).
bool zone_name_known(std::string_view name);
// The zone of that exact name; empty text means Europe/Berlin. None when the table lacks it.
std::optional<CalendarZone> zone_by_name(std::string_view name);
// The zone name an iCalendar TZID stands for: the TZID itself when the table knows it, the IANA
// zone of a Windows zone name (as Outlook and Exchange write them), otherwise the TZID
// unchanged, so that an unknown name still fails where it is resolved.
std::string tzid_zone_name(std::string_view tzid);
// The event's member `timezone` (non-strings count as empty) resolved by zone_by_name.
Result<CalendarZone> event_zone(const Json& event);

// Reads an RFC 3339 date-time with offset ("Z", "z" or ±HH:MM; "T", "t" or a blank between date
// and time; an optional fraction). None for any other text.
std::optional<Instant> parse_rfc3339(std::string_view text);
// Reads the local minute or second form, or RFC 3339, as a time in the zone. A repeated local
// time is the earlier instant; a skipped one fails.
Result<ZonedTime> parse_local_time(std::string_view text, const CalendarZone& zone);
// An iCalendar DATE or DATE-TIME (or RFC 3339) value as {value, timezone, allDay}; null when the
// text is neither.
Json parse_ical_datetime(std::string_view value, std::string_view zone_name, bool all_day);

// Places a wall-clock time in a zone: one instant, the earlier of two, none in a gap.
std::optional<Instant> place_local(const cctz::civil_second& local, const cctz::time_zone& tz);
// Places a wall-clock time the way the recurrence expander does: a skipped time moves forward by
// the length of the gap (the offset before the change applies), a repeated one is the earlier.
Instant place_local_forward(const cctz::civil_second& local, const cctz::time_zone& tz);
ZonedTime zoned(Instant instant, const CalendarZone& zone);

// "%Y-%m-%dT%H:%M" of the local time.
std::string format_local_minute(const ZonedTime& time);
// "%Y-%m-%dT%H:%M:%S", a fraction only when not zero (3, 6 or 9 digits) and ±HH:MM.
std::string format_rfc3339(const ZonedTime& time);
std::string format_civil(const cctz::civil_second& cs, const char* pattern);

// ---- Calendar event record and its validation ----

Result<void> validate_event(const Json& event);
Result<void> validate_calendar_events(const Json& events);

// ---- Recurrence set ----

// One parsed RRULE (RFC 5545) with the zone and start it expands from.
struct RecurrenceRule {
    enum class Freq { secondly, minutely, hourly, daily, weekly, monthly, yearly };
    Freq freq = Freq::daily;
    std::int64_t interval = 1;
    std::optional<std::uint64_t> count;
    std::optional<Instant> until;
    int week_start = 0;  // 0 = Monday ... 6 = Sunday
    std::vector<int> by_second, by_minute, by_hour;
    std::vector<std::pair<int, int>> by_day;  // (ordinal or 0, weekday 0 = Monday)
    std::vector<int> by_month_day, by_year_day, by_week_no, by_month, by_set_pos;
};

// What the expander answers for one window.
struct InstanceListing {
    std::vector<Instant> instances;
    bool limited = false;
};

class RecurrenceSet {
  public:
    // Reads the expander text: "DTSTART;TZID=<zone>:<%Y%m%dT%H%M%S>" LF "RRULE:<rule>".
    static Result<RecurrenceSet> parse(std::string_view text);

    void add_extra(const ZonedTime& time) { extra_.push_back(time.instant); }
    void add_excluded(const ZonedTime& time) { excluded_.push_back(time.instant); }

    // The instances t with from <= t <= to in time order, without the excluded instants, at most
    // `limit`; limited when `limit` were answered or the iteration safeguard stopped the listing.
    InstanceListing list(Instant from, Instant to, std::size_t limit) const;

    const CalendarZone& zone() const { return zone_; }
    const cctz::civil_second& start_local() const { return start_; }
    const RecurrenceRule& rule() const { return rule_; }
    const std::vector<Instant>& extra() const { return extra_; }
    const std::vector<Instant>& excluded() const { return excluded_; }

  private:
    CalendarZone zone_;
    cctz::civil_second start_;
    RecurrenceRule rule_;
    std::vector<Instant> extra_;
    std::vector<Instant> excluded_;
};

// The RRULE value (without "RRULE:") read into a rule; none when it is not valid.
std::optional<RecurrenceRule> parse_rrule(std::string_view rule, const cctz::time_zone& tz);
Result<std::string> convert_rule_until(std::string_view part, const CalendarZone& zone);
// None when the event does not recur.
Result<std::optional<RecurrenceSet>> build_recurrence_set(const Json& event);

// ---- Occurrence expansion ----

Result<Json> expand_occurrences(const Json& calendar, std::string_view from, std::string_view to);
bool compare_by_start(const Json& a, const Json& b);

// ---- iCalendar export ----

struct ReplyAttendee {
    std::string email;
    std::string status;  // ACCEPTED, DECLINED or TENTATIVE
};

// `now` stands for the clock of DTSTAMP; absent means the current time.
Result<std::string> export_ics(const Json& event, const std::optional<std::string>& method,
                               const std::optional<ReplyAttendee>& attendee,
                               std::optional<Instant> now = std::nullopt);
std::string escape_ics_text(std::string_view text);
// Folds each logical line at 73 octets without splitting a UTF-8 character; CR LF after each.
std::string fold_ics_lines(const std::vector<std::string>& lines);
// Whether the text is one plain address: local part, "@", domain.
bool is_email_address(std::string_view text);

// ---- iCalendar reading and import ----

struct IcalParameter {
    std::string name;
    std::vector<std::string> values;
};

struct IcalProperty {
    std::string name;
    std::optional<std::vector<IcalParameter>> params;  // none when the line had no parameter
    std::optional<std::string> value;                  // none when nothing follows the colon
};

struct IcalComponent {
    std::string name;
    std::vector<IcalProperty> properties;
    std::vector<IcalComponent> components;
};

// Unfolds and parses the text into its VCALENDAR components; none when it cannot be read.
std::optional<std::vector<IcalComponent>> read_icalendar(std::string_view text);
// The same reading, one VCALENDAR at a time as each closes, so that the calendars before a fault
// are not lost; `on_calendar` answers false to stop there. False when the text turned out
// unreadable (the calendars handed over before stay handed over).
bool read_icalendar_each(std::string_view text,
                         const std::function<bool(IcalComponent&&)>& on_calendar);

struct IcalLocalTime {
    std::string local;  // "%Y-%m-%dT%H:%M"
    std::string zone;
    bool all_day = false;
};

Result<IcalLocalTime> read_ical_time(const IcalProperty& property, std::string_view default_zone);
// A wall-clock time ("%Y-%m-%dT%H:%M") of the zone named `from` as the wall clock of `to`: an
// exception or extra date written in UTC or another TZID, carried into its event's zone. An empty
// or unknown `from` fails with "Unbekannte Ausnahmezeitzone.", a time that `from` skips like
// parse_local_time, and then a missing `to` with the unknown-zone sentence.
Result<std::string> local_time_in_zone(std::string_view local, std::string_view from,
                                       const std::optional<CalendarZone>& to);
Result<std::int64_t> parse_ical_duration(std::string_view text);
std::string unescape_ics_text(std::string_view text);
Json collect_kept_properties(const std::vector<IcalProperty>& properties);
Result<Json> import_ics(std::string_view text, std::string_view default_zone);

// ---- Calendar preferences ----

// The member `id` of a request that sets the default calendar, checked against the calendar
// sources of the unlocked profile (JSON objects with `id` and `kind`). Answers {"id": id}.
Result<Json> check_default_calendar(const Json& id, const Json& sources);

}  // namespace quill::calendar
