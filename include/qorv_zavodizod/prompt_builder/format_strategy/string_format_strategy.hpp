// Brace templates: placeholders are names between single braces, "{{" and "}}" are literal braces.
#pragma once

#include "qorv_zavodizod/prompt_builder/format_strategy/format_strategy.hpp"

namespace qorv_zavodizod::prompt_builder::format_strategy {

class StringFormatStrategy : public BasePromptFormattingStrategy {
 public:
  using BasePromptFormattingStrategy::BasePromptFormattingStrategy;

  // Fills exactly the template's keys, each from `variables_map` or else from the key defaults.
  // Any failure (a key without a value, a stray brace, a field the key scan did not find, a
  // positional or non-plain field) throws ZavodizodValueError with one fixed message.
  std::string _render_template(const std::string& template_text, const utils::AnyMap& variables_map) const override;
  // Texts found by KEY_EXTRACTOR_REGEX.
  std::set<std::string> extract_keys(const std::optional<std::string>& template_text) const override;
};

// Text a value takes in a rendered brace template: a string unchanged, anything else its repr.
std::string value_text(const utils::Value& value);

}  // namespace qorv_zavodizod::prompt_builder::format_strategy
