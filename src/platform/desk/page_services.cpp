// What the page gets from the dialog and notification plugins: window.alert and window.confirm
// as native message dialogs, and the page's Notification as desktop notifications.
#include <libnotify/notify.h>

#include "platform/desk/app_impl.hpp"

namespace quill::platform::desk {

namespace {

// One open page dialog; it is answered exactly once, also when the window goes away first.
struct PageDialog {
    WebKitScriptDialog* script;
    bool answered = false;
    void answer(bool confirmed) {
        if (answered) return;
        answered = true;
        if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
            webkit_script_dialog_confirm_set_confirmed(script, confirmed);
        }
        webkit_script_dialog_close(script);
        webkit_script_dialog_unref(script);
    }
};

void on_dialog_response(GtkDialog* dialog, int response, gpointer data) {
    static_cast<PageDialog*>(data)->answer(response == GTK_RESPONSE_YES ||
                                           response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void drop_dialog(gpointer data) {
    auto* dialog = static_cast<PageDialog*>(data);
    dialog->answer(false);
    delete dialog;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(script));
    gtk_window_set_title(GTK_WINDOW(dialog), app->context.product_name.c_str());
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Nein", GTK_RESPONSE_NO, "_Ja",
                               GTK_RESPONSE_YES, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    auto* page_dialog = new PageDialog{webkit_script_dialog_ref(script)};
    g_object_set_data_full(G_OBJECT(dialog), "quill-page-dialog", page_dialog, drop_dialog);
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), page_dialog);
    gtk_widget_show(dialog);
    return TRUE;
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    show_desktop_notification(*app, title ? title : "", body ? body : "");
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    // Only the program's own page runs here; it may notify when the plugin is there, and it gets
    // no other permission.
    if (app->notifications && WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

void on_initialize_notification_permissions(WebKitWebContext* context, gpointer) {
    std::string origin_uri = std::string(kPageOrigin) + "/";
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(origin_uri.c_str());
    GList* allowed = g_list_append(nullptr, origin);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(origin);
}

}  // namespace

void connect_script_dialogs(App::Impl& app, WebKitWebView* view) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &app);
}

void connect_page_notifications(App::Impl& app, WebKitWebContext* context, WebKitWebView* view) {
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &app);
    if (!app.notifications) return;
    g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), &app);
    g_signal_connect(context, "initialize-notification-permissions",
                     G_CALLBACK(on_initialize_notification_permissions), nullptr);
}

void show_desktop_notification(App::Impl& app, const std::string& title, const std::string& body) {
    std::string icon;
    if (auto path = app.icon_path(); path.ok()) icon = *path;
    // Notification servers read the body as markup, and senders' names and event titles come
    // from outside: the text is escaped here, once, for the page's notices and the program's.
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    NotifyNotification* notification = notify_notification_new(
        title.c_str(), body.empty() ? nullptr : escaped, icon.empty() ? nullptr : icon.c_str());
    g_free(escaped);
    notify_notification_set_app_name(notification, app.context.product_name.c_str());
    // No notification service (a bare session) is no error of the program.
    notify_notification_show(notification, nullptr);
    g_object_unref(notification);
}

}  // namespace quill::platform::desk
