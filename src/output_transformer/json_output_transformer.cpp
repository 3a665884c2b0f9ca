#include "qorv_zavodizod/output_transformer/json_output_transformer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "qorv_zavodizod/utils/value.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::output_transformer {
namespace {

// Non-finite numbers travel through the parser as strings holding this marker (an escaped NUL
// cannot come from a bare token) and are turned back into doubles afterwards.
constexpr std::string_view MARK = "\\u0000qorv-nonfinite:";
constexpr std::string_view DECODED_MARK{"\0qorv-nonfinite:", 16};

// Rewrites bare NaN, Infinity and -Infinity outside strings into marked strings; counts them.
std::string mark_non_finite(std::string_view text, std::size_t& marked) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      continue;
    }
    bool replaced = false;
    for (std::string_view word : {std::string_view("NaN"), std::string_view("-Infinity"), std::string_view("Infinity")}) {
      if (text.substr(i, word.size()) == word) {
        out += '"';
        out += MARK;
        out += word;
        out += '"';
        i += word.size() - 1;
        replaced = true;
        ++marked;
        break;
      }
    }
    if (!replaced) out += c;
  }
  return out;
}

// Marked strings in the parsed value (keys included).
std::size_t count_marks(const boost::json::value& value) {
  if (const auto* s = value.if_string()) return std::string_view(*s).starts_with(DECODED_MARK) ? 1 : 0;
  std::size_t n = 0;
  if (const auto* arr = value.if_array()) {
    for (const auto& each : *arr) n += count_marks(each);
  } else if (const auto* obj = value.if_object()) {
    for (const auto& each : *obj) n += (std::string_view(each.key()).starts_with(DECODED_MARK) ? 1 : 0) + count_marks(each.value());
  }
  return n;
}

// Turns marked strings back into doubles; false when a marker sits where no number may (a key).
bool restore_non_finite(boost::json::value& value) {
  if (auto* s = value.if_string()) {
    const std::string_view text(*s);
    if (text.substr(0, DECODED_MARK.size()) != DECODED_MARK) return true;
    const auto word = text.substr(DECODED_MARK.size());
    if (word == "NaN") value = std::numeric_limits<double>::quiet_NaN();
    else if (word == "Infinity") value = std::numeric_limits<double>::infinity();
    else value = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (auto* arr = value.if_array()) {
    for (auto& each : *arr)
      if (!restore_non_finite(each)) return false;
    return true;
  }
  if (auto* obj = value.if_object()) {
    for (auto& each : *obj) {
      if (std::string_view(each.key()).substr(0, DECODED_MARK.size()) == DECODED_MARK) return false;
      if (!restore_non_finite(each.value())) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<boost::json::object> JSONOutputTransformer::parse_json_object(std::string_view text) {
  std::size_t marks = 0;
  const std::string marked = mark_non_finite(text, marks);
  boost::json::parse_options options;
  options.max_depth = MAX_JSON_DEPTH;
  boost::system::error_code ec;
  boost::json::value value = qorv_core::parse_json(marked, ec, {}, options);
  if (ec || !value.is_object()) return std::nullopt;
  // Without bare tokens every string is the text's own, even one spelling the marker.
  if (marks == 0) return std::move(value.as_object());
  // A string that spells the marker next to real tokens cannot be told apart from them.
  if (count_marks(value) != marks) return std::nullopt;
  if (!restore_non_finite(value)) return std::nullopt;
  return std::move(value.as_object());
}

std::vector<schema::LMOutputItem> JSONOutputTransformer::_transform_output_item(
    const schema::LMOutputItem& output_item) {
  if (output_item.type != schema::LMOutputType::TEXT.value()) return {output_item};
  const auto* text = std::get_if<std::string>(&output_item.output);
  if (!text) return {output_item};
  const auto start_idx = text->find('{');
  const auto end_idx = text->rfind('}');
  if (start_idx == std::string::npos || end_idx == std::string::npos || end_idx < start_idx) return {output_item};
  auto parsed = parse_json_object(std::string_view(*text).substr(start_idx, end_idx - start_idx + 1));
  if (!parsed) {
    logger()->warning("Failed to parse JSON string from LM output. Fallback to original output.");
    return {output_item};
  }
  return {schema::LMOutputItem{std::string(schema::LMOutputType::STRUCTURED.value()),
                               utils::AnyMap::from_json(*parsed)}};
}

}  // namespace qorv_zavodizod::output_transformer
