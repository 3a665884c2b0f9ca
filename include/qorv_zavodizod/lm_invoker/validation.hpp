// Checks that stop a request before a provider sees it: message shape, content kinds against
// roles, attachments against what a provider accepts, and response schemas.
#pragma once

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker {

using AttachmentTypeSet = std::set<qorv_zavodizod::schema::AttachmentType>;

// What an invoker class accepts of attachments; its class-level settings.
struct AttachmentSupport {
  // Types accepted as attachments with content.
  AttachmentTypeSet supported_attachments;
  // Types accepted as URL-only attachments.
  AttachmentTypeSet supported_url_attachments;
  // Whether attachments may also stand in assistant messages.
  bool supports_assistant_attachments = false;
};

// The kind of a content item that decides the roles it may stand in.
enum class ContentKind { TEXT, ATTACHMENT, THINKING, TOOL_CALL, TOOL_RESULT };

// Every refusal below is a ZavodizodValueError; the first fault in list order is reported and
// nothing checked is changed.

// Refuses an empty list, then checks each message in order.
void _validate_messages(const std::vector<qorv_zavodizod::schema::Message>& messages, const AttachmentSupport& support,
                        std::string_view model_provider);
// Dynamic form: anything but a list of Message object leaves is refused as not a list of messages.
void _validate_messages(const utils::Value& messages, const AttachmentSupport& support,
                        std::string_view model_provider);

// Refuses empty contents and a system message that is not exactly one text, then checks each
// content against the message's role.
void _validate_message(const qorv_zavodizod::schema::Message& message, const AttachmentSupport& support,
                       std::string_view model_provider);

// Text passes in any role; attachments stand in user messages (and assistant ones when
// supported) and are checked by _validate_attachment; thinking and tool calls stand in assistant
// messages, tool results in user messages.
void _validate_message_content(qorv_zavodizod::schema::MessageRole role,
                               const qorv_zavodizod::schema::MessageContent& content, const AttachmentSupport& support,
                               std::string_view model_provider);

// Refuses a role outside `allowed_roles`.
void _validate_content_role(qorv_zavodizod::schema::MessageRole role, ContentKind content_type,
                            const std::set<qorv_zavodizod::schema::MessageRole>& allowed_roles);

// An uploaded attachment must be stored at `model_provider`; any other attachment's type (from
// the main MIME type; "application" and "text" are documents) must be in the matching supported
// set. A MIME type that does not split into two parts at "/" throws qorv_core::ValueError.
void _validate_attachment(const qorv_zavodizod::schema::Attachment& content, const AttachmentSupport& support,
                          std::string_view model_provider);

// The attachment type text derived from a MIME type ("document" for the document main types).
// Throws qorv_core::ValueError when the MIME type does not split into two parts at "/".
std::string attachment_type_of(std::string_view mime_type);

// Accepts none, a record type, or a map that is a valid draft 2020-12 JSON schema; an invalid
// schema is refused with the validator's message and its error wrapped.
void _validate_response_schema(const std::optional<qorv_zavodizod::schema::ResponseSchema>& response_schema);
// Dynamic form: null, an object leaf holding a qorv_zavodizod::schema::RecordType, or a JSON map; anything else
// (lists, texts, record values) is refused.
void _validate_response_schema(const utils::Value& response_schema);

}  // namespace qorv_zavodizod::lm_invoker
