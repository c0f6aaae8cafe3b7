// 500 requests outstanding at once through one Client on a 2-thread
// runtime, against a loopback server that answers each after 1 s. Prints the
// total time, the peak thread count and the peak memory of this process.
//
//   http_bench [requests=500] [delay_seconds=1]
#include "helper_process.h"
#include "http/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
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
  pelmor::testing::HelperProcess process;
  int port;
  std::string ca_file;

  DelayServer(const std::string& state_dir, double delay, bool tls)
      : process(arguments(state_dir, delay, tls)),
        port(process.ready().at("port")),
        ca_file(process.ready().at("ca_file")) {}

  static std::vector<std::string> arguments(const std::string& state_dir, double delay, bool tls) {
    std::vector<std::string> args = {PELMOR_PYTHON, PELMOR_DELAY_SERVER, "--state-dir",
                                     state_dir,     "--delay",           std::to_string(delay)};
    if (tls) args.push_back("--tls");
    return args;
  }
};

void run(pelmor::Runtime& runtime, const std::string& url, int count) {
  // Peak memory counts from here (clear_refs "5" resets VmHWM).
  {
    std::ofstream("/proc/self/clear_refs") << "5";
  }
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
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
  std::printf(
      "  %-5s %d requests: %d answered in %.3f s (client CPU %.2f s); threads %ld before, "
      "peak %ld (sampler included); peak RSS %ld kB\n",
      url.starts_with("https") ? "https" : "http", count, answered.load(), seconds, cpu() - cpu_before,
      threads_before, peak_threads.load(), status_field("VmHWM:"));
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
    std::printf("http_bench: %d requests at once, server delay %.1f s, runtime of %u threads\n", count, delay,
                runtime.thread_count());
    run(runtime, "http://127.0.0.1:" + std::to_string(plain.port), count);
    run(runtime, "https://127.0.0.1:" + std::to_string(secure.port), count);
    run(runtime, "http://127.0.0.1:" + std::to_string(plain.port), count / 10);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
