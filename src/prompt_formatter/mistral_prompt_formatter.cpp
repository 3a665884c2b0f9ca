#include "qorv_zavodizod/prompt_formatter/mistral_prompt_formatter.hpp"

namespace qorv_zavodizod::prompt_formatter {

MistralPromptFormatter::MistralPromptFormatter(const std::string& model_name, std::string content_separator)
    : HuggingFacePromptFormatter("mistralai/" + model_name, std::move(content_separator)) {}

}  // namespace qorv_zavodizod::prompt_formatter
