// The page's calls between the window process and the core, on a socket
// pair of their own beside the channel (channel.h): the page's messages
// and their answers go straight from the window's main loop to the core's
// runtime and back, without D-Bus's worker threads nor the core's main
// loop in the way. GIO only, like the channel.
//
// Framing: each frame is a 9-byte header, the text's length (at most
// `max_frame_text`), the call's id (both 32-bit big-endian) and its kind,
// then the text, UTF-8. The window sends `call` frames (the page's message
// as it posted it); the core answers each id once, in any order, with a
// `value` (the answer's JSON text) or an `error` (the text the page's
// promise rejects with). A frame over the limit, of an unknown kind or not
// UTF-8 breaks the framing: the side that reads it closes the pair.
#pragma once

#include "util/result.h"

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelmor::channel {

// The descriptor the window process finds its end of the page calls on.
inline constexpr int calls_fd = 4;
inline constexpr std::string_view calls_fd_option = "--calls-fd=";

enum class FrameKind : std::uint8_t { call = 0, value = 1, error = 2 };

struct Frame {
  std::uint32_t id = 0;
  FrameKind kind = FrameKind::call;
  std::string text;
  bool operator==(const Frame&) const = default;
};

inline constexpr std::size_t frame_header_size = 9;
// Far above any page message or answer; what a peer can make us hold.
inline constexpr std::uint32_t max_frame_text = 16u << 20;

// The frame's bytes; the text must be within the limit.
std::string encode_frame(const Frame& frame);

// Reads frames out of a byte stream as it arrives, in whatever pieces.
// Holds at most one incomplete frame (header and limit) besides the piece
// being read.
class FrameReader {
 public:
  // The frames the bytes completed, in order, up to a break of the
  // framing; from then on `broken` says how, and nothing more is read.
  std::vector<Frame> feed(std::string_view bytes);
  const std::string& broken() const { return broken_; }

 private:
  std::string pending_;
  std::string broken_;
};

// The window process's end, served from the main loop's context (the
// thread-default one at creation). Threads: that thread only.
//
// Each page message is sent as a call; `answered` runs once on that thread
// with the core's answer, or with an error text: the core's error as is,
// `too_large_text` for a message over the limit (not sent), `closed_text`
// once the pair is closed. There is no time limit: a call waits for its
// answer as long as the core takes.
class PageCalls {
 public:
  using Answered = std::function<void(Result<std::string>)>;

  // Takes `fd`. `closed` runs once, from the loop, when the core's end
  // closes or breaks the framing, after every call in flight was answered
  // with `closed_text`.
  static Result<std::unique_ptr<PageCalls>> make(int fd, std::function<void()> closed);
  ~PageCalls();
  PageCalls(const PageCalls&) = delete;
  PageCalls& operator=(const PageCalls&) = delete;

  void send(std::string_view message, Answered answered);
  std::size_t in_flight() const { return waiting_.size(); }

  static std::string too_large_text(std::size_t size);
  static constexpr std::string_view closed_text = "the agent closed the page calls";

 private:
  explicit PageCalls(GSocket* socket, std::function<void()> closed);
  static gboolean on_readable(GSocket*, GIOCondition, gpointer self);
  static gboolean on_writable(GSocket*, GIOCondition, gpointer self);
  bool read_available();
  bool write_pending();
  void close_now();

  GSocket* socket_;
  GSource* reading_ = nullptr;
  GSource* writing_ = nullptr;
  std::function<void()> closed_;
  FrameReader reader_;
  std::string out_;           // frames not yet taken by the socket
  std::size_t out_sent_ = 0;  // of out_'s bytes
  std::uint32_t next_id_ = 1;
  std::unordered_map<std::uint32_t, Answered> waiting_;
  bool open_ = true;
};

}  // namespace pelmor::channel
