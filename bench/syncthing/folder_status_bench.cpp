// Prints the latency (median, 99th percentile) and the agent-side CPU time
// of one folder_status call against Debian's Syncthing serving a folder of
// 10,000 small files, each of its two requests checked for who receives the
// key (key_check.h) as in the agent; then what that check costs on its own,
// per request, on a connection to that Syncthing. Its Syncthing runs on a
// free loopback GUI port with a quiet home, so it never meets the agent's
// or a test's.
//
//   bench_folder_status [calls=300] [files=10000]
#include "syncthing/key_check.h"
#include "syncthing/rest_client.h"
#include "syncthing/sidecar.h"

#include "syncthing_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

using namespace pelmor;
using namespace pelmor::syncthing;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;

  testing::TempDir dir;
  testing::set_quiet_syncthing_env();
  const auto home = dir.path() / "home";
  const auto gui_port = testing::home_tool("free-port");
  const auto key = new_api_key();
  testing::home_tool("make " + testing::quote(home) + " --gui 127.0.0.1:" + gui_port + " --apikey " + key);
  const auto server_id = testing::home_tool("make " + testing::quote(dir.path() / "peer-home"));
  const std::string base = "http://127.0.0.1:" + gui_port;

  const auto folder = dir.path() / "Sync";
  for (int i = 0; i < files; ++i) {
    const auto sub = folder / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) std::filesystem::create_directories(sub);
    std::ofstream(sub / ("f" + std::to_string(i) + ".txt")) << "small file " << i << "\n";
  }

  Runtime runtime{2};
  // Syncthing runs below this process, as the agent's runs below the agent.
  testing::key_goes_to_this_process();
  auto child =
      spawn_process(runtime, "/usr/bin/syncthing",
                    {"serve", "--home", home.string(), "--no-browser", "--no-restart", "--no-upgrade"});
  if (!child) {
    std::fprintf(stderr, "cannot start syncthing: %s\n", child.error().c_str());
    return 1;
  }
  int status = 0;
  if (!testing::run(runtime, wait_ready({runtime, key, base}))) {
    std::fprintf(stderr, "syncthing_not_ready\n");
    status = 1;
  }
  if (status == 0) {
    const auto paired = testing::run(runtime, configure_pairing({runtime, key, base}, {"bench", server_id},
                                                                {"tcp://127.0.0.1:1"}, folder.string()));
    if (!paired) {
      std::fprintf(stderr, "%s\n", paired.error().c_str());
      status = 1;
    }
  }
  // Measure only once the scan is over: the steady state the page polls.
  Result<FolderStatus> last;
  if (status == 0 && !testing::eventually(
                         [&] {
                           last = testing::run(runtime,
                                               folder_status({runtime, key, base}, {"bench", server_id}));
                           return last && last->state == "idle" && last->global_files == files;
                         },
                         std::chrono::seconds(120))) {
    std::fprintf(stderr, "scan did not finish\n");
    status = 1;
  }

  if (status == 0) {
    std::vector<double> latencies;
    latencies.reserve(calls);
    const double cpu_before = cpu_seconds();
    for (int i = 0; i < calls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      last = testing::run(runtime, folder_status({runtime, key, base}, {"bench", server_id}));
      latencies.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!last) {
        std::fprintf(stderr, "%s\n", last.error().c_str());
        status = 1;
        break;
      }
    }
    const double cpu = cpu_seconds() - cpu_before;
    std::sort(latencies.begin(), latencies.end());
    if (status == 0) {
      const auto at = [&](double q) {
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
      };
      std::printf(
          "folder_status, %d files, %d calls: median %.2f ms, p99 %.2f ms, "
          "agent CPU %.3f ms per call\n",
          files, calls, at(0.5), at(0.99), cpu * 1000.0 / calls);
    }
  }
  if (status == 0) {
    // One connection to Syncthing's GUI port, checked again and again: each
    // check reads the TCP tables and the descriptors of Syncthing's tree.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(gui_port)));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      std::fprintf(stderr, "cannot connect to syncthing\n");
      status = 1;
    } else {
      const http::Connection connection{"127.0.0.1", std::stoi(gui_port), "127.0.0.1", ntohs(local.sin_port)};
      const std::vector<pid_t> holder{child->pid()};
      testing::eventually([&] { return peer_sockets(connection).size() == 1; });  // accepted
      const int checks = 1000;
      const double cpu_before = cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      int accepted = 0;
      for (int i = 0; i < checks; ++i) accepted += accepted_by(connection, holder) ? 1 : 0;
      const double wall =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      const double cpu = cpu_seconds() - cpu_before;
      if (accepted != checks) {
        std::fprintf(stderr, "the check refused syncthing's own socket %d times\n", checks - accepted);
        status = 1;
      }
      // Its parts: the TCP tables, the tree, the descriptors.
      const auto cpu_of = [&](auto part) {
        const double before = cpu_seconds();
        for (int i = 0; i < checks; ++i) part();
        return (cpu_seconds() - before) * 1e6 / checks;
      };
      const double tables = cpu_of([&] { (void)peer_sockets(connection); });
      const double tree = cpu_of([&] { (void)tree_below(holder); });
      std::size_t descriptors = 0;
      for (const pid_t pid : tree_below(holder)) {
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
          ++descriptors;
      }
      std::printf(
          "key check per request, %zu processes and %zu descriptors in syncthing's tree: "
          "%.1f us wall, %.1f us CPU (TCP tables %.1f, tree %.1f, the rest descriptors)\n",
          tree_below(holder).size(), descriptors, wall / checks, cpu * 1e6 / checks, tables, tree);
    }
    ::close(fd);
  }
  testing::run(runtime, kill_tree(std::move(*child)));
  return status;
}
