// The shared low-level pieces: lossy UTF-8, owned descriptors, the OS's
// error wording.
#include "util/os_error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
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
