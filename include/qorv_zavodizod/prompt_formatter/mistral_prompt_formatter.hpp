// Chat-template formatter for models of the "mistralai/" organisation.
#pragma once

#include "qorv_zavodizod/prompt_formatter/huggingface_prompt_formatter.hpp"

namespace qorv_zavodizod::prompt_formatter {

class MistralPromptFormatter : public HuggingFacePromptFormatter {
 public:
  // Loads "mistralai/" + model_name; the name is not inspected.
  explicit MistralPromptFormatter(const std::string& model_name = "Mistral-7B-Instruct-v0.3",
                                  std::string content_separator = "\n");
};

}  // namespace qorv_zavodizod::prompt_formatter
