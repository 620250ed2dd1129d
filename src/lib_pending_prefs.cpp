// STAND-IN for the preferences module and the background key; deleted when they land on main.
#include "lib_pending_prefs.hpp"

namespace quill::preferences {

Result<Preferences> load_preferences(const std::filesystem::path& data_dir, files::FileSystem& fs) {
    const auto path = data_dir / "preferences.json";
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

Result<platform::crypto::SecretBytes> protect_with_dpapi(const platform::crypto::SecretBytes&,
                                                         Direction) {
    return fail(std::string(not_protected));
}

Result<void> unlock_at_start(const lib::AppState& state) {
    const auto key = state.data_dir / "background-key.dat";
    std::error_code ec;
    if (!std::filesystem::exists(key, ec)) return fail("Hintergrundschlüssel fehlt.");
    return fail(std::string(not_protected));
}

}  // namespace quill::background_key
