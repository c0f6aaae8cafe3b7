// Enrollment against the test cloud server over real HTTPS on loopback.
#include "cloud/cloud.h"

#include "cloud_server_fixture.h"
#include "run_sync.h"
#include "scoped_env.h"
#include "scripted_syncthing_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace pelmor::cloud {
namespace {

using nlohmann::json;
using pelmor::testing::CloudServer;
using pelmor::testing::header_of;
using pelmor::testing::run_sync;
using pelmor::testing::ScopedEnv;

constexpr const char* user = "alice";
constexpr const char* password = "correct horse";
constexpr const char* st_id = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD";
constexpr const char* app_password_path = "/app/ocs/v2.php/core/getapppassword";

std::set<std::string> header_names(const json& request) {
  std::set<std::string> names;
  for (const auto& header : request["headers"]) names.insert(header[0]);
  return names;
}

bool has_token(const json& state, const std::string& token) {
  const auto& tokens = state["tokens"];
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

class Enrollment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<CloudServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    server_->reset();
    env_.set("SSL_CERT_FILE", server_->ca_file());
  }

  Result<EnrollResult> enroll(std::string base, std::string device_name = "Bureau",
                              std::string pass = password) {
    return run_sync(runtime_, login_and_enroll(runtime_, std::move(base), user, std::move(pass),
                                               std::move(device_name), "linux", st_id));
  }
  Result<EnrollResult> redeem_with_answer(const json& script) {
    json answer = script;
    answer["method"] = "POST";
    answer["path"] = "/connect/enroll";
    server_->script(answer);
    http::Client client(runtime_);
    return run_sync(runtime_, redeem(client, server_->url(), "CODE-1", "pc", "linux", st_id));
  }

  static std::unique_ptr<CloudServer> server_;
  ScopedEnv env_;
  Runtime runtime_{2};
};
std::unique_ptr<CloudServer> Enrollment::server_;

TEST(CloudUrl, endpoint_url_removes_every_trailing_slash_before_the_path) {
  EXPECT_EQ(endpoint_url("https://h.example", "/connect/enroll"), "https://h.example/connect/enroll");
  EXPECT_EQ(endpoint_url("https://h.example/", "/connect/enroll"), "https://h.example/connect/enroll");
  EXPECT_EQ(endpoint_url("https://h.example/base///", "/x"), "https://h.example/base/x");
  EXPECT_EQ(endpoint_url("///", "/x"), "/x");
}

TEST_F(Enrollment, three_calls_carry_exactly_their_headers_and_fields_on_one_connection) {
  auto result = enroll(server_->url());
  ASSERT_TRUE(result) << result.error();

  const auto calls = server_->requests();
  ASSERT_EQ(calls.size(), 3u);
  const auto& [app, code, enrol] = std::tie(calls[0], calls[1], calls[2]);

  EXPECT_EQ(app["method"], "GET");
  EXPECT_EQ(app["path"], std::string(app_password_path) + "?format=json");
  EXPECT_EQ(header_names(app), (std::set<std::string>{"Host", "Authorization", "OCS-APIRequest", "Accept"}));
  EXPECT_EQ(header_of(app, "Authorization"), "Basic YWxpY2U6Y29ycmVjdCBob3JzZQ==");  // alice:correct horse
  EXPECT_EQ(header_of(app, "OCS-APIRequest"), "true");
  EXPECT_EQ(header_of(app, "Accept"), "application/json");

  EXPECT_EQ(code["method"], "POST");
  EXPECT_EQ(code["path"], "/connect/create-code");
  EXPECT_EQ(header_names(code),
            (std::set<std::string>{"Host", "Authorization", "Accept", "Content-Type", "Content-Length"}));
  EXPECT_EQ(header_of(code, "Accept"), "*/*");
  EXPECT_EQ(header_of(code, "Content-Type"), "application/x-www-form-urlencoded");
  // Basic with the app password now (the server checked it belongs to alice).
  EXPECT_NE(header_of(code, "Authorization"), header_of(app, "Authorization"));
  EXPECT_EQ(code["form"], json::parse(R"([["name","Bureau"],["os","linux"]])"));

  EXPECT_EQ(enrol["path"], "/connect/enroll");
  EXPECT_EQ(header_names(enrol), (std::set<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
  const auto state = server_->state();
  ASSERT_EQ(state["codes"].size(), 1u);
  const std::string issued = state["codes"].begin().key();
  EXPECT_EQ(enrol["form"],
            json::array({json::array({"code", issued}), json::array({"device_name", "Bureau"}),
                         json::array({"os", "linux"}), json::array({"syncthing_device_id", st_id})}));

  EXPECT_EQ(app["connection"], code["connection"]);
  EXPECT_EQ(code["connection"], enrol["connection"]);

  // The answer is the server's record of the device.
  ASSERT_EQ(state["devices"].size(), 1u);
  EXPECT_EQ(result->device_id, state["devices"][0]["device_id"].get<std::int64_t>());
  EXPECT_EQ(result->device_name, "Bureau");
  EXPECT_EQ(result->server_url, server_->url());
  EXPECT_EQ(result->syncthing.folder_id, "pelmor-default");
  EXPECT_EQ(result->syncthing.server_addresses, std::vector<std::string>{"tcp://127.0.0.1:22000"});
  EXPECT_TRUE(has_token(state, result->agent_token));
}

TEST_F(Enrollment, trailing_slashes_yield_the_same_request_urls) {
  ASSERT_TRUE(enroll(server_->url()));
  ASSERT_TRUE(enroll(server_->url() + "///"));
  const auto calls = server_->requests();
  ASSERT_EQ(calls.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i]["path"], calls[i + 3]["path"]);
}

TEST_F(Enrollment, empty_device_name_is_sent_empty_and_the_server_name_comes_back) {
  auto result = enroll(server_->url(), "");
  ASSERT_TRUE(result) << result.error();
  const auto calls = server_->requests();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["form"][0], json::parse(R"(["name", ""])"));
  EXPECT_EQ(calls[2]["form"][1], json::parse(R"(["device_name", ""])"));
  EXPECT_EQ(result->device_name, server_->state()["devices"][0]["device_name"]);
  EXPECT_FALSE(result->device_name.empty());
}

TEST_F(Enrollment, wrong_password_stops_at_the_first_call_without_showing_it) {
  auto result = enroll(server_->url(), "pc", "wrong s3cret");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "login_failed_401 Unauthorized");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(Enrollment, unusable_app_password_answers_end_the_sequence) {
  struct Case {
    json script;
    std::string error;
  };
  const Case cases[] = {
      {{{"body", R"({"ocs":{"data":{"apppassword":12345}}})"}}, "no_apppassword"},
      {{{"body", R"({"ocs":{"data":{}}})"}}, "no_apppassword"},
      {{{"body", R"({"ocs":{"data":["apppassword"]}})"}}, "no_apppassword"},
      {{{"body", R"({"ocs":{"data":{"apppassword":null}}})"}}, "no_apppassword"},
      {{{"body", "<html>maintenance</html>"}, {"content_type", "text/html"}}, "error decoding response body"},
      {{{"status", 503}, {"body", "{}"}}, "login_failed_503 Service Unavailable"},
      {{{"status", 599}}, "login_failed_599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    server_->reset();
    json script = c.script;
    script["method"] = "GET";
    script["path"] = app_password_path;
    if (!script.contains("status")) script["status"] = 200;
    server_->script(script);
    auto result = enroll(server_->url());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(server_->requests().size(), 1u);
  }
}

TEST_F(Enrollment, refused_or_unusable_code_answers_end_the_sequence) {
  const std::pair<json, std::string> cases[] = {
      {{{"status", 403}, {"body", "{}"}}, "create_code_failed_403 Forbidden"},
      {{{"status", 200}, {"body", R"({"code":7})"}}, "no_code"},
      {{{"status", 200}, {"body", R"(["code"])"}}, "no_code"},
      {{{"status", 201}, {"body", R"({"other":"x"})"}}, "no_code"},
      {{{"status", 200}, {"body", R"({"code":"A")"}}, "error decoding response body"},
  };
  for (const auto& [script, error] : cases) {
    SCOPED_TRACE(script.dump());
    server_->reset();
    json answer = script;
    answer["method"] = "POST";
    answer["path"] = "/connect/create-code";
    server_->script(answer);
    auto result = enroll(server_->url());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(server_->requests().size(), 2u);
  }
}

TEST_F(Enrollment, enroll_answers_are_read_strictly) {
  const json good = json::parse(R"({
    "server_url": "https://cloud.example", "device_id": 42, "device_name": "pc",
    "agent_token": "tok", "sync_folder": "/srv/x",
    "syncthing": {"folder_id": "f", "server_device_id": "S", "server_addresses": ["tcp://a:1", "quic://b:2"]}})");
  auto with = [&](const std::function<void(json&)>& change) {
    json copy = good;
    change(copy);
    return copy.dump();
  };
  const std::string dup_top =
      R"({"server_url":"u","device_id":1,"device_id":2,"device_name":"d","agent_token":"t",)"
      R"("sync_folder":"s","syncthing":{"folder_id":"f","server_device_id":"S","server_addresses":[]}})";
  const std::string dup_nested =
      R"({"server_url":"u","device_id":1,"device_name":"d","agent_token":"t","sync_folder":"s",)"
      R"("syncthing":{"folder_id":"f","folder_id":"g","server_device_id":"S","server_addresses":[]}})";
  const std::string dup_unknown =
      R"({"x":1,"x":2,"server_url":"u","device_id":1,"device_name":"d","agent_token":"t",)"
      R"("sync_folder":"s","syncthing":{"folder_id":"f","server_device_id":"S","server_addresses":[],"y":{"folder_id":1,"folder_id":2}}})";
  const std::pair<std::string, bool> cases[] = {
      {good.dump(), true},
      {with([](json& j) {
         j["extra"] = {{"nested", {1, 2}}};
         j["syncthing"]["more"] = nullptr;
       }),
       true},
      {with([](json& j) { j["syncthing"]["server_addresses"] = json::array(); }), true},
      {with([](json& j) { j["device_id"] = -9223372036854775807LL - 1; }), true},
      {with([](json& j) { j["device_id"] = 9223372036854775807ULL; }), true},
      {good.dump() + " \n\t ", true},
      {dup_unknown, true},
      {with([](json& j) { j.erase("sync_folder"); }), false},
      {with([](json& j) { j["syncthing"].erase("server_addresses"); }), false},
      {with([](json& j) { j["device_id"] = 9223372036854775808ULL; }), false},
      {with([](json& j) { j["device_id"] = 42.0; }), false},
      {with([](json& j) { j["device_id"] = "42"; }), false},
      {with([](json& j) { j["device_name"] = nullptr; }), false},
      {with([](json& j) { j["syncthing"]["server_addresses"] = {"a", 1}; }), false},
      {with([](json& j) { j["syncthing"] = "none"; }), false},
      {dup_top, false},
      {dup_nested, false},
      {good.dump() + " x", false},
      {good.dump() + good.dump(), false},
      {"", false},
  };
  for (const auto& [body, accepted] : cases) {
    SCOPED_TRACE(body);
    auto result = redeem_with_answer({{"status", 200}, {"body", body}, {"times", 1}});
    if (accepted) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "error decoding response body");
    }
  }
  auto read = parse_enroll_result(good.dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(
      *read,
      (EnrollResult{
          "https://cloud.example", 42, "pc", "tok", "/srv/x", {"f", "S", {"tcp://a:1", "quic://b:2"}}}));
}

TEST_F(Enrollment, answers_with_bad_bytes_or_too_long_end_the_sequence) {
  using namespace std::string_literals;
  const std::string app = R"({"ocs":{"data":{"apppassword":"app-pw"}}})";
  const std::string code = R"({"code":"ABCD-1234"})";
  const std::string enrolled =
      R"({"server_url":"u","device_id":1,"device_name":"d","agent_token":"t",)"
      R"("sync_folder":"s","syncthing":{"folder_id":"f","server_device_id":"S","server_addresses":[]}})";
  const std::string decode = "error decoding response body";
  const std::string too_large = "response body too large (over 8388608 bytes)";
  struct Call {
    std::string method, path, answer;
    std::size_t requests;
  };
  const Call calls[] = {
      {"GET", app_password_path, app, 1},
      {"POST", "/connect/create-code", code, 2},
      {"POST", "/connect/enroll", enrolled, 3},
  };
  for (const Call& call : calls) {
    const std::pair<json, std::string> cases[] = {
        {{{"body", call.answer + "\0garbage"s}}, decode},
        {{{"body", call.answer + "\0"s + call.answer}}, decode},
        {{{"body", "\xEF\xBB\xBF" + call.answer}}, decode},
        {{{"body", call.answer}, {"filler", http::default_max_body}}, too_large},
        {{{"body", call.answer}, {"filler", 4 * http::default_max_body}, {"no_length", true}}, too_large},
    };
    for (const auto& [script, error] : cases) {
      SCOPED_TRACE(call.path + " " + script.dump().substr(0, 60));
      server_->reset();
      json answer = script;
      answer["method"] = call.method;
      answer["path"] = call.path;
      answer["status"] = 200;
      server_->script(answer);
      auto result = enroll(server_->url());
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), error);
      EXPECT_EQ(server_->requests().size(), call.requests);
    }
  }
}

TEST_F(Enrollment, an_interim_reply_without_an_answer_is_a_send_error_not_a_refusal) {
  pelmor::testing::ScriptedPeer peer(runtime_, [](const pelmor::testing::PeerRequest&) {
    return pelmor::testing::PeerReply{.raw = "HTTP/1.1 100 Continue\r\n\r\n"};
  });
  http::Client client(runtime_);
  auto result = run_sync(runtime_, redeem(client, peer.base(), "CODE-1", "pc", "linux", st_id));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), http::send_error(peer.base() + "/connect/enroll"));
}

TEST_F(Enrollment, refused_enrollment_shows_status_and_server_text) {
  const std::pair<json, std::string> cases[] = {
      {{{"status", 409}, {"body", "device already enrolled"}},
       "enroll_failed_409 Conflict: device already enrolled"},
      {{{"status", 409}, {"body", ""}}, "enroll_failed_409 Conflict: "},
      {{{"status", 500}, {"body_b64", "YWJj/2Q="}},
       "enroll_failed_500 Internal Server Error: abc\xEF\xBF\xBD"
       "d"},
      {{{"status", 409}, {"body", "partial"}, {"cut_body", true}}, "enroll_failed_409 Conflict: "},
      {{{"status", 200}, {"body", "{"}, {"cut_body", true}}, "error decoding response body"},
  };
  for (const auto& [script, error] : cases) {
    SCOPED_TRACE(script.dump());
    json once = script;
    once["times"] = 1;
    auto result = redeem_with_answer(once);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
  }
}

TEST_F(Enrollment, a_code_redeemed_twice_is_refused_by_the_server) {
  http::Client client(runtime_);
  auto app = run_sync(runtime_, get_app_password(client, server_->url(), user, password));
  ASSERT_TRUE(app) << app.error();
  auto code = run_sync(runtime_, create_code(client, server_->url(), user, *app, "pc", "linux"));
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(run_sync(runtime_, redeem(client, server_->url(), *code, "pc", "linux", st_id)));
  auto again = run_sync(runtime_, redeem(client, server_->url(), *code, "pc", "linux", st_id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "enroll_failed_409 Conflict: enrollment code already used");
}

TEST_F(Enrollment, server_that_is_down_gives_the_send_error_of_the_first_call) {
  const std::string dead = pelmor::testing::dead_url();
  auto result = enroll(dead + "/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error sending request for url (" + dead + app_password_path + "?format=json)");

  server_->script({{"method", "POST"}, {"path", "/connect/enroll"}, {"drop", true}});
  auto dropped = enroll(server_->url());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "error sending request for url (" + server_->url() + "/connect/enroll)");
}

TEST_F(Enrollment, disconnect_sends_the_token_and_ignores_every_outcome) {
  auto enrolled = enroll(server_->url());
  ASSERT_TRUE(enrolled) << enrolled.error();
  server_->reset();
  server_->add_token(enrolled->agent_token);
  run_sync(runtime_, send_disconnect(runtime_, server_->url() + "/", enrolled->agent_token));
  const auto calls = server_->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/connect/disconnect");
  EXPECT_EQ(calls[0]["form"], json::array({json::array({"password", enrolled->agent_token})}));
  EXPECT_FALSE(has_token(server_->state(), enrolled->agent_token));

  run_sync(runtime_, send_disconnect(runtime_, server_->url(), "unknown"));           // 403: ignored
  run_sync(runtime_, send_disconnect(runtime_, pelmor::testing::dead_url(), "tok"));  // returns
}

// A server that accepts and never answers in time (it would answer after
// 30 s): each call gives up at its limit, shortened here to 1 s, with the
// client's text for no answer, and leaves before the answer was written.
TEST_F(Enrollment, every_call_to_a_server_that_hangs_gives_up_at_its_time_limit) {
#ifndef PELMOR_AUTOMATION
  GTEST_SKIP() << "only a test build (PELMOR_AUTOMATION) takes a shorter limit than the minute";
#endif
  env_.set("PELMOR_TEST_CLOUD_LIMIT_MS", "1000");
  const json hang = {{"delay", 30}, {"times", 1}};
  auto unanswered = [](const json& calls, std::string_view path) {
    for (const auto& call : calls) {
      if (call["path_only"] == path) return !call.contains("sent");
    }
    return false;
  };

  struct Case {
    std::string method, path, url;
  };
  const std::vector<Case> login_calls = {
      {"GET", app_password_path, server_->url() + app_password_path + "?format=json"},
      {"POST", "/connect/create-code", server_->url() + "/connect/create-code"},
      {"POST", "/connect/enroll", server_->url() + "/connect/enroll"},
  };
  for (const auto& c : login_calls) {
    server_->reset();
    json script = hang;
    script["method"] = c.method;
    script["path"] = c.path;
    server_->script(script);
    auto result = enroll(server_->url());
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), "error sending request for url (" + c.url + ")");
    EXPECT_TRUE(unanswered(server_->requests(), c.path)) << c.path;
  }

  server_->reset();
  server_->add_token("tok");
  server_->script({{"method", "POST"}, {"path", "/connect/report-issue"}, {"delay", 30}, {"times", 1}});
  EXPECT_EQ(run_sync(runtime_, send_report(runtime_, server_->url(), "tok", "bloqué", "{}")),
            fail("error sending request for url (" + server_->url() + "/connect/report-issue)"));
  EXPECT_TRUE(unanswered(server_->requests(), "/connect/report-issue"));

  // An answer within the limit is still taken.
  server_->script({{"method", "POST"}, {"path", "/connect/report-issue"}, {"delay", 0.2}, {"times", 1}});
  EXPECT_EQ(run_sync(runtime_, send_report(runtime_, server_->url(), "tok", "lent", "{}")), Status{});

  server_->script({{"method", "POST"}, {"path", "/connect/disconnect"}, {"delay", 30}, {"times", 1}});
  run_sync(runtime_, send_disconnect(runtime_, server_->url(), "tok"));
  EXPECT_TRUE(unanswered(server_->requests(), "/connect/disconnect"));
}

}  // namespace
}  // namespace pelmor::cloud
