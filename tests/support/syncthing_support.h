// Shared pieces of the Syncthing tests and benchmark: running a coroutine to
// its end, temporary directories, and the quiet-home tool.
#pragma once

#include "runtime/runtime.h"
#include "syncthing/key_check.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace pelmor::testing {

// Names this process as the one the API key may go to, as the agent names
// the Syncthing it supervises: the scripted peers serve from this process,
// and every Syncthing a test starts runs below it. Returns true, so that a
// test file can do it once as it starts.
inline bool key_goes_to_this_process() {
  syncthing::set_supervised_syncthing([] { return std::optional<pid_t>(::getpid()); });
  return true;
}

// Runs `task` on the runtime's workers and waits for its result.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmor-st-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the quiet-home tool (tools/syncthing_home) and returns its output,
// trimmed; throws when it fails.
inline std::string home_tool(const std::string& arguments) {
  const std::string command = std::string("python3 ") + PELMOR_SYNCTHING_HOME_TOOL + " " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The environment every Syncthing of the tests runs with (inherited by it).
inline void set_quiet_syncthing_env() {
  setenv("STNODEFAULTFOLDER", "1", 1);
  setenv("STNOUPGRADE", "1", 1);
  setenv("STNORESTART", "1", 1);
  setenv("STHASHING", "minio", 1);
}

inline bool accepts_connections(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// `root` and all its descendants, read from /proc.
inline std::set<pid_t> process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      char state;
      pid_t ppid;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      const pid_t pid = std::stoi(name);
      if (tree.contains(ppid) && !tree.contains(pid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  return tree;
}

// True while /proc shows the process, zombies included.
inline bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// True while the process runs (or is stopped): gone and zombie both count
// as ended. Orphaned grandchildren are reaped by init, on init's schedule.
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  char state = '?';
  std::sscanf(line.c_str() + line.rfind(')') + 1, " %c", &state);
  return state != 'Z' && state != 'X';
}

// Every process whose command line holds `argument` as one of its words.
inline std::vector<pid_t> processes_with_argument(const std::string& argument) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    for (std::string word; std::getline(in, word, '\0');) {
      if (word.find(argument) != std::string::npos) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return found;
}

}  // namespace pelmor::testing

#include <chrono>
#include <thread>

namespace pelmor::testing {

// Polls `condition` every 20 ms until it holds or `limit` has passed.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace pelmor::testing
