// Lenient JSON reader on arbitrary text: it must terminate, stay within its depth bound, and give
// well-formed JSON back exactly as the strict parser reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <boost/json/serialize.hpp>

#include "json_repair/repair.hpp"
#include "qorv_core/json_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qorv_zavodizod::json_repair::RepairOptions options;
  options.max_depth = 64;
  boost::json::value repaired;
  try {
    repaired = qorv_zavodizod::json_repair::repair_json(text, options);
  } catch (const qorv_zavodizod::json_repair::JsonRepairError&) {
    return 0;
  }
  boost::json::parse_options strict;
  strict.max_depth = 64;
  std::error_code ec;
  // The library's strict reader, whose numbers are exact (Boost's own parser reads "0e976" as NaN).
  boost::json::value parsed = qorv_core::parse_json(text, ec, {}, strict);
  if (!ec && boost::json::serialize(parsed) != boost::json::serialize(repaired)) std::abort();
  return 0;
}
