// dictate: the interface's voice typing. This desktop has no system voice typing that a key
// press opens, so the command always fails with its sentence.
#pragma once

#include <string_view>

#include "app/lib_dispatch.hpp"

namespace quill::voice {

inline constexpr std::string_view kNotAvailable =
    "Spracheingabe ist auf diesem Desktop nicht verfügbar.";

lib::Outcome dictate();

void register_voice_commands(lib::CommandBodies& bodies);

}  // namespace quill::voice
