#include "shell/window_host.h"

#include "channel/channel.h"
#include "channel/page_calls.h"
#include "page_host/page_host.h"
#include "shell/page_call_server.h"
#include "util/glib_error.h"
#include "util/log.h"
#include "util/main_thread.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

extern char** environ;

namespace pelmor::shell {

namespace {

constexpr const char* window_executable = "pelmor-connect-window";
// Unexpected ends of the window process counted together, and how many
// of them within that minute bring a shown window back.
constexpr std::chrono::minutes ends_window{1};
constexpr size_t restarts_at_most = 3;

constexpr Log log{"window"};

void say(const std::string& text) { log.say(text); }

std::string window_executable_path() {
#ifdef PELMOR_AUTOMATION
  if (const char* path = std::getenv("PELMOR_WINDOW_EXE"); path != nullptr && *path != '\0') return path;
#endif
  // Beside the running file itself (inside the AppImage's mount, not the
  // AppImage), as installed.
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / window_executable).string();
}

// Where the window program's own file is in the process being started, to
// be run through it; the window process marks it close-on-exec with the rest.
constexpr int program_fd = page_host::module_fd + 1;

// `fd` moved above the descriptors the window process is given, so that
// placing one of them there cannot overwrite it first; -1 stays -1.
int above_given(int fd) {
  constexpr int first_free = 10;
  static_assert(channel::window_fd < first_free && channel::calls_fd < first_free &&
                page_host::module_fd < first_free && program_fd < first_free &&
                channel::window_fd != program_fd && channel::calls_fd != program_fd);
  if (fd < 0 || fd >= first_free) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, first_free);
  close(fd);
  return moved;
}

}  // namespace

Result<std::unique_ptr<WindowHost>> WindowHost::make(std::string identifier, WindowHostHooks hooks,
                                                    Runtime& runtime) {
  assert_main_thread();
  const std::string path = window_executable_path();
  int executable = above_given(open(path.c_str(), O_PATH | O_CLOEXEC));
  if (executable < 0) return fail("cannot find the window program " + path);
  const std::string view_path =
      (std::filesystem::path(path).parent_path() / page_host::module_file).string();
  int view = above_given(open(view_path.c_str(), O_PATH | O_CLOEXEC));
  if (view < 0) {
    close(executable);
    return fail("cannot find the page view " + view_path);
  }
  return std::unique_ptr<WindowHost>(
      new WindowHost(std::move(identifier), std::move(hooks), runtime, executable, view));
}

WindowHost::WindowHost(std::string identifier, WindowHostHooks hooks, Runtime& runtime, int executable, int view)
    : identifier_(std::move(identifier)),
      hooks_(std::move(hooks)),
      runtime_(runtime),
      executable_(executable),
      view_(view),
      failed_error_(channel::names(identifier_).failed_error) {}

WindowHost::~WindowHost() {
  if (page_calls_) page_calls_->close();
  if (pid_watch_ != 0) g_source_remove(pid_watch_);
  if (pidfd_ >= 0) close(pidfd_);
  if (connection_ != nullptr) {
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    g_object_unref(connection_);
  }
  close(executable_);
  close(view_);
}

void WindowHost::show() {
  assert_main_thread();
  want_shown_ = true;
  if (pid_ < 0) {
    start_process();
  } else if (connection_ != nullptr && !ending_) {
    call_window("Show", nullptr);
  }
  // Starting: its Hello learns it is to show; ending: it starts again once gone.
}

void WindowHost::hide() {
  assert_main_thread();
  want_shown_ = false;
  if (connection_ != nullptr && !ending_) call_window("Hide", nullptr);
}

void WindowHost::focus(const std::string& token) {
  assert_main_thread();
  if (connection_ != nullptr && !ending_) {
    call_window("Focus", g_variant_new("(s)", token.c_str()));
  } else {
    // For the first present of the window process on its way.
    pending_token_ = token;
  }
}

void WindowHost::pick_folder(std::function<void(std::optional<std::string>)> chosen) {
  assert_main_thread();
  if (pid_ >= 0 && connection_ == nullptr && !ending_) {
    // Asked of the window process on its way.
    pending_picks_.push_back(std::move(chosen));
    return;
  }
  if (connection_ == nullptr || ending_) {
    chosen(std::nullopt);
    return;
  }
  using Chosen = std::function<void(std::optional<std::string>)>;
  const auto names = channel::names(identifier_);
  // No time limit: the user answers when they like.
  g_dbus_connection_call(
      connection_, nullptr, names.window_path.c_str(), names.window_interface.c_str(), "PickFolder", nullptr,
      G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
      [](GObject* connection, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Chosen> done(static_cast<Chosen*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
        std::optional<std::string> uri;
        if (reply != nullptr) {
          gboolean picked = FALSE;
          const char* text = nullptr;
          g_variant_get(reply, "(b&s)", &picked, &text);
          if (picked) uri = text;
          g_variant_unref(reply);
        }
        (*done)(std::move(uri));
      },
      new Chosen(std::move(chosen)));
}

void WindowHost::call_window(const char* method, GVariant* parameters) {
  const auto names = channel::names(identifier_);
  g_dbus_connection_call(connection_, nullptr, names.window_path.c_str(), names.window_interface.c_str(), method,
                         parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

void WindowHost::start_process() {
  int ends[2];
  int calls[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    say("cannot make its channel");
    return;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, calls) != 0) {
    close(ends[0]);
    close(ends[1]);
    say("cannot make its page calls");
    return;
  }
  ends[1] = above_given(ends[1]);
  calls[1] = above_given(calls[1]);
  if (ends[1] < 0 || calls[1] < 0) {
    for (int fd : {ends[0], ends[1], calls[0], calls[1]}) {
      if (fd >= 0) close(fd);
    }
    say("cannot make its channel");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its ends of the channel and of the page calls, the page view's file and
  // its own program (run through its descriptor), and nothing else: what a
  // library opened without close-on-exec is closed too.
  posix_spawn_file_actions_adddup2(&actions, ends[1], channel::window_fd);
  posix_spawn_file_actions_adddup2(&actions, calls[1], channel::calls_fd);
  posix_spawn_file_actions_adddup2(&actions, view_, page_host::module_fd);
  posix_spawn_file_actions_adddup2(&actions, executable_, program_fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, program_fd + 1);
  const std::string path = "/proc/self/fd/" + std::to_string(program_fd);
  const std::string fd_arg = std::string(channel::fd_option) + std::to_string(channel::window_fd);
  const std::string calls_arg = std::string(channel::calls_fd_option) + std::to_string(channel::calls_fd);
  const std::string view_arg = std::string(page_host::module_fd_option) + std::to_string(page_host::module_fd);
  char* argv[] = {const_cast<char*>(window_executable), const_cast<char*>(fd_arg.c_str()),
                  const_cast<char*>(calls_arg.c_str()), const_cast<char*>(view_arg.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  close(calls[1]);
  if (spawned != 0) {
    close(ends[0]);
    close(calls[0]);
    say("cannot start " + std::string(window_executable) + ": " + std::strerror(spawned));
    return;
  }
  pid_ = pid;
  ending_ = false;
  ++generation_;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A window that stops reading its answers is ended (through a pidfd of
  // its own, so no later holder of the pid); its end restarts it as any.
  auto stalled_process = std::make_shared<UniqueFd>(pidfd_ >= 0 ? fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1);
  page_calls_ = PageCallServer::start(runtime_, calls[0], hooks_.page_calls, [stalled_process] {
    if (*stalled_process) syscall(SYS_pidfd_send_signal, stalled_process->get(), SIGKILL, nullptr, 0);
  });
  if (pidfd_ >= 0) pid_watch_ = g_unix_fd_add(pidfd_, G_IO_IN, on_pidfd, this);
  struct Pending {
    WindowHost* host;
    unsigned long generation;
  };
  channel::connect_async(ends[0], true, on_connected, new Pending{this, generation_});
}

void WindowHost::on_connected(GObject*, GAsyncResult* result, gpointer data) {
  struct Pending {
    WindowHost* host;
    unsigned long generation;
  };
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  auto connection = channel::connect_finish(result);
  if (!connection) {
    say(connection.error());
    return;
  }
  if (pending->generation != pending->host->generation_ || pending->host->pid_ < 0) {
    g_object_unref(*connection);
    return;
  }
  pending->host->connected(*connection);
}

void WindowHost::connected(GDBusConnection* connection) {
  connection_ = connection;
  // The window process ends with its channel; nothing of ours ends with it.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation,
         gpointer self) { static_cast<WindowHost*>(self)->handle(method, parameters, invocation); },
      nullptr, nullptr, {}};
  const auto names = channel::names(identifier_);
  GError* error = nullptr;
  registration_ = g_dbus_connection_register_object(connection_, names.core_path.c_str(),
                                                    channel::core_interface(identifier_), &vtable, this,
                                                    nullptr, &error);
  if (registration_ == 0) {
    say("cannot serve its channel: " + take_error_text(error));
  }
  g_dbus_connection_start_message_processing(connection_);
  for (auto& chosen : std::exchange(pending_picks_, {})) pick_folder(std::move(chosen));
}

void WindowHost::handle(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const std::string_view name(method);
  if (name == "Hello") {
    const char* version = nullptr;
    g_variant_get(parameters, "(&s)", &version);
    if (version != hooks_.version) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, failed_error_.c_str(),
          ("the window program is version " + std::string(version) + ", the agent " + hooks_.version).c_str());
      return;
    }
    GVariant* picture = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, picture_.data(), picture_.size(), 1);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ss@aybsii)", hooks_.window_settings.c_str(), state_.c_str(), picture,
                                  want_shown_, pending_token_.c_str(), position_.first, position_.second));
    // The picture is for the first paint of the window just started only.
    picture_.clear();
    picture_.shrink_to_fit();
    pending_token_.clear();
  } else if (name == "KeepState") {
    const char* state = nullptr;
    g_variant_get(parameters, "(&s)", &state);
    state_ = state;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Release") {
    if (want_shown_ || ending_) {
      // Shown again meanwhile: the window keeps its page.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      return;
    }
    const char* state = nullptr;
    GVariant* picture = nullptr;
    g_variant_get(parameters, "(&s@ayii)", &state, &picture, &position_.first, &position_.second);
    state_ = state;
    gsize size = 0;
    const auto* bytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(picture, &size, 1));
    picture_.assign(bytes, bytes + size);
    g_variant_unref(picture);
    ending_ = true;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
  } else if (name == "CloseRequested") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (hooks_.close_requested) hooks_.close_requested();
  } else if (name == "ViewClosed") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (hooks_.view_closed) hooks_.view_closed();
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

gboolean WindowHost::on_pidfd(gint, GIOCondition, gpointer self) {
  static_cast<WindowHost*>(self)->process_ended();
  return G_SOURCE_REMOVE;
}

void WindowHost::process_ended() {
  pid_watch_ = 0;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  // Calls it left in flight are answered into nothing.
  if (page_calls_) std::exchange(page_calls_, nullptr)->close();
  if (connection_ != nullptr) {
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
    g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  // A picker asked of a process that never connected is not answered by it.
  for (auto& chosen : std::exchange(pending_picks_, {})) chosen(std::nullopt);
  const bool asked = std::exchange(ending_, false);
  if (!asked) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(ends_, [&](auto end) { return now - end >= ends_window; });
    ends_.push_back(now);
    say(WIFSIGNALED(status) ? "its process ended by signal " + std::to_string(WTERMSIG(status))
                            : "its process ended with status " + std::to_string(WEXITSTATUS(status)));
    if (ends_.size() > restarts_at_most) {
      // Shown again only when asked.
      want_shown_ = false;
      return;
    }
  }
  // A released page's next window is made at once, hidden and without
  // WebKit (which it loads once shown), so that "Afficher" shows the
  // page's picture without waiting for a process to start.
  if (want_shown_ || asked) start_process();
}

}  // namespace pelmor::shell
