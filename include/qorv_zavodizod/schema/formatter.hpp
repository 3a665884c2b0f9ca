// Decorates the texts of a conversation history with per-role prefixes and suffixes.
#pragma once

#include <string>
#include <vector>

#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

struct HistoryFormatter {
  std::string prefix_user_message;
  std::string suffix_user_message;
  std::string prefix_assistant_message;
  std::string suffix_assistant_message;

  // Four optional text fields; unknown keys are dropped.
  static HistoryFormatter model_validate(const utils::AnyMap& data);

  // New user and assistant messages (texts wrapped, metadata dropped); other messages unchanged.
  std::vector<Message> format_history(const std::vector<Message>& history) const;
  Message _format_user_message(const std::vector<MessageContent>& contents) const;
  Message _format_assistant_message(const std::vector<MessageContent>& contents) const;

  friend bool operator==(const HistoryFormatter&, const HistoryFormatter&) = default;
};

}  // namespace qorv_zavodizod::schema
