// Asynchronous HTTP(S) client on the runtime: libcurl's multi interface
// driven by the runtime's io_context, so a request in flight holds no thread.
//
// A Client stands for one operation ("a client per operation"): requests made
// through the same Client share its connections; separate Clients share
// nothing. Defaults: no time limit, TLS verified against the system's trusted
// authorities (SSL_CERT_FILE / SSL_CERT_DIR honoured when set).
//
// Threads: a Client may be used from any worker thread; it must outlive the
// requests made through it.
#pragma once

#include "runtime/runtime.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmor::http {

enum class Method { get, post, put, del };

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Method method = Method::get;
  std::string url;
  Fields headers;  // sent in this order, beside the client's usual ones
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  std::optional<Fields> form;      // application/x-www-form-urlencoded, in order
  std::optional<std::string> json;  // sent as application/json
  std::optional<std::chrono::milliseconds> timeout;  // none: wait as long as it takes
};

struct Response {
  int status = 0;
  Fields headers;
  std::string body;  // raw bytes

  bool ok() const { return status >= 200 && status <= 299; }
};

// "401 Unauthorized"; "599 <unknown status code>" for a number without a
// standard reason phrase.
std::string status_text(int status);

// "error sending request for url (URL)": no answer arrived.
std::string send_error(std::string_view url);

// An answer that had to be JSON (or text) was not.
inline constexpr std::string_view decode_error = "error decoding response body";

class Client {
 public:
  explicit Client(Runtime& runtime);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails only when no answer arrived, with send_error(url); any status is
  // an answer.
  boost::asio::awaitable<Result<Response>> send(Request request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmor::http
