// Small lookups in the JSON values that the invitation actions work on: the chosen calendar, a
// target by its id, an address among an invitation's people. They change nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quill::invitation_lookups {

// The calendar to use: `calendar_id` (the payload's non-empty "calendarId") when given, else the
// target list's "selectedId" when it is a JSON string (an empty one too); none otherwise.
std::optional<std::string> get_selected_id(const std::optional<std::string>& calendar_id,
                                           const nlohmann::json& targets);

// A position in a list of JSON values; a value that is not an array holds nothing.
struct ListCursor {
    const nlohmann::json& list;
    std::size_t next = 0;
};

// The first element from the cursor on that is an object whose "id" is a string equal to `id`
// byte for byte (the number 7 is not "7"); nullptr when the list ends first. The cursor moves
// behind the element found, or to the end.
const nlohmann::json* find_by_id(ListCursor& cursor, std::string_view id);

// Whether an object of the list has an "address" string of the same byte length as `address`
// and equal to it with ASCII letters compared without case; no trimming, no "mailto:".
bool contains_address(std::string_view address, const nlohmann::json& list);

}  // namespace quill::invitation_lookups
