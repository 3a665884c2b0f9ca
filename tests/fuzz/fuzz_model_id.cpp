// Model identifier parsing and the placeholder extractor on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qorv_zavodizod::schema::ModelId;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)qorv_zavodizod::constants::KEY_EXTRACTOR_REGEX.findall(text);
  try {
    ModelId id = ModelId::from_string(text);
    // The log form never carries a location that the name does not hold itself.
    std::string log = id.to_log_string();
    if (log != id.provider.str() && log != id.provider.str() + "/" + id.name.value_or("")) std::abort();
    if (id.to_string().size() > text.size() + 1) std::abort();
  } catch (const qorv_core::ValueErrorKind&) {
  }
  return 0;
}
