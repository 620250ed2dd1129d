// Our RFC 5545 recurrence expander. Rules are iterated on the wall clock of the event's zone, so an
// instance keeps its local time across clock changes; a local time that a change skips moves
// forward by the length of the gap, a repeated one means its first instant (RFC 5545, 3.3.5).
// Series that began long ago are entered near the window instead of being walked from the start.
#include <algorithm>
#include <charconv>
#include <limits>

#include "calendar/calendar.hpp"
#include "calendar/calendar_internal.hpp"

namespace quill::calendar {

namespace {

using Freq = RecurrenceRule::Freq;
using cctz::civil_day;
using cctz::civil_second;

// Measured on the event's raw rule text, before it is split or parsed.
constexpr std::size_t kMaxRuleBytes = 2000;
// Applies to exdates and rdates separately, not to their sum.
constexpr std::size_t kMaxDateList = 10000;
// Periods in a row without any candidate before the listing gives up.
constexpr std::int64_t kMaxEmptyPeriods = 2000000;
// Periods and candidates looked at in one listing: a rule that must be counted from a start long
// ago and that no shortcut covers (SECONDLY;BYMONTH=2;COUNT=... from the year 1) stops here.
constexpr std::int64_t kMaxSteps = 2000000;
// Wider than any clock change (Samoa skipped a whole day), so that instants near a window edge
// are never judged by their wall clock alone.
constexpr int kMarginDays = 2;

// Second zero of Unix time as a UTC wall clock. Subtracting it from a UTC civil time gives Unix
// seconds, and adding Unix seconds to it gives the UTC civil time back.
const civil_second kEpoch(1970, 1, 1, 0, 0, 0);

// cctz numbers its weekdays from Monday as 0, which matches the indexes that weekday_code returns.
// The two must agree, because rule weekdays are compared with this value directly.
int weekday_index(const civil_day& d) {
    return static_cast<int>(cctz::get_weekday(d));
}

// Changes ASCII letters alone and does not depend on the locale; other bytes stay as they are.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Empty pieces are kept, so "a,,b" gives three parts and an empty text gives one empty part. The
// callers decide whether an empty piece is an error. The parts are views into the text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (true) {
        std::size_t at = s.find(sep, begin);
        parts.push_back(s.substr(begin, at == std::string_view::npos ? s.npos : at - begin));
        if (at == std::string_view::npos) break;
        begin = at + 1;
    }
    return parts;
}

std::optional<std::int64_t> signed_number(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Eighteen digits fit into 64 bits with room to spare, so neither the parsed value nor its
    // negation can overflow.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}

// A comma list of integers with |v| in [low, high]; zero only when low is 0; signs only when
// `signed_ok`.
bool number_list(std::string_view value, int low, int high, bool signed_ok, std::vector<int>& out) {
    // Values are appended as they are read, so after a failure the output may hold part of the
    // list; parse_rrule then discards the whole rule.
    for (auto piece : split(value, ',')) {
        if (!signed_ok && !piece.empty() && (piece[0] == '+' || piece[0] == '-')) return false;
        auto n = signed_number(piece);
        if (!n) return false;
        std::int64_t magnitude = *n < 0 ? -*n : *n;
        if (magnitude < low || magnitude > high) return false;
        out.push_back(static_cast<int>(*n));
    }
    return true;
}

// Matches upper case alone; parse_rrule converts its values before they get here.
std::optional<int> weekday_code(std::string_view s) {
    static constexpr const char* names[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    for (int i = 0; i < 7; ++i)
        if (s == names[i]) return i;
    return std::nullopt;
}

// Reads three forms: a bare date, a UTC time with a closing Z, and a local time of the given zone.
// The result is the last instant an instance may have, since the listing rejects just those later
// than it.
std::optional<Instant> parse_until(std::string_view v, const cctz::time_zone& tz) {
    auto all_digits = [](std::string_view s) {
        return !s.empty() &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto civil = [](std::string_view d, int h, int mi, int se) -> std::optional<civil_second> {
        int y = (d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0');
        int mo = (d[4] - '0') * 10 + (d[5] - '0');
        int da = (d[6] - '0') * 10 + (d[7] - '0');
        if (mo < 1 || mo > 12 || da < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
        civil_second cs(y, mo, da, h, mi, se);
        // cctz normalises impossible dates instead of refusing them: 30 February 2023 becomes 2
        // March. Comparing month and day with the input detects this.
        if (cs.month() != mo || cs.day() != da) return std::nullopt;
        return cs;
    };
    if (v.size() == 8 && all_digits(v)) {
        // A bare date ends the series after that whole local day.
        auto cs = civil(v, 23, 59, 59);
        if (!cs) return std::nullopt;
        auto lookup = tz.lookup(*cs);
        // If 23:59:59 happens twice on that day, the later instant is taken, so that instances
        // between the two still belong to the series.
        auto chosen =
            lookup.kind == cctz::time_zone::civil_lookup::REPEATED ? lookup.post : lookup.pre;
        return Instant{chosen.time_since_epoch().count(), 0};
    }
    bool utc = !v.empty() && (v.back() == 'Z' || v.back() == 'z');
    if (utc) v.remove_suffix(1);
    // With the Z removed, eight digits, a T and six digits must remain, which makes 15 characters.
    // The digit checks come before the arithmetic on single characters below.
    if (v.size() != 15 || v[8] != 'T' || !all_digits(v.substr(0, 8)) || !all_digits(v.substr(9)))
        return std::nullopt;
    auto two = [&](std::size_t i) { return (v[i] - '0') * 10 + (v[i + 1] - '0'); };
    auto cs = civil(v, two(9), two(11), two(13));
    if (!cs) return std::nullopt;
    if (utc) return Instant{*cs - kEpoch, 0};
    return place_local_forward(*cs, tz);
}

// The lists made here are later searched with binary_search, which needs them sorted. Removing
// duplicates keeps a rule such as BYHOUR=9,9 from yielding a time twice.
std::vector<int> sorted_unique(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

int days_in_year(cctz::year_t y) {
    return static_cast<int>(civil_day(y + 1, 1, 1) - civil_day(y, 1, 1));
}

int days_in_month(const civil_day& d) {
    civil_day first(d.year(), d.month(), 1);
    // Month arithmetic carries over the year, so December needs no special case.
    return static_cast<int>(civil_day(cctz::civil_month(first) + 1) - first);
}

// The first day of week 1 of year y: the week (starting on wkst) that holds at least four days
// of the year.
civil_day week_one_start(cctz::year_t y, int wkst) {
    civil_day jan1(y, 1, 1);
    // The offset is the number of days since the last week start. With Monday weeks, 1 January
    // 2020 is a Wednesday, offset 2, and week 1 starts on 30 December 2019; 1 January 2021 is a
    // Friday, offset 4, and week 1 starts on 4 January.
    int off = (weekday_index(jan1) - wkst + 7) % 7;
    return off <= 3 ? jan1 - off : jan1 + (7 - off);
}

// The expander's working form of one rule: defaults taken from the start filled in.
class Iteration {
  public:
    // The rule is held by reference and must outlive this object; the start is copied.
    Iteration(const RecurrenceRule& rule, const civil_second& start) : r_(rule), start_(start) {
        by_day_ = rule.by_day;
        month_day_ = rule.by_month_day;
        month_ = rule.by_month;
        // A rule that names no days repeats on the day of its start. A yearly rule with BYMONTH
        // keeps those months and takes just the day of the month. Days are not moved to fit: a
        // monthly series from the 31st has no instance in a month of 30 days.
        if (rule.by_week_no.empty() && rule.by_year_day.empty() && rule.by_month_day.empty() &&
            rule.by_day.empty()) {
            if (rule.freq == Freq::yearly) {
                if (month_.empty()) month_.push_back(start.month());
                month_day_.push_back(start.day());
            } else if (rule.freq == Freq::monthly) {
                month_day_.push_back(start.day());
            } else if (rule.freq == Freq::weekly) {
                by_day_.push_back({0, weekday_index(civil_day(start))});
            }
        }
        month_ = sorted_unique(month_);
        // Parts coarser than or equal to the frequency stay empty, which means no filter; finer
        // ones fall back to the start. A start at 09:30:00 gives a daily rule hour 9, minute 30
        // and second 0, but leaves the hours of an hourly rule open. This relies on Freq being
        // ordered from secondly up to yearly.
        auto pick = [&](const std::vector<int>& given, Freq finest, int fallback) {
            if (!given.empty()) return sorted_unique(given);
            if (rule.freq > finest) return std::vector<int>{fallback};
            return std::vector<int>{};
        };
        hours_ = pick(rule.by_hour, Freq::hourly, start.hour());
        minutes_ = pick(rule.by_minute, Freq::minutely, start.minute());
        seconds_ = pick(rule.by_second, Freq::secondly, start.second());
        // The three lists are sorted, so the nested loops produce ascending times. BYHOUR=9,17
        // with a start at minute 30 and second 0 gives 34200 and 63000.
        if (rule.freq >= Freq::daily) {
            for (int h : hours_)
                for (int m : minutes_)
                    for (int s : seconds_) day_times_.push_back(h * 3600 + m * 60 + s);
        }
        day_filtered_ = !month_.empty() || !r_.by_week_no.empty() || !r_.by_year_day.empty() ||
                        !month_day_.empty() || !by_day_.empty();
        // Week 0 begins on the rule's week start at or before the series start. For a Wednesday
        // (2) and weeks from Sunday (6) the distance is (2 - 6 + 7) % 7 = 3 days. With an interval
        // above 1, this anchor decides which weeks belong to the series.
        week0_ = civil_day(start) - (weekday_index(civil_day(start)) - r_.week_start + 7) % 7;
    }

    // The filters are joined with "and", the values within one filter with "or"; an empty filter
    // lets the day pass. The filters work on the day alone, so the times of day must be checked
    // elsewhere.
    bool day_matches(const civil_day& d) const {
        if (!month_.empty() && !std::binary_search(month_.begin(), month_.end(), d.month()))
            return false;
        if (!r_.by_week_no.empty() && !week_matches(d)) return false;
        if (!r_.by_year_day.empty()) {
            int yd = cctz::get_yearday(d), n = days_in_year(d.year());
            if (std::none_of(r_.by_year_day.begin(), r_.by_year_day.end(),
                             [&](int v) { return v > 0 ? v == yd : n + 1 + v == yd; }))
                return false;
        }
        if (!month_day_.empty()) {
            int md = d.day(), n = days_in_month(d);
            if (std::none_of(month_day_.begin(), month_day_.end(),
                             [&](int v) { return v > 0 ? v == md : n + 1 + v == md; }))
                return false;
        }
        if (!by_day_.empty()) {
            int wd = weekday_index(d);
            // Numbered weekdays are counted within the month for monthly rules and for rules with
            // BYMONTH, otherwise within the year. For plain weekdays the choice makes no
            // difference.
            bool in_month = r_.freq == Freq::monthly || !r_.by_month.empty();
            int index, length;
            if (in_month) {
                index = d.day();
                length = days_in_month(d);
            } else {
                index = cctz::get_yearday(d);
                length = days_in_year(d.year());
            }
            // A day carries two ordinals, one from each end. Day 18 of a month with 30 days is the
            // third of its weekday, 17 / 7 + 1, and the second from the end, -(12 / 7 + 1), so
            // both 3 and -2 match it.
            int nth = (index - 1) / 7 + 1, nth_last = -((length - index) / 7 + 1);
            if (std::none_of(by_day_.begin(), by_day_.end(), [&](const std::pair<int, int>& e) {
                    return e.second == wd &&
                           (e.first == 0 || e.first == nth || e.first == nth_last);
                }))
                return false;
        }
        return true;
    }

    // The days and the times of day (seconds) of period k; candidates are their product.
    void period(std::int64_t k, std::vector<civil_day>& days, std::vector<int>& times) const {
        // The caller reuses both vectors from period to period. A period without candidates leaves
        // at least one of them empty.
        days.clear();
        times.clear();
        // Period k lies k intervals after the one that holds the start; period_start uses the same
        // step, and the two must stay in agreement.
        std::int64_t step = k * r_.interval;
        auto add_days = [&](civil_day first, civil_day end) {
            for (civil_day d = first; d < end; ++d)
                if (day_matches(d)) days.push_back(d);
        };
        switch (r_.freq) {
            case Freq::yearly: {
                cctz::year_t y = start_.year() + step;
                add_days(civil_day(y, 1, 1), civil_day(y + 1, 1, 1));
                times = day_times_;
                return;
            }
            case Freq::monthly: {
                cctz::civil_month m = cctz::civil_month(start_) + step;
                add_days(civil_day(m), civil_day(m + 1));
                times = day_times_;
                return;
            }
            case Freq::weekly: {
                // The first week may hold days before the start. They are returned as well,
                // because BYSETPOS counts positions over the whole period; the listing drops them
                // afterwards.
                civil_day first = week0_ + 7 * step;
                add_days(first, first + 7);
                times = day_times_;
                return;
            }
            case Freq::daily:
                add_days(civil_day(start_) + step, civil_day(start_) + step + 1);
                times = day_times_;
                return;
            default:
                break;
        }
        // Below a day, a period lies within one day, so its own hour, minute and second act as
        // filters where the rule names them, and the finer parts are expanded.
        civil_second begin = period_start(k);
        civil_day d(begin);
        if (!day_matches(d)) return;
        if (!hours_.empty() && !std::binary_search(hours_.begin(), hours_.end(), begin.hour()))
            return;
        if (r_.freq == Freq::hourly) {
            for (int m : minutes_)
                for (int s : seconds_) times.push_back(begin.hour() * 3600 + m * 60 + s);
        } else if (r_.freq == Freq::minutely) {
            if (!minutes_.empty() &&
                !std::binary_search(minutes_.begin(), minutes_.end(), begin.minute()))
                return;
            for (int s : seconds_) times.push_back(begin.hour() * 3600 + begin.minute() * 60 + s);
        } else {
            if (!minutes_.empty() &&
                !std::binary_search(minutes_.begin(), minutes_.end(), begin.minute()))
                return;
            if (!seconds_.empty() &&
                !std::binary_search(seconds_.begin(), seconds_.end(), begin.second()))
                return;
            times.push_back(begin.hour() * 3600 + begin.minute() * 60 + begin.second());
        }
        // The day is added last, so that a period whose time lists turn out empty leaves the days
        // empty too.
        if (!times.empty()) days.push_back(d);
    }

    // The wall-clock start of period k.
    civil_second period_start(std::int64_t k) const {
        // For yearly, monthly and weekly rules this is the start of the whole year, month or week,
        // which may lie before the series start. For hourly and minutely rules it is the full hour
        // or minute.
        std::int64_t step = k * r_.interval;
        switch (r_.freq) {
            case Freq::yearly:
                return civil_second(civil_day(start_.year() + step, 1, 1));
            case Freq::monthly:
                return civil_second(civil_day(cctz::civil_month(start_) + step));
            case Freq::weekly:
                return civil_second(week0_ + 7 * step);
            case Freq::daily:
                return civil_second(civil_day(start_) + step);
            case Freq::hourly:
                return civil_second(cctz::civil_hour(start_) + step);
            case Freq::minutely:
                return civil_second(cctz::civil_minute(start_) + step);
            case Freq::secondly:
                return start_ + step;
        }
        return start_;
    }

    // The last period that starts no later than `t` (0 when t lies before the first).
    std::int64_t period_at_or_before(const civil_second& t) const {
        // Counts calendar units from the unit of the start and divides by the interval. A time
        // five weeks after week 0 with an interval of 2 gives period 2, which starts in week 4.
        std::int64_t units = 0;
        switch (r_.freq) {
            case Freq::yearly:
                units = t.year() - start_.year();
                break;
            case Freq::monthly:
                units = cctz::civil_month(t) - cctz::civil_month(start_);
                break;
            case Freq::weekly: {
                std::int64_t days = civil_day(t) - week0_;
                units = days >= 0 ? days / 7 : -1;
                break;
            }
            case Freq::daily:
                units = civil_day(t) - civil_day(start_);
                break;
            case Freq::hourly:
                units = cctz::civil_hour(t) - cctz::civil_hour(start_);
                break;
            case Freq::minutely:
                units = cctz::civil_minute(t) - cctz::civil_minute(start_);
                break;
            case Freq::secondly:
                units = t - start_;
                break;
        }
        return units <= 0 ? 0 : units / r_.interval;
    }

    // The first period that starts at or after `t`.
    std::int64_t period_at_or_after(const civil_second& t) const {
        // The loop adds at most one: the period found starts at or before t, or is the first one,
        // and its successor already lies behind t.
        std::int64_t k = period_at_or_before(t);
        while (period_start(k) < t) ++k;
        return k;
    }

    // When every period yields the same number of candidates, that number: then a count can be
    // carried over whole periods without listing them.
    std::optional<std::uint64_t> fixed_yield() const {
        // A filter by month, week number, year day or month day lets some periods pass and others
        // not, so the yield varies. Monthly and yearly rules end in the default case below, since
        // their periods differ in length.
        if (!month_.empty() || !r_.by_week_no.empty() || !r_.by_year_day.empty() ||
            !month_day_.empty())
            return std::nullopt;
        std::uint64_t n;
        switch (r_.freq) {
            case Freq::weekly: {
                std::vector<int> days;
                for (const auto& e : by_day_) days.push_back(e.second);
                // BYDAY=MO,MO names one day, so duplicates must not be counted twice.
                // BYDAY=MO,WE,FR with BYHOUR=9,17 yields 3 * 2 = 6 candidates a week.
                n = sorted_unique(days).size() * day_times_.size();
                break;
            }
            case Freq::daily:
                if (!by_day_.empty()) return std::nullopt;
                n = day_times_.size();
                break;
            // An hour filter would leave some hours empty, while minutes and seconds expand alike
            // in every hour. The finer frequencies follow the same pattern: parts at or above the
            // frequency's own unit rule out a fixed yield.
            case Freq::hourly:
                if (!by_day_.empty() || !r_.by_hour.empty()) return std::nullopt;
                n = minutes_.size() * seconds_.size();
                break;
            case Freq::minutely:
                if (!by_day_.empty() || !r_.by_hour.empty() || !r_.by_minute.empty())
                    return std::nullopt;
                n = seconds_.size();
                break;
            case Freq::secondly:
                if (!by_day_.empty() || !r_.by_hour.empty() || !r_.by_minute.empty() ||
                    !r_.by_second.empty())
                    return std::nullopt;
                n = 1;
                break;
            default:
                return std::nullopt;
        }
        if (r_.by_set_pos.empty()) return n;
        std::vector<std::int64_t> picks;
        // Positions outside the period pick nothing, and two that name the same candidate count
        // once. With three candidates, 1 and -3 both give index 0. This must match the way the
        // listing picks, or the carried count would drift.
        for (int p : r_.by_set_pos) {
            std::int64_t i = p > 0 ? p - 1 : static_cast<std::int64_t>(n) + p;
            if (i >= 0 && i < static_cast<std::int64_t>(n)) picks.push_back(i);
        }
        std::sort(picks.begin(), picks.end());
        return std::unique(picks.begin(), picks.end()) - picks.begin();
    }

    // Relies on the same order of Freq as the constructor.
    bool sub_daily() const { return r_.freq < Freq::daily; }
    bool day_filtered() const { return day_filtered_; }
    const std::vector<int>& hours() const { return hours_; }
    const std::vector<int>& minutes() const { return minutes_; }

  private:
    bool week_matches(const civil_day& d) const {
        int wkst = r_.week_start;
        cctz::year_t y = d.year();
        civil_day first = week_one_start(y, wkst);
        // Days around New Year may belong to a week of the neighbouring year. With Monday weeks, 1
        // January 2021 lies before week 1 of 2021, so it is counted from 30 December 2019: 368
        // days later, hence week 53 of 2020.
        if (d < first) {
            --y;
            first = week_one_start(y, wkst);
        } else if (d >= week_one_start(y + 1, wkst)) {
            ++y;
            first = week_one_start(y, wkst);
        }
        int week = static_cast<int>((d - first) / 7) + 1;
        // The number of weeks in that week year, 52 or 53, gives negative numbers their meaning:
        // -1 is the last week.
        int weeks = static_cast<int>((week_one_start(y + 1, wkst) - first) / 7);
        return std::any_of(r_.by_week_no.begin(), r_.by_week_no.end(),
                           [&](int v) { return v > 0 ? v == week : weeks + 1 + v == week; });
    }

    const RecurrenceRule& r_;
    civil_second start_;
    std::vector<std::pair<int, int>> by_day_;
    std::vector<int> month_day_, month_;
    std::vector<int> hours_, minutes_, seconds_, day_times_;
    bool day_filtered_ = false;
    civil_day week0_;
};

}  // namespace

// One unknown name, repeated name or bad value rejects the whole rule. Parts may come in any
// order, so conditions that join several of them are checked after the loop.
std::optional<RecurrenceRule> parse_rrule(std::string_view text, const cctz::time_zone& tz) {
    RecurrenceRule rule;
    bool have_freq = false;
    std::vector<std::string> seen;
    for (auto part : split(text, ';')) {
        if (part.empty()) continue;  // "FREQ=DAILY;" is harmless
        auto eq = part.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string name = upper(part.substr(0, eq));
        // Names and values are matched without regard to case, because both are converted here.
        std::string value = upper(part.substr(eq + 1));
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return std::nullopt;
        seen.push_back(name);
        if (value.empty()) return std::nullopt;
        if (name == "FREQ") {
            static constexpr std::pair<const char*, Freq> freqs[] = {
                {"SECONDLY", Freq::secondly}, {"MINUTELY", Freq::minutely},
                {"HOURLY", Freq::hourly},     {"DAILY", Freq::daily},
                {"WEEKLY", Freq::weekly},     {"MONTHLY", Freq::monthly},
                {"YEARLY", Freq::yearly}};
            auto it = std::find_if(std::begin(freqs), std::end(freqs),
                                   [&](const auto& f) { return value == f.first; });
            if (it == std::end(freqs)) return std::nullopt;
            rule.freq = it->second;
            have_freq = true;
        } else if (name == "INTERVAL") {
            auto n = signed_number(value);
            // The number parser accepts signs, so they are refused here. "+2" is no valid
            // interval.
            if (!n || value[0] == '+' || value[0] == '-' || *n < 1 ||
                *n > std::numeric_limits<std::int32_t>::max())
                return std::nullopt;
            rule.interval = *n;
        } else if (name == "COUNT") {
            // Nineteen digits fit into an unsigned 64-bit number. A count of zero is refused, as
            // the start itself already counts as one instance.
            if (value.size() > 19 || value[0] == '+' || value[0] == '-') return std::nullopt;
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n == 0)
                return std::nullopt;
            rule.count = n;
        } else if (name == "UNTIL") {
            rule.until = parse_until(value, tz);
            if (!rule.until) return std::nullopt;
        } else if (name == "WKST") {
            auto wd = weekday_code(value);
            if (!wd) return std::nullopt;
            rule.week_start = *wd;
        } else if (name == "BYSECOND") {
            if (!number_list(value, 0, 59, false, rule.by_second)) return std::nullopt;
        } else if (name == "BYMINUTE") {
            if (!number_list(value, 0, 59, false, rule.by_minute)) return std::nullopt;
        } else if (name == "BYHOUR") {
            if (!number_list(value, 0, 23, false, rule.by_hour)) return std::nullopt;
        } else if (name == "BYMONTHDAY") {
            if (!number_list(value, 1, 31, true, rule.by_month_day)) return std::nullopt;
        } else if (name == "BYYEARDAY") {
            if (!number_list(value, 1, 366, true, rule.by_year_day)) return std::nullopt;
        } else if (name == "BYWEEKNO") {
            if (!number_list(value, 1, 53, true, rule.by_week_no)) return std::nullopt;
        } else if (name == "BYMONTH") {
            if (!number_list(value, 1, 12, false, rule.by_month)) return std::nullopt;
        } else if (name == "BYSETPOS") {
            if (!number_list(value, 1, 366, true, rule.by_set_pos)) return std::nullopt;
        } else if (name == "BYDAY") {
            for (auto piece : split(value, ',')) {
                if (piece.size() < 2) return std::nullopt;
                // The last two characters are the weekday and what stands before them is the
                // ordinal: "-1FR" gives -1 and 4, while "FR" gives 0 and 4, where 0 means every
                // Friday.
                auto wd = weekday_code(piece.substr(piece.size() - 2));
                if (!wd) return std::nullopt;
                int ordinal = 0;
                if (piece.size() > 2) {
                    auto n = signed_number(piece.substr(0, piece.size() - 2));
                    if (!n || *n == 0 || *n > 53 || *n < -53) return std::nullopt;
                    ordinal = static_cast<int>(*n);
                }
                rule.by_day.push_back({ordinal, *wd});
            }
        } else {
            return std::nullopt;
        }
    }
    // COUNT and UNTIL exclude each other. The listing depends on this, as it does not keep an
    // exact count for rules with UNTIL.
    if (!have_freq || (rule.count && rule.until)) return std::nullopt;
    // Numbered weekdays only have a meaning within a month or a year (RFC 5545, 3.3.10).
    bool ordinals = std::any_of(rule.by_day.begin(), rule.by_day.end(),
                                [](const auto& e) { return e.first != 0; });
    if (ordinals &&
        (rule.freq < Freq::monthly || (rule.freq == Freq::yearly && !rule.by_week_no.empty())))
        return std::nullopt;
    return rule;
}

// Expects the text that build_recurrence_set assembles: a DTSTART line with a zone name and a
// local time, a line break, then the RRULE line. Excluded and extra dates are added to the set
// afterwards.
Result<RecurrenceSet> RecurrenceSet::parse(std::string_view text) {
    auto invalid = [] { return fail("Die Wiederholungsregel ist ungültig."); };
    auto newline = text.find('\n');
    if (newline == std::string_view::npos) return invalid();
    std::string_view first = text.substr(0, newline), second = text.substr(newline + 1);
    constexpr std::string_view dtstart = "DTSTART;TZID=", rrule = "RRULE:";
    if (first.substr(0, dtstart.size()) != dtstart || second.substr(0, rrule.size()) != rrule)
        return invalid();
    first.remove_prefix(dtstart.size());
    // The last colon separates the zone from the time, since the time itself contains none.
    auto colon = first.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    auto zone = zone_by_name(first.substr(0, colon));
    if (!zone || first.substr(0, colon).empty()) return invalid();
    Json start = parse_ical_datetime(first.substr(colon + 1), "", false);
    std::string_view stamp = first.substr(colon + 1);
    // The fixed length of 15 admits a date with a time and no closing Z. The series is kept on the
    // wall clock of its zone, so a UTC start has no place here.
    if (start.is_null() || stamp.size() != 15) return invalid();
    auto value = start["value"].get<std::string>();
    RecurrenceSet set;
    set.zone_ = *std::move(zone);
    set.start_ = civil_second(std::stoi(value.substr(0, 4)), std::stoi(value.substr(5, 2)),
                              std::stoi(value.substr(8, 2)), std::stoi(value.substr(11, 2)),
                              std::stoi(value.substr(14, 2)), std::stoi(value.substr(17, 2)));
    auto rule = parse_rrule(second.substr(rrule.size()), set.zone_.tz);
    if (!rule) return invalid();
    set.rule_ = *std::move(rule);
    return set;
}

// Lists the instances from `from` to `to`, both included, sorted and without duplicates. It walks
// the rule period by period in wall-clock time, turns candidates near the window into instants,
// and adds the extra dates at the end. A limit of zero or a reversed window gives an empty listing
// that is not marked as limited.
InstanceListing RecurrenceSet::list(Instant from, Instant to, std::size_t limit) const {
    InstanceListing out;
    if (limit == 0 || to < from) return out;
    std::vector<Instant> excluded = excluded_;
    // Sorted once for the binary search. The method is const, so it works on a copy.
    std::sort(excluded.begin(), excluded.end());
    auto is_excluded = [&](const Instant& t) {
        return std::binary_search(excluded.begin(), excluded.end(), t);
    };
    std::vector<Instant>& found = out.instances;
    auto in_window = [&](const Instant& t) { return !(t < from) && !(to < t); };

    const cctz::time_zone& tz = zone_.tz;
    auto local_of = [&](const Instant& t) {
        return tz.lookup(cctz::time_point<cctz::seconds>(cctz::seconds(t.seconds))).cs;
    };
    // The walk compares wall-clock times, while the window is made of instants. The margin on both
    // sides keeps candidates near an edge until their instant is known.
    const civil_second from_margin = local_of(from) - kMarginDays * 86400;
    const civil_second to_margin = local_of(to) + kMarginDays * 86400;
    std::optional<civil_second> until_margin;
    if (rule_.until) until_margin = local_of(*rule_.until) + kMarginDays * 86400;

    Iteration it(rule_, start_);
    std::uint64_t count = 0;
    bool ended = false;
    std::optional<civil_second> checkpoint;

    // A local time moved out of a gap can meet or overtake a later one. In a gap of one hour,
    // 02:30 becomes 03:30, which an hourly rule yields as well.
    auto settle = [&] {
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    };
    std::int64_t steps = 0;
    // One candidate of the rule in wall-clock order; false ends the listing.
    auto take = [&](const civil_second& cs) {
        if (++steps > kMaxSteps) {
            out.limited = true;
            return false;
        }
        // The test comes before the increment, so exactly COUNT candidates are accepted, the start
        // among them.
        if (rule_.count && count >= *rule_.count) return false;
        if (cs > to_margin) return false;
        if (cs < from_margin) {
            // Well before the window: it only counts (with UNTIL there is no COUNT, and the
            // period loop stops once UNTIL is passed).
            ++count;
            return true;
        }
        Instant t = place_local_forward(cs, tz);
        if (rule_.until && *rule_.until < t) {
            // A candidate shifted out of a gap may lie past UNTIL while its neighbours do not.
            return !(cs > *until_margin);
        }
        // The count rises before the window and the exclusions are looked at, so an excluded
        // instance still uses up one of COUNT.
        ++count;
        if (in_window(t) && !is_excluded(t)) found.push_back(t);
        // Reaching the limit does not end the listing at once: a candidate close behind may still
        // give an earlier or an equal instant. Once candidates are two days further on, the list
        // is sorted and cleared of duplicates, and the walk goes on if that brought it below the
        // limit.
        if (found.size() >= limit) {
            if (!checkpoint) checkpoint = cs + kMarginDays * 86400;
            if (cs > *checkpoint) {
                settle();
                if (found.size() >= limit) return false;
                checkpoint = cs + kMarginDays * 86400;
            }
        }
        return true;
    };

    // The start is always the first instance and counts towards COUNT (RFC 5545, 3.8.5.3).
    ended = !take(start_);

    std::vector<civil_day> days;
    std::vector<int> times;
    std::int64_t k = 0;
    std::int64_t empty_run = 0;
    const auto fixed = it.fixed_yield();
    // Periods that end well before the window are not listed: without COUNT the listing starts
    // at the last period before it; with COUNT and a fixed yield per period, whole periods
    // after the first are only added to the count (the first may hold candidates before the
    // start and is listed normally).
    std::int64_t jump_target = 0;
    // If the start lies inside the margin or after it, there is nothing to skip and the walk
    // begins at period 0. A rule with COUNT but without a fixed yield also starts there and is
    // counted one by one.
    if (!ended && from_margin > start_) {
        std::int64_t target = it.period_at_or_before(from_margin);
        if (!rule_.count)
            k = target;
        else if (fixed)
            jump_target = target;
    }

    while (!ended) {
        // Period 0 has been listed, so periods 1 to jump_target - 1 can be added in one step. For
        // a daily rule with one time and a target of 1000, the count goes from 1 to 1000 and the
        // walk resumes at period 1000. The product is formed in 128 bits because it may exceed 64.
        if (k == 1 && jump_target > 1) {
            unsigned __int128 added = static_cast<unsigned __int128>(jump_target - 1) * *fixed;
            // The series is used up before the target period, thus well before the window.
            if (count + added >= *rule_.count) break;
            count += static_cast<std::uint64_t>(added);
            k = jump_target;
        }
        if (++steps > kMaxSteps) {
            out.limited = true;
            break;
        }
        civil_second begin = it.period_start(k);
        // Periods start in ascending order, so nothing later can reach the window.
        if (begin > to_margin) break;
        if (rule_.until && begin > *until_margin) break;
        it.period(k, days, times);
        if (days.empty() || times.empty()) {
            if (++empty_run > kMaxEmptyPeriods) {
                out.limited = true;
                break;
            }
            // Sub-daily periods of a day, hour or minute that fails its filter are passed over
            // together.
            if (it.sub_daily()) {
                civil_day d(begin);
                civil_second next;
                // The day filter is tested first because it skips the most: one failed day passes
                // over up to 86400 periods of a SECONDLY rule.
                if (it.day_filtered() && !it.day_matches(d)) {
                    next = civil_second(d + 1);
                } else if (!it.hours().empty() &&
                           !std::binary_search(it.hours().begin(), it.hours().end(),
                                               begin.hour())) {
                    next = civil_second(cctz::civil_hour(begin) + 1);
                } else {
                    next = civil_second(cctz::civil_minute(begin) + 1);
                }
                k = std::max(k + 1, it.period_at_or_after(next));
            } else {
                ++k;
            }
            continue;
        }
        empty_run = 0;
        const std::size_t per_day = times.size();
        const std::uint64_t total = days.size() * per_day;
        // Candidates are numbered day by day in ascending order. With three times a day, number 4
        // is the second time of the second day.
        auto candidate = [&](std::uint64_t i) {
            return civil_second(days[i / per_day]) + times[i % per_day];
        };
        if (!rule_.by_set_pos.empty()) {
            std::vector<std::uint64_t> picks;
            // Positions start at 1 from the front and at -1 from the back: of six candidates, 1
            // picks index 0 and -1 picks index 5. Those outside the period are passed over.
            for (int p : rule_.by_set_pos) {
                std::int64_t i = p > 0 ? p - 1 : static_cast<std::int64_t>(total) + p;
                if (i >= 0 && static_cast<std::uint64_t>(i) < total) picks.push_back(i);
            }
            std::sort(picks.begin(), picks.end());
            picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
            for (auto i : picks) {
                civil_second cs = candidate(i);
                // Candidates before the start are dropped after the picking, so that positions
                // refer to the whole period. The start itself was taken before the loop and must
                // not count twice.
                if (cs <= start_) continue;
                if (!take(cs)) {
                    ended = true;
                    break;
                }
            }
        } else {
            for (std::size_t di = 0; di < days.size() && !ended; ++di) {
                civil_second day_begin(days[di]);
                // Whole days well before the window only count.
                if (civil_day(day_begin) > civil_day(start_) && day_begin + 86400 < from_margin) {
                    if (rule_.count) {
                        // If the count is reached within this day, the last instance lies before
                        // the window and nothing can follow. Without COUNT the day is simply
                        // passed over.
                        if (count + per_day >= *rule_.count) {
                            ended = true;
                            break;
                        }
                        count += per_day;
                    }
                    continue;
                }
                for (std::size_t ti = 0; ti < per_day; ++ti) {
                    civil_second cs = day_begin + times[ti];
                    if (cs <= start_) continue;
                    if (!take(cs)) {
                        ended = true;
                        break;
                    }
                }
            }
        }
        ++k;
    }

    // Extra dates do not count towards COUNT, but an exclusion removes them too. They join before
    // the list is sorted and cut, so that the earliest instances remain, whichever source they
    // come from.
    for (const Instant& t : extra_)
        if (in_window(t) && !is_excluded(t)) found.push_back(t);
    settle();
    // A listing that holds exactly as many instances as the limit is marked as limited as well.
    if (found.size() >= limit) {
        found.resize(limit);
        out.limited = true;
    }
    return out;
}

// Turns a bare end date into the UTC instant of that local day's last second: 20240105 in a zone
// one hour ahead of UTC becomes UNTIL=20240105T225959Z. Other parts come back unchanged, among
// them an UNTIL that already has a time.
Result<std::string> convert_rule_until(std::string_view part, const CalendarZone& zone) {
    if (part.size() != 14 || part.substr(0, 6) != "UNTIL=") return std::string(part);
    std::string_view d = part.substr(6);
    if (!std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string(part);
    int y = (d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0');
    int mo = (d[4] - '0') * 10 + (d[5] - '0');
    int da = (d[6] - '0') * 10 + (d[7] - '0');
    civil_second cs(y, mo, da, 23, 59, 59);
    // The civil time has already normalised impossible dates, so a month or day that differs from
    // the input shows one.
    if (mo < 1 || mo > 12 || da < 1 || cs.month() != mo || cs.day() != da)
        return fail("Ungültiges Serien-Enddatum.");
    auto lookup = zone.tz.lookup(cs);
    cctz::time_point<cctz::seconds> chosen;
    switch (lookup.kind) {
        case cctz::time_zone::civil_lookup::UNIQUE:
            chosen = lookup.pre;
            break;
        case cctz::time_zone::civil_lookup::REPEATED:
            chosen = lookup.post;  // the later of the two instants
            break;
        case cctz::time_zone::civil_lookup::SKIPPED:
            // A day whose last second is skipped by a clock change has no clear end and is
            // refused.
            return fail("Ungültiges Serien-Enddatum.");
    }
    civil_second utc = kEpoch + chosen.time_since_epoch().count();
    return "UNTIL=" + format_civil(utc, "%Y%m%dT%H%M%SZ");
}

// Gives an empty optional when the event has neither a rule nor extra or excluded dates; the
// caller then uses the start alone. Otherwise it writes the start and the rule as text, has
// RecurrenceSet::parse read it, and adds the dates.
Result<std::optional<RecurrenceSet>> build_recurrence_set(const Json& event) {
    using detail::member;
    const Json& rrule = member(event, "rrule");
    std::string_view rule;
    if (rrule.is_string()) rule = rrule.get_ref<const std::string&>();
    if (!rule.empty()) {
        if (rule.size() > kMaxRuleBytes) return fail("Ungültige Wiederholungsregel.");
        for (std::size_t i = 0; i < rule.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(rule[i]);
            // U+007F, and U+0080 to U+009F (UTF-8 C2 80 .. C2 9F)
            bool c1 = c == 0xC2 && i + 1 < rule.size() &&
                      static_cast<unsigned char>(rule[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(rule[i + 1]) <= 0x9F;
            // Line breaks are among the refused characters. This matters because the rule is
            // placed into a text whose lines are split at a line break.
            if (c < 0x20 || c == 0x7F || c1) return fail("Ungültige Wiederholungsregel.");
        }
    } else {
        auto non_empty_array = [&](const char* key) {
            const Json& v = member(event, key);
            return v.is_array() && !v.empty();
        };
        if (!non_empty_array("rdates") && !non_empty_array("exdates"))
            return std::optional<RecurrenceSet>();
    }
    auto zone = QUILL_TRY(event_zone(event));
    auto start = QUILL_TRY(parse_local_time(detail::text_or_empty(member(event, "start")), zone));
    std::string rule_text;
    if (!rule.empty()) {
        bool first = true;
        for (auto part : split(rule, ';')) {
            if (!first) rule_text += ';';
            first = false;
            rule_text += QUILL_TRY(convert_rule_until(part, zone));
        }
    } else {
        // Dates without a rule still need a set. This rule yields the start and nothing more;
        // exdates may remove it and rdates add to it.
        rule_text = "FREQ=DAILY;COUNT=1";
    }
    // The start is written as local time without an offset, in the 15 characters that the parser
    // requires, so the series follows the zone's wall clock.
    std::string text = "DTSTART;TZID=" + zone.name + ":" +
                       format_civil(start.local(), "%Y%m%dT%H%M%S") + "\nRRULE:" + rule_text;
    auto set = QUILL_TRY(RecurrenceSet::parse(text));
    for (const char* key : {"exdates", "rdates"}) {
        const Json& list = member(event, key);
        if (!list.is_array()) continue;
        if (list.size() > kMaxDateList) return fail("Zu viele Serienausnahmen.");
        for (const Json& element : list) {
            if (!element.is_string()) return fail("Ungültige Serienausnahme.");
            auto time = QUILL_TRY(parse_local_time(element.get_ref<const std::string&>(), zone));
            // The first letter tells the two keys apart: "exdates" excludes, "rdates" adds.
            if (key[0] == 'e')
                set.add_excluded(time);
            else
                set.add_extra(time);
        }
    }
    return std::optional<RecurrenceSet>(std::move(set));
}

}  // namespace quill::calendar
