// autostart: whether the program starts with the user's desktop session. The one source of truth
// is an XDG autostart entry in the user's autostart folder (the counterpart of the Run value
// "Corvalis"): it exists or not, and it starts the program with "--background". Main thread, file
// work only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_dispatch.hpp"
#include "profile/files.hpp"

namespace quill::app {

inline constexpr std::string_view autostart_entry_name = "Corvalis.desktop";

namespace autostart_sentences {
inline constexpr std::string_view no_program_path = "Programmpfad nicht verfügbar.";
inline constexpr std::string_view not_entered = "Autostart konnte nicht eingerichtet werden.";
inline constexpr std::string_view not_changed = "Autostart konnte nicht geändert werden.";
}  // namespace autostart_sentences

// Where the entry lives and which program it starts. Empty answers mean "cannot be determined".
struct AutostartPlace {
    std::function<std::optional<std::filesystem::path>()> autostart_dir;
    std::function<std::optional<std::filesystem::path>()> program_path;
    files::FileSystem* fs = nullptr;  // nullptr: the real file calls
};

// The user's autostart folder (GLib's configuration folder + "autostart") and the running
// program file.
AutostartPlace desktop_autostart_place();

// One argument of an Exec line, quoted by the Desktop Entry rules: inside double quotes, with
// `"`, `` ` ``, "$" and "\" escaped by a backslash and "%" doubled, so that it stays one argument
// and expands no field code.
std::string desktop_exec_argument(std::string_view argument);

// The entry's text: the program quoted, then " --background". Nothing when the path is no UTF-8
// (a desktop entry cannot hold it).
std::optional<std::string> autostart_entry(const std::filesystem::path& program);

// The command: report, enter (true) or remove (false), then report.
// {"enabled": whether the entry exists, "supported": true}.
Outcome run_autostart(const AutostartArgs& args, const AutostartPlace& place);

void register_autostart(CommandBodies& bodies, AutostartPlace place = desktop_autostart_place());

}  // namespace quill::app
