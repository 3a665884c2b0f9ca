// Prompts rendered through the chat template of a model's tokenizer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qorv_zavodizod/prompt_formatter/chat_tokenizer.hpp"
#include "qorv_zavodizod/prompt_formatter/prompt_formatter.hpp"

namespace qorv_zavodizod::prompt_formatter {

// Load failure text; "{path}" stands for the model name or path.
inline constexpr std::string_view TOKENIZER_LOAD_ERROR_MESSAGE =
    "Failed to load tokenizer because either the provided model name or path is incorrect\n"
    "or you have no access to the model's repository. Please make sure that:\n"
    "1. The model name or path is either a valid model name or a local folder.\n"
    "2. You have access to the model's repository (https://huggingface.co/{path}) (Only for gated models).\n"
    "3. You have logged in to HuggingFace in your system. This can be done as follows:\n"
    "   3.1. Install the HuggingFace Hub client: ```pip install -U huggingface_hub```\n"
    "   3.2. Login to HuggingFace: ```huggingface-cli login```\n"
    "   3.3. Enter your HuggingFace token.";

// Optional package that brings the tokenizer layer, and the feature that enables it.
inline constexpr std::string_view TOKENIZER_PACKAGE = "transformers";
inline constexpr std::string_view TOKENIZER_EXTRAS = "huggingface";

class HuggingFacePromptFormatter : public BasePromptFormatter {
 public:
  // Throws the optional-package error when the tokenizer layer is not built in, and
  // ZavodizodOSError (cause: the load failure) when the name or folder cannot be loaded.
  explicit HuggingFacePromptFormatter(const std::string& model_name_or_path, std::string content_separator = "\n");

  // Renders the tokenizer's chat template over role/content maps; failures pass unchanged.
  std::string _format(const std::vector<RoleText>& prompt) const override;
  void _load_tokenizer(const std::string& path);

  std::shared_ptr<const ChatTokenizer> tokenizer;
};

}  // namespace qorv_zavodizod::prompt_formatter
