// The sidecar and the REST client against Debian's real Syncthing, each run
// with a pre-generated home that reaches nothing beyond loopback.
#include "syncthing/rest_client.h"
#include "syncthing/sidecar.h"

#include "helper_process.h"
#include "http/client.h"
#include "syncthing/process_tree.h"
#include "syncthing_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace pelmor::syncthing {
namespace {

// The Syncthings these tests start run below this process.
[[maybe_unused]] const bool key_holder = testing::key_goes_to_this_process();

using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::home_tool;
using testing::process_exists;
using testing::process_tree;
using testing::quote;
using testing::run;

constexpr unsigned short gui_port = 8384;

class RealSyncthing : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    testing::set_quiet_syncthing_env();
    // The agent's own home, made quiet before the agent's Syncthing sees it.
    agent_home = dir.path() / "config" / "pelmor-connect" / "syncthing";
    agent_listen = std::stoi(home_tool("free-port"));
    agent_id = home_tool("make " + quote(agent_home) + " --gui 127.0.0.1:8384 --listen-port " +
                         std::to_string(agent_listen));
    ASSERT_FALSE(accepts_gui()) << "something already serves 127.0.0.1:8384";
  }
  void TearDown() override {
    for (auto& child : children) run(runtime, kill_tree(std::move(child)));
    // Serving processes a test left without their monitor, if it failed early.
    for (pid_t pid : orphans) ::kill(pid, SIGKILL);
  }

  static bool accepts_gui() { return testing::accepts_connections(gui_port); }

  // GET of a path on a Syncthing's REST interface: status and JSON body.
  std::pair<int, json> get(const std::string& path, const std::string& api_key,
                           const std::string& base = std::string(rest_base)) {
    http::Client client(runtime);
    http::Request request;
    request.url = base + path;
    request.headers = {{"X-API-Key", api_key}};
    auto answer = run(runtime, client.send(std::move(request)));
    if (!answer) return {0, nullptr};
    return {answer->status, json::parse(answer->body, nullptr, false)};
  }

  ChildHandle& keep(ChildHandle child) { return children.emplace_back(std::move(child)); }

  // The agent's Syncthings on its home that hold the GUI address.
  std::vector<pid_t> own_listener_pids() const {
    std::vector<pid_t> pids;
    EXPECT_TRUE(our_syncthing_file()) << "no syncthing beside this test";
    for (const auto& process : own_listeners(our_syncthing_files(agent_home), agent_home.string(), gui_port))
      pids.push_back(process.pid);
    return pids;
  }

  // The agent's Syncthing and a server, both ready. The server has its own
  // home, GUI port and loopback listener, and knows the agent's device and
  // the folder "pelmor-f1" before the agent dials.
  struct Pair {
    std::string key;  // the agent's Syncthing's
    std::string server_id;
    std::string server_listen;
    std::filesystem::path server_folder;
  };
  void start_pair(Pair& pair) {
    const auto server_home = dir.path() / "server-home";
    const auto server_gui = home_tool("free-port");
    pair.server_listen = home_tool("free-port");
    const auto server_key = new_api_key();
    pair.server_id = home_tool("make " + quote(server_home) + " --gui 127.0.0.1:" + server_gui +
                               " --listen-port " + pair.server_listen + " --apikey " + server_key);
    pair.server_folder = dir.path() / "server-folder";
    home_tool("add-device " + quote(server_home) + " " + agent_id +
              " --address tcp://127.0.0.1:" + std::to_string(agent_listen));
    home_tool("add-folder " + quote(server_home) + " pelmor-f1 " + quote(pair.server_folder) + " --device " +
              agent_id);
    auto server = spawn_process(
        runtime, "/usr/bin/syncthing",
        {"serve", "--home", server_home.string(), "--no-browser", "--no-restart", "--no-upgrade"});
    ASSERT_TRUE(server) << server.error();
    keep(std::move(*server));
    pair.key = new_api_key();
    auto agent = run(runtime, spawn_sidecar({runtime, pair.key}));
    ASSERT_TRUE(agent) << agent.error();
    keep(std::move(*agent));
    ASSERT_EQ(run(runtime, wait_ready({runtime, server_key, "http://127.0.0.1:" + server_gui})), Status{});
    ASSERT_EQ(run(runtime, wait_ready({runtime, pair.key})), Status{});
  }

  // The agent's Syncthing, ready, with its monitor then killed alone (as an
  // out-of-memory kill would): what it held below, and the serving process
  // that lives on re-parented.
  std::pair<std::vector<HeldProcess>, pid_t> orphaned_syncthing(const std::string& key) {
    auto spawned = run(runtime, spawn_sidecar({runtime, key}));
    EXPECT_TRUE(spawned) << spawned.error();
    if (!spawned) return {};
    const pid_t monitor = spawned->pid();
    keep(std::move(*spawned));
    EXPECT_EQ(run(runtime, wait_ready({runtime, key, std::string(rest_base)},
                                      [monitor] { return check_gui_listener(monitor); })),
              Status{});
    auto below = hold_descendants(monitor);
    for (const auto& process : below) orphans.push_back(process.pid);
    const auto listeners = own_listener_pids();
    EXPECT_EQ(listeners.size(), 1u);
    const pid_t serving = listeners.empty() ? 0 : listeners.front();
    ::kill(monitor, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !process_exists(monitor); })) << "the monitor was not reaped";
    return {std::move(below), serving};
  }

  testing::TempDir dir;
  Runtime runtime{2};
  std::filesystem::path agent_home;
  int agent_listen = 0;
  std::string agent_id;
  std::vector<ChildHandle> children;
  std::vector<pid_t> orphans;
};

TEST_F(RealSyncthing, sidecar_serves_is_configured_reports_and_dies_with_its_whole_tree) {
  const auto key = new_api_key();
  auto spawned = run(runtime, spawn_sidecar({runtime, key}));  // the link beside this test's executable
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t pid = spawned->pid();
  ChildHandle& child = keep(std::move(*spawned));
  ASSERT_EQ(run(runtime, wait_ready({runtime, key, std::string(rest_base)},
                                    [pid] { return check_gui_listener(pid); })),
            Status{});

  // The key reached Syncthing through its config.xml, never a command line.
  EXPECT_TRUE(testing::processes_with_argument(key).empty());
  // What listens is ours; seen from another process's tree, a stranger's.
  EXPECT_EQ(check_gui_listener(pid), Status{});
  auto other = spawn_process(runtime, "/bin/sleep", {"30"});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(check_gui_listener(other->pid()), fail("127.0.0.1:8384 is in use by another program"));
  EXPECT_EQ(run(runtime, kill_tree(std::move(*other))), Status{});

  const auto my_id = run(runtime, get_my_id({runtime, key}));
  ASSERT_TRUE(my_id) << my_id.error();
  EXPECT_EQ(*my_id, agent_id);
  EXPECT_EQ(run(runtime, get_my_id({runtime, "wrong-key"})), fail("error decoding response body"));

  // A device that never comes online plays the server here.
  const auto server_id = home_tool("make " + quote(dir.path() / "server-home"));
  const auto folder = dir.path() / "Sync";
  std::filesystem::create_directory(folder);
  std::ofstream(folder / "a.txt") << "hello";
  ASSERT_EQ(run(runtime, configure_pairing({runtime, key}, {"pelmor-f1", server_id}, {"tcp://127.0.0.1:1"},
                                           folder.string())),
            Status{});
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / ".stfolder"));

  const auto [device_status, device] = get("/rest/config/devices/" + server_id, key);
  ASSERT_EQ(device_status, 200);
  EXPECT_EQ(device["deviceID"], server_id);
  EXPECT_EQ(device["name"], "Pelmor Cloud");
  EXPECT_EQ(device["addresses"], json::array({"tcp://127.0.0.1:1"}));
  EXPECT_EQ(device["autoAcceptFolders"], false);
  const auto [folder_code, shared] = get("/rest/config/folders/pelmor-f1", key);
  ASSERT_EQ(folder_code, 200);
  EXPECT_EQ(shared["id"], "pelmor-f1");
  EXPECT_EQ(shared["label"], "Pelmor");
  EXPECT_EQ(shared["path"], folder.string());
  EXPECT_EQ(shared["type"], "sendreceive");
  EXPECT_EQ(shared["fsWatcherEnabled"], true);
  std::set<std::string> members;
  for (const auto& d : shared["devices"]) members.insert(d["deviceID"].get<std::string>());
  EXPECT_TRUE(members.contains(server_id));

  // A device ID Syncthing cannot read is refused with its own text.
  const auto refused =
      run(runtime, configure_pairing({runtime, key}, {"pelmor-f2", "not-a-device"}, {}, folder.string()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("syncthing_config_error 400 Bad Request: ")) << refused.error();

  ASSERT_EQ(run(runtime, rescan_folder({runtime, key}, {"pelmor-f1", ""})), Status{});
  Result<FolderStatus> status;
  ASSERT_TRUE(eventually([&] {
    status = run(runtime, folder_status({runtime, key}, {"pelmor-f1", server_id}));
    return status && status->state == "idle" && status->global_files == 1;
  })) << (status ? status->state : status.error());
  EXPECT_FALSE(status->connected);
  EXPECT_EQ(status->global_bytes, 5);
  EXPECT_EQ(status->in_sync_files, 1);
  EXPECT_EQ(status->need_files, 0);

  EXPECT_EQ(run(runtime, rescan_folder({runtime, key}, {"no-such-folder", ""})),
            fail("rescan_failed_500 Internal Server Error"));

  run(runtime, remove_folder({runtime, key}, {"pelmor-f1", ""}));
  EXPECT_EQ(get("/rest/config/folders/pelmor-f1", key).first, 404);
  EXPECT_EQ(run(runtime, folder_status({runtime, key}, {"pelmor-f1", server_id})),
            fail("error decoding response body"));  // 404 "no such folder"

  // Monitor plus serving process, and whatever they started.
  const auto tree = process_tree(pid);
  EXPECT_GE(tree.size(), 2u);
  const auto killed = run(runtime, kill_tree(std::move(child)));
  EXPECT_TRUE(killed) << killed.error();
  for (pid_t member : tree) EXPECT_FALSE(testing::process_running(member)) << "process " << member;
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, std::chrono::seconds(2)))
      << "our child stayed a zombie";
  EXPECT_FALSE(accepts_gui());
  run(runtime, remove_folder({runtime, key}, {"pelmor-f1", ""}));  // a stopped Syncthing: no error
}

TEST_F(RealSyncthing, a_monitor_killed_alone_leaves_a_server_that_what_was_held_below_it_ends) {
  const auto key = new_api_key();
  auto [below, serving] = orphaned_syncthing(key);
  ASSERT_NE(serving, 0);
  // The serving process was held, leads its own group, and outlives its monitor.
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0].pid, serving);
  EXPECT_TRUE(below[0].leads_group);
  EXPECT_TRUE(testing::process_running(serving));
  EXPECT_EQ(own_listener_pids(), std::vector<pid_t>{serving});
  // To the next Syncthing it looks like a stranger on the address.
  auto next = spawn_process(runtime, "/bin/sleep", {"30"});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(check_gui_listener(next->pid()), fail(foreign_listener_text()));
  EXPECT_EQ(run(runtime, kill_tree(std::move(*next))), Status{});

  run(runtime, end_held(std::move(below)));
  EXPECT_FALSE(testing::process_running(serving));
  EXPECT_TRUE(eventually([] { return !accepts_gui(); }, std::chrono::seconds(2)));
}

TEST_F(RealSyncthing, an_own_syncthing_nobody_supervises_is_stopped_by_signal) {
  // Its key is not asked for: a Syncthing nobody supervises is sent no request.
  auto [below, serving] = orphaned_syncthing(new_api_key());
  ASSERT_NE(serving, 0);
  ASSERT_TRUE(accepts_gui());
  EXPECT_TRUE(run(runtime, stop_own_orphan(runtime, 3s)));
  EXPECT_FALSE(testing::process_running(serving));
  EXPECT_FALSE(accepts_gui());
  EXPECT_TRUE(own_listener_pids().empty());
  // With none left, there is nothing to stop.
  EXPECT_FALSE(run(runtime, stop_own_orphan(runtime, 3s)));
}

TEST_F(RealSyncthing, a_syncthing_on_another_home_is_a_stranger_and_is_sent_nothing) {
  const auto key = new_api_key();
  const auto other_home = dir.path() / "other-home";
  home_tool("make " + quote(other_home) + " --gui 127.0.0.1:8384 --apikey " + key + " --listen-port " +
            home_tool("free-port"));
  auto stranger =
      spawn_process(runtime, "/usr/bin/syncthing",
                    {"serve", "--home", other_home.string(), "--no-browser", "--no-restart", "--no-upgrade"});
  ASSERT_TRUE(stranger) << stranger.error();
  const pid_t pid = stranger->pid();
  keep(std::move(*stranger));
  ASSERT_TRUE(eventually([&] { return get("/rest/system/status", key).first == 200; }, 20s));

  EXPECT_TRUE(own_listener_pids().empty());
  // It runs our file, on another home: not the agent's to stop.
  EXPECT_FALSE(run(runtime, stop_own_orphan(runtime, 1s)));
  EXPECT_TRUE(testing::process_running(pid));
  EXPECT_EQ(get("/rest/system/status", key).first, 200);
}

// Another program of the user takes the GUI address first and calls itself
// the agent's Syncthing ("syncthing ... serve --home <agent home>"). It runs
// as nobody (the tests run as root; root reads its /proc entries as an agent
// of the same user would) and logs what reaches it.
TEST_F(RealSyncthing, a_program_that_calls_itself_our_syncthing_is_a_stranger_and_is_sent_nothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the other program as another user";
  std::filesystem::permissions(dir.path(), static_cast<std::filesystem::perms>(0711));
  const auto log = dir.path() / "impostor.log";
  std::ofstream(log).close();
  std::filesystem::permissions(log, static_cast<std::filesystem::perms>(0666));
  testing::HelperProcess impostor({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                   "/bin/bash", "-c", "exec -a syncthing \"$0\" \"$@\"", PELMOR_SYSTEM_PYTHON,
                                   PELMOR_IMPOSTOR_SYNCTHING, log.string(), "serve", "--home",
                                   agent_home.string()});
  const pid_t pid = impostor.ready()["pid"].get<pid_t>();
  ASSERT_TRUE(accepts_gui());
  // Its command line is ours to the letter...
  EXPECT_EQ(syncthing_processes_on(agent_home.string()), std::vector<pid_t>{pid});
  // ...and it is a stranger all the same: what it runs is not our file.
  EXPECT_TRUE(own_listener_pids().empty());
  EXPECT_FALSE(run(runtime, stop_own_orphan(runtime, 1s)));
  EXPECT_TRUE(testing::process_running(pid));
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "") << "it was sent a request or a signal";
  // The agent's own Syncthing, started now, is told apart from it.
  auto spawned = run(runtime, spawn_sidecar({runtime, new_api_key()}));
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t ours = spawned->pid();
  keep(std::move(*spawned));
  EXPECT_EQ(check_gui_listener(ours), fail(foreign_listener_text()));
}

TEST_F(RealSyncthing, paired_with_a_server_a_new_file_reaches_it_and_status_shows_in_sync) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(start_pair(pair));
  const auto& [key, server_id, server_listen, server_folder] = pair;

  const auto folder = dir.path() / "Sync";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(run(runtime, configure_pairing({runtime, key}, {"pelmor-f1", server_id},
                                           {"tcp://127.0.0.1:" + server_listen}, folder.string())),
            Status{});
  std::ofstream(folder / "report.txt") << "bonjour";
  // An explicit scan rather than the watcher's 10 s delay.
  ASSERT_EQ(run(runtime, rescan_folder({runtime, key}, {"pelmor-f1", ""})), Status{});

  const auto arrived = [&] {
    std::ifstream in(server_folder / "report.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str() == "bonjour";
  };
  EXPECT_TRUE(eventually(arrived, std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([&] {
    const auto [code, completion] = get("/rest/db/completion?folder=pelmor-f1&device=" + server_id, key);
    return code == 200 && completion.value("completion", 0.0) == 100.0;
  }));

  Result<FolderStatus> status;
  EXPECT_TRUE(eventually([&] {
    status = run(runtime, folder_status({runtime, key}, {"pelmor-f1", server_id}));
    return status && status->connected && status->state == "idle" && status->need_files == 0;
  })) << (status ? status->state : status.error());
  EXPECT_TRUE(status->connected);
  EXPECT_EQ(status->state, "idle");
  EXPECT_EQ(status->global_files, 1);
  EXPECT_EQ(status->in_sync_files, 1);
  EXPECT_EQ(status->need_bytes, 0);
  EXPECT_EQ(status->need_files, 0);
}

TEST_F(RealSyncthing, a_paused_server_device_gets_nothing_until_resumed) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(start_pair(pair));
  const auto& [key, server_id, server_listen, server_folder] = pair;

  // Not configured yet: Syncthing does not know the device.
  const auto unknown = run(runtime, device_paused({runtime, key}, {"", server_id}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "syncthing answered 404 Not Found");

  const auto folder = dir.path() / "Sync";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(run(runtime, configure_pairing({runtime, key}, {"pelmor-f1", server_id},
                                           {"tcp://127.0.0.1:" + server_listen}, folder.string())),
            Status{});
  EXPECT_EQ(run(runtime, device_paused({runtime, key}, {"", server_id})), Result<bool>(false));
  const auto connected = [&] {
    auto status = run(runtime, folder_status({runtime, key}, {"pelmor-f1", server_id}));
    return status && status->connected;
  };
  ASSERT_TRUE(eventually(connected, std::chrono::seconds(30)));

  ASSERT_EQ(run(runtime, pause_device({runtime, key}, {"", server_id})), Status{});
  EXPECT_EQ(run(runtime, device_paused({runtime, key}, {"", server_id})), Result<bool>(true));
  EXPECT_TRUE(eventually([&] { return !connected(); }));
  std::ofstream(folder / "report.txt") << "bonjour";
  ASSERT_EQ(run(runtime, rescan_folder({runtime, key}, {"pelmor-f1", ""})), Status{});
  // Scanned and counted here, and nothing reaches the server.
  EXPECT_TRUE(eventually([&] {
    auto status = run(runtime, folder_status({runtime, key}, {"pelmor-f1", server_id}));
    return status && status->global_files == 1 && status->state == "idle";
  }));
  EXPECT_FALSE(std::filesystem::exists(server_folder / "report.txt"));

  ASSERT_EQ(run(runtime, resume_device({runtime, key}, {"", server_id})), Status{});
  EXPECT_EQ(run(runtime, device_paused({runtime, key}, {"", server_id})), Result<bool>(false));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(server_folder / "report.txt"); },
                         std::chrono::seconds(30)));
}

}  // namespace
}  // namespace pelmor::syncthing
