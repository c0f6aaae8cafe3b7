#include "shell/process_control.h"

#include "util/program_file.h"
#include "util/utf8.h"

#include <settings/settings.h>

#include <glib.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace pelmor::shell {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string own_executable() {
  // Run from an AppImage, the program file lies in the image's AppDir, which
  // goes away with this process: a restart starts the AppImage again.
  std::string path = installed_program(settings::package_kind).string();
  return path.empty() ? "/proc/self/exe" : path;
}

std::string own_directory() {
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd || !is_utf8(cwd.get())) return "";
  return cwd.get();
}

void start_successor(const std::string& executable, const std::vector<std::string>& arguments) {
  // Everything the child needs is prepared before fork: after it, a child of
  // a threaded process may only make plain system calls.
  std::vector<std::string> args = arguments;
  if (args.empty()) args.push_back(executable);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string path = executable;
  char fallback[] = "/proc/self/exe";
  int parent = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));

  pid_t child = fork();
  if (child == 0) {
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Hold none of the parent's descriptors: its bus connections and its
    // display connection must go away with it, so the successor starts as
    // the only agent.
    if (parent >= 0) {
      dup2(parent, 3);
      close_range(4, ~0U, 0);
      struct pollfd gone = {3, POLLIN, 0};
      poll(&gone, 1, 10000);
      close(3);
    } else {
      close_range(3, ~0U, 0);
    }
    execv(path.c_str(), argv.data());
    execv(fallback, argv.data());
    _exit(127);
  }
  if (parent >= 0) close(parent);
}

}  // namespace pelmor::shell
