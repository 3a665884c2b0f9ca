// Base of the prompt formatters: reduces each message to its role and its joined text items,
// and leaves the shape of the final prompt string to the concrete formatter.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qorv_zavodizod/schema/message.hpp"

namespace qorv_zavodizod::prompt_formatter {

// A message's role and its text.
using RoleText = std::pair<schema::MessageRole, std::string>;

class BasePromptFormatter {
 public:
  explicit BasePromptFormatter(std::string content_separator = "\n");
  virtual ~BasePromptFormatter() = default;

  // One (role, text) pair per message, in order, handed to _format.
  std::string format(const std::vector<schema::Message>& messages) const;

  // The base body throws ZavodizodNotImplementedError.
  virtual std::string _format(const std::vector<RoleText>& messages) const = 0;

  // The text items joined with content_separator; other items are skipped.
  std::string _format_content(const std::vector<schema::MessageContent>& content) const;

  std::string content_separator;
};

}  // namespace qorv_zavodizod::prompt_formatter
