// The commands `calendar_load` and `calendar_save`: the whole local calendar file, read and
// written on the main thread with the registered state.
#pragma once

#include "app/app_dispatch.hpp"

namespace quill::calendar_commands {

void register_calendar_commands(app::CommandBodies& bodies);

}  // namespace quill::calendar_commands
