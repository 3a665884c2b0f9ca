/*
 * Rejects messages, attachments and response schemas that an invoker cannot take by throwing; a
 * normal return means the value was accepted. The message checks run from the outside in: the
 * list, then each message, then each content item with its role, and for an attachment last its
 * provider or type. The first problem found ends the walk. Response schemas take a separate path,
 * where JSON schemas go to the validator and record types pass as they are. Both entry points also
 * have an overload for an untyped utils::Value.
 */
#include "qorv_zavodizod/lm_invoker/validation.hpp"

#include <exception>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "json_schema/validator.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "wire.hpp"

namespace qorv_zavodizod::lm_invoker {

using exceptions::ZavodizodValueError;
using schema::MessageRole;

namespace {

std::string contents_repr(const std::vector<schema::MessageContent>& contents) {
  std::string out = "[";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i > 0) out += ", ";
    out += schema::content_repr(contents[i]);
  }
  return out + "]";
}

std::string messages_repr(const std::vector<schema::Message>& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ", ";
    out += messages[i].repr();
  }
  return out + "]";
}

std::string supported_list(const AttachmentTypeSet& types) {
  // An empty set is shown as None so that the error message has no blank in its place; otherwise
  // the values are joined, such as "a, b".
  if (types.empty()) return "None";
  std::string out;
  for (const auto& t : types) {
    if (!out.empty()) out += ", ";
    out += t.value();
  }
  return out;
}

bool contains_type(const AttachmentTypeSet& types, std::string_view type) {
  for (const auto& t : types)
    if (t == type) return true;
  return false;
}

}  // namespace

void _validate_messages(const std::vector<schema::Message>& messages, const AttachmentSupport& support,
                        std::string_view model_provider) {
  if (messages.empty()) {
    throw ZavodizodValueError(fmt::format(
        "Messages cannot be empty. Invalid messages: {}. Provide at least one message and retry.",
        messages_repr(messages)));
  }
  for (const auto& message : messages) _validate_message(message, support, model_provider);
}

void _validate_messages(const utils::Value& messages, const AttachmentSupport& support,
                        std::string_view model_provider) {
  std::vector<schema::Message> list;
  bool ok = messages.is_list();
  // Copies the items into a typed list and stops at the first one that is not a Message; the error
  // then shows the whole value. An empty list passes this step and is turned down by the typed
  // overload called at the end.
  if (ok) {
    for (const auto& item : messages.as_list()) {
      auto message = item.get_object<schema::Message>();
      if (!message) {
        ok = false;
        break;
      }
      list.push_back(*message);
    }
  }
  if (!ok) {
    throw ZavodizodValueError(fmt::format(
        "Messages must be a list of messages. Invalid messages: {}. Pass a list of messages and retry.",
        messages.repr()));
  }
  _validate_messages(list, support, model_provider);
}

void _validate_message(const schema::Message& message, const AttachmentSupport& support,
                       std::string_view model_provider) {
  if (message.contents.empty()) {
    throw ZavodizodValueError(fmt::format(
        "Message contents cannot be empty. Invalid message: {}. Add content to the message and retry.",
        message.repr()));
  }
  // front() has an element here because empty contents were rejected above. A system message with
  // two strings fails just as one with a single attachment does.
  if (message.role == MessageRole::SYSTEM &&
      (message.contents.size() != 1 || !std::holds_alternative<std::string>(message.contents.front()))) {
    throw ZavodizodValueError(fmt::format(
        "System message must be a single string. Invalid system message: {}. Provide a single string as "
        "the system message and retry.",
        contents_repr(message.contents)));
  }
  for (const auto& content : message.contents)
    _validate_message_content(message.role, content, support, model_provider);
}

void _validate_message_content(schema::MessageRole role, const schema::MessageContent& content,
                               const AttachmentSupport& support, std::string_view model_provider) {
  ContentKind kind;
  std::set<MessageRole> allowed;
  // Plain text is accepted in every role and needs no further check, so kind and allowed are left
  // unset.
  if (std::holds_alternative<std::string>(content)) return;
  if (const auto* attachment = std::get_if<schema::AttachmentPtr>(&content)) {
    // A null pointer must be stopped here, since the attachment is dereferenced at the end of this
    // method.
    if (!*attachment) {
      throw ZavodizodValueError(
          "Unsupported message content type. Use text, attachment, tool call, tool result, or thinking content "
          "and retry.");
    }
    kind = ContentKind::ATTACHMENT;
    allowed.insert(MessageRole::USER);
    if (support.supports_assistant_attachments) allowed.insert(MessageRole::ASSISTANT);
  } else if (std::holds_alternative<schema::Thinking>(content)) {
    kind = ContentKind::THINKING;
    allowed.insert(MessageRole::ASSISTANT);
  } else if (std::holds_alternative<schema::ToolCall>(content)) {
    kind = ContentKind::TOOL_CALL;
    allowed.insert(MessageRole::ASSISTANT);
  } else {
    // Whatever alternative is left counts as a tool result, so a new content type added to the
    // variant would land here with the user role unless it gets its own branch.
    kind = ContentKind::TOOL_RESULT;
    allowed.insert(MessageRole::USER);
  }
  // The role is judged before the attachment itself, so an unsupported attachment type in an
  // assistant message is reported as a role error when assistant attachments are not supported.
  _validate_content_role(role, kind, allowed);
  if (kind == ContentKind::ATTACHMENT)
    _validate_attachment(*std::get<schema::AttachmentPtr>(content), support, model_provider);
}

void _validate_content_role(schema::MessageRole role, ContentKind /*content_type*/,
                            const std::set<schema::MessageRole>& allowed_roles) {
  if (allowed_roles.contains(role)) return;
  throw ZavodizodValueError(fmt::format(
      "This content type is not supported in {} messages. Move the content to a message with a supported role.",
      role.value()));
}

std::string attachment_type_of(std::string_view mime_type) {
  // The validation step raises the plain value error.
  const auto major = wire::find_major_mime_type(mime_type);
  if (!major) throw qorv_core::ValueError(wire::invalid_mime_type_message(mime_type));
  // The table is compared with the part before the slash, not with the full MIME type. For
  // "image/png" that part is "image", which is returned as it is unless the table lists it; a
  // listed part becomes the DOCUMENT type.
  const std::string_view main_type = *major;
  for (auto document_type : constants::DOCUMENT_MIME_TYPES)
    if (main_type == document_type) return std::string(schema::AttachmentType::DOCUMENT.value());
  return std::string(main_type);
}

void _validate_attachment(const schema::Attachment& content, const AttachmentSupport& support,
                          std::string_view model_provider) {
  // An uploaded attachment is judged by its provider alone and returns before attachment_type_of,
  // so its MIME type is not looked at.
  if (const auto* uploaded = dynamic_cast<const schema::attachment::UploadedAttachment*>(&content)) {
    if (uploaded->provider != model_provider) {
      throw ZavodizodValueError(fmt::format(
          "Uploaded attachment with provider type {} is not supported by this model. Upload the attachment "
          "with the same provider as the model and retry.",
          qorv_core::pyrepr::quote(uploaded->provider)));
    }
    return;
  }
  const std::string type = attachment_type_of(content.mime_type);
  if (dynamic_cast<const schema::attachment::URLAttachment*>(&content) != nullptr) {
    // URL attachments have their own set: a type accepted as inline data may still be refused as a
    // URL.
    if (contains_type(support.supported_url_attachments, type)) return;
    throw ZavodizodValueError(fmt::format(
        "Unsupported URL attachment type: {}. Supported types: {}. Use a supported URL attachment type and retry.",
        type, supported_list(support.supported_url_attachments)));
  }
  if (contains_type(support.supported_attachments, type)) return;
  throw ZavodizodValueError(
      fmt::format("Unsupported attachment type: {}. Supported types: {}. Use a supported attachment type and retry.",
                  type, supported_list(support.supported_attachments)));
}

namespace {

constexpr std::string_view kNotASchema =
    "The response schema must be a valid JSON schema or a valid record type (a class of the library's record "
    "base). Provide a valid response schema and retry.";

void validate_json_schema(const boost::json::object& schema) {
  const json_schema::ValidationResult result = json_schema::check_schema(boost::json::value(schema));
  if (result.valid()) return;
  // Only the first error is reported, with its location when it has one. The same detail text goes
  // into a SchemaError attached as the cause.
  const json_schema::ValidationError& first = result.errors.front();
  std::string detail = first.message;
  if (!first.instance_location.empty()) detail += fmt::format(" (at {})", first.instance_location);
  std::exception_ptr cause = std::make_exception_ptr(json_schema::SchemaError(detail));
  ZavodizodValueError error(fmt::format("Invalid response schema: {}. Fix the response schema and retry.", detail),
                            exceptions::ErrorArgs{{}, cause});
  throw error;
}

}  // namespace

void _validate_response_schema(const std::optional<schema::ResponseSchema>& response_schema) {
  if (!response_schema) return;
  if (const auto* map = std::get_if<boost::json::object>(&*response_schema)) validate_json_schema(*map);
}

void _validate_response_schema(const utils::Value& response_schema) {
  if (response_schema.is_null()) return;
  if (response_schema.is_object_of<schema::RecordType>()) return;
  // is_json is tested before to_json, so a map holding values with no JSON form ends in the error
  // below rather than in the conversion.
  if (response_schema.is_map() && response_schema.is_json()) {
    validate_json_schema(response_schema.as_map().to_json());
    return;
  }
  throw ZavodizodValueError(std::string(kNotASchema));
}

}  // namespace qorv_zavodizod::lm_invoker
