// The device-unlock commands of the interface that is shared with the mobile build. The desktop
// has no device unlock: the status says so and the other two always fail, storing nothing.
#pragma once

#include <string_view>

#include "app/lib_dispatch.hpp"

namespace quill::unlock_plugin {

namespace sentences {
inline constexpr std::string_view unknown_method = "Unbekannte Entsperrmethode.";
inline constexpr std::string_view unlock_first = "Bitte zuerst die App entsperren.";
inline constexpr std::string_view android_only = "Diese Entsperrmethode ist auf Android verfügbar.";
}  // namespace sentences

// {"mode": "password", "supported": false}.
lib::Outcome device_unlock_status();
// Checks the method, then whether a profile is unlocked, then fails.
lib::Outcome device_unlock_set(const lib::AppState& state, const lib::DeviceUnlockSetArgs& args);
// Always fails.
lib::Outcome device_unlock(const lib::AppState& state);

void register_unlock_commands(lib::CommandBodies& bodies);

}  // namespace quill::unlock_plugin
