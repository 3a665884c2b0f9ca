// The message texts alone, joined by a separator.
#pragma once

#include "qorv_zavodizod/prompt_formatter/prompt_formatter.hpp"

namespace qorv_zavodizod::prompt_formatter {

class AgnosticPromptFormatter : public BasePromptFormatter {
 public:
  explicit AgnosticPromptFormatter(std::string message_separator = "\n", std::string content_separator = "\n");

  std::string _format(const std::vector<RoleText>& prompt) const override;

  std::string message_separator;
};

}  // namespace qorv_zavodizod::prompt_formatter
