/*
 * Checks how the settings record is written to and read from config.json, and where its directory
 * lies. The fixture points HOME at a fresh tree for each test, while write_file and read_file
 * bypass the tested code to plant and inspect raw bytes. A load has no error result: a file that
 * breaks a rule gives the default record, whereas a failed save returns an error text. The last
 * two tests run their saves in a child process, because a change of user id must not reach the
 * tests that follow.
 */
#include "creds/config_file.h"

#include "scoped_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using pelmor::LocalConfig;

namespace {

// Eight fields and two braces make the ten lines; the empty address list stays on one line as [].
const char* const default_text =
    "{\n"
    "  \"enrolled\": false,\n"
    "  \"sync_folder_path\": \"\",\n"
    "  \"device_id\": 0,\n"
    "  \"device_name\": \"\",\n"
    "  \"folder_id\": \"\",\n"
    "  \"server_device_id\": \"\",\n"
    "  \"server_addresses\": [],\n"
    "  \"syncthing_api_key\": \"\"\n"
    "}";

// Each field differs from its default, so a field lost in writing or reading shows up in a
// comparison. The device name carries a quote, a tab and a control byte to exercise escaping; \x01
// stands last because a hex escape would absorb any hex digits after it.
LocalConfig enrolled_config() {
  LocalConfig config;
  config.enrolled = true;
  config.sync_folder_path = "/home/zoé/Documents/Pelmor été";
  config.device_id = -42;
  config.device_name = "Portable de Zoé \"perso\"\t\x01";
  config.folder_id = "pelmor-7";
  config.server_device_id = "ABCDEFG-1234567";
  config.server_addresses = {"tcp://127.0.0.1:22000", "quic://127.0.0.1:22000"};
  config.syncthing_api_key = "abcdefghijklmnopqrstuvwxyzABCDEF";
  return config;
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart, even when they run at the same time in
    // separate processes.
    root_ = fs::temp_directory_path() / ("pelmor-config-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    env_.set("HOME", (root_ / "home").string());
    // A value inherited from the user's environment would move the directory away from what dir()
    // expects.
    env_.unset("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    std::error_code ec;
    // One test removes write permission from this directory, and its contents could not be deleted
    // until that is restored. The error code absorbs the case where the directory was never
    // created.
    fs::permissions(dir(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path dir() const { return root_ / "home" / ".config" / "pelmor-connect"; }
  // Writes the bytes exactly as given, including any NUL, and replaces an earlier file.
  void write_file(const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(dir() / "config.json", std::ios::binary) << text;
  }
  // Gives an empty string when the file does not exist.
  std::string read_file() const {
    std::ifstream in(dir() / "config.json", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  fs::path root_;
  pelmor::testing::ScopedEnv env_;
};

TEST_F(ConfigFile, load_without_file_gives_default_and_leaves_directory_created) {
  EXPECT_EQ(pelmor::load_config(), LocalConfig{});
  // Loading creates the directory as a side effect, but writes no file into it.
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(ConfigFile, default_record_is_written_as_exactly_ten_lines_without_final_line_feed) {
  ASSERT_TRUE(pelmor::save_config(LocalConfig{}));
  EXPECT_EQ(read_file(), default_text);
}

TEST_F(ConfigFile, two_addresses_sit_on_their_own_lines_and_non_ascii_round_trips) {
  LocalConfig config = enrolled_config();
  ASSERT_TRUE(pelmor::save_config(config));
  const std::string text = read_file();
  EXPECT_NE(text.find("  \"server_addresses\": [\n"
                      "    \"tcp://127.0.0.1:22000\",\n"
                      "    \"quic://127.0.0.1:22000\"\n"
                      "  ],\n"),
            std::string::npos)
      << text;
  // UTF-8 unescaped, control characters in their short or \u form.
  EXPECT_NE(text.find("\"/home/zoé/Documents/Pelmor été\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Portable de Zoé \\\"perso\\\"\\t\\u0001\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"device_id\": -42,"), std::string::npos) << text;
  EXPECT_EQ(pelmor::load_config(), config);
}

TEST_F(ConfigFile, reading_rules) {
  const std::string good = pelmor::config_file_text(enrolled_config()).value();
  // Changes the first occurrence only. If `from` is absent, find gives npos and replace throws, so
  // a change in the written format stops the test instead of leaving a case that alters nothing.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // One broken rule rejects the whole record, not just the field concerned. 3.0 is refused
  // although its value is whole, and 9223372036854775808 is one above the largest int64. In the
  // repeated key case the good value comes second, so a reader that let the last one win would
  // return the full record and fail here.
  const Case cases[] = {
      {"as written", good, true},
      {"extra key skipped", replaced("{\n", "{\n  \"colour\": \"blue\",\n"), true},
      {"trailing white space", good + " \n\t", true},
      {"device_id as 3.0", replaced("-42", "3.0"), false},
      {"device_id as text", replaced("-42", "\"3\""), false},
      {"device_id above int64", replaced("-42", "9223372036854775808"), false},
      {"null value", replaced("\"pelmor-7\"", "null"), false},
      {"address not a text", replaced("\"tcp://127.0.0.1:22000\"", "5"), false},
      {"missing key", replaced("  \"folder_id\": \"pelmor-7\",\n", ""), false},
      {"key given twice", replaced("{\n", "{\n  \"folder_id\": \"other\",\n"), false},
      {"text after the object", good + " {}", false},
      {"empty file", "", false},
      {"only white space", "  \n ", false},
      {"not an object", "[1]", false},
      {"invalid UTF-8", replaced("zoé", "zo\xff"), false},
      {"key in other case", replaced("\"enrolled\"", "\"Enrolled\""), false},
      // The reader would stop at a NUL and skip a byte-order mark.
      {"garbage after a NUL", good + std::string("\0garbage", 8), false},
      {"a NUL then another object", good + std::string("\0", 1) + good, false},
      {"a NUL just after the object", good + std::string("\0", 1), false},
      {"leading byte-order mark", "\xEF\xBB\xBF" + good, false},
  };
  for (const Case& c : cases) {
    write_file(c.text);
    EXPECT_EQ(pelmor::load_config(), c.readable ? enrolled_config() : LocalConfig{}) << c.name;
  }
}

TEST_F(ConfigFile, save_drops_extra_keys_and_sets_mode_0600_over_wider_file) {
  write_file("{\"junk\": 1}");
  // Sets the wide mode explicitly, since the mode of a newly created file depends on the umask.
  fs::permissions(dir() / "config.json", fs::perms(0666));
  ASSERT_TRUE(pelmor::save_config(enrolled_config()));
  struct stat info{};
  ASSERT_EQ(stat((dir() / "config.json").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permission and special
  // bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file().find("junk"), std::string::npos);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFile, relative_xdg_config_home_is_ignored) {
  // A relative value counts as unset, so the path falls back to .config under HOME.
  env_.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(pelmor::config_dir().value(), dir());
  // This directory does not exist yet; the last check shows that asking for the paths also creates
  // them.
  env_.set("XDG_CONFIG_HOME", (root_ / "xdg").string());
  EXPECT_EQ(pelmor::config_dir().value(), root_ / "xdg" / "pelmor-connect");
  EXPECT_EQ(pelmor::syncthing_home_dir().value(), root_ / "xdg" / "pelmor-connect" / "syncthing");
  EXPECT_TRUE(fs::is_directory(root_ / "xdg" / "pelmor-connect" / "syncthing"));
}

// The child reports through its exit code: 0 for the expected error, 1 for any other outcome, 2 if
// root could not be given up. _Exit ends it at once, so it never reaches TearDown and the parent's
// tree stays in place.
TEST_F(ConfigFile, unwritable_directory_gives_the_system_message_with_errno) {
  fs::create_directories(dir());
  // Everyone may list and enter the directory but nobody may write, so creating a file in it fails
  // with errno 13.
  fs::permissions(dir(), fs::perms(0555));
  // Root ignores permission bits, so the save runs as an unprivileged user.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) std::_Exit(2);
        auto saved = pelmor::save_config(enrolled_config());
        std::_Exit(!saved && saved.error() == "Permission denied (os error 13)" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(dir() / "config.json"));
}

// The full check needs root, which can switch to a user id without an entry; the child then exits
// with 0 if the save fails as expected and the load still gives the default. For an ordinary user
// the switch fails, the child leaves with 3 before saving, and the parent expects exactly that
// code.
TEST_F(ConfigFile, no_home_and_no_password_entry_gives_config_dir_unavailable) {
  // Run in a child with an unknown user id so that no password-database
  // entry exists, whatever machine this runs on.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        if (setuid(54321) != 0 && getuid() != 54321) {
          // Not root: an empty HOME with this user's entry cannot be avoided.
          std::_Exit(3);
        }
        auto saved = pelmor::save_config(LocalConfig{});
        bool ok =
            !saved && saved.error() == "config_dir_unavailable" && pelmor::load_config() == LocalConfig{};
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(geteuid() == 0 ? 0 : 3), "");
}

}  // namespace
