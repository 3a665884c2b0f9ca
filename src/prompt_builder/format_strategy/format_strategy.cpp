/*
 * Merges default values with the caller's, hands the result to a rendering hook together with the
 * template text, and wraps the rendered text as message content. The rendering and key extraction
 * hooks throw here, so a usable strategy has to override both.
 */
#include "qorv_zavodizod/prompt_builder/format_strategy/format_strategy.hpp"

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::prompt_builder::format_strategy {

BasePromptFormattingStrategy::BasePromptFormattingStrategy(std::optional<KeyDefaults> key_defaults)
    : key_defaults(key_defaults ? std::move(*key_defaults) : KeyDefaults{}) {}

std::vector<schema::MessageContent> BasePromptFormattingStrategy::format(
    const std::string& template_text, const std::optional<utils::AnyMap>& variables_map,
    const std::optional<std::vector<schema::MessageContent>>& extra_contents) const {
  utils::AnyMap merged;
  // Defaults are set before the caller's values, so for a name given in both places the caller's
  // value is the one set last.
  for (const auto& [name, value] : key_defaults) merged.set(name, value);
  if (variables_map)
    for (const auto& [name, value] : *variables_map) merged.set(name, value);

  std::vector<schema::MessageContent> result;
  // The rendered text comes first; extra contents follow it in their given order.
  result.emplace_back(_render_template(template_text, merged));
  if (extra_contents) result.insert(result.end(), extra_contents->begin(), extra_contents->end());
  return result;
}

std::string BasePromptFormattingStrategy::_render_template(const std::string&, const utils::AnyMap&) const {
  throw exceptions::ZavodizodNotImplementedError();
}

std::set<std::string> BasePromptFormattingStrategy::extract_keys(const std::optional<std::string>&) const {
  throw exceptions::ZavodizodNotImplementedError();
}

}  // namespace qorv_zavodizod::prompt_builder::format_strategy
