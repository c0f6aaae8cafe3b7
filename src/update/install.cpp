#include "update/install.h"

#include "util/child_process.h"
#include "util/os_error.h"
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

// --- outside programs

// Starts `argv` (argv[0] an absolute path) with the given descriptors as its
// standard streams; -1 keeps the agent's own.
Result<pid_t> spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  return start_program(argv, /*search_path=*/false, in, out, err);
}

// The exit status; a signal counts as a failure (-1).
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `in` becomes its standard input (-1: the agent's own).
Result<int> run(const std::vector<std::string>& argv, int in = -1) {
  auto pid = spawn(argv, in, -1, -1);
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

// Runs argv with a pipe as standard input, `input` written to it and
// closed, `out` as standard output and a pipe as standard error, read and
// dropped.
Result<int> run_with_input(const std::vector<std::string>& argv, std::string_view input, int out) {
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());
  auto pid = spawn(argv, in->read.get(), out, err->write.get());
  if (!pid) return fail(pid.error());
  in->read.reset();
  err->write.reset();
  auto written = write_to_child(in->write.get(), input);
  in->write.reset();
  // Drained to the end, so a talkative tool never stalls on a full pipe.
  pollfd fds[1] = {{err->read.get(), POLLIN, 0}};
  int open_streams = 1;
  char buffer[4096];
  while (open_streams > 0) {
    if (::poll(fds, 1, -1) < 0) {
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
std::optional<std::string> ask_password(const fs::path& programs) {
  const std::vector<std::vector<std::string>> dialogs = {
      {(programs / "zenity").string(), "--password", "--title=Authentication Required",
       "--text=Enter your password to install the update:"},
      {(programs / "kdialog").string(), "--password", "Enter your password to install the update:"},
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

// The tool reads the package as /dev/stdin, which reopens the sealed memory
// file: its own standard input is the only descriptor that pkexec and sudo
// pass on to it.
Status package_procedure(const Package& package, const fs::path& programs, const std::string& tool,
                         const std::string& option) {
  const std::string tool_path = (programs / tool).string();
  const std::string pkexec = (programs / "pkexec").string();
  const std::string sudo = (programs / "sudo").string();
  const std::string package_path = "/dev/stdin";

  if (auto consent = run({pkexec, tool_path, option, package_path}, package.fd()); consent && *consent == 0) {
    return {};
  }

  if (auto password = ask_password(programs)) {
    password->push_back('\n');
    // sudo -S takes the password from its standard input, so the package
    // comes in as its standard output; the shell, already root, makes it
    // the tool's standard input and sends the tool's output to the error
    // stream before the tool starts.
    auto status = run_with_input({sudo, "-S", "/bin/sh", "-c", "exec \"$0\" \"$1\" /dev/stdin <&1 >&2",
                                  tool_path, option},
                                 *password, package.fd());
    sodium_memzero(password->data(), password->size());
    if (!status) return fail(status.error());
    if (*status == 0) return {};
  }
  auto status = run({sudo, tool_path, option, package_path}, package.fd());
  if (!status) return fail(status.error());
  if (*status != 0) return fail(std::string(install_failed));
  return {};
}

// --- AppImage

// The first regular member named *.AppImage of the archive in `from`,
// unpacked into `to`; its rwx bits, or nothing when there is none.
Result<std::optional<mode_t>> unpack_appimage(int from, int to) {
  struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  if (::lseek(from, 0, SEEK_SET) != 0) return os_fail(errno);
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  const auto archive_fail = [a] {
    return fail(archive_error_string(a) ? archive_error_string(a) : "unreadable archive");
  };
  if (archive_read_open_fd(a, from, 1 << 20) != ARCHIVE_OK) return archive_fail();
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    // Links and special files never count, whatever their name.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || fs::path(name).extension() != ".AppImage") continue;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((rc = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      if (::lseek(to, offset, SEEK_SET) < 0) return os_fail(errno);
      if (auto written = write_all(to, {static_cast<const char*>(block), size}); !written) {
        return fail(written.error());
      }
    }
    if (rc != ARCHIVE_EOF) return archive_fail();
    if (::ftruncate(to, archive_entry_size(entry)) != 0) return os_fail(errno);
    return std::optional<mode_t>(archive_entry_perm(entry) & 0777);
  }
  if (rc != ARCHIVE_EOF) return archive_fail();
  return std::optional<mode_t>();
}

// The verified file (or the AppImage unpacked from it into a second new
// file) gets its permission bits, reaches the disk and is renamed over the
// target in one step: a failure or a kill before the rename leaves the old
// file as it was, one after it leaves the new one whole.
Status appimage_procedure(Package package, const fs::path& target) {
  struct stat target_stat{};
  if (::stat(target.c_str(), &target_stat) != 0) return os_fail(errno);
  if (package.in_memory_file()) return os_fail(EINVAL);  // download() was not given the target

  auto head = package.head(3);
  if (!head) return fail(head.error());
  std::optional<Package> unpacked;
  if (*head == std::string_view("\x1F\x8B\x08", 3)) {
    auto made = Package::beside(target);
    if (!made) return fail(made.error());
    unpacked.emplace(std::move(*made));
    auto mode = unpack_appimage(package.fd(), unpacked->fd());
    if (!mode) return fail(mode.error());
    if (!*mode) return fail(std::string(no_appimage_in_archive));
    if (::fchmod(unpacked->fd(), **mode) != 0) return os_fail(errno);
    if (::fsync(unpacked->fd()) != 0) return os_fail(errno);
  } else {
    if (::fchmod(package.fd(), target_stat.st_mode & 07777) != 0) return os_fail(errno);
    if (::fsync(package.fd()) != 0) return os_fail(errno);
  }
  Package& installed = unpacked ? *unpacked : package;
  if (::rename(installed.path().c_str(), target.c_str()) != 0) return os_fail(errno);
  installed.keep();
  // The rename itself reaches the disk with the directory.
  if (UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  return {};
}

}  // namespace

Status install(Package package, std::string_view package_kind, const fs::path& appimage,
               const fs::path& programs) {
  if (package_kind == "deb" || package_kind == "rpm") {
    const bool deb = package_kind == "deb";
    auto head = package.head(deb ? 21 : 4);
    if (!head) return fail(head.error());
    const bool valid = deb ? *head == "!<arch>\ndebian-binary"
                           : package.size() >= 97 && *head == std::string_view("\xED\xAB\xEE\xDB", 4);
    if (!valid) return fail(std::string(invalid_format));
    // Only a sealed memory file keeps its bytes from every other process.
    const int seals = package.in_memory_file() ? ::fcntl(package.fd(), F_GET_SEALS) : 0;
    if (seals < 0 || (seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW)) !=
                         (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW)) {
      return os_fail(EINVAL);
    }
    return deb ? package_procedure(package, programs, "dpkg", "-i")
               : package_procedure(package, programs, "rpm", "-U");
  }
  return appimage_procedure(std::move(package), appimage);
}

}  // namespace pelmor::update
