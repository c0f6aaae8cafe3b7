#include "update/install.h"

#include "util/child_process.h"
#include "util/os_error.h"
#include "util/program_file.h"
#include "util/user_dirs.h"
#include "util/utf8.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> os_fail(int error_number) { return fail(os_error_text(error_number)); }

// A directory removed with everything in it when this goes.
class ScratchDir {
 public:
  ScratchDir() = default;
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Where scratch directories may go, in order: the system's temporary
// directory, the user's cache directory, then `last`.
std::vector<fs::path> scratch_places(const fs::path& last) {
  std::vector<fs::path> places;
  std::error_code ec;
  if (auto temp = fs::temp_directory_path(ec); !ec) places.push_back(temp);
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    places.emplace_back(cache);
  } else if (auto home = home_directory()) {
    places.push_back(fs::path(*home) / ".cache");
  }
  if (!last.empty()) places.push_back(last);
  return places;
}

std::optional<ScratchDir> make_scratch(const fs::path& place, std::string_view prefix) {
  std::string pattern = (place / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return ScratchDir(pattern);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return os_fail(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // A full disk may only show when the file is closed.
  if (::close(fd.release()) != 0) return os_fail(errno);
  return {};
}

// --- outside programs

// Starts `argv` (found on PATH) with the given descriptors as its standard
// streams; -1 keeps the agent's own.
Result<pid_t> spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  return start_program(argv, /*search_path=*/true, in, out, err);
}

// The exit status; a signal counts as a failure (-1).
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<int> run(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, -1, -1, -1);
  if (!pid) return fail(pid.error());
  return wait_exit(*pid);
}

// Reads `fd` to its end into `out`.
void read_to_end(int fd, std::string& out) {
  char buffer[4096];
  out.reserve(sizeof buffer);  // a password fits without the text moving
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  sodium_memzero(buffer, sizeof buffer);
}

struct Captured {
  int status;
  std::string out;
};

Result<Captured> run_capturing_output(const std::vector<std::string>& argv) {
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto pid = spawn(argv, -1, out->write.get(), -1);
  if (!pid) return fail(pid.error());
  out->write.reset();
  Captured captured{0, {}};
  read_to_end(out->read.get(), captured.out);
  captured.status = wait_exit(*pid);
  return captured;
}

// Writes to a pipe whose reader may be gone without the process receiving
// SIGPIPE: the signal is blocked on this thread and a pending one taken.
Status write_to_child(int fd, std::string_view bytes) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  auto written = write_all(fd, bytes);
  if (!written) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

// Runs argv with pipes for all three streams, `input` written to its
// standard input and closed, its output read and dropped.
Result<int> run_with_input(const std::vector<std::string>& argv, std::string_view input) {
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());
  auto pid = spawn(argv, in->read.get(), out->write.get(), err->write.get());
  if (!pid) return fail(pid.error());
  in->read.reset();
  out->write.reset();
  err->write.reset();
  auto written = write_to_child(in->write.get(), input);
  in->write.reset();
  // Drained to the end, so a talkative tool never stalls on a full pipe.
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  int open_streams = 2;
  char buffer[4096];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& entry : fds) {
      if (entry.fd < 0 || entry.revents == 0) continue;
      const ssize_t n = ::read(entry.fd, buffer, sizeof buffer);
      if (n <= 0 && !(n < 0 && errno == EINTR)) {
        entry.fd = -1;
        --open_streams;
      }
    }
  }
  const int status = wait_exit(*pid);
  if (!written) return fail(written.error());
  return status;
}

// The user's password from zenity, else kdialog; nothing when neither gave
// one. Kept in memory only until the caller wipes it.
std::optional<std::string> ask_password() {
  const std::vector<std::vector<std::string>> dialogs = {
      {"zenity", "--password", "--title=Authentication Required",
       "--text=Enter your password to install the update:"},
      {"kdialog", "--password", "Enter your password to install the update:"},
  };
  for (const auto& dialog : dialogs) {
    auto answer = run_capturing_output(dialog);
    if (!answer) continue;
    if (answer->status != 0) {
      sodium_memzero(answer->out.data(), answer->out.size());
      continue;
    }
    std::string text = utf8_lossy(answer->out);
    sodium_memzero(answer->out.data(), answer->out.size());
    const size_t first = text.find_first_not_of(" \t\n\r\f\v");
    const size_t last = text.find_last_not_of(" \t\n\r\f\v");
    // Room for the line feed sudo needs, so the buffer never moves (and
    // leaves no copy behind) before it is wiped.
    std::string password;
    password.reserve(text.size() + 1);
    if (first != std::string::npos) password.assign(text, first, last - first + 1);
    sodium_memzero(text.data(), text.size());
    return password;
  }
  return std::nullopt;
}

Status package_procedure(std::string_view bytes, const std::string& tool, const std::string& option,
                         const std::string& extension) {
  std::optional<ScratchDir> scratch;
  fs::path package;
  for (const auto& place : scratch_places(program_file().parent_path())) {
    auto made = make_scratch(place, "pelmor-update-" + extension + "-");
    if (!made) continue;
    package = made->path() / ("package." + extension);
    if (write_file(package, bytes, 0644)) {
      scratch.emplace(std::move(*made));
      break;
    }
  }
  if (!scratch) return fail(std::string(no_temp_dir));
  const std::string path = package.string();

  if (auto consent = run({"pkexec", tool, option, path}); consent && *consent == 0) return {};

  if (auto password = ask_password()) {
    password->push_back('\n');
    auto status = run_with_input({"sudo", "-S", tool, option, path}, *password);
    sodium_memzero(password->data(), password->size());
    if (!status) return fail(status.error());
    if (*status == 0) return {};
  }
  auto status = run({"sudo", tool, option, path});
  if (!status) return fail(status.error());
  if (*status != 0) return fail(std::string(install_failed));
  return {};
}

// --- AppImage

// The first regular member named *.AppImage unpacked to `target` with its
// rwx bits; false when there is none.
Result<bool> unpack_appimage(std::string_view bytes, const fs::path& target) {
  struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(archive_error_string(a) ? archive_error_string(a) : "unreadable archive");
  }
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    // Links and special files never count, whatever their name.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || fs::path(name).extension() != ".AppImage") continue;
    const mode_t mode = archive_entry_perm(entry) & 0777;
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return os_fail(errno);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      if (::lseek(fd.get(), offset, SEEK_SET) < 0) return os_fail(errno);
      if (auto written = write_all(fd.get(), {static_cast<const char*>(block), size}); !written) {
        return fail(written.error());
      }
    }
    if (rc != ARCHIVE_EOF)
      return fail(archive_error_string(a) ? archive_error_string(a) : "unreadable archive");
    if (::ftruncate(fd.get(), archive_entry_size(entry)) != 0) return os_fail(errno);
    if (::fchmod(fd.get(), mode) != 0) return os_fail(errno);
    return true;
  }
  if (rc != ARCHIVE_EOF)
    return fail(archive_error_string(a) ? archive_error_string(a) : "unreadable archive");
  return false;
}

Status appimage_procedure(std::string_view bytes, const fs::path& target) {
  struct stat target_stat{};
  if (::stat(target.c_str(), &target_stat) != 0) return os_fail(errno);

  // A rename only works within one file system.
  std::optional<ScratchDir> scratch;
  for (const auto& place : scratch_places(target.parent_path())) {
    auto made = make_scratch(place, ".pelmor-update-");
    if (!made) continue;
    struct stat place_stat{};
    if (::stat(made->path().c_str(), &place_stat) == 0 && place_stat.st_dev == target_stat.st_dev) {
      scratch.emplace(std::move(*made));
      break;
    }
  }
  if (!scratch) return fail(std::string(not_same_mount));
  if (::chmod(scratch->path().c_str(), 0700) != 0) return os_fail(errno);

  const fs::path saved = scratch->path() / "current_app.AppImage";
  if (::rename(target.c_str(), saved.c_str()) != 0) return os_fail(errno);
  const mode_t bits = target_stat.st_mode & 07777;
  const auto put_back = [&](std::string error) {
    (void)::rename(saved.c_str(), target.c_str());
    return fail(std::move(error));
  };

  const bool gzip = bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
                    static_cast<unsigned char>(bytes[1]) == 0x8B &&
                    static_cast<unsigned char>(bytes[2]) == 0x08;
  if (gzip) {
    auto unpacked = unpack_appimage(bytes, target);
    if (!unpacked) return put_back(unpacked.error());
    if (!*unpacked) return put_back(std::string(no_appimage_in_archive));
  } else {
    if (auto written = write_file(target, bytes, 0700); !written) return put_back(written.error());
    if (::chmod(target.c_str(), bits) != 0) return put_back(os_error_text(errno));
  }
  return {};
}

}  // namespace

Status install(std::string_view bytes, std::string_view package_kind, const fs::path& appimage) {
  if (package_kind == "deb") {
    constexpr std::string_view deb_magic = "!<arch>\ndebian-binary";
    if (!bytes.starts_with(deb_magic)) return fail(std::string(invalid_format));
    return package_procedure(bytes, "dpkg", "-i", "deb");
  }
  if (package_kind == "rpm") {
    constexpr std::string_view rpm_magic = "\xED\xAB\xEE\xDB";
    if (bytes.size() < 97 || !bytes.starts_with(rpm_magic)) return fail(std::string(invalid_format));
    return package_procedure(bytes, "rpm", "-U", "rpm");
  }
  return appimage_procedure(bytes, appimage);
}

}  // namespace pelmor::update
