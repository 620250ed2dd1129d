// The background check loop: for the life of the process, one background pass after the other on
// the blocking pool, its notices shown on the desktop, then a wait of the poll interval that the
// wake-up signal of the inbox watchers cuts short. Passes never overlap; a wake-up that comes
// while no wait is on ends the next wait at once, and several such count as one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "background/background_pass.hpp"
#include "platform/runtime/runtime.hpp"
#include "profile/app_handle.hpp"
#include "profile/app_state.hpp"

namespace quill::check_loop {

using app::AppHandle;
using app::AppHandlePtr;
using app::AppState;
using platform::runtime::Runtime;
using platform::runtime::Task;
using platform::runtime::WakeSignal;

// The title of a notice that brings none of its own.
inline constexpr std::string_view default_title = "Quillmarch";
// The wait when pollSeconds is 0 (manual fetching: the calendar steps still run) or unreadable.
inline constexpr std::chrono::seconds fallback_wait{60};
// No stored pollSeconds, however large, may overflow the runtime's timer.
inline constexpr std::chrono::seconds longest_wait{std::chrono::hours(24 * 365 * 100)};

// Waits for the time or the wake-up signal: true when the signal ended the wait.
using Wait = std::function<Task<bool>(const WakeSignal&, std::chrono::seconds)>;
Task<bool> wait_for_wakeup(const WakeSignal& wakeup, std::chrono::seconds limit);

// Build parameters of test code; the program uses the defaults.
struct LoopSeams {
    Wait wait = wait_for_wakeup;
    background_pass::PassSeams pass;
};

// The wait after a pass, from preferences.json in the data folder.
std::chrono::seconds poll_wait(const std::filesystem::path& data_dir);

// One desktop notification per element of the value's "notifications" array, in order: the
// element's string "title" (else "Quillmarch") and string "body" (else empty). Any other value
// shows nothing.
void show_notifications(AppHandle& handle, const nlohmann::json& value);

// The blocking job of one cycle: one pass, then its notices; a failing pass shows nothing.
void notify_background_results(const AppHandlePtr& handle, const AppState& state,
                               const background_pass::PassHooks& hooks,
                               const background_pass::PassSeams& seams);

// Never ends; it stops with the runtime.
Task<> background_check_loop(Runtime& runtime, AppHandlePtr handle, AppState state,
                             WakeSignal wakeup, background_pass::PassHooks hooks,
                             LoopSeams seams = {});

}  // namespace quill::check_loop
