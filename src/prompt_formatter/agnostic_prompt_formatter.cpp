/*
 * Joins the texts of a prompt's messages with a separator and leaves their roles out. With "|" as
 * separator, "a" and "b" give "a|b"; an empty prompt gives an empty text.
 */
#include "qorv_zavodizod/prompt_formatter/agnostic_prompt_formatter.hpp"

namespace qorv_zavodizod::prompt_formatter {

AgnosticPromptFormatter::AgnosticPromptFormatter(std::string message_separator, std::string content_separator)
    : BasePromptFormatter(std::move(content_separator)), message_separator(std::move(message_separator)) {}

std::string AgnosticPromptFormatter::_format(const std::vector<RoleText>& prompt) const {
  std::string out;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (i > 0) out += message_separator;
    out += prompt[i].second;
  }
  return out;
}

}  // namespace qorv_zavodizod::prompt_formatter
