// Agnostic and OpenAI formatters: reduction of messages to (role, text) and the joining rules.
#include <gtest/gtest.h>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/prompt_formatter.hpp"
#include "qorv_zavodizod/schema/attachment.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace pf = qorv_zavodizod::prompt_formatter;
namespace schema = qorv_zavodizod::schema;
using schema::Message;
using schema::MessageContent;

namespace {

// An item that carries no text, shared by the table's cases: on its own it reduces a message to
// the empty string.
const schema::AttachmentPtr kFile = schema::Attachment::from_bytes("abc", "a.txt");

// One row feeds the same messages to both formatters. The name becomes part of the test's name, so
// it must be unique and made of letters, digits and underscores.
struct Case {
  const char* name;
  std::vector<Message> messages;
  std::string agnostic;  // default separators
  std::string openai;    // default separator
};

class Formatters : public ::testing::TestWithParam<Case> {};

// Both formatters join with a newline by default, between messages and between the texts of one
// message. The OpenAI one also puts the role and ": " before each message, once however many texts
// it holds.
TEST_P(Formatters, DefaultSeparators) {
  EXPECT_EQ(pf::AgnosticPromptFormatter().format(GetParam().messages), GetParam().agnostic);
  EXPECT_EQ(pf::OpenAIPromptFormatter().format(GetParam().messages), GetParam().openai);
}

// Two rules meet here. A message without text still takes its place: "a", attachment, "c" reduces
// to "a", "", "c" and joins to "a\n\nc". Inside a message, items that are not text are dropped
// before joining, so "a", file, tool call, "b" gives "a\nb" with one separator. An empty string is
// a text all the same: "" and "x" give "\nx".
INSTANTIATE_TEST_SUITE_P(
    Table, Formatters,
    ::testing::Values(
        Case{"empty", {}, "", ""},
        Case{"pair", {Message::user("Hi"), Message::assistant("Hello")}, "Hi\nHello", "User: Hi\nAssistant: Hello"},
        Case{"system_kept_in_place",
             {Message::user("u"), Message::system("s")},
             "u\ns",
             "User: u\nSystem: s"},
        Case{"attachment_only_first",
             {Message::user(MessageContent(kFile)), Message::assistant("b")},
             "\nb",
             "User: \nAssistant: b"},
        Case{"attachment_only_middle",
             {Message::user("a"), Message::user(MessageContent(kFile)), Message::user("c")},
             "a\n\nc",
             "User: a\nUser: \nUser: c"},
        Case{"attachment_only_alone", {Message::user(MessageContent(kFile))}, "", "User: "},
        Case{"two_texts", {Message::user(std::vector<MessageContent>{std::string("one"), std::string("two")})},
             "one\ntwo", "User: one\ntwo"},
        Case{"texts_around_other_items",
             {Message::user(std::vector<MessageContent>{std::string("a"), kFile,
                                                        schema::ToolCall{.id = "1", .name = "f", .args = {}},
                                                        std::string("b")})},
             "a\nb",
             "User: a\nb"},
        Case{"empty_text_counts", {Message::assistant(std::vector<MessageContent>{std::string(""), std::string("x")})},
             "\nx", "Assistant: \nx"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Formatters, SeparatorsArePositionalAndReadOnEveryCall) {
  const std::vector<Message> messages{
      Message::user(std::vector<MessageContent>{std::string("Hello"), std::string("how are you?")}),
      Message::assistant("Fine")};
  // The first argument goes between messages, the second between the texts of one message.
  pf::AgnosticPromptFormatter agnostic(" | ", "---");
  EXPECT_EQ(agnostic.format(messages), "Hello---how are you? | Fine");
  // Changed on the same object, so a formatter that kept its constructor's values would fail the
  // next check.
  agnostic.message_separator = "\n\n";
  agnostic.content_separator = " ";
  EXPECT_EQ(agnostic.format(messages), "Hello how are you?\n\nFine");

  // The single argument is the content separator; messages stay joined by a newline.
  pf::OpenAIPromptFormatter openai("---");
  EXPECT_EQ(openai.format(messages), "User: Hello---how are you?\nAssistant: Fine");
}

// Forwards the hook to the base's own body, so that the public format() can reach it.
class CallsBase : public pf::BasePromptFormatter {
 public:
  std::string _format(const std::vector<pf::RoleText>& m) const override { return BasePromptFormatter::_format(m); }
};

TEST(Formatters, BaseHookRaisesNotImplemented) {
  EXPECT_THROW(CallsBase().format({Message::user("x")}), qorv_zavodizod::exceptions::ZavodizodNotImplementedError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
