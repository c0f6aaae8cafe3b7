// A downloaded package on its way to installation, written piece by piece
// where the installation needs it:
// - for deb and rpm, a sealed memory file: once fully sealed, no process
//   (the agent's, or another of the same user going through /proc) can
//   change, grow or shrink it, so the bytes verified are the bytes that root
//   reads when the package tool is given this file as its standard input.
//   The file exists, and can be opened through /proc/<agent>/fd, before any
//   seal: a writable mapping taken in that instant outlives every seal but
//   the full write seal, which only succeeds once every writable mapping is
//   gone. So it is verified only after that seal, from what it holds then.
//   With its length known in advance it is filled through the agent's own
//   mapping (sealed against other writes meanwhile), else with write(2);
// - for an AppImage, a new file beside the installed one (same directory,
//   hence the same file system), later renamed over it.
//
// Threads: one owner at a time; no locks.
#pragma once

#include "util/result.h"
#include "util/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::update {

class Package {
 public:
  // An empty memory file that allows sealing.
  static Result<Package> in_memory();
  // An empty file (0600, created exclusively under a fresh name) in the
  // directory of `target`; removed when the Package goes unless installed.
  static Result<Package> beside(const std::filesystem::path& target);

  // No file: what a coroutine's result holds before it is set.
  Package() = default;
  Package(Package&& other) noexcept;
  Package& operator=(Package&&) = delete;
  ~Package();

  // A memory file that will hold exactly `size` bytes, before the first
  // piece: it is given its size and a writable mapping of its own, then
  // sealed at once against new writes, growth and shrinking by anyone else
  // (a writable mapping taken before that seal still writes: the bytes
  // count only once finish() has sealed it for good).
  Status reserve(std::uint64_t size);
  // Appends `piece`. Fails with the system's text (a full disk, more than
  // reserved, say).
  Status append(std::string_view piece);
  // No more pieces: a memory file is sealed against every change for good
  // (failing if another process holds a writable mapping of it); a
  // reserved one must be full.
  Status finish();
  // True when what was appended is what the finished file holds, so it may
  // be verified as it goes in: a file beside the AppImage (owned by the user
  // anyway). A memory file is verified from what it holds once finished.
  bool written_unchanged() const { return !in_memory_file(); }

  bool in_memory_file() const { return path_.empty(); }
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  // The scratch file beside the target; empty for a memory file.
  const std::filesystem::path& path() const { return path_; }
  // Up to `count` bytes from the start.
  Result<std::string> head(std::size_t count) const;
  // The scratch file now lives on under another name: not removed.
  void keep() { path_.clear(); }

 private:
  Package(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  // The reserved memory file's own writable mapping (capacity_ bytes), the
  // only way into it once sealed; pages up to released_ are handed back so
  // the agent's resident size stays small.
  char* map_ = nullptr;
  std::uint64_t capacity_ = 0;
  std::uint64_t populated_ = 0;  // mapped in ahead of the pieces, a window at a time
  std::uint64_t released_ = 0;
};

// Verifies the finished package against its signature, reading it back in
// pieces of 1 MiB.
class PackageVerifier;
Status verify_file(PackageVerifier& verifier, const Package& package);

// Hands the verifier the bytes of `fd` from `from` to `to`: mapped where
// they lie when the file is sealed against shrinking, else read back in
// pieces the size of `block`.
Status digest_range(PackageVerifier& verifier, int fd, std::uint64_t from, std::uint64_t to,
                    std::vector<char>& block);

}  // namespace pelmor::update
