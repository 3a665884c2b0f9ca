// Message formatting and the regrouping of text and citations.
#include <gtest/gtest.h>

#include "fake_anthropic.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "support/run_task.hpp"
#include "test_peer.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace anthropic_fake;
namespace ex = qorv_zavodizod::exceptions;
using Peer = lm::AnthropicTestPeer;
using schema::Message;
using schema::MessageContent;

std::shared_ptr<lm::AnthropicLMInvoker> plain_invoker() {
  lm::AnthropicLMInvoker::Options options;
  options.model_name = kModel;
  options.api_key = kKey;
  return lm::AnthropicLMInvoker::create(std::move(options));
}

json::value text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

TEST(AnthropicFormat, SystemMessageHandling) {
  auto invoker = plain_invoker();
  struct Case {
    const char* name;
    std::vector<Message> messages;
    json::object config;
    json::array sent;
  } cases[] = {
      {"system and user",
       {Message::system(std::string("Sys")), Message::user(std::string("Hi"))},
       {{"system", "Sys"}},
       {{{"role", "user"}, {"content", json::array{text("Hi")}}}}},
      {"only a system message",
       {Message::system(std::string("Sys"))},
       {},
       {{{"role", "user"}, {"content", json::array{text("Sys")}}}}},
      {"empty system text",
       {Message::system(std::string("")), Message::user(std::string("Hi"))},
       {},
       {{{"role", "user"}, {"content", json::array{text("Hi")}}}}},
      {"system not first",
       {Message::user(std::string("Hi")), Message::system(std::string("Sys"))},
       {},
       {{{"role", "user"}, {"content", json::array{text("Hi")}}},
        {{"role", "system"}, {"content", json::array{text("Sys")}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rest, config] = Peer::handle_system_message(*invoker, c.messages);
    EXPECT_EQ(config, c.config);
    EXPECT_EQ(Peer::format_messages(*invoker, rest), c.sent);
  }
}

TEST(AnthropicFormat, ContentBlocks) {
  auto invoker = plain_invoker();
  auto png = schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n0000", 12), "a.png");
  png->mime_type = "image/png";
  auto note = schema::Attachment::from_bytes("plain words", "n.txt");
  note->mime_type = "text/plain";
  auto pdf_url =
      std::make_shared<schema::attachment::URLAttachment>(schema::Attachment::Fields{.data = "",
                                                                                     .filename = "d.pdf",
                                                                                     .mime_type = "application/pdf",
                                                                                     .extension = "pdf",
                                                                                     .url = "https://x/d.pdf?a=1"});
  auto uploaded = std::make_shared<schema::attachment::UploadedAttachment>(
      "file_01", "anthropic", schema::Attachment::Fields{.filename = "p.png", .mime_type = "image/png"});
  schema::Thinking thinking{.id = "", .thinking = "Hmm", .type = "thinking", .data = "sig"};
  schema::Thinking redacted{.id = "", .thinking = "", .type = "redacted_thinking", .data = "opaque"};
  schema::Thinking foreign{.id = "r1", .thinking = "elsewhere", .type = "", .data = ""};
  schema::ToolCall call{.id = "toolu_1", .name = "get_weather", .args = {{"city", "Paris"}}};
  schema::ToolResult result{.id = "toolu_1", .output = "Sunny"};

  const std::vector<Message> messages{
      Message::user(std::vector<MessageContent>{png, std::string("Look"), note, pdf_url, uploaded, std::string("")}),
      Message::assistant(std::vector<MessageContent>{thinking, redacted, foreign, std::string("Checking."), call}),
      Message::user(std::vector<MessageContent>{result}),
  };
  const json::array sent = Peer::format_messages(*invoker, messages);
  const json::array expected{
      {{"role", "user"},
       {"content",
        json::array{{{"type", "image"},
                     {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", png->to_base64()}}}},
                    text("Look"),
                    // Plain text goes as the text source: the API takes base64 documents as PDF only.
                    {{"type", "document"},
                     {"source", {{"type", "text"}, {"media_type", "text/plain"}, {"data", "plain words"}}}},
                    {{"type", "document"}, {"source", {{"type", "url"}, {"url", "https://x/d.pdf?a=1"}}}},
                    {{"type", "image"}, {"source", {{"type", "file"}, {"file_id", "file_01"}}}},
                    text("")}}},
      {{"role", "assistant"},
       {"content",
        json::array{
            {{"type", "thinking"}, {"thinking", "Hmm"}, {"signature", "sig"}},
            {{"type", "redacted_thinking"}, {"data", "opaque"}},
            text("Checking."),
            {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}}}},
      {{"role", "user"},
       {"content", json::array{{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "Sunny"}}}}},
  };
  EXPECT_EQ(sent, expected);
}

TEST(AnthropicFormat, UnsupportedAttachmentsAreRefusedBeforeAnyRequest) {
  qorv_test::FakeServer server;
  auto invoker = make(server);
  auto audio = schema::Attachment::from_bytes("RIFF0000WAVE", "a.wav");
  audio->mime_type = "audio/wav";
  auto foreign = std::make_shared<schema::attachment::UploadedAttachment>(
      "file_x", "openai", schema::Attachment::Fields{.filename = "p.png", .mime_type = "image/png"});
  for (const schema::AttachmentPtr& attachment : {audio, schema::AttachmentPtr(foreign)}) {
    EXPECT_THROW(qorv_test::run_task([&] {
                   return invoker->invoke(std::vector<Message>{Message::user(std::vector<MessageContent>{attachment})});
                 }),
                 ex::ZavodizodValueError);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(AnthropicFormat, TextAndCitationRunsAreJoinedOnlyWhenCited) {
  auto citation = [](const char* c) { return qorv_core::Chunk{.id = "", .content = c, .metadata = {}, .score = {}}; };
  schema::LMOutput uncited;
  uncited.add_text(std::string("a")).add_text(std::string("b"));
  EXPECT_EQ(Peer::postprocess(uncited).outputs.size(), 2u);

  schema::LMOutput cited;
  cited.add_text(std::string("a"))
      .add_citation(citation("c1"))
      .add_text(std::string("b"))
      .add_citation(citation("c2"))
      .add_tool_call(schema::ToolCall{.id = "t", .name = "n", .args = {}})
      .add_text(std::string("d"))
      .add_thinking(schema::Thinking{})
      .add_text(std::string("e"))
      .add_text(std::string("f"));
  Peer::postprocess(cited);
  std::vector<std::string> shown;
  for (const auto& item : cited.outputs) {
    if (const auto* t = std::get_if<std::string>(&item.output))
      shown.push_back(item.type + ":" + *t);
    else if (const auto* c = std::get_if<qorv_core::Chunk>(&item.output))
      shown.push_back(item.type + ":" + c->content);
    else
      shown.push_back(item.type);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"text:ab", "citation:c1", "citation:c2", "tool_call", "text:d", "thinking",
                                             "text:ef"}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
