// The enrolled device's calls: heartbeat, problem report and disconnect.
#include "cloud/cloud.h"

namespace pelmor::cloud {
namespace {

// A form POST carrying the agent token, on a client of its own.
boost::asio::awaitable<Result<http::Response>> post_with_token(Runtime& runtime, std::string url,
                                                               std::string agent_token,
                                                               http::Fields more = {}) {
  http::Client client(runtime);
  http::Fields form{{"password", std::move(agent_token)}};
  for (auto& field : more) form.push_back(std::move(field));
  http::Request request{
      .method = http::Method::post,
      .url = std::move(url),
      .form = std::move(form),
  };
  co_return co_await client.send(std::move(request));
}

}  // namespace

boost::asio::awaitable<void> send_disconnect(Runtime& runtime, std::string base_url,
                                             std::string agent_token) {
  (void)co_await post_with_token(runtime, endpoint_url(base_url, "/connect/disconnect"),
                                 std::move(agent_token));
}

boost::asio::awaitable<Status> send_heartbeat(Runtime& runtime, std::string base_url,
                                              std::string agent_token) {
  auto answer =
      co_await post_with_token(runtime, endpoint_url(base_url, "/connect/heartbeat"), std::move(agent_token));
  if (!answer) co_return fail(std::move(answer.error()));
  if (!answer->ok()) co_return fail("heartbeat_failed_" + http::status_text(answer->status));
  co_return Status{};
}

boost::asio::awaitable<Status> send_report(Runtime& runtime, std::string base_url, std::string agent_token,
                                           std::string message, std::string diagnostics) {
  http::Fields report;
  report.emplace_back("message", std::move(message));
  report.emplace_back("diagnostics", std::move(diagnostics));
  auto answer = co_await post_with_token(runtime, endpoint_url(base_url, "/connect/report-issue"),
                                         std::move(agent_token), std::move(report));
  if (!answer) co_return fail(std::move(answer.error()));
  if (!answer->ok()) co_return fail("report_failed_" + http::status_text(answer->status));
  co_return Status{};
}

}  // namespace pelmor::cloud
