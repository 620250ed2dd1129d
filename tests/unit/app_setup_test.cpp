/*
 * Runs the program's setup hook, setup_app, against a fake window and recording services, and
 * checks which steps it takes, in what order, and what state it leaves behind. Every fake writes a
 * step name into one shared list, and the tests compare that list with the expected course. A real
 * runtime and, unless a scenario refuses it, a real thread run the loops, so tests must wait for a
 * step before they read what a loop stored. Two further cases use the program's own services, one
 * for the unlock without a usable key and one for the choice between hiding and ending on close.
 */
#include "app/app_setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "profile/app_store.hpp"
#include "support/temp_dir.hpp"

namespace quill::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::runtime::RuntimeOptions;
using platform::runtime::UniqueFunction;

// The steps as the setup hook takes them, in order, from any thread.
class Steps {
  public:
    // Notifies while the mutex is held, so a waiter in wait_for wakes and finds the new step
    // already in the list.
    void add(std::string step) {
        std::lock_guard<std::mutex> held(mutex_);
        steps_.push_back(std::move(step));
        changed_.notify_all();
    }
    // Hands out a copy, so a test can walk the list while loops on other threads still append to
    // it.
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> held(mutex_);
        return steps_;
    }
    // The condition is tested before the first wait, so a step that was recorded earlier returns
    // true at once. If the step never comes, the result is false after ten seconds, and the test
    // fails instead of hanging.
    bool wait_for(const std::string& step) {
        std::unique_lock<std::mutex> held(mutex_);
        return changed_.wait_for(held, 10s, [&] {
            return std::find(steps_.begin(), steps_.end(), step) != steps_.end();
        });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> steps_;
};

// Swallows every event and notification; the tests only need a handle that is not null.
class NoHandle final : public AppHandle {
  public:
    void emit(std::string, nlohmann::json) override {}
    void notify(std::string, std::string) override {}
};

// Keeps a reference to the step list, so the Steps object must outlive the window. Methods that
// can fail record their step before they fail, which lets a test see that the failing step was
// reached.
class FakeWindow final : public SetupWindow {
  public:
    FakeWindow(Steps& steps, fs::path dir, std::vector<std::string> args)
        : steps_(steps), dir_(std::move(dir)), args_(std::move(args)) {}

    Result<fs::path> data_dir() override {
        steps_.add("data_dir");
        if (no_data_dir) return fail("Kein Datenordner.");
        return dir_;
    }
    const std::vector<std::string>& args() const override { return args_; }
    void hide_main_window() override { steps_.add("hide"); }
    Result<void> add_tray(std::string_view id, std::span<const TrayEntry> menu) override {
        steps_.add("tray");
        tray_id = std::string(id);
        for (const TrayEntry& e : menu) tray_items.emplace_back(e.id, e.label);
        if (tray_fails) return fail("Das Tray-Symbol konnte nicht angelegt werden.");
        return {};
    }
    // Counted rather than recorded as a step, so asking for a handle doesn't disturb the expected
    // step order.
    AppHandlePtr handle() override {
        ++handles;
        return std::make_shared<NoHandle>();
    }

    // Both switches must be set before the hook runs; run_setup offers its adjust callback for
    // that.
    bool no_data_dir = false;
    bool tray_fails = false;
    std::string tray_id;
    // Holds views, not copies, and is read after setup_app has returned, so the texts of the menu
    // entries must live longer than the hook's call.
    std::vector<std::pair<std::string_view, std::string_view>> tray_items;
    int handles = 0;

  private:
    Steps& steps_;
    fs::path dir_;
    std::vector<std::string> args_;
};

// How the fake unlock ends.
enum class Unlock { opens, fails, claims_success_but_leaves_store_empty, opens_then_lock_breaks };

// The defaults describe a start where everything works; a test names only the field that differs.
// An error in background_enabled stands for unreadable preferences, which is a different case from
// a plain false.
struct Scenario {
    Result<bool> background_enabled = true;
    Unlock unlock = Unlock::opens;
    bool thread_fails = false;
};

// What one run of the hook did and handed out; shared with the loops, which may outlive a case.
struct Seen {
    // Has its own mutex, separate from the one below that guards the states the loops store.
    Steps steps;
    StateRegistry states;
    std::mutex mutex;
    std::optional<AppState> idle, check, index;
    // Starts as the opposite of what the test expects, as does index_saw_registered, so a loop
    // that never started can't pass the check by its default.
    bool check_saw_registered = true;
    Runtime* check_runtime = nullptr;
    bool index_saw_registered = false;
    Runtime* index_runtime = nullptr;

    // True only if a state is registered, its store lock can be taken and the store behind it is
    // not null. In the return line the first star reaches the lock guard and the second the stored
    // pointer.
    bool unlocked() {
        auto state = states.registered();
        if (!state) return false;
        auto guard = state->store->lock();
        return guard && **guard != nullptr;
    }
    // Cuts the list after the tray step, because later steps also come from another thread and
    // have no fixed order. Without a tray step the whole list comes back.
    std::vector<std::string> until_tray() {
        std::vector<std::string> out;
        for (const std::string& s : steps.all()) {
            out.push_back(s);
            if (s == "tray") break;
        }
        return out;
    }
};

// Takes its arguments by value: a coroutine keeps copies in its frame, while references could
// dangle once the caller has returned. The step name tells whether the signal came or the ten
// seconds ran out.
Task<> check_loop(std::shared_ptr<Seen> seen, WakeSignal wakeup) {
    bool fired = co_await wakeup.wait_for(10s);
    seen->steps.add(fired ? "check_woken" : "check_timed_out");
}

// The co_return is what makes this a coroutine and so yields a task that ends without doing
// anything.
Task<> finished() {
    co_return;
}

// Each service captures the shared record and copies of the other values, since the loops may
// still run after run_setup has returned and its locals are gone.
SetupServices recording_services(const std::shared_ptr<Seen>& seen, const fs::path& data,
                                 const Scenario& setup) {
    SetupServices s;
    s.background_enabled = [seen, data, setup](const fs::path& dir) {
        seen->steps.add("preferences");
        // Checks that the hook passes on the folder it got from the window.
        EXPECT_EQ(dir, data);
        return setup.background_enabled;
    };
    s.background_unlock = [seen, setup](const AppState& state) -> Result<void> {
        seen->steps.add("unlock");
        if (setup.unlock == Unlock::fails) return fail("Hintergrundschlüssel fehlt.");
        // Reports success with the store untouched, so a hook that trusted the return value alone
        // would hide the window over a locked store.
        if (setup.unlock == Unlock::claims_success_but_leaves_store_empty) return {};
        auto guard = state.store->lock();
        *guard.value() = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{records::Data{}, SecretString("Passwort1")});
        // The store is filled first and its lock broken afterwards, so the unlock reports success
        // but the hook can no longer look into the store.
        if (setup.unlock == Unlock::opens_then_lock_breaks) guard->fail();
        return {};
    };
    // Returning false drops the body without running it, so no step of the idle watchers can
    // follow. Otherwise the body runs on a real thread, at any time relative to the hook's next
    // steps.
    s.start_thread = [seen, setup](UniqueFunction<void()> body) {
        seen->steps.add("idle_thread");
        if (setup.thread_fails) return false;
        return platform::runtime::start_system_thread(std::move(body));
    };
    s.loops.supervise_idle_watchers = [seen](AppState state, AppHandlePtr, WakeSignal wakeup) {
        {
            // The inner block releases the mutex before the signal fires and the step is recorded.
            std::lock_guard<std::mutex> held(seen->mutex);
            seen->idle = state;
        }
        // The supervisor's watchers fire the signal that the check loop waits on.
        wakeup.fire();
        // Recorded after the state was stored, so a test that has waited for this step may read
        // seen->idle.
        seen->steps.add("idle_running");
    };
    // Not a coroutine itself: this body runs at the moment the hook calls it, and only the
    // returned task waits. The look at the registry below therefore shows whether the state was
    // registered at the call, not when the task gets its turn.
    s.loops.background_check_loop = [seen](Runtime& runtime, AppHandlePtr handle, AppState state,
                                           WakeSignal wakeup) {
        seen->steps.add("check_loop");
        EXPECT_NE(handle, nullptr);
        seen->check_runtime = &runtime;
        std::lock_guard<std::mutex> held(seen->mutex);
        seen->check = state;
        seen->check_saw_registered = seen->states.registered().has_value();
        return check_loop(seen, wakeup);
    };
    s.loops.index_worker_loop = [seen](Runtime& runtime, AppState state) {
        seen->steps.add("index_loop");
        seen->index_runtime = &runtime;
        std::lock_guard<std::mutex> held(seen->mutex);
        seen->index = state;
        seen->index_saw_registered = seen->states.registered().has_value();
        return finished();
    };
    return s;
}

// Gives each test a fresh temporary folder and a runtime with one worker. The hook may run several
// times in one test; those runs share the folder and the runtime but not the record.
class SetupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.emplace(std::move(test::TempDir::create("quill-setup")).value());
        // Two levels below the temporary folder and not created here, so the hook has to make the
        // missing parent as well.
        data_ = dir_->path() / "daten" / "app.quillmarch.desktop";
        runtime_ = std::move(Runtime::start(RuntimeOptions{.workers = 1})).value();
    }

    // One run of the hook with a fresh record of what it did.
    std::shared_ptr<Seen> run_setup(const Scenario& setup, std::vector<std::string> args,
                                    Result<void>* result = nullptr,
                                    const std::function<void(FakeWindow&)>& adjust = {}) {
        auto seen = std::make_shared<Seen>();
        FakeWindow window(seen->steps, data_, std::move(args));
        // Runs before the hook, so switches such as no_data_dir are in place when the first step
        // asks for them.
        if (adjust) adjust(window);
        SetupServices services = recording_services(seen, data_, setup);
        Result<void> outcome = setup_app(window, *runtime_, seen->states, services);
        // The window ends with this call, so its findings are copied into the fixture; a further
        // run overwrites them.
        window_tray_id_ = window.tray_id;
        window_tray_items_ = window.tray_items;
        window_handles_ = window.handles;
        if (result) *result = std::move(outcome);
        return seen;
    }

    std::optional<test::TempDir> dir_;
    fs::path data_;
    std::string window_tray_id_;
    std::vector<std::pair<std::string_view, std::string_view>> window_tray_items_;
    int window_handles_ = 0;
    // Last, so that it goes first: no loop runs while the rest is torn down.
    std::unique_ptr<Runtime> runtime_;
};

TEST_F(SetupTest, TheStepsRunInTheirOrderAndTheLoopsGetTheStateAroundTheRegistration) {
    Result<void> result;
    auto seen = run_setup({}, {"/usr/bin/quillmarch", "--background"}, &result);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(fs::is_directory(data_)) << "the data folder with its missing parents";
    // The user's mail data is private: the folders made here are the user's alone.
    for (const fs::path& made : {data_, data_.parent_path()})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    EXPECT_EQ(seen->until_tray(),
              (std::vector<std::string>{"data_dir", "preferences", "unlock", "hide", "tray"}));
    // The check loop can only report this if the signal fired by the idle watchers is the one it
    // was given; with two separate signals it would record check_timed_out.
    ASSERT_TRUE(seen->steps.wait_for("check_woken")) << "the two loops share one wake-up signal";
    ASSERT_TRUE(seen->steps.wait_for("idle_running"));
    // Copied once, so that all iterators compared below belong to the same list. The idle_running
    // step is left out of the comparison because it comes from another thread.
    auto all = seen->steps.all();
    auto at = [&](const std::string& s) { return std::find(all.begin(), all.end(), s); };
    EXPECT_LT(at("tray"), at("idle_thread"));
    EXPECT_LT(at("idle_thread"), at("check_loop"));
    EXPECT_LT(at("check_loop"), at("index_loop"));

    EXPECT_EQ(window_tray_id_, "corvalis");
    EXPECT_EQ(window_tray_items_, (std::vector<std::pair<std::string_view, std::string_view>>{
                                      {"open", "Öffnen"}, {"quit", "Beenden"}}));
    // One for each of the two loops that take a handle, the idle watchers and the check loop; the
    // index loop takes none.
    EXPECT_EQ(window_handles_, 2);

    // One state: every holder shares the same locks, and the registered one has no account.
    auto registered = seen->states.registered();
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->data_dir, data_);
    EXPECT_FALSE(registered->account_id);
    EXPECT_TRUE(seen->unlocked());
    std::lock_guard<std::mutex> held(seen->mutex);
    EXPECT_FALSE(seen->check_saw_registered) << "the check loop starts before the registration";
    EXPECT_EQ(seen->check_runtime, runtime_.get()) << "the check loop gets the hook's runtime";
    EXPECT_TRUE(seen->index_saw_registered) << "the index loop starts after it";
    EXPECT_EQ(seen->index_runtime, runtime_.get()) << "the index loop gets the hook's runtime";
    for (const auto* state : {&*seen->idle, &*seen->check, &*seen->index}) {
        EXPECT_EQ(state->store, registered->store);
        EXPECT_EQ(state->mail_lock, registered->mail_lock);
        EXPECT_EQ(state->sync_lock, registered->sync_lock);
        EXPECT_EQ(state->data_dir, data_);
    }
}

// A data folder that an earlier build left readable by others is the user's alone after start.
TEST_F(SetupTest, AnExistingDataFolderIsMadePrivate) {
    for (const fs::path& made : {data_, data_ / "mail", data_ / "mail-cache"}) {
        fs::create_directories(made);
        // Sets mode 0755 explicitly, since the mode that create_directories gives depends on the
        // process's umask. The hook must bring each folder to 0700.
        fs::permissions(made, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    const fs::path file = data_ / "mail" / "konto.db";
    ASSERT_TRUE(test::write_file(file, "x").ok());
    // The file starts at 0644 and must end at 0600: files lose the access of others like folders
    // do, but gain no execute right.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    Result<void> result;
    run_setup({}, {"/usr/bin/quillmarch"}, &result);
    ASSERT_TRUE(result.ok()) << result.error();
    for (const fs::path& made : {data_, data_ / "mail", data_ / "mail-cache"})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
// Staying hidden takes three things together: background fetch is on, the unlock really left the
// store open, and an argument is exactly --background. For example, {program, "x", "--background"}
// hides, as the position after the program name doesn't matter, while "--background=1" unlocks the
// store but leaves the window visible.
TEST_F(SetupTest, ABackgroundStartStaysHiddenOnlyAfterThisStartsUnlock) {
    const std::string program = "/usr/bin/quillmarch";
    struct Case {
        const char* what;
        Scenario setup;
        std::vector<std::string> args;
        // Follows from the preferences alone: with fetch off or unreadable the unlock must not
        // even be tried.
        bool unlock_tried;
        bool hidden;
        // Separate from hidden, because a start without the argument also unlocks the store yet
        // shows the window.
        bool store_unlocked;
    };
    const std::vector<Case> cases{
        {"unlocked, --background", {}, {program, "--background"}, true, true, true},
        {"unlocked, no argument", {}, {program}, true, false, true},
        {"unlocked, other arguments first", {}, {program, "x", "--background"}, true, true, true},
        {"letter case differs", {}, {program, "--Background"}, true, false, true},
        {"more text after it", {}, {program, "--background=1"}, true, false, true},
        {"a blank before it", {}, {program, " --background"}, true, false, true},
        {"unlock fails", {.unlock = Unlock::fails}, {program, "--background"}, true, false, false},
        {"the store is found locked under its lock",
         {.unlock = Unlock::claims_success_but_leaves_store_empty},
         {program, "--background"},
         true,
         false,
         false},
        {"the store lock is unusable",
         {.unlock = Unlock::opens_then_lock_breaks},
         {program, "--background"},
         true,
         false,
         false},
        {"background fetch off",
         {.background_enabled = false},
         {program, "--background"},
         false,
         false,
         false},
        {"preferences unreadable",
         {.background_enabled = fail("Abrufeinstellungen konnten nicht gelesen werden.")},
         {program, "--background"},
         false,
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result<void> result;
        auto seen = run_setup(c.setup, c.args, &result);
        ASSERT_TRUE(result.ok()) << "the setup goes on after every failed unlock";
        auto steps = seen->until_tray();
        // Counting instead of searching also catches a step that is taken twice.
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "unlock"), c.unlock_tried ? 1 : 0);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "hide"), c.hidden ? 1 : 0);
        ASSERT_TRUE(seen->states.registered());
        if (c.setup.unlock != Unlock::opens_then_lock_breaks) {
            EXPECT_EQ(seen->unlocked(), c.store_unlocked);
        }
        // Reaching the last loop shows that a failed unlock or unreadable preferences cost only
        // the hidden start, not the rest of the setup.
        ASSERT_TRUE(seen->steps.wait_for("index_loop"));
    }
}

// The four failures come at ever later steps, and the last recorded step shows where the hook
// stopped. Reading the list without waiting works here because no loop has started that could
// still add to it.
TEST_F(SetupTest, AFailedStepEndsTheHookAndNothingAfterItRuns) {
    Result<void> result;
    auto seen = run_setup({}, {"q"}, &result, [](FakeWindow& w) { w.no_data_dir = true; });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Kein Datenordner.");
    EXPECT_EQ(seen->steps.all(), std::vector<std::string>{"data_dir"});

    // The data folder's place is taken by a file.
    ASSERT_TRUE(test::write_file(dir_->path() / "daten", "kein Ordner").ok());
    seen = run_setup({}, {"q"}, &result);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("konnte nicht angelegt werden"), std::string::npos);
    EXPECT_EQ(seen->steps.all(), std::vector<std::string>{"data_dir"});
    // The file has to go, or the next two runs would fail at the data folder and never reach the
    // tray.
    fs::remove(dir_->path() / "daten");

    seen = run_setup({}, {"q"}, &result, [](FakeWindow& w) { w.tray_fails = true; });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Das Tray-Symbol konnte nicht angelegt werden.");
    EXPECT_EQ(seen->steps.all().back(), "tray");
    // The tray and the thread both come before the registration, so a failure in either must leave
    // the registry empty.
    EXPECT_FALSE(seen->states.registered());

    seen = run_setup({.thread_fails = true}, {"q"}, &result);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(seen->steps.all().back(), "idle_thread") << "no loop starts after the failure";
    EXPECT_FALSE(seen->states.registered());
}

// Only the loops are replaced, so the preferences, the unlock and the thread start are the
// program's own. No preferences file is written, and the close test below expects that to count as
// background fetch on. The --background argument is given, so only the failed unlock can keep the
// window visible.
TEST_F(SetupTest, TheProgramsOwnServicesStartVisibleAndLockedWithoutABackgroundKey) {
    for (bool key_file : {false, true}) {
        SCOPED_TRACE(key_file ? "a key file that cannot be opened" : "no key file");
        fs::create_directories(data_);
        if (key_file) {
            ASSERT_TRUE(test::write_file(data_ / "background-key.dat", "xyz").ok());
        }
        Steps steps;
        StateRegistry states;
        FakeWindow window(steps, data_, {"quillmarch", "--background"});
        SetupServices services = setup_services();
        // The real loops never end; this case is about the unlock and the hidden start.
        services.loops.supervise_idle_watchers = [](AppState, AppHandlePtr, WakeSignal) {};
        services.loops.background_check_loop = [](Runtime&, AppHandlePtr, AppState, WakeSignal) {
            return finished();
        };
        services.loops.index_worker_loop = [](Runtime&, AppState) { return finished(); };
        ASSERT_TRUE(setup_app(window, *runtime_, states, services).ok());
        auto all = steps.all();
        EXPECT_EQ(std::count(all.begin(), all.end(), "hide"), 0);
        // The hook has returned success, so a state must be registered here; the pointer access
        // relies on that.
        auto guard = states.registered()->store->lock();
        EXPECT_TRUE(guard && **guard == nullptr) << "the app store stays locked";
    }
}

// Without a registered state there is no data folder to read preferences from, and the answer is
// false. Any doubt about the file also means false: an unknown key is refused even though
// backgroundEnabled is true beside it.
TEST_F(SetupTest, ACloseHidesTheWindowOnlyWhileBackgroundFetchIsOn) {
    SetupServices real = setup_services();
    StateRegistry states;
    EXPECT_FALSE(hide_on_close(states, real)) << "no registered state";
    fs::create_directories(data_);
    ASSERT_TRUE(states.register_state(create_app_state(data_)));
    const fs::path file = data_ / "preferences.json";
    struct Case {
        const char* what;
        // Empty means that no file is written at all, which differs from a file with broken
        // content: the first hides the window, the second doesn't.
        std::optional<std::string> content;
        bool hides;
    };
    for (const Case& c : std::vector<Case>{
             {"a fresh installation", std::nullopt, true},
             {"background fetch on", R"({"backgroundEnabled":true})", true},
             {"background fetch off", R"({"backgroundEnabled":false,"pollSeconds":60})", false},
             {"an unreadable file", "{kaputt", false},
             {"an unknown key", R"({"backgroundEnabled":true,"neu":1})", false},
         }) {
        SCOPED_TRACE(c.what);
        // Does nothing if the file is missing, as in the first round, and otherwise clears away
        // the previous case's content.
        fs::remove(file);
        if (c.content) {
            ASSERT_TRUE(test::write_file(file, *c.content).ok());
        }
        // The same state and services answer for every case, so the preferences must be read anew
        // at each close; a remembered answer from the first case would fail the third.
        EXPECT_EQ(hide_on_close(states, real), c.hides);
    }
}

}  // namespace
}  // namespace quill::app
