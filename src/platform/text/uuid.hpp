// UUIDs: random version-4 ids and the four textual forms that are accepted on reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::platform::text {

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4();

// The 16 bytes of a UUID written as 32 hexadecimal digits, as 8-4-4-4-12 groups with hyphens, as
// that form in braces, or after "urn:uuid:"; digits in either case; version bits not checked.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);

inline bool is_uuid(std::string_view text) {
    return parse_uuid(text).has_value();
}

}  // namespace quill::platform::text
