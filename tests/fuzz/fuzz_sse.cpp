// Event-stream parser: any split of the input must give the events of the whole input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "qorv_core/net/sse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 13;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  qorv_core::net::SseParser whole;
  std::vector<qorv_core::net::SseEvent> expected;
  whole.feed(text, expected);

  qorv_core::net::SseParser split;
  std::vector<qorv_core::net::SseEvent> got;
  for (std::size_t pos = 0; pos < text.size(); pos += step) split.feed(text.substr(pos, step), got);

  if (got != expected || whole.at_boundary() != split.at_boundary()) std::abort();
  return 0;
}
