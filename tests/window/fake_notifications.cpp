// A stand-in desktop notification service for the window test: owns
// org.freedesktop.Notifications on the session bus and prints each notice it gets as one line
// "NOTIFY <summary>\t<body>".
#include <gio/gio.h>

#include <cstdio>

namespace {

// GDBus checks incoming calls against this description before on_call runs, so the argument types
// here must match what on_call unpacks. Counting from 0, the summary is argument 3 and the body
// argument 4.
constexpr const char* kInterface = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// Starts at 1 because the notification specification does not allow 0 as an id.
guint32 g_next_id = 1;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "Notify") == 0) {
        const gchar *summary = nullptr, *body = nullptr;
        // "&s" borrows the text from parameters, so neither pointer is freed or kept after the
        // call.
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        std::printf("NOTIFY %s\t%s\n", summary, body);
        // Stdout is buffered in full when it is a pipe; without the flush a waiting reader would
        // not see the line yet.
        std::fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_next_id++));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        // "^as" reads the array up to the null pointer at its end.
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "fake", "quillmarch-tests", "1", "1.2"));
    } else {
        // CloseNotification lands here. It returns no values, but the caller still needs an empty
        // reply or it would wait until its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

// GDBus calls this before it asks for the name, so the object is already in place when clients can
// first reach it by that name.
void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                      static_cast<GDBusNodeInfo*>(data)->interfaces[0], &kVTable,
                                      nullptr, nullptr, nullptr);
}

// Printed only once the name is owned, so whoever starts this process can wait for READY before
// sending notices.
void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("READY\n");
    std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
    std::fprintf(stderr, "fake_notifications: the name is taken\n");
    std::exit(1);
}

}  // namespace

int main() {
    // Handed to the callbacks as user data; on_bus takes the interface from it, so it must outlive
    // this call.
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                   on_bus, on_name, on_lost, info, nullptr);
    // Nothing here quits the loop: the process serves until it is stopped from outside or on_lost
    // exits.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
