// STAND-IN for the preferences module and the background key; deleted when they land on main.
#include "lib_pending_prefs.hpp"

namespace quill::preferences {

Result<Preferences> load_preferences(const std::filesystem::path& data_dir, files::FileSystem& fs) {
    const auto path = data_dir / "preferences.json";
    // Defaults need both files to be absent. If preferences.json alone is missing, reading goes on
    // to the backup, so stored choices are not replaced by defaults.
    if (!fs.exists(path) && !fs.exists(files::sibling(path, "bak"))) return Preferences{};
    const std::string text = QUILL_TRY(files::read_file_or_backup(path, fs));
    auto read = codec::read_json<Preferences>(text);
    if (!read) return fail("Abrufeinstellungen konnten nicht gelesen werden.");
    return std::move(read).value();
}

}  // namespace quill::preferences

namespace quill::background_key {

namespace {
constexpr std::string_view not_protected =
    "Windows konnte den Hintergrundschlüssel nicht schützen/öffnen.";
}

Result<void> write_background_key(const lib::AppState& state) {
    auto guard = QUILL_TRY(lib::lock_area(*state.store, lib::sentences::store_busy));
    // The slot is tested under the guard taken above, so it cannot change between the check and
    // its use.
    if (!*guard) return fail("Bitte zuerst entsperren.");
    return fail(std::string(not_protected));
}

Result<void> remove_background_key(const std::filesystem::path& data_dir) {
    files::FileSystem& fs = files::system_files();
    const auto path = data_dir / "background-key.dat";
    // An absent file is passed over, so a repeated call succeeds. The first failed removal returns
    // at once.
    for (const auto& file : {path, files::sibling(path, "bak")}) {
        if (fs.exists(file) && !fs.remove(file))
            return fail("Hintergrundschlüssel konnte nicht entfernt werden.");
    }
    return {};
}

Result<void> unlock_with_background_key(const lib::AppState& state) {
    // The backup is not consulted here: a lone background-key.bak is reported as a missing key.
    if (!files::system_files().exists(state.data_dir / "background-key.dat"))
        return fail("Hintergrundschlüssel fehlt.");
    return fail(std::string(not_protected));
}

}  // namespace quill::background_key
