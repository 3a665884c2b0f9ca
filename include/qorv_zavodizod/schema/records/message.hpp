// One turn of a conversation with a language model.
// The light form of schema/message.hpp (which also brings type_alias.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/records/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

struct Message {
  MessageRole role;
  std::vector<MessageContent> contents;
  utils::AnyMap metadata;

  static Message system(MessageContent contents, std::optional<utils::AnyMap> metadata = std::nullopt);
  static Message system(std::vector<MessageContent> contents, std::optional<utils::AnyMap> metadata = std::nullopt);
  static Message user(MessageContent contents, std::optional<utils::AnyMap> metadata = std::nullopt);
  static Message user(std::vector<MessageContent> contents, std::optional<utils::AnyMap> metadata = std::nullopt);
  static Message assistant(MessageContent contents, std::optional<utils::AnyMap> metadata = std::nullopt);
  static Message assistant(std::vector<MessageContent> contents,
                           std::optional<utils::AnyMap> metadata = std::nullopt);

  // Reads "role" (member text), "contents" (a list of texts and object leaves of the content
  // kinds) and "metadata"; unknown keys are dropped.
  static Message model_validate(const utils::AnyMap& data);

  // Message(role=<MessageRole.USER: 'user'>, contents=['Hi'], metadata={})
  std::string repr() const;
  // role=<MessageRole.USER: 'user'> contents=['Hi'] metadata={}
  std::string str() const;

  // Attachments compare by their fields.
  friend bool operator==(const Message& a, const Message& b);

  static Message _create_message(MessageRole role, std::vector<MessageContent> contents,
                                 std::optional<utils::AnyMap> metadata);
};

// Debug text form of one content item.
std::string content_repr(const MessageContent& content);
// Equality of two content items; attachments compare by their fields.
bool content_equal(const MessageContent& a, const MessageContent& b);
// A content item from a text or an object leaf of a content kind; throws qorv_core::ValueError.
MessageContent content_from_value(const utils::Value& value);

}  // namespace qorv_zavodizod::schema
