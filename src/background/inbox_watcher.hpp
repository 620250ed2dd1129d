// The inbox watcher of one account: a thread that holds an IMAP IDLE connection on the account's
// INBOX (read-only) and, after each new connection and whenever the server reports anything about
// the mailbox, fires the wake-up signal of the background check and tells the page
// "mail-inbox-changed". It reads and changes no mail, never takes the mail-access lock and reports
// no failure: it waits and tries again, and ends by itself once it is no longer wanted.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "mail/outlook_auth.hpp"
#include "platform/imap/session.hpp"
#include "platform/runtime/runtime.hpp"
#include "profile/app_handle.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::inbox_watcher {

using app::AppHandle;
using app::AppHandlePtr;
using app::AppState;
using platform::runtime::WakeSignal;

inline constexpr std::string_view inbox_changed_event = "mail-inbox-changed";

// Waits the given time. False once test code has shut its sleeper down: whoever waits then ends.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The program's sleeper: the thread sleeps; it never shuts down.
bool sleep_system(std::chrono::milliseconds duration);

// Waiting in IDLE for one answer; the checks run at least this often while idling.
inline constexpr std::chrono::milliseconds idle_wait{15'000};
// How long one connection is used for IDLE before a new one is opened.
inline constexpr std::chrono::seconds idle_phase{1500};
// One-second steps of the pause after a failure, and when the server offers no IDLE.
inline constexpr int failure_pause_steps = 30;
inline constexpr int no_idle_pause_steps = 300;

// Build parameters of test code; the program uses the defaults.
struct WatchSeams {
    platform::imap::ConnectSeams imap;   // resolver, TLS roots; 12 s connect, 30 s socket time-outs
    outlook_auth::OutlookSeams outlook;  // the token renewal before each connection
    Sleeper sleep = sleep_system;        // the one-second pause steps
    Clock now = std::chrono::steady_clock::now;  // measures the IDLE phase
    std::chrono::milliseconds idle_wait = inbox_watcher::idle_wait;
};

// What a watcher thread gets: the state with its account set, and the ways to tell others.
struct WatchContext {
    AppState state;
    AppHandlePtr handle;
    WakeSignal wakeup;
};

using Fingerprint = std::array<std::uint8_t, 32>;

// SHA-256 of the account's compact JSON, every member in its fixed order, secrets and tokens
// included: any change of the stored account, a token renewal too, changes it.
Fingerprint fingerprint_account(const records::AccountConfig& account);

// True only while the preferences can be read, background fetch is on, the poll interval is not 0,
// the app store is unlocked and holds the request's account, and that account still has the given
// fingerprint.
bool check_idle_watch_wanted(const AppState& state, const Fingerprint& fingerprint);

// Fires the wake-up signal once, then emits "mail-inbox-changed" with a null payload.
void emit_inbox_changed(AppHandle& handle, WakeSignal& wakeup);

// The watcher thread's body; returns when the watcher ends.
void watch_inbox_idle(WatchContext context, const WatchSeams& seams = {});

}  // namespace quill::inbox_watcher
