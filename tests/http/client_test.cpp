// The HTTP client against the test cloud server over real HTTPS on loopback.
#include "http/client.h"

#include "cloud_server_fixture.h"
#include "run_sync.h"
#include "scoped_env.h"
#include "scripted_syncthing_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace pelmor::http {
namespace {

using pelmor::testing::CloudServer;
using pelmor::testing::header_of;
using pelmor::testing::PeerReply;
using pelmor::testing::PeerRequest;
using pelmor::testing::run_sync;
using pelmor::testing::ScopedEnv;
using pelmor::testing::ScriptedPeer;

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<CloudServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    server_->reset();
    env_.set("SSL_CERT_FILE", server_->ca_file());
    env_.unset("SSL_CERT_DIR");
  }

  Result<Response> send(Request request) {
    Client client(runtime_);
    return run_sync(runtime_, client.send(std::move(request)));
  }
  static std::string url(std::string_view path) { return server_->url() + std::string(path); }

  static std::unique_ptr<CloudServer> server_;
  ScopedEnv env_;
  Runtime runtime_{2};
};
std::unique_ptr<CloudServer> HttpClient::server_;

TEST(HttpText, status_text_gives_number_and_standard_phrase) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {409, "409 Conflict"},
      {500, "500 Internal Server Error"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

TEST(HttpText, form_encode_keeps_order_and_escapes_reserved_bytes) {
  EXPECT_EQ(form_encode({{"name", ""}, {"os", "linux"}}), "name=&os=linux");
  EXPECT_EQ(form_encode({{"b", "2"}, {"a", "1"}}), "b=2&a=1");
  EXPECT_EQ(form_encode({{"k y", "a b&c=d+e%f/g?h~i*j-k.l_m"}}),
            "k+y=a+b%26c%3Dd%2Be%25f%2Fg%3Fh%7Ei*j-k.l_m");
  EXPECT_EQ(form_encode({{"name", "Bureau d'\xC3\xA9t\xC3\xA9"}}), "name=Bureau+d%27%C3%A9t%C3%A9");
}

TEST_F(HttpClient, form_post_sends_encoded_fields_with_usual_headers_only) {
  auto response = send({.method = Method::post,
                        .url = url("/echo"),
                        .form = Fields{{"name", "mon PC"}, {"os", "linux"}, {"x", "\xC3\xA9&="}}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 404);

  const auto calls = server_->requests();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call["method"], "POST");
  EXPECT_EQ(call["body"], "name=mon+PC&os=linux&x=%C3%A9%26%3D");
  std::set<std::string> names;
  for (const auto& header : call["headers"]) names.insert(header[0]);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
  EXPECT_EQ(header_of(call, "Accept"), "*/*");
  EXPECT_EQ(header_of(call, "Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpClient, methods_headers_auth_and_json_reach_the_server_as_given) {
  struct Case {
    Request request;
    std::string method, body, content_type;
  };
  Case cases[] = {
      {{.method = Method::get, .url = url("/a?format=json&x=1")}, "GET", "", ""},
      {{.method = Method::put, .url = url("/b"), .json = R"({"k":[1,2]})"},
       "PUT",
       R"({"k":[1,2]})",
       "application/json"},
      {{.method = Method::del, .url = url("/c")}, "DELETE", "", ""},
      {{.method = Method::post, .url = url("/d")}, "POST", "", ""},
      {{.method = Method::patch, .url = url("/e"), .json = R"({"paused":true})"},
       "PATCH",
       R"({"paused":true})",
       "application/json"},
  };
  for (auto& c : cases) {
    c.request.headers = {{"X-API-Key", "k1"}, {"Accept", "application/json"}};
    c.request.basic_auth = {{"alice", "p:ss w\xC3\xB6rd"}};
    ASSERT_TRUE(send(c.request)) << c.method;
  }
  const auto calls = server_->requests();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(calls[i]["method"], cases[i].method);
    EXPECT_EQ(calls[i]["body"], cases[i].body);
    EXPECT_EQ(header_of(calls[i], "Content-Type"), cases[i].content_type);
    EXPECT_EQ(header_of(calls[i], "X-API-Key"), "k1");
    EXPECT_EQ(header_of(calls[i], "Accept"), "application/json");
    EXPECT_EQ(header_of(calls[i], "Authorization"), "Basic YWxpY2U6cDpzcyB3w7ZyZA==");
    EXPECT_EQ(header_of(calls[i], "Expect"), "");
  }
  EXPECT_EQ(calls[0]["path"], "/a?format=json&x=1");
  EXPECT_EQ(header_of(calls[3], "Content-Length"), "0");
}

TEST_F(HttpClient, large_body_goes_without_expect_continue) {
  const std::string big(3 * 1024 * 1024, 'a');
  auto response = send({.method = Method::post, .url = url("/big"), .form = Fields{{"data", big}}});
  ASSERT_TRUE(response) << response.error();
  const auto calls = server_->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(header_of(calls[0], "Expect"), "");
  EXPECT_EQ(calls[0]["body"].get<std::string>().size(), big.size() + 5);
}

TEST_F(HttpClient, answer_carries_status_headers_and_raw_body) {
  server_->script({{"method", "GET"},
                   {"path", "/s"},
                   {"status", 599},
                   {"body_b64", "aGk/gA=="},
                   {"content_type", "text/plain; charset=latin1"},
                   {"headers", {{"X-Thing", "1"}}}});
  auto response = send({.url = url("/s")});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 599);
  EXPECT_FALSE(response->ok());
  EXPECT_EQ(response->body, std::string("hi?\x80"));
  EXPECT_EQ(response->text(), "hi?\xEF\xBF\xBD");
  bool found = false;
  for (const auto& [name, value] : response->headers) found |= name == "X-Thing" && value == "1";
  EXPECT_TRUE(found);
}

TEST_F(HttpClient, no_answer_gives_send_error_with_the_full_url) {
  const std::string dead = pelmor::testing::dead_url() + "/x?format=json";
  auto refused = send({.url = dead});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + dead + ")");

  server_->script({{"method", "GET"}, {"path", "/drop"}, {"drop", true}});
  auto dropped = send({.url = url("/drop?q=1")});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "error sending request for url (" + url("/drop?q=1") + ")");

  server_->script({{"method", "GET"}, {"path", "/slow"}, {"delay", 3}});
  auto late = send({.url = url("/slow"), .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), send_error(url("/slow")));
}

TEST_F(HttpClient, body_cut_short_fails_to_decode_unless_the_status_is_wanted) {
  server_->script(
      {{"method", "POST"}, {"path", "/cut"}, {"status", 409}, {"body", "partial"}, {"cut_body", true}});
  auto plain = send({.method = Method::post, .url = url("/cut")});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), decode_error);

  auto kept = send({.method = Method::post, .url = url("/cut"), .keep_status_on_broken_body = true});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, 409);
  EXPECT_EQ(kept->body_error, std::string(decode_error));
}

TEST_F(HttpClient, body_over_the_limit_is_refused_and_the_transfer_stops_there) {
  const std::string too_large = "response body too large (over 8388608 bytes)";
  EXPECT_EQ(body_too_large(default_max_body), too_large);
  struct Case {
    std::string path;
    nlohmann::json script;
    std::size_t max_body;
    bool keep_status;
    std::optional<std::size_t> taken;  // the body's size when it is within the limit
  };
  constexpr std::size_t huge = 256u << 20;  // far more than the client may take
  const Case cases[] = {
      {"/announced",
       {{"status", 200}, {"body", "{}"}, {"filler", default_max_body}},
       default_max_body,
       false,
       {}},
      {"/streamed",
       {{"status", 200}, {"body", "{}"}, {"filler", huge}, {"no_length", true}},
       default_max_body,
       false,
       {}},
      {"/refusal",
       {{"status", 409}, {"body", "x"}, {"filler", huge}, {"no_length", true}},
       default_max_body,
       true,
       {}},
      {"/exact", {{"status", 200}, {"body", "{}"}, {"filler", 998}, {"no_length", true}}, 1000, false, 1000},
      {"/over", {{"status", 200}, {"body", "{}"}, {"filler", 999}, {"no_length", true}}, 1000, false, {}},
      {"/raised",
       {{"status", 200}, {"body", "{}"}, {"filler", default_max_body}},
       2 * default_max_body,
       false,
       default_max_body + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    nlohmann::json script = c.script;
    script["method"] = "GET";
    script["path"] = c.path;
    server_->script(script);
    auto response =
        send({.url = url(c.path), .keep_status_on_broken_body = c.keep_status, .max_body = c.max_body});
    if (c.taken) {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->body.size(), *c.taken);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), body_too_large(c.max_body));
  }
  // The endless bodies went only as far as the limit and the socket buffers.
  for (const char* path : {"/streamed", "/refusal"}) {
    nlohmann::json sent;
    for (int i = 0; i < 300 && sent.is_null(); ++i) {
      for (const auto& call : server_->requests_to(path)) sent = call.value("sent", nlohmann::json());
      if (sent.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(sent.is_number()) << path << ": the server is still writing";
    EXPECT_LT(sent.get<std::size_t>(), huge / 4) << path;
  }
}

TEST_F(HttpClient, an_interim_reply_alone_is_no_answer) {
  const struct {
    std::string raw;
    int status;  // 0: no answer
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", 0},
      {"HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n", 0},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    ScriptedPeer peer(runtime_, [&](const PeerRequest&) { return PeerReply{.raw = c.raw}; });
    for (bool keep_status : {false, true}) {
      auto response = send({.method = Method::post,
                            .url = peer.base() + "/enroll",
                            .form = Fields{{"code", "C"}},
                            .keep_status_on_broken_body = keep_status});
      if (c.status == 0) {
        ASSERT_FALSE(response) << response->status;
        EXPECT_EQ(response.error(), send_error(peer.base() + "/enroll"));
      } else {
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, "ok");
      }
    }
  }
}

TEST_F(HttpClient, a_nul_in_credentials_or_headers_is_never_cut_short_and_sent) {
  using namespace std::string_literals;
  const Request cases[] = {
      {.url = url("/a"), .basic_auth = std::pair{"alice"s, "right\0wrong"s}},
      {.url = url("/a"), .basic_auth = std::pair{"alice\0bob"s, "pw"s}},
      {.url = url("/a"), .headers = {{"X-API-Key", "k\0x"s}}},
  };
  for (const Request& request : cases) {
    auto response = send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), send_error(url("/a")));
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpClient, certificate_from_an_untrusted_authority_is_refused) {
  env_.unset("SSL_CERT_FILE");  // the system's authorities do not know the test one
  auto system_only = send({.url = url("/x")});
  ASSERT_FALSE(system_only);
  EXPECT_EQ(system_only.error(), send_error(url("/x")));

  const auto other = std::filesystem::temp_directory_path() / ("pelmor-other-ca-" + std::to_string(getpid()));
  ASSERT_EQ(std::system((PELMOR_PYTHON " -c 'import sys; sys.path.insert(0, \"" PELMOR_TOOLS_DIR
                                       "/cloud_server\"); import testca; testca.make_test_ca(\"" +
                         other.string() + "\", \"Other CA\")'")
                            .c_str()),
            0);
  env_.set("SSL_CERT_FILE", (other / "ca.pem").string());
  EXPECT_FALSE(send({.url = url("/x")}));
  std::filesystem::remove_all(other);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpClient, cert_dir_and_file_are_read_at_request_time) {
  Client client(runtime_);  // made before the variables change
  env_.unset("SSL_CERT_FILE");
  const auto dir = std::filesystem::temp_directory_path() / ("pelmor-ca-dir-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(server_->ca_file(), dir / "test-ca.pem");
  ASSERT_EQ(std::system(("openssl rehash " + dir.string() + " 2>/dev/null").c_str()), 0);
  env_.set("SSL_CERT_DIR", dir.string());
  auto through_dir = run_sync(runtime_, client.send({.url = url("/d")}));
  EXPECT_TRUE(through_dir) << through_dir.error();
  std::filesystem::remove_all(dir);

  env_.unset("SSL_CERT_DIR");
  env_.set("SSL_CERT_FILE", server_->ca_file());
  auto through_file = run_sync(runtime_, client.send({.url = url("/f")}));
  EXPECT_TRUE(through_file) << through_file.error();
}

TEST_F(HttpClient, one_client_reuses_its_connection_and_separate_clients_do_not) {
  {
    Client shared(runtime_);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(runtime_, shared.send({.url = url("/same")})));
  }
  ASSERT_TRUE(send({.url = url("/other")}));
  const auto calls = server_->requests();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["connection"], calls[1]["connection"]);
  EXPECT_EQ(calls[1]["connection"], calls[2]["connection"]);
  EXPECT_NE(calls[2]["connection"], calls[3]["connection"]);
}

TEST_F(HttpClient, before_send_sees_each_connection_fresh_or_reused_and_a_refusal_sends_nothing) {
  const int server_port = std::stoi(server_->url().substr(server_->url().rfind(':') + 1));
  std::mutex mutex;
  std::vector<Connection> seen;
  const auto recorder = [&](bool allow) {
    return [&, allow](const Connection& connection) {
      std::lock_guard lock(mutex);
      seen.push_back(connection);
      return allow;
    };
  };

  // Two requests through one client share a connection: the hook runs for
  // each, with the ends the server sees.
  {
    Client shared(runtime_);
    for (const char* path : {"/one", "/two"}) {
      auto answer = run_sync(runtime_, shared.send({.url = url(path), .before_send = recorder(true)}));
      ASSERT_TRUE(answer) << answer.error();
    }
  }
  const auto calls = server_->requests();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].peer_address, "127.0.0.1");
    EXPECT_EQ(seen[i].peer_port, server_port);
    EXPECT_EQ(seen[i].local_address, "127.0.0.1");
    EXPECT_EQ(seen[i].local_port, calls[i]["connection"].get<int>());
  }

  // Refused: the connection was made, nothing of the request went out,
  // neither on a fresh connection nor on one that answered before.
  server_->reset();
  {
    Client shared(runtime_);
    ASSERT_TRUE(run_sync(runtime_, shared.send({.url = url("/first")})));
    for (const char* path : {"/secret", "/secret?again"}) {
      auto refused = run_sync(
          runtime_, shared.send({.url = url(path), .headers = {{"X-API-Key", "k"}}, .before_send = recorder(false)}));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), send_error(url(path)));
    }
  }
  auto refused = send({.url = url("/secret"), .json = "{}", .before_send = recorder(false)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), send_error(url("/secret")));
  const auto after = server_->requests();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["path"], "/first");
}

TEST_F(HttpClient, before_send_runs_again_for_the_hop_of_a_redirect) {
  ScriptedPeer target(runtime_, [](const PeerRequest&) { return PeerReply{200, "there"}; });
  ScriptedPeer redirector(runtime_, [&](const PeerRequest&) {
    return PeerReply{.raw = "HTTP/1.1 302 Found\r\nLocation: " + target.base() +
                            "/b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  });
  const int target_port = std::stoi(target.base().substr(target.base().rfind(':') + 1));
  std::vector<int> ports;
  for (const bool allow_target : {true, false}) {
    ports.clear();
    auto answer = send({.url = redirector.base() + "/a", .before_send = [&](const Connection& connection) {
                          ports.push_back(connection.peer_port);
                          return allow_target || connection.peer_port != target_port;
                        }});
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[1], target_port);
    if (allow_target) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->body, "there");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), send_error(redirector.base() + "/a"));
    }
  }
  EXPECT_EQ(redirector.requests().size(), 2u);
  EXPECT_EQ(target.requests().size(), 1u);  // the refused hop sent nothing
}

TEST_F(HttpClient, many_requests_are_outstanding_at_once_through_one_client) {
  constexpr std::size_t count = 40;
  server_->script({{"method", "GET"}, {"path", "/wait"}, {"delay", 2}});
  Client client(runtime_);
  std::vector<std::future<Result<Response>>> pending;
  for (std::size_t i = 0; i < count; ++i) {
    pending.push_back(boost::asio::co_spawn(runtime_.executor(),
                                            client.send({.url = url("/wait?i=" + std::to_string(i))}),
                                            boost::asio::use_future));
  }
  // Every request reached the server while none had been answered yet.
  EXPECT_EQ(server_->wait_for_requests("/wait", count).size(), count);
  std::size_t answered_early = 0;
  for (auto& one : pending)
    answered_early += one.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_EQ(answered_early, 0u);
  std::size_t answered = 0;
  for (auto& one : pending) {
    auto result = one.get();
    answered += result && result->status == 404;
  }
  EXPECT_EQ(answered, count);
}

}  // namespace
}  // namespace pelmor::http
