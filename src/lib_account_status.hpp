// account_status: whether a profile is stored on this device, whether it is locked, whether an AI
// server is set up, and which account is active. The interface asks it at start and before it
// opens its settings; a locked or missing profile is an answer, not a failure.
#pragma once

#include "lib_dispatch.hpp"

namespace quill::lib {

// {"configured", "locked", "aiConfigured", "account"}, read under the store lock so that the
// files and the lock state belong to one moment.
Outcome account_status(const AppState& state);

void register_account_status(CommandBodies& bodies);

}  // namespace quill::lib
