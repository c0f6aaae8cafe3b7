// The cloud server interface: every call the agent makes to the cloud
// server, each under the one base URL (an HTTPS origin, trailing slashes
// removed before a path is appended).
//
// Enrollment trades the user's name and password for an enrolled device:
// login_and_enroll runs three calls on one client: an app password (Basic
// with the user's password), a one-time code (Basic with the app password),
// then the enrollment itself with the code. The first failure ends the
// sequence; nothing is retried or undone. Every error is a text that reaches
// the user unchanged; the password never appears in one.
//
// Every call has a time limit that fits its job (a heartbeat's is its
// loop's, under its period): a call that runs out of
// time fails with the client's own text for no answer ("error sending
// request for url (URL)"), so a server that accepts and never answers
// holds nothing for good.
//
// Threads: every operation is a coroutine on the runtime's workers and holds
// no shared state, so any number may run at once.
#pragma once

#include "http/client.h"
#include "runtime/runtime.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::cloud {

// Where the server's Syncthing waits for this device.
struct SyncthingProvisioning {
  std::string folder_id;
  std::string server_device_id;
  std::vector<std::string> server_addresses;  // in the server's order

  bool operator==(const SyncthingProvisioning&) const = default;
};

// The server's answer to the enrollment call.
struct EnrollResult {
  std::string server_url;  // read, not used: the agent keeps its own base URL
  std::int64_t device_id = 0;
  std::string device_name;  // as the server registered it
  std::string agent_token;  // goes to the secret store, never to a file
  std::string sync_folder;  // read, not used
  SyncthingProvisioning syncthing;

  bool operator==(const EnrollResult&) const = default;
};

// The limit of each of login's three calls, of a report and of the
// disconnect notice: a minute; test builds read a shorter one from
// PELMOR_TEST_CLOUD_LIMIT_MS.
std::chrono::milliseconds call_time_limit();

// The base URL with every trailing '/' removed, then `path`.
std::string endpoint_url(std::string_view base_url, std::string_view path);

// Strict reading: every member required, none given twice, each of its type
// (device_id a whole number in the int64 range; no nulls), nothing but white
// space after the object; unknown members skipped. Fails with
// "error decoding response body".
Result<EnrollResult> parse_enroll_result(std::string_view json);

// The readings of the first two calls' answers: the text at
// /ocs/data/apppassword, and the member "code". Fail with "error decoding
// response body" when the body is not JSON, else "no_apppassword" or "no_code".
Result<std::string> read_app_password(std::string_view body);
Result<std::string> read_code(std::string_view body);

// The whole sequence on a client of its own. `os` is "linux" in the agent.
boost::asio::awaitable<Result<EnrollResult>> login_and_enroll(Runtime& runtime, std::string base_url,
                                                              std::string username, std::string password,
                                                              std::string device_name, std::string os,
                                                              std::string syncthing_device_id);

// Call 1: the app password. Fails with the client's text, "login_failed_"
// + status, "error decoding response body" or "no_apppassword".
boost::asio::awaitable<Result<std::string>> get_app_password(http::Client& client, std::string base_url,
                                                             std::string username, std::string password);

// Call 2: the one-time enrollment code. Fails with the client's text,
// "create_code_failed_" + status, "error decoding response body" or "no_code".
boost::asio::awaitable<Result<std::string>> create_code(http::Client& client, std::string base_url,
                                                        std::string username, std::string app_password,
                                                        std::string device_name, std::string os);

// Call 3: redeems the code. Fails with the client's text,
// "enroll_failed_" + status + ": " + the server's text, or
// "error decoding response body".
boost::asio::awaitable<Result<EnrollResult>> redeem(http::Client& client, std::string base_url,
                                                    std::string code, std::string device_name, std::string os,
                                                    std::string syncthing_device_id);

// The enrolled device's calls, each on a client of its own and authenticated
// by the agent token in the form's "password" field.

// Tells the server the device leaves; the outcome, whatever it is, is ignored.
boost::asio::awaitable<void> send_disconnect(Runtime& runtime, std::string base_url, std::string agent_token);

// One heartbeat, given up after `time_limit`. Fails with the client's text
// or "heartbeat_failed_" + status.
boost::asio::awaitable<Status> send_heartbeat(Runtime& runtime, std::string base_url, std::string agent_token,
                                              std::chrono::milliseconds time_limit);

// The user's problem report with its diagnostics (compact JSON text). Fails
// with the client's text or "report_failed_" + status.
boost::asio::awaitable<Status> send_report(Runtime& runtime, std::string base_url, std::string agent_token,
                                           std::string message, std::string diagnostics);

}  // namespace pelmor::cloud
