#include "qorv_zavodizod/prompt_formatter/llama_prompt_formatter.hpp"

namespace qorv_zavodizod::prompt_formatter {

LlamaPromptFormatter::LlamaPromptFormatter(const std::string& model_name, std::string content_separator)
    : HuggingFacePromptFormatter("meta-llama/" + model_name, std::move(content_separator)) {}

}  // namespace qorv_zavodizod::prompt_formatter
