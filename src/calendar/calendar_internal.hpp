// Helpers shared by the calendar's source files; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "calendar/calendar.hpp"

namespace quill::calendar::detail {

// The stored form "%Y-%m-%dT%H:%M" with every field in range, the whole text.
bool is_stored_form(std::string_view text);
// Whole seconds and nanoseconds of b - a.
struct Span {
    std::int64_t seconds;
    std::int32_t nanos;  // 0 .. 999999999
    auto operator<=>(const Span&) const = default;
};
Span span_between(Instant a, Instant b);
Instant add_seconds(Instant t, std::int64_t seconds);
Instant add_span(Instant t, Span span);

// Member lookups that treat a missing member as null.
const Json& member(const Json& object, const char* key);
inline bool is_true(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}
inline std::string_view text_or_empty(const Json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                             : std::string_view();
}
// A JSON integer (signed or unsigned) that is not negative.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// A title's limit in bytes; a title must also hold more than white space.
inline constexpr std::size_t kMaxTitleBytes = 1000;
// Whether the text holds something besides Unicode white space.
bool has_visible_text(std::string_view text);

// Compact JSON text that never throws on text that is not UTF-8.
std::string compact(const Json& value);

}  // namespace quill::calendar::detail
