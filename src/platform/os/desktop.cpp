#include "platform/os/desktop.hpp"

#include <gio/gio.h>

#include <system_error>

namespace quill::platform::os {

std::optional<std::filesystem::path> program_path() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A program file replaced while running reads as "<path> (deleted)": no usable path.
    if (ec || path.empty() || !path.is_absolute() || !std::filesystem::is_regular_file(path, ec) ||
        ec)
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> user_config_dir() {
    const gchar* dir = g_get_user_config_dir();
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

Result<void> open_with_default_handler(const std::string& uri) {
    if (uri.empty() || uri.find('\0') != std::string::npos)
        return fail("Die Adresse kann nicht geöffnet werden.");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        // GLib's message is English and may name local paths: the caller gives its own sentence.
        g_clear_error(&error);
        return fail("Die Adresse konnte nicht geöffnet werden.");
    }
    return {};
}

}  // namespace quill::platform::os
