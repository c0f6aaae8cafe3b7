// The REST client against a scripted peer: exact requests, exact objects and
// the error texts a real Syncthing cannot be made to produce.
#include "syncthing/rest_client.h"

#include "scripted_syncthing_peer.h"
#include "syncthing_support.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

namespace pelmor::syncthing {
namespace {

// The scripted peers serve from this process.
[[maybe_unused]] const bool key_holder = testing::key_goes_to_this_process();

using nlohmann::json;
using testing::PeerReply;
using testing::PeerRequest;
using testing::run;
using testing::ScriptedPeer;

// The tests that look at the x-api-key header compare it with this value, so the same constant
// goes into the client and into the expectation.
constexpr const char* key = "k3yK3yk3yK3yk3yK3yk3yK3yk3yK3y12";
// Holds only letters, digits and hyphens, which need no percent-encoding, so tests can append it
// unchanged to an expected request path.
constexpr const char* server = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD";

// A base whose port nobody listens on: every request is refused.
std::string refused_base() {
  // Port 0 lets the kernel pick a free port, and the acceptor listens on it at once. The URL is
  // built while the probe is still open; the probe closes on return, which leaves nobody listening
  // there.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
}

class RestClient : public ::testing::Test {
 protected:
  // With worker threads the client and the scripted peer make progress on their own while the test
  // thread waits for a result.
  Runtime runtime{2};
  testing::TempDir dir;
  // Initialised from dir, so it must stay declared after it. SetUp then creates the directory,
  // because pairing writes its marker inside it.
  std::string folder = (dir.path() / "Sync").string();
  void SetUp() override { std::filesystem::create_directory(folder); }
};

TEST_F(RestClient, pairing_writes_marker_then_exact_device_and_folder_objects) {
  ScriptedPeer peer(runtime, [](const PeerRequest&) { return PeerReply{200, ""}; });
  // The first brace pair holds the folder ID and then the device ID; the list after it becomes the
  // addresses array of the device object.
  const auto done = run(runtime, configure_pairing({runtime, key, peer.base()}, {"abcd-1234", server},
                                                   {"tcp://10.0.0.1:22000", "dynamic"}, folder));
  ASSERT_TRUE(done) << done.error();

  const auto marker = std::filesystem::path(folder) / ".stfolder";
  EXPECT_TRUE(std::filesystem::is_regular_file(marker));
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);

  // The order matters: the device is written first, and the folder object then refers to it by its
  // ID.
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, std::string("/rest/config/devices/") + server);
  EXPECT_EQ(requests[0].headers.at("x-api-key"), key);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // Both sides are parsed before the comparison, so key order and whitespace do not count, but an
  // extra or missing field fails.
  EXPECT_EQ(json::parse(requests[0].body), json::parse(std::string(R"({"deviceID":")") + server +
                                                       R"(","name":"Pelmor Cloud",
      "addresses":["tcp://10.0.0.1:22000","dynamic"],"autoAcceptFolders":false})"));
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/rest/config/folders/abcd-1234");
  EXPECT_EQ(requests[1].headers.at("x-api-key"), key);
  json folder_body = json::parse(R"({"id":"abcd-1234","label":"Pelmor","type":"sendreceive",
      "fsWatcherEnabled":true})");
  // The path depends on the temporary directory, so it cannot be part of the literal above. The
  // nested braces below give an array holding one object, [{"deviceID": ...}].
  folder_body["path"] = folder;
  folder_body["devices"] = json::array({{{"deviceID", server}}});
  EXPECT_EQ(json::parse(requests[1].body), folder_body);
}

TEST_F(RestClient, refused_config_writes_give_status_and_body_and_stop_there) {
  // A refused device write ends the pairing after 1 request; a refused folder write ends it after
  // 2. An empty body still leaves the colon and space at the end, a code without a known reason
  // gets a placeholder, and the byte FF, which is never valid UTF-8, comes back as EF BF BD, the
  // encoding of U+FFFD.
  const struct {
    int device_status, folder_status;
    std::string body, error;
    std::size_t requests;
  } cases[] = {
      {400, 200, "invalid device ID", "syncthing_config_error 400 Bad Request: invalid device ID", 1},
      {404, 200, "", "syncthing_config_error 404 Not Found: ", 1},
      {200, 500, "boom\n", "syncthing_config_error 500 Internal Server Error: boom\n", 2},
      {200, 599, "x", "syncthing_config_error 599 <unknown status code>: x", 2},
      {200, 403, "bad \xFF", "syncthing_config_error 403 Forbidden: bad \xEF\xBF\xBD", 2},
  };
  for (const auto& c : cases) {
    // Each case has its own peer, so its request count starts at zero. Both answers carry the same
    // body: in the 500 case the device write gets 200 with "boom\n" and the pairing still goes on,
    // so the text matters only on failure.
    ScriptedPeer peer(runtime, [&](const PeerRequest& r) {
      const bool device = r.target.starts_with("/rest/config/devices/");
      return PeerReply{device ? c.device_status : c.folder_status, c.body};
    });
    const auto done = run(runtime, configure_pairing({runtime, key, peer.base()}, {"f", server}, {}, folder));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(peer.requests().size(), c.requests) << c.error;
  }
}

TEST_F(RestClient, ids_from_the_server_cannot_leave_their_path_segment_or_query_value) {
  // An empty JSON object suits every call here: folder_status has to decode its status answer, and
  // missing fields are no error.
  ScriptedPeer peer(runtime, [](const PeerRequest&) { return PeerReply{200, "{}"}; });
  // Unescaped, the slashes would add path segments and the question mark would start a query.
  // Escaped, / becomes %2F, ? becomes %3F and = becomes %3D, while dots and letters stay as they
  // are.
  const std::string folder_id = "../../system/shutdown?x=1";
  const std::string device_id = "a/b?c";
  ASSERT_TRUE(
      run(runtime, configure_pairing({runtime, key, peer.base()}, {folder_id, device_id}, {}, folder)));
  // In a query value the ampersand is the character that matters: as %26 it cannot begin a second
  // parameter. This call accounts for two of the six targets, the status and the connections.
  ASSERT_TRUE(run(runtime, folder_status({runtime, key, peer.base()}, {"f&device=X", device_id})));
  ASSERT_TRUE(run(runtime, rescan_folder({runtime, key, peer.base()}, {folder_id, ""})));
  // The result is not checked; the DELETE line in the list below shows that the request was sent.
  run(runtime, remove_folder({runtime, key, peer.base()}, {folder_id, ""}));
  std::vector<std::string> targets;
  for (const auto& r : peer.requests()) targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "PUT /rest/config/devices/a%2Fb%3Fc",
                         "PUT /rest/config/folders/..%2F..%2Fsystem%2Fshutdown%3Fx%3D1",
                         "GET /rest/db/status?folder=f%26device%3DX",
                         "GET /rest/system/connections",
                         "POST /rest/db/scan?folder=..%2F..%2Fsystem%2Fshutdown%3Fx%3D1",
                         "DELETE /rest/config/folders/..%2F..%2Fsystem%2Fshutdown%3Fx%3D1",
                     }));
  // The IDs still travel unchanged inside the JSON bodies.
  EXPECT_EQ(json::parse(peer.requests()[1].body)["id"], folder_id);
}

TEST_F(RestClient, existing_marker_entries_are_left_untouched) {
  ScriptedPeer peer(runtime, [](const PeerRequest&) { return PeerReply{200, ""}; });
  const auto marker = std::filesystem::path(folder) / ".stfolder";

  std::filesystem::create_directory(marker);
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // pairing runs.
  std::ofstream(marker / "inside") << "kept";
  ASSERT_TRUE(run(runtime, configure_pairing({runtime, key, peer.base()}, {"f", server}, {}, folder)));
  EXPECT_TRUE(std::filesystem::is_directory(marker));
  EXPECT_TRUE(std::filesystem::exists(marker / "inside"));

  std::filesystem::remove_all(marker);
  std::ofstream(marker) << "old content";
  ASSERT_TRUE(run(runtime, configure_pairing({runtime, key, peer.base()}, {"f", server}, {}, folder)));
  // "old content" is 11 bytes long; a marker that had been truncated or rewritten as empty would
  // give 0.
  EXPECT_EQ(std::filesystem::file_size(marker), 11u);

  // A dangling link is an entry too: nothing is created through it.
  std::filesystem::remove(marker);
  const auto target = dir.path() / "elsewhere";
  std::filesystem::create_symlink(target, marker);
  ASSERT_TRUE(run(runtime, configure_pairing({runtime, key, peer.base()}, {"f", server}, {}, folder)));
  // is_symlink looks at the link itself and does not follow it, so it holds although the target
  // does not exist.
  EXPECT_TRUE(std::filesystem::is_symlink(marker));
  EXPECT_FALSE(std::filesystem::exists(target));
  // Three pairings with two requests each: an existing marker of whatever kind does not stop the
  // configuration writes.
  EXPECT_EQ(peer.requests().size(), 6u);
}

// Root passes every permission check; take that power away from this
// thread only, for as long as the object lives.
class WithoutDacOverride {
 public:
  // Pid 0 in the header means the calling thread. Version 3 splits the capability sets into two
  // 32-bit halves, hence the arrays of two; both capabilities cleared here have low numbers and
  // lie in the first half. Only the effective set shrinks: the permitted set keeps them, which is
  // what lets the destructor raise them again.
  WithoutDacOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    syscall(SYS_capget, &header, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header, reduced);
  }
  // Must run on the thread that ran the constructor, since capset acts on its caller alone.
  ~WithoutDacOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    syscall(SYS_capset, &header, saved_);
  }

 private:
  __user_cap_data_struct saved_[2]{};
};

TEST(RestClientMarker, read_only_folder_without_marker_fails_before_any_request) {
  // No worker threads: the whole call runs on this thread, the one whose
  // capabilities are reduced.
  Runtime runtime{0};
  testing::TempDir dir;
  const auto folder = dir.path() / "ro";
  std::filesystem::create_directory(folder);
  // Read and execute without write: names in the folder can be looked up, but no entry can be
  // created.
  std::filesystem::permissions(folder,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  ScriptedPeer peer(runtime, [](const PeerRequest&) { return PeerReply{200, ""}; });

  // Declared after the peer and the directory, so it is destroyed first and the capabilities are
  // back before those two clean up.
  WithoutDacOverride unprivileged;
  auto future = boost::asio::co_spawn(
      runtime.executor(), configure_pairing({runtime, key, peer.base()}, {"f", server}, {}, folder.string()),
      boost::asio::use_future);
  // With no workers, waiting on the future alone would block for ever. Each run_one executes one
  // handler on this thread, so the marker attempt happens under the reduced capabilities.
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    runtime.context().run_one();
  }
  const auto done = future.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Permission denied (os error 13)");
  // Counts connections, not requests: the client has not even opened a socket to the peer.
  EXPECT_EQ(peer.connections(), 0);
  EXPECT_FALSE(std::filesystem::exists(folder / ".stfolder"));
}

TEST_F(RestClient, folder_status_reads_both_answers_whatever_their_status_codes) {
  // Mixes usable and unusable numbers: the fraction 12.5 and the string "3" are both read as 0,
  // while the negative -1 is kept as it is.
  std::string status_body = R"({"state":"syncing","needBytes":12.5,"needFiles":"3",
      "globalBytes":100,"inSyncBytes":-1,"globalFiles":7,"inSyncFiles":4})";
  std::string connections_body = "<html>not json</html>";
  int status_code = 200;
  // The handler captures these variables by reference, so one peer gives new answers when they
  // change. They are changed only between runs, when no request is under way.
  ScriptedPeer peer(runtime, [&](const PeerRequest& r) {
    if (r.target.starts_with("/rest/db/status")) return PeerReply{status_code, status_body};
    return PeerReply{500, connections_body};
  });
  auto got = run(runtime, folder_status({runtime, key, peer.base()}, {"abcd-1234", server}));
  ASSERT_TRUE(got) << got.error();
  // The connections answer is not JSON, yet the call succeeds and merely reports the server as not
  // connected.
  EXPECT_EQ(*got, (FolderStatus{"syncing", false, 100, -1, 0, 7, 4, 0}));
  EXPECT_EQ(peer.requests()[0].target, "/rest/db/status?folder=abcd-1234");
  EXPECT_EQ(peer.requests()[1].headers.at("x-api-key"), key);

  connections_body = std::string(R"({"connections":{")") + server + R"(":{"connected":true}}})";
  status_body = R"({"state":"idle"})";
  got = run(runtime, folder_status({runtime, key, peer.base()}, {"abcd-1234", server}));
  ASSERT_TRUE(got);
  // Connected is true although that answer came with status 500; the numbers absent from the
  // status body are 0.
  EXPECT_EQ(*got, (FolderStatus{"idle", true, 0, 0, 0, 0, 0, 0}));

  // A status answer that is not JSON fails, whatever its status code.
  for (int code : {200, 404, 500}) {
    status_code = code;
    status_body = "no such folder";
    got = run(runtime, folder_status({runtime, key, peer.base()}, {"abcd-1234", server}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "error decoding response body");
  }
}

TEST_F(RestClient, get_my_id_reads_my_id_whatever_the_status) {
  // Two failures are kept apart: a body that is JSON but has no string under exactly "myID" gives
  // no_my_id, and a body that is not JSON, the empty one included, gives the decoding error.
  const struct {
    int status;
    std::string body;
    Result<std::string> expected;
  } cases[] = {
      {200, R"({"myID":"ABC-DEF","uptime":3})", "ABC-DEF"},
      {500, R"({"myID":"ABC-DEF"})", "ABC-DEF"},
      {200, R"({"myID":42})", fail("no_my_id")},
      {200, R"({"myid":"ABC"})", fail("no_my_id")},
      {200, R"(["myID"])", fail("no_my_id")},
      {200, "", fail("error decoding response body")},
      {403, "CSRF Error", fail("error decoding response body")},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(runtime, [&](const PeerRequest&) { return PeerReply{c.status, c.body}; });
    EXPECT_EQ(run(runtime, get_my_id({runtime, key, peer.base()})), c.expected) << c.body;
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, "GET");
    EXPECT_EQ(peer.requests()[0].target, "/rest/system/status");
    EXPECT_EQ(peer.requests()[0].headers.at("x-api-key"), key);
  }
}

TEST_F(RestClient, rescan_maps_status_codes) {
  // The error is the prefix followed by code and reason phrase. The peer's body, "ignored",
  // appears in none of the expected texts.
  const struct {
    int status;
    Status expected;
  } cases[] = {
      {200, Status{}},
      {204, Status{}},
      {404, fail("rescan_failed_404 Not Found")},
      {500, fail("rescan_failed_500 Internal Server Error")},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(runtime, [&](const PeerRequest&) { return PeerReply{c.status, "ignored"}; });
    EXPECT_EQ(run(runtime, rescan_folder({runtime, key, peer.base()}, {"abcd-1234", ""})), c.expected);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, "POST");
    EXPECT_EQ(peer.requests()[0].target, "/rest/db/scan?folder=abcd-1234");
    EXPECT_EQ(peer.requests()[0].body, "");
  }
}

TEST_F(RestClient, no_answer_gives_the_transport_error_with_the_full_url) {
  const auto base = refused_base();
  // Paths are passed in already escaped, because the error quotes the URL as sent: the folder "a
  // b" shows up as a%20b.
  const auto sent = [&](const char* path) {
    return fail("error sending request for url (" + base + path + ")");
  };
  EXPECT_EQ(run(runtime, get_my_id({runtime, key, base})), sent("/rest/system/status"));
  EXPECT_EQ(run(runtime, folder_status({runtime, key, base}, {"a b", server})),
            sent("/rest/db/status?folder=a%20b"));
  EXPECT_EQ(run(runtime, rescan_folder({runtime, key, base}, {"f", ""})), sent("/rest/db/scan?folder=f"));
  EXPECT_EQ(run(runtime, configure_pairing({runtime, key, base}, {"f", server}, {}, folder)),
            sent((std::string("/rest/config/devices/") + server).c_str()));
  run(runtime, remove_folder({runtime, key, base}, {"f", ""}));  // returns all the same

  // Connections refused after a good status answer.
  ScriptedPeer peer(runtime, [](const PeerRequest& r) {
    if (r.target.starts_with("/rest/db/status")) return PeerReply{200, "{}"};
    return PeerReply{0, "", true};
  });
  EXPECT_EQ(run(runtime, folder_status({runtime, key, peer.base()}, {"f", server})),
            fail("error sending request for url (" + peer.base() + "/rest/system/connections)"));
}

}  // namespace
}  // namespace pelmor::syncthing
