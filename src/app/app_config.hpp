// The application's configuration, fixed at build time: identity, the one window, the content
// security policy and the embedded page files.
#pragma once

#include <string>
#include <string_view>

#include "platform/desk/desk.hpp"
#include "platform/version.hpp"

namespace quill::app_config {

inline constexpr std::string_view kProductName = "Quillmarch";
inline constexpr std::string_view kVersion = platform::kAppVersion;
// Names the per-user data folder and the single-instance name on the session bus.
inline constexpr std::string_view kIdentifier = "app.quillmarch.desktop";
inline constexpr std::string_view kMainWindow = "main";

// The policy of every HTML document, directive by directive. Its connect-src names the origin
// through which the page reaches the commands when that is a network origin (the page tests'
// host); the program's own bridge is a script message channel, not a connection, so without a
// channel the page may connect nowhere.
std::string content_security_policy(std::string_view command_channel = {});

// Generated at build time from dist/ and icons/.
platform::desk::EmbeddedTable dist_files();
platform::desk::EmbeddedTable icon_files();

// Builds the configuration; done once, on the start-up thread.
platform::desk::Context generated_context();

}  // namespace quill::app_config
