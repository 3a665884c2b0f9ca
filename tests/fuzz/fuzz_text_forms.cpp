// Text forms and URL admission on arbitrary bytes: no crash, and escaped output is always valid
// UTF-8 (ASCII only where escaping asks for it); parsed JSON survives json_dumps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>

#include <boost/json.hpp>

#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"

namespace {

// Relies on decode_next moving pos forward. A result from 0xDC80 to 0xDCFF is taken as a byte that
// did not decode, the way Python's surrogateescape marks one, so byte 0xFF would show as 0xDCFF.
bool valid_utf8(const std::string& s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t cp = qorv_core::pyrepr::decode_next(s, pos);
    if (cp >= 0xDC80 && cp <= 0xDCFF) return false;
  }
  return true;
}

// The cast matters where char is signed: byte 0xC3 would otherwise compare as -61 and pass for
// ASCII.
bool ascii(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Non-finite numbers come out as NaN / Infinity, which strict JSON cannot read back.
bool all_finite(const boost::json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const auto& item : v.get_array())
      if (!all_finite(item)) return false;
  }
  if (v.is_object()) {
    for (const auto& e : v.get_object())
      if (!all_finite(e.value())) return false;
  }
  return true;
}

// Unlike assert, this still checks in builds that define NDEBUG.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  require(valid_utf8(qorv_core::pyrepr::quote(text)));
  require(ascii(qorv_core::pyrepr::bytes_repr(text)));

  const boost::json::value str = boost::json::string(text);
  require(ascii(qorv_core::json_dumps(str)));
  // The default options had to give pure ASCII above. Without escaping, the output must still be
  // valid UTF-8 even when the input text is not.
  qorv_core::JsonDumpsOptions raw;
  raw.ensure_ascii = false;
  require(valid_utf8(qorv_core::json_dumps(str, raw)));
  require(valid_utf8(qorv_core::get_value_repr(str)));
  (void)qorv_core::is_valid_url(text);

  // The first eight bytes become a double as they are, which also reaches NaN and the infinities;
  // memcpy avoids an unaligned read.
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    const std::string f = qorv_core::pyrepr::float_repr(d);
    // The text must read back as the same number. NaN is left out because it never equals itself,
    // and == does not tell -0.0 from 0.0.
    if (std::isfinite(d)) require(std::strtod(f.c_str(), nullptr) == d);
  }

  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  if (!ec) {
    (void)qorv_core::pyrepr::repr(parsed);
    qorv_core::JsonDumpsOptions indented;
    indented.indent = 2;
    indented.sort_keys = true;
    const std::string dumped = qorv_core::json_dumps(parsed, indented);
    if (all_finite(parsed)) {
      boost::json::parse(dumped, ec);
      // The dump has to parse again; whether it holds an equal value is not compared.
      require(!ec);
    }
  }
  return 0;
}
