// Retry-after headers, strict base64 and MIME patterns on arbitrary text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qorv_zavodizod/utils/io_utils.hpp"
#include "qorv_zavodizod/utils/retry_after.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace u = qorv_zavodizod::utils;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1445412480));
  for (const char* name : {"retry-after", "retry-after-ms"}) {
    const auto seconds = u::parse_retry_after({{name, text}}, now);
    if (seconds && (*seconds < 0 || *seconds > u::RETRY_AFTER_MAX_SECONDS)) std::abort();
  }
  // Without patterns nothing is sniffed: valid base64 gives bytes of three quarters the length.
  const auto decoded = u::base64_to_bytes(text, std::nullopt);
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded)) {
    if (text.size() % 4 != 0 || bytes->size() > text.size() / 4 * 3) std::abort();
  } else if (std::get<std::string>(decoded) != text) {
    std::abort();
  }
  const auto half = text.size() / 2;
  (void)u::mime_pattern_match(text.substr(0, half), text.substr(half));
  return 0;
}
