// The device-unlock commands of the interface that is shared with the mobile build. The desktop
// has no device unlock: the status says so and the other two always fail, storing nothing.
#pragma once

#include <string_view>

#include "app/app_dispatch.hpp"

namespace quill::unlock_commands {

namespace sentences {
inline constexpr std::string_view unknown_method = "Unbekannte Entsperrmethode.";
inline constexpr std::string_view unlock_first = "Bitte zuerst die App entsperren.";
inline constexpr std::string_view android_only = "Diese Entsperrmethode ist auf Android verfügbar.";
}  // namespace sentences

// {"mode": "password", "supported": false}.
app::Outcome device_unlock_status();
// Checks the method, then whether a profile is unlocked, then fails.
app::Outcome device_unlock_set(const app::AppState& state, const app::DeviceUnlockSetArgs& args);
// Always fails.
app::Outcome device_unlock(const app::AppState& state);

void register_unlock_commands(app::CommandBodies& bodies);

}  // namespace quill::unlock_commands
