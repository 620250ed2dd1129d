/*
 * Answers the interface's background commands and keeps the sealed key file in step with the
 * stored preference. The badge and configure commands load the preferences anew on each call, so a
 * changed setting takes effect without a restart. Configure then either locks the store, seals the
 * password and writes the file, or deletes what is there. Registration puts the bodies into the
 * dispatcher's slots as lambdas; the other slots answer fixed JSON without looking at the state.
 */
#include "background_plugin.hpp"

#include "app_store.hpp"
#include "files.hpp"
#include "lib_pending_prefs.hpp"

namespace quill::background_plugin {

using nlohmann::json;
using platform::crypto::SecretBytes;

namespace {

constexpr std::size_t kMaxAccountIdBytes = 200;

Outcome not_supported() {
    return json{{"supported", false}};
}

// Deletes the file when its metadata can be read; a file whose metadata cannot be read counts
// as absent.
Result<void> remove_if_present(const std::filesystem::path& path) {
    files::FileSystem& fs = files::system_files();
    if (!fs.exists(path)) return {};
    if (!fs.remove(path)) return fail(std::string(kKeyNotRemoved));
    return {};
}

}  // namespace

Outcome background_badge(const AppState& state, const lib::BackgroundBadgeArgs& args) {
    // The length is counted in bytes: an id of 200 bytes passes, one of 201 is refused, and an
    // empty one is refused before the preferences are loaded.
    if (args.account_id.empty() || args.account_id.size() > kMaxAccountIdBytes)
        return fail(std::string(kInvalidMailbox));
    auto preferences = QUILL_TRY(preferences::load_preferences(state.data_dir));
    if (preferences.background_enabled) return json{{"supported", false}};
    return json{{"enabled", false}};
}

Outcome background_configure(const AppState& state, const KeySealer& seal) {
    auto preferences = QUILL_TRY(preferences::load_preferences(state.data_dir));
    const std::filesystem::path key = state.data_dir / kKeyFile;
    if (preferences.background_enabled) {
        // Held while sealing and writing, so that the file gets the password of this moment.
        auto guard = QUILL_TRY(lib::lock_area(*state.store, lib::sentences::store_busy));
        const lib::StoreSlot& unlocked = *guard;
        // Holding the lock does not mean the store is open: the slot is empty while the app is
        // locked, and dereferencing it below would then be undefined.
        if (!unlocked) return fail(std::string(kUnlockFirst));
        const auto& password = unlocked->password;
        SecretBytes bytes(password.data(), password.data() + password.size());
        SecretBytes sealed = QUILL_TRY(seal(bytes));
        QUILL_TRY(files::write_file_atomic(key, std::span<const std::uint8_t>(sealed)));
    } else {
        // A file that is already absent counts as success, so switching off twice gives the same
        // answer. If this removal fails, the backup is not attempted.
        QUILL_TRY(remove_if_present(key));
        QUILL_TRY(remove_if_present(files::sibling(key, "bak")));
    }
    return json{{"enabled", preferences.background_enabled}};
}

KeySealer system_sealer() {
    return [](const SecretBytes& bytes) {
        return background_key::protect_with_dpapi(bytes, background_key::Direction::protect);
    };
}

void register_background_commands(lib::CommandBodies& bodies) {
    bodies.background_badge = [](const AppState& state, lib::BackgroundBadgeArgs args) {
        return background_badge(state, args);
    };
    // The sealer is made once at registration and kept in the closure, so each later call uses the
    // same one.
    bodies.background_configure = [seal = system_sealer()](const AppState& state,
                                                           lib::NoArguments) {
        return background_configure(state, seal);
    };
    bodies.background_battery_settings = [](lib::NoArguments) { return not_supported(); };
    bodies.background_notification_settings = [](lib::NoArguments) { return not_supported(); };
    bodies.background_status = [](lib::NoArguments) -> Outcome {
        return json{{"android", false}, {"supported", true}};
    };
}

}  // namespace quill::background_plugin
