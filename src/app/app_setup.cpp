#include "app/app_setup.hpp"

#include <system_error>
#include <utility>

#include "app/operation_router.hpp"
#include "assistant/index_worker.hpp"
#include "background/check_loop.hpp"
#include "background/idle_supervisor.hpp"
#include "calendar/calendar_remote.hpp"
#include "cloud/cloud.hpp"
#include "knowledge/customer_mail.hpp"
#include "platform/os/private_files.hpp"
#include "profile/background_key.hpp"
#include "profile/preferences.hpp"

namespace quill::app {

bool has_background_argument(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == kBackgroundArgument) return true;
    }
    return false;
}

namespace {

// Step 6: whether the app store is unlocked now, read under the store lock. An unusable lock
// counts as locked, so the window shows.
bool store_unlocked(const AppState& state) {
    auto guard = state.store->lock();
    return guard && **guard != nullptr;
}

// What the background pass reaches of the other subsystems in this build.
background_pass::PassHooks pass_hooks() {
    background_pass::PassHooks hooks;
    hooks.register_mailbox = [](const AppState& state) {
        return customer_mail::register_mailbox(state);
    };
    hooks.customer_mail_export = [](const AppState& state) {
        return customer_mail::customer_mail_export(state);
    };
    hooks.cloud_team_request = [](const AppState& state, const nlohmann::json& payload) {
        return cloud::cloud_team_request(state, payload);
    };
    hooks.run_calendar_remote = [](const AppState& state, std::string_view operation,
                                   nlohmann::json payload) {
        return calendar_remote::run_calendar_remote(state, operation, payload);
    };
    // The inbox refresh goes the mail_request command's way, with its token renewal.
    hooks.mail_request = operation_router::default_services().handle_mail_request;
    return hooks;
}

}  // namespace

BackgroundLoops background_loops() {
    auto supervisor = [](AppState state, AppHandlePtr handle, WakeSignal wakeup) {
        idle_supervisor::supervise_idle_watchers(std::move(state), std::move(handle),
                                                 std::move(wakeup));
    };
    auto check = [](Runtime& runtime, AppHandlePtr handle, AppState state, WakeSignal wakeup) {
        return check_loop::background_check_loop(runtime, std::move(handle), std::move(state),
                                                 std::move(wakeup), pass_hooks());
    };
    auto index = [](Runtime& runtime, AppState state) {
        return index_worker::index_worker_loop(runtime, std::move(state),
                                               index_worker::knowledge_feeders());
    };
    return BackgroundLoops{supervisor, check, index};
}

SetupServices setup_services() {
    SetupServices services;
    services.background_enabled = [](const std::filesystem::path& data_dir) -> Result<bool> {
        auto preferences = QUILL_TRY(preferences::load_preferences(data_dir));
        return preferences.background_enabled;
    };
    services.background_unlock = [](const AppState& state) {
        return background_key::unlock_with_background_key(state);
    };
    services.loops = background_loops();
    return services;
}

Result<void> setup_app(SetupWindow& window, Runtime& runtime, StateRegistry& states,
                       const SetupServices& services) {
    // 1-2: the data folder with every missing parent.
    std::filesystem::path data_dir = QUILL_TRY(window.data_dir());
    // Only the user reads the data folder: it holds the profile and the mail store.
    std::error_code ec = platform::os::create_private_directories(data_dir);
    if (ec) {
        return fail("Der Datenordner " + data_dir.string() +
                    " konnte nicht angelegt werden: " + ec.message());
    }
    // A folder left readable by an earlier build is made private too. What cannot be changed
    // stops no start: the program works with it as before.
    (void)platform::os::make_private_tree(data_dir);

    // 3: the one shared state; its app store starts locked.
    AppState state = create_app_state(data_dir);

    // 4: the preferences; unreadable ones mean no background unlock and no hidden start.
    Result<bool> background_enabled = services.background_enabled(state.data_dir);
    const bool preferences_read = background_enabled.ok();
    const bool background_on = preferences_read && *background_enabled;

    // 5: the silent background unlock. Its sentence is dropped: the program starts visible with a
    // locked app store.
    bool unlocked = false;
    if (background_on) unlocked = services.background_unlock(state).ok();

    // 6: a "--background" start stays hidden exactly when this start's unlock succeeded.
    const bool may_hide = preferences_read && (!background_on || unlocked);
    if (has_background_argument(window.args()) && may_hide && store_unlocked(state)) {
        window.hide_main_window();
    }

    // 7-8: the tray icon with its menu.
    QUILL_TRY(window.add_tray(kTrayId, kTrayMenu));

    // 9: two handles to the application, two copies of the state and the wake-up signal.
    AppHandlePtr idle_handle = window.handle();
    AppHandlePtr check_handle = window.handle();
    AppState idle_copy = state;
    AppState check_copy = state;
    WakeSignal wakeup(runtime);

    // 10: the IDLE supervisor on a thread of its own, never joined.
    const bool started = services.start_thread(
        [body = services.loops.supervise_idle_watchers, copy = std::move(idle_copy),
         handle = std::move(idle_handle),
         wakeup]() mutable { body(std::move(copy), std::move(handle), wakeup); });
    if (!started) return fail("Der Faden der IMAP-Überwachung konnte nicht gestartet werden.");

    // 11: the background check loop, not awaited.
    runtime.spawn(services.loops.background_check_loop(runtime, std::move(check_handle),
                                                       std::move(check_copy), wakeup));

    // 12: the registered state, from here on available to every command.
    if (!states.register_state(state)) return fail("Der App-Zustand ist bereits angemeldet.");

    // 13: the index worker loop gets the state itself.
    runtime.spawn(services.loops.index_worker_loop(runtime, std::move(state)));
    return {};
}

bool hide_on_close(const StateRegistry& states, const SetupServices& services) {
    std::optional<AppState> state = states.registered();
    if (!state) return false;
    Result<bool> background_enabled = services.background_enabled(state->data_dir);
    return background_enabled.ok() && *background_enabled;
}

}  // namespace quill::app
