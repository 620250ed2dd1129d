/*
 * Turns the start with the desktop session on and off by writing or deleting one desktop entry,
 * and reports whether that entry is there. run_autostart makes the change first, if one is asked
 * for, and then looks at the file system again, so the answer tells what is on disk and not what
 * was requested. The folder and the program come from the callbacks of an AutostartPlace, which
 * run anew for each request; nothing is remembered between calls. The entry's text passes through
 * two layers of escaping, first the Exec quoting and then the key file's own.
 */
#include "app/autostart_commands.hpp"

#include "platform/os/desktop.hpp"
#include "platform/text/charset.hpp"

namespace quill::app {

namespace fs = std::filesystem;

namespace {

// A desktop entry's string value: its own escapes on top of the Exec quoting.
std::string key_file_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            // The Exec quoting has run before this, so a "$" in the path arrives as "\$" and
            // leaves as "\\$". A reader undoes the two layers in the opposite order.
            case '\\':
                out += "\\\\";
                break;
            // A raw line feed would end the Exec line, and the rest of the path would be read as a
            // line of its own.
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

files::FileSystem& files_of(const AutostartPlace& place) {
    return place.fs ? *place.fs : files::system_files();
}

// An unset callback, no answer and an empty folder all count as unknown. Without the empty test
// the result would be a bare file name, relative to the working directory.
std::optional<fs::path> entry_path(const AutostartPlace& place) {
    auto dir = place.autostart_dir ? place.autostart_dir() : std::nullopt;
    if (!dir || dir->empty()) return std::nullopt;
    return *dir / autostart_entry_name;
}

// Whether the entry exists; an unknown folder reports false, as a report that could not run.
bool entry_exists(const AutostartPlace& place) {
    auto path = entry_path(place);
    return path && files_of(place).exists(*path);
}

// The program path is checked first, so without one no folder is created. An existing entry is
// written again, which brings its path up to date after the program has moved.
Result<void> enter(const AutostartPlace& place) {
    auto program = place.program_path ? place.program_path() : std::nullopt;
    if (!program || program->empty())
        return fail(std::string(autostart_sentences::no_program_path));
    auto path = entry_path(place);
    files::FileSystem& files = files_of(place);
    if (!path || !files.create_directories(path->parent_path()))
        return fail(std::string(autostart_sentences::not_changed));
    auto text = autostart_entry(*program);
    if (!text || !files::write_file_atomic(*path, *text, files).ok())
        return fail(std::string(autostart_sentences::not_entered));
    return {};
}

// An entry that is already absent counts as removed, so a repeated call succeeds.
Result<void> remove(const AutostartPlace& place) {
    auto path = entry_path(place);
    if (!path) return fail(std::string(autostart_sentences::not_changed));
    files::FileSystem& files = files_of(place);
    // The atomic writer keeps the previous entry as a sibling; it goes with the entry. Neither
    // ends in ".desktop", so a sibling left behind starts nothing.
    fs::path backup = files::sibling(*path, "bak");
    // The result is not looked at: only the entry itself decides whether the removal failed.
    if (files.exists(backup)) files.remove(backup);
    if (files.exists(*path) && !files.remove(*path))
        return fail(std::string(autostart_sentences::not_changed));
    return {};
}

}  // namespace

AutostartPlace desktop_autostart_place() {
    AutostartPlace place;
    place.autostart_dir = []() -> std::optional<fs::path> {
        auto config = platform::os::user_config_dir();
        if (!config) return std::nullopt;
        return *config / "autostart";
    };
    place.program_path = [] { return platform::os::program_path(); };
    return place;
}

std::string desktop_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        // The percent sign has its own test because it is doubled, not escaped by a backslash:
        // a$b% becomes "a\$b%%", quotes included.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

std::optional<std::string> autostart_entry(const fs::path& program) {
    const std::string& path = program.native();
    // A zero byte is valid UTF-8, so it needs a test of its own.
    if (!platform::text::is_valid_utf8(path) || path.find('\0') != std::string::npos)
        return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmarch\n"
           "Exec=" +
           key_file_value(desktop_exec_argument(path) + " --background") +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Outcome run_autostart(const AutostartArgs& args, const AutostartPlace& place) {
    // The outer test asks whether a value was given, the inner one which. A failed change returns
    // here, without a report.
    if (args.enabled) QUILL_TRY(*args.enabled ? enter(place) : remove(place));
    return nlohmann::json{{"enabled", entry_exists(place)}, {"supported", true}};
}

void register_autostart(CommandBodies& bodies, AutostartPlace place) {
    bodies.autostart = [place = std::move(place)](AutostartArgs args) {
        return run_autostart(args, place);
    };
}

}  // namespace quill::app
