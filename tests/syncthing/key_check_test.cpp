// Who receives the API key. The check on its own, with real sockets held by
// real processes (accepted, still waiting on the listener, IPv4 and IPv6,
// below the named process or beside it); then every operation that carries
// the key, against a peer that is not the supervised Syncthing: the peer
// sees connections and not one request.
#include "syncthing/key_check.h"

#include "syncthing/event_watcher.h"
#include "syncthing/rest_client.h"
#include "syncthing/sidecar.h"

#include "scripted_syncthing_peer.h"
#include "syncthing_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace pelmor::syncthing {
namespace {

using testing::eventually;
using testing::PeerReply;
using testing::PeerRequest;
using testing::run;
using testing::ScriptedPeer;

constexpr const char* key = "k3yK3yk3yK3yk3yK3yk3yK3yk3yK3y12";
constexpr const char* server = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD";

// A listener in a process of its own: binds `address` on a free port,
// writes the port to `port_file`, then accepts every connection and keeps
// it open, or accepts none ("backlog").
constexpr const char* listener_script = R"(
import socket, sys, time
address, port_file, mode = sys.argv[1], sys.argv[2], sys.argv[3]
family = socket.AF_INET6 if ":" in address else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind((address, 0))
s.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
import os; os.rename(port_file + ".tmp", port_file)
held = []
while True:
    if mode == "backlog":
        time.sleep(60)
    else:
        held.append(s.accept()[0])
)";

class KeyCheck : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& child : children) run(runtime, kill_tree(std::move(child)));
  }

  // Starts a listener (through `shell` when set, so that it runs one level
  // further down) and answers its root pid and port.
  std::pair<pid_t, int> listener(const std::string& address, const std::string& mode, bool shell = false) {
    const auto port_file = dir.path() / ("port-" + std::to_string(children.size()));
    std::vector<std::string> arguments = {"-c", listener_script, address, port_file.string(), mode};
    auto child = shell ? spawn_process(runtime, "/bin/sh",
                                       {"-c", "/usr/bin/python3 \"$@\"; exit 0", "sh", "-c", listener_script,
                                        address, port_file.string(), mode})
                       : spawn_process(runtime, "/usr/bin/python3", arguments);
    EXPECT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    children.push_back(std::move(*child));
    int port = 0;
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(port_file);
      return static_cast<bool>(in >> port);
    }));
    return {pid, port};
  }

  // A plain connection from this process; answers its two ends.
  http::Connection connect_to(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockets.push_back(fd);
    sockaddr_storage peer{};
    socklen_t length = 0;
    if (v6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
      length = sizeof in6;
    } else {
      auto& in4 = reinterpret_cast<sockaddr_in&>(peer);
      in4.sin_family = AF_INET;
      in4.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &in4.sin_addr);
      length = sizeof in4;
    }
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), length), 0);
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length);
    char text[INET6_ADDRSTRLEN] = {};
    int local_port = 0;
    if (v6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(local);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      local_port = ntohs(in6.sin6_port);
    } else {
      const auto& in4 = reinterpret_cast<const sockaddr_in&>(local);
      ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
      local_port = ntohs(in4.sin_port);
    }
    return {address, port, text, local_port};
  }

  pid_t stranger() {
    auto child = spawn_process(runtime, "/bin/sleep", {"60"});
    EXPECT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    children.push_back(std::move(*child));
    return pid;
  }

  ~KeyCheck() override {
    for (const int fd : sockets) ::close(fd);
  }

  Runtime runtime{2};
  testing::TempDir dir;
  std::vector<ChildHandle> children;
  std::vector<int> sockets;
};

TEST_F(KeyCheck, the_peer_end_must_be_open_in_the_named_tree) {
  const pid_t other = stranger();
  struct Case {
    std::string name;
    std::string listen_on;  // the listener's address
    std::string dial;       // the address this process connects to
    std::string mode;
    bool through_shell;
  };
  const Case cases[] = {
      {"accepted over IPv4", "127.0.0.1", "127.0.0.1", "accept", false},
      {"waiting on the listener", "127.0.0.1", "127.0.0.1", "backlog", false},
      {"accepted over IPv6", "::1", "::1", "accept", false},
      {"IPv4 to a dual-stack listener", "::", "127.0.0.1", "accept", false},
      {"waiting on a dual-stack listener", "::", "127.0.0.1", "backlog", false},
      {"held one level below the named process", "127.0.0.1", "127.0.0.1", "accept", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [holder, port] = listener(c.listen_on, c.mode, c.through_shell);
    const auto connection = connect_to(c.dial, port);
    if (c.mode == "accept") {
      // Once accepted, the connection's own socket is what counts.
      EXPECT_TRUE(eventually([&] {
        const auto sockets = peer_sockets(connection);
        return sockets.size() == 1 && accepted_by(connection, {holder});
      }));
    } else {
      EXPECT_TRUE(accepted_by(connection, {holder}));
    }
    EXPECT_FALSE(accepted_by(connection, {other}));
    EXPECT_FALSE(accepted_by(connection, {}));
    EXPECT_TRUE(accepted_by(connection, {other, holder}));
    // The same ends with a port nobody dialled from: no such connection.
    auto unknown = connection;
    unknown.local_port = connection.local_port == 1 ? 2 : 1;
    EXPECT_FALSE(accepted_by(unknown, {holder}));
  }
}

TEST_F(KeyCheck, the_tree_below_a_process_holds_its_children_and_no_one_else) {
  const auto [shell, port] = listener("127.0.0.1", "accept", /*shell=*/true);
  const auto tree = tree_below({shell});
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0], shell);
  EXPECT_EQ(testing::process_tree(shell), (std::set<pid_t>(tree.begin(), tree.end())));
  EXPECT_EQ(tree_below({stranger()}).size(), 1u);
}

TEST_F(KeyCheck, without_a_named_syncthing_nobody_holds_the_key) {
  const auto [holder, port] = listener("127.0.0.1", "accept");
  const auto connection = connect_to("127.0.0.1", port);
  ASSERT_TRUE(eventually([&] { return accepted_by(connection, {holder}); }));
  set_supervised_syncthing([] { return std::optional<pid_t>(); });
  EXPECT_EQ(supervised_syncthing(), std::vector<pid_t>{});
  EXPECT_FALSE(key_check()(connection));
  set_supervised_syncthing([holder] { return std::optional<pid_t>(holder); });
  EXPECT_EQ(supervised_syncthing(), std::vector<pid_t>{holder});
  EXPECT_TRUE(key_check()(connection));
  EXPECT_FALSE(key_check([] { return std::vector<pid_t>{}; })(connection));
}

// Every operation carrying the key, against a peer in this process while the
// supervised Syncthing is another process: connected to, never told anything.
TEST_F(KeyCheck, no_operation_sends_anything_to_a_peer_that_is_not_the_supervised_syncthing) {
  const auto folder = dir.path() / "Sync";
  std::filesystem::create_directory(folder);
  for (const bool supervised : {true, false}) {
    SCOPED_TRACE(supervised ? "the peer is the supervised Syncthing" : "another process is");
    ScriptedPeer peer(runtime, [](const PeerRequest& request) {
      if (request.target.starts_with("/rest/events")) return PeerReply{200, "[]"};
      if (request.target == "/rest/config/folders") return PeerReply{200, R"([{"id":"f1"}])"};
      return PeerReply{200, R"({"myID":"ME","state":"idle"})"};
    });
    const std::string base = peer.base();
    const auto refused = [&](const std::string& path) { return fail(http::send_error(base + path)); };
    const pid_t holder = supervised ? ::getpid() : stranger();
    set_supervised_syncthing([holder] { return std::optional<pid_t>(holder); });

    const auto my_id = run(runtime, get_my_id({runtime, key, base}));
    const auto status = run(runtime, folder_status({runtime, key, base}, {"f1", server}));
    const auto paired =
        run(runtime, configure_pairing({runtime, key, base}, {"f1", server}, {}, folder.string()));
    const auto rescan = run(runtime, rescan_folder({runtime, key, base}, {"f1", ""}));
    const auto cleared = run(runtime, remove_all_folders({runtime, key, base}));
    run(runtime, remove_folder({runtime, key, base}, {"f1", ""}));
    const auto stopped = run(runtime, shutdown({runtime, key, base}));
    // The readiness wait and the event watcher go on until stopped.
    TaskStop waiting =
        runtime.spawn_stoppable("wait", [](Runtime& r, std::string b) -> boost::asio::awaitable<void> {
          OurSyncthing ours{r, key, std::move(b)};
          (void)co_await wait_ready(std::move(ours));
        }(runtime, base));
    std::function<bool(const SyncState&)> publish = [](const SyncState&) { return true; };
    TaskStop watching =
        runtime.spawn_stoppable("watch", watch_events({runtime, key, base}, {"f1", server}, publish));
    // The peer reads a request some time after it accepted its connection.
    EXPECT_TRUE(
        eventually([&] { return peer.connections() >= 12 && (!supervised || peer.requests().size() > 10); }));
    waiting.stop();
    watching.stop();

    if (supervised) {
      EXPECT_EQ(my_id.value_or(""), "ME");
      EXPECT_TRUE(status);
      EXPECT_EQ(paired, Status{});
      EXPECT_EQ(rescan, Status{});
      EXPECT_EQ(cleared, Status{});
      EXPECT_EQ(stopped, Status{});
      EXPECT_GT(peer.requests().size(), 10u);
    } else {
      EXPECT_EQ(my_id, refused("/rest/system/status"));
      EXPECT_EQ(status, refused("/rest/db/status?folder=f1"));
      EXPECT_EQ(paired, refused(std::string("/rest/config/devices/") + server));
      EXPECT_EQ(rescan, refused("/rest/db/scan?folder=f1"));
      EXPECT_EQ(cleared, refused("/rest/config/folders"));
      EXPECT_EQ(stopped, refused("/rest/system/shutdown"));
      EXPECT_EQ(peer.requests().size(), 0u);
    }
  }
}

}  // namespace
}  // namespace pelmor::syncthing
