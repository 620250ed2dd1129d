// The command dispatcher: the 50 named commands of the interface, how each reads its arguments,
// where each runs (on the main thread, inside a task, or as one job on the blocking pool) and how
// each call is answered exactly once.
//
// The dispatcher needs no window: `Dispatcher::invoke` takes a command name, the argument object
// (as JSON text or as a value) and a callback for the answer, and the window layer and the tests
// use that same entry.
//
// Plugging in a command: every command has a body slot in `CommandBodies`, typed by what the
// command has read. An empty slot answers "Diese Funktion ist noch nicht verfügbar." from the
// place where the body would run. A command module fills its slots in a registration function
// (for example `void register_cloud_commands(app::CommandBodies&)`) that
// `default_command_bodies()` calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_arguments.hpp"
#include "knowledge/ridgenote.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/unique_function.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::app {

using platform::crypto::SecretString;

// ---- Answers ----------------------------------------------------------------------------------

// What a call is answered with. A value resolves the page's call; the three texts reject it: the
// command's German sentence, or the framework's English argument or not-found error.
struct Answer {
    enum class Kind { value, rejection, argument_error, not_found };
    Kind kind = Kind::value;
    nlohmann::json value;
    std::string text;

    static Answer of_value(nlohmann::json v) { return {Kind::value, std::move(v), {}}; }
    static Answer rejection(std::string t) { return {Kind::rejection, nullptr, std::move(t)}; }
    static Answer argument_error(std::string t) {
        return {Kind::argument_error, nullptr, std::move(t)};
    }
    static Answer not_found(std::string t) { return {Kind::not_found, nullptr, std::move(t)}; }
};

// Called exactly once per call, on whichever thread answers (the main thread, a worker of the
// runtime, or the thread that shut the runtime down).
using AnswerCallback = platform::runtime::UniqueFunction<void(Answer)>;

// The one way a call is answered. Only the first answer counts; a responder that is released
// without an answer (its task or job was dropped) rejects with its fallback sentence, so a call is
// never left waiting.
class Responder {
  public:
    Responder(AnswerCallback on_answer, std::string fallback);
    Responder(Responder&& other) noexcept;
    Responder& operator=(Responder&&) = delete;
    ~Responder();

    void resolve(nlohmann::json value);
    void reject(std::string sentence);
    void argument_error(std::string text);
    void not_found(std::string text);
    // A value resolves, a sentence rejects.
    void answer(Result<nlohmann::json> outcome);

    bool answered() const { return !on_answer_; }
    void set_fallback(std::string sentence) { fallback_ = std::move(sentence); }

  private:
    void deliver(Answer answer);
    AnswerCallback on_answer_;
    std::string fallback_;
};

// ---- What the dispatcher runs on --------------------------------------------------------------

// The thread of the window's event loop, supplied by the window layer (tests bring a loop of
// their own).
class MainThread {
  public:
    virtual ~MainThread() = default;
    virtual bool is_current() const = 0;
    // Runs the work on the main thread later; work that can no longer run is released unrun.
    virtual void post(platform::runtime::UniqueFunction<void()> work) = 0;
};

// The framework's registry of shared state: the setup hook registers the one AppState.
class StateRegistry {
  public:
    // The first registration stays for the whole run; later ones are refused.
    bool register_state(AppState state);
    std::optional<AppState> registered() const;

  private:
    mutable std::mutex mutex_;
    std::optional<AppState> state_;
};

// ---- The command table ------------------------------------------------------------------------

enum class Runs { main_thread, task, blocking_job };

struct CommandRow {
    std::string_view name;
    Runs runs;
    // The answer of a command whose blocking job is cancelled or ends abnormally.
    std::string_view interruption;
};

// The 50 commands in name order.
const std::array<CommandRow, 50>& command_table();

// The answer of a main-thread or task command whose body was dropped or failed.
inline constexpr std::string_view command_interrupted = "Der Befehl wurde unterbrochen.";

// ---- Arguments of each command, as read from its argument object -------------------------------

struct NoArguments {};

struct AccountSelectArgs {
    std::string id;
};
struct AiManagedSetArgs {
    bool enabled = false;
    std::optional<std::vector<std::string>> examples;  // absent or null: none given
};
struct AiSetEnabledArgs {
    bool enabled = false;
};
struct AutostartArgs {
    std::optional<bool> enabled;  // absent or null: only report
};
struct CalendarSaveArgs {
    nlohmann::json events;
};
struct RnStatusArgs {
    std::optional<std::string> message_id;
    std::optional<std::string> account_id;
};
struct RnSummariesArgs {
    std::optional<std::string> account_id;
    std::string folder;
    std::vector<std::string> ids;
};
struct BackgroundBadgeArgs {
    std::string account_id;
    std::uint32_t unread = 0;
};
struct DeviceUnlockSetArgs {
    std::string mode;
};
struct OpenExternalArgs {
    std::string url;
};
struct AccountChangePasswordArgs {
    SecretString current_password;
    SecretString new_password;
};
struct AccountConnectArgs {
    records::AccountConfig config;
    SecretString master_password;
};
struct AccountUnlockArgs {
    SecretString master_password;
};
struct AiAddExampleArgs {
    std::string text;
};
struct AiConfigureArgs {
    records::AiConfig config;
    SecretString master_password;
};
struct AiRequestArgs {
    std::string mode;
    nlohmann::json message;
    std::string draft;
    std::string instruction;
};
struct AppRequestArgs {
    std::string operation;
    nlohmann::json payload;
};
// cloud_calendar_preferences, cloud_managed_ai, cloud_security, cloud_team
struct PayloadArgs {
    nlohmann::json payload;
};
struct CloudLoginArgs {
    std::string url;
    std::string email;
    std::string password;
    bool register_account = false;
    std::optional<std::string> otp;  // absent or null: no code
};
struct CloudRecoverArgs {
    std::string url;
    nlohmann::json payload;
};
struct CloudSyncArgs {
    std::string direction;
};
struct MailRequestArgs {
    std::optional<std::string> account_id;
    std::string operation;
    nlohmann::json payload;
};
struct OutlookBeginArgs {
    records::Login config;
};
struct OutlookCancelArgs {
    std::string login_id;
};
struct OutlookPollArgs {
    std::string login_id;
    SecretString master_password;
};
struct RnActionArgs {
    std::string job_key;
    std::string operation;
    nlohmann::json payload;
};
struct RnConfigureArgs {
    ridgenote::Config config;
    SecretString master_password;
};
struct RnStartArgs {
    ridgenote::MailInput message;
    std::optional<std::string> account_id;
};
struct SaveAttachmentArgs {
    std::string filename;
    std::vector<std::uint8_t> bytes;
};
struct SemanticRequestArgs {
    std::optional<std::string> account_id;
    std::string operation;
    nlohmann::json payload;
};
struct UpdateRequestArgs {
    std::string operation;  // "verify_install" in place of "install"
    nlohmann::json payload;
};

// ---- Command bodies -----------------------------------------------------------------------------

using Outcome = Result<nlohmann::json>;
// One job for the blocking pool.
using Job = platform::runtime::UniqueFunction<Outcome()>;

// Runs on the main thread, or inside the task, with the registered state.
template <class A>
using StateBody = std::function<Outcome(const AppState&, A)>;
// Runs where its command runs, without the state.
template <class A>
using PlainBody = std::function<Outcome(A)>;
// The blocking job of a command, given its own copy of the state.
template <class A>
using JobBody = std::function<Outcome(AppState, A)>;

struct CommandBodies {
    // On the main thread.
    StateBody<NoArguments> account_list;
    StateBody<AccountSelectArgs> account_select;
    StateBody<NoArguments> account_status;
    StateBody<AiManagedSetArgs> ai_managed_set;
    StateBody<NoArguments> ai_preferences;
    StateBody<AiSetEnabledArgs> ai_set_enabled;
    StateBody<NoArguments> ai_status;
    PlainBody<AutostartArgs> autostart;
    StateBody<NoArguments> calendar_load;
    StateBody<CalendarSaveArgs> calendar_save;
    StateBody<NoArguments> cloud_status;
    StateBody<RnStatusArgs> rn_status;
    StateBody<RnSummariesArgs> rn_summaries;

    // Inside their task.
    StateBody<BackgroundBadgeArgs> background_badge;
    PlainBody<NoArguments> background_battery_settings;
    StateBody<NoArguments> background_configure;
    PlainBody<NoArguments> background_notification_settings;
    PlainBody<NoArguments> background_status;
    StateBody<NoArguments> device_unlock;
    StateBody<DeviceUnlockSetArgs> device_unlock_set;
    PlainBody<NoArguments> device_unlock_status;
    PlainBody<NoArguments> dictate;
    PlainBody<OpenExternalArgs> open_external;
    PlainBody<NoArguments> qr_scan;

    // As one blocking job.
    JobBody<AccountChangePasswordArgs> account_change_password;
    JobBody<AccountConnectArgs> account_connect;
    JobBody<AccountUnlockArgs> account_unlock;
    JobBody<AiAddExampleArgs> ai_add_example;
    JobBody<AiConfigureArgs> ai_configure;
    // Checks and copies the assistant's settings inside the task, then gives the job.
    std::function<Result<Job>(const AppState&, AiRequestArgs)> ai_request;
    JobBody<AppRequestArgs> app_request;
    JobBody<PayloadArgs> cloud_calendar_preferences;
    JobBody<CloudLoginArgs> cloud_login;
    JobBody<NoArguments> cloud_logout;
    JobBody<PayloadArgs> cloud_managed_ai;
    PlainBody<CloudRecoverArgs> cloud_recover;  // the job needs no state
    JobBody<PayloadArgs> cloud_security;
    JobBody<CloudSyncArgs> cloud_sync;
    JobBody<PayloadArgs> cloud_team;
    JobBody<NoArguments> cloud_touch;
    JobBody<MailRequestArgs> mail_request;
    JobBody<OutlookBeginArgs> outlook_begin;
    JobBody<OutlookCancelArgs> outlook_cancel;
    JobBody<OutlookPollArgs> outlook_poll;
    JobBody<RnActionArgs> rn_action;
    JobBody<RnConfigureArgs> rn_configure;
    JobBody<RnStartArgs> rn_start;
    // Checks the arguments inside the task, then gives the job (dialog and file write).
    std::function<Result<Job>(SaveAttachmentArgs)> save_attachment;
    JobBody<SemanticRequestArgs> semantic_request;
    // The job gets a copy of the data folder's path only.
    std::function<Outcome(std::filesystem::path, UpdateRequestArgs)> update_request;
    // After a verified "install", inside the task: start the installer and end the program.
    std::function<Outcome(nlohmann::json verified)> update_install;
};

// Visits every body slot with its command's name (update_install under "update_request").
template <class Bodies, class F>
void for_each_body(Bodies& b, F&& f) {
    f(std::string_view("account_list"), b.account_list);
    f(std::string_view("account_select"), b.account_select);
    f(std::string_view("account_status"), b.account_status);
    f(std::string_view("ai_managed_set"), b.ai_managed_set);
    f(std::string_view("ai_preferences"), b.ai_preferences);
    f(std::string_view("ai_set_enabled"), b.ai_set_enabled);
    f(std::string_view("ai_status"), b.ai_status);
    f(std::string_view("autostart"), b.autostart);
    f(std::string_view("calendar_load"), b.calendar_load);
    f(std::string_view("calendar_save"), b.calendar_save);
    f(std::string_view("cloud_status"), b.cloud_status);
    f(std::string_view("rn_status"), b.rn_status);
    f(std::string_view("rn_summaries"), b.rn_summaries);
    f(std::string_view("background_badge"), b.background_badge);
    f(std::string_view("background_battery_settings"), b.background_battery_settings);
    f(std::string_view("background_configure"), b.background_configure);
    f(std::string_view("background_notification_settings"), b.background_notification_settings);
    f(std::string_view("background_status"), b.background_status);
    f(std::string_view("device_unlock"), b.device_unlock);
    f(std::string_view("device_unlock_set"), b.device_unlock_set);
    f(std::string_view("device_unlock_status"), b.device_unlock_status);
    f(std::string_view("dictate"), b.dictate);
    f(std::string_view("open_external"), b.open_external);
    f(std::string_view("qr_scan"), b.qr_scan);
    f(std::string_view("account_change_password"), b.account_change_password);
    f(std::string_view("account_connect"), b.account_connect);
    f(std::string_view("account_unlock"), b.account_unlock);
    f(std::string_view("ai_add_example"), b.ai_add_example);
    f(std::string_view("ai_configure"), b.ai_configure);
    f(std::string_view("ai_request"), b.ai_request);
    f(std::string_view("app_request"), b.app_request);
    f(std::string_view("cloud_calendar_preferences"), b.cloud_calendar_preferences);
    f(std::string_view("cloud_login"), b.cloud_login);
    f(std::string_view("cloud_logout"), b.cloud_logout);
    f(std::string_view("cloud_managed_ai"), b.cloud_managed_ai);
    f(std::string_view("cloud_recover"), b.cloud_recover);
    f(std::string_view("cloud_security"), b.cloud_security);
    f(std::string_view("cloud_sync"), b.cloud_sync);
    f(std::string_view("cloud_team"), b.cloud_team);
    f(std::string_view("cloud_touch"), b.cloud_touch);
    f(std::string_view("mail_request"), b.mail_request);
    f(std::string_view("outlook_begin"), b.outlook_begin);
    f(std::string_view("outlook_cancel"), b.outlook_cancel);
    f(std::string_view("outlook_poll"), b.outlook_poll);
    f(std::string_view("rn_action"), b.rn_action);
    f(std::string_view("rn_configure"), b.rn_configure);
    f(std::string_view("rn_start"), b.rn_start);
    f(std::string_view("save_attachment"), b.save_attachment);
    f(std::string_view("semantic_request"), b.semantic_request);
    f(std::string_view("update_request"), b.update_request);
    f(std::string_view("update_request"), b.update_install);
}

// The bodies of this build: every module's registration applied to empty slots.
CommandBodies default_command_bodies();

// The commands that still answer "Diese Funktion ist noch nicht verfügbar." with these bodies.
std::vector<std::string_view> commands_not_yet_available(const CommandBodies& bodies);

// The job of `account_unlock`: unlocks the app store with the password.
Outcome run_account_unlock_blocking(AppState state, AccountUnlockArgs args);

// ---- The dispatcher ---------------------------------------------------------------------------

namespace detail {
struct DispatchShared;
struct CommandEntry;
}  // namespace detail

class Dispatcher {
  public:
    // The runtime, the main thread and the registry outlive every call.
    Dispatcher(platform::runtime::Runtime& runtime, MainThread& main_thread, StateRegistry& states,
               CommandBodies bodies = default_command_bodies());
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Matches the name and starts the command: true when it is a command of the program (the
    // responder has been taken over; a main-thread command called on the main thread has already
    // answered), false when it is not (the responder is left untouched).
    bool dispatch_command(std::string_view name, std::string arguments, Responder& responder);

    // The one entry: answers through the callback, also for a name that is not a command.
    void invoke(std::string_view name, std::string arguments_json, AnswerCallback on_answer);
    void invoke(std::string_view name, const char* arguments_json, AnswerCallback on_answer) {
        invoke(name, std::string(arguments_json), std::move(on_answer));
    }
    void invoke(std::string_view name, const nlohmann::json& arguments, AnswerCallback on_answer);

  private:
    std::shared_ptr<const detail::DispatchShared> shared_;
    std::vector<detail::CommandEntry> entries_;
    std::array<std::vector<std::size_t>, 33> by_length_;
};

}  // namespace quill::app
