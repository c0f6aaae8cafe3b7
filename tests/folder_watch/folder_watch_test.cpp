#include "folder_watch/deletion_rule.h"
#include "folder_watch/folder_watch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pelmor::folder_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "folder-watch-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    outside = path.parent_path() / (path.filename().string() + "-outside");
    fs::create_directories(outside);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
    fs::remove_all(outside, ignored);
  }
  void file(const fs::path& relative) const {
    fs::create_directories((path / relative).parent_path());
    std::ofstream(path / relative) << "x";
  }
  fs::path path;
  fs::path outside;
};

// The sum of every read until nothing waits.
Changes settle(FolderWatch& watch) {
  Changes total;
  for (int round = 0; round < 3; ++round) {
    const Changes changes = watch.read();
    total.deleted += changes.deleted;
    total.created += changes.created;
    total.marker_gone = total.marker_gone || changes.marker_gone;
    total.folder_gone = total.folder_gone || changes.folder_gone;
    total.recounted = total.recounted || changes.recounted;
  }
  return total;
}

TEST(DeletionRule, tells_a_mass_deletion_from_ordinary_work) {
  struct Case {
    const char* what;
    std::int64_t files_before;
    std::vector<std::pair<std::chrono::seconds, std::int64_t>> deletions;  // when, how many
    bool storm;
  };
  const std::vector<Case> cases = {
      {"a few files", 120, {{0s, 1}, {1s, 3}}, false},
      {"a small folder emptied by hand", 5, {{0s, 5}}, false},
      {"all but one of 120 at once", 120, {{0s, 119}}, true},
      {"twenty of sixty at once", 60, {{0s, 20}}, true},
      {"nineteen of thirty at once", 30, {{0s, 19}}, false},
      {"twenty of a thousand at once", 1000, {{0s, 20}}, false},
      {"a third of a thousand in bursts within the window", 1000, {{0s, 200}, {20s, 140}}, true},
      {"a third of a thousand over the day", 1000, {{0s, 100}, {2h, 100}, {4h, 140}}, false},
  };
  for (const Case& c : cases) {
    DeletionCounter counter;
    const auto start = DeletionCounter::Clock::time_point{} + 24h;
    std::int64_t left = c.files_before;
    bool storm = false;
    for (const auto& [when, count] : c.deletions) {
      left -= count;
      storm = counter.deleted(start + when, count, left) || storm;
    }
    EXPECT_EQ(storm, c.storm) << c.what;
  }
}

TEST(FolderWatch, counts_what_leaves_the_folder_whichever_way_and_not_a_rename) {
  TempFolder folder;
  folder.file(".stfolder");
  for (int i = 0; i < 10; ++i) folder.file("top-" + std::to_string(i));
  for (int i = 0; i < 7; ++i) folder.file("photos/2024/p" + std::to_string(i));
  folder.file("photos/cover");
  auto opened = FolderWatch::open(folder.path);
  ASSERT_TRUE(opened) << opened.error();
  FolderWatch& watch = *opened;
  EXPECT_EQ(watch.files(), 18);  // the marker is Syncthing's

  fs::remove(folder.path / "top-0");
  fs::remove(folder.path / "top-1");
  Changes changes = settle(watch);
  EXPECT_EQ(changes.deleted, 2);

  fs::rename(folder.path / "top-2", folder.path / "renamed");
  fs::rename(folder.path / "photos", folder.path / "pictures");
  changes = settle(watch);
  EXPECT_EQ(changes.deleted, 0) << "a rename inside the folder deletes nothing";
  EXPECT_EQ(watch.files(), 16);

  // A directory moved out takes every file below it.
  fs::rename(folder.path / "pictures", folder.outside / "pictures");
  changes = settle(watch);
  EXPECT_EQ(changes.deleted, 8);
  EXPECT_EQ(watch.files(), 8);

  // A new directory is watched at once, with what was made in it meanwhile.
  folder.file("new/a");
  folder.file("new/deeper/b");
  settle(watch);
  EXPECT_EQ(watch.files(), 10);
  fs::remove_all(folder.path / "new");
  changes = settle(watch);
  EXPECT_EQ(changes.deleted, 2);
  EXPECT_FALSE(changes.marker_gone);

  fs::remove(folder.path / ".stfolder");
  changes = settle(watch);
  EXPECT_TRUE(changes.marker_gone);
  EXPECT_EQ(changes.deleted, 0);
}

TEST(FolderWatch, says_the_folder_gone_when_it_is_moved_away_without_counting_deletions) {
  TempFolder folder;
  folder.file("a");
  folder.file("b");
  auto watch = FolderWatch::open(folder.path);
  ASSERT_TRUE(watch) << watch.error();
  const fs::path away = folder.outside / "away";
  fs::rename(folder.path, away);
  const Changes changes = settle(*watch);
  EXPECT_TRUE(changes.folder_gone);
  EXPECT_EQ(changes.deleted, 0);
  fs::rename(away, folder.path);
}

// Lost events fail safe: the folder is walked again and what is missing
// from the count is counted as gone.
TEST(FolderWatch, counts_deletions_it_missed_when_its_queue_overflows) {
  TempFolder folder;
  for (int i = 0; i < 100; ++i) folder.file("kept-" + std::to_string(i));
  auto watch = FolderWatch::open(folder.path);
  ASSERT_TRUE(watch) << watch.error();
  std::int64_t queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  // Twice the queue's worth of events, unread: it overflows.
  for (std::int64_t i = 0; i < queue; ++i) {
    const fs::path noise = folder.path / ("noise-" + std::to_string(i));
    std::ofstream(noise) << "";
    fs::remove(noise);
  }
  for (int i = 0; i < 60; ++i) fs::remove(folder.path / ("kept-" + std::to_string(i)));
  const Changes changes = settle(*watch);
  EXPECT_TRUE(changes.recounted);
  EXPECT_GE(changes.deleted, 60);
  EXPECT_EQ(watch->files(), 40);
}

}  // namespace
}  // namespace pelmor::folder_watch
