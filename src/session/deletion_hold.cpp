#include "session/deletion_hold.h"

#include "folder_watch/deletion_rule.h"
#include "folder_watch/folder_watch.h"
#include "syncthing/interface.h"
#include "syncthing/rest_client.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/test_settings.h"
#include "util/user_dirs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace pelmor::session {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A scan of a big folder takes a while; Syncthing answers once it is done.
constexpr std::chrono::seconds scan_limit{600};
// How long a restore may wait for the server's files.
constexpr std::chrono::seconds restore_limit{3600};

constexpr Log hold_log{"deletion hold"};

std::optional<fs::path> memory_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return hold_memory_file(*dir);
}

std::optional<fs::path> parking_dir() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "held-files";
}

// Written whole and renamed into place, 0600, so a crash leaves the old
// file or the new one.
bool remember_hold(const std::string& folder_id) {
  const auto path = memory_path();
  if (!path) return false;
  const std::string temporary = path->string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string text = folder_id + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !synced || !closed || std::rename(temporary.c_str(), path->c_str()) != 0) {
    hold_log.say("cannot remember the hold in " + path->string());
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void forget_hold() {
  if (const auto path = memory_path()) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
}

std::chrono::milliseconds look_period() {
  return test_duration("PELMOR_TEST_FOLDER_LOOK_MS", std::chrono::milliseconds(5000));
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);  // a stop ends the task here
}

bool marker_present(const std::string& folder_path) {
  struct stat info{};
  return ::lstat((fs::path(folder_path) / syncthing::folder_marker).c_str(), &info) == 0;
}

// A name Syncthing gave, as a path below the folder: relative, without "..".
std::optional<fs::path> inside(const std::string& name) {
  const fs::path relative(name);
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == ".." || part == ".") return std::nullopt;
  }
  return relative;
}

// Moves `from` to `to` (replacing it), copying across file systems.
std::error_code move_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directories(to.parent_path(), error);
  if (error) return error;
  fs::rename(from, to, error);
  if (error == std::errc::cross_device_link) {
    error.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (!error) fs::remove(from, error);
  }
  return error;
}

// What was added or changed in the folder while held, moved aside so that
// the revert does not take it away. Fails with the system's text, after
// putting back what it had moved.
Status put_aside(const std::string& folder_path, const fs::path& parking,
                 const std::vector<std::string>& names);

// Everything put aside back into the folder, over what the revert restored
// (the user's newer version wins); fails with the system's text of the
// first file that stays aside.
Status put_back(const std::string& folder_path, const fs::path& parking) {
  std::error_code error;
  if (!fs::exists(parking, error)) return {};
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(parking, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_directory()) files.push_back(it->path());
  }
  if (error) return fail(error.message());
  for (const fs::path& file : files) {
    const fs::path target = fs::path(folder_path) / fs::relative(file, parking);
    if (auto moved = move_file(file, target)) return fail(moved.message() + ": " + file.string());
  }
  fs::remove_all(parking, error);
  return {};
}

Status put_aside(const std::string& folder_path, const fs::path& parking,
                 const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const auto relative = inside(name);
    if (!relative) continue;
    const fs::path source = fs::path(folder_path) / *relative;
    std::error_code error;
    const auto status = fs::symlink_status(source, error);
    if (error || fs::is_directory(status)) continue;  // gone meanwhile, or a directory
    if (auto moved = move_file(source, parking / *relative)) {
      (void)put_back(folder_path, parking);
      return fail(moved.message() + ": " + source.string());
    }
  }
  return {};
}

// Asks Syncthing to scan; a folder that has just restarted may refuse for a
// moment.
asio::awaitable<Status> scan_now(const syncthing::OurSyncthing& ours, const syncthing::OurFolder& folder) {
  Status scanned = fail("not scanned");
  for (int attempt = 0; attempt < 10; ++attempt) {
    scanned = co_await syncthing::scan_folder_until_done(ours, folder, scan_limit);
    if (scanned) co_return scanned;
    co_await pause_for(500ms);
  }
  co_return scanned;
}

// Holds the deletions just seen: receive-only first, then a scan records
// them as local changes. Deletions that are not local changes (Syncthing's
// own, pulled from the server) hold nothing: the folder goes back.
asio::awaitable<void> hold(const Context& context, const LocalConfig& config) {
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  remember_hold(config.folder_id);
  if (auto held = co_await syncthing::set_folder_type(ours, folder, "receiveonly"); !held)
    hold_log.say(held.error());
  (void)co_await scan_now(ours, folder);
  auto changes = co_await syncthing::held_changes(ours, folder);
  if (changes && changes->deleted == 0 && changes->state != "error") {
    if (co_await syncthing::set_folder_type(ours, folder, "sendreceive")) {
      forget_hold();
      co_return;
    }
  }
  // Held, also when Syncthing could not say: the user decides.
  context.state.sync_state.set_deletion_hold(true, true);
}

// Applies a hold remembered from before (Syncthing may have been given its
// configuration back meanwhile), or puts back what a restore that did not
// finish had put aside.
asio::awaitable<void> resume_hold(const Context& context, const LocalConfig& config) {
  if (remembered_hold() != config.folder_id) {
    context.state.sync_state.set_deletion_hold(false, false);
    if (const auto parking = parking_dir()) {
      if (auto back = put_back(config.sync_folder_path, *parking); !back)
        hold_log.say(back.error());
    }
    co_return;
  }
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  auto type = co_await syncthing::folder_type(ours, folder);
  if (type && *type != "receiveonly") (void)co_await syncthing::set_folder_type(ours, folder, "receiveonly");
  context.state.sync_state.set_deletion_hold(true, true);
}

asio::awaitable<void> guard(Context context) {
  const LocalConfig config = context.state.config.copy();
  if (!config.enrolled || config.sync_folder_path.empty() || config.folder_id.empty()) co_return;
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  co_await resume_hold(context, config);
  folder_watch::DeletionCounter counter;
  const auto executor = co_await asio::this_coro::executor;
  bool told_unwatched = false;
  for (;;) {
    std::function<Result<std::unique_ptr<folder_watch::FolderWatch>>()> open =
        [path = config.sync_folder_path]() -> Result<std::unique_ptr<folder_watch::FolderWatch>> {
      auto opened = folder_watch::FolderWatch::open(path);
      if (!opened) return fail(opened.error());
      return std::make_unique<folder_watch::FolderWatch>(std::move(*opened));
    };
    auto watch = co_await context.runtime.run_blocking(std::move(open));
    if (!watch || !marker_present(config.sync_folder_path)) {
      // Gone: Syncthing is asked to look now (it stops the folder and says
      // why), then the folder is looked for until it is back.
      (void)co_await syncthing::rescan_folder(ours, folder);
      while (!marker_present(config.sync_folder_path)) co_await pause_for(look_period());
      (void)co_await syncthing::rescan_folder(ours, folder);
      continue;
    }
    folder_watch::FolderWatch& watching = **watch;
    if (watching.unwatched() > 0 && !told_unwatched) {
      told_unwatched = true;
      Log{"folder watch"}.say(std::to_string(watching.unwatched()) +
                             " directories cannot be watched (inotify limit)");
    }
    asio::posix::stream_descriptor readable(executor, ::fcntl(watching.fd(), F_DUPFD_CLOEXEC, 0));
    for (;;) {
      co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      const folder_watch::Changes changes = watching.read();
      // While a hold stands (and as it ends) deletions are not counted
      // towards another: the folder is receive-only, they stay here.
      if (context.state.sync_state.deletion_hold()) counter = folder_watch::DeletionCounter{};
      else if (changes.deleted > 0 &&
               counter.deleted(std::chrono::steady_clock::now(), changes.deleted, watching.files())) {
        co_await hold(context, config);
        counter = folder_watch::DeletionCounter{};
      }
      if (changes.marker_gone || changes.folder_gone) break;
    }
  }
}

}  // namespace

std::filesystem::path hold_memory_file(const std::filesystem::path& config_dir) {
  return config_dir / "deletion-hold";
}

std::optional<std::string> remembered_hold() {
  const auto path = memory_path();
  if (!path) return std::nullopt;
  std::ifstream file(*path);
  std::string folder_id;
  if (!file || !std::getline(file, folder_id) || folder_id.empty()) return std::nullopt;
  return folder_id;
}

void guard_folder(const Context& context) {
  // The benchmark compares the agent without it.
  if (test_switch("PELMOR_TEST_NO_FOLDER_GUARD")) return;
  TaskStop fresh = context.runtime.spawn_stoppable("folder guard", guard(context));
  TaskStop old = context.state.folder_guard.with([&](TaskStop& slot) { return std::exchange(slot, fresh); });
  old.stop();
}

void stop_folder_guard(const Context& context) { context.state.folder_guard.take().stop(); }

void drop_deletion_hold(const Context& context) {
  stop_folder_guard(context);
  forget_hold();
  context.state.sync_state.set_deletion_hold(false, false);
}

asio::awaitable<Status> confirm_deletions(const Context& context) {
  const LocalConfig config = context.state.config.copy();
  if (config.folder_id.empty() || remembered_hold() != config.folder_id) co_return fail("not_held");
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  // Send-receive again: its scan sends the deletions it recorded.
  if (auto sent = co_await syncthing::set_folder_type(ours, folder, "sendreceive"); !sent) co_return sent;
  forget_hold();
  context.state.sync_state.set_deletion_hold(false, false);
  co_return Status{};
}

asio::awaitable<Status> restore_deletions(const Context& context) {
  const LocalConfig config = context.state.config.copy();
  if (config.folder_id.empty() || remembered_hold() != config.folder_id) co_return fail("not_held");
  const auto parking = parking_dir();
  if (!parking) co_return fail("config_dir_unavailable");
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  // Recorded first: the revert must see every local change.
  if (auto scanned = co_await scan_now(ours, folder); !scanned) co_return scanned;
  auto changes = co_await syncthing::local_changes(ours, folder);
  if (!changes) co_return fail(changes.error());
  std::vector<std::string> kept;
  std::vector<std::string> restored;
  for (const auto& change : *changes) {
    if (change.directory) continue;
    (change.deleted ? restored : kept).push_back(change.name);
  }
  if (!kept.empty()) {
    std::function<Status()> aside = [&] { return put_aside(config.sync_folder_path, *parking, kept); };
    if (auto moved = co_await context.runtime.run_blocking(std::move(aside)); !moved) co_return moved;
    (void)co_await scan_now(ours, folder);
  }
  // From here on, whatever happens, what was put aside goes back.
  auto finish = [&](Status outcome) -> Status {
    if (auto back = put_back(config.sync_folder_path, *parking); !back && outcome) return back;
    return outcome;
  };
  if (auto reverted = co_await syncthing::revert_folder(ours, folder); !reverted) co_return finish(reverted);
  // Restored when Syncthing lacks nothing and holds no local change: each
  // block it pulled matched the server's hash.
  const auto deadline = std::chrono::steady_clock::now() + restore_limit;
  for (;;) {
    co_await pause_for(500ms);
    auto held = co_await syncthing::held_changes(ours, folder);
    if (held && held->state == "idle" && held->deleted == 0 && held->changed == 0 && held->need_files == 0) break;
    if (std::chrono::steady_clock::now() > deadline) co_return finish(fail("restore_incomplete"));
  }
  for (const std::string& name : restored) {
    const auto relative = inside(name);
    struct stat info{};
    if (relative && ::lstat((fs::path(config.sync_folder_path) / *relative).c_str(), &info) != 0)
      co_return finish(fail("restore_incomplete"));
  }
  if (auto sent = co_await syncthing::set_folder_type(ours, folder, "sendreceive"); !sent) co_return finish(sent);
  forget_hold();
  context.state.sync_state.set_deletion_hold(false, false);
  co_return finish(Status{});
}

asio::awaitable<std::optional<std::int64_t>> held_deletions(const Context& context) {
  if (!context.state.sync_state.deletion_hold()) co_return std::nullopt;
  const LocalConfig config = context.state.config.copy();
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  auto held = co_await syncthing::held_changes(ours, folder);
  if (!held) co_return std::nullopt;
  co_return held->deleted_files;
}

}  // namespace pelmor::session
