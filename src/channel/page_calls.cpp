/*
 * Carries calls and answers as length-prefixed frames over a non-blocking socket. A sent message
 * gets an id, its callback is stored under that id, and its frame is queued and written at once as
 * far as the socket takes it, with a writable source for the rest. Incoming bytes go through the
 * frame reader, and each answer finds its callback by id, so answers may come in any order. When
 * the socket fails or the framing breaks, one closing routine stops both sources, fails the
 * waiting calls and then tells the owner.
 */
#include "channel/page_calls.h"

#include "util/glib_error.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace pelmor::channel {

namespace {

// Most significant byte first: 300, which is 0x12C, is written as 00 00 01 2C.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Read as unsigned char, because a plain char of 0x80 or more could be sign-extended and spoil the
// higher bytes.
std::uint32_t get_u32(const char* at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(at);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// What one read takes from the socket at most.
constexpr std::size_t read_piece = 64 * 1024;

}  // namespace

// The length field has 32 bits and nothing is checked here; send() refuses an oversized text
// before it gets this far.
std::string encode_frame(const Frame& frame) {
  std::string out;
  out.reserve(frame_header_size + frame.text.size());
  put_u32(out, static_cast<std::uint32_t>(frame.text.size()));
  put_u32(out, frame.id);
  out.push_back(static_cast<char>(frame.kind));
  out += frame.text;
  return out;
}

// Bytes collect in pending_ until a frame is whole, and `at` marks how much has been consumed.
// With a header announcing 5 bytes and only 3 of them arrived, 12 bytes are pending, 12 - 0 - 9 =
// 3 is less than 5, and all 12 wait for the next feed.
std::vector<Frame> FrameReader::feed(std::string_view bytes) {
  if (!broken_.empty()) return {};
  pending_.append(bytes);
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (pending_.size() - at >= frame_header_size) {
    const char* header = pending_.data() + at;
    const std::uint32_t length = get_u32(header);
    const auto kind = static_cast<unsigned char>(header[8]);
    // Judged on the header alone: nothing is held for a frame refused.
    if (length > max_frame_text) {
      broken_ = "page calls: a frame of " + std::to_string(length) + " bytes, over the limit of " +
                std::to_string(max_frame_text);
    } else if (kind > static_cast<unsigned char>(FrameKind::error)) {
      broken_ = "page calls: a frame of unknown kind " + std::to_string(kind);
    }
    if (!broken_.empty()) break;
    // The loop condition ensures a full header is present, so this unsigned subtraction cannot
    // wrap.
    if (pending_.size() - at - frame_header_size < length) break;
    std::string text = pending_.substr(at + frame_header_size, length);
    // The page's text is JSON, which carries a NUL only escaped.
    if (!is_utf8(text) || text.find('\0') != std::string::npos) {
      broken_ = "page calls: a frame's text is not UTF-8";
      break;
    }
    frames.push_back({get_u32(header + 4), static_cast<FrameKind>(kind), std::move(text)});
    at += frame_header_size + length;
  }
  // Frames completed before the break are still returned, so the caller must handle them first and
  // check broken() afterwards.
  if (!broken_.empty()) {
    std::string().swap(pending_);
    return frames;
  }
  pending_.erase(0, at);
  // A large frame's room is not kept for the small ones after it.
  if (pending_.empty() && pending_.capacity() > read_piece) std::string().swap(pending_);
  return frames;
}

// Owns `fd` even on failure, where it is closed before the error is returned.
Result<std::unique_ptr<PageCalls>> PageCalls::make(int fd, std::function<void()> closed) {
  // Not handed on to the processes this one starts.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(fd, &error);
  if (socket == nullptr) {
    close(fd);
    return fail("page calls: " + take_error_text(error));
  }
  // The read and write loops stop on "would block"; a blocking socket would stall the main loop in
  // them.
  g_socket_set_blocking(socket, FALSE);
  return std::unique_ptr<PageCalls>(new PageCalls(socket, std::move(closed)));
}

// The sources hold a bare `this`, so they must be destroyed before the object goes, as the
// destructor and close_now do.
PageCalls::PageCalls(GSocket* socket, std::function<void()> closed)
    : socket_(socket), closed_(std::move(closed)) {
  reading_ = g_socket_create_source(socket_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(reading_, G_SOURCE_FUNC(on_readable), this, nullptr);
  g_source_attach(reading_, g_main_context_get_thread_default());
}

PageCalls::~PageCalls() {
  for (GSource* source : {reading_, writing_}) {
    if (source != nullptr) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }
  // After close_now both sources are already null, and closing a closed socket again does nothing.
  g_socket_close(socket_, nullptr);
  g_object_unref(socket_);
}

std::string PageCalls::too_large_text(std::size_t size) {
  return "the page call is too large: " + std::to_string(size) + " bytes, at most " +
         std::to_string(max_frame_text);
}

// `answered` may run before send returns: when the pair is closed, the message is too large or the
// write fails.
void PageCalls::send(std::string_view message, Answered answered) {
  if (!open_) {
    answered(fail(std::string(closed_text)));
    return;
  }
  if (message.size() > max_frame_text) {
    answered(fail(too_large_text(message.size())));
    return;
  }
  const std::uint32_t id = next_id_++;
  // Stored before writing, so that a failed write answers this call too, through close_now.
  waiting_.emplace(id, std::move(answered));
  out_ += encode_frame({id, FrameKind::call, std::string(message)});
  if (writing_ != nullptr) return;  // the socket takes it after what waits before it
  if (!write_pending()) {
    close_now();
    return;
  }
  if (out_sent_ < out_.size()) {
    writing_ = g_socket_create_source(socket_, GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(writing_, G_SOURCE_FUNC(on_writable), this, nullptr);
    g_source_attach(writing_, g_main_context_get_thread_default());
  }
}

// False when the socket failed.
bool PageCalls::write_pending() {
  while (out_sent_ < out_.size()) {
    GError* error = nullptr;
    const gssize sent =
        g_socket_send(socket_, out_.data() + out_sent_, out_.size() - out_sent_, nullptr, &error);
    if (sent < 0) {
      const bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_clear_error(&error);
      return later;
    }
    out_sent_ += static_cast<std::size_t>(sent);
  }
  std::string().swap(out_);
  out_sent_ = 0;
  return true;
}

gboolean PageCalls::on_writable(GSocket*, GIOCondition, gpointer data) {
  auto& self = *static_cast<PageCalls*>(data);
  if (!self.write_pending()) {
    self.close_now();
    return G_SOURCE_REMOVE;
  }
  if (self.out_sent_ < self.out_.size()) return G_SOURCE_CONTINUE;
  // A null writing_ tells send() that nothing is queued and it may write directly again.
  g_source_unref(std::exchange(self.writing_, nullptr));
  return G_SOURCE_REMOVE;
}

// If an answer closed the pair during the read, the source is already destroyed and the returned
// G_SOURCE_CONTINUE has no effect.
gboolean PageCalls::on_readable(GSocket*, GIOCondition, gpointer data) {
  auto& self = *static_cast<PageCalls*>(data);
  if (self.read_available()) return G_SOURCE_CONTINUE;
  self.close_now();
  return G_SOURCE_REMOVE;
}

// False once the core's end closed or broke the framing.
bool PageCalls::read_available() {
  char piece[read_piece];
  for (;;) {
    GError* error = nullptr;
    const gssize got = g_socket_receive(socket_, piece, sizeof piece, nullptr, &error);
    if (got < 0) {
      const bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_clear_error(&error);
      return later;
    }
    // Zero bytes means the peer closed its end in an orderly way.
    if (got == 0) return false;
    for (Frame& frame : reader_.feed({piece, static_cast<std::size_t>(got)})) {
      if (frame.kind == FrameKind::call) {
        g_warning("page calls: the agent sent a call");
        return false;
      }
      auto waiting = waiting_.find(frame.id);
      if (waiting == waiting_.end()) continue;  // not ours to answer
      // Moved out and erased before it runs, since the callback may call send(), which changes
      // waiting_ and could invalidate the iterator.
      Answered answered = std::move(waiting->second);
      waiting_.erase(waiting);
      if (frame.kind == FrameKind::value) {
        answered(std::move(frame.text));
      } else {
        answered(fail(std::move(frame.text)));
      }
      if (!open_) return true;  // closed from an answer
    }
    // Checked only after the loop, so answers that arrived whole before the break still reach
    // their calls.
    if (!reader_.broken().empty()) {
      g_warning("%s", reader_.broken().c_str());
      return false;
    }
    // A short read means the socket was most likely drained; anything arriving later triggers the
    // source again. A full 64 KiB piece leads to another read at once.
    if (static_cast<std::size_t>(got) < sizeof piece) return true;
  }
}

void PageCalls::close_now() {
  if (!open_) return;
  // Cleared first, so that a callback below which calls send() gets closed_text immediately and a
  // nested close_now returns.
  open_ = false;
  for (GSource** source : {&reading_, &writing_}) {
    if (*source != nullptr) {
      g_source_destroy(*source);
      g_source_unref(std::exchange(*source, nullptr));
    }
  }
  g_socket_close(socket_, nullptr);
  // The map is taken out before the callbacks run, so nothing they do can alter it during the
  // loop, and in_flight() is already zero.
  auto waiting = std::exchange(waiting_, {});
  for (auto& [id, answered] : waiting) answered(fail(std::string(closed_text)));
  if (closed_) closed_();
}

}  // namespace pelmor::channel
