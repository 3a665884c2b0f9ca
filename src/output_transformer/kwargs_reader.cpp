/*
 * Checks keyword maps on behalf of transformer factories and splits a transformer configuration
 * into its type and remaining keywords. KwArgsReader rejects unknown keys when constructed, then
 * hands out values by key, with the class name worded into each TypeError. The split runs earlier,
 * so the "type" key is gone by the time a factory checks its keywords.
 */
#include "output_transformer/kwargs_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::transformer_detail {

// Keeps a reference to the map, not a copy, so the map must outlive the reader and whatever
// required() or optional() returned.
KwArgsReader::KwArgsReader(std::string_view class_name, const utils::AnyMap& kwargs,
                           std::initializer_list<std::string_view> accepted)
    : class_name_(class_name), kwargs_(kwargs) {
  for (const auto& [key, value] : kwargs)
    if (std::find(accepted.begin(), accepted.end(), key) == accepted.end())
      throw qorv_core::TypeError(
          fmt::format("{}() got an unexpected keyword argument {}", class_name_, qorv_core::pyrepr::quote(key)));
}

const utils::Value& KwArgsReader::required(std::string_view key) const {
  if (const auto* value = kwargs_.find(key)) return *value;
  throw qorv_core::TypeError(fmt::format("{}() missing 1 required keyword argument: {}", class_name_,
                                         qorv_core::pyrepr::quote(key)));
}

std::shared_ptr<qorv_core::EventEmitter> KwArgsReader::event_emitter(std::string_view key) const {
  const auto* value = kwargs_.find(key);
  // An absent key and an explicit null both mean no emitter.
  if (value == nullptr || value->is_null()) return nullptr;
  if (auto emitter = value->get_object<qorv_core::EventEmitter>()) return emitter;
  // The object may be held under either type, so each is tried in turn; both convert to the
  // returned pointer.
  if (auto emitter = value->get_object<qorv_core::ChannelEventEmitter>()) return emitter;
  type_error(key, "an EventEmitter or None");
}

void KwArgsReader::type_error(std::string_view key, std::string_view expected) const {
  // The key may be absent here, so the lookup is tested before kind_name() is called.
  throw qorv_core::TypeError(fmt::format("{}() argument {} must be {}, not {}", class_name_,
                                         qorv_core::pyrepr::quote(key), expected,
                                         kwargs_.find(key) ? kwargs_.find(key)->kind_name() : "missing"));
}

std::pair<std::string, utils::AnyMap> split_transformer_config(
    const std::variant<std::string, utils::AnyMap>& config, std::string_view side, std::string_view type_name) {
  utils::AnyMap kwargs;
  if (const auto* text = std::get_if<std::string>(&config)) {
    // A bare type text becomes a map with only "type", so both forms share the checks below.
    kwargs.set("type", *text);
  } else {
    kwargs = std::get<utils::AnyMap>(config);
  }
  const utils::Value* type_value = kwargs.find("type");
  if (type_value == nullptr)
    throw exceptions::ZavodizodValueError(
        fmt::format("Missing the {} key in the {} transformer configuration. Add the 'type' key and retry.",
                    qorv_core::pyrepr::quote("type"), side));
  if (!type_value->is_string())
    throw qorv_core::ValueError(fmt::format("{} is not a valid {}", type_value->repr(), type_name));
  // The text must be copied out before the erase, because type_value points into the map.
  std::string type = type_value->as_string();
  kwargs.erase("type");
  return {std::move(type), std::move(kwargs)};
}

}  // namespace qorv_zavodizod::transformer_detail
