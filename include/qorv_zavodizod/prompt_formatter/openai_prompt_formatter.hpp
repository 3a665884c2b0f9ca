// One "Role: text" line per message.
#pragma once

#include "qorv_zavodizod/prompt_formatter/prompt_formatter.hpp"

namespace qorv_zavodizod::prompt_formatter {

class OpenAIPromptFormatter : public BasePromptFormatter {
 public:
  using BasePromptFormatter::BasePromptFormatter;

  std::string _format(const std::vector<RoleText>& prompt) const override;
};

}  // namespace qorv_zavodizod::prompt_formatter
