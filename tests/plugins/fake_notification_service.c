/* A desktop notification service for the end-to-end tests: owns
 * org.freedesktop.Notifications on the session bus and prints each
 * notification it receives as one line "notify\t<app>\t<summary>\t<body>".
 * Prints "ready" once the name is owned. */

#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

/* GDBus checks incoming calls against this description before on_call runs, and checks replies
   against it too. The argument types here must therefore stay in step with the format strings in
   on_call: Notify takes (susssasa{sv}i) and returns (u). */
static const char kInterface[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

/* Starts at 1 because zero is not a valid notification id. Calls are handled on the main loop's
   thread, so no lock is needed. */
static guint next_id = 1;

static void on_call(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                    const gchar *method, GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  (void)c; (void)sender; (void)path; (void)iface; (void)data;
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint replaces;
    /* The &s strings are borrowed from params and are not freed here. The three NULLs skip the
       string array, the dictionary and the last integer. */
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, NULL, NULL, NULL);
    printf("notify\t%s\t%s\t%s\n", app, summary, body);
    /* Output to a pipe is block-buffered. Flushing before the reply lets a test see the line by
       the time its sender has the answer. */
    fflush(stdout);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", next_id++));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar *caps[] = {"body", NULL};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tirn-tests", "1", "1.2"));
  } else {
    /* CloseNotification ends up here. It declares no output, and NULL sends an empty reply, so the
       caller does not wait for a timeout. */
    g_dbus_method_invocation_return_value(inv, NULL);
  }
}

static const GDBusInterfaceVTable kVtable = {on_call, NULL, NULL, {0}};

static void on_bus(GDBusConnection *c, const gchar *name, gpointer data) {
  (void)name;
  GDBusNodeInfo *info = data;
  /* GDBus runs this before it requests the name, so the object can already be called when "ready"
     appears. */
  g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", info->interfaces[0], &kVtable, NULL, NULL,
                                    NULL);
}

static void on_name(GDBusConnection *c, const gchar *name, gpointer data) {
  (void)c; (void)name; (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void on_lost(GDBusConnection *c, const gchar *name, gpointer data) {
  (void)c; (void)name; (void)data;
  /* GDBus also reports a lost name when the bus cannot be reached or another process owns the
     name, so a failed start ends with status 1 instead of hanging. */
  exit(1);
}

int main(void) {
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kInterface, NULL);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  /* Losing the name (or the bus) ends the service. */
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, info, NULL);
  /* Nothing quits the loop; the process ends through on_lost or a signal. */
  g_main_loop_run(loop);
  return 0;
}
