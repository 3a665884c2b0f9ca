// HTTP response parser on raw bytes: typed errors only, and the body does not depend on how
// the bytes were split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/http_parser.hpp"

namespace {

// The body, or none when the parser refused the input.
std::optional<std::string> parse(std::string_view text, std::size_t step) {
  qorv_core::net::HttpResponseParser parser({.max_header_bytes = 4096, .max_body_bytes = 64 * 1024});
  std::string body;
  try {
    for (std::size_t pos = 0; pos < text.size() && !parser.done(); pos += step) {
      parser.feed(text.substr(pos, step));
      body += parser.take_body();
    }
    if (!parser.done()) parser.feed_eof();
    body += parser.take_body();
    if (parser.header_done()) {
      (void)parser.status();
      (void)parser.reason();
      (void)parser.headers();
      (void)parser.keep_alive();
    }
  } catch (const qorv_core::BaseError&) {
    return std::nullopt;
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 31;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = parse(text, text.size() + 1);
  auto split = parse(text, step);
  if (whole && split && *whole != *split) std::abort();
  return 0;
}
