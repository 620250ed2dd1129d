// One background pass: new mail in every account and team mailbox, the calendar sources'
// synchronisation at most every 900 seconds and the calendar reminders that fall due, with the
// notices to show. Between passes its memory is notifications.json in the data folder: the INBOX
// position per mailbox, the last synchronisation start and the reminders already shown.
//
// Passes run one at a time, process-wide, on a worker of the blocking pool. A pass that fails
// after it read its state saves nothing, so the next pass finds the same mail and reminders.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "mail/outlook_auth.hpp"
#include "platform/imap/session.hpp"
#include "platform/result.hpp"
#include "platform/runtime/area_lock.hpp"
#include "platform/runtime/runtime.hpp"
#include "profile/app_state.hpp"
#include "profile/record_codec.hpp"
#include "profile/records.hpp"

namespace quill::background_pass {

using Json = nlohmann::json;
using app::AppState;

inline constexpr std::string_view state_file_name = "notifications.json";

namespace sentences {
inline constexpr std::string_view pass_busy = "Hintergrundabruf ist beschäftigt.";
inline constexpr std::string_view state_unreadable = "Benachrichtigungsstand nicht lesbar.";
inline constexpr std::string_view bad_reminder_time = "Ungültige Erinnerungszeit.";
}  // namespace sentences

inline constexpr std::string_view new_mail_title = "Neue E-Mails";
inline constexpr std::string_view team_mail_title = "Neue E-Mails im gemeinsamen Postfach";
inline constexpr std::string_view reminder_title = "Terminerinnerung";

// The calendar sources are synchronised from the background at most this often.
inline constexpr std::int64_t sync_interval = 900;
// Occurrences are looked for from a day back to 29 days ahead.
inline constexpr std::int64_t range_back = 86'400;
inline constexpr std::int64_t range_ahead = 2'505'600;
// A reminder is due for a day after its time; a shown one is forgotten after 31 days.
inline constexpr std::int64_t due_window = 86'400;
inline constexpr std::int64_t reminder_memory = 2'678'400;

// The content of notifications.json.
struct NotificationState {
    std::int64_t calendar_sync = 0;  // Unix seconds of the last synchronisation start
    records::CursorMap cursors;      // account id or team-mailbox id to its INBOX position
    std::map<std::string, std::int64_t> reminders;  // reminder key to the Unix seconds shown

    bool operator==(const NotificationState&) const = default;
};

constexpr auto codec_form(codec::Tag<NotificationState>) {
    using namespace codec;
    using S = NotificationState;
    return record("NotificationState", skip_unknown, defaulted("calendar_sync", &S::calendar_sync),
                  defaulted("cursors", &S::cursors), defaulted("reminders", &S::reminders));
}

// The strict reader: one object, surrounding white space only, every member at most once and of
// its type, cursors with both members. Anything else: "Benachrichtigungsstand nicht lesbar.".
Result<NotificationState> read_notification_state(std::string_view text);
// Compact, the members in their fixed order, map entries in byte order of their keys.
std::string write_notification_state(const NotificationState& state);

// "<JSON of id>:<JSON of occurrence>:<minutes>"; a missing value is written as null.
std::string reminder_key(const Json& occurrence, std::uint64_t minutes);

// An operation with its name and payload, as the command layer hands them on.
using Operation =
    std::function<Result<Json>(const AppState&, std::string_view operation, Json payload)>;

// What the pass calls in other subsystems. The program's are filled by the command layer from
// what this build has; a member left empty counts as a failing call, and its step is skipped.
struct PassHooks {
    // The knowledge service's mailbox registration, once per pass.
    std::function<Result<void>(const AppState&)> register_mailbox;
    // The customer-mail export of the state's account, before its mail check.
    std::function<Result<void>(const AppState&)> customer_mail_export;
    // One request to the account server's team mailboxes ({"operation": "list"} and
    // {"operation": "notifications", ...}).
    std::function<Result<Json>(const AppState&, const Json& payload)> cloud_team_request;
    // The calendar sources' operations; the pass asks for "sync_all" only.
    Operation run_calendar_remote;
    // A mail request as the mail_request command makes it; the inbox refresh's "list". Called
    // with mail_lock held.
    Operation mail_request;
};

using RefreshSet = platform::AreaLock<std::set<std::string>>;

// Build parameters of test code; the program uses the defaults.
struct PassSeams {
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    platform::imap::ConnectSeams imap;   // the pass's own INBOX checks
    outlook_auth::OutlookSeams outlook;  // the token renewal before each check
    platform::runtime::ThreadStarter start_thread = platform::runtime::start_system_thread;
    // nullptr: the process's own.
    platform::AreaLock<>* pass_lock = nullptr;
    RefreshSet* refreshes = nullptr;
};

// The lock around a whole pass and the set of running inbox refreshes (one entry per mail store:
// "<data folder>:<mail_cache_id>"), both for the whole process.
platform::AreaLock<>& background_pass_lock();
RefreshSet& running_inbox_refreshes();

// One pass with the state copy: {"notifications": [{"title", "body"}, ...]} or the sentence of
// the failure. Blocking.
Result<Json> run_background_check(const AppState& state, const PassHooks& hooks,
                                  const PassSeams& seams = {});

// The body of a detached refresh thread: the INBOX list into the account's local mail store,
// under mail_lock, then the key leaves the set.
void refresh_inbox_list(AppState state, std::string key, const Operation& mail_request,
                        RefreshSet& refreshes);

}  // namespace quill::background_pass
