// The JSON output transformer never throws on model text: a text item comes back either as the
// same text or as one structured item; a parsed object survives serialising and parsing again,
// and its non-finite numbers come only from bare tokens.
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

std::size_t non_finite_count(const boost::json::value& value) {
  if (const auto* d = value.if_double()) return std::isfinite(*d) ? 0 : 1;
  std::size_t n = 0;
  if (const auto* arr = value.if_array()) {
    for (const auto& each : *arr) n += non_finite_count(each);
  } else if (const auto* obj = value.if_object()) {
    for (const auto& each : *obj) n += non_finite_count(each.value());
  }
  return n;
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (auto pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) ++n;
  return n;
}

// Equal, except that doubles may differ in their last bits: the JSON parser's number conversion is
// fast rather than correctly rounded, so a long literal and its shortest re-serialisation can land
// one unit apart.
bool same_value(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (const auto* arr = a.if_array()) {
    const auto& other = b.get_array();
    if (arr->size() != other.size()) return false;
    for (std::size_t i = 0; i < arr->size(); ++i)
      if (!same_value((*arr)[i], other[i])) return false;
    return true;
  }
  if (const auto* obj = a.if_object()) {
    const auto& other = b.get_object();
    if (obj->size() != other.size()) return false;
    auto it = other.begin();
    for (const auto& each : *obj) {
      if (each.key() != it->key() || !same_value(each.value(), it->value())) return false;
      ++it;
    }
    return true;
  }
  return a == b;
}

// A number literal too large for a double (an exponent, or more than 308 digits) parses to infinity.
bool may_overflow(std::string_view text) {
  std::size_t run = 0;
  for (const char ch : text) {
    if (ch == 'e' || ch == 'E') return true;
    run = (ch >= '0' && ch <= '9') ? run + 1 : 0;
    if (run > 308) return true;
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
    const std::size_t non_finite = non_finite_count(*parsed);
    // Non-finite numbers only come from bare tokens or overflowing literals, never from strings.
    if (non_finite > occurrences(text, "NaN") + occurrences(text, "Infinity") && !may_overflow(text)) std::abort();
    const auto again = JSONOutputTransformer::parse_json_object(boost::json::serialize(*parsed));
    if (!again) std::abort();
    if (non_finite == 0 && !same_value(*again, *parsed)) std::abort();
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
