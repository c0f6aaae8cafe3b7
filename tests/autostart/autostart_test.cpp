// The autostart entry: what a desktop's launcher reads back from it, and the
// entry's life in a private configuration directory.
#include "autostart/autostart.h"

#include "support/scoped_env.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pelmor::autostart {
namespace {

namespace fs = std::filesystem;

// Exec read back as a launcher does: key file unescaping, "%%" to "%", then
// the quoting rules (a subset of the shell's double quotes).
std::vector<std::string> launched_argv(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  g_key_file_free(file);
  std::string command = exec != nullptr ? exec : "";
  g_free(exec);
  for (size_t at = command.find("%%"); at != std::string::npos; at = command.find("%%", at + 1)) {
    command.erase(at, 1);
  }
  gchar** argv = nullptr;
  std::vector<std::string> args;
  if (g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) {
    for (gchar** arg = argv; *arg != nullptr; ++arg) args.emplace_back(*arg);
    g_strfreev(argv);
  }
  return args;
}

TEST(AutostartEntry, LaunchesTheProgramHiddenWhateverItsPathHolds) {
  for (const std::string& program : std::vector<std::string>{
           "/usr/lib/pelmor-connect/pelmor-connect", "/home/léa/Mes applis/pelmor connect.AppImage",
           "/opt/a\"b/`c`/$HOME/x\\y/z's"}) {
    auto text = entry_text(program);
    ASSERT_TRUE(text) << program;
    EXPECT_EQ(launched_argv(*text), (std::vector<std::string>{program, "--background"})) << *text;
  }
}

TEST(AutostartEntry, RefusesPathsAnEntryCannotCarry) {
  const std::vector<std::string> refused = {"/tmp/new\nline", "/tmp/tab\there", "/tmp/\x01", "/tmp/\xff\xfe",
                                            "relative/pelmor-connect", "/opt/100%/pelmor-connect",
                                            "/tmp/%u %f"};
  for (const std::string& program : refused) {
    const auto text = entry_text(program);
    ASSERT_FALSE(text) << program;
    EXPECT_EQ(text.error(), "the agent's path cannot be written in an autostart entry: " + program);
  }
}

// The entry's comment is what a session's startup list shows of the agent:
// it addresses the user with "tu", like the window.
TEST(AutostartEntry, SpeaksToTheUserAsTheWindowDoes) {
  auto text = entry_text("/opt/pelmor/pelmor-connect");
  ASSERT_TRUE(text);
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE, nullptr));
  gchar* comment = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_COMMENT, nullptr);
  g_key_file_free(file);
  ASSERT_NE(comment, nullptr);
  std::vector<std::string> words;
  gchar** parts = g_regex_split_simple("[^[:alpha:]]+", comment, G_REGEX_CASELESS, GRegexMatchFlags(0));
  for (gchar** part = parts; *part != nullptr; ++part) {
    gchar* lower = g_utf8_strdown(*part, -1);
    words.emplace_back(lower);
    g_free(lower);
  }
  g_strfreev(parts);
  const auto has = [&](std::initializer_list<const char*> forms) {
    for (const char* form : forms) {
      if (std::find(words.begin(), words.end(), form) != words.end()) return true;
    }
    return false;
  };
  EXPECT_FALSE(has({"vous", "votre", "vos"})) << comment;
  EXPECT_TRUE(has({"tu", "te", "toi", "ton", "ta", "tes"})) << comment;
  g_free(comment);
}

// GLib's own launcher reads each entry written back, and finds the program
// (it looks it up before it expands anything); a path it could not launch
// is refused before any entry is written.
TEST(AutostartEntry, GLibsLauncherTakesEveryEntryWritten) {
  char pattern[] = "/tmp/pelmor-launch-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  struct Case {
    std::string program;  // below dir
    bool written;
  };
  const Case cases[] = {
      {"pelmor-connect", true},
      {"Mes applis/pelmor connect léa", true},
      {"a\"b/`c`/$HOME/x\\y/z's", true},
      {"100%/pelmor-connect", false},
      {"%u %f/pelmor-connect", false},
      {"fin%", false},
  };
  for (const Case& c : cases) {
    const fs::path program = dir / c.program;
    SCOPED_TRACE(program.string());
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    const auto text = entry_text(program);
    if (text) {
      const fs::path entry = dir / "entry.desktop";
      std::ofstream(entry, std::ios::trunc) << *text;
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
      EXPECT_NE(info, nullptr) << "GLib's launcher refuses\n" << *text;
      if (info != nullptr) g_object_unref(info);
    }
    EXPECT_EQ(static_cast<bool>(text), c.written);
  }
  fs::remove_all(dir);
}

class AutostartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelmor-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    env_.set("XDG_CONFIG_HOME", dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path entry() const { return dir_ / "autostart" / "cloud.pelmor.connect.desktop"; }
  std::string read_entry() const {
    std::ifstream in(entry());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  testing::ScopedEnv env_;
};

TEST_F(AutostartFiles, EnableWritesTheEntryAndDisableRemovesIt) {
  EXPECT_EQ(*entry_path(), entry());
  ASSERT_TRUE(enable("/opt/pelmor/pelmor-connect"));
  EXPECT_EQ(read_entry(), *entry_text("/opt/pelmor/pelmor-connect"));
  struct stat info{};
  ASSERT_EQ(::stat(entry().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // A moved program: the entry follows it.
  ASSERT_TRUE(enable("/home/me/Pelmor.AppImage"));
  EXPECT_EQ(launched_argv(read_entry())[0], "/home/me/Pelmor.AppImage");

  ASSERT_TRUE(disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(disable()) << "no entry is not an error";
}

TEST_F(AutostartFiles, AnEntryTheUserTurnedOffStaysOff) {
  for (const std::string& off :
       std::vector<std::string>{"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    fs::create_directories(entry().parent_path());
    const std::string text = "[Desktop Entry]\nType=Application\nName=Pelmor Rododor\nExec=/old/path\n" + off;
    std::ofstream(entry()) << text;
    ASSERT_TRUE(enable("/opt/pelmor/pelmor-connect"));
    EXPECT_EQ(read_entry(), text) << off;
  }
}

TEST_F(AutostartFiles, NoPlaceForTheEntryIsAnError) {
  std::ofstream(dir_ / "autostart") << "a file where the directory belongs";
  EXPECT_FALSE(enable("/opt/pelmor/pelmor-connect"));
  EXPECT_TRUE(disable());
}

}  // namespace
}  // namespace pelmor::autostart
