// A downloaded package on its way to installation, written piece by piece
// where the installation needs it:
// - for deb and rpm, a sealed memory file: once sealed, no process (the
//   agent's, or another of the same user going through /proc) can change,
//   grow or shrink it, so the bytes verified after sealing are the bytes that
//   root reads when the package tool is given this file as its standard input;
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

  // Appends `piece`. Fails with the system's text (a full disk, say).
  Status append(std::string_view piece);
  // No more pieces: a memory file is sealed against every change for good,
  // a scratch file is flushed to the disk.
  Status finish();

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
};

// Verifies the finished package against its signature, reading it back in
// pieces of 1 MiB.
class PackageVerifier;
Status verify_file(PackageVerifier& verifier, const Package& package);

}  // namespace pelmor::update
