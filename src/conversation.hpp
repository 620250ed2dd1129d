// Conversation threading: the message keys that tie the messages of one exchange together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quill::conversation {

// The most keys taken from one header value.
inline constexpr std::size_t kMaxKeysPerValue = 128;

// The message keys ("<" identifier ">") in a Message-ID, In-Reply-To or References value, in
// order of first appearance, without repeats, at most kMaxKeysPerValue. An identifier counts
// only when it is closed before the next "<", is 1 to 998 bytes long, holds an "@" and consists
// of printable ASCII other than the double quote, "<", ">" and the backslash.
std::vector<std::string> normalize_message_id(std::string_view value);

}  // namespace quill::conversation
