// The IDLE supervisor: one thread for the life of the process that keeps one inbox watcher per
// stored account running while background fetch is on and the poll interval is not 0. It never
// stops a watcher: each watcher ends by its own checks, and the next cycle starts a fresh one
// while the account is still wanted. Here too: `snapshot_accounts`, the one way the background
// work visits every stored account.
#pragma once

#include <chrono>
#include <vector>

#include "background/inbox_watcher.hpp"
#include "platform/runtime/runtime.hpp"
#include "profile/app_handle.hpp"
#include "profile/app_state.hpp"

namespace quill::idle_supervisor {

using app::AppHandlePtr;
using app::AppState;
using platform::runtime::WakeSignal;

inline constexpr std::chrono::seconds cycle{2};

// Build parameters of test code; the program uses the defaults.
struct SupervisorSeams {
    platform::runtime::ThreadStarter start_thread = platform::runtime::start_system_thread;
    // Also the supervisor's sleeper between cycles; its shutdown ends the supervisor.
    inbox_watcher::WatchSeams watch;
};

// One copy of the state per stored account, its request account set, in ascending order of the
// account ids; an account kept only in the older single member counts too. Empty while the app
// store is locked or its lock unusable. The profile itself is not changed.
std::vector<AppState> snapshot_accounts(const AppState& state);

// The supervisor thread's body; it never returns (test code ends it by shutting down its sleeper).
void supervise_idle_watchers(AppState state, AppHandlePtr handle, WakeSignal wakeup,
                             const SupervisorSeams& seams);
void supervise_idle_watchers(AppState state, AppHandlePtr handle, WakeSignal wakeup);

}  // namespace quill::idle_supervisor
