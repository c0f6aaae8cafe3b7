// The readiness wait against a scripted peer: any HTTP answer is ready, a
// peer that never answers is probed exactly 40 times.
#include "syncthing/rest_client.h"

#include "scripted_syncthing_peer.h"
#include "syncthing_support.h"

#include <gtest/gtest.h>

namespace pelmor::syncthing {
namespace {

// The scripted peers serve from this process.
[[maybe_unused]] const bool key_holder = testing::key_goes_to_this_process();

using testing::PeerReply;
using testing::PeerRequest;
using testing::run;
using testing::ScriptedPeer;

TEST(WaitReady, any_http_answer_counts_as_ready_at_the_first_probe) {
  Runtime runtime{2};
  for (int status : {200, 401, 403, 404, 500}) {
    ScriptedPeer peer(runtime, [&](const PeerRequest&) { return PeerReply{status, "x"}; });
    EXPECT_EQ(run(runtime, wait_ready({runtime, "KEY", peer.base()})), Status{}) << status;
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/rest/noauth/health");
    EXPECT_EQ(requests[0].headers.at("x-api-key"), "KEY");
  }
}

TEST(WaitReady, probes_again_after_failures_until_an_answer) {
  Runtime runtime{2};
  int probes = 0;
  ScriptedPeer peer(runtime, [&](const PeerRequest&) {
    return ++probes <= 3 ? PeerReply{0, "", true} : PeerReply{404, ""};
  });
  EXPECT_EQ(run(runtime, wait_ready({runtime, "KEY", peer.base()})), Status{});
  EXPECT_EQ(peer.connections(), 4);
}

// About 20 s: forty refusals, each followed by its 500 ms pause.
TEST(WaitReady, never_answered_gives_not_ready_after_exactly_40_probes) {
  Runtime runtime{2};
  ScriptedPeer peer(runtime, [](const PeerRequest&) { return PeerReply{0, "", true}; });
  EXPECT_EQ(run(runtime, wait_ready({runtime, "KEY", peer.base()})), fail("syncthing_not_ready"));
  EXPECT_EQ(peer.connections(), 40);
  EXPECT_EQ(peer.requests().size(), 40u);
}

}  // namespace
}  // namespace pelmor::syncthing
