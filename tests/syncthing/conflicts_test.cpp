// Which files are Syncthing's conflict copies, the file each was kept for,
// and which copies the watcher tells of: only those that appeared after it
// started watching, each once.
#include "syncthing/conflicts.h"
#include "syncthing/event_watcher.h"

#include "syncthing_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace pelmor::syncthing {
namespace {

using nlohmann::json;

TEST(ConflictCopy, named_as_syncthing_names_them) {
  struct Case {
    const char* path;
    bool conflict;
    const char* original;
  };
  const Case cases[] = {
      {"notes.sync-conflict-20261217-161500-ABCDEF7.txt", true, "notes.txt"},
      {"a/b/notes.sync-conflict-20261217-161500-7ZZZ2AB.txt", true, "a/b/notes.txt"},
      {"archive.tar.sync-conflict-20261217-161500-ABCDEF7.gz", true, "archive.tar.gz"},
      {"Makefile.sync-conflict-20261217-161500-ABCDEF7", true, "Makefile"},
      {".sync-conflict-20261217-161500-ABCDEF7.bashrc", true, ".bashrc"},
      // A conflict of a conflict copy: the original is the first file.
      {"n.sync-conflict-20261217-161500-ABCDEF7.sync-conflict-20261218-090000-QQQQQQ2.txt", true,
       "n.sync-conflict-20261217-161500-ABCDEF7.txt"},
      {"notes.txt", false, "notes.txt"},
      {"notes.sync-conflict-2026121-161500-ABCDEF7.txt", false, nullptr},   // a short date
      {"notes.sync-conflict-20261217-161500-abcdef7.txt", false, nullptr},  // not a device's short ID
      {"notes.sync-conflict-20261217-161500-ABCDEF78.txt", false, nullptr},
      {"notes.sync-conflict-20261217-161500-ABCDEF7x", false, nullptr},
      // The directory's name is not the file's.
      {"old.sync-conflict-20261217-161500-ABCDEF7/notes.txt", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_conflict_copy(c.path), c.conflict) << c.path;
    EXPECT_EQ(original_of_conflict(c.path), c.original ? c.original : c.path) << c.path;
  }
}

json local_index_updated(const char* folder, std::vector<std::string> names) {
  return {{"id", 7},
          {"type", "LocalIndexUpdated"},
          {"data", {{"folder", folder}, {"items", names.size()}, {"filenames", names}, {"sequence", 9}}}};
}

TEST(ConflictCopy, taken_from_the_local_index_updates_of_the_folder_only) {
  const std::string copy = "notes.sync-conflict-20261217-161500-ABCDEF7.txt";
  EXPECT_EQ(conflict_copies_in(local_index_updated("f1", {"notes.txt", copy, "b.txt"}), "f1"),
            std::vector<std::string>{copy});
  EXPECT_TRUE(conflict_copies_in(local_index_updated("f2", {copy}), "f1").empty());
  json remote = local_index_updated("f1", {copy});
  remote["type"] = "RemoteIndexUpdated";
  EXPECT_TRUE(conflict_copies_in(remote, "f1").empty());
  json odd = local_index_updated("f1", {copy});
  odd["data"]["filenames"] = json::array({7, nullptr, copy});
  EXPECT_EQ(conflict_copies_in(odd, "f1"), std::vector<std::string>{copy});
  odd["data"]["filenames"] = "not a list";
  EXPECT_TRUE(conflict_copies_in(odd, "f1").empty());
}

TEST(ConflictCopy, the_watcher_tells_copies_that_appeared_since_it_started_each_once) {
  testing::TempDir dir;
  const auto folder = dir.path();
  const std::string older = "old.sync-conflict-20261201-080000-ABCDEF7.txt";
  const std::string newer = "new.sync-conflict-20261217-161500-ABCDEF7.txt";
  const std::string renamed = "moved.sync-conflict-20261217-161500-ABCDEF7.txt";
  const std::string gone = "gone.sync-conflict-20261217-161500-ABCDEF7.txt";
  std::ofstream(folder / older) << "kept from before";
  std::ofstream(folder / "moved-before.txt") << "made before, renamed after";
  // A file system's times are coarse: the watch starts clearly later.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto since = std::chrono::system_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ofstream(folder / newer) << "made after";
  // Syncthing keeps the local side of a conflict by renaming it.
  std::filesystem::rename(folder / "moved-before.txt", folder / renamed);

  const OurFolder f1{"f1", "SERVER"};
  const json events = json::array(
      {local_index_updated("f1", {older, newer}), local_index_updated("f1", {renamed, gone, newer})});
  std::set<std::string> told;
  EXPECT_EQ(new_conflict_copies(events, f1, folder.string(), since, told),
            (std::vector<std::string>{newer, renamed}));
  EXPECT_TRUE(new_conflict_copies(events, f1, folder.string(), since, told).empty());
  // Without the folder's path nothing is looked at.
  std::set<std::string> none;
  EXPECT_TRUE(new_conflict_copies(events, f1, "", since, none).empty());
}

}  // namespace
}  // namespace pelmor::syncthing
