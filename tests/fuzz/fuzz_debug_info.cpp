// Exercises the ordered debug map with arbitrary keys.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qorv_core/exceptions.hpp"

// Fills the map with two-byte keys cut from the input, erases the first and serialises the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qorv_core::DebugInfo info;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t i = 0; i + 2 <= text.size(); i += 2) info.set(text.substr(i, 2), static_cast<int>(i));
  // A one-byte input has set no key, so this erases an absent one.
  if (!text.empty()) info.erase(text.substr(0, 2));
  (void)info.to_json();
  return 0;
}
