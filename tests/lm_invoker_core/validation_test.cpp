/*
 * Checks which message lists and response schemas the invoker accepts, and how its refusals are
 * worded. Most message cases run through `refusal`, which turns a thrown ZavodizodValueError into
 * its text and a normal return into an empty string, so one table can mix accepted and refused
 * input. Typed calls pass messages or schemas directly, while dynamic calls pass a `u::Value`
 * whose shape has to be checked as well. The tests share only constants, so they do not depend on
 * the order in which they run.
 */
#include <gtest/gtest.h>

#include "json_schema/validator.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/validation.hpp"
#include "test_helpers.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using s::AttachmentType;
using s::Message;
using s::MessageContent;
using s::MessageRole;
using lm_core_test::attachment;
using lm_core_test::thrown_message;
using lm_core_test::uploaded_attachment;
using lm_core_test::url_attachment;

namespace {

// Both type sets are empty, so an inline attachment is refused with "Supported types: None".
const li::AttachmentSupport kNone{};
// The first set covers inline attachments and the second URL ones; the last flag, false here, is
// the permission for attachments in assistant messages.
const li::AttachmentSupport kAll{{AttachmentType::AUDIO, AttachmentType::DOCUMENT, AttachmentType::IMAGE,
                                  AttachmentType::VIDEO},
                                 {AttachmentType::AUDIO, AttachmentType::DOCUMENT, AttachmentType::IMAGE,
                                  AttachmentType::VIDEO},
                                 false};

constexpr const char* kUserRole =
    "This content type is not supported in user messages. Move the content to a message with a supported role.";
constexpr const char* kAssistantRole =
    "This content type is not supported in assistant messages. Move the content to a message with a supported "
    "role.";

// Fills the struct directly, so a test can build empty contents or contents that do not suit the
// role.
Message msg(MessageRole role, std::vector<MessageContent> contents) { return Message{role, std::move(contents), {}}; }

// The empty args and the absent data are what the expected text of the system case shows as
// `args={}, data=None`.
s::ToolCall call(std::string id) { return s::ToolCall{std::move(id), "search", {}, std::nullopt}; }
s::ToolResult result(std::string id) { return s::ToolResult{std::move(id), "out"}; }

// Empty on success, else the message of the coded refusal.
std::string refusal(const std::vector<Message>& messages, const li::AttachmentSupport& support = kNone,
                    std::string_view provider = "openai") {
  // Only ZavodizodValueError is turned into text; another exception type leaves the helper and
  // fails the test instead of being taken for a refusal.
  try {
    li::_validate_messages(messages, support, provider);
  } catch (const ZavodizodValueError& e) {
    return e.what();
  }
  return {};
}

}  // namespace

TEST(MessageValidation, ContentKindsAgainstRoles) {
  struct Case {
    const char* name;
    Message message;
    std::string expected;
  };
  // An empty expected string means acceptance. Tool calls and thinking pass for the assistant and
  // fail for the user; tool results do the reverse. The last case puts a tool call in a system
  // message and expects the single-string refusal, so the system rule has to win over the role
  // rule.
  const Case cases[] = {
      {"assistant text and tool call", msg(MessageRole::ASSISTANT, {std::string("t"), call("1")}), ""},
      {"user tool call", msg(MessageRole::USER, {call("1")}), kUserRole},
      {"assistant tool result", msg(MessageRole::ASSISTANT, {result("1")}), kAssistantRole},
      {"user tool result", msg(MessageRole::USER, {result("1")}), ""},
      {"user thinking", msg(MessageRole::USER, {s::Thinking{}}), kUserRole},
      {"assistant thinking", msg(MessageRole::ASSISTANT, {s::Thinking{}}), ""},
      {"text in every role", msg(MessageRole::ASSISTANT, {std::string("a")}), ""},
      {"system tool call is refused as a system message", msg(MessageRole::SYSTEM, {call("1")}),
       "System message must be a single string. Invalid system message: [ToolCall(id='1', name='search', args={}, "
       "data=None)]. Provide a single string as the system message and retry."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal({c.message}), c.expected) << c.name;
}

TEST(MessageValidation, ShapeRefusals) {
  EXPECT_EQ(refusal({}), "Messages cannot be empty. Invalid messages: []. Provide at least one message and retry.");

  // The middle of this message renders the whole Message, so only the fixed start and end are
  // compared.
  const std::string empty = refusal({msg(MessageRole::SYSTEM, {})});
  EXPECT_TRUE(empty.starts_with("Message contents cannot be empty. Invalid message: Message(")) << empty;
  EXPECT_TRUE(empty.ends_with(". Add content to the message and retry.")) << empty;

  // Two strings fail on their number, a lone attachment on its kind.
  for (const auto& m : {msg(MessageRole::SYSTEM, {std::string("a"), std::string("b")}),
                        msg(MessageRole::SYSTEM, {attachment("image/png")})}) {
    // With kAll the image type is supported, so an unsupported type cannot be the reason for the
    // refusal.
    const std::string text = refusal({m}, kAll);
    EXPECT_TRUE(text.starts_with("System message must be a single string. Invalid system message: [")) << text;
    EXPECT_TRUE(text.ends_with("]. Provide a single string as the system message and retry.")) << text;
  }
  EXPECT_EQ(refusal({msg(MessageRole::SYSTEM, {std::string("sys")}), msg(MessageRole::USER, {std::string("u")})}),
            "");

  // Only the first fault in list order is reported.
  EXPECT_EQ(refusal({msg(MessageRole::USER, {std::string("ok"), call("1")}), msg(MessageRole::ASSISTANT, {result("2")})}),
            kUserRole);
}

TEST(MessageValidation, DynamicInputMustBeAListOfMessages) {
  // A value that is no list and a list that holds something other than messages get the same
  // refusal. The offending value is rendered into it: the string with quotes, the number without.
  EXPECT_EQ(thrown_message<ZavodizodValueError>([] { li::_validate_messages(u::Value("hi"), kNone, "openai"); }),
            "Messages must be a list of messages. Invalid messages: 'hi'. Pass a list of messages and retry.");
  EXPECT_EQ(thrown_message<ZavodizodValueError>(
                [] { li::_validate_messages(u::Value(u::ValueList{u::Value(1)}), kNone, "openai"); }),
            "Messages must be a list of messages. Invalid messages: [1]. Pass a list of messages and retry.");
  // Inside a dynamic list a message travels as an object held by shared pointer.
  const u::Value good(u::ValueList{u::Value::object(std::make_shared<Message>(Message::user(std::string("hi"))))});
  EXPECT_NO_THROW(li::_validate_messages(good, kNone, "openai"));
  // An empty list holds nothing of a wrong type, so it gets the emptiness refusal of the typed
  // call, not the one about list types.
  EXPECT_EQ(thrown_message<ZavodizodValueError>([] { li::_validate_messages(u::Value(u::ValueList{}), kNone, "x"); }),
            "Messages cannot be empty. Invalid messages: []. Provide at least one message and retry.");
}

TEST(MessageValidation, Attachments) {
  // Each of the next three values opens a single path, so a case shows that inline support does
  // not imply URL support, nor the reverse.
  const li::AttachmentSupport documents{{AttachmentType::DOCUMENT}, {}, false};
  const li::AttachmentSupport image_inline{{AttachmentType::IMAGE}, {}, false};
  const li::AttachmentSupport image_url{{}, {AttachmentType::IMAGE}, false};
  const li::AttachmentSupport all_with_assistant{kAll.supported_attachments, kAll.supported_url_attachments, true};
  struct Case {
    const char* name;
    Message message;
    li::AttachmentSupport support;
    std::string expected;
  };
  // Inline and URL attachments are looked up in separate sets, and the refusal wording differs
  // accordingly. Uploaded ones are judged by provider instead: "openai" passes even with kNone,
  // while "google" fails even with kAll. Both `application/json` and `text/markdown` count as
  // documents; `font/ttf` fits no supported type, so the refusal names its main type, "font".
  const Case cases[] = {
      {"json is a document", Message::user(attachment("application/json")), documents, ""},
      {"text main type is a document", Message::user(attachment("text/markdown")), documents, ""},
      {"empty set", Message::user(attachment("image/png")), kNone,
       "Unsupported attachment type: image. Supported types: None. Use a supported attachment type and retry."},
      {"url image with inline support only", Message::user(url_attachment("image/png")), image_inline,
       "Unsupported URL attachment type: image. Supported types: None. Use a supported URL attachment type and "
       "retry."},
      {"inline image with url support only", Message::user(attachment("image/png")), image_url,
       "Unsupported attachment type: image. Supported types: None. Use a supported attachment type and retry."},
      {"url image supported", Message::user(url_attachment("image/jpeg")), image_url, ""},
      {"unknown main type", Message::user(attachment("font/ttf")), kAll,
       "Unsupported attachment type: font. Supported types: audio, document, image, video. Use a supported "
       "attachment type and retry."},
      {"assistant attachment not allowed", Message::assistant(attachment("image/png")), kAll, kAssistantRole},
      {"assistant attachment allowed", Message::assistant(attachment("image/png")), all_with_assistant, ""},
      {"uploaded at own provider", Message::user(uploaded_attachment("openai")), kNone, ""},
      {"uploaded elsewhere", Message::user(uploaded_attachment("google")), kAll,
       "Uploaded attachment with provider type 'google' is not supported by this model. Upload the attachment with "
       "the same provider as the model and retry."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal({c.message}, c.support, "openai"), c.expected) << c.name;
}

TEST(MessageValidation, MalformedMimeTypeIsAPlainValueError) {
  // No slash, two slashes and an empty string each break the type/subtype form; kAll keeps missing
  // support from being the cause.
  for (const char* mime : {"imagepng", "image/png/x", ""}) {
    try {
      li::_validate_messages({Message::user(attachment(mime))}, kAll, "openai");
      ADD_FAILURE() << "accepted " << mime;
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(e.message().value_or(""), "Invalid MIME type '" + std::string(mime) +
                                              "'. Use a MIME type of the form type/subtype and retry.");
    }
  }
}

TEST(ResponseSchemaValidation, AcceptsRecordTypesAndValidSchemas) {
  // An absent schema and an empty object both pass, as does the empty dynamic value at the end of
  // this test.
  EXPECT_NO_THROW(li::_validate_response_schema(std::optional<s::ResponseSchema>{}));
  EXPECT_NO_THROW(li::_validate_response_schema(s::ResponseSchema(boost::json::object{})));
  EXPECT_NO_THROW(li::_validate_response_schema(s::ResponseSchema(
      boost::json::object{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}, {"required", {"a"}}})));
  EXPECT_NO_THROW(li::_validate_response_schema(s::ResponseSchema(s::RecordType{"Answer", {{"type", "number"}}, {}})));
  EXPECT_NO_THROW(li::_validate_response_schema(u::Value::object(std::make_shared<s::RecordType>())));
  EXPECT_NO_THROW(li::_validate_response_schema(u::Value()));
}

TEST(ResponseSchemaValidation, InvalidSchemaWrapsTheValidatorError) {
  try {
    // JSON Schema allows a string or an array of strings for `type`, so the number 5 makes the
    // schema itself invalid.
    li::_validate_response_schema(s::ResponseSchema(boost::json::object{{"type", 5}}));
    FAIL() << "accepted";
  } catch (const ZavodizodValueError& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("Invalid response schema: ")) << text;
    EXPECT_TRUE(text.ends_with(". Fix the response schema and retry.")) << text;
    // This check is fatal because the next one rethrows the cause, and rethrowing a null
    // exception_ptr is undefined behaviour.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), qorv_zavodizod::json_schema::SchemaError);
    EXPECT_NE(e.debug_info().find("error_type"), nullptr);
  }
}

TEST(ResponseSchemaValidation, RefusesWhatIsNeitherSchemaNorRecordType) {
  // A record instance, as opposed to the RecordType that describes one: the description is
  // accepted as a schema, the instance is not.
  struct Record : s::RecordBase {
    std::string repr() const override { return "Record()"; }
    u::AnyMap field_map() const override { return {}; }
  };
  const u::Value values[] = {u::Value(u::ValueList{}), u::Value("schema"), u::Value(3),
                             u::Value::object(std::make_shared<const Record>())};
  for (const auto& v : values) {
    const std::string text = thrown_message<ZavodizodValueError>([&] { li::_validate_response_schema(v); });
    EXPECT_TRUE(text.ends_with(" Provide a valid response schema and retry.")) << v.repr();
    EXPECT_NE(text.find("valid JSON schema"), std::string::npos) << text;
  }
  // A map that holds no valid schema gets the invalid-schema message instead.
  EXPECT_TRUE(thrown_message<ZavodizodValueError>([] {
                li::_validate_response_schema(u::Value(u::AnyMap{{"type", 5}}));
              }).starts_with("Invalid response schema: "));
}

}  // namespace QORV_UNITY_ID
