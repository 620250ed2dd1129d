// The writing assistant: the AI feature switch that every AI request asks first, the server
// settings (the address rules, the check of a whole configuration, the normalisation before
// storing, where a stored key is reused only for the same server, and the settings as the
// interface sees them), and the one request to the user's OpenAI-compatible server.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http.hpp"
#include "platform/result.hpp"
#include "platform/runtime/area_lock.hpp"
#include "platform/text/url.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::ai {

inline constexpr std::string_view default_model = "gpt-5-mini";

// ---- The AI feature switch ----------------------------------------------------------------------

// {"enabled","managed","managedExamples","openai","ridgeNote"} from the unlocked profile, or
// {"enabled":false,"openai":false,"ridgeNote":false} while the app store is locked. Takes the
// store lock while it builds the object; the caller must not hold it.
Result<nlohmann::json> read_ai_preferences(platform::AreaLock<app::StoreSlot>& store);

// Succeeds only while AI features are on; a locked app store counts as off
// ("KI-Funktionen sind ausgeschaltet."). Takes and releases the store lock.
Result<void> require_ai_enabled(const app::AppState& state);

// ---- Server settings ----------------------------------------------------------------------------

Result<platform::text::Url> validate_ai_base_url(std::string_view entered);

// The path without its trailing "/" characters ends with one of the texts.
bool has_path_suffix(const platform::text::Url& url, const std::vector<std::string_view>& suffixes);

Result<void> validate_ai_config(const records::AiConfig& config);

Result<records::AiConfig> save_ai_config(records::AiConfig config,
                                         const std::optional<records::AiConfig>& stored);

// Checks the settings with `save_ai_config` and stores them as the profile's `ai`, copy-on-write.
Result<nlohmann::json> store_save_ai_config(const app::AppState& state, records::AiConfig config);

// Never carries the key.
nlohmann::json ai_status_report(const std::optional<records::AiConfig>& stored);

// Local for the purpose of plain HTTP: localhost, 10/8, 127/8, 172.16/12, 192.168/16, ::1,
// fc00::/7.
bool is_local_host(const platform::text::Url& url);

// ---- The assistant request ----------------------------------------------------------------------

// Test seams of the request; the shipped program sets none.
struct AiSeams {
    std::optional<std::string> ca_file;  // the only trusted root instead of the system's
    std::optional<platform::net::HttpConnectTo> connect_to;
};

// One request of the mode "summary", "reply" or "revise" about the message (any JSON value), sent
// once to the server of the settings. The generated text, untrimmed. Reads no state and holds no
// lock: the AI switch and the presence of settings are the caller's tests.
Result<std::string> run_ai_request(const records::AiConfig& config, std::string_view mode,
                                   const nlohmann::json& message, std::string_view draft,
                                   std::string_view instruction, const AiSeams& seams = {});

// The text of a parsed chat-completions answer.
Result<std::string> parse_chat_completion(const nlohmann::json& answer);
// The output texts of a parsed responses answer, joined by line feeds.
Result<std::string> parse_responses_output(const nlohmann::json& answer);

}  // namespace quill::ai
