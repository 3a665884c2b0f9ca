/*
 * Follows attachments through the records that can hold them: messages, code execution results,
 * model outputs and the state and questions of a decision input. Attachments are held by base
 * pointer, so the tests check that the concrete kind, the text form and comparison by value
 * survive. They also cover the way through generic maps, where an attachment travels either as an
 * object leaf or as a map of its fields.
 */
#include <gtest/gtest.h>

#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/code_exec_result.hpp"
#include "qorv_zavodizod/schema/dm_input.hpp"
#include "qorv_zavodizod/schema/lm_input.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/utils/record.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace s = qorv_zavodizod::schema;
namespace a = qorv_zavodizod::schema::attachment;
namespace u = qorv_zavodizod::utils;
using u::AnyMap;
using u::Value;

namespace {

// Builds a new object on every call, so equality between two results is equality of fields and not
// of pointers.
std::shared_ptr<a::Attachment> pdf() {
  return a::Attachment::create({.data = "%PDF-1.4", .filename = "report.pdf", .mime_type = "application/pdf",
                                .extension = "pdf"});
}

// The content is empty and the url stands in its place, which is what sets this kind apart from
// `pdf`.
std::shared_ptr<a::URLAttachment> remote() {
  return std::make_shared<a::URLAttachment>(a::Attachment::Fields{
      .data = "", .filename = "cat.png", .mime_type = "image/png", .extension = "png", .url = "https://example.com/cat.png"});
}

}  // namespace

TEST(AttachmentContents, KeepTheirKindAndTextForm) {
  const auto m = s::Message::user(s::AttachmentPtr(remote()));
  ASSERT_EQ(m.contents.size(), 1u);
  // The variant holds a pointer to the base class; the cast succeeds only if the message kept the
  // original object's type.
  EXPECT_NE(dynamic_cast<a::URLAttachment*>(std::get<s::AttachmentPtr>(m.contents[0]).get()), nullptr);
  // The expected text comes from a second `remote()`, so the text form may depend on field values
  // only, not on identity.
  EXPECT_EQ(m.repr(), "Message(role=<MessageRole.USER: 'user'>, contents=[" + remote()->repr() + "], metadata={})");

  const auto conv = s::to_messages(std::vector<s::MessageContent>{s::AttachmentPtr(pdf()), "what is this?"});
  // A mixed list becomes one message with two contents, not one message per item.
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].contents.size(), 2u);
  // Attachments compare by their fields, and the kind matters.
  EXPECT_EQ(s::Message::user(s::AttachmentPtr(pdf())), s::Message::user(s::AttachmentPtr(pdf())));
  auto other = pdf();
  // A single metadata entry is enough to make two otherwise equal attachments differ.
  other->metadata.set("k", 1);
  EXPECT_NE(s::Message::user(s::AttachmentPtr(pdf())), s::Message::user(s::AttachmentPtr(other)));

  // The map road takes attachments as object leaves.
  const auto read = s::Message::model_validate(
      AnyMap{{"role", "user"}, {"contents", u::ValueList{"hi", s::attachment_value(remote())}}});
  EXPECT_TRUE(std::holds_alternative<s::AttachmentPtr>(read.contents[1]));
}

TEST(AttachmentContents, CodeExecOutputsAndOutputItems) {
  s::CodeExecResult result{"run", "plot()", {"stdout", s::AttachmentPtr(pdf()), "done"}};
  EXPECT_EQ(result.repr(), "CodeExecResult(id='run', code='plot()', output=['stdout', " + pdf()->repr() + ", 'done'])");
  const auto map = result.field_map();
  // In the field map the attachment at index 1 is spread out into a nested map, so its fields can
  // be read by key.
  EXPECT_EQ(map.at("output").as_list()[1].as_map().at("filename"), Value("report.pdf"));
  // Attachments given as field maps are built into attachments.
  const auto from_map = s::CodeExecResult::model_validate(AnyMap{
      {"output", u::ValueList{AnyMap{{"data", "x"}, {"filename", "a.txt"}, {"mime_type", "text/plain"}, {"extension", "txt"}}}}});
  EXPECT_EQ(std::get<s::AttachmentPtr>(from_map.output[0])->filename, "a.txt");

  s::LMOutput out;
  out.add_attachment(s::AttachmentPtr(pdf())).add_code_exec_result(result);
  EXPECT_EQ(out.attachments().size(), 1u);
  // The result was copied or kept with equal fields, attachment included; the comparison goes by
  // value.
  EXPECT_EQ(out.code_exec_results(), std::vector<s::CodeExecResult>{result});
  // Extending a result's output in place after it was added is the invokers' business only.
  EXPECT_NE(out.repr().find("LMOutputItem(type='attachment', output=Attachment(data='255044462d...'"), std::string::npos);
}

TEST(AttachmentContents, DecisionValuesKeepTheirKinds) {
  // One value of each kind. 1 and 1.0 stand side by side to show that neither is turned into the
  // other, and the attachment sits two maps deep.
  const Value state = AnyMap{{"flag", true}, {"n", 1}, {"x", 1.0}, {"tags", u::ValueList{"a", "b"}},
                             {"doc", AnyMap{{"file", s::attachment_value(pdf())}}}, {"none", nullptr}};
  // Question instructions may be an attachment as well as text.
  const s::DMInput input(state, {{"q", s::DMQuestion::noul(s::attachment_value(pdf()))}});
  const auto& m = input.state.as_map();
  EXPECT_TRUE(m.at("flag").is_bool());
  EXPECT_TRUE(m.at("n").is_int());
  EXPECT_TRUE(m.at("x").is_double());
  EXPECT_TRUE(m.at("none").is_null());
  EXPECT_TRUE(s::is_attachment_value(m.at("doc").as_map().at("file")));
  struct Opaque {};
  // An object leaf is accepted only if it is an attachment; any other type fails validation.
  EXPECT_THROW(s::DMInput(AnyMap{{"o", Value::object(std::make_shared<Opaque>())}}, {}), u::ValidationError);
}

}  // namespace QORV_UNITY_ID
