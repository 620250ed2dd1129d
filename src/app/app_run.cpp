/*
 * Starts the desktop program, runs it until its event loop ends and turns the outcome into an exit
 * status. The run routine prepares the runtime, the command bodies and the dispatcher, hangs the
 * setup hook and the event handlers on a builder, then builds and runs the application. A page
 * command passes through command_hook to the dispatcher, and its answer returns through the
 * responder of that call. Background loops and the save and update commands reach the application
 * through one shared AppLink, whose pointer is set in the setup hook and cleared under its mutex
 * after the event loop returns.
 */
#include "app/app_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/account_commands.hpp"
#include "app/app_config.hpp"
#include "app/app_dispatch.hpp"
#include "app/save_attachment_commands.hpp"
#include "app/updater_commands.hpp"
#include "platform/desk/interface_font.hpp"
#include "platform/desk/painting.hpp"
#include "platform/os/stack_thread.hpp"
#include "platform/runtime/runtime.hpp"

namespace quill::app {

namespace desk = platform::desk;
using platform::runtime::UniqueFunction;

namespace {

// A string_view need not end in a null byte, so both texts are printed with an explicit length,
// which printf expects as an int.
void write_fatal(std::string_view cause) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(kStartFailed.size()), kStartFailed.data(),
                 static_cast<int>(cause.size()), cause.data());
}

void show_and_focus(desk::App& app) {
    if (desk::Window* window = app.window(app_config::kMainWindow)) {
        window->show();
        window->focus();
    }
}

// The GTK main thread as the dispatcher sees it.
class DeskMainThread final : public MainThread {
  public:
    bool is_current() const override { return desk::on_main_thread(); }
    void post(UniqueFunction<void()> work) override {
        // GLib's queue takes copyable work; the move-only function rides in a shared holder.
        auto held = std::make_shared<UniqueFunction<void()>>(std::move(work));
        // Copies of this lambda share the one held function through the pointer, so the work
        // itself is never copied.
        desk::post_to_main([held] { (*held)(); });
    }
};

// Handed to background loops that run on other threads. The mutex stays locked during the call
// into the application, so run cannot clear the pointer halfway through an emit or notify. After
// the pointer is cleared, events and notifications are dropped silently.
class DeskHandle final : public AppHandle {
  public:
    explicit DeskHandle(std::shared_ptr<AppLink> link) : link_(std::move(link)) {}
    void emit(std::string event, nlohmann::json payload) override {
        std::lock_guard<std::mutex> held(link_->mutex);
        if (link_->app) link_->app->emit(std::move(event), std::move(payload));
    }
    void notify(std::string title, std::string body) override {
        std::lock_guard<std::mutex> held(link_->mutex);
        if (link_->app) link_->app->notify(std::move(title), std::move(body));
    }

  private:
    std::shared_ptr<AppLink> link_;
};

// Lives just for the setup_app call, so a plain reference to the application is enough here. The
// handles it gives out may live longer and therefore share the link instead.
class DeskSetupWindow final : public SetupWindow {
  public:
    DeskSetupWindow(desk::App& app, std::shared_ptr<AppLink> link)
        : app_(app), link_(std::move(link)) {}

    Result<std::filesystem::path> data_dir() override {
        std::string dir = QUILL_TRY(app_.app_data_dir());
        return std::filesystem::path(std::move(dir));
    }
    const std::vector<std::string>& args() const override { return app_.args(); }
    void hide_main_window() override {
        if (desk::Window* window = app_.window(app_config::kMainWindow)) window->hide();
    }
    Result<void> add_tray(std::string_view id, std::span<const TrayEntry> menu) override {
        desk::TraySetup setup{std::string(id), {}, true, on_tray_menu_event};
        // The menu entries are views, so their texts are copied into strings the tray setup owns.
        for (const TrayEntry& entry : menu)
            setup.items.push_back({std::string(entry.id), std::string(entry.label)});
        return app_.add_tray(std::move(setup));
    }
    AppHandlePtr handle() override { return std::make_shared<DeskHandle>(link_); }

  private:
    desk::App& app_;
    std::shared_ptr<AppLink> link_;
};

// Everything the handlers share for the run. The runtime outlives the dispatcher, which
// outlives the application's handlers.
struct Program {
    std::unique_ptr<Runtime> runtime;
    DeskMainThread main_thread;
    StateRegistry states;
    // Null until run has filled the command bodies; command_hook dereferences it without a check,
    // so it must be set before the first page command arrives.
    std::unique_ptr<Dispatcher> dispatcher;
    SetupServices services = setup_services();
    std::shared_ptr<AppLink> link = std::make_shared<AppLink>();
};

// Every named command of the page goes to the dispatcher, which answers each call once: a value
// resolves the page's promise, every other answer rejects it with its text.
desk::CommandHandler command_hook(Program& program, desk::CommandHandler extra) {
    return [&program, extra = std::move(extra)](desk::App& app, const std::string& name,
                                                const std::string& args_json,
                                                desk::Responder responder) {
        // True from the extra handler means it has taken the call, and the dispatcher must not see
        // it as well. False, or no extra handler, passes the call on.
        if (extra && extra(app, name, args_json, responder)) return true;
        program.dispatcher->invoke(name, args_json, [responder](Answer answer) {
            if (answer.kind == Answer::Kind::value) {
                responder.resolve(answer.value);
            } else {
                responder.reject(std::move(answer.text));
            }
        });
        return true;
    };
}

// save_attachment's dialog: the window's own, reached through the link, so a call that
// outlives the application fails instead of touching it.
SaveFileDialog window_save_dialog(std::shared_ptr<AppLink> link) {
    return [link = std::move(link)](
               const std::string& proposed_name) -> Result<std::optional<std::string>> {
        desk::App* app = nullptr;
        {
            std::lock_guard<std::mutex> held(link->mutex);
            app = link->app;
        }
        if (!app) return fail(std::string(save_sentences::unusable_location));
        return app->pick_save_file_blocking(proposed_name);
    };
}

}  // namespace

updater_commands::EndProgram window_ending(std::shared_ptr<AppLink> link) {
    return [link = std::move(link)](int status) {
        {
            std::lock_guard<std::mutex> held(link->mutex);
            if (link->app) {
                link->app->exit(status);
                return;
            }
        }
        // The event loop has gone and cleaned up after itself: nothing would take the request,
        // and the installer must not wait on a program that no longer ends by itself.
        std::fflush(nullptr);
        // _Exit skips the standard library's cleanup, including the flushing of stdio buffers,
        // which is why fflush comes first.
        std::_Exit(0);
    };
}

// Just the exact argument counts: a second start with "--background" does nothing, while one with
// "--background=1" or no arguments brings the window forward.
void on_second_instance(desk::App& app, const std::vector<std::string>& args, const std::string&) {
    // The autostart entry passes "--background": it leaves a running program alone.
    if (has_background_argument(args)) return;
    show_and_focus(app);
}

// The ids must match those in kTrayMenu; an entry whose id is not handled here does nothing when
// chosen.
void on_tray_menu_event(desk::App& app, const std::string& item_id) {
    if (item_id == "open") {
        show_and_focus(app);
    } else if (item_id == "quit") {
        app.exit(0);
    }
}

void on_app_event(const StateRegistry& states, const SetupServices& services, desk::App& app,
                  desk::Window& window, desk::WindowEvent& event) {
    switch (event.kind) {
        case desk::WindowEvent::Kind::focus_changed:
            if (event.focused) app.emit(std::string(kResumedEvent), nullptr);
            break;
        case desk::WindowEvent::Kind::close_requested:
            // Read afresh at every close: the user may have switched background fetch since.
            if (hide_on_close(states, services)) {
                // The close is refused before the window is hidden, so the window still exists
                // when the tray's "open" looks it up. When hide_on_close gives false, the event
                // stays untouched and the close goes ahead.
                event.prevent_close();
                window.hide();
            }
            break;
    }
}

int run(int argc, char** argv, RunParts parts) {
    // It changes the environment, so before any thread that could read it starts.
    desk::choose_painting();
    desk::begin_interface_font_lookup();
    std::vector<std::string> args(argv, argv + argc);

    // Declared before the builder and the application because their handlers capture it by
    // reference: locals are destroyed in reverse order, so it goes last.
    Program program;
    auto runtime = Runtime::start();
    if (!runtime.ok()) {
        write_fatal(runtime.error());
        return kFatalStatus;
    }
    program.runtime = std::move(runtime).value();
    // Replaces the loops that setup_services filled in; setup_app reads them later, when the setup
    // hook runs.
    program.services.loops = std::move(parts.loops);
    CommandBodies bodies = default_command_bodies();
    register_save_attachment(bodies, window_save_dialog(program.link));
    updater_commands::register_update_install(bodies, window_ending(program.link));
    // Runs after the registrations so that it can replace their bodies, and before the bodies are
    // moved into the dispatcher.
    if (parts.adjust_bodies) parts.adjust_bodies(bodies);
    program.dispatcher = std::make_unique<Dispatcher>(*program.runtime, program.main_thread,
                                                      program.states, std::move(bodies));

    desk::Builder builder;
    builder.plugin(desk::plugins::single_instance(on_second_instance))
        .plugin(desk::plugins::file_system())
        .plugin(desk::plugins::dialogs())
        .plugin(desk::plugins::named("corvalis-voice"))
        .plugin(desk::plugins::named("corvalis-background"))
        .plugin(desk::plugins::named("quillmarch-unlock"))
        .plugin(desk::plugins::notifications());
    builder
        .setup([&program](desk::App& app) {
            {
                std::lock_guard<std::mutex> held(program.link->mutex);
                // Set before setup_app, which starts the loops: a loop that emits at once would
                // otherwise find a null pointer and lose its event.
                program.link->app = &app;
            }
            DeskSetupWindow window(app, program.link);
            return setup_app(window, *program.runtime, program.states, program.services);
        })
        .on_window_event(
            [&program](desk::App& app, desk::Window& window, desk::WindowEvent& event) {
                on_app_event(program.states, program.services, app, window, event);
            })
        .on_command(command_hook(program, std::move(parts.extra_commands)))
        .start_state([&program](desk::App&) -> std::string {
            // The state is registered near the end of setup_app; until then the page gets an empty
            // string.
            const auto state = program.states.registered();
            return state ? account_commands::start_state(*state) : std::string();
        });

    // The configuration is one large value; it is built on a thread with a big stack.
    bool build_failed = false;
    auto context = platform::os::run_on_stack<desk::Context>(
        kStartupStackBytes, std::function<desk::Context()>([&]() -> desk::Context {
            try {
                // An exception is caught on the thread that raised it and carried out as a flag.
                return parts.make_context();
            } catch (...) {
                build_failed = true;
                return {};
            }
        }));
    // Checked before context.ok(), because the catch branch returns an ordinary empty Context that
    // would not show up as an error.
    if (build_failed) {
        std::fputs("Die erzeugte Konfiguration ist beim Erstellen fehlgeschlagen.\n", stderr);
        return kFatalStatus;
    }
    if (!context.ok()) {
        write_fatal(context.error());
        return kFatalStatus;
    }

    auto app = std::move(builder).build(std::move(context).value(), std::move(args));
    if (!app.ok()) {
        write_fatal(app.error());
        return kFatalStatus;
    }
    Result<int> status = (*app)->run();
    {
        // Done before the status is checked, so a failed run cuts the link too, and before the
        // application is destroyed on return. Taking the mutex waits for an emit or notify still
        // in progress.
        std::lock_guard<std::mutex> held(program.link->mutex);
        program.link->app = nullptr;
    }
    if (!status.ok()) {
        write_fatal(status.error());
        return kFatalStatus;
    }
    return *status;
}

int enter_program(int argc, char** argv) {
    // The empty second member means no extra commands, so each call goes straight to the
    // dispatcher; the loops and adjust_bodies keep their defaults.
    return run(argc, argv, RunParts{app_config::generated_context, {}});
}

}  // namespace quill::app
