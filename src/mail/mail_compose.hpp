// The MIME message of the composer's "send" and "draft" payloads, built with GMime within the
// limits of one message: the text, the formatted text, up to 20 attachments of 18 MB together,
// 25 MB in all. Every limit is checked before anything goes to a server or a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "profile/records.hpp"

namespace quill::mail {

inline constexpr std::size_t max_text_bytes = 500'000;
inline constexpr std::size_t max_html_bytes = 2'000'000;
inline constexpr std::size_t max_attachments = 20;
inline constexpr std::size_t max_attachment_name_bytes = 255;
inline constexpr std::size_t max_base64_characters = 27'000'000;
inline constexpr std::size_t max_attachment_bytes = 18'000'000;
inline constexpr std::size_t max_message_bytes = 25'000'000;

struct BuiltMessage {
    std::string bytes;  // the formatted message, CR LF line ends; sent, appended and copied as is
    std::string sender;
    std::vector<std::string> recipients;  // every To, then every Cc address
};

// Builds the message of a payload; `draft` lets it go without recipients. The failures are the
// sentences the user sees.
Result<BuiltMessage> build_message(const records::AccountConfig& account,
                                   const nlohmann::json& payload, bool draft);

// A MIME media type "type/subtype" with optional "; name=value" parameters (tokens or quoted
// strings), as an attachment's contentType must be.
struct MediaType {
    std::string type;
    std::string subtype;
    std::vector<std::pair<std::string, std::string>> parameters;
};
Result<MediaType> parse_media_type(std::string_view text);

}  // namespace quill::mail
