// Turning text of a declared (or undeclared) character set into valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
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

// ---- The WHATWG encodings (Encoding Standard), for texts of calendar and Outlook data ----
//
// These follow the web's rules, not the mail display's: decode_to_utf8 above keeps its own
// fallbacks, and nothing here changes how a message is shown.

// The encoding a WHATWG label names, by its canonical name ("windows-1252", "UTF-16LE",
// "replacement", ...); nothing for an unknown label. ASCII white space around the label is
// ignored and ASCII case does not count.
std::optional<std::string_view> whatwg_encoding(std::string_view label);

// The WHATWG encoding for a Windows code page number; nothing for a page outside the table.
std::optional<std::string_view> code_page_encoding(std::uint16_t code_page);

// Decodes bytes in a WHATWG encoding given by its canonical name; malformed or unmapped input
// becomes U+FFFD. No byte-order mark is looked for or removed. An unknown name decodes as
// windows-1252.
std::string decode_whatwg(std::string_view bytes, std::string_view encoding);

}  // namespace quill::platform::text
