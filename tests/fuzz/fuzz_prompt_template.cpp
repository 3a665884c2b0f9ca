// Prompt templates from arbitrary bytes: the brace strategy renders every template whose keys
// all have values or fails with its one coded error; the Jinja strategy's pattern check, key
// listing and rendering fail only with coded errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/prompt_builder/format_strategy.hpp"

namespace fs = qorv_zavodizod::prompt_builder::format_strategy;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using qorv_zavodizod::utils::AnyMap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string tpl(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    static const fs::StringFormatStrategy brace;
    AnyMap values;
    for (const auto& key : brace.extract_keys(tpl)) values.set(key, "<" + key + ">");
    try {
      const std::string out = brace._render_template(tpl, values);
      // A template without braces renders unchanged.
      if (tpl.find_first_of("{}") == std::string::npos && out != tpl) std::abort();
    } catch (const ZavodizodValueError&) {
    }
  } else {
    static const fs::JinjaFormatStrategy jinja;
    try {
      const auto keys = jinja.extract_keys(tpl);
      AnyMap values;
      for (const auto& key : keys) values.set(key, 1);
      jinja._render_template(tpl, values);
    } catch (const ZavodizodValueError&) {
    }
  }
  return 0;
}
