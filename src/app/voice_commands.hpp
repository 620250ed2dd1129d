// dictate: the interface's voice typing. This desktop has no system voice typing that a key
// press opens, so the command always fails with its sentence.
#pragma once

#include <string_view>

#include "app/app_dispatch.hpp"

namespace quill::voice_commands {

inline constexpr std::string_view kNotAvailable =
    "Spracheingabe ist auf diesem Desktop nicht verfügbar.";

app::Outcome dictate();

void register_voice_commands(app::CommandBodies& bodies);

}  // namespace quill::voice_commands
