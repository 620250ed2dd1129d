// The application: builder, plugins in order, the GtkApplication with its single-instance
// guard, the event loop, events, state, tray, dialogs and the main-thread queue.
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "platform/desk/app_impl.hpp"

namespace quill::platform::desk {

namespace {

// Set by Builder::build to the thread that builds. Until then it holds the default id, which no
// running thread has, so on_main_thread answers false.
std::atomic<std::thread::id> g_main_thread{};

using Task = std::function<void()>;

// Runs a posted task once: G_SOURCE_REMOVE takes the source off the loop. An exception ends the
// task silently, so whoever posted it hears nothing of the failure.
gboolean run_task(gpointer data) {
    // No exception may cross GLib's C frames.
    try {
        (*static_cast<Task*>(data))();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so a task that never got its turn is freed as
// well.
void drop_task(gpointer data) {
    delete static_cast<Task*>(data);
}

// The array GLib returns belongs to the caller: its texts are copied before the whole array is
// freed.
std::vector<std::string> command_line_args(GApplicationCommandLine* command_line) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    return args;
}

// GLib emits this in the primary instance, for its own start and for later starts handed over to
// it. The local call opens the window. The return value becomes the exit status of the process
// that was started, so a second start ends with 0 even if its arguments were not passed on.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    if (!g_application_command_line_get_is_remote(command_line)) {
        if (!impl->started) impl->start();
        return 0;
    }
    // A second start of the program: its arguments come over the session bus.
    std::vector<std::string> args = command_line_args(command_line);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    // Arguments that arrive before startup began or after it failed are dropped.
    if (impl->on_second_instance && impl->started && !impl->fatal) {
        impl->on_second_instance(*impl->self, args, cwd ? cwd : "");
    }
    return 0;
}

void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    // The id was attached to the menu item in add_tray and lives as long as the item.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quill-item-id"));
    if (impl->tray.on_menu && id) impl->tray.on_menu(*impl->self, id);
}

// A null result simply leaves the dialog without a parent.
GtkWindow* parent_window(App::Impl& impl) {
    return impl.main_window ? impl.main_window->gtk_window() : nullptr;
}

}  // namespace

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread.load();
}

void post_to_main(std::function<void()> task) {
    // Works from any thread, since GLib locks its main context. G_PRIORITY_DEFAULT runs the task
    // ahead of ordinary idle work, and tasks of equal priority keep the order of posting. The heap
    // copy belongs to the source from here on.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), drop_task);
}

// ---- plugins ------------------------------------------------------------------------------

namespace plugins {
Plugin single_instance(SecondInstanceHandler on_second_instance) {
    return Plugin{"single-instance", Plugin::Kind::single_instance, std::move(on_second_instance)};
}
Plugin file_system() {
    return Plugin{"fs", Plugin::Kind::file_system, {}};
}
Plugin dialogs() {
    return Plugin{"dialog", Plugin::Kind::dialogs, {}};
}
Plugin notifications() {
    return Plugin{"notification", Plugin::Kind::notifications, {}};
}
// For a plugin that needs no setup in build: its name is recorded at its place in the order and
// nothing else happens.
Plugin named(std::string name) {
    return Plugin{std::move(name), Plugin::Kind::own, {}};
}
}  // namespace plugins

// ---- builder ------------------------------------------------------------------------------

struct Builder::Parts {
    // Plugins add up in call order, which is also their setup order. The hooks below are single,
    // so a later call replaces an earlier one.
    std::vector<Plugin> plugins;
    SetupHook setup;
    WindowEventHandler window_events;
    CommandHandler commands;
    StartStateHook start_state;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// Defined here because unique_ptr can delete Parts only where the type is complete.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
    parts_->plugins.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    parts_->window_events = std::move(handler);
    return *this;
}
Builder& Builder::on_command(CommandHandler handler) {
    parts_->commands = std::move(handler);
    return *this;
}
Builder& Builder::start_state(StartStateHook hook) {
    parts_->start_state = std::move(hook);
    return *this;
}

// Uses the builder up: its plugins and hooks move into the Impl. When a later step fails, the
// local Impl goes out of scope and its destructor releases what exists by then. The calling thread
// becomes the main thread, so run belongs on it too.
Result<std::unique_ptr<App>> Builder::build(Context context, std::vector<std::string> args) && {
    g_main_thread = std::this_thread::get_id();
    if (!g_application_id_is_valid(context.identifier.c_str())) {
        return fail("Die Anwendungskennung " + context.identifier + " ist ungültig.");
    }

    auto impl = std::make_unique<App::Impl>();
    impl->context = std::move(context);
    impl->args = std::move(args);
    impl->plugins = std::move(parts_->plugins);
    impl->setup = std::move(parts_->setup);
    impl->window_events = std::move(parts_->window_events);
    impl->commands = std::move(parts_->commands);
    impl->start_state = std::move(parts_->start_state);

    // GTK takes out the options it knows; the program keeps its own untouched copy.
    std::vector<std::string> gtk_args = impl->args;
    std::vector<char*> gtk_argv;
    for (auto& a : gtk_args) gtk_argv.push_back(a.data());
    // The closing null ends the array as in main and is not counted in gtk_argc.
    gtk_argv.push_back(nullptr);
    int gtk_argc = static_cast<int>(gtk_args.size());
    char** gtk_argv_ptr = gtk_argv.data();
    if (!gtk_init_check(&gtk_argc, &gtk_argv_ptr)) {
        return fail("Die grafische Oberfläche konnte nicht gestartet werden (keine Anzeige).");
    }

    // The uniqueness flag is needed when the application object is created, so the list is
    // searched for the plugin before the setup loop reaches it. Without it, NON_UNIQUE lets every
    // start run on its own.
    bool unique = false;
    for (const Plugin& p : impl->plugins)
        unique = unique || p.kind == Plugin::Kind::single_instance;
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (!unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    impl->gtk_app = gtk_application_new(impl->context.identifier.c_str(), flags);
    // The handler keeps this address; it stays valid when the unique_ptr moves into the App,
    // because the Impl itself does not move.
    g_signal_connect(impl->gtk_app, "command-line", G_CALLBACK(on_command_line), impl.get());

    for (const Plugin& p : impl->plugins) {
        switch (p.kind) {
            case Plugin::Kind::single_instance: {
                impl->on_second_instance = p.on_second_instance;
                GError* error = nullptr;
                // Registering here rather than leaving it to run shows at once whether another
                // process already owns the identifier. If so, this one is remote, and run only
                // forwards the command line.
                if (!g_application_register(G_APPLICATION(impl->gtk_app), nullptr, &error)) {
                    std::string cause = error ? error->message : "unbekannter Fehler";
                    g_clear_error(&error);
                    return fail("Die Einzelinstanz konnte nicht angemeldet werden: " + cause);
                }
                impl->remote = g_application_get_is_remote(G_APPLICATION(impl->gtk_app));
                break;
            }
            case Plugin::Kind::file_system:
                break;
            case Plugin::Kind::dialogs:
                impl->dialogs = true;
                break;
            case Plugin::Kind::notifications:
                // libnotify is set up per process, so an earlier initialisation is kept.
                if (!notify_is_initted() && !notify_init(impl->context.product_name.c_str())) {
                    return fail("Desktop-Benachrichtigungen konnten nicht eingerichtet werden.");
                }
                impl->notifications = true;
                break;
            case Plugin::Kind::own:
                break;
        }
        // With the order single-instance, fs, dialog, a second start records just
        // "single-instance" and leaves `dialogs` false. Plugins listed before single-instance are
        // set up in either case.
        impl->plugin_names.push_back(p.name);
        // A second start only hands its arguments to the running instance; nothing else of
        // it is set up.
        if (impl->remote) break;
    }

    auto app = std::unique_ptr<App>(new App(std::move(impl)));
    return app;
}

// ---- app ----------------------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // GLib callbacks receive the Impl; this pointer lets them hand the App to the program's
    // handlers. The App must therefore stay at its address.
    impl_->self = this;
}
App::~App() = default;

App::Impl::~Impl() {
    // The window goes first, while the web context and the application are still referenced; the
    // application is released last.
    main_window.reset();
    if (indicator) g_object_unref(indicator);
    if (tray_menu) gtk_widget_destroy(tray_menu);
    if (web_context) g_object_unref(web_context);
    if (gtk_app) g_object_unref(gtk_app);
}

// Creates the window before the setup hook, so the hook can already use it, and marks it started
// only when both have succeeded.
void App::Impl::start() {
    // Set first and left set after a failure, so on_command_line cannot run the start twice.
    started = true;
    Result<void> result = create_window();
    if (result.ok() && setup) result = setup(*self);
    if (!result.ok()) {
        // Nothing can be returned through GLib's signal, so the error waits here until the quit
        // has ended the loop and run picks it up.
        fatal = std::move(result).take_error();
        main_window.reset();
        g_application_quit(G_APPLICATION(gtk_app));
        return;
    }
    main_window->set_started();
}

Result<int> App::run() {
    std::vector<char*> argv;
    for (auto& a : impl_->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(impl_->gtk_app),
                                   static_cast<int>(impl_->args.size()), argv.data());
    // A startup error outranks any status. Otherwise a non-zero status from exit wins: exit(3)
    // gives 3 even when GLib reports 0, while exit(0) leaves GLib's own status.
    if (impl_->fatal) return *impl_->fatal;
    return impl_->exit_status != 0 ? impl_->exit_status : status;
}

const Context& App::context() const {
    return impl_->context;
}
const std::vector<std::string>& App::args() const {
    return impl_->args;
}
const std::vector<std::string>& App::plugin_names() const {
    return impl_->plugin_names;
}
StateRegistry& App::state() {
    return impl_->registry;
}

// Only joins the path and creates no folder: a base of /data and the identifier a.b give
// /data/a.b.
Result<std::string> App::app_data_dir() const {
    const gchar* base = g_get_user_data_dir();
    if (!base || !*base) return fail("Der Datenordner des Benutzers ist nicht bekannt.");
    return (std::filesystem::path(base) / impl_->context.identifier).string();
}

Window* App::window(std::string_view label) {
    // A window that is no longer alive counts as absent, even though its object still exists.
    if (impl_->main_window && impl_->main_window->alive() && impl_->main_window->label() == label)
        return impl_->main_window.get();
    return nullptr;
}

void App::listen(std::string event, std::function<void(const nlohmann::json&)> handler) {
    // Names may repeat, and deliver_event calls every handler stored under one. No lock guards the
    // listeners and delivery reads them on the main thread, so register them there.
    impl_->listeners.emplace(std::move(event), std::move(handler));
}

void App::Impl::deliver_event(const std::string& name, const nlohmann::json& payload) {
    // The window's script comes before the native listeners, which are served even without a
    // window.
    if (main_window) main_window->run_script(event_script(name, payload));
    auto [from, to] = listeners.equal_range(name);
    for (auto it = from; it != to; ++it) it->second(payload);
}

void App::emit(std::string event, nlohmann::json payload) {
    Impl* impl = impl_.get();
    // Event and payload move into the task, so the calling thread shares nothing with it. The Impl
    // goes in as a bare pointer: the App must still exist when the loop runs the task. The same
    // holds for exit and notify.
    post_to_main([impl, event = std::move(event), payload = std::move(payload)] {
        impl->deliver_event(event, payload);
    });
}

void App::exit(int status) {
    Impl* impl = impl_.get();
    post_to_main([impl, status] {
        // Stored before the quit, because run reads it as soon as the loop has ended.
        impl->exit_status = status;
        g_application_quit(G_APPLICATION(impl->gtk_app));
    });
}

void App::notify(std::string title, std::string body) {
    Impl* impl = impl_.get();
    post_to_main([impl, title = std::move(title), body = std::move(body)] {
        // Without the notifications plugin the message is dropped silently.
        if (impl->notifications) show_desktop_notification(*impl, title, body);
    });
}

// Writes the icon bytes to a file on first use and returns the remembered path afterwards. A
// failure is not remembered, so the next call tries again.
Result<std::string> App::Impl::icon_path() {
    if (!icon_file.empty()) return icon_file;
    if (context.default_window_icon.empty()) return fail("Das Programm hat kein Symbol.");
    std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / context.identifier;
    std::error_code ec;
    // The error code is ignored on purpose: if the folder is missing, writing the file below fails
    // and is reported there.
    std::filesystem::create_directories(dir, ec);
    std::string path = (dir / "tray-icon.png").string();
    GError* error = nullptr;
    if (!g_file_set_contents(path.c_str(), context.default_window_icon.data(),
                             static_cast<gssize>(context.default_window_icon.size()), &error)) {
        g_clear_error(&error);
        return fail("Das Programmsymbol konnte nicht abgelegt werden.");
    }
    icon_file = path;
    return icon_file;
}

// Builds menu and indicator in locals and stores them in the Impl only once both exist, so after a
// failure the tray can be tried again.
Result<void> App::add_tray(TraySetup setup) {
    Impl& impl = *impl_;
    if (impl.indicator) return fail("Das Tray-Symbol besteht bereits.");
    // The icon goes in as a file path. An icon theme path would make the indicator's fallback
    // (no tray host) run past the end of GTK's search path list.
    std::string icon_name;
    if (setup.default_window_icon && !impl.context.default_window_icon.empty()) {
        // A missing icon file only costs the image.
        if (auto path = impl.icon_path(); path.ok()) icon_name = *path;
    }
    GtkWidget* menu = gtk_menu_new();
    for (const TrayItem& item : setup.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        if (!entry) {
            gtk_widget_destroy(menu);
            return fail("Der Menüeintrag " + item.id + " konnte nicht angelegt werden.");
        }
        // The item gets its own copy of the id, freed with it, because `setup` is moved away
        // below.
        g_object_set_data_full(G_OBJECT(entry), "quill-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), &impl);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    // Without a tray host the indicator simply stays unseen; that is no failure.
    AppIndicator* indicator = app_indicator_new(setup.id.c_str(), icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        gtk_widget_destroy(menu);
        return fail("Das Tray-Symbol konnte nicht angelegt werden.");
    }
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    impl.indicator = indicator;
    impl.tray_menu = menu;
    // on_tray_item takes its handler from here. Clicks are delivered by the loop on this same
    // thread, so none can come in before this is set.
    impl.tray = std::move(setup);
    return {};
}

// ---- dialogs ------------------------------------------------------------------------------

namespace {

struct SaveRequest {
    std::function<void(std::optional<std::string>)> done;
};

// Takes ownership of the request, so it is freed on every way out. `chosen` stays empty when the
// user cancels or the choice has no local file name.
void on_save_response(GtkNativeDialog* dialog, int response, gpointer data) {
    std::unique_ptr<SaveRequest> request(static_cast<SaveRequest*>(data));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = name;
            g_free(name);
        }
    }
    // The dialog is gone before the callback runs, so the callback may open another one.
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
    if (request->done) request->done(std::move(chosen));
}

// A message dialog is answered once, also when its window goes away without a response.
struct MessageRequest {
    std::function<void(bool)> done;
    bool answered = false;
    void answer(bool accepted) {
        if (answered) return;
        // Set before the callback, so that a nested call from within it cannot answer a second
        // time.
        answered = true;
        if (done) done(accepted);
    }
};

// "Ja" and "OK" count as acceptance; anything else, closing the window included, is a no.
// Destroying the dialog later leads to drop_message, whose own answer then has no effect.
void on_message_response(GtkDialog* dialog, int response, gpointer data) {
    static_cast<MessageRequest*>(data)->answer(response == GTK_RESPONSE_OK ||
                                               response == GTK_RESPONSE_YES);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs when the dialog object goes. If it was destroyed along with its parent and nobody
// responded, this is where the caller gets its false.
void drop_message(gpointer data) {
    auto* request = static_cast<MessageRequest*>(data);
    request->answer(false);
    delete request;
}

}  // namespace

void App::pick_save_file(std::string proposed_name,
                         std::function<void(std::optional<std::string>)> done) {
    Impl* impl = impl_.get();
    post_to_main([impl, proposed_name = std::move(proposed_name), done = std::move(done)] {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            nullptr, parent_window(*impl), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), proposed_name.c_str());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        // The request is a heap copy because the dialog outlives this task; on_save_response frees
        // it.
        g_signal_connect(chooser, "response", G_CALLBACK(on_save_response), new SaveRequest{done});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

Result<std::optional<std::string>> App::pick_save_file_blocking(std::string proposed_name) {
    // The dialog is shown by a task on the main thread. Waiting there would keep that task from
    // ever running.
    if (on_main_thread()) return fail("Der Speicherdialog kann nicht auf dem Hauptfaden warten.");
    // Shared, because std::function needs a copyable callback and a promise can only be moved.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    pick_save_file(std::move(proposed_name), [promise](std::optional<std::string> path) {
        promise->set_value(std::move(path));
    });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail("Der Speicherdialog wurde geschlossen.");
    }
}

void App::show_message(MessageDialog message, std::function<void(bool)> done) {
    Impl* impl = impl_.get();
    post_to_main([impl, message = std::move(message), done = std::move(done)] {
        GtkMessageType type = GTK_MESSAGE_INFO;
        switch (message.kind) {
            case MessageDialog::Kind::info:
                type = GTK_MESSAGE_INFO;
                break;
            case MessageDialog::Kind::warning:
                type = GTK_MESSAGE_WARNING;
                break;
            case MessageDialog::Kind::error:
                type = GTK_MESSAGE_ERROR;
                break;
            case MessageDialog::Kind::question:
                type = GTK_MESSAGE_QUESTION;
                break;
        }
        // The "%s" keeps percent signs in the message from being read as a format. The buttons are
        // added below, since their labels depend on the kind.
        GtkWidget* dialog = gtk_message_dialog_new(
            parent_window(*impl), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            type, GTK_BUTTONS_NONE, "%s", message.text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), message.title.empty()
                                                     ? impl->context.product_name.c_str()
                                                     : message.title.c_str());
        // The response ids chosen here are those on_message_response tests for, so a new button
        // needs a matching case there.
        if (message.kind == MessageDialog::Kind::question) {
            gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Nein", GTK_RESPONSE_NO, "_Ja",
                                   GTK_RESPONSE_YES, nullptr);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
        } else {
            gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        }
        auto* request = new MessageRequest{done};
        // The dialog owns the request through this entry, and the response handler only borrows
        // it. It therefore stays valid for the handler and is freed exactly once.
        g_object_set_data_full(G_OBJECT(dialog), "quill-message", request, drop_message);
        g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), request);
        gtk_widget_show(dialog);
    });
}

}  // namespace quill::platform::desk
