// Download and verification of a 100 MB package from the loopback test cloud,
// "ED" (prehashed) and "Ed" signatures: throughput and peak memory, beside
// `minisign -V` on the same file. Prints figures; not a test.
//
//   bench_update [size in MiB]
//
// Each measured download runs in a fresh process of this program, so its
// peak resident size is its own.
#include "update/minisign.h"
#include "update/updater.h"

#include "cloud_server_fixture.h"
#include "run_sync.h"

#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
};

// Runs argv with output to /dev/null; wall time and the child's peak RSS.
Run run(const std::vector<std::string>& argv, bool quiet = true) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds, usage.ru_maxrss};
}

// One download and verification in this process; prints "seconds peak_kib baseline_kib".
int measure_one(const std::string& url, const std::string& signature_file, const std::string& key_file) {
  pelmor::Runtime runtime(3);
  pelmor::AvailableUpdate update;
  update.url = url;
  update.signature = base64(read_file(signature_file));
  update.public_key = base64(read_file(key_file));
  const long baseline = status_kib("VmRSS:");
  const auto start = clock_type::now();
  auto bytes = pelmor::testing::run_sync(runtime, pelmor::update::download(runtime, update, {}, {}));
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  if (!bytes) {
    std::fprintf(stderr, "download failed: %s\n", bytes.error().c_str());
    return 1;
  }
  // The verification alone, on the bytes already held.
  const auto verify_start = clock_type::now();
  auto again = pelmor::update::verify_package(*bytes, update.signature, update.public_key);
  const double verify_seconds = std::chrono::duration<double>(clock_type::now() - verify_start).count();
  if (!again) return 1;
  std::printf("%f %f %ld %ld %zu\n", seconds, verify_seconds, status_kib("VmHWM:"), baseline, bytes->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--one") return measure_one(argv[2], argv[3], argv[4]);
  if (sodium_init() < 0) return 1;
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 100;
  const std::size_t size = mib << 20;
  const double megabytes = static_cast<double>(size) / 1e6;

  char pattern[] = "/tmp/pelmor-update-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const fs::path package = dir / "package.AppImage";
  {
    std::string bytes(size, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    std::ofstream(package, std::ios::binary) << bytes;
  }
  const fs::path secret = fs::path(PELMOR_UPDATE_TEST_DIR) / "dev_key.sec";
  const fs::path pub = fs::path(PELMOR_UPDATE_TEST_DIR) / "dev_key.pub";

  pelmor::testing::CloudServer server;
  setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  server.publish("/downloads/package.AppImage", package.string());
  const std::string url = server.url() + "/downloads/package.AppImage";

  std::printf("package: %zu MiB, loopback HTTPS from tools/cloud_server\n\n", mib);
  std::printf("%-4s %-28s %10s %10s %12s %14s\n", "alg", "what", "seconds", "MB/s", "peak RSS MB",
              "peak-base MB");
  for (bool legacy : {false, true}) {
    const char* alg = legacy ? "Ed" : "ED";
    const fs::path signature = dir / (legacy ? "legacy.minisig" : "hashed.minisig");
    std::vector<std::string> sign = {
        "minisign", "-S", "-s", secret.string(), "-m", package.string(), "-x", signature.string()};
    if (legacy) sign.push_back("-l");
    if (run(sign).status != 0) return 1;

    // minisign's own verification of the file on disk (in the page cache).
    Run minisign_run{};
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      minisign_run =
          run({"minisign", "-V", "-q", "-p", pub.string(), "-m", package.string(), "-x", signature.string()});
      if (minisign_run.status != 0) return 1;
      best = std::min(best, minisign_run.seconds);
    }
    std::printf("%-4s %-28s %10.3f %10.1f %12.1f %14s\n", alg, "minisign -V (best of 3)", best,
                megabytes / best, static_cast<double>(minisign_run.max_rss_kib) / 1024.0, "-");

    // Ours, in a fresh process each time: download + verification.
    double best_total = 1e9, verify_only = 0;
    long peak = 0, base = 0;
    for (int i = 0; i < 3; ++i) {
      std::string out_file = (dir / "one.txt").string();
      const std::string self = fs::read_symlink("/proc/self/exe").string();
      const std::string command = "'" + self + "' --one '" + url + "' '" + signature.string() + "' '" +
                                  pub.string() + "' > '" + out_file + "'";
      if (run({"/bin/sh", "-c", command}, false).status != 0) return 1;
      double total = 0, verify = 0;
      std::size_t got = 0;
      std::sscanf(read_file(out_file).c_str(), "%lf %lf %ld %ld %zu", &total, &verify, &peak, &base, &got);
      if (got != size) return 1;
      if (total < best_total) {
        best_total = total;
        verify_only = verify;
      }
    }
    std::printf("%-4s %-28s %10.3f %10.1f %12.1f %14.1f\n", alg, "download+verify (best of 3)", best_total,
                megabytes / best_total, static_cast<double>(peak) / 1024.0,
                static_cast<double>(peak - base) / 1024.0);
    std::printf("%-4s %-28s %10.3f %10.1f %12s %14s\n", alg, "  of which verification", verify_only,
                megabytes / verify_only, "", "");
    std::printf("%-4s ratio to minisign -V: %.2f (download+verify), %.2f (verification alone)\n\n", alg,
                best / best_total, best / verify_only);
  }
  fs::remove_all(dir);
  return 0;
}
