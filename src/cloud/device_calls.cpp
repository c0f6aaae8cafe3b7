// The enrolled device's calls: heartbeat, problem report and disconnect.
#include "cloud/cloud.h"

#include "util/test_settings.h"

namespace pelmor::cloud {
namespace {

// A form POST carrying the agent token, on a client of its own, given up
// after `time_limit`.
boost::asio::awaitable<Result<http::Response>> post_with_token(Runtime& runtime, std::string url,
                                                               std::string agent_token,
                                                               std::chrono::milliseconds time_limit,
                                                               http::Fields more = {}) {
  http::Client client(runtime);
  // The token goes first and `more` follows in its given order, so send_report's form holds
  // password, message, diagnostics. The heartbeat and the disconnect notice leave `more` empty and
  // send the token alone.
  http::Fields form{{"password", std::move(agent_token)}};
  for (auto& field : more) form.push_back(std::move(field));
  http::Request request{
      .method = http::Method::post,
      .url = std::move(url),
      .form = std::move(form),
      .timeout = time_limit,
  };
  // Awaited here, so that `client`, which lives in this coroutine's frame, outlasts the request it
  // is serving.
  co_return co_await client.send(std::move(request));
}

}  // namespace

// Bounds one request, not a sequence: login_and_enroll can spend up to three of these in a row,
// three minutes by default.
std::chrono::milliseconds call_time_limit() {
  return test_duration("PELMOR_TEST_CLOUD_LIMIT_MS", std::chrono::minutes(1));
}

// The caller cannot tell a refusal from no answer; it only waits, at most one call_time_limit,
// before it goes on to forget the enrollment locally.
boost::asio::awaitable<void> send_disconnect(Runtime& runtime, std::string base_url,
                                             std::string agent_token) {
  (void)co_await post_with_token(runtime, endpoint_url(base_url, "/connect/disconnect"),
                                 std::move(agent_token), call_time_limit());
}

boost::asio::awaitable<Status> send_heartbeat(Runtime& runtime, std::string base_url, std::string agent_token,
                                              std::chrono::milliseconds time_limit) {
  auto answer = co_await post_with_token(runtime, endpoint_url(base_url, "/connect/heartbeat"),
                                         std::move(agent_token), time_limit);
  if (!answer) co_return fail(std::move(answer.error()));
  // The server did answer here, so the status alone becomes the error; the body is not read.
  if (!answer->ok()) co_return fail("heartbeat_failed_" + http::status_text(answer->status));
  co_return Status{};
}

boost::asio::awaitable<Status> send_report(Runtime& runtime, std::string base_url, std::string agent_token,
                                           std::string message, std::string diagnostics) {
  // The diagnostics travel as one form value. Their JSON is neither parsed nor checked here, so a
  // malformed text is sent as it was given.
  http::Fields report;
  report.emplace_back("message", std::move(message));
  report.emplace_back("diagnostics", std::move(diagnostics));
  auto answer = co_await post_with_token(runtime, endpoint_url(base_url, "/connect/report-issue"),
                                         std::move(agent_token), call_time_limit(), std::move(report));
  if (!answer) co_return fail(std::move(answer.error()));
  if (!answer->ok()) co_return fail("report_failed_" + http::status_text(answer->status));
  co_return Status{};
}

}  // namespace pelmor::cloud
