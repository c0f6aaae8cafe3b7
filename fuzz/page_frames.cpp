// The page calls' frames as a peer process sends them: read whole or in
// pieces, the same frames come out and the same break is found.
#include "channel/page_calls.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor::channel;
  if (size == 0) return 0;
  // The first byte sets the size of the pieces.
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  FrameReader whole;
  const auto frames = whole.feed(bytes);
  FrameReader pieces;
  std::vector<Frame> read;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto got = pieces.feed(bytes.substr(at, piece));
    read.insert(read.end(), got.begin(), got.end());
  }
  if (read != frames || whole.broken() != pieces.broken()) std::abort();
  // What was read is what the stream began with.
  std::string again;
  for (const Frame& frame : frames) again += encode_frame(frame);
  if (!bytes.starts_with(again)) std::abort();
  return 0;
}
