// The test cloud server (tools/cloud_server) as a C++ fixture: starts it on
// loopback with a fresh test authority, and scripts and reads it through its
// control port. Blocking on purpose: it runs on the test's own thread.
//
//   pelmor::testing::CloudServer server;
//   ScopedEnv env; env.set("SSL_CERT_FILE", server.ca_file());
//   server.script({{"method", "POST"}, {"path", "/connect/enroll"}, {"status", 409}, {"body", "taken"}});
//   ... run the code under test against server.url() ...
//   auto calls = server.requests();  // [{method, path, headers, form, body, connection, time}]
#pragma once

#include "helper_process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::testing {

class CloudServer {
 public:
  // Extra command-line options of cloud_server.py (e.g. "--user", "bob:pw").
  explicit CloudServer(std::vector<std::string> extra_args = {});
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  const std::string& url() const { return url_; }  // "https://127.0.0.1:PORT"
  const std::string& ca_file() const { return ca_file_; }
  int port() const { return port_; }

  // One scripted answer: {"method", "path" (no query), and any of "status",
  // "body" (text or JSON), "body_b64", "content_type", "headers", "delay"
  // (seconds), "drop" (hang up without answering), "cut_body" (promise a
  // longer body, then hang up), "filler" (that many blanks after the body),
  // "no_length" (no Content-Length; the body ends with the connection),
  // "times" (uses; default: for good)}.
  void script(const nlohmann::json& answer);
  void add_user(const std::string& name, const std::string& password);
  void add_token(const std::string& token);  // an agent token heartbeats accept
  void reset();                              // default state, no scripts, empty log
  // The update manifest at /downloads/updater/latest.json (null: 404 again).
  void release(const nlohmann::json& manifest);
  // Serves the file at `file` for GET `path`; `chunked`: without Content-Length.
  void publish(const std::string& path, const std::string& file, bool chunked = false);

  // Every request so far, in arrival order; "sent" (body bytes written) is
  // added once its answer is out or the client hung up.
  nlohmann::json requests() const;
  nlohmann::json requests_to(std::string_view path_only) const;
  nlohmann::json state() const;  // users, devices, tokens, reports, codes
  // Polls the log until `count` requests reached `path_only` or `limit` passed.
  nlohmann::json wait_for_requests(std::string_view path_only, std::size_t count,
                                   std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

  // Kills the server at once (for "the server went away" cases).
  void stop();

 private:
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;

  std::unique_ptr<HelperProcess> process_;
  int port_ = 0;
  std::string url_;
  std::string control_url_;
  std::string ca_file_;
};

// A header's value in a logged request (case-insensitive name); "" if absent.
std::string header_of(const nlohmann::json& request, std::string_view name);

// An https URL on loopback where nothing listens.
std::string dead_url();

}  // namespace pelmor::testing
