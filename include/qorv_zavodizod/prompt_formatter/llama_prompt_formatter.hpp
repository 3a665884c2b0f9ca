// Chat-template formatter for models of the "meta-llama/" organisation.
#pragma once

#include "qorv_zavodizod/prompt_formatter/huggingface_prompt_formatter.hpp"

namespace qorv_zavodizod::prompt_formatter {

class LlamaPromptFormatter : public HuggingFacePromptFormatter {
 public:
  // Loads "meta-llama/" + model_name; the name is not inspected.
  explicit LlamaPromptFormatter(const std::string& model_name = "Meta-Llama-3.1-8B-Instruct",
                                std::string content_separator = "\n");
};

}  // namespace qorv_zavodizod::prompt_formatter
