/*
 * Takes a command name and JSON arguments and brings one answer back through a callback.
 * Dispatcher finds the name's entry and hands a Call to its start function, which runs the command
 * on the main thread, inside a runtime task, or as a blocking job that a task awaits. On each
 * route take_inputs first parses the arguments and copies the registered state if the command uses
 * it; then a body from CommandBodies runs. The Responder moves along with the call and answers on
 * destruction if nothing else has.
 */
#include "app/app_dispatch.hpp"

#include "app/account_commands.hpp"
#include "app/ai_commands.hpp"
#include "app/autostart_commands.hpp"
#include "app/background_plugin.hpp"
#include "app/calendar_commands.hpp"
#include "app/cloud_commands.hpp"
#include "app/operation_router.hpp"
#include "app/outlook_commands.hpp"
#include "app/ridgenote_commands.hpp"
#include "app/semantic_commands.hpp"
#include "app/unlock_commands.hpp"
#include "app/updater_commands.hpp"
#include "app/voice_commands.hpp"
#include "profile/app_store.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quill::app {

using platform::runtime::Runtime;
using platform::runtime::Task;

// ---- Responder --------------------------------------------------------------------------------

Responder::Responder(AnswerCallback on_answer, std::string fallback)
    : on_answer_(std::move(on_answer)), fallback_(std::move(fallback)) {}

// The source is cleared by hand because a moved-from std::function may still hold its target; its
// destructor would then answer the call a second time, with the fallback.
Responder::Responder(Responder&& other) noexcept
    : on_answer_(std::move(other.on_answer_)), fallback_(std::move(other.fallback_)) {
    other.on_answer_ = nullptr;
}

// Covers a call dropped on the way, for example when a posted lambda or a task frame is destroyed
// before it reached an answer. After deliver or a move, on_answer_ is empty and nothing is sent.
Responder::~Responder() {
    if (on_answer_) deliver(Answer::rejection(std::move(fallback_)));
}

// All answers pass through here, and only the first goes out: on_answer_ is emptied before the
// callback runs, so a later answer or the destructor finds nothing to call. Exceptions must stop
// here because the destructor also comes this way, and one leaving a destructor ends the program.
void Responder::deliver(Answer answer) {
    if (!on_answer_) return;
    AnswerCallback on_answer = std::move(on_answer_);
    on_answer_ = nullptr;
    try {
        on_answer(std::move(answer));
    } catch (...) {
        // The framework's side of the call is gone; there is nobody left to tell.
    }
}

void Responder::resolve(nlohmann::json value) {
    deliver(Answer::of_value(std::move(value)));
}
void Responder::reject(std::string sentence) {
    deliver(Answer::rejection(std::move(sentence)));
}
void Responder::argument_error(std::string text) {
    deliver(Answer::argument_error(std::move(text)));
}
void Responder::not_found(std::string text) {
    deliver(Answer::not_found(std::move(text)));
}
void Responder::answer(Result<nlohmann::json> outcome) {
    if (outcome.ok()) {
        resolve(std::move(outcome).value());
    } else {
        reject(std::move(outcome).take_error().message);
    }
}

// ---- State registry ---------------------------------------------------------------------------

bool StateRegistry::register_state(AppState state) {
    std::lock_guard<std::mutex> held(mutex_);
    // The first registration stays. A second one returns false and changes nothing, so calls that
    // already hold a copy and later calls work with the same registered state.
    if (state_) return false;
    state_ = std::move(state);
    return true;
}

// Returns a copy made under the lock, so a caller goes on with its own AppState after the mutex is
// free. Before registration the optional is empty, which take_inputs turns into an argument error.
std::optional<AppState> StateRegistry::registered() const {
    std::lock_guard<std::mutex> held(mutex_);
    return state_;
}

// ---- Command table ----------------------------------------------------------------------------

const std::array<CommandRow, 50>& command_table() {
    using enum Runs;
    // The sentence is read for blocking_job rows only, which is why the others leave it empty. The
    // place column picks just the fallback text in dispatch_command; make_entries chooses the
    // actual frame, so a row and its set call must agree. Names must be unique and 7 to 32
    // characters long, since dispatch_command refuses other lengths and starts the first match.
    static const std::array<CommandRow, 50> rows{{
        {"account_change_password", blocking_job, "Passwortänderung unterbrochen."},
        {"account_connect", blocking_job, "Die Verbindung wurde unterbrochen."},
        {"account_list", main_thread, ""},
        {"account_select", main_thread, ""},
        {"account_status", main_thread, ""},
        {"account_unlock", blocking_job, "Entsperren fehlgeschlagen."},
        {"ai_add_example", blocking_job, "Schreibbeispiel konnte nicht gespeichert werden."},
        {"ai_configure", blocking_job, "KI-Einstellungen konnten nicht gespeichert werden."},
        {"ai_managed_set", main_thread, ""},
        {"ai_preferences", main_thread, ""},
        {"ai_request", blocking_job, "Die KI-Anfrage wurde unterbrochen."},
        {"ai_set_enabled", main_thread, ""},
        {"ai_status", main_thread, ""},
        {"app_request", blocking_job, "Aktion unterbrochen."},
        {"autostart", main_thread, ""},
        {"background_badge", task, ""},
        {"background_battery_settings", task, ""},
        {"background_configure", task, ""},
        {"background_notification_settings", task, ""},
        {"background_status", task, ""},
        {"calendar_load", main_thread, ""},
        {"calendar_save", main_thread, ""},
        {"cloud_calendar_preferences", blocking_job, "Kalendereinstellungen unterbrochen."},
        {"cloud_login", blocking_job, "Quillmarch-Anmeldung unterbrochen."},
        {"cloud_logout", blocking_job, "Abmeldung unterbrochen."},
        {"cloud_managed_ai", blocking_job, "KI-Anfrage unterbrochen."},
        {"cloud_recover", blocking_job, "Wiederherstellung unterbrochen."},
        {"cloud_security", blocking_job, "Kontoeinstellungen unterbrochen."},
        {"cloud_status", main_thread, ""},
        {"cloud_sync", blocking_job, "Synchronisierung unterbrochen."},
        {"cloud_team", blocking_job, "Team-Aktion unterbrochen."},
        {"cloud_touch", blocking_job, "Anmeldung konnte nicht verlängert werden."},
        {"device_unlock", task, ""},
        {"device_unlock_set", task, ""},
        {"device_unlock_status", task, ""},
        {"dictate", task, ""},
        {"mail_request", blocking_job, "Mailzugriff wurde unterbrochen."},
        {"open_external", task, ""},
        {"outlook_begin", blocking_job, "Microsoft-Anmeldung unterbrochen."},
        {"outlook_cancel", blocking_job, "Microsoft-Anmeldung unterbrochen."},
        {"outlook_poll", blocking_job, "Microsoft-Anmeldung unterbrochen."},
        {"qr_scan", task, ""},
        {"rn_action", blocking_job, "Ridgenote-Aktion unterbrochen."},
        {"rn_configure", blocking_job, "Ridgenote-Einstellungen konnten nicht gespeichert werden."},
        {"rn_start", blocking_job, "Ridgenote-Anfrage unterbrochen."},
        {"rn_status", main_thread, ""},
        {"rn_summaries", main_thread, ""},
        {"save_attachment", blocking_job, "Speichern fehlgeschlagen."},
        {"semantic_request", blocking_job, "Semantische Suche unterbrochen."},
        {"update_request", blocking_job, "Update unterbrochen."},
    }};
    return rows;
}

namespace detail {

// Plain pointers to what the Dispatcher was given by reference: the Runtime, MainThread and
// StateRegistry must live until the last call has ended. Sharing this struct keeps the pointers
// alive, not their targets.
struct DispatchShared {
    Runtime* runtime;
    MainThread* main_thread;
    StateRegistry* states;
};

// One call on its way: what the framework handed over, and the command's row.
struct Call {
    // Held by the call itself, so a posted or spawned call can still reach these pointers after
    // the Dispatcher is destroyed.
    std::shared_ptr<const DispatchShared> shared;
    const CommandRow* row;
    bool wipe_arguments;
    std::string arguments;
    Responder responder;
};

// What dispatch_command looks up. make_entries first makes one blank entry per row and then fills
// start, so each row needs its own set call there.
struct CommandEntry {
    const CommandRow* row = nullptr;
    bool wipe_arguments = false;
    std::function<void(Call)> start;
};

}  // namespace detail

namespace {

using detail::Call;

// The answer for an empty body slot. The slot is tested when a call runs, after its arguments were
// read, so wrong arguments are still reported first.
std::string not_yet() {
    return std::string(sentences::not_yet_available);
}

// ---- Argument readers, one per command, in the order the command reads its keys ----------------

template <class A>
using Reader = Result<A> (*)(const Arguments&);

// For commands without arguments. Arguments::parse has run by then, so text that is not JSON still
// fails the call, while members that are present go unread.
Result<NoArguments> read_nothing(const Arguments&) {
    return NoArguments{};
}

Result<AccountSelectArgs> read_account_select(const Arguments& a) {
    auto id = QUILL_TRY(a.text("id"));
    return AccountSelectArgs{std::move(id)};
}

Result<AiManagedSetArgs> read_ai_managed_set(const Arguments& a) {
    auto enabled = QUILL_TRY(a.boolean("enabled"));
    auto examples = QUILL_TRY(a.optional_text_list("examples"));
    return AiManagedSetArgs{enabled, std::move(examples)};
}

Result<AiSetEnabledArgs> read_ai_set_enabled(const Arguments& a) {
    auto enabled = QUILL_TRY(a.boolean("enabled"));
    return AiSetEnabledArgs{enabled};
}

Result<AutostartArgs> read_autostart(const Arguments& a) {
    auto enabled = QUILL_TRY(a.optional_boolean("enabled"));
    return AutostartArgs{enabled};
}

// Whatever JSON value stands under the key is taken, null included; the shape of the events is not
// checked at this point.
Result<CalendarSaveArgs> read_calendar_save(const Arguments& a) {
    auto events = QUILL_TRY(a.any("events"));
    return CalendarSaveArgs{std::move(events)};
}

Result<RnStatusArgs> read_rn_status(const Arguments& a) {
    auto message_id = QUILL_TRY(a.text_or_null("messageId"));
    auto account_id = QUILL_TRY(a.text_or_null("accountId"));
    return RnStatusArgs{std::move(message_id), std::move(account_id)};
}

// QUILL_TRY returns at the first failure, so the reading order decides which key an error names:
// with folder and ids both missing, the answer names folder.
Result<RnSummariesArgs> read_rn_summaries(const Arguments& a) {
    auto account_id = QUILL_TRY(a.text_or_null("accountId"));
    auto folder = QUILL_TRY(a.text("folder"));
    auto ids = QUILL_TRY(a.text_list("ids"));
    return RnSummariesArgs{std::move(account_id), std::move(folder), std::move(ids)};
}

// unread must be a whole number from 0 to 4294967295, the range of uint32_t; -1 or 2.5 ends the
// call as an argument error.
Result<BackgroundBadgeArgs> read_background_badge(const Arguments& a) {
    auto account_id = QUILL_TRY(a.text("accountId"));
    auto unread = QUILL_TRY(a.whole_number<std::uint32_t>("unread"));
    return BackgroundBadgeArgs{std::move(account_id), unread};
}

Result<DeviceUnlockSetArgs> read_device_unlock_set(const Arguments& a) {
    auto mode = QUILL_TRY(a.text("mode"));
    return DeviceUnlockSetArgs{std::move(mode)};
}

Result<OpenExternalArgs> read_open_external(const Arguments& a) {
    auto url = QUILL_TRY(a.text("url"));
    return OpenExternalArgs{std::move(url)};
}

// Both passwords go straight into zeroing buffers. The JSON text they came from is overwritten
// separately, through the wipe flag that make_entries sets for this command; a new command that
// reads secret_text needs that flag too.
Result<AccountChangePasswordArgs> read_account_change_password(const Arguments& a) {
    auto current = QUILL_TRY(a.secret_text("currentPassword"));
    auto next = QUILL_TRY(a.secret_text("newPassword"));
    return AccountChangePasswordArgs{std::move(current), std::move(next)};
}

Result<AccountConnectArgs> read_account_connect(const Arguments& a) {
    auto config = QUILL_TRY(a.record<records::AccountConfig>("config"));
    auto password = QUILL_TRY(a.secret_text("masterPassword"));
    return AccountConnectArgs{std::move(config), std::move(password)};
}

Result<AccountUnlockArgs> read_account_unlock(const Arguments& a) {
    auto password = QUILL_TRY(a.secret_text("masterPassword"));
    return AccountUnlockArgs{std::move(password)};
}

Result<AiAddExampleArgs> read_ai_add_example(const Arguments& a) {
    auto text = QUILL_TRY(a.text("text"));
    return AiAddExampleArgs{std::move(text)};
}

Result<AiConfigureArgs> read_ai_configure(const Arguments& a) {
    auto config = QUILL_TRY(a.record<records::AiConfig>("config"));
    auto password = QUILL_TRY(a.secret_text("masterPassword"));
    return AiConfigureArgs{std::move(config), std::move(password)};
}

Result<AiRequestArgs> read_ai_request(const Arguments& a) {
    auto mode = QUILL_TRY(a.text("mode"));
    auto message = QUILL_TRY(a.any("message"));
    auto draft = QUILL_TRY(a.text("draft"));
    auto instruction = QUILL_TRY(a.text("instruction"));
    return AiRequestArgs{std::move(mode), std::move(message), std::move(draft),
                         std::move(instruction)};
}

Result<AppRequestArgs> read_app_request(const Arguments& a) {
    auto operation = QUILL_TRY(a.text("operation"));
    auto payload = QUILL_TRY(a.any("payload"));
    return AppRequestArgs{std::move(operation), std::move(payload)};
}

// Shared by the four commands whose only argument is a free-form payload:
// cloud_calendar_preferences, cloud_managed_ai, cloud_security and cloud_team.
Result<PayloadArgs> read_payload(const Arguments& a) {
    auto payload = QUILL_TRY(a.any("payload"));
    return PayloadArgs{std::move(payload)};
}

Result<CloudLoginArgs> read_cloud_login(const Arguments& a) {
    auto url = QUILL_TRY(a.text("url"));
    auto email = QUILL_TRY(a.text("email"));
    auto password = QUILL_TRY(a.text("password"));
    auto register_account = QUILL_TRY(a.boolean("register"));
    auto otp = QUILL_TRY(a.text_or_null("otp"));
    return CloudLoginArgs{std::move(url), std::move(email), std::move(password), register_account,
                          std::move(otp)};
}

Result<CloudRecoverArgs> read_cloud_recover(const Arguments& a) {
    auto url = QUILL_TRY(a.text("url"));
    auto payload = QUILL_TRY(a.any("payload"));
    return CloudRecoverArgs{std::move(url), std::move(payload)};
}

Result<CloudSyncArgs> read_cloud_sync(const Arguments& a) {
    auto direction = QUILL_TRY(a.text("direction"));
    return CloudSyncArgs{std::move(direction)};
}

Result<MailRequestArgs> read_mail_request(const Arguments& a) {
    auto account_id = QUILL_TRY(a.text_or_null("accountId"));
    auto operation = QUILL_TRY(a.text("operation"));
    auto payload = QUILL_TRY(a.any("payload"));
    return MailRequestArgs{std::move(account_id), std::move(operation), std::move(payload)};
}

Result<OutlookBeginArgs> read_outlook_begin(const Arguments& a) {
    auto config = QUILL_TRY(a.record<records::Login>("config"));
    return OutlookBeginArgs{std::move(config)};
}

Result<OutlookCancelArgs> read_outlook_cancel(const Arguments& a) {
    auto login_id = QUILL_TRY(a.text("loginId"));
    return OutlookCancelArgs{std::move(login_id)};
}

Result<OutlookPollArgs> read_outlook_poll(const Arguments& a) {
    auto login_id = QUILL_TRY(a.text("loginId"));
    auto password = QUILL_TRY(a.secret_text("masterPassword"));
    return OutlookPollArgs{std::move(login_id), std::move(password)};
}

Result<RnActionArgs> read_rn_action(const Arguments& a) {
    auto job_key = QUILL_TRY(a.text("jobKey"));
    auto operation = QUILL_TRY(a.text("operation"));
    auto payload = QUILL_TRY(a.any("payload"));
    return RnActionArgs{std::move(job_key), std::move(operation), std::move(payload)};
}

Result<RnConfigureArgs> read_rn_configure(const Arguments& a) {
    auto config = QUILL_TRY(a.record<ridgenote::Config>("config"));
    auto password = QUILL_TRY(a.secret_text("masterPassword"));
    return RnConfigureArgs{std::move(config), std::move(password)};
}

Result<RnStartArgs> read_rn_start(const Arguments& a) {
    // Strict: an unknown or doubled member of the mail is an argument error.
    auto message = QUILL_TRY(a.record<ridgenote::MailInput>("message"));
    auto account_id = QUILL_TRY(a.text_or_null("accountId"));
    return RnStartArgs{std::move(message), std::move(account_id)};
}

Result<SaveAttachmentArgs> read_save_attachment(const Arguments& a) {
    auto filename = QUILL_TRY(a.text("filename"));
    // One element outside 0 to 255, such as 256, or one that is not a whole number refuses the
    // whole call, so the body never gets a shortened attachment.
    auto bytes = QUILL_TRY(a.byte_list("bytes"));
    return SaveAttachmentArgs{std::move(filename), std::move(bytes)};
}

Result<SemanticRequestArgs> read_semantic_request(const Arguments& a) {
    auto account_id = QUILL_TRY(a.text_or_null("accountId"));
    auto operation = QUILL_TRY(a.text("operation"));
    auto payload = QUILL_TRY(a.any("payload"));
    return SemanticRequestArgs{std::move(account_id), std::move(operation), std::move(payload)};
}

// Called directly by update_request_frame instead of being passed in from make_entries, because
// that frame rewrites the operation before it builds the job.
Result<UpdateRequestArgs> read_update_request(const Arguments& a) {
    auto operation = QUILL_TRY(a.text("operation"));
    auto payload = QUILL_TRY(a.any("payload"));
    return UpdateRequestArgs{std::move(operation), std::move(payload)};
}

// ---- The frames: where each command runs and how it answers -------------------------------------

// When a command takes the registered state relative to reading its arguments.
enum class StateUse { none, after_arguments, before_arguments };

template <class A>
struct Inputs {
    // Empty exactly when the command uses StateUse::none; with the other two a missing state has
    // already ended the call.
    std::optional<AppState> state;
    A args;
};

// Reads the arguments and takes the state in the command's order. The first failure answers the
// call with the framework's argument error; the command's own work does not run.
template <class A>
std::optional<Inputs<A>> take_inputs(Call& call, Reader<A> read, StateUse use) {
    std::optional<AppState> state;
    // Where this runs shows in the error. background_badge uses before_arguments, so with no state
    // registered and unread missing the answer is the state error; cloud_sync uses
    // after_arguments, so a missing direction is reported ahead of a missing state.
    auto take_state = [&] {
        state = call.shared->states->registered();
        if (!state) call.responder.argument_error(state_not_registered(call.row->name));
        return state.has_value();
    };
    if (use == StateUse::before_arguments && !take_state()) return std::nullopt;
    // The text is moved out of the call, so it lives in the reader only and goes when this
    // function returns; with the wipe flag it is zeroed at that moment.
    auto arguments =
        Arguments::parse(call.row->name, std::move(call.arguments), call.wipe_arguments);
    if (!arguments.ok()) {
        call.responder.argument_error(arguments.error());
        return std::nullopt;
    }
    auto args = read(*arguments);
    if (!args.ok()) {
        call.responder.argument_error(args.error());
        return std::nullopt;
    }
    if (use == StateUse::after_arguments && !take_state()) return std::nullopt;
    return Inputs<A>{std::move(state), std::move(args).value()};
}

// A body that runs where the command runs (main thread or task).
template <class A>
using Runner = std::function<Outcome(std::optional<AppState>&, A&&)>;

template <class A>
Runner<A> runner(StateBody<A> body) {
    return [body = std::move(body)](std::optional<AppState>& state, A&& args) -> Outcome {
        if (!body) return fail(not_yet());
        // Reading *state needs a command set up with before_arguments or after_arguments;
        // StateUse::none leaves the optional empty.
        return body(*state, std::move(args));
    };
}

template <class A>
Runner<A> runner(PlainBody<A> body) {
    return [body = std::move(body)](std::optional<AppState>&, A&& args) -> Outcome {
        if (!body) return fail(not_yet());
        return body(std::move(args));
    };
}

// Reads, runs and answers in one go on the current thread. Inputs that failed were already
// answered in take_inputs, so the early return sends nothing.
template <class A>
void run_here(Call& call, Reader<A> read, StateUse use, const Runner<A>& run) {
    auto inputs = take_inputs(call, read, use);
    if (!inputs) return;
    try {
        call.responder.answer(run(inputs->state, std::move(inputs->args)));
    } catch (...) {
        // An exception from the body becomes a rejection instead of escaping into the main loop or
        // the runtime. Should an answer already be out, deliver ignores this one.
        call.responder.reject(std::string(command_interrupted));
    }
}

template <class A>
std::function<void(Call)> on_main_thread(Reader<A> read, StateUse use, Runner<A> run) {
    return [read, use, run = std::move(run)](Call call) {
        MainThread& main = *call.shared->main_thread;
        // On the main thread the command runs at once, so the callback may fire before invoke
        // returns. From another thread it is queued.
        if (main.is_current()) {
            run_here(call, read, use, run);
            return;
        }
        // The Call is moved in, and the lambda is mutable because run_here changes it. read, use
        // and run are copied, since the entry's start function serves later calls too. If the
        // queue drops the lambda unrun, the Responder inside it answers.
        main.post(
            [call = std::move(call), read, use, run]() mutable { run_here(call, read, use, run); });
    };
}

// A coroutine without an await: the body runs to its end inside the task. The parameters are taken
// by value so that they live in the coroutine frame and not in a caller that may have returned.
template <class A>
Task<> task_frame(Call call, Reader<A> read, StateUse use, Runner<A> run) {
    run_here(call, read, use, run);
    co_return;
}

template <class A>
std::function<void(Call)> in_task(Reader<A> read, StateUse use, Runner<A> run) {
    return [read, use, run = std::move(run)](Call call) {
        Runtime& runtime = *call.shared->runtime;
        runtime.spawn(task_frame<A>(std::move(call), read, use, run));
    };
}

// Builds the one job of a call from the inputs, inside the task; a sentence ends the call there.
template <class A>
using MakeJob = std::function<Result<Job>(std::optional<AppState>&&, A&&)>;

template <class A>
MakeJob<A> job_maker(JobBody<A> body) {
    // For bodies that run whole inside the job. The state is taken out of the optional before the
    // slot is tested, so the command must use a StateUse other than none.
    return [body = std::move(body)](std::optional<AppState>&& state, A&& args) -> Result<Job> {
        // body is copied because this maker serves later calls as well; state and arguments are
        // moved in and handed on by move, so the job is good for one run.
        return Job([body, copy = std::move(*state), args = std::move(args)]() mutable -> Outcome {
            if (!body) return fail(not_yet());
            return body(std::move(copy), std::move(args));
        });
    };
}

template <class A>
MakeJob<A> job_maker(PlainBody<A> body) {
    // The same without state. The empty-slot answer comes from inside the job, so even an unfilled
    // command goes through the blocking pass.
    return [body = std::move(body)](std::optional<AppState>&&, A&& args) -> Result<Job> {
        return Job([body, args = std::move(args)]() mutable -> Outcome {
            if (!body) return fail(not_yet());
            return body(std::move(args));
        });
    };
}

// For commands that prepare in the task and leave the rest to the job. prepare can end the call
// with an error before a blocking job exists. It gets the state by reference, and blocking_frame
// drops that state before the job is handed over, so the returned Job must own copies of what it
// uses.
template <class A>
MakeJob<A> job_maker(std::function<Result<Job>(const AppState&, A)> prepare) {
    return
        [prepare = std::move(prepare)](std::optional<AppState>&& state, A&& args) -> Result<Job> {
            if (!prepare) return fail(not_yet());
            return prepare(*state, std::move(args));
        };
}

template <class A>
MakeJob<A> job_maker(std::function<Result<Job>(A)> prepare) {
    return [prepare = std::move(prepare)](std::optional<AppState>&&, A&& args) -> Result<Job> {
        if (!prepare) return fail(not_yet());
        return prepare(std::move(args));
    };
}

// The template of every command with a blocking job: read, take the state, hand over one job,
// await it, answer. Nothing of AppState is locked here, so nothing is held across the await.
template <class A>
Task<> blocking_frame(Call call, Reader<A> read, StateUse use, MakeJob<A> make_job) {
    auto inputs = take_inputs(call, read, use);
    if (!inputs) co_return;
    auto job = make_job(std::move(inputs->state), std::move(inputs->args));
    // What is left of the state and arguments goes now; otherwise the coroutine frame would keep
    // it until the job has finished.
    inputs.reset();
    if (!job.ok()) {
        // Reached through the two prepare variants; the makers that wrap a whole body return a Job
        // in each case.
        call.responder.answer(std::move(job).take_error());
        co_return;
    }
    auto pending = call.shared->runtime->blocking(std::move(job).value());
    auto outcome = co_await pending;
    // An empty outcome means the job brought back no result, unlike a body that returned an error.
    // The answer is the command's sentence from the table, such as "Synchronisierung
    // unterbrochen." for cloud_sync.
    if (!outcome) {
        call.responder.reject(std::string(call.row->interruption));
        co_return;
    }
    call.responder.answer(std::move(*outcome));
}

template <class A>
std::function<void(Call)> as_blocking_job(Reader<A> read, StateUse use, MakeJob<A> make_job) {
    return [read, use, make_job = std::move(make_job)](Call call) {
        Runtime& runtime = *call.shared->runtime;
        runtime.spawn(blocking_frame<A>(std::move(call), read, use, make_job));
    };
}

// update_request: the job sees only the data folder; "install" is verified in the job and the
// installer is started afterwards, in the task.
Task<> update_request_frame(Call call,
                            std::function<Outcome(std::filesystem::path, UpdateRequestArgs)> body,
                            std::function<Outcome(nlohmann::json)> install) {
    auto inputs = take_inputs(call, &read_update_request, StateUse::after_arguments);
    if (!inputs) co_return;
    // Remembered now, because the name is rewritten next and the arguments then move into the job.
    // The body gets "verify_install" in place of "install"; a caller that sends "verify_install"
    // itself gets the body's answer and no installer start.
    const bool install_mark = inputs->args.operation == "install";
    if (install_mark) inputs->args.operation = "verify_install";
    Job job(
        [body, dir = inputs->state->data_dir, args = std::move(inputs->args)]() mutable -> Outcome {
            if (!body) return fail(not_yet());
            return body(std::move(dir), std::move(args));
        });
    auto pending = call.shared->runtime->blocking(std::move(job));
    auto outcome = co_await pending;
    // The state copy was kept across the await; the steps below need only the outcome.
    inputs.reset();
    if (!outcome) {
        call.responder.reject(std::string(call.row->interruption));
        co_return;
    }
    // A failed verification is answered as it is, so the installer starts only after the body
    // returned a value, and that value is its input.
    if (!install_mark || !outcome->ok()) {
        call.responder.answer(std::move(*outcome));
        co_return;
    }
    if (!install) {
        call.responder.reject(not_yet());
        co_return;
    }
    call.responder.answer(install(std::move(*outcome).value()));
}

}  // namespace

// ---- Bodies -----------------------------------------------------------------------------------

Outcome run_account_unlock_blocking(AppState state, AccountUnlockArgs args) {
    return app_store::unlock_app_store(std::move(state), std::move(args.master_password));
}

// The modules fill their slots through the reference. A slot left empty is allowed: its command
// answers that it is not available yet. Slots added by the caller must be set before the
// Dispatcher is constructed, as make_entries copies them.
CommandBodies default_command_bodies() {
    CommandBodies bodies;
    bodies.account_unlock = &run_account_unlock_blocking;
    // Each command module adds its registration here when it lands.
    calendar_commands::register_calendar_commands(bodies);
    background_plugin::register_background_commands(bodies);
    operation_router::register_core_commands(bodies);
    account_commands::register_account_commands(bodies);
    ai_commands::register_ai_commands(bodies);
    cloud_commands::register_cloud_commands(bodies);
    outlook_commands::register_outlook_commands(bodies);
    ridgenote_commands::register_ridgenote_commands(bodies);
    semantic_commands::register_semantic_commands(bodies);
    register_autostart(bodies);
    unlock_commands::register_unlock_commands(bodies);
    updater_commands::register_updater_commands(bodies);
    voice_commands::register_voice_commands(bodies);
    // save_attachment needs the window's save dialog, and the installer start of update_request
    // the window's ending: the run routine adds them.
    return bodies;
}

std::vector<std::string_view> commands_not_yet_available(const CommandBodies& bodies) {
    std::vector<std::string_view> names;
    // Visits the slots with their command names. The slots differ in type, so update_install is
    // told apart by its address.
    for_each_body(bodies, [&](std::string_view name, const auto& slot) {
        // Without the installer start only "install" waits; update_request's other operations work.
        if (static_cast<const void*>(&slot) == &bodies.update_install) return;
        // Skips a repeat that follows directly. The sort below brings the remaining repeats
        // together, which unique needs, since it removes only neighbours.
        if (!slot && (names.empty() || names.back() != name)) names.push_back(name);
    });
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// ---- Dispatcher -------------------------------------------------------------------------------

namespace {

// Ties each table row to its reader, StateUse, frame and body. The bodies are copied in, so
// filling a slot of CommandBodies later has no effect on an existing Dispatcher.
std::vector<detail::CommandEntry> make_entries(const CommandBodies& b) {
    const auto& rows = command_table();
    std::vector<detail::CommandEntry> entries(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) entries[i].row = &rows[i];
    // name must be spelled as in the table, since the search result is used directly. Setting a
    // name twice keeps the later frame and wipe flag.
    auto set = [&](std::string_view name, std::function<void(Call)> start, bool wipe = false) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.row->name == name; });
        it->start = std::move(start);
        it->wipe_arguments = wipe;
    };
    // after is the common case; only background_badge and device_unlock_set take the state first.
    // none belongs to commands whose body does without AppState, because the state-taking wrappers
    // read the optional without testing it.
    constexpr auto none = StateUse::none;
    constexpr auto after = StateUse::after_arguments;
    constexpr auto before = StateUse::before_arguments;

    // The thirteen on the main thread.
    set("account_list", on_main_thread(&read_nothing, after, runner(b.account_list)));
    set("account_select", on_main_thread(&read_account_select, after, runner(b.account_select)));
    set("account_status", on_main_thread(&read_nothing, after, runner(b.account_status)));
    set("ai_managed_set", on_main_thread(&read_ai_managed_set, after, runner(b.ai_managed_set)));
    set("ai_preferences", on_main_thread(&read_nothing, after, runner(b.ai_preferences)));
    set("ai_set_enabled", on_main_thread(&read_ai_set_enabled, after, runner(b.ai_set_enabled)));
    set("ai_status", on_main_thread(&read_nothing, after, runner(b.ai_status)));
    set("autostart", on_main_thread(&read_autostart, none, runner(b.autostart)));
    set("calendar_load", on_main_thread(&read_nothing, after, runner(b.calendar_load)));
    set("calendar_save", on_main_thread(&read_calendar_save, after, runner(b.calendar_save)));
    set("cloud_status", on_main_thread(&read_nothing, after, runner(b.cloud_status)));
    set("rn_status", on_main_thread(&read_rn_status, after, runner(b.rn_status)));
    set("rn_summaries", on_main_thread(&read_rn_summaries, after, runner(b.rn_summaries)));

    // The eleven platform commands, inside their task.
    set("background_badge", in_task(&read_background_badge, before, runner(b.background_badge)));
    set("background_battery_settings",
        in_task(&read_nothing, none, runner(b.background_battery_settings)));
    set("background_configure", in_task(&read_nothing, after, runner(b.background_configure)));
    set("background_notification_settings",
        in_task(&read_nothing, none, runner(b.background_notification_settings)));
    set("background_status", in_task(&read_nothing, none, runner(b.background_status)));
    set("device_unlock", in_task(&read_nothing, after, runner(b.device_unlock)));
    set("device_unlock_set", in_task(&read_device_unlock_set, before, runner(b.device_unlock_set)));
    set("device_unlock_status", in_task(&read_nothing, none, runner(b.device_unlock_status)));
    set("dictate", in_task(&read_nothing, none, runner(b.dictate)));
    set("open_external", in_task(&read_open_external, none, runner(b.open_external)));
    set("qr_scan", in_task(&read_nothing, none, runner(b.qr_scan)));

    // The twenty-six with one blocking job.
    set("account_change_password",
        as_blocking_job(&read_account_change_password, after, job_maker(b.account_change_password)),
        true);
    set("account_connect",
        as_blocking_job(&read_account_connect, after, job_maker(b.account_connect)), true);
    set("account_unlock", as_blocking_job(&read_account_unlock, after, job_maker(b.account_unlock)),
        true);
    set("ai_add_example",
        as_blocking_job(&read_ai_add_example, after, job_maker(b.ai_add_example)));
    set("ai_configure", as_blocking_job(&read_ai_configure, after, job_maker(b.ai_configure)),
        true);
    set("ai_request", as_blocking_job(&read_ai_request, after, job_maker(b.ai_request)));
    set("app_request", as_blocking_job(&read_app_request, after, job_maker(b.app_request)));
    set("cloud_calendar_preferences",
        as_blocking_job(&read_payload, after, job_maker(b.cloud_calendar_preferences)));
    set("cloud_login", as_blocking_job(&read_cloud_login, after, job_maker(b.cloud_login)));
    set("cloud_logout", as_blocking_job(&read_nothing, after, job_maker(b.cloud_logout)));
    set("cloud_managed_ai", as_blocking_job(&read_payload, after, job_maker(b.cloud_managed_ai)));
    set("cloud_recover", as_blocking_job(&read_cloud_recover, none, job_maker(b.cloud_recover)));
    set("cloud_security", as_blocking_job(&read_payload, after, job_maker(b.cloud_security)));
    set("cloud_sync", as_blocking_job(&read_cloud_sync, after, job_maker(b.cloud_sync)));
    set("cloud_team", as_blocking_job(&read_payload, after, job_maker(b.cloud_team)));
    set("cloud_touch", as_blocking_job(&read_nothing, after, job_maker(b.cloud_touch)));
    set("mail_request", as_blocking_job(&read_mail_request, after, job_maker(b.mail_request)));
    set("outlook_begin", as_blocking_job(&read_outlook_begin, after, job_maker(b.outlook_begin)));
    set("outlook_cancel",
        as_blocking_job(&read_outlook_cancel, after, job_maker(b.outlook_cancel)));
    set("outlook_poll", as_blocking_job(&read_outlook_poll, after, job_maker(b.outlook_poll)),
        true);
    set("rn_action", as_blocking_job(&read_rn_action, after, job_maker(b.rn_action)));
    set("rn_configure", as_blocking_job(&read_rn_configure, after, job_maker(b.rn_configure)),
        true);
    set("rn_start", as_blocking_job(&read_rn_start, after, job_maker(b.rn_start)));
    set("save_attachment",
        as_blocking_job(&read_save_attachment, none, job_maker(b.save_attachment)));
    set("semantic_request",
        as_blocking_job(&read_semantic_request, after, job_maker(b.semantic_request)));
    set("update_request", [body = b.update_request, install = b.update_install](Call call) {
        // update_request has a frame of its own because the installer start follows the job. Both
        // functions are copied into each frame, as the lambda stays in the entry for the next
        // call.
        Runtime& runtime = *call.shared->runtime;
        runtime.spawn(update_request_frame(std::move(call), body, install));
    });
    return entries;
}

}  // namespace

Dispatcher::Dispatcher(Runtime& runtime, MainThread& main_thread, StateRegistry& states,
                       CommandBodies bodies)
    : shared_(std::make_shared<const detail::DispatchShared>(
          detail::DispatchShared{&runtime, &main_thread, &states})),
      entries_(make_entries(bodies)) {
    // Groups the commands by name length, so a lookup compares just a few names: length 7 holds
    // dictate and qr_scan. Indexes stay valid because entries_ is not resized afterwards.
    for (std::size_t i = 0; i < entries_.size(); ++i)
        by_length_[entries_[i].row->name.size()].push_back(i);
}

Dispatcher::~Dispatcher() = default;

// True means the call has been taken and responder is emptied, though the answer may still be to
// come. On false responder is untouched, so the caller can answer through it.
bool Dispatcher::dispatch_command(std::string_view name, std::string arguments,
                                  Responder& responder) {
    // 7 and 32 are the shortest and longest names in the table (dictate,
    // background_notification_settings). The test also limits the index into by_length_, so a
    // longer command name needs both adapted.
    if (name.size() < 7 || name.size() > 32) return false;
    for (std::size_t index : by_length_[name.size()]) {
        detail::CommandEntry& entry = entries_[index];
        // Names in one bucket have the length of name, so comparing name.size() bytes is a full
        // comparison and reads past neither text.
        if (std::memcmp(entry.row->name.data(), name.data(), name.size()) != 0) continue;
        // Must happen before the responder moves into the Call. From here on a lost call is
        // answered with its own sentence for a blocking job and the general one otherwise.
        responder.set_fallback(std::string(
            entry.row->runs == Runs::blocking_job ? entry.row->interruption : command_interrupted));
        entry.start(Call{shared_, entry.row, entry.wipe_arguments, std::move(arguments),
                         std::move(responder)});
        return true;
    }
    return false;
}

void Dispatcher::invoke(std::string_view name, std::string arguments_json,
                        AnswerCallback on_answer) {
    // Made before the lookup, so leaving without an answer still sends the general sentence. After
    // a successful dispatch this local Responder is empty and its destructor does nothing.
    Responder responder(std::move(on_answer), std::string(command_interrupted));
    if (!dispatch_command(name, std::move(arguments_json), responder))
        responder.not_found(command_not_found(name));
}

void Dispatcher::invoke(std::string_view name, const nlohmann::json& arguments,
                        AnswerCallback on_answer) {
    std::string text;
    try {
        text = arguments.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot travel as JSON; the reader refuses the empty text.
    }
    // Called with the empty text too, so the callback still gets an answer: a known command gives
    // an argument error, an unknown name gives not found.
    invoke(name, std::move(text), std::move(on_answer));
}

}  // namespace quill::app
