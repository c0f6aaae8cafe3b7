#include "update/package.h"

#include "update/minisign.h"
#include "util/os_error.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> os_fail(int error_number) { return fail(os_error_text(error_number)); }

}  // namespace

Result<Package> Package::in_memory() {
  UniqueFd fd(::memfd_create("pelmor-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return os_fail(errno);
  return Package(std::move(fd), {});
}

Result<Package> Package::beside(const fs::path& target) {
  // A leading dot keeps it out of sight; mkostemp creates it with O_EXCL.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return os_fail(errno);
  return Package(std::move(fd), pattern);
}

Package::Package(Package&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      size_(other.size_),
      map_(std::exchange(other.map_, nullptr)),
      capacity_(other.capacity_),
      populated_(other.populated_),
      released_(other.released_) {}

Package::~Package() {
  if (map_ != nullptr) ::munmap(map_, capacity_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status Package::reserve(std::uint64_t size) {
  if (!in_memory_file() || size_ != 0 || map_ != nullptr) return os_fail(EINVAL);
  if (size == 0) return {};
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return os_fail(errno);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (map == MAP_FAILED) return os_fail(errno);
  map_ = static_cast<char*>(map);
  capacity_ = size;
  // From here on only this mapping writes: write(2), new writable mappings,
  // truncation and holes are refused to every descriptor of the file.
  if (::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_GROW | F_SEAL_SHRINK) != 0) {
    return os_fail(errno);
  }
  return {};
}

Status Package::append(std::string_view piece) {
  if (map_ != nullptr) {
    if (piece.size() > capacity_ - size_) return os_fail(EFBIG);
    constexpr std::uint64_t window = std::uint64_t{8} << 20;
    while (size_ + piece.size() > populated_) {
      // One call maps the next window instead of a fault per page.
      const std::uint64_t length = std::min(window, capacity_ - populated_);
      ::madvise(map_ + populated_, length, MADV_POPULATE_WRITE);
      populated_ += length;
    }
    std::memcpy(map_ + size_, piece.data(), piece.size());
    size_ += piece.size();
    if (size_ - released_ >= window) {
      // The bytes stay in the file; only this process's pages go.
      ::madvise(map_ + released_, window, MADV_DONTNEED);
      released_ += window;
    }
    return {};
  }
  while (!piece.empty()) {
    const ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    piece.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status Package::finish() {
  if (map_ != nullptr) {
    if (size_ != capacity_) return os_fail(EIO);  // fewer bytes than announced
    ::munmap(std::exchange(map_, nullptr), capacity_);
  }
  if (in_memory_file()) {
    if (::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
      return os_fail(errno);
    }
    // A tool that reads its standard input as it is starts at the beginning.
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return os_fail(errno);
    return {};
  }
  return {};
}

Result<std::string> Package::head(std::size_t count) const {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd_.get(), out.data() + got, count - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Status digest_range(PackageVerifier& verifier, int fd, std::uint64_t from, std::uint64_t to,
                    std::vector<char>& block) {
  // A file sealed against shrinking is read where it lies, through a
  // read-only mapping, without a copy; any other could be cut short by its
  // owner meanwhile, and a mapping past its end would fault, so it is read
  // into `block`.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals >= 0 && (seals & F_SEAL_SHRINK) != 0) {
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Mapped pages count in the agent's resident size until unmapped.
    constexpr std::uint64_t window = std::uint64_t{2} << 20;
    while (from < to) {
      const std::uint64_t start = from / page * page;
      const std::uint64_t length = std::min(window, to - start);
      // Private: kernels before 6.7 refuse a shared mapping of a write-sealed
      // memory file even read-only; unwritten, it reads the file's own pages.
      void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(start));
      if (map == MAP_FAILED) return os_fail(errno);
      verifier.update({static_cast<const char*>(map) + (from - start), static_cast<std::size_t>(start + length - from)});
      ::munmap(map, length);
      from = start + length;
    }
    return {};
  }
  while (from < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to - from));
    const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(from));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return os_fail(EIO);  // shorter than written: cannot happen to a sealed file
    verifier.update({block.data(), static_cast<std::size_t>(n)});
    from += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status verify_file(PackageVerifier& verifier, const Package& package) {
  std::vector<char> block(std::size_t{1} << 20);
  if (auto read = digest_range(verifier, package.fd(), 0, package.size(), block); !read) return read;
  return verifier.finish();
}

}  // namespace pelmor::update
