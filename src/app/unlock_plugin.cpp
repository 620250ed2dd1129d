/*
 * Gives the fixed device-unlock replies through the lib types. Only setting a method looks at its
 * input and the store, and it reports the first obstacle: unknown method, then locked profile,
 * then method not available here.
 */
#include "app/unlock_plugin.hpp"

namespace quill::unlock_plugin {

lib::Outcome device_unlock_status() {
    return nlohmann::json{{"mode", "password"}, {"supported", false}};
}

lib::Outcome device_unlock_set(const lib::AppState& state, const lib::DeviceUnlockSetArgs& args) {
    // The method is checked before the lock is taken.
    if (args.mode != "password" && args.mode != "device" && args.mode != "auto")
        return fail(std::string(sentences::unknown_method));
    bool unlocked;
    {
        // Only the null test needs the lock, so the block ends right after it and frees the store.
        // If locking fails, QUILL_TRY returns that failure.
        auto guard = QUILL_TRY(lib::lock_area(*state.store, lib::sentences::store_busy));
        unlocked = *guard != nullptr;
    }
    if (!unlocked) return fail(std::string(sentences::unlock_first));
    return fail(std::string(sentences::android_only));
}

lib::Outcome device_unlock(const lib::AppState&) {
    return fail(std::string(sentences::android_only));
}

void register_unlock_commands(lib::CommandBodies& bodies) {
    bodies.device_unlock_status = [](lib::NoArguments) { return device_unlock_status(); };
    bodies.device_unlock_set = [](const lib::AppState& state, lib::DeviceUnlockSetArgs args) {
        return device_unlock_set(state, args);
    };
    bodies.device_unlock = [](const lib::AppState& state, lib::NoArguments) {
        return device_unlock(state);
    };
}

}  // namespace quill::unlock_plugin
