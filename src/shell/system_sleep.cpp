/*
 * Keeps one private system bus connection that serves both sleep notices and the idle inhibitor.
 * The first follower or hold request starts connecting; until that ends, wishes are only recorded
 * in the shared Sleep state, and on_connected then acts on them. apply_hold compares what is
 * wanted with what is held and is run again after each event that could change either. The first
 * failure sets a flag that stops further connecting and Inhibit calls.
 */
#include "shell/system_sleep.h"

#include "util/log.h"
#include "util/unique_fd.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <string>
#include <vector>

namespace pelmor::shell {
namespace {

constexpr const char* login_name = "org.freedesktop.login1";
constexpr const char* login_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";
constexpr const char* inhibitor_who = "Pelmor Rododor";
constexpr const char* inhibitor_why = "Des fichiers sont en cours de synchronisation";

// Main thread only, for the life of the process.
struct Sleep {
  GDBusConnection* connection = nullptr;
  bool connecting = false;
  bool failed = false;  // said once; nothing more is tried
  // Called in the order they were added; none is removed.
  std::vector<std::function<void(bool)>> followers;
  bool wanted = false;    // the inhibitor should be held
  // Keeps a second Inhibit call from starting while one is pending, so quick changes of mind
  // cannot collect several locks.
  bool in_flight = false;  // an Inhibit call not answered yet
  UniqueFd held;
};

// Allocated once and not deleted, so no static destructor runs at exit while callbacks could still
// refer to it.
Sleep& sleep_state() {
  static auto* state = new Sleep;
  return *state;
}

// Leaves the error to the caller, who clears it. Setting failed does not undo a signal
// subscription already made, so followers still hear of sleep after a refused inhibitor.
void say_once(const char* what, GError* error) {
  Sleep& state = sleep_state();
  if (!state.failed)
    Log{"sleep"}.say(std::string(what) + ": " + (error && error->message ? error->message : ""));
  state.failed = true;
}

void apply_hold();

void on_inhibited(GObject* source, GAsyncResult* result, gpointer) {
  Sleep& state = sleep_state();
  // Cleared before anything else, so that the apply_hold below, or a later one, may ask again.
  state.in_flight = false;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
  if (reply == nullptr) {
    say_once("logind refused the idle inhibitor", error);
    g_clear_error(&error);
    return;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  UniqueFd lock;
  if (fds != nullptr) {
    // The reply carries an index into the descriptor list, not a descriptor. g_unix_fd_list_get
    // duplicates the entry, so the lock stays open after the list is released.
    lock.reset(g_unix_fd_list_get(fds, index, nullptr));
    g_object_unref(fds);
  }
  // Kept only while still wanted: a transfer that ended meanwhile lets it go here.
  if (state.wanted && lock) state.held = std::move(lock);
  apply_hold();
}

// Safe to repeat: it acts only on a difference. If the wish goes off and on again during a pending
// call, in_flight stops a second call and the first lock is kept when it arrives.
void apply_hold() {
  Sleep& state = sleep_state();
  if (!state.wanted) {
    // logind ends the inhibition once the descriptor is closed; no further call is needed.
    state.held.reset();
    return;
  }
  if (state.held || state.in_flight || state.connection == nullptr || state.failed) return;
  state.in_flight = true;
  g_dbus_connection_call_with_unix_fd_list(
      state.connection, login_name, login_path, manager_interface, "Inhibit",
      g_variant_new("(ssss)", "idle", inhibitor_who, inhibitor_why, "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, on_inhibited, nullptr);
}

void on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, gpointer) {
  // GDBus does not check a signal's arguments against a signature, and g_variant_get needs the
  // exact type.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going = FALSE;
  g_variant_get(parameters, "(b)", &going);
  for (const auto& follower : sleep_state().followers) follower(going != FALSE);
}

void on_connected(GObject*, GAsyncResult* result, gpointer) {
  Sleep& state = sleep_state();
  state.connecting = false;
  GError* error = nullptr;
  state.connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (state.connection == nullptr) {
    say_once("no system bus", error);
    g_clear_error(&error);
    return;
  }
  // Its own connection: the system bus going away must not end the agent.
  g_dbus_connection_set_exit_on_close(state.connection, FALSE);
  g_dbus_connection_signal_subscribe(state.connection, login_name, manager_interface, "PrepareForSleep",
                                     login_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep,
                                     nullptr, nullptr);
  // Takes up a hold asked for while the connection was being made.
  apply_hold();
}

// Does nothing when connected, connecting or failed, so each public function can call it freely.
// The address lookup is synchronous; the connection itself completes in on_connected.
void connect() {
  Sleep& state = sleep_state();
  if (state.connection != nullptr || state.connecting || state.failed) return;
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    say_once("no system bus", error);
    g_clear_error(&error);
    return;
  }
  state.connecting = true;
  g_dbus_connection_new_for_address(address,
                                    static_cast<GDBusConnectionFlags>(
                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, nullptr, on_connected, nullptr);
  g_free(address);
}

}  // namespace

void follow_sleep(std::function<void(bool going_to_sleep)> on_change) {
  sleep_state().followers.push_back(std::move(on_change));
  connect();
}

void hold_idle_inhibitor(bool hold) {
  Sleep& state = sleep_state();
  // wanted starts false, so letting go of a lock never asked for does not even open a connection.
  if (state.wanted == hold) return;
  state.wanted = hold;
  connect();
  apply_hold();
}

}  // namespace pelmor::shell
