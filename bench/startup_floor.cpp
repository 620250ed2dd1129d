// The start-up floor: a bare WebKitGTK window of the program's size, painting as the program
// chooses to paint on this machine, whose page is a heading, a button and one inline script. The
// script posts "first-script" to a message handler as it runs, "first-paint" once its first frame
// is drawn, and, 300 ms after that, clicks the button, whose handler opens a dialog:
// "first-response" carries the milliseconds to the first frame with the dialog. Each moment is
// read off the page's own clock ("at"), as the real page's probe reads its own. The handler prints
// the lines the start-up benchmark waits for.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "platform/desk/painting.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body><h1>Quillmarch</h1><button id='b'>Einrichten</button>"
    "<dialog id='d'><p>Dein erstes Postfach</p></dialog><script>"
    "const post = (name, value = {}) =>"
    "  window.webkit.messageHandlers.floor.postMessage(JSON.stringify({ name,"
    "    value: { at: performance.timeOrigin + performance.now(), ...value } }));"
    "const drawn = (then) => requestAnimationFrame(() => setTimeout(then, 0));"
    "const button = document.getElementById('b');"
    "const dialog = document.getElementById('d');"
    "button.addEventListener('click', () => dialog.showModal());"
    "post('first-script');"
    "drawn(() => {"
    "  post('first-paint');"
    "  setTimeout(() => {"
    "    const clicked = performance.now();"
    "    button.click();"
    "    const look = () => dialog.open ? drawn(() => post('first-response',"
    "        { ms: performance.now() - clicked })) : requestAnimationFrame(look);"
    "    requestAnimationFrame(look);"
    "  }, 300);"
    "});"
    "</script></body></html>";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    gchar* line = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::printf("REPORT %s\n", line);
    std::fflush(stdout);
    g_free(line);
}

void on_activate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    // The program's own window size: a frame costs by its pixels.
    gtk_window_set_default_size(GTK_WINDOW(window), 1380, 900);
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
    quill::platform::desk::choose_painting();
    GtkApplication* app =
        gtk_application_new("app.quillmarch.desktop.startupfloor", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
