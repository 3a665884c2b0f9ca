/*
 * Builds, validates, compares and prints messages made of a role, a list of variant contents and a
 * metadata map. The role factories go through `_create_message`, while `model_validate` reads a
 * map and converts its contents one by one with `content_from_value`. `to_messages` turns a text
 * or a list of contents into a user message, and passes a list of messages through.
 * HistoryFormatter then works on such a list and returns a new one in which user and assistant
 * texts are wrapped in a prefix and suffix.
 */
#include "qorv_zavodizod/schema/message.hpp"

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/schema/formatter.hpp"
#include "qorv_zavodizod/schema/lm_input.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "schema/record_text.hpp"

namespace qorv_zavodizod::schema {
namespace {

namespace py = qorv_core::pyrepr;
namespace conv = utils::conv;
using utils::AnyMap;
using utils::Value;

// Supplies the fields for both `repr` and `str`, so the two forms differ in layout but not in the
// fields they show.
detail::FieldReprs message_fields(const Message& m) {
  std::vector<std::string> items;
  for (const auto& c : m.contents) items.push_back(content_repr(c));
  return {{"role", m.role.repr()}, {"contents", py::list_repr(items)}, {"metadata", m.metadata.repr()}};
}

}  // namespace

std::string content_repr(const MessageContent& content) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::string>)
          return py::quote(c);
        else if constexpr (std::is_same_v<T, AttachmentPtr>)
          return detail::attachment_repr(c);
        else
          return c.repr();
      },
      content);
}

// The index check guards the `std::get` below, which throws on a different alternative.
// Attachments go to their own comparison because the variant would compare just the pointers.
bool content_equal(const MessageContent& a, const MessageContent& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<AttachmentPtr>(&a)) return detail::attachment_equal(*x, std::get<AttachmentPtr>(b));
  return a == b;
}

// Accepts a narrower set than `output_data_from_value`: there is no general map or record case,
// but tool results are allowed. A value that matches nothing is printed in full in the error.
MessageContent content_from_value(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (auto a = attachment_from_value(v)) return a;
  if (auto p = v.get_object<ToolCall>()) return *p;
  if (auto p = v.get_object<ToolResult>()) return *p;
  if (auto p = v.get_object<Thinking>()) return *p;
  throw qorv_core::ValueError("Input should be a text, Attachment, ToolCall, ToolResult or Thinking, got " +
                              v.repr());
}

// Missing metadata becomes an empty map, so a message does not record whether the caller passed
// none or an empty one.
Message Message::_create_message(MessageRole role, std::vector<MessageContent> contents,
                                 std::optional<AnyMap> metadata) {
  return Message{role, std::move(contents), metadata ? std::move(*metadata) : AnyMap{}};
}

// The braces make a list of one out of the single content, so both overloads store the same shape.
Message Message::system(MessageContent contents, std::optional<AnyMap> metadata) {
  return _create_message(MessageRole::SYSTEM, {std::move(contents)}, std::move(metadata));
}
Message Message::system(std::vector<MessageContent> contents, std::optional<AnyMap> metadata) {
  return _create_message(MessageRole::SYSTEM, std::move(contents), std::move(metadata));
}
Message Message::user(MessageContent contents, std::optional<AnyMap> metadata) {
  return _create_message(MessageRole::USER, {std::move(contents)}, std::move(metadata));
}
Message Message::user(std::vector<MessageContent> contents, std::optional<AnyMap> metadata) {
  return _create_message(MessageRole::USER, std::move(contents), std::move(metadata));
}
Message Message::assistant(MessageContent contents, std::optional<AnyMap> metadata) {
  return _create_message(MessageRole::ASSISTANT, {std::move(contents)}, std::move(metadata));
}
Message Message::assistant(std::vector<MessageContent> contents, std::optional<AnyMap> metadata) {
  return _create_message(MessageRole::ASSISTANT, std::move(contents), std::move(metadata));
}

Message Message::model_validate(const AnyMap& data) {
  utils::RecordReader r("Message", data);
  // Held as an optional since there is no default role to start from; it stays empty until a valid
  // one has been read.
  std::optional<MessageRole> role;
  std::vector<MessageContent> contents;
  AnyMap metadata;
  if (const Value* v = r.raw("role")) {
    r.guard("role", [&] { role = conv::enumeration<MessageRole>(*v); });
  } else {
    r.add_error("role", "Field required");
  }
  // Just a missing key is an error here. An empty list is accepted and gives a message without
  // contents.
  if (const Value* v = r.raw("contents")) {
    r.guard("contents", [&] {
      for (const auto& item : conv::list(*v)) contents.push_back(content_from_value(item));
    });
  } else {
    r.add_error("contents", "Field required");
  }
  // Unlike role and contents, metadata is not marked as required, and it starts out as an empty
  // map.
  r.field("metadata", metadata, conv::map);
  // Must precede `*role`, which is empty after a failed read. It also keeps a half-filled
  // `contents` from being used, since the loop above stops at the first element that fails.
  r.finish();
  return Message{*role, std::move(contents), std::move(metadata)};
}

std::string Message::repr() const { return detail::record_repr("Message", message_fields(*this)); }
std::string Message::str() const { return detail::record_str(message_fields(*this)); }

// The sizes are compared before the loop, which indexes `b.contents` with the positions of
// `a.contents`. Elements go through `content_equal` so that attachments are not compared by
// pointer.
bool operator==(const Message& a, const Message& b) {
  if (a.role != b.role || a.metadata != b.metadata || a.contents.size() != b.contents.size()) return false;
  for (std::size_t i = 0; i < a.contents.size(); ++i)
    if (!content_equal(a.contents[i], b.contents[i])) return false;
  return true;
}

// ---- LMInput ----

std::vector<Message> to_messages(LMInput input) {
  // `input` is a by-value parameter, so its lists and text can be moved out without touching the
  // caller's object.
  if (auto* messages = std::get_if<std::vector<Message>>(&input)) return std::move(*messages);
  if (auto* contents = std::get_if<std::vector<MessageContent>>(&input)) {
    // An empty list holds only messages: the empty conversation.
    if (contents->empty()) return {};
    // All contents share one user message: a text and an attachment give one message with two
    // contents, not two messages.
    return {Message::user(std::move(*contents))};
  }
  // Relies on the text being the one form left; `std::get` would throw for another alternative.
  return {Message::user(MessageContent(std::move(std::get<std::string>(input))))};
}

// ---- HistoryFormatter ----

namespace {

// Wraps each text on its own, not the list as a whole. With prefix "<" and suffix ">", the
// contents "a", attachment, "b" become "<a>", attachment, "<b>". Contents that are not texts are
// copied as they are, and number and order stay the same.
std::vector<MessageContent> wrap_texts(const std::vector<MessageContent>& contents, const std::string& prefix,
                                       const std::string& suffix) {
  std::vector<MessageContent> out;
  out.reserve(contents.size());
  for (const auto& c : contents) {
    if (const auto* text = std::get_if<std::string>(&c))
      out.emplace_back(prefix + *text + suffix);
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

HistoryFormatter HistoryFormatter::model_validate(const AnyMap& data) {
  utils::RecordReader r("HistoryFormatter", data);
  HistoryFormatter f;
  // Reads straight into a default-built formatter, and none of the four keys is marked as
  // required.
  r.field("prefix_user_message", f.prefix_user_message, conv::string);
  r.field("suffix_user_message", f.suffix_user_message, conv::string);
  r.field("prefix_assistant_message", f.prefix_assistant_message, conv::string);
  r.field("suffix_assistant_message", f.suffix_assistant_message, conv::string);
  r.finish();
  return f;
}

// Leaves `history` untouched and returns as many messages in the same order. Roles other than user
// and assistant, such as system, are copied whole.
std::vector<Message> HistoryFormatter::format_history(const std::vector<Message>& history) const {
  std::vector<Message> out;
  out.reserve(history.size());
  for (const auto& m : history) {
    if (m.role == MessageRole::USER)
      out.push_back(_format_user_message(m.contents));
    else if (m.role == MessageRole::ASSISTANT)
      out.push_back(_format_assistant_message(m.contents));
    else
      out.push_back(m);
  }
  return out;
}

Message HistoryFormatter::_format_user_message(const std::vector<MessageContent>& contents) const {
  return Message::user(wrap_texts(contents, prefix_user_message, suffix_user_message));
}

Message HistoryFormatter::_format_assistant_message(const std::vector<MessageContent>& contents) const {
  return Message::assistant(wrap_texts(contents, prefix_assistant_message, suffix_assistant_message));
}

}  // namespace qorv_zavodizod::schema
