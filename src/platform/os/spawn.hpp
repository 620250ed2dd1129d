// Starting another program as a process of its own.
#pragma once

#include <filesystem>

namespace quill::platform::os {

// Starts the file directly (no shell, no search of PATH) with no arguments beyond its own name; it
// inherits the environment, the working folder and the standard handles. Does not wait for it and
// keeps no hold on it. False when the process could not be started.
bool start_detached(const std::filesystem::path& file);

}  // namespace quill::platform::os
