// A scripted HTTP/1.1 peer on loopback for what a real Syncthing will not
// produce: each request gets the reply the test's script gives, bytes sent
// exactly as scripted, or a hang-up without any answer. Records every
// request and counts connections.
#pragma once

#include "runtime/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pelmor::testing {

struct PeerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body{};
};

struct PeerReply {
  int status = 200;
  std::string body{};
  bool hang_up = false;              // close the connection without answering
  std::optional<std::string> raw{};  // sent as it is instead of an answer, then the connection closes
};

inline const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Whatever";
  }
}

// Accepts connections on one strand and serves one request on each: serve() reads it, asks the
// script for a reply, logs the request, then answers or hangs up. The coroutines share State by
// shared_ptr, so it outlives the peer object while one of them still runs; requests() and
// connections() copy from it under the mutex, so the test's thread can call them meanwhile.
class ScriptedPeer {
 public:
  using Script = std::function<PeerReply(const PeerRequest&)>;

  ScriptedPeer(Runtime& runtime, Script script)
      : state_(std::make_shared<State>(runtime, std::move(script))) {
    namespace asio = boost::asio;
    // Port 0 lets the system pick a free port, read back into port_ below. Listening starts before
    // the accept coroutine is spawned, so a client may connect as soon as the constructor returns.
    asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(loopback.protocol());
    state_->acceptor.bind(loopback);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
  }
  ~ScriptedPeer() {
    // Closed on the strand because accept_loop uses the acceptor there; the pending accept then
    // fails, which ends the loop. The captured state keeps the acceptor alive until this runs.
    boost::asio::post(state_->strand, [s = state_] { s->acceptor.close(); });
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<PeerRequest> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  int connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
  }

 private:
  struct State {
    State(Runtime& runtime, Script s)
        : strand(boost::asio::make_strand(runtime.executor())), acceptor(strand), script(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::ip::tcp::acceptor acceptor;
    Script script;
    mutable std::mutex mutex;  // guards requests and connections
    std::vector<PeerRequest> requests;
    int connections = 0;
  };

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(state->mutex);
        ++state->connections;
      }
      // The socket inherits the acceptor's strand, so connections take turns between awaits and
      // the script is not called for two requests at once. The loop goes on accepting without
      // waiting for this one.
      asio::co_spawn(socket.get_executor(), serve(state, std::move(socket)), asio::detached);
    }
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state,
                                            boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    std::string data;
    // head_size runs through the blank line, but the read may have taken in more: those extra
    // bytes are the start of the body. A client that leaves before the blank line is counted as a
    // connection yet not recorded as a request.
    auto [ec, head_size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n",
                                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    PeerRequest request;
    std::istringstream head(data.substr(0, head_size));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> request.method >> request.target;
    // Lines still end in a carriage return because getline drops just the newline.
    // "Content-Length: 5" is stored as content-length with the value 5; a repeated name keeps its
    // last value.
    while (std::getline(head, line) && line != "\r") {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (!value.empty() && value.back() == '\r') value.pop_back();
      request.headers[name] = value;
    }
    data.erase(0, head_size);
    // A client that sent this header may hold back its body until the interim answer comes, so
    // that has to go out before the body is read.
    if (request.headers["expect"] == "100-continue") {
      co_await asio::async_write(socket, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")),
                                 asio::as_tuple(asio::use_awaitable));
    }
    const std::size_t length =
        request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    // With a length of 10 and 4 bytes already in data, exactly 6 more are read.
    if (data.size() < length) {
      auto [read_ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(data),
                                                    asio::transfer_exactly(length - data.size()),
                                                    asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return;
    }
    request.body = data.substr(0, length);
    const PeerReply reply = state->script(request);
    {
      std::lock_guard lock(state->mutex);
      // Logged before a reply is sent, so a client that has its answer will find its request in
      // requests(); the script runs earlier and does not see it there.
      state->requests.push_back(request);
    }
    if (reply.hang_up) co_return;  // the socket closes with this frame
    if (reply.raw) {
      co_await asio::async_write(socket, asio::buffer(*reply.raw), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // Content-Length is counted from the body, so a test that needs a wrong or missing one has to
    // use raw.
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) +
                         "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + reply.body;
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  }

  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
};

}  // namespace pelmor::testing
