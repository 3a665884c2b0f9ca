// Output transformers named by configuration: a type plus keyword arguments.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_zavodizod/output_transformer/output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_fwd.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::output_transformer {

// Defines valid keys in output transformer config.
struct Key {
  static constexpr std::string_view EVENT_TYPES = "event_types";
  static constexpr std::string_view MODE = "mode";
  static constexpr std::string_view OUTPUT_TYPES = "output_types";
  static constexpr std::string_view TYPE = "type";
};

// Builds a transformer from keyword arguments; refuses an unknown or missing keyword (or a value of
// the wrong kind) with qorv_core::TypeError, and a value the constructor rejects with its own error.
using OutputTransformerFactory = std::function<std::shared_ptr<BaseOutputTransformer>(const utils::AnyMap& kwargs)>;
using OutputTransformerTypeMap = std::vector<std::pair<schema::OutputTransformerType, OutputTransformerFactory>>;

// Type-to-constructor table, in the enumeration's order. Keyword arguments per type:
//   event_filter: event_types (list of texts, required)
//   identity, json, think_tag: event_emitter (object leaf of an EventEmitter or None, optional)
//   validation: output_types (list of texts or an object leaf of std::set<std::string>, required),
//               mode (text or ValidationOutputMode, optional, default "all")
const OutputTransformerTypeMap& OUTPUT_TRANSFORMER_TYPE_MAP();

// A type given as a member or as a plain text; messages quote the two differently.
using OutputTransformerTypeArg = std::variant<schema::OutputTransformerType, std::string>;

// Defines the output transformer config schema.
struct OutputTransformerConfig {
  schema::OutputTransformerType type;
  utils::AnyMap kwargs{};

  static OutputTransformerConfig identity();
  static OutputTransformerConfig event_filter(std::vector<std::string> event_types);
  static OutputTransformerConfig json();
  static OutputTransformerConfig think_tag();
  static OutputTransformerConfig validation(std::set<std::string> output_types,
                                            schema::ValidationOutputMode mode = schema::ValidationOutputMode::ALL);

  // A record as it is; a type text; or a flat map whose "type" names the type and whose other
  // entries are the keyword arguments. Throws ZavodizodValueError for a map without "type" and
  // qorv_core::ValueError for a text that names no type. The given map is not changed.
  static OutputTransformerConfig from_config(const std::variant<std::string, utils::AnyMap, OutputTransformerConfig>& config);
  static OutputTransformerConfig from_config(schema::OutputTransformerType type);

  // A new transformer of this type built from kwargs; construction errors pass unchanged.
  std::shared_ptr<BaseOutputTransformer> build() const;

  friend bool operator==(const OutputTransformerConfig& a, const OutputTransformerConfig& b) = default;
};

namespace detail {
// "Invalid output transformer type: <quoted>. Valid options: {...}. Use one of the valid options and retry."
std::string invalid_output_transformer_type_message(const OutputTransformerTypeArg& type);
std::string quoted_type(const OutputTransformerTypeArg& type);
// The table's factory for the type, or null.
const OutputTransformerFactory* find_output_transformer_factory(const OutputTransformerTypeArg& type);
}  // namespace detail

}  // namespace qorv_zavodizod::output_transformer
