#include "qorv_zavodizod/prompt_formatter/prompt_formatter.hpp"

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::prompt_formatter {

BasePromptFormatter::BasePromptFormatter(std::string content_separator)
    : content_separator(std::move(content_separator)) {}

std::string BasePromptFormatter::format(const std::vector<schema::Message>& messages) const {
  std::vector<RoleText> pairs;
  pairs.reserve(messages.size());
  for (const auto& m : messages) pairs.emplace_back(m.role, _format_content(m.contents));
  return _format(pairs);
}

std::string BasePromptFormatter::_format(const std::vector<RoleText>&) const {
  throw exceptions::ZavodizodNotImplementedError();
}

std::string BasePromptFormatter::_format_content(const std::vector<schema::MessageContent>& content) const {
  std::string text;
  bool first = true;
  for (const auto& item : content) {
    const auto* s = std::get_if<std::string>(&item);
    if (s == nullptr) continue;
    if (!first) text += content_separator;
    text += *s;
    first = false;
  }
  return text;
}

}  // namespace qorv_zavodizod::prompt_formatter
