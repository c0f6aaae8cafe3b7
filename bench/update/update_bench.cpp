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
//   bench_update [size in MiB] [larger size in MiB]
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
};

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
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds, usage.ru_maxrss, text};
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

struct Figures {
  double seconds = 1e9;
  double peak_mib = 0, growth_mib = 0;
};

// Best of `times` runs of measure_one in fresh processes.
Figures ours(const std::string& mode, const std::string& url, const fs::path& signature, const fs::path& pub,
             const fs::path& target, const fs::path& release, std::size_t size, int times) {
  Figures best;
  for (int i = 0; i < times; ++i) {
    if (!release.empty()) fs::copy_file(release, target, fs::copy_options::overwrite_existing);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    Run one = run({self, "--one", mode, url, signature.string(), pub.string(), target.string()});
    double seconds = 0;
    long peak = 0, base = 0;
    unsigned long long got = 0;
    if (one.status != 0 ||
        std::sscanf(one.out.c_str(), "%lf %ld %ld %llu", &seconds, &peak, &base, &got) != 4 || got != size) {
      throw std::runtime_error("our download failed");
    }
    if (seconds < best.seconds) best.seconds = seconds;
    best.peak_mib = std::max(best.peak_mib, static_cast<double>(peak) / 1024.0);
    best.growth_mib = std::max(best.growth_mib, static_cast<double>(peak - base) / 1024.0);
  }
  return best;
}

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

  std::printf(
      "package: %zu MiB (and %zu MiB for the memory figure), loopback HTTPS from tools/cloud_server\n", mib,
      big_mib);
  std::printf("best of 3 runs each; peak growth is VmHWM minus VmRSS before the download\n\n");

  // curl's download alone, to a file, from the same server; measured again
  // before each signature form, the best kept, since a shared machine's
  // load comes and goes.
  double curl_best = 1e9;
  const auto time_curl = [&] {
    for (int i = 0; i < 3; ++i) {
      Run r = run({"curl", "-s", "--cacert", server.ca_file(), "-o", (dir / "curl.out").string(), url});
      if (r.status != 0) throw std::runtime_error("curl failed");
      curl_best = std::min(curl_best, r.seconds);
    }
    fs::remove(dir / "curl.out");
  };
  time_curl();
  std::printf("%-4s %-40s %9s %9s %9s %12s\n", "alg", "what", "seconds", "MB/s", "x curl", "growth MiB");
  std::printf("%-4s %-40s %9.3f %9.1f %9.2f %12s\n", "-", "curl -o (download only)", curl_best,
              megabytes / curl_best, 1.0, "-");

  for (bool legacy : {false, true}) {
    const char* alg = legacy ? "Ed" : "ED";
    const fs::path signature = sign(package, legacy);
    const fs::path big_signature = sign(big, legacy);
    time_curl();
    double minisign_best = 1e9;
    for (int i = 0; i < 3; ++i) {
      Run r =
          run({"minisign", "-V", "-q", "-p", pub.string(), "-m", package.string(), "-x", signature.string()});
      if (r.status != 0) return 1;
      minisign_best = std::min(minisign_best, r.seconds);
    }
    std::printf("%-4s %-40s %9.3f %9.1f %9s %12s\n", alg, "minisign -V (file in the page cache)",
                minisign_best, megabytes / minisign_best, "-", "-");
    for (const char* mode : {"memory", "beside"}) {
      const Figures f = ours(mode, url, signature, pub, target, {}, size, 3);
      const Figures g = ours(mode, big_url, big_signature, pub, target, {}, big_mib << 20, 1);
      const std::string what =
          std::string("download+verify, ") +
          (std::string(mode) == "memory" ? "sealed memory file" : "file beside AppImage");
      std::printf("%-4s %-40s %9.3f %9.1f %9.2f %12.1f\n", alg, what.c_str(), f.seconds,
                  megabytes / f.seconds, f.seconds / curl_best, f.growth_mib);
      std::printf("%-4s %-40s %9s %9s %9s %12.1f\n", alg,
                  ("  same, " + std::to_string(big_mib) + " MiB").c_str(), "", "", "", g.growth_mib);
    }
    const Figures r = ours("restart", url, signature, pub, target, "/bin/true", size, 3);
    std::printf("%-4s %-40s %9.3f %9s %9.2f %12.1f\n", alg, "update to new release running (AppImage)",
                r.seconds, "", r.seconds / curl_best, r.growth_mib);
  }
  time_curl();
  std::printf(
      "\ncurl -o, best over the whole run: %.3f s (%.1f MB/s); each ratio above uses the best until then\n",
      curl_best, megabytes / curl_best);
  fs::remove_all(dir);
  return 0;
}
