// 500 requests outstanding at once through one Client on a 2-thread
// runtime, against a loopback server that answers each after 1 s. Prints the
// total time, the peak thread count and the peak memory of this process.
//
//   http_bench [requests=500] [delay_seconds=1]
#include "http/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) return std::strtol(line.c_str() + std::strlen(name), nullptr, 10);
  }
  return -1;
}

// The delaying server, gone when this process lets go of its stdin.
struct DelayServer {
  pid_t pid = -1;
  int stdin_fd = -1;
  int port = 0;
  std::string ca_file;

  DelayServer(const std::string& state_dir, double delay, bool tls) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> args = {PELMOR_PYTHON, PELMOR_DELAY_SERVER, "--state-dir", state_dir,
                                     "--delay", std::to_string(delay)};
    if (tls) args.push_back("--tls");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (posix_spawn(&pid, PELMOR_PYTHON, &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    stdin_fd = in[1];
    std::string line;
    char buffer[512];
    while (line.find('\n') == std::string::npos) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) std::abort();
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    const auto ready = nlohmann::json::parse(line);
    port = ready.at("port");
    ca_file = ready.at("ca_file");
  }
  ~DelayServer() {
    close(stdin_fd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

void run(pelmor::Runtime& runtime, const std::string& url, int count) {
  // Peak memory counts from here (clear_refs "5" resets VmHWM).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long threads_before = status_field("Threads:");
  std::atomic<bool> sampling = true;
  std::atomic<long> peak_threads = threads_before;
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), status_field("Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_before = cpu();
  pelmor::http::Client client(runtime);
  std::atomic<int> left = count, answered = 0;
  std::promise<void> all_done;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    boost::asio::co_spawn(
        runtime.executor(),
        [&, i]() -> boost::asio::awaitable<void> {
          // Named first: g++ 12 mishandles temporaries inside co_await.
          pelmor::http::Request request{.url = url + "/r" + std::to_string(i)};
          auto result = co_await client.send(std::move(request));
          if (result && result->status == 200) ++answered;
          if (--left == 0) all_done.set_value();
        },
        boost::asio::detached);
  }
  all_done.get_future().wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();
  // The sampler itself is one of the threads counted.
  std::printf("  %-5s %d requests: %d answered in %.3f s (client CPU %.2f s); threads %ld before, "
              "peak %ld (sampler included); peak RSS %ld kB\n",
              url.starts_with("https") ? "https" : "http", count, answered.load(), seconds,
              cpu() - cpu_before, threads_before, peak_threads.load(), status_field("VmHWM:"));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 500;
  const double delay = argc > 2 ? std::atof(argv[2]) : 1.0;
  // Each outstanding request is a connection (and a duplicate for polling).
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  std::string dir = (std::filesystem::temp_directory_path() / "pelmor-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  {
    DelayServer plain(dir, delay, false);
    DelayServer secure(dir, delay, true);
    setenv("SSL_CERT_FILE", secure.ca_file.c_str(), 1);
    pelmor::Runtime runtime(2);
    std::printf("http_bench: %d requests at once, server delay %.1f s, runtime of %u threads\n", count,
                delay, runtime.thread_count());
    run(runtime, "http://127.0.0.1:" + std::to_string(plain.port), count);
    run(runtime, "https://127.0.0.1:" + std::to_string(secure.port), count);
    run(runtime, "http://127.0.0.1:" + std::to_string(plain.port), count / 10);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
