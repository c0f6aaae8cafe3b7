// Which folders may be synchronised, on a real file tree under a temporary home.
#include "commands/command_bodies.h"

#include "scoped_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using pelmor::commands::reject_reason;

namespace {

// Gives each test a fresh tree and points HOME at its `home` folder, so the home rule is judged
// against a directory the test controls.
class RejectReason : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelmor-reject-" + std::to_string(::getpid()));
    // The name holds just the process id, so tests in one process reuse it; leftovers must go
    // before the tree is built.
    fs::remove_all(root_);
    home_ = (root_ / "home").string();
    fs::create_directories(home_ + "/Sync");
    fs::create_directories(home_ + "/repo/.git/objects");
    // Differs from the real one by case alone, to show that the name is compared exactly.
    fs::create_directories(home_ + "/repo/.GIT");
    fs::create_directories(home_ + "/notes.git");
    std::ofstream(home_ + "/file.txt") << "x";
    std::ofstream(home_ + "/plain.git") << "x";
    // Both links sit outside the home and lead into it, so a check that resolved links would give
    // other results.
    fs::create_directory_symlink(home_, root_ / "home-link");
    fs::create_directory_symlink(home_ + "/Sync", root_ / "sync-link");
    env_.set("HOME", home_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::string home_;
  pelmor::testing::ScopedEnv env_;
};

TEST_F(RejectReason, each_path_gets_the_first_rule_that_applies) {
  struct Case {
    std::string path;
    // Empty means the folder is accepted.
    std::optional<std::string_view> reason;
  };
  const std::string link = (root_ / "home-link").string();
  // Doubled slashes, a trailing slash and "." do not hide the home. The git rule looks at the last
  // component alone: `.git` is refused, `.git/objects` is accepted. The explicit lengths keep the
  // NUL in the string: "/repo/.git" is 10 characters, so 11 includes it, and "/Sync", the NUL and
  // "x" make 7.
  const Case cases[] = {
      {home_ + "/file.txt", "not_a_directory"},
      {home_ + "/nothing", "not_a_directory"},
      {home_ + "/plain.git", "not_a_directory"},  // a file, whatever its name
      {"", "not_a_directory"},
      {home_ + "/file.txt/", "not_a_directory"},
      {home_, "home_root_not_allowed"},
      {home_ + "/", "home_root_not_allowed"},
      {home_ + "//", "home_root_not_allowed"},
      {root_.string() + "//home/./", "home_root_not_allowed"},
      {home_ + "/.", "home_root_not_allowed"},
      // ".." and links are taken as written: these only lead to the home.
      {home_ + "/Sync/..", std::nullopt},
      {link, std::nullopt},
      {link + "/", std::nullopt},
      {home_ + "/repo/.git", "git_folder_not_allowed"},
      {home_ + "/repo/.git/", "git_folder_not_allowed"},
      {home_ + "/repo/.git/objects", std::nullopt},
      {home_ + "/repo", std::nullopt},
      {home_ + "/repo/.GIT", std::nullopt},
      {home_ + "/notes.git", std::nullopt},
      {home_ + "/Sync", std::nullopt},
      {(root_ / "sync-link").string(), std::nullopt},
      {root_.string(), std::nullopt},  // above the home is no home
      // The system reads a path only up to a NUL; no directory has one.
      {home_ + std::string("/repo/.git\0", 11), "not_a_directory"},
      {home_ + std::string("/Sync\0x", 7), "not_a_directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reject_reason(c.path), c.reason) << c.path;
  }
}

TEST_F(RejectReason, home_comes_from_the_environment_first) {
  // With HOME moved one level down, Sync becomes the refused home and the former home is an
  // ordinary folder above it.
  env_.set("HOME", home_ + "/Sync");
  EXPECT_EQ(reject_reason(home_ + "/Sync"), "home_root_not_allowed");
  EXPECT_EQ(reject_reason(home_), std::nullopt);
}

}  // namespace
