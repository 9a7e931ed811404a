// A private D-Bus session with python3-dbusmock's notification server on it, for
// tests that read back the notices the program sends. One per test process: the
// process's session-bus connection is made once and points at this bus.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace ormavel::ui::testing {

struct SentNotice {
  std::string app_name;
  std::string summary;
  std::string body;
};

class NotificationBus {
 public:
  // The process's one bus; started on first use, stopped at exit.
  static NotificationBus& instance() {
    static NotificationBus bus;
    return bus;
  }

  // Every Notify call the server received since the last clear, in order.
  std::vector<SentNotice> notices() {
    GVariant* reply = call("GetMethodCalls", g_variant_new("(s)", "Notify"));
    std::vector<SentNotice> out;
    GVariantIter* calls = nullptr;
    g_variant_get(reply, "(a(tav))", &calls);
    guint64 when = 0;
    GVariantIter* args = nullptr;
    while (g_variant_iter_next(calls, "(tav)", &when, &args)) {
      std::vector<std::string> texts;
      GVariant* arg = nullptr;
      while (g_variant_iter_next(args, "v", &arg)) {
        texts.push_back(g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING) ? g_variant_get_string(arg, nullptr) : "");
        g_variant_unref(arg);
      }
      g_variant_iter_free(args);
      // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, timeout)
      if (texts.size() >= 5) out.push_back({texts[0], texts[3], texts[4]});
    }
    g_variant_iter_free(calls);
    g_variant_unref(reply);
    return out;
  }

  void clear() { g_variant_unref(call("ClearCalls", nullptr)); }

  // Replaces a method of the server, e.g. its capabilities or a Notify that refuses.
  void replace_method(const char* name, const char* in_signature, const char* out_signature, const char* code) {
    g_variant_unref(call("AddMethod", g_variant_new("(sssss)", "org.freedesktop.Notifications", name, in_signature,
                                                    out_signature, code)));
  }

  void reset() {
    clear();
    replace_method("GetCapabilities", "", "as", "ret = ['body', 'body-markup']");
    replace_method("Notify", "susssasa{sv}i", "u", "ret = 1");
  }

  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

 private:
  NotificationBus() {
    gint out_fd = -1;
    const char* daemon_argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    spawn(daemon_argv, &daemon_pid_, &out_fd);
    std::string address;
    char c = 0;
    while (::read(out_fd, &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out_fd);
    if (address.empty()) throw std::runtime_error("dbus-daemon printed no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error(error->message);
    // The bus goes away before this process does; that must not end it.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);

    const char* mock_argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr};
    spawn(mock_argv, &mock_pid_, nullptr);
    wait_for_server();
  }

  ~NotificationBus() {
    for (GPid pid : {mock_pid_, daemon_pid_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  static void spawn(const char** argv, GPid* pid, gint* out_fd) {
    GError* error = nullptr;
    // The mock's chatter on stdout and the bus daemon's warnings go nowhere.
    const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   (out_fd == nullptr ? G_SPAWN_STDOUT_TO_DEV_NULL : G_SPAWN_STDERR_TO_DEV_NULL));
    // A child ends with this process, even when a test aborts.
    auto die_with_parent = [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGTERM); };
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, flags, die_with_parent, nullptr, pid,
                                  nullptr, out_fd, nullptr, &error)) {
      throw std::runtime_error(error->message);
    }
  }

  // Waits for the server's name to appear on the bus (a D-Bus signal, no polling).
  void wait_for_server() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct Wait {
      bool appeared = false;
      bool timed_out = false;
    } wait;
    const guint watch = g_bus_watch_name_on_connection(
        connection_, "org.freedesktop.Notifications", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<Wait*>(data)->appeared = true; },
        nullptr, &wait, nullptr);
    GSource* limit = g_timeout_source_new_seconds(30);
    g_source_set_callback(
        limit, [](gpointer data) { static_cast<Wait*>(data)->timed_out = true; return G_SOURCE_REMOVE; }, &wait,
        nullptr);
    g_source_attach(limit, context);
    while (!wait.appeared && !wait.timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
    g_bus_unwatch_name(watch);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!wait.appeared) throw std::runtime_error("the mock notification server did not appear");
  }

  GVariant* call(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.Notifications",
                                                  "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", method,
                                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (reply == nullptr) throw std::runtime_error(error->message);
    return reply;
  }

  GPid daemon_pid_ = 0;
  GPid mock_pid_ = 0;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace ormavel::ui::testing
