// A recursive watch of the synchronised folder: one inotify watch per
// directory, the files each holds counted at the start and kept current
// from the events, so that the files leaving the folder are known within
// milliseconds, before Syncthing's own watcher (which waits about 10 s)
// has them scanned and sent.
//
// What leaves counts whichever way it goes: a deletion, a file moved out,
// a directory moved out (with every file below it). A rename inside the
// folder is no deletion. Syncthing's own names (".stfolder", ".stignore",
// ".stversions" at the top, its temporary files) are not files of the user.
//
// Missed events fail safe: on a queue overflow every directory is walked
// again and the files missing from the new count are counted as gone. A
// directory that cannot be watched (the user's inotify limit) is counted by
// that walk but its events are missed; `unwatched()` says how many.
// Idle, it costs nothing: the descriptor is read only when readable.
//
// Threads: a plain object with one owner; `open` and `read` walk
// directories (the blocking pool is the place for them on a big folder).
#pragma once

#include "util/result.h"
#include "util/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace pelmor::folder_watch {

struct Changes {
  std::int64_t deleted = 0;  // files that left the folder
  std::int64_t created = 0;  // files that came into it
  bool marker_gone = false;  // ".stfolder" was deleted or moved away
  bool folder_gone = false;  // the folder itself was deleted, moved away or unmounted
  bool recounted = false;    // events were lost: the folder was walked again
};

class FolderWatch {
 public:
  // Watches `root` and everything below it, counting its files. Fails with
  // the system's text when `root` cannot be watched.
  static Result<FolderWatch> open(const std::filesystem::path& root);

  FolderWatch(FolderWatch&&) = default;
  FolderWatch& operator=(FolderWatch&&) = default;

  // Readable when events wait.
  int fd() const { return fd_.get(); }
  // Files in the folder, as counted.
  std::int64_t files() const { return files_; }
  // Directories watched, and those that could not be.
  std::size_t watched() const { return dirs_.size(); }
  std::size_t unwatched() const { return unwatched_; }

  // Reads every event waiting, without blocking, and says what they changed.
  Changes read();

 private:
  struct Dir {
    std::string path;  // absolute
    std::int64_t files = 0;
  };
  FolderWatch() = default;

  // Watches `path` and the directories below it; returns the files found.
  std::int64_t add_tree(const std::string& path);
  // Forgets `path` and the directories below it (removing their watches
  // when `unwatch`); returns the files they held.
  std::int64_t drop_tree(const std::string& path, bool unwatch);
  // Walks the whole folder again after lost events.
  void recount(Changes& changes);

  std::string root_;
  UniqueFd fd_;
  int root_wd_ = -1;
  std::unordered_map<int, Dir> dirs_;
  std::unordered_map<std::string, int> by_path_;
  std::int64_t files_ = 0;
  std::size_t unwatched_ = 0;
};

// Whether `name`, in the directory `parent_is_root` says, is Syncthing's own
// rather than a file of the user.
bool syncthing_own_name(const std::string& name, bool parent_is_root);

}  // namespace pelmor::folder_watch
