// The cloud account's commands: cloud_status on the main thread, and cloud_calendar_preferences,
// cloud_login, cloud_logout, cloud_managed_ai, cloud_recover, cloud_security, cloud_sync,
// cloud_team and cloud_touch as one blocking job each.
#pragma once

#include "app/app_dispatch.hpp"
#include "cloud/cloud.hpp"

namespace quill::cloud_commands {

// Fills the slots; every request of these commands uses `seams`.
void register_cloud_commands(app::CommandBodies& bodies, cloud::CloudSeams seams = {});

}  // namespace quill::cloud_commands
