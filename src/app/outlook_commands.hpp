// The Microsoft sign-in commands outlook_begin, outlook_poll and outlook_cancel.
#pragma once

#include "app/app_dispatch.hpp"
#include "mail/outlook_auth.hpp"

namespace quill::outlook_commands {

// Fills the slots of outlook_begin, outlook_poll and outlook_cancel.
void register_outlook_commands(app::CommandBodies& bodies, outlook_auth::OutlookSeams seams = {});

}  // namespace quill::outlook_commands
