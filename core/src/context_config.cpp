#include "qorv_core/context_config.hpp"

#include <algorithm>
#include <string_view>

#include "qorv_core/json_dumps.hpp"

namespace qorv_core {

namespace {

std::string text_of(const boost::json::object& selection, std::string_view key) {
  const auto* v = selection.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(v->get_string());
  return json_dumps(*v);
}

}  // namespace

std::optional<std::string> ContextConfig::render(const boost::json::object& selection) const {
  if (fields.empty()) return std::nullopt;
  if (template_.empty()) return std::string();

  boost::json::object narrowed = selection;
  if (auto* meta = narrowed.if_contains("metadata"); meta != nullptr && meta->is_object() && metadata_keys) {
    boost::json::object kept;
    for (const auto& [key, value] : meta->get_object())
      if (std::find(metadata_keys->begin(), metadata_keys->end(), std::string_view(key)) != metadata_keys->end())
        kept[key] = value;
    *meta = std::move(kept);
  }

  // Values are computed before substitution so placeholder text inside values is never expanded.
  const std::pair<std::string_view, std::string> values[] = {
      {"{context_json}", json_dumps(narrowed)},
      {"{filename}", text_of(narrowed, "filename")},
      {"{mime_type}", text_of(narrowed, "mime_type")},
      {"{url}", text_of(narrowed, "url")},
      {"{metadata_json}", json_dumps(narrowed.contains("metadata") ? narrowed.at("metadata") : boost::json::object{})},
  };
  std::string out;
  for (std::size_t i = 0; i < template_.size();) {
    bool matched = false;
    for (const auto& [placeholder, value] : values) {
      if (std::string_view(template_).substr(i, placeholder.size()) == placeholder) {
        out += value;
        i += placeholder.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += template_[i++];
  }
  return out;
}

}  // namespace qorv_core
