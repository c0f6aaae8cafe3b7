// Shared pieces of the update tests: scratch directories, running a program,
// and signing with Debian's minisign.
#pragma once

#include "update/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace pelmor::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A fresh directory, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pelmor-update-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs argv (by absolute path or on PATH) with standard input and output on
// /dev/null; its exit status.
inline int run_program(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = argv;
  std::vector<char*> pointers;
  for (auto& arg : copy) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The development key pair: its secret half lives only here, in the tests.
inline fs::path dev_secret_key() { return fs::path(PELMOR_UPDATE_TEST_DIR) / "dev_key.sec"; }
inline fs::path dev_public_key() { return fs::path(PELMOR_UPDATE_TEST_DIR) / "dev_key.pub"; }

// The public-key setting (Base64 of the key file) for a minisign .pub file.
inline std::string key_setting(const fs::path& public_key) { return base64(read_file(public_key)); }

// A new key pair without a password, in `dir`; the secret key's path.
inline fs::path make_key_pair(const fs::path& dir, const std::string& name) {
  const fs::path secret = dir / (name + ".sec");
  const fs::path pub = dir / (name + ".pub");
  if (run_program({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", secret.string()}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  return secret;
}

// The manifest's signature text for `file`: the Base64 of the whole
// signature file, "ED" (prehashed) unless `legacy` asks for "Ed".
inline std::string sign(const fs::path& file, const fs::path& secret_key = dev_secret_key(),
                        bool legacy = false) {
  const fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",
                                   "-s",       secret_key.string(),
                                   "-m",       file.string(),
                                   "-x",       signature.string(),
                                   "-t",       "pelmor test release"};
  if (legacy) argv.push_back("-l");
  if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
  return base64(read_file(signature));
}

}  // namespace pelmor::testing
