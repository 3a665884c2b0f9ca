/*
 * Formats a prompt with the chat template of a pretrained tokenizer. The constructor loads the
 * tokenizer and turns operating system errors into the library's own; formatting then passes the
 * roles and texts to it as a JSON conversation.
 */
#include "qorv_zavodizod/prompt_formatter/huggingface_prompt_formatter.hpp"

#include <system_error>

#include <boost/json.hpp>

#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::prompt_formatter {

namespace {

std::string load_error_message(std::string_view path) {
  std::string text(TOKENIZER_LOAD_ERROR_MESSAGE);
  constexpr std::string_view kPlaceholder = "{path}";
  // The search resumes behind the inserted path, so a path that itself contains "{path}" isn't
  // expanded again and the loop ends.
  for (std::size_t at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at + path.size()))
    text.replace(at, kPlaceholder.size(), path);
  return text;
}

// Covers errors marked with OSErrorKind as well as std::system_error, from which the
// std::filesystem errors derive.
bool is_os_error(const std::exception& e) {
  return dynamic_cast<const qorv_core::OSErrorKind*>(&e) != nullptr ||
         dynamic_cast<const std::system_error*>(&e) != nullptr;
}

}  // namespace

HuggingFacePromptFormatter::HuggingFacePromptFormatter(const std::string& model_name_or_path,
                                                       std::string content_separator)
    : BasePromptFormatter(std::move(content_separator)) {
  _load_tokenizer(model_name_or_path);
}

void HuggingFacePromptFormatter::_load_tokenizer(const std::string& path) {
  std::exception_ptr os_error;
  try {
    qorv_core::check_optional_packages(TOKENIZER_PACKAGE, std::nullopt, std::string(TOKENIZER_EXTRAS));
    tokenizer = ChatTokenizer::from_pretrained(path);
    return;
  } catch (const std::exception& e) {
    // Other errors, such as a malformed config, aren't about access to files and pass through
    // unchanged.
    if (!is_os_error(e)) throw;
    os_error = std::current_exception();
  }
  throw exceptions::ZavodizodOSError(load_error_message(path), exceptions::ErrorArgs{{}, os_error});
}

std::string HuggingFacePromptFormatter::_format(const std::vector<RoleText>& prompt) const {
  boost::json::array conversation;
  conversation.reserve(prompt.size());
  for (const auto& [role, text] : prompt)
    conversation.push_back(boost::json::object{{"role", role.value()}, {"content", text}});
  // The tokenizer is set by now, because the constructor throws when loading fails.
  return tokenizer->apply_chat_template(conversation);
}

}  // namespace qorv_zavodizod::prompt_formatter
