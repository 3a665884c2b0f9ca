// Input transformers named by configuration: a type plus keyword arguments.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_zavodizod/input_transformer/input_transformer.hpp"
#include "qorv_zavodizod/input_transformer/input_transformer_fwd.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::input_transformer {

// Defines valid keys in input transformer config.
struct Key {
  static constexpr std::string_view TYPE = "type";
};

// Builds a transformer from keyword arguments; neither type takes any, so a keyword is refused
// with qorv_core::TypeError.
using InputTransformerFactory = std::function<std::shared_ptr<BaseInputTransformer>(const utils::AnyMap& kwargs)>;
using InputTransformerTypeMap = std::vector<std::pair<schema::InputTransformerType, InputTransformerFactory>>;

// Type-to-constructor table, in the enumeration's order.
const InputTransformerTypeMap& INPUT_TRANSFORMER_TYPE_MAP();

// A type given as a member or as a plain text; messages quote the two differently.
using InputTransformerTypeArg = std::variant<schema::InputTransformerType, std::string>;

// Defines the input transformer config schema.
struct InputTransformerConfig {
  schema::InputTransformerType type;
  utils::AnyMap kwargs{};

  static InputTransformerConfig identity();
  static InputTransformerConfig filter_empty();

  // A record as it is; a type text; or a flat map whose "type" names the type and whose other
  // entries are the keyword arguments. Throws ZavodizodValueError for a map without "type" and
  // qorv_core::ValueError for a text that names no type. The given map is not changed.
  static InputTransformerConfig from_config(const std::variant<std::string, utils::AnyMap, InputTransformerConfig>& config);
  static InputTransformerConfig from_config(schema::InputTransformerType type);

  // A new transformer of this type built from kwargs; construction errors pass unchanged.
  std::shared_ptr<BaseInputTransformer> build() const;

  friend bool operator==(const InputTransformerConfig& a, const InputTransformerConfig& b) = default;
};

namespace detail {
// "Invalid input transformer type: <quoted>. Valid options: {...}. Use one of the valid options and retry."
std::string invalid_input_transformer_type_message(const InputTransformerTypeArg& type);
const InputTransformerFactory* find_input_transformer_factory(const InputTransformerTypeArg& type);
}  // namespace detail

}  // namespace qorv_zavodizod::input_transformer
