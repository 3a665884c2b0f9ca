// Event-stream parser: any split of the input must give the events of the whole input, and with
// small line and frame limits the same refusal after the same events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "qorv_core/net/sse.hpp"

namespace {

// What one parse left behind. Events gathered before a refusal stay in the list, so two refused
// parses can still be compared.
struct Outcome {
  std::vector<qorv_core::net::SseEvent> events;
  bool refused = false;
  bool at_boundary = false;
};

// Feeds the text in pieces of step bytes, the last one cut short by substr: 10 bytes with step 4
// go in as 4, 4 and 2. A step of 0 would never advance.
Outcome parse(std::string_view text, std::size_t step, std::size_t max_line, std::size_t max_frame) {
  qorv_core::net::SseParser parser(max_line, max_frame);
  Outcome out;
  try {
    for (std::size_t pos = 0; pos < text.size(); pos += step) parser.feed(text.substr(pos, step), out.events);
  } catch (const qorv_core::net::FrameLimitError&) {
    out.refused = true;
  }
  out.at_boundary = parser.at_boundary();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the split and limits and is not part of the text. A value of 20 gives
  // pieces of 1 + 20 % 13 = 8 bytes.
  const std::size_t step = 1 + data[0] % 13;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The extra 1 keeps the step above zero for empty text and still covers the whole text in one
  // feed.
  Outcome whole = parse(text, text.size() + 1, qorv_core::net::DEFAULT_MAX_SSE_LINE_BYTES,
                        qorv_core::net::DEFAULT_MAX_SSE_FRAME_BYTES);
  Outcome split = parse(text, step, qorv_core::net::DEFAULT_MAX_SSE_LINE_BYTES,
                        qorv_core::net::DEFAULT_MAX_SSE_FRAME_BYTES);
  if (split.events != whole.events || whole.at_boundary != split.at_boundary) std::abort();

  // Lines are limited to 8 to 39 bytes and frames to twice that, so short inputs can reach both
  // limits.
  const std::size_t max_line = 8 + data[0] % 32;
  Outcome small_whole = parse(text, text.size() + 1, max_line, 2 * max_line);
  Outcome small_split = parse(text, step, max_line, 2 * max_line);
  if (small_whole.refused != small_split.refused || small_whole.events != small_split.events) std::abort();
  // Limits that refused nothing must not have changed the events.
  if (!small_whole.refused && small_whole.events != whole.events) std::abort();
  return 0;
}
