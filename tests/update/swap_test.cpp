// Root installs only the bytes that were verified, even when another
// process of the same user swaps everything it can reach while the
// authorisation dialog is open. The agent's side and the attacker both run
// as an unprivileged user that the test creates (the tests run as root);
// stand-ins play pkexec, the password dialogs, sudo and dpkg, and the
// stand-in dpkg records the package it read. Each consent path is one case.
#include "cloud_server_fixture.h"
#include "update_support.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sodium.h>

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;

using pelmor::testing::read_file;
using pelmor::testing::write_file;

constexpr const char* user_name = "pelmor-swaptest";

// Every stand-in that stands for a step where the user is asked waits,
// like a dialog would, until the attacker made two full passes.
const std::string wait_for_attacker =
    "rounds() { cat \"$STANDIN_WORK/rounds\" 2>/dev/null || echo 0; }\n"
    "hold() { : > \"$STANDIN_WORK/dialog-open\"; start=$(rounds); i=0;\n"
    "  while [ \"$(rounds)\" -lt $((start + 2)) ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done; }\n"
    "code() { cat \"$STANDIN_WORK/$1.exit\" 2>/dev/null || echo 0; }\n";

const std::vector<std::pair<std::string, std::string>> standins = {
    {"pkexec", "hold; c=$(code pkexec); [ \"$c\" = 0 ] || exit \"$c\"; exec \"$@\""},
    {"zenity", "hold; c=$(code zenity); [ \"$c\" = 0 ] || exit \"$c\"; echo password"},
    {"kdialog", "exit 1"},
    {"sudo",
     "if [ \"$1\" = -S ]; then IFS= read -r pw; shift; fi; hold; c=$(code sudo); [ \"$c\" = 0 ] || exit "
     "\"$c\";"
     " exec \"$@\""},
    {"dpkg", "cat \"$2\" > \"$STANDIN_WORK/received\""},
};

// Runs argv as `user` with `env`; its pid.
pid_t start_as(const passwd& user, const std::vector<std::string>& argv,
               const std::vector<std::string>& env) {
  std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.pw_uid),
                                   "--regid=" + std::to_string(user.pw_gid), "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args, envp;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the parties as another user";
    if (getpwnam(user_name) == nullptr) {
      ASSERT_EQ(testing::run_program({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                      "/usr/sbin/nologin", user_name}),
                0);
    }
    user_ = *getpwnam(user_name);
    ASSERT_EQ(sodium_init() >= 0, true);
    // Everything the user needs, readable by it; the stand-ins root's.
    fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
    fs::create_directories(programs_);
    for (const auto& [name, body] : standins) {
      write_file(programs_ / name, "#!/bin/sh\n" + wait_for_attacker + body + "\n");
      fs::permissions(programs_ / name, static_cast<fs::perms>(0755));
    }
    fs::copy_file(SWAP_HELPER, helper_);
    fs::permissions(helper_, static_cast<fs::perms>(0755));
    for (const auto& owned : {work_, scratch_}) {
      fs::create_directories(owned);
      ASSERT_EQ(chown(owned.c_str(), user_.pw_uid, user_.pw_gid), 0);
    }
    fs::copy_file(server_.ca_file(), dir_ / "ca.pem");
    fs::permissions(dir_ / "ca.pem", static_cast<fs::perms>(0644));

    genuine_ = std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n") +
               std::string(2 << 20, '\0');
    randombytes_buf(genuine_.data() + 80, genuine_.size() - 80);
    write_file(dir_ / "package.deb", genuine_);
    write_file(dir_ / "signature", testing::sign(dir_ / "package.deb"));
    write_file(dir_ / "key", testing::key_setting(testing::dev_public_key()));
    server_.publish("/downloads/package.deb", (dir_ / "package.deb").string());
    std::string evil = genuine_ + std::string(4096, 'E');
    evil.replace(80, 12, "EVIL PAYLOAD");
    write_file(dir_ / "evil.deb", evil);
    for (const auto& file : {"package.deb", "signature", "key", "evil.deb"}) {
      fs::permissions(dir_ / file, static_cast<fs::perms>(0644));
    }
  }

  void exit_status(const std::string& name, int code) {
    write_file(work_ / (name + ".exit"), std::to_string(code));
    ASSERT_EQ(chown((work_ / (name + ".exit")).c_str(), user_.pw_uid, user_.pw_gid), 0);
  }

  // Installs with the attacker at work; the helper's exit status. The
  // attacker runs the swap helper with `attack` (its mode and arguments).
  int install_under_attack(std::vector<std::string> attack, std::string url = {}, fs::path signature = {}) {
    if (url.empty()) url = server_.url() + "/downloads/package.deb";
    if (signature.empty()) signature = dir_ / "signature";
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                          "HOME=" + work_.string(),
                                          "TMPDIR=" + scratch_.string(),
                                          "XDG_CACHE_HOME=" + scratch_.string(),
                                          "SSL_CERT_FILE=" + (dir_ / "ca.pem").string(),
                                          "STANDIN_WORK=" + work_.string()};
    attack.insert(attack.begin(), helper_.string());
    const pid_t attacker = start_as(user_, attack, env);
    EXPECT_GT(attacker, 0);
    const pid_t agent =
        start_as(user_,
                 {helper_.string(), "install", programs_.string(), url, signature.string(), (dir_ / "key").string()},
                 env);
    EXPECT_GT(agent, 0);
    const int status = agent > 0 ? wait_for(agent) : -1;
    write_file(work_ / "stop", "");
    if (attacker > 0) wait_for(attacker);
    return status;
  }

  void prepare_case(int pkexec, int zenity) {
    for (const auto& stale : {"received", "rounds", "dialog-open", "stop", "attempts"})
      fs::remove(work_ / stale);
    exit_status("pkexec", pkexec);
    exit_status("zenity", zenity);
  }

  testing::TempDir dir_;
  testing::CloudServer server_;
  passwd user_{};
  fs::path programs_ = dir_ / "programs", helper_ = dir_ / "swap_helper", work_ = dir_ / "work",
           scratch_ = dir_ / "scratch";
  std::string genuine_;
};

TEST_F(Swap, root_installs_the_signed_bytes_on_every_consent_path) {
  struct Case {
    const char* name;
    int pkexec, zenity;
  };
  const std::vector<Case> cases = {
      {"pkexec", 0, 0},
      {"password dialog, then sudo -S", 126, 0},
      {"no dialog, then plain sudo", 126, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare_case(c.pkexec, c.zenity);
    EXPECT_EQ(install_under_attack({"attack", (dir_ / "evil.deb").string(), scratch_.string(), work_.string()}), 0);
    // The attacker was there, found the package and had its passes.
    const std::string attempts = read_file(work_ / "attempts");
    EXPECT_NE(attempts, "");
    EXPECT_GE(std::stoi("0" + read_file(work_ / "rounds")), 2);
    ASSERT_TRUE(fs::exists(work_ / "received")) << attempts;
    const std::string received = read_file(work_ / "received");
    EXPECT_EQ(received.size(), genuine_.size());
    EXPECT_TRUE(received == genuine_) << "root was given other bytes than the signed ones\n" << attempts;
  }
}

// The memory file exists before any seal: another process of the user maps
// it writable through /proc then (the server holds its answer two seconds
// so that it can), and once most of the package is in, changes its head
// through that mapping and lets go before the end. The package is large
// enough (32 MiB) that a digest taken as the bytes arrive has passed the
// head by then. Root must still read the signed bytes or nothing at all.
TEST_F(Swap, a_writable_mapping_taken_before_the_seal_cannot_change_what_root_reads) {
  std::string genuine = genuine_.substr(0, 80) + std::string(std::size_t{32} << 20, '\0');
  randombytes_buf(genuine.data() + 80, genuine.size() - 80);
  write_file(dir_ / "big.deb", genuine);
  write_file(dir_ / "big.signature", testing::sign(dir_ / "big.deb"));
  std::string evil = genuine;
  evil.replace(80, 12, "EVIL PAYLOAD");
  write_file(dir_ / "big-evil.deb", evil);
  for (const auto& file : {"big.deb", "big.signature", "big-evil.deb"}) {
    fs::permissions(dir_ / file, static_cast<fs::perms>(0644));
  }
  server_.publish("/downloads/big.deb", (dir_ / "big.deb").string());
  server_.script({{"method", "GET"}, {"path", "/downloads/big.deb"}, {"delay", 2}});
  struct Case {
    const char* name;
    int pkexec, zenity;
  };
  const std::vector<Case> cases = {
      {"pkexec", 0, 0},
      {"password dialog, then sudo -S", 126, 0},
      {"no dialog, then plain sudo", 126, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The attacker must find the file before its first seal: on a loaded
    // machine it may come late, and then the round is run again.
    int status = -1;
    std::string attempts;
    for (int round = 0; round < 3 && attempts.find("mapped ") == std::string::npos; ++round) {
      prepare_case(c.pkexec, c.zenity);
      status = install_under_attack(
          {"map", (dir_ / "big-evil.deb").string(), std::to_string(genuine.size()), work_.string()},
          server_.url() + "/downloads/big.deb", dir_ / "big.signature");
      attempts = read_file(work_ / "attempts");
    }
    // The attacker had its writable mapping before the first seal, and
    // changed the head once most of the package was in.
    ASSERT_NE(attempts.find("mapped "), std::string::npos) << attempts;
    EXPECT_NE(attempts.find("changed "), std::string::npos) << attempts;
    // Nothing installed: the bytes sealed are not the bytes signed.
    EXPECT_NE(status, 0) << attempts;
    EXPECT_FALSE(fs::exists(work_ / "received")) << "root was given a package\n" << attempts;
    if (fs::exists(work_ / "received")) {
      EXPECT_TRUE(read_file(work_ / "received") == genuine) << "root was given other bytes than the signed ones";
    }
  }
}

}  // namespace
}  // namespace pelmor::update
