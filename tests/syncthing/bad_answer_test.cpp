// Syncthing answers with bad bytes, from a scripted peer (the real Syncthing
// never sends them): garbage hidden behind a NUL, a byte-order mark, an
// interim reply with no answer after it, and bodies past the size limit.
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

constexpr const char* key = "k3yK3yk3yK3yk3yK3yk3yK3yk3yK3y12";
constexpr const char* server = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD";

// With no Content-Length, the body ends where the connection closes. A client can then enforce its
// size limit only by counting the bytes as they arrive.
std::string head_without_length(int status) {
  return "HTTP/1.1 " + std::to_string(status) +
         " OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
}

TEST(SyncthingBadAnswers, status_and_id_reads_refuse_bad_bytes_and_oversized_bodies) {
  using namespace std::string_literals;
  const std::string status = R"({"state":"idle","globalBytes":5,"needBytes":0})";
  // Spaces after a JSON value are legal, so a body padded with them can be refused only for its
  // size, not for its syntax.
  const std::string big(http::default_max_body + 1, ' ');
  const std::string too_large = "response body too large (over 8388608 bytes)";
  struct Case {
    std::string name;
    PeerReply reply;
    std::string error;  // "" for the send error of the request's URL
  };
  // The s suffix makes std::string literals that keep the NUL and what follows it; a plain literal
  // would be cut there and the case would test valid JSON.
  const Case cases[] = {
      {"garbage after a NUL", {200, status + "\0garbage"s}, "error decoding response body"},
      {"a NUL inside the value",
       {200, R"({"state":"idle")"
             "\0"s
             R"(,"x":1})"},
       "error decoding response body"},
      {"a leading byte-order mark", {200, "\xEF\xBB\xBF" + status}, "error decoding response body"},
      {"an interim reply and nothing after it", {.raw = "HTTP/1.1 100 Continue\r\n\r\n"}, ""},
      {"two interim replies", {.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"}, ""},
      {"a long body announced", {200, status + big}, too_large},
      {"a long body with no length", {.raw = head_without_length(200) + status + big}, too_large},
  };
  Runtime runtime(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to c, so each case gets its own peer, which is gone before the loop moves
    // on.
    ScriptedPeer peer(runtime, [&](const PeerRequest&) { return c.reply; });
    auto folder = run(runtime, folder_status({runtime, key, peer.base()}, {"f", server}));
    ASSERT_FALSE(folder);
    // The send error names the full URL, and the peer's base is known only once it runs, so the
    // table leaves that text empty and it is built here.
    EXPECT_EQ(folder.error(),
              c.error.empty() ? http::send_error(peer.base() + "/rest/db/status?folder=f") : c.error);

    auto id = run(runtime, get_my_id({runtime, key, peer.base()}));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.error.empty() ? http::send_error(peer.base() + "/rest/system/status") : c.error);
  }
}

TEST(SyncthingBadAnswers, the_limit_leaves_a_body_just_within_it_alone) {
  const std::string answer = R"({"myID":"ME"})";
  // The answer is 13 bytes, so 8388608 - 13 = 8388595 spaces bring the body exactly to the limit,
  // which is inclusive: one more byte would be too many.
  const std::string exact = answer + std::string(http::default_max_body - answer.size(), ' ');
  Runtime runtime(2);
  ScriptedPeer peer(runtime,
                    [&](const PeerRequest&) { return PeerReply{.raw = head_without_length(200) + exact}; });
  auto id = run(runtime, get_my_id({runtime, key, peer.base()}));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "ME");
}

}  // namespace
}  // namespace pelmor::syncthing
