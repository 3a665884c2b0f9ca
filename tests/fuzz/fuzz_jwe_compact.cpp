// Compact JWE tokens on arbitrary text: a malformed or damaged token is refused with the layer's
// error, never read past its bounds; base64url segments round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "utils/jwe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace jwe = qorv_zavodizod::utils::jwe;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the key length, so every algorithm's size check is reached.
  static constexpr std::size_t kSizes[] = {16, 24, 32, 48, 64};
  const std::string key(size > 0 ? kSizes[data[0] % 5] : 16, 'k');
  try {
    (void)jwe::decrypt_compact(text, key);
  } catch (const qorv_core::ValueError&) {
  }
  try {
    const std::string bytes = jwe::base64url_decode(text);
    if (jwe::base64url_encode(bytes) != text) std::abort();
  } catch (const qorv_core::ValueError&) {
  }
  return 0;
}
