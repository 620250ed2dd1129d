// The window "main": a GTK window around the web view that shows the embedded page.
#include <filesystem>

#include "platform/desk/app_impl.hpp"
#include "platform/desk/interface_font.hpp"

namespace quill::platform::desk {

namespace {

// Accepts the bare origin or the origin followed by a slash; a longer host that merely starts with
// the same text fails at the slash test. Null is no page address.
bool is_page_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    std::string_view origin = kPageOrigin;
    return u == origin || (u.size() > origin.size() && u.substr(0, origin.size()) == origin &&
                           u[origin.size()] == '/');
}

// The page stays on its own origin: every other address is refused, so that no foreign page
// ever reaches the command bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Response decisions are left to WebKit's default handling; FALSE means not handled here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request for a new window is refused even for the page's own address, since this handler
    // opens no second view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_page_uri(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Returns a reference the caller must release, or null when the data is empty or does not decode.
GdkPixbuf* decode_icon(std::string_view png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf, so a reference of our own is needed before the loader is
        // released.
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        // gdk-pixbuf warns about a loader that is released without having been closed, so the
        // failure path closes it as well.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

// One instance serves all the window's signal handlers. The "delete-event" connection owns it and
// deletes it when its closure goes away; the other connections only borrow it.
struct WindowSignals {
    App::Impl* app;
    PageWindow* window;
};

// The application's handler leaves its decision in the event. TRUE stops GTK there and keeps the
// window; FALSE lets the default handling destroy it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* s = static_cast<WindowSignals*>(data);
    WindowEvent event{WindowEvent::Kind::close_requested};
    if (s->app->window_events) s->app->window_events(*s->app->self, *s->window, event);
    return event.close_prevented ? TRUE : FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowSignals*>(data)->window->mapped();
    return FALSE;
}

// Serves both focus signals; the event's own field tells gaining from losing. FALSE lets GTK carry
// on with its own focus handling.
gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    auto* s = static_cast<WindowSignals*>(data);
    WindowEvent event{WindowEvent::Kind::focus_changed};
    event.focused = focus->in != 0;
    if (s->app->window_events) s->app->window_events(*s->app->self, *s->window, event);
    return FALSE;
}

}  // namespace

// Adds the slash itself, so "index.html" gives the origin followed by "/index.html"; a page name
// with a leading slash would get two.
std::string App::Impl::page_url(std::string_view page) const {
    std::string url(kPageOrigin);
    url += '/';
    url += page;
    return url;
}

// The order matters: the context is built on the data manager, the scheme is registered on the
// context, and the view is created with that context, all before the first load asks for a page.
// Without a data folder it returns the error before anything is created.
Result<void> App::Impl::create_window() {
    std::string data_dir = QUILL_TRY(self->app_data_dir());
    // Local storage and the rest of the page's data live in the data folder.
    std::string page_data = (std::filesystem::path(data_dir) / "webview").string();
    std::string page_cache =
        (std::filesystem::path(g_get_user_cache_dir()) / context.identifier / "webview").string();
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", page_data.c_str(),
                                        "base-cache-directory", page_cache.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_page_scheme(*this, web_context);

    main_window = std::make_unique<PageWindow>(*this, context.window);
    main_window->load(page_url(context.window.page));
    return {};
}

// Builds the window with its view but does not show it: config.visible is only remembered until
// set_started(). The page is loaded separately through load(), when bridge, settings and signal
// handlers are in place.
PageWindow::PageWindow(App::Impl& app, const WindowConfig& config)
    : label_(config.label), want_visible_(config.visible) {
    window_ = gtk_application_window_new(app.gtk_app);
    // GTK may destroy the window before this object goes, for instance when the user closes it.
    // The weak pointer then sets window_ to null, which is why the other methods test it first.
    // The view goes with its window, so the same test covers view_.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = decode_icon(app.context.default_window_icon)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                         "user-content-manager", manager, nullptr));
    // The view holds its own reference to the manager, so the pointer stays valid for the bridge
    // below.
    g_object_unref(manager);
    install_bridge(app, manager, view_);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Waits here if the look-up is still running. An empty answer leaves WebKit's own sans-serif
    // setting in place.
    if (const std::string font = interface_font_family(); !font.empty()) {
        webkit_settings_set_sans_serif_font_family(settings, font.c_str());
    }
    // The page's background, so that no other colour shows before the first paint.
    GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                       config.background.blue / 255.0, config.background.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &background);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    if (app.dialogs) connect_script_dialogs(app, view_);
    connect_page_notifications(app, app.web_context, view_);

    auto* signals = new WindowSignals{&app, this};
    g_signal_connect_data(
        window_, "delete-event", G_CALLBACK(on_delete), signals,
        [](gpointer data, GClosure*) { delete static_cast<WindowSignals*>(data); },
        GConnectFlags(0));
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), signals);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), signals);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), signals);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Keys go to the page from the start.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

PageWindow::~PageWindow() {
    if (window_) gtk_widget_destroy(window_);
}

// From here on show() and hide() act on the widget directly; a wish expressed earlier is carried
// out now.
void PageWindow::set_started() {
    started_ = true;
    if (want_visible_ && window_) gtk_widget_show(window_);
}

void PageWindow::load(const std::string& url) {
    if (view_ && window_) webkit_web_view_load_uri(view_, url.c_str());
}

void PageWindow::run_script(const std::string& code) {
    if (!view_ || !window_) return;
    webkit_web_view_evaluate_javascript(view_, code.c_str(), static_cast<gssize>(code.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Before the start only the wish is recorded, so a show() followed by a hide() leaves the window
// hidden when set_started() runs.
void PageWindow::show() {
    want_visible_ = true;
    if (started_ && window_) gtk_widget_show(window_);
}

void PageWindow::hide() {
    want_visible_ = false;
    if (started_ && window_) gtk_widget_hide(window_);
}

// Asking for focus also asks for visibility: before the start the window is just marked to be
// shown, and the focus request itself is not kept.
void PageWindow::focus() {
    want_visible_ = true;
    if (!started_ || !window_) return;
    // A window that the display has not mapped yet cannot take the focus; it does so once mapped.
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    // No GDK window yet, or a withdrawn one, means the call below comes too early to take the
    // focus, so mapped() repeats it. For a window already mapped this clears the flag.
    focus_on_map_ = !gdk_window || (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_WITHDRAWN);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// The flag is cleared first, so one focus() call leads to one repeat at most, and later map events
// do not pull the window to the front.
void PageWindow::mapped() {
    if (!focus_on_map_ || !window_) return;
    focus_on_map_ = false;
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Goes through "delete-event" as a click on the close button does, so the application's handler
// can still prevent it.
void PageWindow::request_close() {
    if (started_ && window_) gtk_window_close(GTK_WINDOW(window_));
}

bool PageWindow::visible() const {
    if (!window_) return false;
    // Before the start the widget is not shown yet, so the recorded wish is the answer.
    return started_ ? gtk_widget_get_visible(window_) : want_visible_;
}

}  // namespace quill::platform::desk
