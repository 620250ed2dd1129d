/*
 * Answers the device-unlock commands with fixed replies. Setting a method still runs its checks in
 * order, so the caller gets the first reason that applies: unknown method, locked profile, or
 * method not available here.
 */
#include "app/unlock_commands.hpp"

namespace quill::unlock_commands {

app::Outcome device_unlock_status() {
    return nlohmann::json{{"mode", "password"}, {"supported", false}};
}

app::Outcome device_unlock_set(const app::AppState& state, const app::DeviceUnlockSetArgs& args) {
    // The method is checked before the lock is taken.
    if (args.mode != "password" && args.mode != "device" && args.mode != "auto")
        return fail(std::string(sentences::unknown_method));
    bool unlocked;
    {
        // The guard lives only in this block, so the lock is released before the answer is chosen.
        // A lock that cannot be had ends the call here.
        auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_busy));
        unlocked = *guard != nullptr;
    }
    if (!unlocked) return fail(std::string(sentences::unlock_first));
    return fail(std::string(sentences::android_only));
}

app::Outcome device_unlock(const app::AppState&) {
    return fail(std::string(sentences::android_only));
}

void register_unlock_commands(app::CommandBodies& bodies) {
    bodies.device_unlock_status = [](app::NoArguments) { return device_unlock_status(); };
    bodies.device_unlock_set = [](const app::AppState& state, app::DeviceUnlockSetArgs args) {
        return device_unlock_set(state, args);
    };
    bodies.device_unlock = [](const app::AppState& state, app::NoArguments) {
        return device_unlock(state);
    };
}

}  // namespace quill::unlock_commands
