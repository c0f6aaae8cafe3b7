/*
 * Finds the running processes that are the agent's own Syncthing by comparing the device and inode
 * of the file each one runs with a short list of known files, and hands them out held by pidfd.
 * The list joins the file beside the agent's executable with one recorded in the home. Because
 * /proc is read by pid, the identity checks follow a fixed order: hold the pidfd, read, then ask
 * the pidfd whether the process still runs. One that ended in between is dropped, since what was
 * read may belong to a later holder of the pid.
 */
#include "syncthing/own_processes.h"

#include "syncthing/process_tree.h"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>

namespace pelmor::syncthing {

std::optional<HeldProcess> hold_process(pid_t pid) {
  UniqueFd fd(::pidfd_open(pid, 0));
  if (!fd) return std::nullopt;
  // A process that leads the caller's own group is not reported as leading one, and a failed
  // getpgid gives -1, which equals no pid.
  const pid_t group = ::getpgid(pid);
  // Still running after the read: the group read was its own, not that of a
  // later holder of the pid.
  if (has_ended(fd.get())) return std::nullopt;
  return HeldProcess{pid, group == pid && group != ::getpgrp(), std::move(fd)};
}

std::vector<HeldProcess> hold_descendants(pid_t root) {
  std::vector<HeldProcess> held;
  // The tree is a snapshot: a process that ends before it is held is left out, and one forked
  // later is not in it.
  for (const pid_t pid : process_trees({root})) {
    if (pid == root) continue;
    if (auto process = hold_process(pid)) held.push_back(std::move(*process));
  }
  return held;
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

std::optional<FileId> executable_of(pid_t pid) {
  // The link resolves to the file the process runs, even when it was
  // deleted or renamed since.
  return file_id("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<FileId> our_syncthing_file() {
  std::error_code ec;
  // The link is read, not followed, because the directory is wanted: for an agent at /opt/p/agent
  // the answer is the identity of /opt/p/syncthing.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return file_id(self.parent_path() / "syncthing");
}

namespace {

std::filesystem::path started_record(const std::filesystem::path& home) {
  return home / "pelmor-started-executable";
}

std::optional<FileId> remembered_file(const std::filesystem::path& home) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(started_record(home).c_str(), "re"), &std::fclose);
  std::uintmax_t device = 0, inode = 0;
  // A missing record and one without two numbers both count as nothing remembered.
  if (!in || std::fscanf(in.get(), "%ju %ju", &device, &inode) != 2) return std::nullopt;
  return FileId{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
}

}  // namespace

void remember_started_file(const std::filesystem::path& home, const FileId& file) {
  if (remembered_file(home) == file) return;
  const auto record = started_record(home);
  // Written beside the record and renamed over it, so a reader finds the old pair or the whole new
  // one, never half a line.
  const std::string fresh = record.string() + ".new";
  std::FILE* out = std::fopen(fresh.c_str(), "we");
  if (!out) return;
  std::fprintf(out, "%ju %ju\n", static_cast<std::uintmax_t>(file.device),
               static_cast<std::uintmax_t>(file.inode));
  // Output is buffered, so a full disk may show only at fclose; on failure the old record stays.
  if (std::fclose(out) != 0 || std::rename(fresh.c_str(), record.c_str()) != 0) ::unlink(fresh.c_str());
}

std::vector<FileId> our_syncthing_files(const std::filesystem::path& home) {
  std::vector<FileId> files;
  if (const auto beside = our_syncthing_file()) files.push_back(*beside);
  const auto started = remembered_file(home);
  if (started && std::find(files.begin(), files.end(), *started) == files.end()) files.push_back(*started);
  return files;
}

std::optional<pid_t> running_as_started(const ChildHandle& child) {
  if (child.pidfd() < 0 || has_ended(child.pidfd())) return std::nullopt;
  // A handle that records no executable is judged by its pidfd alone; with one recorded, a file
  // that cannot be read counts as a mismatch.
  if (child.executable() && executable_of(child.pid()) != child.executable()) return std::nullopt;
  // Still running after the read: what was read was this process's.
  if (has_ended(child.pidfd())) return std::nullopt;
  return child.pid();
}

std::vector<HeldProcess> own_syncthings(const std::vector<FileId>& files, const std::string& home) {
  std::vector<HeldProcess> own;
  for (const pid_t pid : syncthing_processes_on(home)) {
    auto process = hold_process(pid);
    if (!process) continue;
    const auto runs = executable_of(pid);
    if (!runs || std::find(files.begin(), files.end(), *runs) == files.end()) continue;
    // Held before the read and still running after it: the file read was its own.
    if (has_ended(process->pidfd.get())) continue;
    own.push_back(std::move(*process));
  }
  return own;
}

std::vector<HeldProcess> own_listeners(const std::vector<FileId>& files, const std::string& home,
                                       unsigned short port) {
  std::vector<HeldProcess> holders;
  const auto listeners = loopback_listeners(port);
  if (listeners.empty()) return holders;
  for (auto& process : own_syncthings(files, home)) {
    // Asked one socket at a time, because sockets_held_by wants all of its inodes held, while here
    // one is enough, say the IPv4 listener but not the IPv6 one.
    const bool holds = std::any_of(listeners.begin(), listeners.end(), [&](unsigned long inode) {
      return sockets_held_by({inode}, {process.pid});
    });
    if (holds) holders.push_back(std::move(process));
  }
  return holders;
}

}  // namespace pelmor::syncthing
