// The desktop layer: one GTK application with one WebKit window that shows the embedded page,
// named commands from the page, events to the page, a state registry, tray icon, dialogs,
// desktop notifications and the single-instance guard. This header includes no GTK or WebKit
// header, so the system's own modules can use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desk/embedded.hpp"
#include "platform/desk/responder.hpp"
#include "platform/desk/state_registry.hpp"
#include "platform/result.hpp"

namespace quill::platform::desk {

class App;

// ---- configuration ------------------------------------------------------------------------

struct Rgba {
    std::uint8_t red = 255, green = 255, blue = 255, alpha = 255;
};

struct WindowConfig {
    std::string label;
    std::string page;  // path of an embedded file, such as "index.html"
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    Rgba background;
    bool visible = true;
};

// Everything the application is built from; fixed for the run.
struct Context {
    std::string product_name;
    std::string version;
    // Reverse-domain name: the single-instance name on the session bus and the name of the
    // per-user data folder.
    std::string identifier;
    WindowConfig window;
    std::string content_security_policy;
    EmbeddedTable files;
    // PNG bytes of the default window icon, which the tray uses too; empty for none.
    std::string default_window_icon;
};

// The custom scheme and host under which the page is served: one stable origin, so that the
// page's local storage survives restarts.
inline constexpr std::string_view kPageOrigin = "quillmarch://localhost";

// ---- plugins ------------------------------------------------------------------------------

// Called in the running instance when the program is started again; gets that start's
// arguments (its program path first) and working folder.
using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

struct Plugin {
    enum class Kind { single_instance, file_system, dialogs, notifications, own };
    std::string name;
    Kind kind = Kind::own;
    SecondInstanceHandler on_second_instance;
};

namespace plugins {
// Keeps one instance per user session; a second start hands its arguments over and ends.
Plugin single_instance(SecondInstanceHandler on_second_instance);
// Native file dialogs for the program's commands (App::pick_save_file).
Plugin file_system();
// The page's window.alert and window.confirm as native message dialogs.
Plugin dialogs();
// The page's Notification and App::notify as desktop notifications.
Plugin notifications();
// A plugin of the program's own that carries only its name.
Plugin named(std::string name);
}  // namespace plugins

// ---- windows and events -------------------------------------------------------------------

struct WindowEvent {
    enum class Kind { focus_changed, close_requested };
    Kind kind;
    bool focused = false;  // focus_changed: whether the window now has the keyboard focus
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Raises the window and gives it the keyboard focus.
    virtual void focus() = 0;
    // Asks the window to close, as the window manager's close button does.
    virtual void request_close() = 0;
    virtual bool visible() const = 0;
};

using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;

// A command from the page, on the main thread: the application, the command's name, its
// arguments as the JSON text of an object, and the responder that must be answered once (from
// any thread). Returns false when the name is no command; the layer then rejects the call with
// its own English text naming the command.
using CommandHandler = std::function<bool(App& app, const std::string& name,
                                          const std::string& args_json, Responder responder)>;

using SetupHook = std::function<Result<void>(App&)>;

// Called on the main thread as each HTML document of the page is served; what it gives goes with
// the document (with_start_state in embedded.hpp).
using StartStateHook = std::function<std::string(App&)>;

// ---- tray and dialogs ---------------------------------------------------------------------

struct TrayItem {
    std::string id;
    std::string label;
};

struct TraySetup {
    std::string id;
    std::vector<TrayItem> items;
    bool default_window_icon = true;
    std::function<void(App&, const std::string& item_id)> on_menu;
};

struct MessageDialog {
    enum class Kind { info, warning, error, question };
    Kind kind = Kind::info;
    std::string title;
    std::string text;
};

// ---- the application ----------------------------------------------------------------------

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Plugins are initialised in the order they are added.
    Builder& plugin(Plugin plugin);
    // Runs once on the main thread after the window exists and before any command is served.
    Builder& setup(SetupHook hook);
    // Events of every window.
    Builder& on_window_event(WindowEventHandler handler);
    Builder& on_command(CommandHandler handler);
    Builder& start_state(StartStateHook hook);

    // Initialises GTK and the plugins. `args` are the process's arguments, program path first.
    Result<std::unique_ptr<App>> build(Context context, std::vector<std::string> args) &&;

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

class App {
  public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the event loop until the program ends and gives the exit status. Fails with the cause
    // when the setup hook failed; nothing is shown then.
    Result<int> run();

    const Context& context() const;
    const std::vector<std::string>& args() const;
    // Names of the initialised plugins, in their order.
    const std::vector<std::string>& plugin_names() const;

    // The per-user data folder: the user data folder joined with the identifier.
    Result<std::string> app_data_dir() const;

    // Main thread only.
    Window* window(std::string_view label);
    Result<void> add_tray(TraySetup setup);
    void listen(std::string event, std::function<void(const nlohmann::json&)> handler);

    // Any thread.
    StateRegistry& state();
    void emit(std::string event, nlohmann::json payload);
    void exit(int status);
    void notify(std::string title, std::string body);
    // The save dialog with a proposed file name; `done` gets the chosen path, or nothing when the
    // user cancels, on the main thread.
    void pick_save_file(std::string proposed_name,
                        std::function<void(std::optional<std::string>)> done);
    // The same for a worker thread: waits for the user. Fails on the main thread.
    Result<std::optional<std::string>> pick_save_file_blocking(std::string proposed_name);
    // A message over the window; `done` gets true for OK or Yes, on the main thread.
    void show_message(MessageDialog message, std::function<void(bool)> done);

    struct Impl;

  private:
    friend class Builder;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Runs `task` on the GTK main thread, from any thread; queued behind what is waiting there.
void post_to_main(std::function<void()> task);
bool on_main_thread();

}  // namespace quill::platform::desk
