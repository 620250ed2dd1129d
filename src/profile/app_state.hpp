// The one shared state of the running program and the request context made from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "platform/runtime/area_lock.hpp"
#include "profile/records.hpp"

namespace quill::app_store {
// The decrypted profile together with the app password it is saved with; defined with the
// encrypted store.
struct UnlockedStore;
}  // namespace quill::app_store

namespace quill::app {

using platform::AreaLock;
using platform::NoData;

// The content of the store lock: empty while the app store is locked. The profile is never
// changed in place; a successful save swaps in a new pointer.
using StoreSlot = std::shared_ptr<const app_store::UnlockedStore>;

// The customer-mail export's bookkeeping of one account; in memory only.
struct CustomerMailEntry {
    std::optional<std::string> last_error;  // of the last run; none after a good one
    std::optional<std::chrono::steady_clock::time_point> next_run;
    std::uint64_t sources = 0;  // entries of the last customer-source list
    std::uint64_t stored = 0;   // "stored" counts confirmed since program start
};

// Progress of the customer-mail export and the mailbox registration. The first five members are
// what the status shows; the export keeps `sources`, `stored` and `error` combined over
// `accounts` (the largest count, the sum, the error of the smallest account id).
struct CustomerMailState {
    std::uint64_t sources = 0;
    std::uint64_t stored = 0;
    std::optional<std::string> error;
    std::uint64_t mailboxes = 0;                        // confirmed by the last registration
    std::optional<std::string> mailbox_error;           // of the last registration attempt
    std::map<std::string, CustomerMailEntry> accounts;  // by account id
    std::string registration_fingerprint;
    std::optional<std::chrono::steady_clock::time_point> registered_until;
    std::optional<std::chrono::steady_clock::time_point> last_registration_attempt;
};

// The index worker's state: the sentence of its last failed attempt, and the monotonic instant
// before which it indexes nothing (now at construction, so the first pass may index at once).
struct SemanticState {
    std::optional<std::string> last_error;
    std::chrono::steady_clock::time_point next_attempt = std::chrono::steady_clock::now();
};

// The working map of the incoming-mail pipeline.
using IncomingState = std::map<std::string, nlohmann::json>;

// The one pending Microsoft device-code sign-in.
struct PendingOutlookLogin {
    std::string login_id;
    records::Login login;
    platform::crypto::SecretString device_code;
    // Tokens already issued but not yet stored in an account; kept across a failed test or save.
    std::optional<records::Tokens> tokens;
    std::chrono::steady_clock::time_point code_expires_at;
    std::chrono::steady_clock::time_point next_poll_at;
    std::uint32_t interval = 5;
};

// Copies are cheap: they duplicate the two plain values and share every lock with its data, so a
// lock taken through one copy holds off the users of every other copy.
struct AppState {
    std::filesystem::path data_dir;
    // The account of the current request; set only on a copy, never on the registered state.
    std::optional<std::string> account_id;
    std::shared_ptr<AreaLock<StoreSlot>> store;
    std::shared_ptr<AreaLock<>> mail_lock;
    std::shared_ptr<AreaLock<CustomerMailState>> customer_mail_state;
    std::shared_ptr<AreaLock<>> mail_store_lock;
    std::shared_ptr<AreaLock<>> profile_files_lock;
    std::shared_ptr<AreaLock<>> kb_lock;
    std::shared_ptr<AreaLock<SemanticState>> semantic_state;
    std::shared_ptr<AreaLock<IncomingState>> incoming_state;
    std::shared_ptr<AreaLock<std::optional<PendingOutlookLogin>>> outlook_login;
    std::shared_ptr<AreaLock<>> sync_lock;
};

// Every lock free and every slot empty.
AppState create_app_state(std::filesystem::path data_dir);

// A copy of the state carrying the request's account. With an account id the app store must be
// unlocked and hold that account; the store lock is held only for that test. Without one nothing
// is tested and no lock is taken.
Result<AppState> prepare_account_context(const AppState& state,
                                         std::optional<std::string> account_id);

// What each caller says when a lock was left unusable by a holder that failed while holding it.
// The sentences report an unusable lock, never one that is merely taken (that one is waited for).
namespace sentences {
inline constexpr std::string_view store_locked = "App-Speicher ist gesperrt.";
inline constexpr std::string_view store_is_busy = "App-Speicher ist beschäftigt.";
inline constexpr std::string_view store_busy = "App-Speicher beschäftigt.";
inline constexpr std::string_view mail_locked = "Mailzugriff ist gesperrt.";
inline constexpr std::string_view mail_busy = "Mailzugriff ist beschäftigt.";
inline constexpr std::string_view mail_store_busy = "Mailablage beschäftigt.";
inline constexpr std::string_view mail_store_is_busy = "Mailablage ist beschäftigt.";
inline constexpr std::string_view view_busy = "Ansicht ist beschäftigt.";
inline constexpr std::string_view calendar_busy = "Kalender ist beschäftigt.";
inline constexpr std::string_view settings_busy = "Einstellungen sind beschäftigt.";
inline constexpr std::string_view calendar_settings_busy =
    "Kalendereinstellungen sind beschäftigt.";
inline constexpr std::string_view ridgenote_busy = "Ridgenote ist beschäftigt.";
inline constexpr std::string_view analysis_busy = "Analyse ist beschäftigt.";
inline constexpr std::string_view search_index_busy = "Suchindex ist beschäftigt.";
inline constexpr std::string_view outlook_login_busy = "Microsoft-Anmeldung ist beschäftigt.";
inline constexpr std::string_view sync_busy = "Synchronisierung ist beschäftigt.";
inline constexpr std::string_view account_settings_busy = "Kontoeinstellungen sind beschäftigt.";
inline constexpr std::string_view account_sync_busy = "Kontoabgleich ist beschäftigt.";
inline constexpr std::string_view calendar_sync_busy = "Kalenderabgleich ist beschäftigt.";

// The request needs an unlocked store that holds its account.
inline constexpr std::string_view connect_or_unlock =
    "Bitte verbinde oder entsperre dein Mailkonto.";
// A command or operation whose module has not landed in this build.
inline constexpr std::string_view not_yet_available = "Diese Funktion ist noch nicht verfügbar.";
}  // namespace sentences

// Waits for an area's lock; when a holder left it unusable, fails with the caller's sentence.
//   auto guard = QUILL_TRY(lock_area(*state.mail_lock, sentences::mail_locked));
template <class T>
Result<typename AreaLock<T>::Guard> lock_area(AreaLock<T>& lock,
                                              std::string_view unusable_sentence) {
    auto guard = lock.lock();
    if (!guard) return fail(std::string(unusable_sentence));
    return std::move(*guard);
}

}  // namespace quill::app
