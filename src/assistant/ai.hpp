// The writing assistant's server settings: the address rules, the check of a whole configuration,
// the normalisation before storing (a stored key is reused only for the same server), and the
// settings as the interface sees them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/text/url.hpp"
#include "profile/lib_state.hpp"
#include "profile/records.hpp"

namespace quill::ai {

inline constexpr std::string_view default_model = "gpt-5-mini";

Result<platform::text::Url> validate_ai_base_url(std::string_view entered);

// The path without its trailing "/" characters ends with one of the texts.
bool has_path_suffix(const platform::text::Url& url, const std::vector<std::string_view>& suffixes);

Result<void> validate_ai_config(const records::AiConfig& config);

Result<records::AiConfig> save_ai_config(records::AiConfig config,
                                         const std::optional<records::AiConfig>& stored);

// Checks the settings with `save_ai_config` and stores them as the profile's `ai`, copy-on-write.
Result<nlohmann::json> store_save_ai_config(const lib::AppState& state, records::AiConfig config);

// Never carries the key.
nlohmann::json ai_status_report(const std::optional<records::AiConfig>& stored);

// Local for the purpose of plain HTTP: localhost, 10/8, 127/8, 172.16/12, 192.168/16, ::1,
// fc00::/7.
bool is_local_host(const platform::text::Url& url);

}  // namespace quill::ai
