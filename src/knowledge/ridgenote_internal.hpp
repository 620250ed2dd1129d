// Pieces of the Ridgenote client shared by its source files and reached by its tests; other
// modules use ridgenote.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knowledge/ridgenote.hpp"

namespace quill::ridgenote::detail {

// codec::dump of the value, or none when dump would have to alter it: a name or string that is
// not UTF-8 (dump writes U+FFFD), a number that is not finite (dump writes null), a binary value.
std::optional<std::string> canonical_json(const Json& value);

// The caller's body as it may be sent: the refusal of knowledge uploads and the two forced
// members while knowledge transfer is not allowed; the body itself is never changed.
Result<std::optional<Json>> knowledge_guard(const Config& config, std::string_view path,
                                            const std::optional<Json>& body);

// Seconds from a Retry-After value in the delay-seconds form, 2 to 60; 2 when absent or unusable.
std::uint32_t retry_delay(const std::string* header);

// The sentence of a status outside 200 to 299.
std::string status_sentence(long status);

// An HTTP method token (RFC 9110 tchar, at least one).
bool is_http_token(std::string_view text);

// Unicode scalar values in UTF-8 text (a stray byte counts as one).
std::size_t scalar_count(std::string_view text);

}  // namespace quill::ridgenote::detail
