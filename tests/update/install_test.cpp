// Installation over the installed agent, with stand-ins for pkexec, zenity,
// kdialog, sudo, dpkg and rpm in the directory the installer is given, and
// decoys of the same names first on PATH. Each records its arguments (and
// sudo -S the password line it read); pkexec and sudo hand over to the tool,
// as the real ones do, unless told to refuse; the tools record the package
// they read.
#include "update/install.h"
#include "util/program_file.h"

#include "scoped_env.h"
#include "update_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;

using pelmor::testing::read_file;
using pelmor::testing::ScopedEnv;
using pelmor::testing::TempDir;
using pelmor::testing::write_file;

// Every stand-in: one line per call in $STANDIN_LOG/calls (name and
// arguments, tab-separated); exit status from $STANDIN_LOG/<name>.exit.
const std::map<std::string, std::string> standins = {
    {"pkexec", "code=$(status pkexec); [ \"$code\" = 0 ] || exit \"$code\"; exec \"$@\""},
    // Like the real one, sudo -S reads the password up to its line feed and
    // no further.
    {"sudo",
     "if [ \"$1\" = -S ]; then IFS= read -r pw; printf '%s\\n' \"$pw\" > \"$STANDIN_LOG/sudo.stdin\"; shift;"
     " code=$(status sudo-S); else code=$(status sudo); fi; [ \"$code\" = 0 ] || exit \"$code\"; exec \"$@\""},
    {"dpkg", "/bin/cp \"$2\" \"$STANDIN_LOG/dpkg.package\"; exit $(status dpkg)"},
    {"rpm", "/bin/cp \"$2\" \"$STANDIN_LOG/rpm.package\"; exit $(status rpm)"},
    {"zenity",
     "[ -f \"$STANDIN_LOG/zenity.password\" ] && /bin/cat \"$STANDIN_LOG/zenity.password\"; exit $(status "
     "zenity)"},
    {"kdialog",
     "[ -f \"$STANDIN_LOG/kdialog.password\" ] && /bin/cat \"$STANDIN_LOG/kdialog.password\"; exit $(status "
     "kdialog)"},
};

std::string standin_script(const std::string& name, const std::string& body) {
  return "#!/bin/sh\n"
         "status() { if [ -f \"$STANDIN_LOG/$1.exit\" ]; then read -r c < \"$STANDIN_LOG/$1.exit\"; echo "
         "\"$c\"; "
         "else echo 0; fi; }\n"
         "{ printf '%s' " +
         name +
         "; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> "
         "\"$STANDIN_LOG/calls\"\n" +
         body + "\n";
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(log_);
    fs::create_directories(tmp_);
    fs::create_directories(cache_);
    fs::create_directories(decoys_);
    for (const char* name : {"pkexec", "sudo", "zenity", "kdialog", "dpkg", "rpm"}) {
      write_file(decoys_ / name, "#!/bin/sh\necho \"$0\" >> \"$STANDIN_LOG/decoys\"\nexit 0\n");
      fs::permissions(decoys_ / name, fs::perms::owner_all);
    }
    env_.set("PATH", decoys_.string() + ":/usr/bin:/bin");
    env_.set("STANDIN_LOG", log_.string());
    env_.set("TMPDIR", tmp_.string());
    env_.set("XDG_CACHE_HOME", cache_.string());
    env_.unset("APPIMAGE");
  }

  // Puts the stand-ins on PATH, all but `missing`.
  void programs(const std::vector<std::string>& missing = {}) {
    for (const auto& [name, body] : standins) {
      if (std::find(missing.begin(), missing.end(), name) != missing.end()) continue;
      const auto path = bin_ / name;
      write_file(path, standin_script(name, body));
      fs::permissions(path, fs::perms::owner_all);
    }
  }
  void exit_status(const std::string& name, int code) {
    write_file(log_ / (name + ".exit"), std::to_string(code));
  }
  void password(const std::string& dialog, const std::string& text) {
    write_file(log_ / (dialog + ".password"), text);
  }

  // The recorded calls, each as its name and arguments.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(read_file(log_ / "calls"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
      out.push_back(fields);
    }
    return out;
  }
  bool scratch_left() { return !fs::is_empty(tmp_) || !fs::is_empty(cache_); }

  // The package as download() leaves it: a sealed memory file for deb and
  // rpm, a file beside `target` otherwise.
  Status install(const std::string& bytes, std::string_view kind, const fs::path& target) {
    const bool memory = kind == "deb" || kind == "rpm";
    auto package = memory ? Package::in_memory() : Package::beside(target);
    if (!package) return fail(package.error());
    if (auto written = package->append(bytes); !written) return written;
    if (auto finished = package->finish(); !finished) return finished;
    auto result = update::install(std::move(*package), kind, target, bin_);
    EXPECT_FALSE(fs::exists(log_ / "decoys")) << read_file(log_ / "decoys");
    return result;
  }

  TempDir dir_;
  fs::path bin_ = dir_ / "bin", log_ = dir_ / "log", tmp_ = dir_ / "tmp", cache_ = dir_ / "cache",
           decoys_ = dir_ / "decoys";
  ScopedEnv env_;
};

const std::string deb =
    std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n") +
    std::string(200, 'd');
const std::string rpm = std::string("\xED\xAB\xEE\xDB\x03\x00", 6) + std::string(120, 'r');

// --- deb and rpm

TEST_F(Install, pkexec_accepted) {
  programs();
  ASSERT_TRUE(install(deb, "deb", {}));
  const auto seen = calls();
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"pkexec", (bin_ / "dpkg").string(), "-i", "/dev/stdin"},
                                                        {"dpkg", "-i", "/dev/stdin"}}));
  EXPECT_EQ(read_file(log_ / "dpkg.package"), deb);
  // Nothing was written to disk for it.
  EXPECT_FALSE(scratch_left());
}

TEST_F(Install, pkexec_refused_then_a_dialogs_password_goes_to_sudo) {
  struct Case {
    const char* name;
    std::string kind, bytes, tool, option;
    bool zenity_answers;
  };
  const std::vector<Case> cases = {
      {"zenity", "deb", deb, "dpkg", "-i", true},
      {"kdialog after zenity declined", "rpm", rpm, "rpm", "-U", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log_);
    fs::create_directories(log_);
    programs();
    exit_status("pkexec", 126);
    if (c.zenity_answers) {
      password("zenity", "  s3cret pw\n");
    } else {
      exit_status("zenity", 1);
      password("kdialog", "s3cret pw\n");
    }
    ASSERT_TRUE(install(c.bytes, c.kind, {}));
    const auto seen = calls();
    const std::string tool = (bin_ / c.tool).string();
    std::vector<std::vector<std::string>> expected = {
        {"pkexec", tool, c.option, "/dev/stdin"},
        {"zenity", "--password", "--title=Authentication Required",
         "--text=Enter your password to install the update:"}};
    if (!c.zenity_answers) {
      expected.push_back({"kdialog", "--password", "Enter your password to install the update:"});
    }
    expected.push_back({"sudo", "-S", "/bin/sh", "-c", "exec \"$0\" \"$1\" /dev/stdin <&1 >&2", tool, c.option});
    expected.push_back({c.tool, c.option, "/dev/stdin"});
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(read_file(log_ / "sudo.stdin"), "s3cret pw\n");
    EXPECT_EQ(read_file(log_ / (c.tool + ".package")), c.bytes);
    EXPECT_EQ(read_file(log_ / "calls").find("s3cret"), std::string::npos);
    EXPECT_FALSE(scratch_left());
  }
}

TEST_F(Install, without_dialogs_the_plain_sudo_decides) {
  for (int sudo_status : {0, 1}) {
    SCOPED_TRACE(sudo_status);
    fs::remove_all(log_);
    fs::create_directories(log_);
    programs({"zenity", "kdialog"});
    exit_status("pkexec", 127);
    exit_status("sudo", sudo_status);
    auto result = install(rpm, "rpm", {});
    const auto seen = calls();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1], (std::vector<std::string>{"sudo", (bin_ / "rpm").string(), "-U", "/dev/stdin"}));
    if (sudo_status == 0) {
      EXPECT_TRUE(result) << result.error();
      EXPECT_EQ(seen.size(), 3u);
      EXPECT_EQ(read_file(log_ / "rpm.package"), rpm);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Failed to install package");
      EXPECT_EQ(seen.size(), 2u);
    }
    EXPECT_FALSE(scratch_left());
  }
}

TEST_F(Install, sudo_with_password_refused_then_plain_sudo) {
  programs();
  exit_status("pkexec", 126);
  password("zenity", "wrong\n");
  exit_status("sudo-S", 1);
  ASSERT_TRUE(install(deb, "deb", {}));
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2][0] + seen[2][1], "sudo-S");
  EXPECT_EQ(seen[3], (std::vector<std::string>{"sudo", (bin_ / "dpkg").string(), "-i", "/dev/stdin"}));
  EXPECT_EQ(seen[4], (std::vector<std::string>{"dpkg", "-i", "/dev/stdin"}));
  EXPECT_EQ(read_file(log_ / "dpkg.package"), deb);
}

TEST_F(Install, a_package_of_the_wrong_kind_runs_nothing) {
  programs();
  struct Case {
    std::string bytes, kind;
  };
  for (const auto& c :
       std::vector<Case>{{deb, "rpm"}, {rpm, "deb"}, {rpm.substr(0, 96), "rpm"}, {"!<arch>\n", "deb"}}) {
    auto result = install(c.bytes, c.kind, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid updater binary format");
  }
  EXPECT_FALSE(fs::exists(log_ / "calls"));
  EXPECT_FALSE(scratch_left());
}

TEST_F(Install, sudo_that_cannot_start_is_the_systems_error) {
  // No stand-ins at all: only the decoys on PATH, which must not be used.
  auto result = install(deb, "deb", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(scratch_left());
}

// --- AppImage

struct Member {
  std::string name;
  std::string content;
  mode_t type = AE_IFREG;
  mode_t mode = 0755;
  std::string link = {};  // symlink target
};

std::string tar_gz(const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& m : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, m.name.c_str());
    archive_entry_set_filetype(entry, m.type);
    archive_entry_set_perm(entry, m.mode);
    if (!m.link.empty()) archive_entry_set_symlink(entry, m.link.c_str());
    archive_entry_set_size(entry, m.type == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
    archive_write_header(a, entry);
    if (m.type == AE_IFREG) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

class AppImage : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    write_file(target_, old_);
    fs::permissions(target_, static_cast<fs::perms>(0750));
  }
  mode_t mode() {
    struct stat st{};
    stat(target_.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path target_ = dir_ / "apps" / "Pelmor.AppImage";
  const std::string old_ = "old agent";

 private:
  bool made_ = fs::create_directories(dir_ / "apps");
};

TEST_F(AppImage, plain_file_replaces_the_target_with_its_permission_bits) {
  ASSERT_TRUE(install("new agent", "appimage", target_));
  EXPECT_EQ(read_file(target_), "new agent");
  EXPECT_EQ(mode(), 0750u);
  EXPECT_FALSE(scratch_left());
  // The unknown kind is an AppImage installation too.
  ASSERT_TRUE(install("newer agent", "unknown", target_));
  EXPECT_EQ(read_file(target_), "newer agent");
  EXPECT_EQ(mode(), 0750u);
}

TEST_F(AppImage, archive_member_unpacked_with_its_own_bits) {
  const std::string archive = tar_gz({
      {"Pelmor.AppImage.d", "", AE_IFDIR, 0755},
      {"link.AppImage", "", AE_IFLNK, 0777, "/etc/passwd"},
      {"README", "read me"},
      {"dist/Pelmor-2.0.AppImage", "new agent from the archive", AE_IFREG, 0751},
      {"second.AppImage", "not this one"},
  });
  ASSERT_TRUE(install(archive, "appimage", target_));
  EXPECT_EQ(read_file(target_), "new agent from the archive");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_)));
  EXPECT_EQ(mode(), 0751u);
  EXPECT_FALSE(scratch_left());
}

TEST_F(AppImage, failures_put_the_old_file_back) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no AppImage member",
       tar_gz({{"README", "read me"},
               {"evil.AppImage", "", AE_IFLNK, 0777, "/etc/passwd"},
               {"x.AppImage", "", AE_IFDIR}}),
       std::string(no_appimage_in_archive)},
      {"empty archive", tar_gz({}), std::string(no_appimage_in_archive)},
      {"broken gzip", std::string("\x1F\x8B\x08garbage that is no gzip stream at all", 40), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install(c.bytes, "appimage", target_);
    ASSERT_FALSE(result);
    if (!c.error.empty()) {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(read_file(target_), old_);
    EXPECT_EQ(mode(), 0750u);
    EXPECT_FALSE(scratch_left());
    EXPECT_EQ(std::distance(fs::directory_iterator(target_.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(AppImage, the_target_is_whole_at_every_moment) {
  // A watcher looks at the target all through the download's writing and
  // the installation: it must only ever see the old file or the complete
  // new one, so a kill at any moment leaves a working program.
  const std::string fresh(48 << 20, 'n');
  std::atomic<bool> done{false};
  std::atomic<long> looks{0};
  std::string seen_wrong;
  std::thread watcher([&] {
    while (!done) {
      struct stat st{};
      if (stat(target_.c_str(), &st) != 0) {
        seen_wrong = "no file at all";
      } else if (st.st_size != static_cast<off_t>(old_.size()) && st.st_size != static_cast<off_t>(fresh.size())) {
        seen_wrong = "a file of " + std::to_string(st.st_size) + " bytes";
      } else if ((st.st_mode & 07777) != 0750) {
        seen_wrong = "other permission bits";
      }
      ++looks;
    }
  });
  auto result = install(fresh, "appimage", target_);
  done = true;
  watcher.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(seen_wrong, "");
  EXPECT_GT(looks.load(), 100);
  EXPECT_EQ(read_file(target_).size(), fresh.size());
  EXPECT_EQ(mode(), 0750u);
}

TEST_F(AppImage, scratch_on_the_targets_file_system_only) {
  // /dev/shm is another file system: the temporary and cache directories
  // there are never used, the target's own directory is.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  struct stat shm{}, here{};
  stat("/dev/shm", &shm);
  stat(dir_.path().c_str(), &here);
  if (shm.st_dev == here.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  TempDir elsewhere_parent;
  char pattern[] = "/dev/shm/pelmor-update-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const fs::path elsewhere = pattern;
  env_.set("TMPDIR", elsewhere.string());
  env_.set("XDG_CACHE_HOME", elsewhere.string());
  ASSERT_TRUE(install("new agent", "appimage", target_));
  EXPECT_EQ(read_file(target_), "new agent");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(std::distance(fs::directory_iterator(target_.parent_path()), fs::directory_iterator()), 1);
  fs::remove_all(elsewhere);
}

TEST_F(AppImage, missing_target_is_the_systems_error) {
  auto result = install("new agent", "appimage", dir_ / "apps" / "absent.AppImage");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(scratch_left());
}

// --- which file is the installed agent

TEST(InstalledProgram, appimage_only_from_inside_its_own_mounted_image) {
  TempDir dir;
  fs::create_directories(dir / "mount_ab" / "usr" / "bin");
  fs::create_directories(dir / "mount_a");
  fs::create_symlink(dir / "mount_ab", dir / "link_to_mount");
  const std::string mount = (dir / "mount_ab").string();
  const fs::path exe = dir / "mount_ab" / "usr" / "bin" / "pelmor-connect";
  const std::string appimage = "/home/u/Apps/Pelmor.AppImage";
  struct Case {
    const char* name;
    std::string kind;
    const char* appimage;
    std::string appdir;
    fs::path exe;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"an AppImage build inside its image", "appimage", appimage.c_str(), mount, exe, true},
      {"the image named through a link", "appimage", appimage.c_str(), (dir / "link_to_mount").string(), exe, true},
      {"a deb build with an inherited APPIMAGE", "deb", appimage.c_str(), mount, exe, false},
      {"an unknown build", "unknown", appimage.c_str(), mount, exe, false},
      {"no APPDIR", "appimage", appimage.c_str(), "", exe, false},
      {"another program's image", "appimage", appimage.c_str(), (dir / "mount_a").string(), exe, false},
      {"a name that only begins like the image", "appimage", appimage.c_str(),
       (dir / "mount_a").string(), dir / "mount_ab" / "x", false},
      {"the image itself is no program inside it", "appimage", appimage.c_str(), mount, dir / "mount_ab", false},
      {"a way out through ..", "appimage", appimage.c_str(), mount, dir / "mount_ab" / ".." / "elsewhere", false},
      {"a relative APPIMAGE", "appimage", "Pelmor.AppImage", mount, exe, false},
      {"no APPIMAGE", "appimage", nullptr, mount, exe, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path got =
        trusted_program(c.kind, c.appimage, c.appdir.empty() ? nullptr : c.appdir.c_str(), c.exe);
    EXPECT_EQ(got, c.trusted ? fs::path(appimage) : c.exe);
  }
}

}  // namespace
}  // namespace pelmor::update
