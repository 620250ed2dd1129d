#include "profile/preferences.hpp"

#include <algorithm>
#include <array>

namespace quill::preferences {
namespace {

constexpr std::array<std::uint64_t, 7> poll_values{0, 30, 60, 300, 900, 1800, 3600};
constexpr std::array<std::uint64_t, 4> background_minute_values{15, 30, 60, 120};
constexpr std::array<std::uint64_t, 6> badge_day_values{0, 1, 3, 7, 14, 30};

template <std::size_t N>
bool one_of(const std::array<std::uint64_t, N>& values, std::uint64_t v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

}  // namespace

std::filesystem::path preferences_path(const std::filesystem::path& data_dir) {
    return data_dir / "preferences.json";
}

Result<Preferences> load_preferences(const std::filesystem::path& data_dir, files::FileSystem& fs) {
    const auto path = preferences_path(data_dir);
    if (!files::target_or_backup_exists(path, fs)) return Preferences{};
    // The backup stands in only for a file that cannot be read, never for one that does not
    // parse: a hand-edited file must not silently bring back older settings.
    const std::string text = QUILL_TRY(files::read_file_or_backup(path, fs));
    auto read = codec::read_json<Preferences>(text);
    if (!read) return fail("Abrufeinstellungen konnten nicht gelesen werden.");
    return std::move(read).value();
}

Result<Json> save_preferences(const app::AppState& state, const Json& value,
                              files::FileSystem& fs) {
    auto read = codec::read_value<Preferences>(value);
    if (!read) return fail("Ungültige Abrufeinstellungen.");
    const Preferences& p = *read;
    if (!one_of(poll_values, p.poll_seconds) ||
        !one_of(background_minute_values, p.background_minutes) ||
        !one_of(badge_day_values, p.badge_days))
        return fail("Bitte ein gültiges Abrufintervall auswählen.");

    {
        auto guard =
            QUILL_TRY(app::lock_area(*state.profile_files_lock, app::sentences::settings_busy));
        QUILL_TRY(
            files::write_file_atomic(preferences_path(state.data_dir), codec::write_json(p), fs));
    }
    {
        // The pipeline starts over with the new interval; the two locks are never held together.
        auto guard = QUILL_TRY(app::lock_area(*state.incoming_state, "Mailabruf ist beschäftigt."));
        guard->clear();
    }
    return preferences_to_value(p);
}

Json preferences_to_value(const Preferences& preferences) {
    return codec::write_value(preferences);
}

}  // namespace quill::preferences
