// Conversation threading: the message keys that tie the messages of one exchange together, and
// the search for the other messages of an exchange across the account's folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/imap/session.hpp"
#include "platform/result.hpp"

namespace quill::conversation {

// The most keys taken from one header value.
inline constexpr std::size_t kMaxKeysPerValue = 128;

// The message keys ("<" identifier ">") in a Message-ID, In-Reply-To or References value, in
// order of first appearance, without repeats, at most kMaxKeysPerValue. An identifier counts
// only when it is closed before the next "<", is 1 to 998 bytes long, holds an "@" and consists
// of printable ASCII other than the double quote, "<", ">" and the backslash.
std::vector<std::string> normalize_message_id(std::string_view value);

// The keys of a message record: its messageId, its inReplyTo and each string of its references.
// Members of another type are ignored.
std::set<std::string> thread_keys(const nlohmann::json& record);

// Header-only message records (preview form, empty body) of these UIDs of the examined folder.
// Messages the server answers without a UID or a header part are left out. A failing FETCH:
// "Der Verlauf konnte nicht geladen werden.".
Result<std::vector<nlohmann::json>> fetch_thread_headers(platform::imap::Session& session,
                                                         const std::vector<std::uint32_t>& uids,
                                                         std::uint32_t validity,
                                                         std::string_view folder);

// The limits of one conversation request.
struct ThreadLimits {
    std::size_t folders = 40;
    std::size_t keys = 128;
    std::size_t uids_per_search = 101;
    std::size_t searches = 128;
    std::size_t messages = 100;
    std::chrono::milliseconds budget{15000};
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The `thread` operation: {"messages": [records, oldest first], "partial": bool} for the message
// with that id in that folder. Failures before the search begins end the request with their
// sentence; later ones only mark the answer partial.
Result<nlohmann::json> assemble_conversation(platform::imap::Session& session,
                                             std::string_view folder, std::string_view id,
                                             const ThreadLimits& limits = {},
                                             const Clock& clock = std::chrono::steady_clock::now);

}  // namespace quill::conversation
