// Reading a message: raw message bytes become the message record that the interface shows,
// the store keeps and the internal mail users read, and single attachments are taken out.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;

namespace quill::mail {

// The preview form is for lists and conversations; the full form for an opened message.
enum class MessageForm { preview, full };

inline constexpr std::size_t kPreviewBodyChars = 250;  // Unicode scalar values
inline constexpr std::size_t kHtmlTextWidth = 100;     // columns of text rendered from HTML

// The message record of raw message bytes. `id` and `folder` are the caller's and are written
// unchanged; `read` and `starred` are the message's flags. Never fails: bytes without a readable
// header block are a message without header fields whose text is the whole; bytes that make no
// message at all give a record with the fallbacks of missing fields and an empty body. Problems
// of single parts give empty texts, no HTML or size 0.
Result<nlohmann::json> message_to_json(std::string_view raw, std::string_view id,
                                       std::string_view folder, bool read, bool starred,
                                       MessageForm form);

// The "index" member of an attachment request: a JSON integer of 0 or more. Checked before the
// message is fetched.
Result<std::size_t> attachment_index(const nlohmann::json& payload);

// The attachment answer {"base64", "contentType"} for the attachment at `index`, counted as the
// "attachments" array of the full record counts.
Result<nlohmann::json> attachment_answer(std::string_view raw, std::size_t index);

// MIME helpers over GMime's tree.

// A part with the disposition "attachment", a "filename" disposition parameter or a "name"
// Content-Type parameter, and every enclosed message (message/rfc822).
bool is_attachment_part(GMimeObject* part);

// The attachment parts, depth first; an attachment part is not looked into.
std::vector<GMimeObject*> collect_attachment_parts(GMimeMessage* message);

// The HTML body, decoded to UTF-8; nothing when the part holds none.
std::optional<std::string> find_html_body(GMimeObject* part);

// The plain text of a part, possibly empty: text/plain parts, else text rendered from HTML.
std::string find_plain_text(GMimeObject* part);

// The root of a multipart/related part: the subpart whose Content-ID equals the "start"
// parameter byte for byte, else the first subpart; nothing without subparts.
GMimeObject* related_start_part(GMimeObject* part);

// The decoded text of a text part (transfer encoding removed, charset converted to UTF-8);
// nothing when it has no content.
std::optional<std::string> decoded_text(GMimeObject* part);

// The record's "date": an RFC 2822 date-time written as RFC 3339 with the header's own offset;
// nothing when it cannot be read.
std::optional<std::string> rfc2822_to_rfc3339(std::string_view value);

// The current time as RFC 3339 in UTC with a fraction of a second, for messages without a
// readable date.
std::string now_rfc3339();

}  // namespace quill::mail
