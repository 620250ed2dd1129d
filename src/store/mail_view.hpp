// The saved mail view: where each device was in the mail list (account, folder, search, filters,
// page, scroll), kept per device id in the encrypted view-state store of this device.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "profile/app_state.hpp"

namespace quill::mail_view {

using Json = nlohmann::json;

// The core operation "mail_view". A payload with a member `view` saves that view (normalised to
// the nine members) for its `deviceId`; one without loads. The answer is the device's saved view,
// or null when it never saved one. Takes the mail-store lock, and the store lock inside it only
// while the store is opened.
Result<Json> parse_saved_view(const app::AppState& state, const Json& payload);

}  // namespace quill::mail_view
