// The store update operations of the profile, each one copy-on-write through
// `app_store::update_store`, and the payload readers of their operations.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "profile/app_store.hpp"
#include "profile/records.hpp"

namespace quill::store_updates {

using app::AppState;
using Json = nlohmann::json;

// Each reader fails with "Ungültiges Feld: <name>" (no full stop) whatever was wrong; a payload
// that is not an object counts as every member being null.
Result<std::vector<std::string>> read_payload_strings(const Json& payload, std::string_view name);
Result<std::string> read_payload_string(const Json& payload, std::string_view name);
Result<bool> read_payload_enabled(const Json& payload);
Result<ridgenote::Config> read_payload_kb_config(const Json& payload);
Result<records::AccountConfig> read_payload_account_config(const Json& payload);
Result<records::AiConfig> read_payload_ai_config(const Json& payload);

Result<Json> store_set_managed_ai(const AppState& state, const Json& payload);
Result<Json> store_set_ai_enabled(const AppState& state, const Json& payload);
// The saved account's summary.
Result<Json> store_save_account(const AppState& state, records::AccountConfig account);
Result<Json> store_add_ai_example(const AppState& state, std::string text);
Result<void> store_update_account_tokens(const AppState& state, std::string_view email,
                                         std::string_view used_refresh_token,
                                         const records::Tokens& tokens);
Result<void> store_add_calendar_source(const AppState& state, records::Source source);
Result<void> store_change_calendar_source(const AppState& state, std::string_view id,
                                          std::string name);
Result<void> store_update_calendars(const AppState& state, std::string_view id);

}  // namespace quill::store_updates
