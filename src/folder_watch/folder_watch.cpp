/*
 * Keeps a running count of the files under one folder from inotify events and reports what left
 * and what came. open() watches the root and has add_tree() walk it; read() then drains the queue
 * and applies the events to files_ and to the count of the directory concerned in dirs_, keyed by
 * watch number. A move out is held by its cookie and becomes a loss only if no matching arrival
 * has turned up once the queue is empty. After an overflow, recount() replaces the counts with a
 * fresh walk.
 */
#include "folder_watch/folder_watch.h"

#include "util/os_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pelmor::folder_watch {
namespace {

constexpr std::uint32_t dir_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, std::string_view suffix) {
  // The size test must come first: for a shorter text the subtraction would wrap and compare()
  // would throw.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// ".stignore" is Syncthing's own only at the top; in a subdirectory it counts as a user's file.
// ".syncthing.a.odt.tmp" matches anywhere, ".syncthing.a.odt" does not.
bool syncthing_own_name(const std::string& name, bool parent_is_root) {
  if (parent_is_root && (name == ".stfolder" || name == ".stignore" || name == ".stversions")) return true;
  // Its temporary files while it pulls.
  return (starts_with(name, ".syncthing.") && ends_with(name, ".tmp")) || starts_with(name, "~syncthing~");
}

Result<FolderWatch> FolderWatch::open(const std::filesystem::path& root) {
  FolderWatch watch;
  watch.root_ = root.string();
  // Non-blocking, because read() loops until the queue is empty and would otherwise hang there.
  watch.fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.fd_) return fail(os_error_text(errno));
  // Watched here so that a failure can be returned; add_tree() only counts it. Adding the same
  // directory again there yields the same number, so root_wd_ stays valid.
  const int wd = ::inotify_add_watch(watch.fd_.get(), watch.root_.c_str(), dir_events);
  if (wd < 0) return fail(os_error_text(errno));
  watch.root_wd_ = wd;
  watch.files_ = watch.add_tree(watch.root_);
  return watch;
}

std::int64_t FolderWatch::add_tree(const std::string& path) {
  // The watch comes before the listing, so a file arriving between the two is not missed.
  const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), dir_events);
  if (wd < 0) {
    ++unwatched_;
  } else {
    // A directory seen again (a recount) keeps its watch; its count is new.
    if (auto known = dirs_.find(wd); known != dirs_.end() && known->second.path != path)
      by_path_.erase(known->second.path);
    dirs_[wd] = Dir{path, 0};
    by_path_[path] = wd;
  }
  const bool is_root = path == root_;
  std::int64_t here = 0;
  std::int64_t below = 0;
  // Collected first and walked after closedir(), so the recursion holds no directory open, however
  // deep the tree.
  std::vector<std::string> subdirs;
  const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd >= 0) {
    if (DIR* dir = ::fdopendir(dir_fd)) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || syncthing_own_name(name, is_root)) continue;
        bool is_dir = entry->d_type == DT_DIR;
        // Some filesystems leave the type out of the listing, so it has to be asked for.
        if (entry->d_type == DT_UNKNOWN) {
          struct stat info{};
          is_dir = ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        // A symbolic link counts as a file, even one to a directory, so the walk cannot leave the
        // folder or run in circles.
        if (is_dir)
          subdirs.push_back(path + "/" + name);
        else
          ++here;
      }
      ::closedir(dir);
    } else {
      ::close(dir_fd);
    }
  }
  if (wd >= 0) dirs_[wd].files = here;
  for (const std::string& subdir : subdirs) below += add_tree(subdir);
  return here + below;
}

std::int64_t FolderWatch::drop_tree(const std::string& path, bool unwatch) {
  std::int64_t files = 0;
  // The slash keeps siblings apart: dropping "/s/a" takes "/s/a/b" but not "/s/ab".
  const std::string prefix = path + "/";
  // Gathered before erasing: the loop must not erase under its own iterator, and `path` may refer
  // to a string inside dirs_.
  std::vector<int> gone;
  for (const auto& [wd, dir] : dirs_) {
    if (dir.path == path || starts_with(dir.path, prefix)) gone.push_back(wd);
  }
  for (const int wd : gone) {
    files += dirs_[wd].files;
    by_path_.erase(dirs_[wd].path);
    dirs_.erase(wd);
    if (unwatch) ::inotify_rm_watch(fd_.get(), wd);
  }
  return files;
}

void FolderWatch::recount(Changes& changes) {
  const std::int64_t before = files_;
  dirs_.clear();
  by_path_.clear();
  unwatched_ = 0;
  struct stat info{};
  if (::stat(root_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    changes.folder_gone = true;
    files_ = 0;
  } else {
    files_ = add_tree(root_);
  }
  // With 100 files, 5 seen deleted and 80 found by the walk, `before` is 95 and 15 are added,
  // making 20. A vanished folder counts as 0 files, so all of `before` is added.
  if (files_ < before) changes.deleted += before - files_;
  changes.recounted = true;
}

Changes FolderWatch::read() {
  Changes changes;
  // Files moved out of a directory, by the move's cookie: a move into the
  // folder with the same cookie makes it a rename.
  std::unordered_map<std::uint32_t, std::int64_t> moved_out;
  alignas(inotify_event) char buffer[64 * 1024];
  bool overflowed = false;
  for (;;) {
    const ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;
    for (char* at = buffer; at < buffer + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      // Tested before the lookup, as this event belongs to no watch. The rest of the queue is
      // still drained, so the recount comes last.
      if (event->mask & IN_Q_OVERFLOW) {
        overflowed = true;
        continue;
      }
      if (event->wd == root_wd_ && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
        changes.folder_gone = true;
        continue;
      }
      const auto dir = dirs_.find(event->wd);
      if (dir == dirs_.end()) continue;  // a watch already forgotten
      if (event->mask & (IN_IGNORED | IN_UNMOUNT)) {
        // Its files went with it, uncounted (an unmount deletes nothing).
        files_ -= drop_tree(dir->second.path, false);
        continue;
      }
      // Events about the watched directory itself carry no name; for a subdirectory, its parent's
      // watch reports the same change with one.
      if (event->len == 0) continue;
      const std::string name = event->name;
      const bool in_root = event->wd == root_wd_;
      // Must precede the filter below, which would swallow the marker's name.
      if (in_root && name == ".stfolder" && (event->mask & (IN_DELETE | IN_MOVED_FROM))) {
        changes.marker_gone = true;
        continue;
      }
      if (syncthing_own_name(name, in_root)) continue;
      const std::string path = dir->second.path + "/" + name;
      if (event->mask & IN_ISDIR) {
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          const std::int64_t added = add_tree(path);
          files_ += added;
          // Renaming a directory of 40 files takes 40 off files_ and parks them under the cookie;
          // the arrival adds 40 back and erases the entry, so nothing counts as deleted or
          // created.
          if (auto out = moved_out.find(event->cookie); (event->mask & IN_MOVED_TO) && out != moved_out.end())
            moved_out.erase(out);
          else
            changes.created += added;
        } else if (event->mask & IN_MOVED_FROM) {
          // The directory lives on elsewhere, so its watches must be removed or they would go on
          // reporting from there.
          const std::int64_t gone = drop_tree(path, true);
          files_ -= gone;
          moved_out[event->cookie] += gone;
        } else if (event->mask & IN_DELETE) {
          // Its files were deleted one by one before it; any still counted went unseen.
          const std::int64_t gone = drop_tree(path, false);
          files_ -= gone;
          changes.deleted += gone;
        }
        continue;
      }
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
        ++files_;
        ++dir->second.files;
        if (auto out = moved_out.find(event->cookie); (event->mask & IN_MOVED_TO) && out != moved_out.end())
          moved_out.erase(out);
        else
          ++changes.created;
      } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
        --files_;
        // Kept in step with files_, since drop_tree() later returns this number as the directory's
        // loss.
        --dir->second.files;
        if (event->mask & IN_DELETE)
          ++changes.deleted;
        else
          moved_out[event->cookie] += 1;
      }
    }
  }
  for (const auto& [cookie, files] : moved_out) changes.deleted += files;
  if (overflowed) recount(changes);
  if (files_ < 0) files_ = 0;
  return changes;
}

}  // namespace pelmor::folder_watch
