// The pure parts of the Syncthing module: URL texts, the API key, the
// command line and the reading of Syncthing's answers.
#include "syncthing/rest_client.h"
#include "syncthing/sidecar.h"
#include "syncthing/text.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace pelmor::syncthing {
namespace {

using nlohmann::json;

TEST(SyncthingText, percent_encode_keeps_ids_and_escapes_everything_else) {
  const std::map<std::string, std::string> cases = {
      {"MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD",
       "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD"},
      {"abcd-1234_x.y~z", "abcd-1234_x.y~z"},
      {"../system/shutdown", "..%2Fsystem%2Fshutdown"},
      {"f&device=X#y z", "f%26device%3DX%23y%20z"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"é", "%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(SyncthingSidecar, api_keys_are_32_alphanumerics_and_differ) {
  std::set<std::string> keys;
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const auto key = new_api_key();
    ASSERT_EQ(key.size(), 32u);
    for (char c : key) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
      seen.insert(c);
    }
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 200u);
  EXPECT_EQ(seen.size(), 62u);  // 6400 draws reach every character
}

TEST(SyncthingSidecar, command_line_is_exact_holds_no_key_and_home_is_made_valid_utf8) {
  const std::vector<std::string> expected = {
      "serve",         "--home",         "/home/z\xEF\xBF\xBD/.config/pelmor-connect/syncthing",
      "--gui-address", "127.0.0.1:8384", "--no-browser",
      "--no-restart",  "--no-upgrade"};
  EXPECT_EQ(sidecar_arguments("/home/z\xE9/.config/pelmor-connect/syncthing"), expected);
}

TEST(SyncthingStatus, counters_keep_only_integers_within_int64) {
  const struct {
    const char* value;
    std::int64_t expected;
  } cases[] = {
      {"123", 123},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
      {"18446744073709551615", 0},
      {"123456789012345678901234567890", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"12.5", 0},
      {"1.0", 0},
      {"1e3", 0},
      {"\"12\"", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
  };
  for (const auto& c : cases) {
    const auto status = json::parse(std::string("{\"needBytes\":") + c.value + "}");
    EXPECT_EQ(read_folder_status(status, nullptr, "S").need_bytes, c.expected) << c.value;
  }
}

TEST(SyncthingStatus, reads_every_member_under_its_own_name) {
  const auto status = json::parse(R"({"state":"syncing","globalBytes":1,"inSyncBytes":2,
      "needBytes":3,"globalFiles":4,"inSyncFiles":5,"needFiles":6})");
  const auto connections = json::parse(R"({"connections":{"S":{"connected":true}}})");
  EXPECT_EQ(read_folder_status(status, connections, "S"), (FolderStatus{"syncing", true, 1, 2, 3, 4, 5, 6}));
}

TEST(SyncthingStatus, state_is_unknown_unless_a_text_and_connected_needs_a_true_boolean) {
  const struct {
    const char* status;
    const char* connections;
    std::string state;
    bool connected;
  } cases[] = {
      {R"({})", R"({"connections":{"S":{"connected":true}}})", "unknown", true},
      {R"({"state":42})", R"({"connections":{"S":{"connected":false}}})", "unknown", false},
      {R"({"state":null})", R"(null)", "unknown", false},
      {R"([])", R"({"connections":{"OTHER":{"connected":true}}})", "unknown", false},
      {R"({"state":"idle"})", R"({"connections":{"S":{"connected":"true"}}})", "idle", false},
      {R"({"state":"idle"})", R"({"connections":{"S":{}}})", "idle", false},
      {R"({"state":"idle"})", R"({"connections":[]})", "idle", false},
      {R"({"state":"idle"})", R"({})", "idle", false},
  };
  for (const auto& c : cases) {
    const auto got = read_folder_status(json::parse(c.status), json::parse(c.connections), "S");
    EXPECT_EQ(got.state, c.state) << c.status << " " << c.connections;
    EXPECT_EQ(got.connected, c.connected) << c.status << " " << c.connections;
  }
}

}  // namespace
}  // namespace pelmor::syncthing
