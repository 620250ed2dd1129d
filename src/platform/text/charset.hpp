// Turning text of a declared (or undeclared) character set into valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quill::platform::text {

// Converts bytes in the named character set to UTF-8; malformed sequences become U+FFFD.
// Labels that every mail program reads as Windows-1252 (us-ascii, iso-8859-1 and their aliases)
// are read so. An empty or unknown label: the bytes as UTF-8 when they are valid UTF-8,
// otherwise as Windows-1252.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

// The text itself when it is valid UTF-8; otherwise every malformed sequence replaced by
// U+FFFD.
std::string valid_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Full Unicode lower case ("ENTWÜRFE" too), language-independent; bytes that are not UTF-8
// become U+FFFD.
std::string lower_case(std::string_view text);

}  // namespace quill::platform::text
