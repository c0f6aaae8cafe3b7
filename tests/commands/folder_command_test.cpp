// The folder commands through the real dispatcher, with paths and URIs that
// carry a NUL byte: the system would read them only up to the NUL, so they
// must be refused whole rather than checked by their first part.
#include "commands/commands.h"

#include "recording_voice.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelmor::commands {
namespace {

class FolderCommands : public ::testing::Test {
 protected:
  struct PickedDesktop : Desktop {
    std::optional<std::string> uri;
    void pick_folder(std::function<void(std::optional<std::string>)> chosen) override { chosen(uri); }
    Status open_path(const std::string&) override { return {}; }
    // The test's thread stands for the main thread.
    void post_to_main(std::function<void()> task) override { task(); }
  };

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelmor-folder-cmd-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    home_ = (root_ / "home").string();
    fs::create_directories(home_ + "/Sync");
    fs::create_directories(home_ + "/proj/.git");
    fs::create_directories(root_ / "config");
    env_.set("HOME", home_);
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    enrolled_.enrolled = true;
    enrolled_.folder_id = "pelmor-f";
    enrolled_.server_device_id = "SERVER";
    enrolled_.syncthing_api_key = "k";
    state_ = std::make_unique<AppState>(enrolled_);
    dispatch_ =
        handlers(std::make_shared<Context>(Context{runtime_, *state_, desktop_, voice_, "https://cloud.example"}));
  }
  void TearDown() override { fs::remove_all(root_); }

  Result<std::string> call(const std::string& name, json args) {
    std::promise<Result<std::string>> answer;
    bridge::Call call{name, std::move(args), [&](Result<std::string> result) { answer.set_value(result); }};
    EXPECT_TRUE(dispatch_(call));
    return answer.get_future().get();
  }

  fs::path root_;
  std::string home_;
  pelmor::testing::ScopedEnv env_;
  LocalConfig enrolled_;
  Runtime runtime_{2};
  PickedDesktop desktop_;
  pelmor::testing::RecordingVoice voice_;
  std::unique_ptr<AppState> state_;
  bridge::Dispatcher dispatch_;
};

TEST_F(FolderCommands, set_sync_folder_refuses_a_path_with_a_nul_as_no_directory) {
  using namespace std::string_literals;
  const std::string cases[] = {
      home_ + "/proj/.git\0"s,       // the refused ".git" hidden behind the NUL
      home_ + "/Sync\0/../../etc"s,  // an acceptable folder, then anything
      home_ + "\0"s,                 // the home itself
      "\0"s + home_ + "/Sync",
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(json(path).dump());
    auto answer = call("set_sync_folder", json{{"folderPath", path}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "not_a_directory");
  }
  // Nothing went on: no marker, no file, the record as it was.
  EXPECT_FALSE(fs::exists(home_ + "/Sync/.stfolder"));
  EXPECT_FALSE(fs::exists(home_ + "/proj/.git/.stfolder"));
  EXPECT_FALSE(fs::exists(root_ / "config" / "pelmor-connect" / "config.json"));
  EXPECT_EQ(state_->config.copy(), enrolled_);
}

TEST_F(FolderCommands, choose_sync_folder_gives_null_for_a_uri_with_a_nul) {
  using namespace std::string_literals;
  const struct {
    std::string uri;
    std::string answer;
  } cases[] = {
      {"file://" + home_ + "/Sync", json(home_ + "/Sync").dump()},
      {"file://" + home_ + "/Sync%00/x", "null"},  // an escaped NUL
      {"file://" + home_ + "/Sync\0/x"s, "null"},  // a raw NUL
      {"file://" + home_ + "/proj/.git%00", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.uri).dump());
    desktop_.uri = c.uri;
    auto answer = call("choose_sync_folder", json::object());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
  }
}

}  // namespace
}  // namespace pelmor::commands
