// The start-up floor: a bare WebKitGTK window whose page is one inline script. The script
// posts to a message handler and the handler prints the line the start-up benchmark waits for.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body><script>"
    "window.webkit.messageHandlers.floor.postMessage('first-script');"
    "</script></body></html>";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::fputs("REPORT {\"name\":\"first-script\"}\n", stdout);
    std::fflush(stdout);
}

void on_activate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(manager, "floor");
    g_signal_connect(manager, "script-message-received::floor", G_CALLBACK(on_message), nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
    gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
    GtkApplication* app =
        gtk_application_new("app.quillmarch.desktop.startupfloor", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
