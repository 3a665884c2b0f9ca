// JSON text as the dynamic language's standard json module writes it by default.
#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace qorv_core {

struct JsonDumpsOptions {
  // Absent: one line with ", " and ": " separators. Present: one item per line, indented by this
  // many spaces per level (0 or less: newlines only), items separated by "," and keys by ": ".
  std::optional<int> indent{};
  // Escape every non-ASCII character as \uXXXX (astral ones as a surrogate pair).
  bool ensure_ascii = true;
  // Write object members ordered by key (code point order) instead of insertion order.
  bool sort_keys = false;
};

// Doubles are written in the language's float form (1.0, 1e-05, 1e+16, 0.30000000000000004) and
// NaN / Infinity / -Infinity for non-finite values; integers exactly. Invalid UTF-8 bytes in
// strings come out as \udcXX escapes (see pyrepr::decode_next), even with ensure_ascii off, so the
// output is always valid UTF-8.
std::string json_dumps(const boost::json::value& value, const JsonDumpsOptions& options = {});

}  // namespace qorv_core
