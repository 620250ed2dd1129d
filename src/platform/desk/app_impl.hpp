// Inside the desk layer: the state behind App and the pieces the source files share.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desk/desk.hpp"

typedef struct _AppIndicator AppIndicator;

namespace quill::platform::desk {

class PageWindow;

struct App::Impl {
    App* self = nullptr;
    Context context;
    std::vector<std::string> args;
    std::vector<Plugin> plugins;
    std::vector<std::string> plugin_names;
    SetupHook setup;
    WindowEventHandler window_events;
    CommandHandler commands;
    StartStateHook start_state;
    SecondInstanceHandler on_second_instance;
    bool dialogs = false;
    bool notifications = false;

    GtkApplication* gtk_app = nullptr;
    bool remote = false;  // another instance owns the name: this one only hands over its start
    bool started = false;
    int exit_status = 0;
    std::optional<Error> fatal;

    WebKitWebContext* web_context = nullptr;
    std::unique_ptr<PageWindow> main_window;
    StateRegistry registry;
    std::multimap<std::string, std::function<void(const nlohmann::json&)>> listeners;

    AppIndicator* indicator = nullptr;
    GtkWidget* tray_menu = nullptr;
    TraySetup tray;
    std::string icon_file;  // the default window icon written out for the tray and notifications

    ~Impl();

    // Main thread: the first start of the primary instance.
    void start();
    Result<void> create_window();
    std::string page_url(std::string_view page) const;
    Result<std::string> icon_path();
    void deliver_event(const std::string& name, const nlohmann::json& payload);
};

// The one window: a GtkApplicationWindow holding the web view.
class PageWindow final : public Window {
  public:
    PageWindow(App::Impl& app, const WindowConfig& config);
    ~PageWindow() override;

    const std::string& label() const override { return label_; }
    void show() override;
    void hide() override;
    void focus() override;
    void request_close() override;
    bool visible() const override;
    bool alive() const { return window_ != nullptr; }

    // Until the setup hook has run, show and hide only note what the window should be.
    void set_started();
    void mapped();
    void load(const std::string& url);
    void run_script(const std::string& code);
    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    WebKitWebView* view() const { return view_; }

  private:
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool started_ = false;
    bool want_visible_ = true;
    bool focus_on_map_ = false;
};

// Defined in bridge.cpp: the page script that defines window.__DESKHOST__ and the handler of its
// messages.
void install_bridge(App::Impl& app, WebKitUserContentManager* manager, WebKitWebView* view);
std::string event_script(const std::string& name, const nlohmann::json& payload);

// Defined in page_services.cpp: native alert/confirm and the page's notifications.
void connect_script_dialogs(App::Impl& app, WebKitWebView* view);
void connect_page_notifications(App::Impl& app, WebKitWebContext* context, WebKitWebView* view);
void show_desktop_notification(App::Impl& app, const std::string& title, const std::string& body);

// Defined in scheme.cpp: serving the embedded files under kPageOrigin.
void register_page_scheme(App::Impl& app, WebKitWebContext* context);

}  // namespace quill::platform::desk
