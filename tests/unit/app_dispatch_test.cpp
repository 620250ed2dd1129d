/*
 * Drives the command dispatcher and checks where bodies run, what they receive and that a call is
 * answered even when its work fails, is dropped or cannot start. A test usually registers the
 * application state, fills a `CommandBodies` with probes, lambdas or the real bodies, and hands it
 * to `use`, which builds the dispatcher on the fixture's runtime; `call` then waits for the
 * answer. Other runtime options need `start_runtime` before `use`, since it discards the
 * dispatcher. Bodies run on several threads, so what they share with the test is guarded by a
 * mutex, an atomic or a latch.
 */
#include "app/app_dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/test_main_thread.hpp"

namespace quill::app {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::RuntimeOptions;
using platform::runtime::UniqueFunction;
using test::Answers;
using test::TestMainThread;
using test::ThreadKind;

constexpr std::string_view not_yet = "Diese Funktion ist noch nicht verfügbar.";

// Holds the members an account needs and none of the optional ones. It is spliced as raw JSON into
// larger argument texts, so it must stay a complete object.
const std::string account =
    R"({"name":"A","email":"a@b.de","username":"a","password":"p","imapHost":"imap.b.de",)"
    R"("imapPort":993,"smtpHost":"smtp.b.de","smtpPort":465})";

// Arguments every command accepts.
std::string valid_arguments(std::string_view name) {
    // Built on the first call, when the namespace-scope `account` string is already constructed.
    // The keys are views of string literals, which live as long as the program.
    static const std::map<std::string_view, std::string> args{
        {"account_change_password", R"({"currentPassword":"alt","newPassword":"neu"})"},
        {"account_connect", R"({"config":)" + account + R"(,"masterPassword":""})"},
        {"account_select", R"({"id":"mailbox-1"})"},
        {"account_unlock", R"({"masterPassword":"geheim"})"},
        {"ai_add_example", R"({"text":"Hallo"})"},
        {"ai_configure",
         R"({"config":{"apiKey":"k","model":"m","examples":[]},"masterPassword":""})"},
        {"ai_managed_set", R"({"enabled":true})"},
        {"ai_request", R"({"mode":"summary","message":null,"draft":"","instruction":""})"},
        {"ai_set_enabled", R"({"enabled":false})"},
        {"app_request", R"({"operation":"account_status","payload":{}})"},
        {"background_badge", R"({"accountId":"a","unread":0})"},
        {"calendar_save", R"({"events":[]})"},
        {"cloud_calendar_preferences", R"({"payload":null})"},
        {"cloud_login", R"({"url":"","email":"","password":"","register":false})"},
        {"cloud_managed_ai", R"({"payload":{}})"},
        {"cloud_recover", R"({"url":"https://konto.example","payload":{}})"},
        {"cloud_security", R"({"payload":{}})"},
        {"cloud_sync", R"({"direction":"auto"})"},
        {"cloud_team", R"({"payload":{}})"},
        {"device_unlock_set", R"({"mode":"password"})"},
        {"mail_request", R"({"operation":"list","payload":{}})"},
        {"open_external", R"({"url":"https://example.org"})"},
        {"outlook_begin",
         R"({"config":{"clientId":"c","tenant":"common","email":"a@b.de","name":"A"}})"},
        {"outlook_cancel", R"({"loginId":"x"})"},
        {"outlook_poll", R"({"loginId":"x","masterPassword":""})"},
        {"rn_action", R"({"jobKey":"k","operation":"poll","payload":{}})"},
        {"rn_configure",
         R"({"config":{"apiKey":"k","categories":[],"replyStyle":"neutral"},"masterPassword":""})"},
        {"rn_start",
         R"({"message":{"stableId":"s","subject":"","from":"","to":[],"receivedAt":"","text":""}})"},
        {"rn_summaries", R"({"folder":"INBOX","ids":[]})"},
        {"save_attachment", R"({"filename":"a.txt","bytes":[104,105]})"},
        {"semantic_request", R"({"operation":"status","payload":{}})"},
        {"update_request", R"({"operation":"status","payload":{}})"},
    };
    // A command that is not listed gets an empty object. A command with a required argument
    // therefore has to be added above, or the tests that expect it to run will see an argument
    // error.
    auto it = args.find(name);
    return it == args.end() ? "{}" : it->second;
}

// Records which body ran, and on which kind of thread.
class Recorder {
  public:
    Recorder(const TestMainThread& main, const Runtime& runtime) : answers_(main, &runtime) {}
    // Called from the main thread, the workers and the pool. The kind of thread is taken on the
    // calling thread itself, and the mutex then guards the map.
    void record(std::string_view name) {
        ThreadKind kind = answers_.here();
        std::lock_guard<std::mutex> held(mutex_);
        // Runs are appended rather than overwritten, so comparing with a list of one kind proves
        // both the thread and that the body ran exactly once.
        ran_[std::string(name)].push_back(kind);
    }
    // Returns a copy made under the lock, so a test can read it freely. Indexing that copy with a
    // name that never ran yields an empty list, which matches no expected kind.
    std::map<std::string, std::vector<ThreadKind>> ran() const {
        std::lock_guard<std::mutex> held(mutex_);
        return ran_;
    }

  private:
    Answers answers_;  // only for its idea of "here"
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<ThreadKind>> ran_;
};

// Left undefined on purpose of the specialisation below: a slot that is not a `std::function`
// fails to compile instead of going without a probe.
template <class F>
struct Probe;
template <class R, class... A>
struct Probe<std::function<R(A...)>> {
    // The probe takes the slot's exact parameters and ignores them. It keeps a plain pointer, so
    // the recorder must outlive the dispatcher's use of these bodies.
    static std::function<R(A...)> make(Recorder* recorder, std::string name) {
        return [recorder, name](A...) -> R {
            recorder->record(name);
            // A body either produces its outcome directly or first returns a `Job` to be run
            // later. The second kind records twice, as `name` and `name/job`, so the thread of
            // each stage can be checked. The branches return different types, hence `if
            // constexpr`.
            if constexpr (std::is_same_v<R, Outcome>) {
                return nlohmann::json(name);
            } else {
                return Job([recorder, name]() -> Outcome {
                    recorder->record(name + "/job");
                    return nlohmann::json(name);
                });
            }
        };
    }
};

// Every slot filled with a probe that records where it ran and answers with its name.
CommandBodies probes(Recorder& recorder) {
    CommandBodies bodies;
    // The slots have different signatures, so the visitor is generic and works out the matching
    // probe from each slot's type; `decay_t` strips the reference that `decltype(slot)` carries.
    for_each_body(bodies, [&](std::string_view name, auto& slot) {
        slot = Probe<std::decay_t<decltype(slot)>>::make(&recorder, std::string(name));
    });
    return bodies;
}

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override { start_runtime({}); }

    // The dispatcher was built from a reference to the old runtime, so it goes first. Nothing
    // rebuilds it here: call `use` again before the next command.
    void start_runtime(RuntimeOptions options) {
        dispatcher_.reset();
        runtime_.reset();
        // Zero means the test did not ask for a number, and it then gets two workers.
        if (options.workers == 0) options.workers = 2;
        runtime_ = std::move(Runtime::start(std::move(options))).value();
    }
    // May be called repeatedly; the new dispatcher replaces the one before, along with its bodies.
    void use(CommandBodies bodies) {
        dispatcher_ = std::make_unique<Dispatcher>(*runtime_, main_, states_, std::move(bodies));
    }
    // The path is only a name to most tests. The update test expects to see it again in its body,
    // and the unlock test relies on there being no stored profile under it.
    void register_state() { ASSERT_TRUE(states_.register_state(create_app_state("/daten"))); }

    // Calls the command from a thread that is not the main thread, the way the tests reach it.
    Answer call(std::string_view name, std::string arguments) {
        // A fresh collector for each call keeps a late or doubled answer of one call from being
        // taken for the answer of another.
        Answers answers(main_, runtime_.get());
        dispatcher_->invoke(name, std::move(arguments), answers.callback());
        return answers.only();
    }

    // Members are destroyed from the bottom up: the dispatcher goes before the runtime, and both
    // go before the state registry and the main thread that the dispatcher was given. Keep this
    // order.
    TestMainThread main_;
    StateRegistry states_;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST(CommandTable, FiftyNamesInByteOrderWithTheirWaysAndInterruptionSentences) {
    const auto& rows = command_table();
    // The three counts checked below are 13, 11 and 26, which add up to the fifty of the test's
    // name, so a row that is added or moved to another way of running must be reflected there.
    std::map<Runs, int> counts;
    std::map<std::size_t, int> per_length;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& s = rows[i];
        // Strictly less between neighbours proves both the sorting and that no name occurs twice.
        // The first row has no predecessor to compare with.
        if (i) {
            EXPECT_LT(rows[i - 1].name, s.name);
        }
        EXPECT_GE(s.name.size(), 7u);
        EXPECT_LE(s.name.size(), 32u);
        ++counts[s.runs];
        ++per_length[s.name.size()];
        // The equality works in both directions: a blocking job must have a sentence, and a row
        // that runs any other way must have none.
        EXPECT_EQ(s.runs == Runs::blocking_job, !s.interruption.empty()) << s.name;
    }
    EXPECT_EQ(counts[Runs::main_thread], 13);
    EXPECT_EQ(counts[Runs::task], 11);
    EXPECT_EQ(counts[Runs::blocking_job], 26);
    for (auto [length, n] : per_length) EXPECT_LE(n, 10) << "names of " << length << " bytes";
}

TEST_F(DispatchTest, EachCommandRunsWhereItsTableRowSays) {
    register_state();
    Recorder recorder(main_, *runtime_);
    use(probes(recorder));
    for (const auto& row : command_table()) {
        Answer answer = call(row.name, valid_arguments(row.name));
        // Fatal, so that a refused call stops here with its error text instead of leading to
        // misleading thread mismatches further down.
        ASSERT_EQ(answer.kind, Answer::Kind::value) << row.name << ": " << answer.text;
        // Each probe answers with the name of its own slot, so this shows that the name was routed
        // to the right body and not merely to some body.
        EXPECT_EQ(answer.value, row.name);
    }
    auto ran = recorder.ran();
    for (const auto& row : command_table()) {
        std::string name(row.name);
        SCOPED_TRACE(name);
        // These two bodies return a `Job`, so a single call leaves two records. Their table rows
        // say blocking job, which describes the second stage only.
        if (name == "ai_request" || name == "save_attachment") {
            // Their checks run in the task, the job on the pool.
            EXPECT_EQ(ran[name], std::vector<ThreadKind>{ThreadKind::worker});
            EXPECT_EQ(ran[name + "/job"], std::vector<ThreadKind>{ThreadKind::blocking});
            continue;
        }
        // The table's three ways of running map one to one onto the three kinds of thread that the
        // recorder tells apart.
        ThreadKind expected = row.runs == Runs::main_thread ? ThreadKind::main_thread
                              : row.runs == Runs::task      ? ThreadKind::worker
                                                            : ThreadKind::blocking;
        EXPECT_EQ(ran[name], std::vector<ThreadKind>{expected});
    }
}

TEST_F(DispatchTest, AMainThreadCommandCalledOnTheMainThreadAnswersBeforeDispatchReturns) {
    register_state();
    Recorder recorder(main_, *runtime_);
    use(probes(recorder));
    bool answered_inside = false;
    // The flag is copied while still inside the main-thread function. Had the dispatcher posted
    // the work back to the main thread, it could not have run yet and the copy would be false.
    main_.run_and_wait([&] {
        bool answered = false;
        Responder responder([&](Answer) { answered = true; }, "");
        EXPECT_TRUE(dispatcher_->dispatch_command("account_status", "{}", responder));
        answered_inside = answered;
    });
    EXPECT_TRUE(answered_inside);
}

TEST_F(DispatchTest, NamesAreMatchedExactlyAndOthersAreNotHandled) {
    register_state();
    Recorder recorder(main_, *runtime_);
    use(probes(recorder));
    // The near misses cover letter case, a trailing blank, a missing last letter and a missing
    // underscore. 33 letters is one more than the longest length the table test allows. The
    // explicit size 13 keeps the NUL byte after the twelve letters of `account_list`, which a
    // plain literal would lose.
    for (std::string name : std::vector<std::string>{
             "Account_list", "account_list ", "account_lis", "accountlist", "qr_sca",
             std::string(33, 'a'), std::string("account_list\0", 13), std::string()}) {
        Responder responder([](Answer) {}, "");
        // `dispatch_command` reports an unknown name by returning false and leaves the responder
        // unanswered, so the caller can still try something else with it. `invoke` has no such
        // return path and answers `not_found` itself.
        EXPECT_FALSE(dispatcher_->dispatch_command(name, "{}", responder)) << name;
        EXPECT_FALSE(responder.answered());
        Answer answer = call(name, "{}");
        EXPECT_EQ(answer.kind, Answer::Kind::not_found);
        EXPECT_EQ(answer.text, "command `" + name + "` not found");
    }
    EXPECT_TRUE(recorder.ran().empty());
}

TEST_F(DispatchTest, WithoutTheirModulesCommandsAnswerThatTheyAreNotAvailableYet) {
    register_state();
    use(default_command_bodies());
    // Asks the default bodies which commands still have no implementation. The set below lists
    // those that do, so a newly implemented command must be added to it.
    auto missing = commands_not_yet_available(default_command_bodies());
    const std::set<std::string_view> landed{"account_change_password",
                                            "account_connect",
                                            "account_list",
                                            "account_select",
                                            "account_status",
                                            "account_unlock",
                                            "ai_add_example",
                                            "ai_configure",
                                            "ai_managed_set",
                                            "ai_preferences",
                                            "ai_request",
                                            "ai_set_enabled",
                                            "ai_status",
                                            "app_request",
                                            "autostart",
                                            "background_badge",
                                            "background_battery_settings",
                                            "background_configure",
                                            "background_notification_settings",
                                            "background_status",
                                            "calendar_load",
                                            "calendar_save",
                                            "cloud_calendar_preferences",
                                            "cloud_login",
                                            "cloud_logout",
                                            "cloud_managed_ai",
                                            "cloud_recover",
                                            "cloud_security",
                                            "cloud_status",
                                            "cloud_sync",
                                            "cloud_team",
                                            "cloud_touch",
                                            "device_unlock",
                                            "device_unlock_set",
                                            "device_unlock_status",
                                            "dictate",
                                            "mail_request",
                                            "open_external",
                                            "outlook_begin",
                                            "outlook_cancel",
                                            "outlook_poll",
                                            "qr_scan",
                                            "rn_action",
                                            "rn_configure",
                                            "rn_start",
                                            "rn_status",
                                            "rn_summaries",
                                            "semantic_request",
                                            "update_request"};
    // Walks the table, so the expected names are in table order; comparing vectors means the
    // reported list must have that order too. `save_attachment` is a command that is not in the
    // set above and so ends up here.
    std::vector<std::string_view> not_landed;
    for (const auto& row : command_table())
        if (!landed.contains(row.name)) not_landed.push_back(row.name);
    EXPECT_EQ(missing, not_landed);
    // The arguments are valid, so the answer can only come from the empty slot and not from the
    // argument reader.
    for (std::string_view name : missing) {
        Answer answer = call(name, valid_arguments(name));
        EXPECT_EQ(answer.kind, Answer::Kind::rejection) << name;
        EXPECT_EQ(answer.text, not_yet) << name;
    }
}

TEST_F(DispatchTest, AccountUnlockReadsItsPasswordAndRunsItsJob) {
    register_state();
    use(default_command_bodies());
    // A wrong argument and a failed body are told apart by the kind of answer: the first two calls
    // end as `argument_error`, the last one, whose arguments are fine, as `rejection`.
    Answer empty = call("account_unlock", "{}");
    EXPECT_EQ(empty.kind, Answer::Kind::argument_error);
    EXPECT_EQ(empty.text,
              "invalid argument `masterPassword` of command `account_unlock`: the key is missing");
    // A password of digits sent as a number is not turned into text.
    Answer number = call("account_unlock", R"({"masterPassword":12345678})");
    EXPECT_EQ(number.kind, Answer::Kind::argument_error);
    EXPECT_NE(number.text.find("expected a string"), std::string::npos);
    // No profile in the data folder: the store's own sentence.
    Answer real = call("account_unlock", R"({"masterPassword":"geheim"})");
    EXPECT_EQ(real.kind, Answer::Kind::rejection);
    EXPECT_EQ(real.text, "Die gespeicherte Datei konnte nicht gelesen werden.");
}

TEST_F(DispatchTest, ArgumentsReachTheBodiesAsTheirKindsSay) {
    register_state();
    CommandBodies bodies;
    // The bodies below run on different threads while the test thread reads and clears the list,
    // so each access after the setup takes this mutex.
    std::mutex mutex;
    std::vector<std::string> seen;
    auto note = [&](std::string text) {
        std::lock_guard<std::mutex> held(mutex);
        seen.push_back(std::move(text));
    };
    // The quotes keep a sent text apart from an absent one: a value of none would show as 'none'
    // and an absent one as none.
    auto show = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "none"; };
    bodies.mail_request = [&](AppState, MailRequestArgs a) -> Outcome {
        note("mail " + show(a.account_id) + " " + a.operation + " " + a.payload.dump());
        return nullptr;
    };
    bodies.cloud_login = [&](AppState, CloudLoginArgs a) -> Outcome {
        note("login " + show(a.otp) + (a.register_account ? " register" : " sign-in"));
        return nullptr;
    };
    bodies.autostart = [&](AutostartArgs a) -> Outcome {
        // Three states come from an optional boolean: absent or null means report, otherwise true
        // is on and false is off. The emptiness test has to come first, because reading an empty
        // optional is not allowed.
        note("autostart " + std::string(!a.enabled ? "report" : *a.enabled ? "on" : "off"));
        return nullptr;
    };
    bodies.ai_managed_set = [&](const AppState&, AiManagedSetArgs a) -> Outcome {
        // 99 marks an absent list, so that it differs from a list that was sent empty, which would
        // show 0.
        note("managed " + std::to_string(a.examples ? a.examples->size() : 99));
        return nullptr;
    };
    bodies.background_badge = [&](const AppState&, BackgroundBadgeArgs a) -> Outcome {
        note("badge " + a.account_id + " " + std::to_string(a.unread));
        return nullptr;
    };
    // The note is taken in the first stage, before the job exists, so the rows for this command
    // check what the checking stage receives.
    bodies.save_attachment = [&](SaveAttachmentArgs a) -> Result<Job> {
        note("save " + a.filename + " " + std::to_string(a.bytes.size()));
        return Job([]() -> Outcome { return nullptr; });
    };
    bodies.account_connect = [&](AppState, AccountConnectArgs a) -> Outcome {
        note("connect " + std::to_string(a.config.imap_port) + (a.config.oauth ? " oauth" : ""));
        return nullptr;
    };
    bodies.ai_configure = [&](AppState, AiConfigureArgs a) -> Outcome {
        note("ai " + a.config.base_url);
        return nullptr;
    };
    bodies.outlook_begin = [&](AppState, OutlookBeginArgs a) -> Outcome {
        note("outlook " + a.config.tenant + (a.config.personal ? " personal" : " work"));
        return nullptr;
    };
    bodies.rn_configure = [&](AppState, RnConfigureArgs a) -> Outcome {
        note("kb " + std::string(a.config.classify_mail ? "classify" : "plain"));
        return nullptr;
    };
    // Builds one line from the id, the exclusion flag, the expected address if there is one, the
    // earlier messages and the account. In `rn s excluded x@none y@none z@'gestern' none` the last
    // word is the missing account id, not part of the thread.
    bodies.rn_start = [&](AppState, RnStartArgs a) -> Outcome {
        const auto& m = a.message;
        std::string thread;
        for (const auto& t : m.thread) thread += " " + t.from + "@" + show(t.sent_at);
        note("rn " + m.stable_id + (m.exclude_from_knowledge ? " excluded" : " shared") +
             (m.expected_email.empty() ? "" : " expects " + m.expected_email) + thread + " " +
             show(a.account_id));
        return nullptr;
    };
    use(std::move(bodies));

    // A mail with every required member, and the same with one member more.
    const std::string mail =
        R"({"stableId":"s","subject":"","from":"","to":[],"receivedAt":"","text":""})";
    // Cuts off the closing brace and appends the member, so {"a":1} would become {"a":1,"b":2}.
    // Passing a name that is already there produces a doubled member, which one of the rows
    // depends on.
    auto with = [&](std::string member) {
        return mail.substr(0, mail.size() - 1) + "," + member + "}";
    };
    struct Case {
        std::string_view command;
        std::string arguments;
        std::string seen;  // empty: refused with the argument error, no body runs
    };
    // The records differ in strictness: an unknown member is ignored in the account config but
    // refused in the mail and Outlook records. Arrays fill fields by position: eight elements are
    // enough for an account, the AI config takes six and refuses five. An absent base URL gets a
    // default, whereas an explicit null is an error. `responses` is matched by exact case. In
    // `rn_start` the account id belongs beside the message; the same member inside it is unknown.
    const std::vector<Case> cases{
        {"mail_request", R"({"operation":"list","payload":{"a":1}})", "mail none list {\"a\":1}"},
        {"mail_request", R"({"accountId":null,"operation":"x","payload":null})",
         "mail none x null"},
        {"mail_request", R"({"accountId":"mailbox-1","operation":"send","payload":[]})",
         "mail 'mailbox-1' send []"},
        {"mail_request", R"({"accountId":5,"operation":"list","payload":{}})", ""},
        {"mail_request", R"({"operation":"list"})", ""},
        {"mail_request", R"({"operation":1,"payload":{}})", ""},
        {"cloud_login", R"({"url":"u","email":"e","password":"p","register":true})",
         "login none register"},
        {"cloud_login", R"({"url":"u","email":"e","password":"p","register":false,"otp":null})",
         "login none sign-in"},
        {"cloud_login", R"({"url":"u","email":"e","password":"p","register":false,"otp":"123456"})",
         "login '123456' sign-in"},
        {"cloud_login", R"({"url":"u","email":"e","password":"p","register":"true"})", ""},
        {"cloud_login", R"({"url":"u","email":"e","password":"p","register":true,"otp":1})", ""},
        {"autostart", "{}", "autostart report"},
        {"autostart", R"({"enabled":null})", "autostart report"},
        {"autostart", R"({"enabled":true})", "autostart on"},
        {"autostart", R"({"enabled":"true"})", ""},
        {"ai_managed_set", R"({"enabled":true,"examples":null})", "managed 99"},
        {"ai_managed_set", R"({"enabled":true,"examples":["a","b"]})", "managed 2"},
        {"ai_managed_set", R"({"enabled":true,"examples":["a",2]})", ""},
        {"ai_managed_set", R"({"examples":[]})", ""},
        {"background_badge", R"({"accountId":"a","unread":4294967295})", "badge a 4294967295"},
        {"background_badge", R"({"accountId":"a","unread":-1})", ""},
        {"background_badge", R"({"accountId":"a","unread":2.5})", ""},
        {"background_badge", R"({"accountId":7,"unread":0})", ""},
        {"save_attachment", R"({"filename":"x.pdf","bytes":[]})", "save x.pdf 0"},
        {"save_attachment", R"({"filename":"x.pdf","bytes":"AAEC"})", ""},
        {"save_attachment", R"({"filename":"x.pdf","bytes":[1,256]})", ""},
        // The mail is read strictly: no unknown or doubled member, null only for sentAt.
        {"rn_start", R"({"message":)" + mail + R"(,"accountId":null})", "rn s excluded none"},
        {"rn_start", R"({"message":)" + mail + R"(,"accountId":"mailbox-1"})",
         "rn s excluded 'mailbox-1'"},
        {"rn_start", R"({"message":)" + with(R"("excludeFromKnowledge":false)") + "}",
         "rn s shared none"},
        {"rn_start", R"({"message":)" + with(R"("expectedEmail":"a@b.de")") + "}",
         "rn s excluded expects a@b.de none"},
        {"rn_start",
         R"({"message":)" +
             with(R"("thread":[{"from":"x","text":"t","sentAt":null},{"from":"y","text":"t"},)"
                  R"({"from":"z","text":"t","sentAt":"gestern"}])") +
             "}",
         "rn s excluded x@none y@none z@'gestern' none"},
        {"rn_start", R"({"message":)" + with(R"("accountId":"mailbox-1")") + "}", ""},
        {"rn_start", R"({"message":)" + with(R"("stableId":"t")") + "}", ""},
        {"rn_start", R"({"message":)" + with(R"("expectedEmail":null)") + "}", ""},
        {"rn_start", R"({"message":)" + with(R"("automatic":null)") + "}", ""},
        {"rn_start", R"({"message":)" + with(R"("thread":[{"from":"x","text":"t","cc":""}])") + "}",
         ""},
        {"rn_start",
         R"({"message":{"stableId":"s","subject":"","from":"","to":"a@b.de",)"
         R"("receivedAt":"","text":""}})",
         ""},
        {"rn_start", R"({"message":{"stableId":"s","subject":"","from":"","to":[],"text":""}})",
         ""},
        {"rn_start", R"({"message":)" + mail + R"(,"accountId":5})", ""},
        {"rn_start", R"({"message":null})", ""},
        {"rn_start", R"({"message":"text"})", ""},
        // Records, read by their own strict or lenient rules.
        {"account_connect", R"({"config":)" + account + R"(,"masterPassword":""})", "connect 993"},
        {"account_connect",
         R"({"config":["A","a@b.de","a","p","imap.b.de",0,"smtp.b.de",587],"masterPassword":""})",
         "connect 0"},
        {"account_connect",
         R"({"config":["A","a@b.de","a","p","i",1,"s",587,"","","",5],"masterPassword":""})", ""},
        {"account_connect",
         R"({"config":{"name":"A","email":"e","username":"u","password":"p","imapHost":"i",)"
         R"("imapPort":993.5,"smtpHost":"s","smtpPort":465},"masterPassword":""})",
         ""},
        {"account_connect",
         R"({"config":{"name":"A","email":"e","username":"u","password":"p","imapHost":"i",)"
         R"("imapPort":70000,"smtpHost":"s","smtpPort":465},"masterPassword":""})",
         ""},
        {"account_connect",
         R"({"config":{"name":"A","email":"e","username":"u","password":"p","imapHost":"i",)"
         R"("imapPort":1,"smtpHost":"s","smtpPort":465,"smtpUsername":null},"masterPassword":""})",
         ""},
        {"account_connect",
         R"({"config":{"name":"A","email":"e","username":"u","password":"p","imapHost":"i",)"
         R"("imapPort":1,"smtpHost":"s","smtpPort":465,"oauth":null,"extra":1},)"
         R"("masterPassword":""})",
         "connect 1"},
        {"account_connect", R"({"config":)" + account + "}", ""},
        {"ai_configure",
         R"({"config":{"apiKey":"k","model":"m","examples":[]},"masterPassword":""})",
         "ai https://api.openai.com/v1"},
        {"ai_configure",
         R"({"config":{"protocol":"Responses","apiKey":"k","model":"m","examples":[]},)"
         R"("masterPassword":""})",
         ""},
        {"ai_configure",
         R"({"config":{"baseUrl":null,"apiKey":"k","model":"m","examples":[]},"masterPassword":""})",
         ""},
        {"ai_configure",
         R"({"config":["https://x/v1","responses",false,"k","m",[]],"masterPassword":""})",
         "ai https://x/v1"},
        {"ai_configure",
         R"({"config":["https://x/v1","responses",false,"k","m"],"masterPassword":""})", ""},
        {"outlook_begin", R"({"config":["c","consumers","a@b.de","A",true]})",
         "outlook consumers personal"},
        {"outlook_begin", R"({"config":{"clientId":"c","tenant":"t","email":"e","name":"n"}})",
         "outlook t work"},
        {"outlook_begin",
         R"({"config":{"clientId":"c","tenant":"t","email":"e","name":"n","server":"x"}})", ""},
        {"outlook_begin",
         R"({"config":{"clientId":"c","tenant":"t","email":"e","name":"n","personal":null}})", ""},
        {"rn_configure",
         R"({"config":{"apiKey":"k","categories":[],"replyStyle":"formal",)"
         R"("fallbackCategoryId":null},"masterPassword":""})",
         "kb classify"},
        {"rn_configure",
         R"({"config":{"apiKey":"k","categories":[],"replyStyle":"formal","apiKey":"k"},)"
         R"("masterPassword":""})",
         ""},
        {"rn_configure",
         R"({"config":{"apiKey":"k","categories":[],"replyStyle":"formal"},"masterPassword":null})",
         ""},
        {"rn_start", R"({"accountId":"a"})", ""},
    };
    for (const auto& c : cases) {
        {
            // The inner block releases the mutex before the call. If it were still held, the
            // body's note would wait for it while this thread waits for the answer.
            std::lock_guard<std::mutex> held(mutex);
            seen.clear();
        }
        Answer answer = call(c.command, c.arguments);
        std::lock_guard<std::mutex> held(mutex);
        // An empty expectation means refusal, and then the list must be empty too, which proves
        // that no body saw part of the arguments.
        if (c.seen.empty()) {
            EXPECT_EQ(answer.kind, Answer::Kind::argument_error) << c.arguments;
            EXPECT_TRUE(seen.empty()) << c.arguments;
        } else {
            EXPECT_EQ(answer.kind, Answer::Kind::value) << c.arguments << ": " << answer.text;
            // Comparing with a list of one shows that the body ran once, with exactly these
            // values.
            EXPECT_EQ(seen, std::vector<std::string>{c.seen}) << c.arguments;
        }
    }
}

TEST_F(DispatchTest, TheFirstArgumentThatFailsIsTheOneReported) {
    register_state();
    use(default_command_bodies());
    // `url` is absent while `password` and `register` have the wrong type. The missing `url` is
    // reported although the text mentions the others first, so arguments are checked in the
    // command's order, not in the order sent.
    Answer answer = call("cloud_login", R"({"register":"ja","password":5})");
    EXPECT_EQ(answer.text, "invalid argument `url` of command `cloud_login`: the key is missing");
    // `payload` is missing as well, but `operation` comes before it and ends the reading.
    answer = call("rn_action", R"({"jobKey":"k","operation":7})");
    EXPECT_EQ(answer.text,
              "invalid argument `operation` of command `rn_action`: expected a string, found the "
              "number 7");
    // When the text is no JSON at all there is no single argument to blame, so the message speaks
    // of the arguments as a whole.
    answer = call("app_request", "kein JSON");
    EXPECT_EQ(answer.kind, Answer::Kind::argument_error);
    EXPECT_EQ(answer.text, "invalid arguments of command `app_request`: not valid JSON");
}

// Values nested 100,000 deep once crashed the program by stack overflow where they were copied or
// written: they are refused by the argument reader before any body runs.
TEST_F(DispatchTest, DeeplyNestedArgumentsAreRefusedBeforeAnyBodyRuns) {
    register_state();
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The deep value sits directly in an argument, inside a payload, and inside the arguments that
    // `app_request` carries for another command, so the limit has to cover the complete text and
    // not just the top member.
    const std::pair<std::string, std::string> calls[] = {
        {"calendar_save", "{\"events\":" + deep + "}"},
        {"mail_request", R"({"operation":"get","payload":{"folder":"INBOX","ids":)" + deep + "}}"},
        {"mail_request",
         R"({"operation":"attachment","payload":{"id":"1:1","index":0,"x":)" + deep + "}}"},
        {"app_request", R"({"operation":"calendar_save","payload":{"events":)" + deep + "}}"},
    };
    Recorder recorder(main_, *runtime_);
    // The first round uses probes, which would show a body that ran. The second repeats the calls
    // with the real bodies and expects the same answers.
    for (bool real : {false, true}) {
        use(real ? default_command_bodies() : probes(recorder));
        for (const auto& [name, arguments] : calls) {
            Answer answer = call(name, arguments);
            EXPECT_EQ(answer.kind, Answer::Kind::argument_error) << name;
            EXPECT_EQ(answer.text, "invalid arguments of command `" + name +
                                       "`: nested deeper than 128 arrays and objects");
        }
    }
    // Speaks for the probe round only, because the real bodies do not write to the recorder.
    EXPECT_TRUE(recorder.ran().empty());
}

// The state is deliberately not registered. The arguments are valid throughout, so the missing
// state is the only reason left for a refusal.
TEST_F(DispatchTest, WithoutARegisteredStateOnlyStatelessCommandsRun) {
    Recorder recorder(main_, *runtime_);
    use(probes(recorder));
    // These bodies take no application state. `cloud_recover` and `save_attachment` are blocking
    // jobs all the same, so needing the state and running on the pool are separate properties.
    const std::set<std::string_view> stateless{"autostart",
                                               "background_battery_settings",
                                               "background_notification_settings",
                                               "background_status",
                                               "device_unlock_status",
                                               "dictate",
                                               "open_external",
                                               "qr_scan",
                                               "cloud_recover",
                                               "save_attachment"};
    for (const auto& row : command_table()) {
        Answer answer = call(row.name, valid_arguments(row.name));
        if (stateless.count(row.name)) {
            EXPECT_EQ(answer.kind, Answer::Kind::value) << row.name;
        } else {
            // The missing state is reported as an argument error, just like a bad argument, not as
            // a rejection by the body.
            EXPECT_EQ(answer.kind, Answer::Kind::argument_error) << row.name;
            EXPECT_EQ(answer.text, "command `" + std::string(row.name) +
                                       "` needs the application state, which is not registered");
        }
    }
}

// The twenty-six interruption sentences, as the interface shows them.
const std::map<std::string_view, std::string_view> interruptions{
    {"account_change_password", "Passwortänderung unterbrochen."},
    {"account_connect", "Die Verbindung wurde unterbrochen."},
    {"account_unlock", "Entsperren fehlgeschlagen."},
    {"ai_add_example", "Schreibbeispiel konnte nicht gespeichert werden."},
    {"ai_configure", "KI-Einstellungen konnten nicht gespeichert werden."},
    {"ai_request", "Die KI-Anfrage wurde unterbrochen."},
    {"app_request", "Aktion unterbrochen."},
    {"cloud_calendar_preferences", "Kalendereinstellungen unterbrochen."},
    {"cloud_login", "Quillmarch-Anmeldung unterbrochen."},
    {"cloud_logout", "Abmeldung unterbrochen."},
    {"cloud_managed_ai", "KI-Anfrage unterbrochen."},
    {"cloud_recover", "Wiederherstellung unterbrochen."},
    {"cloud_security", "Kontoeinstellungen unterbrochen."},
    {"cloud_sync", "Synchronisierung unterbrochen."},
    {"cloud_team", "Team-Aktion unterbrochen."},
    {"cloud_touch", "Anmeldung konnte nicht verlängert werden."},
    {"mail_request", "Mailzugriff wurde unterbrochen."},
    {"outlook_begin", "Microsoft-Anmeldung unterbrochen."},
    {"outlook_cancel", "Microsoft-Anmeldung unterbrochen."},
    {"outlook_poll", "Microsoft-Anmeldung unterbrochen."},
    {"rn_action", "Ridgenote-Aktion unterbrochen."},
    {"rn_configure", "Ridgenote-Einstellungen konnten nicht gespeichert werden."},
    {"rn_start", "Ridgenote-Anfrage unterbrochen."},
    {"save_attachment", "Speichern fehlgeschlagen."},
    {"semantic_request", "Semantische Suche unterbrochen."},
    {"update_request", "Update unterbrochen."},
};

TEST_F(DispatchTest, WhenNoPoolThreadCanStartEveryJobCommandAnswersOnceWithItsSentence) {
    RuntimeOptions options;
    // Returning false stands for a system that gives out no more threads, so a blocking job can be
    // accepted but never started.
    options.blocking.start_thread = [](UniqueFunction<void()>) { return false; };
    // Replaces the runtime made in `SetUp`, and has to come before `use`, which binds the
    // dispatcher to the current runtime.
    start_runtime(std::move(options));
    register_state();
    Recorder recorder(main_, *runtime_);
    use(probes(recorder));
    std::size_t jobs = 0;
    for (const auto& row : command_table()) {
        if (row.runs != Runs::blocking_job) continue;
        ++jobs;
        Answer answer = call(row.name, valid_arguments(row.name));
        EXPECT_EQ(answer.kind, Answer::Kind::rejection) << row.name;
        // `at` throws for a name that has no sentence in the map, so a new blocking command cannot
        // slip through without one.
        EXPECT_EQ(answer.text, interruptions.at(row.name)) << row.name;
    }
    // Each job row was found in the map and table names are unique, so equal sizes mean that the
    // map has no entries left over.
    EXPECT_EQ(jobs, interruptions.size());
    // Plain names may appear here: `ai_request` and `save_attachment` run their first stage on a
    // worker, which needs no pool thread. Only a second stage would prove that a job ran.
    for (const auto& [name, kinds] : recorder.ran())
        EXPECT_EQ(name.find("/job"), std::string::npos) << "no job ran: " << name;
}

TEST_F(DispatchTest, AJobThatFailsAnswersOnceWithTheInterruptionSentence) {
    register_state();
    CommandBodies bodies;
    // The guard is still alive when the exception is thrown, so it is released during unwinding.
    // That leaves the store marked as failed, which the next command depends on.
    bodies.account_unlock = [](AppState state, AccountUnlockArgs) -> Outcome {
        auto guard = state.store->lock();
        throw std::runtime_error("Absturz im Job");
    };
    // Preparing the account is what touches the store here. `QUILL_TRY` returns its error from the
    // body, which then becomes the answer.
    bodies.mail_request = [](AppState state, MailRequestArgs a) -> Outcome {
        QUILL_TRY(prepare_account_context(state, a.account_id));
        return nullptr;
    };
    // Has no sentence of its own in the table, so its failure shows the general one. An allocation
    // failure is handled like other exceptions.
    bodies.background_status = [](NoArguments) -> Outcome { throw std::bad_alloc(); };
    use(std::move(bodies));

    // The exception's own text must not reach the caller; only the sentence of the command does.
    Answer failed = call("account_unlock", R"({"masterPassword":"geheim"})");
    EXPECT_EQ(failed.kind, Answer::Kind::rejection);
    EXPECT_EQ(failed.text, "Entsperren fehlgeschlagen.");
    // The job failed while holding the store lock: later users of the store are told so.
    Answer later =
        call("mail_request", R"({"accountId":"mailbox-1","operation":"list","payload":{}})");
    EXPECT_EQ(later.text, "App-Speicher ist gesperrt.");
    // Without an account id the preparation does not fail, although the store is still marked.
    // Only calls that need an account are affected.
    Answer without_account = call("mail_request", R"({"operation":"list","payload":{}})");
    EXPECT_EQ(without_account.kind, Answer::Kind::value);

    Answer task = call("background_status", "{}");
    EXPECT_EQ(task.kind, Answer::Kind::rejection);
    EXPECT_EQ(task.text, "Der Befehl wurde unterbrochen.");
}

TEST_F(DispatchTest, JobsDroppedAtShutdownAreAnsweredOnceWithTheirSentence) {
    RuntimeOptions options;
    // With a single pool thread, one blocked job is enough to keep the next in the queue.
    options.blocking.max_threads = 1;
    // Shutdown must give up after this time, because the running job cannot finish until the test
    // releases it later.
    options.shutdown_wait = 50ms;
    start_runtime(std::move(options));
    register_state();
    // `running` tells the test that the first job has the pool thread, and `release` holds it
    // there until the runtime is gone.
    std::latch running(1), release(1);
    CommandBodies bodies;
    // The returned value must not show up as an answer: by the time the job finishes, its call has
    // been answered with the interruption sentence.
    bodies.cloud_sync = [&](AppState, CloudSyncArgs) -> Outcome {
        running.count_down();
        release.wait();
        return nlohmann::json("synchronisiert");
    };
    // Would answer with null if it ran, so receiving its sentence proves that it was dropped from
    // the queue.
    bodies.rn_action = [](AppState, RnActionArgs) -> Outcome { return nullptr; };
    use(std::move(bodies));

    // The runtime is gone before these answers come.
    Answers answers(main_, nullptr);
    dispatcher_->invoke("cloud_sync", valid_arguments("cloud_sync"), answers.callback());
    // Without this wait the second command could take the pool thread first, and the roles of the
    // two jobs would be swapped.
    running.wait();
    // The only pool thread is busy: this job waits in the queue.
    dispatcher_->invoke("rn_action", valid_arguments("rn_action"), answers.callback());
    // Gives the second command time to pass through argument reading and reach the queue; there is
    // no body to signal that it has arrived.
    std::this_thread::sleep_for(50ms);
    // The dispatcher refers to the runtime and is removed first. The runtime then shuts down while
    // the first job is still waiting.
    dispatcher_.reset();
    runtime_.reset();
    // Only now may the first job finish. Releasing it before the shutdown would let it deliver its
    // value instead of the sentence.
    release.count_down();
    auto all = answers.wait_for(2);
    // A second look after a pause gives a late answer from the released job the chance to show up
    // and break the count of two.
    std::this_thread::sleep_for(50ms);
    all = answers.wait_for(2);
    ASSERT_EQ(all.size(), 2u);
    // A multiset, because the order in which the two calls are answered is not fixed, while a
    // repeated sentence would still count.
    std::multiset<std::string> texts{all[0].text, all[1].text};
    EXPECT_EQ(texts, (std::multiset<std::string>{"Ridgenote-Aktion unterbrochen.",
                                                 "Synchronisierung unterbrochen."}));
}

TEST_F(DispatchTest, WorkTheMainThreadCannotRunIsStillAnswered) {
    register_state();
    // Since it never claims to be the current thread, main-thread work has to go through `post`,
    // which takes the function and destroys it without running it. The answer has to come despite
    // that.
    struct GoneMainThread final : MainThread {
        bool is_current() const override { return false; }
        void post(UniqueFunction<void()>) override {}  // the loop has ended
    } gone;
    // A dispatcher of its own, since the fixture's is tied to a main thread that works. It is
    // declared after `gone` and therefore destroyed before it.
    Dispatcher dispatcher(*runtime_, gone, states_, default_command_bodies());
    Answers answers(main_, runtime_.get());
    dispatcher.invoke("account_status", "{}", answers.callback());
    Answer answer = answers.only();
    EXPECT_EQ(answer.kind, Answer::Kind::rejection);
    // `account_status` is no blocking job and has no interruption sentence, so the general one is
    // used.
    EXPECT_EQ(answer.text, "Der Befehl wurde unterbrochen.");
}

TEST_F(DispatchTest, TwoCallsAreTwoJobsAndTheLocksOrderThem) {
    register_state();
    // Each job counts down and then waits for the other. If jobs were run one after the other, the
    // first would wait forever, so getting past this point proves that both are running.
    std::latch both_started(2);
    std::atomic<int> inside{0}, most_inside{0};
    CommandBodies bodies;
    bodies.mail_request = [&](AppState state, MailRequestArgs) -> Outcome {
        both_started.count_down();
        both_started.wait();  // both jobs run at the same time
        // Held until the body returns, which covers both changes of the counter. Should the lock
        // fail, the body would end here with the given sentence.
        auto guard = QUILL_TRY(lock_area(*state.mail_lock, sentences::mail_locked));
        int now = ++inside;
        // Reading the old maximum and storing the new one are two steps; the mail lock keeps the
        // other job from getting between them.
        most_inside = std::max(most_inside.load(), now);
        // Staying inside for a while makes an overlap visible: without the lock the second job
        // would arrive within these 30 ms and raise the maximum to 2.
        std::this_thread::sleep_for(30ms);
        --inside;
        return nullptr;
    };
    use(std::move(bodies));
    Answers answers(main_, runtime_.get());
    for (int i = 0; i < 2; ++i)
        dispatcher_->invoke("mail_request", valid_arguments("mail_request"), answers.callback());
    auto all = answers.wait_for(2);
    ASSERT_EQ(all.size(), 2u);
    for (const auto& a : all) EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(most_inside, 1) << "the mail lock lets one job in at a time";
}

TEST_F(DispatchTest, UpdateInstallIsVerifiedInTheJobAndStartedInTheTask) {
    register_state();
    std::mutex mutex;
    std::vector<std::string> steps;
    auto note = [&](std::string s) {
        std::lock_guard<std::mutex> held(mutex);
        steps.push_back(std::move(s));
    };
    CommandBodies bodies;
    // This body receives only the data directory and the arguments. The operation arrives as
    // `verify_install` when the caller sent `install`, so the body itself never sees the original
    // word.
    bodies.update_request = [&](std::filesystem::path dir, UpdateRequestArgs a) -> Outcome {
        note("job " + dir.string() + " " + a.operation);
        // Lets a single call fail its verification, to show that the second stage is then skipped.
        if (a.payload.contains("refuse")) return fail("Bitte zuerst nach Updates suchen.");
        return nlohmann::json{{"path", "/daten/update-cache/Corvalis-Update.exe"}};
    };
    Recorder recorder(main_, *runtime_);
    // Receives the value that the verifying job returned and runs only after that job succeeded.
    // What it returns becomes the answer to the caller.
    bodies.update_install = [&](nlohmann::json verified) -> Outcome {
        recorder.record("install");
        note("install " + verified["path"].get<std::string>());
        return verified;
    };
    use(std::move(bodies));

    Answer install = call("update_request", R"({"operation":"install","payload":{}})");
    EXPECT_EQ(install.kind, Answer::Kind::value);
    // The special handling applies to the exact word `install`. `Install` is passed on unchanged
    // and leads to no second stage.
    Answer other_case = call("update_request", R"({"operation":"Install","payload":{}})");
    EXPECT_EQ(other_case.kind, Answer::Kind::value);
    Answer refused = call("update_request", R"({"operation":"install","payload":{"refuse":1}})");
    EXPECT_EQ(refused.text, "Bitte zuerst nach Updates suchen.");
    // Four steps for three calls: verify and install for the first, one job for the differently
    // written operation, and one verification that failed and was followed by no install.
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "job /daten verify_install",
                         "install /daten/update-cache/Corvalis-Update.exe",
                         "job /daten Install",
                         "job /daten verify_install",
                     }));
    // One entry although `install` was sent twice, and on a worker rather than the pool thread
    // that did the verifying.
    EXPECT_EQ(recorder.ran()["install"], std::vector<ThreadKind>{ThreadKind::worker});
}

TEST_F(DispatchTest, ASentenceBeforeTheHandOverEndsTheCallWithoutAJob) {
    register_state();
    std::atomic<int> jobs{0};
    CommandBodies bodies;
    // Returning an error instead of a `Job` ends the call with that sentence, and nothing is
    // handed to the pool.
    bodies.ai_request = [&](const AppState&, AiRequestArgs a) -> Result<Job> {
        if (a.mode == "aus") return fail("KI-Funktionen sind ausgeschaltet.");
        // The message is copied into the job, because the arguments belong to the first stage and
        // are gone when the job runs. The counter is taken by reference and lives in the test.
        return Job([&jobs, message = a.message]() -> Outcome {
            ++jobs;
            return message;
        });
    };
    use(std::move(bodies));
    Answer off = call("ai_request", R"({"mode":"aus","message":{},"draft":"","instruction":""})");
    EXPECT_EQ(off.text, "KI-Funktionen sind ausgeschaltet.");
    EXPECT_EQ(jobs, 0);
    // A null message is a valid value and comes back as null, whereas the last call, which leaves
    // the member out, is refused before the body is reached.
    Answer on =
        call("ai_request", R"({"mode":"reply","message":null,"draft":"","instruction":""})");
    EXPECT_EQ(on.kind, Answer::Kind::value);
    EXPECT_TRUE(on.value.is_null());
    EXPECT_EQ(jobs, 1);
    Answer absent = call("ai_request", R"({"mode":"reply","draft":"","instruction":""})");
    EXPECT_EQ(absent.kind, Answer::Kind::argument_error);
}

TEST_F(DispatchTest, TheValueEntryTakesAJsonObjectToo) {
    register_state();
    Recorder recorder(main_, *runtime_);
    use(probes(recorder));
    Answers answers(main_, runtime_.get());
    // The doubled braces make a JSON object with the single member `direction`. Apart from the
    // form of its arguments, this call goes the same way as one made with text.
    dispatcher_->invoke("cloud_sync", nlohmann::json{{"direction", "upload"}}, answers.callback());
    EXPECT_EQ(answers.only().value, "cloud_sync");
    Answers refused(main_, runtime_.get());
    // A value that is not an object is refused with the same sentence as such a text. The separate
    // collector keeps this answer apart from the first.
    dispatcher_->invoke("cloud_sync", nlohmann::json::array(), refused.callback());
    EXPECT_EQ(refused.only().text,
              "invalid arguments of command `cloud_sync`: expected a JSON object, found an array");
}

}  // namespace
}  // namespace quill::app
