#include "lib.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "app_config.hpp"
#include "platform/os/stack_thread.hpp"
#include "platform/runtime/wakeup.hpp"

namespace quill::lib {

namespace desk = platform::desk;

namespace {

void write_fatal(std::string_view cause) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(kStartFailed.size()), kStartFailed.data(),
                 static_cast<int>(cause.size()), cause.data());
}

// Seam (preferences): `backgroundEnabled` as the preferences module reads it, with the same
// defaults. Until that module is here only the fresh installation is known: without
// preferences.json and its backup the default (true) holds; a present file counts as unreadable.
Result<bool> read_background_enabled(const std::string& data_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(fs::path(data_dir) / "preferences.json", ec) &&
        !fs::exists(fs::path(data_dir) / "preferences.bak", ec)) {
        return true;
    }
    return fail("Einstellungen konnten nicht gelesen werden.");
}

// Seam (background key): the silent unlock of the app store with background-key.dat. It needs
// the shared state, the background key and the encrypted store of later issues; until they are
// here it never succeeds, so the app store stays locked and a "--background" start shows.
bool background_unlock(const std::string& /*data_dir*/) {
    return false;
}

void show_and_focus(desk::App& app) {
    if (desk::Window* window = app.window(app_config::kMainWindow)) {
        window->show();
        window->focus();
    }
}

bool not_a_command(desk::App&, const std::string&, const std::string&, desk::Responder) {
    return false;
}

}  // namespace

bool has_background_argument(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == kBackgroundArgument) return true;
    }
    return false;
}

Result<void> setup_app(desk::App& app) {
    // 1-2: the data folder with all missing parents.
    std::string data_dir = QUILL_TRY(app.app_data_dir());
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail("Der Datenordner " + data_dir + " konnte nicht angelegt werden.");

    // 3: Seam (shared state): AppState state = create_app_state(data_dir);

    // 4: the preferences; whether they were read, and backgroundEnabled.
    Result<bool> background_enabled = read_background_enabled(data_dir);

    // 5: the silent background unlock; every failure leaves the app store locked.
    bool unlocked = false;
    if (background_enabled.ok() && *background_enabled) unlocked = background_unlock(data_dir);

    // 6: a "--background" start stays hidden only when the app store was unlocked at this start.
    // Seam (shared state): the unlocked state is read under the store lock of AppState.
    bool may_hide = background_enabled.ok() && (!*background_enabled || unlocked);
    if (has_background_argument(app.args()) && may_hide && unlocked) {
        if (desk::Window* window = app.window(app_config::kMainWindow)) window->hide();
    }

    // 7-8: the tray icon with its menu. No tray host is not a failure.
    QUILL_TRY(app.add_tray(desk::TraySpec{
        "corvalis", {{"open", "Öffnen"}, {"quit", "Beenden"}}, true, on_tray_menu_event}));

    // 9: the wake-up signal shared by the IDLE watchers and the background check loop.
    auto wakeup = std::make_shared<platform::runtime::Wakeup>();

    // 10: Seam (background fetch): a thread running supervise_idle_watchers(state copy, app,
    //     wakeup), not joined.
    // 11: Seam (background fetch): the task background_check_loop(app, state copy, wakeup).
    // 12: Seam (shared state): app.state().manage(state copy);
    // 13: Seam (index worker): the task index_worker_loop(state) with the state itself.
    (void)wakeup;
    return {};
}

void on_second_instance(desk::App& app, const std::vector<std::string>& args, const std::string&) {
    // The autostart entry passes "--background": it leaves a running program alone.
    if (has_background_argument(args)) return;
    show_and_focus(app);
}

void on_tray_menu_event(desk::App& app, const std::string& item_id) {
    if (item_id == "open") {
        show_and_focus(app);
    } else if (item_id == "quit") {
        app.exit(0);
    }
}

void on_app_event(desk::App& app, desk::Window& window, desk::WindowEvent& event) {
    switch (event.kind) {
        case desk::WindowEvent::Kind::focus_changed:
            if (event.focused) app.emit(std::string(kResumedEvent), nullptr);
            break;
        case desk::WindowEvent::Kind::close_requested: {
            // Seam (shared state): the data folder comes from the registered AppState.
            auto data_dir = app.app_data_dir();
            if (!data_dir.ok()) return;
            // Preferences that cannot be read count as background fetch switched off.
            Result<bool> background_enabled = read_background_enabled(*data_dir);
            if (background_enabled.ok() && *background_enabled) {
                event.prevent_close();
                window.hide();
            }
            break;
        }
    }
}

int run(int argc, char** argv, RunParts parts) {
    std::vector<std::string> args(argv, argv + argc);

    desk::Builder builder;
    builder.plugin(desk::plugins::single_instance(on_second_instance))
        .plugin(desk::plugins::file_system())
        .plugin(desk::plugins::dialogs())
        .plugin(desk::plugins::named("corvalis-voice"))
        .plugin(desk::plugins::named("corvalis-background"))
        .plugin(desk::plugins::named("quillmarch-unlock"))
        .plugin(desk::plugins::notifications());
    builder.setup(setup_app)
        .on_window_event(on_app_event)
        .on_command(parts.commands ? std::move(parts.commands)
                                   : desk::CommandHandler(not_a_command));

    // The configuration is one large value; it is built on a thread with a big stack.
    bool build_failed = false;
    auto context = platform::os::run_on_stack<desk::Context>(
        kStartupStackBytes, std::function<desk::Context()>([&]() -> desk::Context {
            try {
                return parts.make_context();
            } catch (...) {
                build_failed = true;
                return {};
            }
        }));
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
    if (!status.ok()) {
        write_fatal(status.error());
        return kFatalStatus;
    }
    return *status;
}

int enter_program(int argc, char** argv) {
    // Seam (dispatcher): the command handler becomes quill::lib::dispatch_command.
    return run(argc, argv, RunParts{app_config::generated_context, {}});
}

}  // namespace quill::lib
