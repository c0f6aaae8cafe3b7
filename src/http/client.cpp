// libcurl's multi-socket interface on Asio.
//
// Each Client owns one curl multi handle (its connection and DNS caches), a
// strand, a steady_timer for curl's timeouts and one watch per socket that
// curl asks us to poll. Every curl call of a Client runs on its strand; the
// descriptors and the timer complete onto the strand too, so the multi
// handle is only ever touched by one thread at a time.
//
// Lifetimes: handlers capture the Impl by shared_ptr, so it lives until the
// last wait ends. ~Client posts the clean-up onto the strand; when the
// runtime is already going away the clean-up runs in ~Impl instead.
#include "http/client.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace pelmor::http {
namespace asio = boost::asio;

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request: its easy handle and what has arrived so far. The caller's
// completion handler waits on `anchor`, a timer that never fires by itself:
// cancelling it delivers `outcome`. Parking the handler in an Asio operation
// (rather than in this record) lets a runtime that shuts down destroy it, and
// with it the waiting coroutine, instead of keeping both alive for good.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  bool keep_status_on_broken_body = false;
  std::size_t max_body = default_max_body;
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
  std::function<bool(std::string_view, std::optional<std::uint64_t>)> body_sink;
  std::size_t received = 0;  // body bytes so far, also those handed to body_sink
  std::function<bool(const Connection&)> before_send;
  bool refused = false;    // before_send refused a connection, maybe after a redirect
  bool too_large = false;  // the body passed max_body and the transfer was ended
  bool body_started = false;
  Response response;
  std::optional<Result<Response>> outcome;
  asio::steady_timer anchor;

  explicit Transfer(const asio::strand<asio::io_context::executor_type>& strand) : anchor(strand) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  // On the strand only.
  void complete(Result<Response> result) {
    outcome = std::move(result);
    anchor.cancel();
  }
};

std::optional<std::uint64_t> announced_length(CURL* easy) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

// Returning less than the piece's size makes curl end the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t piece = size * count;
  auto& body = transfer.response.body;
  if (piece > transfer.max_body - transfer.received) {
    transfer.too_large = true;
    return 0;  // taking less than given ends the transfer at once
  }
  const auto total = announced_length(transfer.easy);
  if (transfer.body_sink) {
    if (!transfer.body_sink(std::string_view(data, piece), total)) return 0;
  } else {
    if (!transfer.body_started && total && *total <= transfer.max_body) body.reserve(*total);
    body.append(data, piece);
  }
  transfer.body_started = true;
  transfer.received += piece;
  if (transfer.on_chunk) transfer.on_chunk(piece, total);
  return piece;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& response = static_cast<Transfer*>(user)->response;
  const std::string_view line(data, size * count);
  // A new status line (after a redirect or an interim answer) starts over.
  if (line.starts_with("HTTP/")) {
    response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// curl's pre-request hook: the connection is up, nothing is written yet.
int check_connection(void* user, char* peer_address, char* local_address, int peer_port, int local_port) {
  auto& transfer = *static_cast<Transfer*>(user);
  const Connection connection{peer_address ? peer_address : "", peer_port,
                              local_address ? local_address : "", local_port};
  if (transfer.before_send(connection)) return CURL_PREREQFUNC_OK;
  transfer.refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// Sockets that a child process must not inherit.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool has_header(const Fields& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  // A socket curl wants polled. The descriptor holds a duplicate of curl's
  // socket: curl may close its own number (the resolver's socket pair is
  // closed before curl tells us) and the number may come back as another
  // socket, so the poll registration must not hang on that number.
  struct Watch {
    curl_socket_t fd;
    dev_t dev;
    ino_t ino;
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool alive = true;

    Watch(curl_socket_t socket, const struct stat& st, asio::strand<asio::io_context::executor_type>& strand)
        : fd(socket), dev(st.st_dev), ino(st.st_ino), descriptor(strand) {}
  };

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  // Everything below is only touched on the strand (or in ~Impl, when no
  // handler can run any more).
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  bool closed = false;

  explicit Impl(asio::io_context& context)
      : strand(asio::make_strand(context)), timer(strand), multi(curl_multi_init()) {
    if (multi) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
  }

  ~Impl() { close(); }

  // --- curl's callbacks (always called from inside a curl call on the strand)

  static int socket_callback(CURL*, curl_socket_t socket, int what, void* self, void*) {
    static_cast<Impl*>(self)->on_socket(socket, what);
    return 0;
  }

  static int timer_callback(CURLM*, long timeout_ms, void* self) {
    static_cast<Impl*>(self)->on_timer(timeout_ms);
    return 0;
  }

  static int close_socket(void* self, curl_socket_t socket) {
    static_cast<Impl*>(self)->forget(socket);
    return ::close(socket);
  }

  void on_socket(curl_socket_t socket, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(socket);
      return;
    }
    if (closed) return;
    struct stat st{};
    if (::fstat(socket, &st) != 0) return;
    auto it = watches.find(socket);
    if (it != watches.end() && (it->second->dev != st.st_dev || it->second->ino != st.st_ino)) {
      forget(socket);
      it = watches.end();
    }
    if (it == watches.end()) {
      const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return;
      auto watch = std::make_shared<Watch>(socket, st, strand);
      boost::system::error_code ec;
      watch->descriptor.assign(copy, ec);
      if (ec) {
        ::close(copy);
        return;
      }
      it = watches.emplace(socket, std::move(watch)).first;
    }
    it->second->want = what;
    arm(it->second);
  }

  void on_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer.cancel();
      return;
    }
    if (closed) return;
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // --- polling

  void arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->want & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [self = shared_from_this(), watch](boost::system::error_code ec) {
                                     watch->reading = false;
                                     if (ec || !watch->alive || self->closed || !(watch->want & CURL_POLL_IN))
                                       return;
                                     self->act(watch->fd, CURL_CSELECT_IN);
                                     if (watch->alive) self->arm(watch);
                                   });
    }
    if ((watch->want & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_write,
          [self = shared_from_this(), watch](boost::system::error_code ec) {
            watch->writing = false;
            if (ec || !watch->alive || self->closed || !(watch->want & CURL_POLL_OUT)) return;
            self->act(watch->fd, CURL_CSELECT_OUT);
            if (watch->alive) self->arm(watch);
          });
    }
  }

  void forget(curl_socket_t socket) {
    const auto it = watches.find(socket);
    if (it == watches.end()) return;
    it->second->alive = false;
    boost::system::error_code ignored;
    it->second->descriptor.close(ignored);  // closes our duplicate only
    watches.erase(it);
  }

  void act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi, socket, events, &running);
    collect_finished();
  }

  // --- transfers

  void start(std::shared_ptr<Transfer> transfer) {
    if (transfer->outcome) {  // refused before it started
      transfer->anchor.cancel();
      return;
    }
    if (closed || !multi) {
      transfer->complete(fail(send_error(transfer->url)));
      return;
    }
    curl_easy_setopt(transfer->easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket);
    curl_easy_setopt(transfer->easy, CURLOPT_CLOSESOCKETDATA, this);
    CURL* easy = transfer->easy;
    transfers.emplace(easy, transfer);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      transfers.erase(easy);
      transfer->complete(fail(send_error(transfer->url)));
    }
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode outcome = message->data.result;
      curl_multi_remove_handle(multi, easy);
      const auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      auto transfer = std::move(it->second);
      transfers.erase(it);
      finish(*transfer, outcome);
    }
  }

  static void finish(Transfer& transfer, CURLcode outcome) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    if (transfer.too_large || outcome == CURLE_FILESIZE_EXCEEDED) {
      transfer.complete(fail(body_too_large(transfer.max_body)));
    } else if (status < 200 || transfer.refused) {
      // Nothing, or only an interim "100 Continue", or a redirect whose next
      // hop was refused: no answer arrived.
      transfer.complete(fail(send_error(transfer.url)));
    } else if (outcome == CURLE_OK) {
      transfer.complete(std::move(transfer.response));
    } else if (transfer.keep_status_on_broken_body) {
      transfer.response.body_error = std::string(decode_error);
      transfer.complete(std::move(transfer.response));
    } else {
      transfer.complete(fail(std::string(decode_error)));
    }
  }

  // Ends every transfer and frees curl. On the strand from ~Client, or from
  // ~Impl once nothing else can run.
  void close() {
    if (closed) return;
    closed = true;
    timer.cancel();
    auto pending = std::move(transfers);
    transfers.clear();
    for (auto& [easy, transfer] : pending) {
      if (multi) curl_multi_remove_handle(multi, easy);
    }
    if (multi) curl_multi_cleanup(multi);  // closes cached connections via close_socket
    multi = nullptr;
    while (!watches.empty()) forget(watches.begin()->first);
    // Requests still waiting (a Client dropped too early) learn that no
    // answer will come.
    for (auto& [easy, transfer] : pending) transfer->complete(fail(send_error(transfer->url)));
  }

  // A request given up by its caller (its coroutine was cancelled): it
  // leaves the multi handle and completes as unanswered. On the strand.
  void abort(const std::shared_ptr<Transfer>& transfer) {
    const auto it = transfers.find(transfer->easy);
    if (it == transfers.end() || it->second != transfer) return;  // already finished
    transfers.erase(it);
    if (multi) curl_multi_remove_handle(multi, transfer->easy);
    transfer->complete(fail(send_error(transfer->url)));
  }

  static Status prepare(Transfer& transfer, Request& request);
};

Status Client::Impl::prepare(Transfer& transfer, Request& request) {
  transfer.url = request.url;
  transfer.keep_status_on_broken_body = request.keep_status_on_broken_body;
  transfer.max_body = request.max_body;
  transfer.on_chunk = std::move(request.on_chunk);
  transfer.body_sink = std::move(request.body_sink);
  transfer.before_send = std::move(request.before_send);
  // curl takes these as C strings: a NUL would silently cut the text short.
  const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  bool cut = has_nul(request.url);
  for (const auto& [name, value] : request.headers) cut = cut || has_nul(name) || has_nul(value);
  if (request.basic_auth)
    cut = cut || has_nul(request.basic_auth->first) || has_nul(request.basic_auth->second);
  if (cut) return fail(send_error(request.url));
  CURL* easy = transfer.easy = curl_easy_init();
  if (!easy) return fail(send_error(request.url));

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Refuses an announced Content-Length over the limit before any body.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::size_t>(request.max_body, INT64_MAX)));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  if (transfer.before_send) {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &check_connection);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  }
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   request.url.starts_with("https:") ? "https" : "http,https");
  // Loopback (the local Syncthing and its API key) never goes through a proxy.
  const std::string no_proxy = [] {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const auto extra = env_or_empty(name); !extra.empty()) return list + "," + extra;
    }
    return list;
  }();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());

  // curl copies string options, so these locals may go.
  if (const auto file = env_or_empty("SSL_CERT_FILE"); !file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file.c_str());
  }
  if (const auto dir = env_or_empty("SSL_CERT_DIR"); !dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir.c_str());
  }
  if (request.receive_buffer) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, *request.receive_buffer);
  if (request.timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  }
  if (request.basic_auth) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }

  std::optional<std::string> body;
  std::string_view content_type;
  if (request.form) {
    body = form_encode(*request.form);
    content_type = "application/x-www-form-urlencoded";
  } else if (request.json) {
    body = std::move(*request.json);
    content_type = "application/json";
  }
  const bool posts =
      request.method == Method::post || request.method == Method::put || request.method == Method::patch;
  if (!body && posts) body.emplace();  // an empty body still says Content-Length: 0
  switch (request.method) {
    case Method::get:
      if (body) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
      break;
    case Method::post:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      break;
    case Method::put:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::del:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case Method::patch:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
  }
  if (body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
  }

  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(transfer.header_list, line.c_str());
    if (grown) transfer.header_list = grown;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name:" would remove the header; "Name;" sends it empty.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_header(request.headers, "Content-Type")) {
    if (!content_type.empty()) {
      add_header("Content-Type: " + std::string(content_type));
    } else if (body) {
      add_header("Content-Type:");  // curl would claim a form otherwise
    }
  }
  if (body) add_header("Expect:");  // no 100-continue round trip
  if (transfer.header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list);
  return {};
}

Client::Client(Runtime& runtime) {
  init_curl_once();
  impl_ = std::make_shared<Impl>(runtime.context());
}

Client::~Client() {
  if (!impl_) return;
  auto strand = impl_->strand;  // a copy: the Impl may die before post() returns
  asio::post(strand, [impl = std::move(impl_)] { impl->close(); });
}

namespace {

// Starts one request on the Client's strand; the handler resumes the caller
// on its own executor. A plain function object rather than a coroutine body,
// so that no temporary lives across the suspension.
struct StartRequest {
  std::shared_ptr<Client::Impl> impl;

  template <class Handler>
  void operator()(Handler handler, Request request) {
    auto executor = asio::get_associated_executor(handler, impl->strand);
    auto transfer = std::make_shared<Transfer>(impl->strand);
    // A caller that is cancelled (a stopped background loop) gives up its
    // request at once instead of waiting for the answer.
    if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
      slot.assign([impl = impl, weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
        asio::post(impl->strand, [impl, weak] {
          if (auto transfer = weak.lock()) impl->abort(transfer);
        });
      });
    }
    if (auto prepared = Client::Impl::prepare(*transfer, request); !prepared) {
      transfer->outcome = fail(std::move(prepared.error()));
    }
    transfer->anchor.expires_at(asio::steady_timer::time_point::max());
    transfer->anchor.async_wait(
        [handler = std::move(handler), executor, transfer](boost::system::error_code) mutable {
          // On the strand; the caller resumes on its own executor.
          auto result = transfer->outcome ? std::move(*transfer->outcome)
                                          : Result<Response>(fail(send_error(transfer->url)));
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
    asio::post(impl->strand, [impl = impl, transfer] { impl->start(transfer); });
  }
};

}  // namespace

asio::awaitable<Result<Response>> Client::send(Request request) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      StartRequest{impl_}, asio::use_awaitable, std::move(request));
}

}  // namespace pelmor::http
