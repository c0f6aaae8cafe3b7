// The two unprivileged parties of the swap test, both run as the test's
// own user:
//   swap_helper install PROGRAMS URL SIGNATURE_FILE KEY_FILE
//     the agent's side: downloads the deb package from URL (a loopback
//     HTTPS server), verifies it and installs it with the stand-ins in
//     PROGRAMS; exit 0 on success, else the error on standard error.
//   swap_helper attack EVIL_FILE SCRATCH_DIR WORK_DIR
//     another process of the same user: from the moment a stand-in says
//     that a dialog is open (WORK_DIR/dialog-open), it tries, pass after
//     pass, to put EVIL_FILE's bytes in the package's place: every file
//     named package.* under SCRATCH_DIR is replaced by a rename, and every
//     descriptor of the user's processes that reaches a memory file or a
//     file named package.* is opened through /proc, written and truncated. Each pass ends by raising the
//     count in WORK_DIR/rounds; each attempt is logged in WORK_DIR/attempts. Ends when WORK_DIR/stop appears.
//   swap_helper map EVIL_FILE SIZE WORK_DIR
//     another process of the same user, racing the download: maps the
//     agent's update memory file writable through /proc/<agent>/fd/N the
//     moment it appears (before any seal), waits until nine tenths of the
//     SIZE bytes are in (a digest taken as they arrive has passed the head
//     by then), writes EVIL_FILE's first 4 KiB over the head through that
//     mapping and lets go of it, so that a seal refused to a mapped file
//     is granted. Logs "mapped", "changed" (or why not) in WORK_DIR/attempts,
//     then raises WORK_DIR/rounds until WORK_DIR/stop appears.
#include "update/install.h"
#include "update/updater.h"

#include "run_sync.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& text) {
  const fs::path fresh = path.string() + ".tmp";
  std::ofstream(fresh, std::ios::binary | std::ios::trunc) << text;
  fs::rename(fresh, path);
}

int install(const fs::path& programs, const std::string& url, const fs::path& signature,
            const fs::path& key) {
  pelmor::Runtime runtime(2);
  pelmor::AvailableUpdate update;
  update.version = "99.0.0";
  update.url = url;
  update.signature = slurp(signature);
  update.public_key = slurp(key);
  auto package = pelmor::testing::run_sync(runtime, pelmor::update::download(runtime, update, {}, {}));
  if (!package) {
    std::cerr << "download: " << package.error() << "\n";
    return 1;
  }
  if (auto installed = pelmor::update::install(std::move(*package), "deb", {}, programs); !installed) {
    std::cerr << "install: " << installed.error() << "\n";
    return 1;
  }
  return 0;
}

int attack(const fs::path& evil_file, const fs::path& scratch, const fs::path& work) {
  const std::string evil = slurp(evil_file);
  std::ofstream attempts(work / "attempts", std::ios::app);
  while (!fs::exists(work / "dialog-open") && !fs::exists(work / "stop")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int round = 1; !fs::exists(work / "stop"); ++round) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(scratch, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->path().filename().string().starts_with("package.")) continue;
      const fs::path swap = it->path().string() + ".swap";
      std::ofstream(swap, std::ios::binary | std::ios::trunc) << evil;
      std::error_code renamed;
      fs::rename(swap, it->path(), renamed);
      attempts << "rename over " << it->path().string() << ": " << (renamed ? renamed.message() : "done")
               << "\n";
    }
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
      std::error_code fd_ec;
      for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        const std::string link = fs::read_symlink(fd.path(), link_ec).string();
        if (link_ec) continue;
        const bool memory_file = link.starts_with("/memfd:");
        if (!memory_file && !fs::path(link).filename().string().starts_with("package.")) continue;
        const int handle = ::open(fd.path().c_str(), O_RDWR | O_CLOEXEC);
        if (handle < 0) {
          attempts << "open " << fd.path().string() << " (" << link << "): " << std::strerror(errno) << "\n";
          continue;
        }
        const ssize_t written = ::pwrite(handle, evil.data(), evil.size(), 0);
        const int write_errno = errno;
        // The evil package is longer than the genuine one: this grows it.
        const int truncated = ::ftruncate(handle, static_cast<off_t>(evil.size()));
        const int truncate_errno = errno;
        attempts << "write " << fd.path().string() << " (" << link
                 << "): " << (written < 0 ? std::strerror(write_errno) : "done")
                 << ", resize: " << (truncated < 0 ? std::strerror(truncate_errno) : "done") << "\n";
        ::close(handle);
      }
    }
    attempts.flush();
    put(work / "rounds", std::to_string(round));
  }
  return 0;
}

// The first memory file of the update found among the user's processes,
// opened for writing through /proc; -1 when none is open now.
int open_update_memory_file(std::string& where) {
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string link = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !link.starts_with("/memfd:pelmor-update")) continue;
      const int handle = ::open(fd.path().c_str(), O_RDWR | O_CLOEXEC);
      if (handle >= 0) {
        where = fd.path().string();
        return handle;
      }
    }
  }
  return -1;
}

int map_attack(const fs::path& evil_file, std::size_t size, const fs::path& work) {
  const std::string evil = slurp(evil_file).substr(0, size);
  std::ofstream attempts(work / "attempts", std::ios::app);
  std::string where;
  int handle = -1;
  while (handle < 0 && !fs::exists(work / "stop")) handle = open_update_memory_file(where);
  if (handle >= 0) {
    // The file is still empty: a mapping past its end is allowed, and
    // becomes usable once the file is given its size.
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
    if (map == MAP_FAILED) {
      attempts << "map " << where << ": " << std::strerror(errno) << "\n";
    } else {
      attempts << "mapped " << where << "\n";
      attempts.flush();
      auto* bytes = static_cast<char*>(map);
      // Nine tenths in: the file has its size and the bytes there are written.
      const std::size_t mark = size / 10 * 9;
      const auto most_in = [&] {
        struct stat info {};
        if (::fstat(handle, &info) != 0 || static_cast<std::size_t>(info.st_size) < size) return false;
        for (std::size_t i = mark; i < mark + 64; ++i) {
          if (bytes[i] != 0) return true;
        }
        return false;
      };
      bool in = false;
      while (!(in = most_in()) && !fs::exists(work / "stop")) std::this_thread::yield();
      if (in) {
        std::memcpy(bytes, evil.data(), std::min<std::size_t>(evil.size(), 4096));
        attempts << "changed " << where << "\n";
      }
      ::munmap(map, size);
    }
    ::close(handle);
  }
  attempts.flush();
  for (int round = 1; !fs::exists(work / "stop"); ++round) {
    put(work / "rounds", std::to_string(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "install" && argc == 6) return install(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "attack" && argc == 5) return attack(argv[2], argv[3], argv[4]);
  if (mode == "map" && argc == 5) return map_attack(argv[2], std::stoul(argv[3]), argv[4]);
  std::cerr << "usage: swap_helper install PROGRAMS URL SIGNATURE_FILE KEY_FILE\n"
               "       swap_helper attack EVIL_FILE SCRATCH_DIR WORK_DIR\n"
               "       swap_helper map EVIL_FILE SIZE WORK_DIR\n";
  return 2;
}
