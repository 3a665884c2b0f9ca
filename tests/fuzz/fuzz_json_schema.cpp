// Compiles arbitrary schemas and validates arbitrary instances. Input: schema JSON, a NUL byte,
// instance JSON. Compilation may refuse the schema; nothing else may fail, and the full and the
// short-circuit validation must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <boost/json/parse.hpp>

#include "json_schema/validator.hpp"

namespace js = qorv_zavodizod::json_schema;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\0');
  std::string_view schema_text = text.substr(0, split);
  std::string_view instance_text = split == std::string_view::npos ? std::string_view("null") : text.substr(split + 1);
  std::error_code ec;
  boost::json::value schema = boost::json::parse(schema_text, ec);
  if (ec) return 0;
  boost::json::value instance = boost::json::parse(instance_text, ec);
  if (ec) instance = nullptr;
  js::CompileOptions options;
  options.max_depth = 64;
  try {
    js::Validator validator = js::Validator::compile(schema, options);
    bool full = validator.validate(instance).valid();
    if (full != validator.is_valid(instance)) std::abort();
    (void)validator.validate(schema);
  } catch (const js::SchemaError&) {
  }
  (void)js::check_schema(schema);
  return 0;
}
