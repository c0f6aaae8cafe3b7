// The update's download against the curl command line: a package from the
// loopback test cloud over HTTPS, "ED" (prehashed) and "Ed" signatures,
// written where the installation takes it (a sealed memory file for deb and
// rpm, a file beside the installed AppImage), beside `curl -o` of the same
// URL and `minisign -V` of the same file, all in one run. Then the agent's
// peak memory growth for this size and for a larger one, and the time from
// the start of an update to the new release running (download,
// verification, the AppImage's replacement and the start of the new
// program). Prints figures; not a test.
//
//   bench_update [size in MiB] [larger size in MiB] [rounds]
//
// Each measured download runs in a fresh process of this program, so its
// peak resident size is its own.
#include "update/install.h"
#include "update/updater.h"

#include "cloud_server_fixture.h"
#include "run_sync.h"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

struct Run {
  int status;
  double seconds;
  long max_rss_kib;
  std::string out;
  double cpu_seconds;  // the child's user and system time
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system time so far of this process's descendants that still run
// (the test cloud's server and whatever started it), from /proc.
double live_children_cpu() {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  struct Process {
    long ppid;
    double cpu;
  };
  std::map<long, Process> processes;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, ppid, then utime and stime as fields 14 and 15.
    std::istringstream fields(text.substr(close + 2));
    std::string state, skip;
    long ppid = 0;
    fields >> state >> ppid;
    for (int i = 0; i < 9; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    processes[std::stol(name)] = {ppid, static_cast<double>(utime + stime) / ticks};
  }
  double total = 0;
  for (const auto& [pid, process] : processes) {
    for (long up = process.ppid; up > 1;) {
      if (up == getpid()) {
        total += process.cpu;
        break;
      }
      const auto parent = processes.find(up);
      up = parent == processes.end() ? 0 : parent->second.ppid;
    }
  }
  return total;
}

// Runs argv (on PATH); wall time, the child's peak RSS and its output.
Run run(const std::vector<std::string>& argv) {
  char out_pattern[] = "/tmp/pelmor-update-bench-out-XXXXXX";
  const int out = mkstemp(out_pattern);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  std::vector<std::string> copy = argv;
  std::vector<char*> pointers;
  for (auto& a : copy) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const auto start = clock_type::now();
  pid_t pid;
  if (posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  close(out);
  std::string text = read_file(out_pattern);
  unlink(out_pattern);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds, usage.ru_maxrss, text,
          seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
}

// In a fresh process: one download (and, with "restart", the AppImage's
// replacement and the start of the new release, which prints "running").
// Prints "seconds peak_kib baseline_kib size".
int measure_one(const std::string& mode, const std::string& url, const std::string& signature_file,
                const std::string& key_file, const std::string& target) {
  pelmor::Runtime runtime(3);
  pelmor::AvailableUpdate update;
  update.url = url;
  update.signature = base64(read_file(signature_file));
  update.public_key = base64(read_file(key_file));
  const fs::path appimage = mode == "memory" ? fs::path() : fs::path(target);
  const long baseline = status_kib("VmRSS:");
  const auto start = clock_type::now();
  auto package =
      pelmor::testing::run_sync(runtime, pelmor::update::download(runtime, update, {}, {}, appimage));
  if (!package) {
    std::fprintf(stderr, "download failed: %s\n", package.error().c_str());
    return 1;
  }
  const std::uint64_t size = package->size();
  if (mode == "restart") {
    if (auto installed = pelmor::update::install(std::move(*package), "appimage", appimage); !installed) {
      std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
      return 1;
    }
    if (run({target}).out != "running\n") return 1;
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("%f %ld %ld %llu\n", seconds, status_kib("VmHWM:"), baseline,
              static_cast<unsigned long long>(size));
  return 0;
}

struct Sample {
  double seconds = 0;
  double cpu = 0;         // the downloading process's user and system time
  double server_cpu = 0;  // the test cloud's, over the same transfer
  double growth_mib = 0;  // peak resident growth (ours only)
};

// curl's download alone, to a file, from the same server.
Sample curl_once(const std::string& ca_file, const std::string& url, const fs::path& out) {
  const double server_before = live_children_cpu();
  Run r = run({"curl", "-s", "--cacert", ca_file, "-o", out.string(), url});
  if (r.status != 0) throw std::runtime_error("curl failed");
  const double server_after = live_children_cpu();
  fs::remove(out);
  return {r.seconds, r.cpu_seconds, server_after - server_before, 0};
}

// One measure_one in a fresh process.
Sample ours_once(const std::string& mode, const std::string& url, const fs::path& signature, const fs::path& pub,
                 const fs::path& target, const fs::path& release, std::size_t size) {
  if (!release.empty()) fs::copy_file(release, target, fs::copy_options::overwrite_existing);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const double server_before = live_children_cpu();
  Run one = run({self, "--one", mode, url, signature.string(), pub.string(), target.string()});
  const double server_after = live_children_cpu();
  double seconds = 0;
  long peak = 0, base = 0;
  unsigned long long got = 0;
  if (one.status != 0 || std::sscanf(one.out.c_str(), "%lf %ld %ld %llu", &seconds, &peak, &base, &got) != 4 ||
      got != size) {
    throw std::runtime_error("our download failed");
  }
  return {seconds, one.cpu_seconds, server_after - server_before, static_cast<double>(peak - base) / 1024.0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Rounds of curl then ours, back to back, so that each ratio compares two
// transfers made under nearly the same load of the shared machine.
struct Paired {
  std::vector<Sample> curl, ours;

  double best_ours() const { return best(ours); }
  double best_curl() const { return best(curl); }
  double median_ratio() const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i].seconds / curl[i].seconds);
    return median(ratios);
  }
  static double best(const std::vector<Sample>& samples) {
    double b = 1e9;
    for (const auto& s : samples) b = std::min(b, s.seconds);
    return b;
  }
  static double median_of(const std::vector<Sample>& samples, double Sample::* field) {
    std::vector<double> values;
    for (const auto& s : samples) values.push_back(s.*field);
    return median(values);
  }
  double growth() const {
    double g = 0;
    for (const auto& s : ours) g = std::max(g, s.growth_mib);
    return g;
  }
};

// A package of `size` bytes that is also a program: a script that prints
// "running" and ends before it reaches the random filling.
fs::path make_package(const fs::path& dir, const std::string& name, std::size_t size) {
  const fs::path package = dir / name;
  std::string bytes(size, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  const std::string head = "#!/bin/sh\necho running\nexit 0\n";
  bytes.replace(0, head.size(), head);
  std::ofstream(package, std::ios::binary) << bytes;
  return package;
}

fs::path sign(const fs::path& package, bool legacy) {
  const fs::path secret = fs::path(PELMOR_UPDATE_TEST_DIR) / "dev_key.sec";
  const fs::path signature = package.string() + (legacy ? ".Ed.minisig" : ".ED.minisig");
  std::vector<std::string> argv = {
      "minisign", "-S", "-s", secret.string(), "-m", package.string(), "-x", signature.string()};
  if (legacy) argv.push_back("-l");
  if (run(argv).status != 0) throw std::runtime_error("minisign -S failed");
  return signature;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--one")
    return measure_one(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (sodium_init() < 0) return 1;
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 100;
  const std::size_t big_mib = argc > 2 ? std::stoul(argv[2]) : 4 * mib;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  const std::size_t size = mib << 20;
  const double megabytes = static_cast<double>(size) / 1e6;

  char pattern[] = "/tmp/pelmor-update-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const fs::path pub = fs::path(PELMOR_UPDATE_TEST_DIR) / "dev_key.pub";
  const fs::path package = make_package(dir, "package.AppImage", size);
  const fs::path big = make_package(dir, "big.AppImage", big_mib << 20);
  const fs::path target = dir / "installed" / "Pelmor.AppImage";
  fs::create_directories(target.parent_path());
  fs::copy_file("/bin/true", target);

  pelmor::testing::CloudServer server;
  setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  server.publish("/downloads/package.AppImage", package.string());
  server.publish("/downloads/big.AppImage", big.string());
  const std::string url = server.url() + "/downloads/package.AppImage";
  const std::string big_url = server.url() + "/downloads/big.AppImage";
  const fs::path curl_out = dir / "curl.out";

  std::printf(
      "package: %zu MiB (and %zu MiB for the memory figure), loopback HTTPS from tools/cloud_server\n"
      "%d rounds of `curl -o` then ours, back to back; \"x curl\" is the median of the rounds' ratios,\n"
      "\"best/best\" the best of ours over the best curl of the same rounds; CPU is user+system time,\n"
      "medians; peak growth is VmHWM minus VmRSS before the download, the largest of the rounds\n\n",
      mib, big_mib, rounds);
  std::printf("%-4s %-40s %8s %7s %7s %9s %6s %7s %7s\n", "alg", "what", "best s", "MB/s", "x curl",
              "best/best", "cpu s", "server", "growth");

  std::vector<Sample> all_curl;
  const auto row = [&](const char* alg, const std::string& what, const Paired& p, bool speed) {
    std::printf("%-4s %-40s %8.3f %7s %7.2f %9.2f %6.3f %7.3f %7.1f\n", alg, what.c_str(), p.best_ours(),
                speed ? std::to_string(static_cast<int>(megabytes / p.best_ours())).c_str() : "", p.median_ratio(),
                p.best_ours() / p.best_curl(), Paired::median_of(p.ours, &Sample::cpu),
                Paired::median_of(p.ours, &Sample::server_cpu), p.growth());
  };
  const auto paired = [&](const std::string& mode, const fs::path& signature, const fs::path& release) {
    Paired p;
    for (int i = 0; i < rounds; ++i) {
      p.curl.push_back(curl_once(server.ca_file(), url, curl_out));
      p.ours.push_back(ours_once(mode, url, signature, pub, target, release, size));
    }
    all_curl.insert(all_curl.end(), p.curl.begin(), p.curl.end());
    return p;
  };

  for (bool legacy : {false, true}) {
    const char* alg = legacy ? "Ed" : "ED";
    const fs::path signature = sign(package, legacy);
    const fs::path big_signature = sign(big, legacy);
    std::vector<double> minisign;
    for (int i = 0; i < 3; ++i) {
      Run r =
          run({"minisign", "-V", "-q", "-p", pub.string(), "-m", package.string(), "-x", signature.string()});
      if (r.status != 0) return 1;
      minisign.push_back(r.seconds);
    }
    const double minisign_best = *std::min_element(minisign.begin(), minisign.end());
    std::printf("%-4s %-40s %8.3f %7d %7s %9s %6s %7s %7s\n", alg, "minisign -V (file in the page cache)",
                minisign_best, static_cast<int>(megabytes / minisign_best), "-", "-", "-", "-", "-");
    for (const char* mode : {"memory", "beside"}) {
      const Paired p = paired(mode, signature, {});
      row(alg,
          std::string("download+verify, ") +
              (std::string(mode) == "memory" ? "sealed memory file" : "file beside AppImage"),
          p, true);
      const Sample g = ours_once(mode, big_url, big_signature, pub, target, {}, big_mib << 20);
      std::printf("%-4s %-40s %8s %7s %7s %9s %6s %7s %7.1f\n", alg,
                  ("  same, " + std::to_string(big_mib) + " MiB").c_str(), "", "", "", "", "", "", g.growth_mib);
    }
    row(alg, "update to new release running (AppImage)", paired("restart", signature, "/bin/true"), false);
  }
  std::printf("%-4s %-40s %8.3f %7d %7.2f %9s %6.3f %7.3f %7s\n", "-", "curl -o (download only), all rounds",
              Paired::best(all_curl), static_cast<int>(megabytes / Paired::best(all_curl)), 1.0, "-",
              Paired::median_of(all_curl, &Sample::cpu), Paired::median_of(all_curl, &Sample::server_cpu), "-");
  fs::remove_all(dir);
  return 0;
}
