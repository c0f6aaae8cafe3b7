// The shared low-level pieces: UTF-8 checked and lossy, owned descriptors,
// the OS's and GLib's error wording, the log's lines.
#include "util/glib_error.h"
#include "util/log.h"
#include "util/main_thread.h"
#include "util/os_error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>
#include <vector>

namespace pelmor {
namespace {

TEST(Utf8, lossy_replaces_each_maximal_invalid_subpart_once) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/home/zoé/Sync", "/home/zoé/Sync"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},  // cut short at the end
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                                     // one replacement for E2 82
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // The check and the lossy reading hold one rule.
    EXPECT_EQ(is_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(GlibError, text_is_the_message_or_unknown_error_when_there_is_none) {
  EXPECT_EQ(take_error_text(nullptr), "unknown error");
  EXPECT_EQ(take_error_text(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file")), "No such file");
  // A peer's D-Bus error keeps its name: the wording a user reports.
  GError* remote = g_dbus_error_new_for_dbus_error("org.example.Error.Busy", "busy now");
  EXPECT_EQ(take_error_text(remote), "GDBus.Error:org.example.Error.Busy: busy now");
}

// The test build checks the main-thread rule: an entry for the main thread
// called from another ends the program, naming it.
TEST(MainThread, an_entry_for_the_main_thread_ends_the_program_when_called_from_another) {
  assert_main_thread();  // the test's own thread is the process's first
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { assert_main_thread(); }).join(), "is for the main thread only");
}

// Lines said at once from several threads come out whole, each with its
// subsystem's prefix.
TEST(Log, lines_of_several_threads_never_interleave) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  UniqueFd saved_stderr(::dup(STDERR_FILENO));
  ASSERT_EQ(::dup2(write_end.get(), STDERR_FILENO), STDERR_FILENO);
  // Under PIPE_BUF, where the pipe keeps one write(2) whole.
  const std::string long_text(3000, 'x');
  std::string out;
  std::jthread reader([&out, fd = read_end.get()] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  });
  {
    std::vector<std::jthread> threads;
    for (const char* subsystem : {"tray", "window", "heartbeat"}) {
      threads.emplace_back([subsystem, &long_text] {
        const Log log{subsystem};
        for (int i = 0; i < 20; ++i) log.say(long_text);
      });
    }
  }
  ::dup2(saved_stderr.get(), STDERR_FILENO);
  write_end.reset();
  reader.join();
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line == "[pelmor-connect] tray: " + long_text || line == "[pelmor-connect] window: " + long_text ||
                line == "[pelmor-connect] heartbeat: " + long_text)
        << line.substr(0, 80);
  }
  EXPECT_EQ(count, 60);
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, closes_on_destruction_and_reset_but_not_after_release) {
  int raw = -1;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = fd.get();
    ASSERT_TRUE(fd);
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd moved_from(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = moved_from.get();
  UniqueFd owner = std::move(moved_from);
  EXPECT_FALSE(moved_from);
  EXPECT_EQ(owner.get(), raw);
  owner.reset();
  EXPECT_FALSE(is_open(raw));

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = kept.release();
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(OsError, reads_like_the_system_with_its_number) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelmor
