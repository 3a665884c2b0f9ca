// Base of the prompt template strategies: lays the given values over the key defaults, renders
// the template and appends the extra contents.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::prompt_builder::format_strategy {

// Default value per placeholder name.
using KeyDefaults = std::map<std::string, std::string>;

class BasePromptFormattingStrategy {
 public:
  // Absent and empty defaults are the same.
  explicit BasePromptFormattingStrategy(std::optional<KeyDefaults> key_defaults = std::nullopt);
  virtual ~BasePromptFormattingStrategy() = default;

  // The rendered text, then the extra contents in their order. Values win over key defaults;
  // rendering errors pass unchanged.
  std::vector<schema::MessageContent> format(
      const std::string& template_text, const std::optional<utils::AnyMap>& variables_map = std::nullopt,
      const std::optional<std::vector<schema::MessageContent>>& extra_contents = std::nullopt) const;

  // Renders the template with the merged values. The base body throws ZavodizodNotImplementedError.
  virtual std::string _render_template(const std::string& template_text, const utils::AnyMap& variables) const = 0;
  // Names the template needs a value for; empty for an absent or empty template. The base body
  // throws ZavodizodNotImplementedError.
  virtual std::set<std::string> extract_keys(const std::optional<std::string>& template_text) const = 0;

  const KeyDefaults key_defaults;
};

}  // namespace qorv_zavodizod::prompt_builder::format_strategy
