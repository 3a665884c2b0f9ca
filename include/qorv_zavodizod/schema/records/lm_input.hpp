// The three forms of language-model input and their reading as a conversation.
// The light form of schema/lm_input.hpp (which also brings message.hpp).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "qorv_zavodizod/schema/records/message.hpp"

namespace qorv_zavodizod::schema {

// A conversation, a list of contents for one user message, or one text.
using LMInput = std::variant<std::vector<Message>, std::vector<MessageContent>, std::string>;

// A list of messages is the conversation itself (the empty list included); contents and texts
// become one user message.
std::vector<Message> to_messages(LMInput input);

}  // namespace qorv_zavodizod::schema
