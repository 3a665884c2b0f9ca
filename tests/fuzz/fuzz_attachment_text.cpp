// redact_url never throws, stays within its bound and never shows a query or fragment;
// lenient base64 decoding either fails with a value error or round-trips through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/helper.hpp"

namespace {

std::size_t code_points(std::string_view text) {
  std::size_t pos = 0;
  std::size_t n = 0;
  while (pos < text.size()) {
    qorv_core::pyrepr::decode_next(text, pos);
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using qorv_zavodizod::schema::redact_url;
  using qorv_zavodizod::schema::attachment::Attachment;

  const std::string redacted = redact_url(input);
  if (code_points(redacted) > 53) std::abort();
  // Query and fragment never survive, whether or not the text could be split.
  if (redacted.find_first_of("?#") != std::string::npos) std::abort();

  try {
    const std::string bytes = Attachment::decode_base64(input);
    if (Attachment::decode_base64(Attachment::encode_base64(bytes)) != bytes) std::abort();
  } catch (const qorv_core::ValueError&) {
  }
  return 0;
}
