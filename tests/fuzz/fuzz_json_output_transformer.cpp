// The JSON output transformer never throws on model text: a text item comes back either as the
// same text or as one structured item; a parsed object survives serialising and parsing again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/output_transformer/json_output_transformer.hpp"

namespace {

bool has_non_finite(const boost::json::value& value) {
  if (const auto* d = value.if_double()) return !std::isfinite(*d);
  if (const auto* arr = value.if_array()) {
    for (const auto& each : *arr)
      if (has_non_finite(each)) return true;
  }
  if (const auto* obj = value.if_object()) {
    for (const auto& each : *obj)
      if (has_non_finite(each.value())) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every unparsable input logs a warning; keep the console quiet.
  qorv_core::LoggerManager::set_level(qorv_core::LogLevel::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qorv_zavodizod::output_transformer::JSONOutputTransformer;
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const auto parsed = JSONOutputTransformer::parse_json_object(text)) {
    const auto again = JSONOutputTransformer::parse_json_object(boost::json::serialize(*parsed));
    if (!again) std::abort();
    if (!has_non_finite(*parsed) && *again != *parsed) std::abort();
  }

  qorv_zavodizod::schema::LMOutput output;
  output.add_text(text);
  JSONOutputTransformer transformer;
  transformer.transform(output);
  if (output.outputs.size() != 1) std::abort();
  const auto& item = output.outputs.front();
  if (item.type == "text") {
    if (std::get<std::string>(item.output) != text) std::abort();
  } else if (item.type != "structured") {
    std::abort();
  }
  return 0;
}
