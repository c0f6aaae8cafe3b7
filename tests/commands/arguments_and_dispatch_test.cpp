/*
 * Checks how named JSON arguments become an ordered list of strings, and on which thread a command
 * does its work. The argument tests call take_args directly with a fixed key list. The dispatcher
 * tests build a Dispatch, which owns the state, runtime, desktop and voice that the command table
 * works on, then hand it calls whose callbacks record the answers. Its desktop queues main-thread
 * tasks instead of running them, so a test can look at the answers both before and after it runs
 * the queue.
 */
#include "bridge/arguments.h"
#include "commands/commands.h"

#include "recording_voice.h"

#include <gtest/gtest.h>

#include <array>
#include <future>

using nlohmann::json;
using pelmor::bridge::take_args;

namespace {

// This order is both the order of the returned values and the order in which keys are checked, so
// the expected lists and error texts below depend on it.
constexpr std::array<std::string_view, 3> login_keys = {"username", "password", "deviceName"};

TEST(BridgeArguments, taken_in_parameter_order_and_extra_members_ignored) {
  // The result follows login_keys, not the order of the JSON object. Values come back untouched:
  // the spaces around the password stay, and an empty deviceName counts as given, not as missing.
  auto args = take_args("login", login_keys,
                        json{{"deviceName", ""}, {"password", " pw "}, {"username", "zoé"}, {"extra", 3}});
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (std::vector<std::string>{"zoé", " pw ", ""}));
}

TEST(BridgeArguments, errors_name_the_first_bad_key) {
  struct Case {
    json args;
    std::string error;
  };
  // Checking stops at the first key that fails: the empty object lacks all three, yet its error
  // names just username. Keys match by exact case, so "Password" leaves password missing. A null
  // is reported as a wrong type, with the JSON library's own message, rather than as a missing
  // key.
  const Case cases[] = {
      {json{{"username", "u"}, {"password", "p"}},
       "invalid args `deviceName` for command `login`: command login missing required key deviceName"},
      {json::object(),
       "invalid args `username` for command `login`: command login missing required key username"},
      {json{{"username", "u"}, {"Password", "p"}, {"deviceName", ""}},
       "invalid args `password` for command `login`: command login missing required key password"},
      {json{{"username", 3}, {"password", "p"}, {"deviceName", ""}},
       "invalid args `username` for command `login`: [json.exception.type_error.302] type must be string, "
       "but "
       "is number"},
      {json{{"username", "u"}, {"password", nullptr}, {"deviceName", ""}},
       "invalid args `password` for command `login`: [json.exception.type_error.302] type must be string, "
       "but "
       "is null"},
  };
  for (const Case& c : cases) {
    auto args = take_args("login", login_keys, c.args);
    ASSERT_FALSE(args) << c.args.dump();
    EXPECT_EQ(args.error(), c.error);
  }
}

TEST(BridgeArguments, command_without_arguments_ignores_every_member) {
  EXPECT_TRUE(take_args("disconnect", {}, json{{"deviceName", "x"}}));
}

// A desktop whose main thread is the test's: tasks posted to it wait until
// the test runs them.
struct HeldDesktop : pelmor::commands::Desktop {
  // Answers at once with no choice, as when a picker is closed without selecting a folder.
  void pick_folder(std::function<void(std::optional<std::string>)> chosen) override { chosen(std::nullopt); }
  pelmor::Status open_path(const std::string& path) override {
    opened.push_back(path);
    return {};
  }
  // Keeps the task without running it, so a command posted here gives no answer until the test
  // calls the entry in `posted`.
  void post_to_main(std::function<void()> task) override { posted.push_back(std::move(task)); }
  std::vector<std::function<void()>> posted;
  std::vector<std::string> opened;
};

// The command table's dispatcher over `config`.
struct Dispatch {
  explicit Dispatch(const pelmor::LocalConfig& config) : state(config) {}
  bool operator()(pelmor::bridge::Call& call) { return dispatch(call); }

  // These four members must stay above `dispatch`: its initialiser uses them, and members are
  // built in declaration order and destroyed in reverse.
  pelmor::AppState state;
  pelmor::Runtime runtime{1};
  HeldDesktop desktop;
  pelmor::testing::RecordingVoice voice;
  pelmor::bridge::Dispatcher dispatch = pelmor::commands::handlers(std::make_shared<pelmor::commands::Context>(
      pelmor::commands::Context{runtime, state, desktop, voice, "https://cloud.pelmor.example"}));
};

TEST(Dispatcher, the_commands_that_call_the_desktop_run_on_its_main_thread_the_others_where_called) {
  pelmor::LocalConfig config;
  config.sync_folder_path = "/srv/été";
  Dispatch dispatch(config);
  HeldDesktop& desktop = dispatch.desktop;

  std::vector<pelmor::Result<std::string>> answers;
  for (const char* name : {"get_local_state", "open_sync_folder", "choose_sync_folder"}) {
    // The call dies at the end of each round, before the posted tasks run, so a posted command has
    // to keep its own hold on the answer callback.
    pelmor::bridge::Call call{name, json::object(), [&](auto result) { answers.push_back(result); }};
    ASSERT_TRUE(dispatch(call)) << name;
  }
  ASSERT_EQ(answers.size(), 1u) << "get_local_state answered where it was called";
  ASSERT_EQ(desktop.posted.size(), 2u) << "the desktop's two commands went to its main thread";
  EXPECT_TRUE(desktop.opened.empty()) << "nothing opened before the main thread ran it";
  // Running the tasks in posting order puts the answer of open_sync_folder at index 1 and that of
  // choose_sync_folder at index 2.
  for (auto& task : desktop.posted) task();
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"/srv/été"});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1], pelmor::Result<std::string>("null"));  // opened
  EXPECT_EQ(answers[2], pelmor::Result<std::string>("null"));  // the picker answered nothing chosen
}

TEST(Dispatcher, get_local_state_answers_the_page_form_at_once_and_unknown_names_are_not_taken) {
  pelmor::LocalConfig config;
  config.enrolled = true;
  config.sync_folder_path = "/srv/été";
  config.server_addresses = {"tcp://127.0.0.1:22000"};
  Dispatch dispatch(config);

  std::optional<pelmor::Result<std::string>> answer;
  pelmor::bridge::Call call{"get_local_state", json{{"ignored", 1}}, [&](auto result) { answer = result; }};
  ASSERT_TRUE(dispatch(call));
  ASSERT_TRUE(answer.has_value()) << "answered before the dispatcher returned";
  // The answer is compact JSON in a fixed key order with é unescaped; fields not set above appear
  // with their defaults, such as device_id 0.
  EXPECT_EQ(answer->value(),
            R"({"enrolled":true,"sync_folder_path":"/srv/été","device_id":0,"device_name":"","folder_id":"",)"
            R"("server_device_id":"","server_addresses":["tcp://127.0.0.1:22000"],"syncthing_api_key":""})");

  // A name that is not taken must give false and leave the callback alone; calling it would fail
  // the test.
  pelmor::bridge::Call misspelt{"get_local_sate", json::object(), [](auto) { FAIL() << "answered"; }};
  EXPECT_FALSE(dispatch(misspelt));
}

}  // namespace
