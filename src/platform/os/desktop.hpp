// The desktop session as the commands meet it: where the user's configuration lives, which
// program file is running, and the default handler that opens an address (GLib and GIO, no GTK).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace quill::platform::os {

// The full path of the running program file; nothing when it cannot be read or no longer
// names a file.
std::optional<std::filesystem::path> program_path();

// The user's configuration folder by the XDG rules ($XDG_CONFIG_HOME, else ~/.config) as GLib
// gives it. GLib reads the environment once per process.
std::optional<std::filesystem::path> user_config_dir();

// Hands the address to the desktop's default application for its scheme, started directly
// (no shell), without waiting for it. Fails when no handler can be found or started.
Result<void> open_with_default_handler(const std::string& uri);

}  // namespace quill::platform::os
