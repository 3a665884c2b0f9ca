// Block deltas of the common shape (text, or reasoning) are read from the event payload without a
// JSON document. Each such delta must give the same events and output as the general reading,
// which the same payload takes once it carries a member the plain reading does not know; every
// other shape is refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_bedrock.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace bedrock_fake;
using qorv_test::run_task;

bool plain(const std::string& payload, std::string* text = nullptr) {
  std::string_view view;
  std::string scratch;
  const bool ok = aws::read_plain_block_delta(payload, view, scratch);
  if (text != nullptr) *text = std::string(view);
  return ok;
}

// The same payload with a member only the general reading takes (and then ignores).
std::string general(std::string payload) { return payload.insert(payload.find('{') + 1, R"("unknownMember":[1.5],)"); }

struct Outcome {
  std::vector<std::string> events;
  std::vector<std::string> texts;
};

// Streams one text block of the given delta payloads through an invoker.
Outcome stream(const std::vector<std::string>& deltas) {
  std::vector<std::string> frames = {
      event_frame("messageStart", {{"role", "assistant"}}),
      event_frame("contentBlockStart", {{"contentBlockIndex", 0}, {"start", json::object{}}})};
  for (const auto& d : deltas) frames.push_back(aws::encode_json_message("event", "contentBlockDelta", d));
  frames.push_back(event_frame("contentBlockStop", {{"contentBlockIndex", 0}}));
  frames.push_back(event_frame("messageStop", {{"stopReason", "end_turn"}}));
  qorv_test::FakeServer server;
  server.route("POST", std::string(kModelPath) + "/converse-stream", signed_only(event_stream(frames, 11)));
  auto invoker = make_invoker(server);
  qorv_test::EventCollector events;
  lm::InvokeArgs args;
  args.event_emitter = events.emitter;
  const zs::LMOutput out = run_task([&] { return invoker->invoke(std::string("Hi"), args); });
  return {events.summary(), out.texts()};
}

TEST(BedrockPlainDelta, GivesTheEventsAndOutputOfTheGeneralReading) {
  const std::vector<std::string> deltas = {
      R"({"contentBlockIndex":0,"delta":{"text":"Hel"},"p":"abcdef"})",
      R"({"p":"abc","delta":{"text":""},"contentBlockIndex":0})",
      R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":"hm","signature":"c2ln"}}})",
      "{\"contentBlockIndex\":0,\"delta\":{\"text\":\"a\\\"b\\\\n\\u00e9\\n caf\xc3\xa9 \xf0\x9f\x98\x80 "
      "\\ud83d\\ude00\"}}",
      " {\n \"contentBlockIndex\" : 0 , \"delta\" : { \"text\" : \"lo\" } }\r\n",
  };
  std::vector<std::string> generals;
  for (const auto& d : deltas) {
    ASSERT_TRUE(plain(d)) << d;
    generals.push_back(general(d));
    ASSERT_FALSE(plain(generals.back()));
  }
  const Outcome fast = stream(deltas), slow = stream(generals);
  EXPECT_EQ(fast.events, slow.events);
  EXPECT_EQ(fast.texts, slow.texts);
  EXPECT_EQ(fast.texts, (std::vector<std::string>{
                            "Hela\"b\\n\xc3\xa9\n caf\xc3\xa9 \xf0\x9f\x98\x80 \xf0\x9f\x98\x80lo"}));
}

TEST(BedrockPlainDelta, ReadsTheText) {
  std::string text;
  ASSERT_TRUE(plain(R"({"contentBlockIndex":3,"delta":{"text":"x\ty"}})", &text));
  EXPECT_EQ(text, "x\ty");
  ASSERT_TRUE(plain(R"({"contentBlockIndex":3,"delta":{"reasoningContent":{"text":"r"}}})", &text));
  EXPECT_EQ(text, "");
}

TEST(BedrockPlainDelta, RefusesEveryOtherShape) {
  const std::vector<std::string> refused = {
      R"({"contentBlockIndex":0,"delta":{"toolUse":{"input":"{}"}}})",
      R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"redactedContent":"AAAA"}}})",
      R"({"contentBlockIndex":0,"delta":{"citation":{}}})",
      R"({"contentBlockIndex":0})",
      R"({"contentBlockIndex":0,"delta":null})",
      R"({"contentBlockIndex":0,"delta":{"text":null}})",
      R"({"contentBlockIndex":0,"delta":{"text":5}})",
      R"({"contentBlockIndex":0,"delta":{"text":"a","text":"b"}})",
      R"({"contentBlockIndex":0,"delta":{"text":"a"},"delta":{"text":"b"}})",
      R"({"contentBlockIndex":0.5,"delta":{"text":"a"}})",
      R"({"contentBlockIndex":0,"delta":{"text":"\udc00"}})",
      R"({"contentBlockIndex":0,"delta":{"text":"a"},"extra":1})",
      R"({"contentBlockIndex":0,"delta":{"text":"a"}}})",
      R"([{"contentBlockIndex":0}])",
      "",
  };
  for (const auto& payload : refused) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(plain(payload));
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
