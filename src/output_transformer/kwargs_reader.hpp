// Construction of transformers from a keyword map: unknown or missing keywords are refused with
// qorv_core::TypeError, the way a constructor refuses a wrong keyword argument.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::transformer_detail {

class KwArgsReader {
 public:
  // Throws TypeError when `kwargs` holds a key outside `accepted`.
  KwArgsReader(std::string_view class_name, const utils::AnyMap& kwargs, std::initializer_list<std::string_view> accepted);

  // The value, or null when absent.
  const utils::Value* optional(std::string_view key) const { return kwargs_.find(key); }
  // Throws TypeError when absent.
  const utils::Value& required(std::string_view key) const;

  // An emitter given as an object leaf of EventEmitter or ChannelEventEmitter, or none / absent.
  std::shared_ptr<qorv_core::EventEmitter> event_emitter(std::string_view key) const;

  [[noreturn]] void type_error(std::string_view key, std::string_view expected) const;

 private:
  std::string class_name_;
  const utils::AnyMap& kwargs_;
};

// A transformer configuration given as a type text or a map: the map with "type" taken out, and the type
// text. `side` ("input" or "output") and `type_name` (the enumeration's name) word the refusals.
std::pair<std::string, utils::AnyMap> split_transformer_config(
    const std::variant<std::string, utils::AnyMap>& config, std::string_view side, std::string_view type_name);

}  // namespace qorv_zavodizod::transformer_detail
