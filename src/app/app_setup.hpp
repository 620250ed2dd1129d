// The setup hook of the running program and the background work it starts: the data folder, the
// shared state, the silent background unlock, the hidden start, the tray, the wake-up signal, the
// IDLE supervisor, the two background loops and the registration of the state. It is written
// against small interfaces of the window framework, so that it runs without a display too.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_dispatch.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "profile/app_handle.hpp"
#include "profile/app_state.hpp"

namespace quill::app {

using platform::runtime::Runtime;
using platform::runtime::Task;
using platform::runtime::WakeSignal;

inline constexpr std::string_view kBackgroundArgument = "--background";

// True when one of the arguments is exactly "--background" (whole argument, byte for byte).
bool has_background_argument(const std::vector<std::string>& args);

struct TrayEntry {
    std::string_view id;
    std::string_view label;
};
inline constexpr std::string_view kTrayId = "corvalis";
inline constexpr std::array<TrayEntry, 2> kTrayMenu{{{"open", "Öffnen"}, {"quit", "Beenden"}}};

// What the setup hook uses of the window framework; called on the main thread.
class SetupWindow {
  public:
    virtual ~SetupWindow() = default;
    // The framework's path resolver: the per-user data folder.
    virtual Result<std::filesystem::path> data_dir() = 0;
    // The process's arguments, the program's path first.
    virtual const std::vector<std::string>& args() const = 0;
    // Hides the window "main"; a missing window or a failed hide is ignored.
    virtual void hide_main_window() = 0;
    // The menu and the tray icon with the default window icon; the menu's events go to the tray
    // handler. No tray host is not a failure.
    virtual Result<void> add_tray(std::string_view id, std::span<const TrayEntry> menu) = 0;
    // One more handle to the application, for a background loop.
    virtual AppHandlePtr handle() = 0;
};

// The background work the setup hook starts. Each never ends once its module is here.
struct BackgroundLoops {
    // The body of the IDLE supervisor's own thread.
    std::function<void(AppState, AppHandlePtr, WakeSignal)> supervise_idle_watchers;
    // Given the runtime, which does not exist yet when the services are put together.
    std::function<Task<>(Runtime&, AppHandlePtr, AppState, WakeSignal)> background_check_loop;
    std::function<Task<>(Runtime&, AppState)> index_worker_loop;
};

// The loops of this build: the IDLE supervisor, the background check loop and the index worker.
BackgroundLoops background_loops();

// What the setup hook calls besides the framework; the program uses `setup_services()`.
struct SetupServices {
    // `backgroundEnabled` of preferences.json in the data folder, or the loader's sentence.
    std::function<Result<bool>(const std::filesystem::path& data_dir)> background_enabled;
    // The silent unlock with background-key.dat; its sentence is dropped by the caller.
    std::function<Result<void>(const AppState& state)> background_unlock;
    platform::runtime::ThreadStarter start_thread = platform::runtime::start_system_thread;
    BackgroundLoops loops;
};

SetupServices setup_services();

// Runs once on the main thread, before any command is served. A failure carries the cause; the
// start then ends with the fatal status.
Result<void> setup_app(SetupWindow& window, Runtime& runtime, StateRegistry& states,
                       const SetupServices& services);

// A close request of the window: true when the window is to be hidden instead of closed, that is
// while background fetch is on. Preferences that cannot be read, or no registered state, count as
// background fetch switched off.
bool hide_on_close(const StateRegistry& states, const SetupServices& services);

}  // namespace quill::app
