// Asynchronous HTTP(S) client on the runtime: libcurl's multi interface
// driven by the runtime's io_context, so a request in flight holds no thread
// and hundreds may be outstanding at once.
//
// A Client stands for one operation ("a client per operation"): requests made
// through the same Client share its connections; separate Clients share
// nothing. Defaults: no time limit, TLS verified against the system's trusted
// authorities, SSL_CERT_FILE / SSL_CERT_DIR honoured when set (read at each
// request, since the updater may set them late). Redirects are followed (at
// most 10, never from https down to http); credentials never follow a
// redirect to another host.
//
// Threads: a Client may be used from any worker thread, also by several
// coroutines at once; it must outlive the requests made through it. All curl
// calls of one Client run on that Client's strand.
#pragma once

#include "runtime/runtime.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmor::http {

enum class Method { get, post, put, del, patch };

// The largest answer body a request takes unless it asks for another limit:
// ample for every API answer, small enough that a faulty or hostile peer
// cannot fill the agent's memory.
inline constexpr std::size_t default_max_body = 8 * 1024 * 1024;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The two ends of the connection a request is about to go out on, as the
// connection reports them: numeric addresses ("127.0.0.1", "::1") and ports.
struct Connection {
  std::string peer_address;
  int peer_port = 0;
  std::string local_address;
  int local_port = 0;
};

struct Request {
  Method method = Method::get;
  std::string url{};
  Fields headers{};  // sent in this order, beside the client's usual ones
  std::optional<std::pair<std::string, std::string>> basic_auth{};  // user, password
  std::optional<Fields> form{};                        // application/x-www-form-urlencoded, in order
  std::optional<std::string> json{};                   // sent as application/json
  std::optional<std::chrono::milliseconds> timeout{};  // none: wait as long as it takes
  // A body cut short after the status arrived normally fails the request
  // with decode_error; with this set the Response comes back instead, its
  // body_error set, for callers that must still see the status.
  bool keep_status_on_broken_body = false;
  // A longer body (announced by Content-Length or arriving) ends the
  // request with body_too_large(max_body) as soon as it shows; an announced
  // length within it is reserved at once, so the body never grows by copying.
  std::size_t max_body = default_max_body;
  // Called on the client's strand for each piece of body received: its size
  // and the announced total (none without Content-Length).
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk{};
  // Called on the client's strand with each piece of body, in order, and
  // the announced total (none without Content-Length); the body then never
  // gathers in Response::body (max_body still counts it). A false answer
  // ends the transfer; the request then fails with decode_error and the
  // sink keeps its own account of why.
  std::function<bool(std::string_view, std::optional<std::uint64_t>)> body_sink{};
  // curl's receive buffer in bytes (at most 10 MiB); none: curl's 16 KiB. A
  // bulk download takes far fewer callbacks, and far fewer wake-ups of the
  // runtime, with a large one.
  std::optional<long> receive_buffer{};
  // Called on the client's strand once the connection is made or taken from
  // the client's cache, and before any byte of the request is written to it:
  // again for each hop of a redirect. Answering false ends the request with
  // send_error(url) and nothing of it is sent.
  std::function<bool(const Connection&)> before_send{};
};

struct Response {
  int status = 0;
  Fields headers;
  std::string body;  // raw bytes
  // Set (to decode_error) only under keep_status_on_broken_body, when the
  // body broke off; `body` then holds whatever arrived.
  std::optional<std::string> body_error;

  bool ok() const { return status >= 200 && status <= 299; }
  // The body as UTF-8, each invalid sequence replaced by U+FFFD.
  std::string text() const;
};

// "401 Unauthorized"; "599 <unknown status code>" for a number without a
// standard reason phrase.
std::string status_text(int status);

// "error sending request for url (URL)": no answer arrived.
std::string send_error(std::string_view url);

// "response body too large (over LIMIT bytes)".
std::string body_too_large(std::size_t limit);

// An answer that had to be JSON (or text) was not, or its body broke off.
inline constexpr std::string_view decode_error = "error decoding response body";

// application/x-www-form-urlencoded: fields in order, space as '+', every
// byte but A-Z a-z 0-9 * - . _ percent-encoded.
std::string form_encode(const Fields& fields);

class Client {
 public:
  explicit Client(Runtime& runtime);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails with send_error(url) when no answer arrived (refused, unreachable,
  // TLS refused, timed out, broken before a final status, refused by the
  // request's before_send, or a request that cannot be sent as given: a NUL
  // byte in a header or the credentials), with body_too_large when the body
  // exceeds max_body, and with decode_error when the body broke off after
  // the status; any final status (200 and up) is an answer, an interim one
  // (1xx) is not.
  boost::asio::awaitable<Result<Response>> send(Request request);

  struct Impl;  // defined in client.cpp only

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmor::http
