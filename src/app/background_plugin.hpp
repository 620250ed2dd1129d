// The background commands of the interface: the badge, the background key that keeps
// background-key.dat in step with `backgroundEnabled`, and the fixed answers of the desktop.
#pragma once

#include <string_view>

#include "app/lib_dispatch.hpp"
#include "platform/result.hpp"

namespace quill::background_plugin {

using lib::AppState;
using lib::Outcome;

inline constexpr std::string_view kInvalidMailbox = "Ungültiges Postfach für die Benachrichtigung.";

// {"supported": false} while background fetch is on, else {"enabled": false}; checks the id only.
Outcome background_badge(const AppState& state, const lib::BackgroundBadgeArgs& args);

// Keeps background-key.dat in step with `backgroundEnabled`: writes the sealed app password of
// the unlocked store while background fetch is on, removes the key file and its backup while it
// is off. {"enabled": backgroundEnabled}.
Outcome background_configure(const AppState& state);

// Fills the five background command slots.
void register_background_commands(lib::CommandBodies& bodies);

}  // namespace quill::background_plugin
