// Helpers the provider batch namespaces share: the "present" test of provider values and the
// reading of JSON Lines result files.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::lm_invoker::operations::batch_lines {

// Present: exists and is not null, false, zero, an empty text, an empty list or an empty map.
inline bool is_present(const boost::json::value* v) {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return v->get_bool();
    case boost::json::kind::int64:
      return v->get_int64() != 0;
    case boost::json::kind::uint64:
      return v->get_uint64() != 0;
    case boost::json::kind::double_:
      return v->get_double() != 0.0;
    case boost::json::kind::string:
      return !v->get_string().empty();
    case boost::json::kind::array:
      return !v->get_array().empty();
    case boost::json::kind::object:
      return !v->get_object().empty();
  }
  return false;
}

// Calls `each(line_number, object)` for every line of `text` that holds more than whitespace
// (lines split at "\n"; a "\r" before it is whitespace). A line that is not a JSON object throws
// ProtocolError naming `what` and its 1-based line number, so no line is dropped unnoticed.
template <class F>
void for_each_object_line(std::string_view text, std::string_view what, F&& each) {
  std::size_t number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    ++number;
    start = end + 1;
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) {
      if (end == text.size()) break;
      continue;
    }
    boost::system::error_code ec;
    boost::json::value parsed = qorv_core::parse_json(line, ec);
    if (ec || !parsed.is_object())
      throw qorv_core::net::ProtocolError("Line " + std::to_string(number) + " of " + std::string(what) +
                                          (ec ? " is not valid JSON." : " is not a JSON object."));
    each(number, parsed.get_object());
    if (end == text.size()) break;
  }
}

}  // namespace qorv_zavodizod::lm_invoker::operations::batch_lines
