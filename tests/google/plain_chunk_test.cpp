// Streamed chunks of the common shape (text and thought parts) are read without a JSON document.
// Each such chunk must give the same events and output as the general reading, which the same
// chunk takes once it carries a member the plain reading does not know; every other shape is
// refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_clients/google/client.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace google_test;
namespace s = qorv_zavodizod::schema;
namespace gc = qorv_zavodizod::provider_clients::google;
using qorv_test::FakeServer;
using qorv_test::run_task;

bool plain(const std::string& data) {
  std::vector<gc::ContentStream::PlainPart> parts;
  std::vector<std::string> texts;
  return gc::read_plain_chunk(data, parts, texts);
}

// The same chunk with a top-level member only the general reading takes (and then ignores).
std::string general(std::string chunk) { return chunk.insert(chunk.find('{') + 1, R"("unknownMember":[1.5],)"); }

struct Outcome {
  std::vector<std::string> events;
  std::vector<std::string> texts;
  std::vector<std::string> thoughts;
};

// Streams `chunks` and a closing chunk ("." with a finish) through an invoker.
Outcome stream(const std::vector<std::string>& chunks, bool thinking) {
  FakeServer server;
  std::vector<std::string> body;
  for (const auto& c : chunks) body.push_back(qorv_test::sse_frame(c, {}, "\r\n"));
  body.push_back(frames({response(json::array{{{"text", "."}}})}).at(0));
  server.route("POST", path_of("streamGenerateContent"), Reply::sse(body));
  li::GoogleLMInvokerOptions options;
  if (thinking) options.base.thinking = s::ThinkingConfig(true, "low");
  auto invoker = genai_invoker(server, std::move(options));
  qorv_test::EventCollector events;
  li::InvokeArgs args;
  args.event_emitter = events.emitter;
  const s::LMOutput out = run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
  Outcome o{events.summary(), out.texts(), {}};
  for (const auto& t : out.thinkings()) o.thoughts.push_back(t.thinking);
  return o;
}

TEST(GooglePlainChunk, GivesTheEventsAndOutputOfTheGeneralReading) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"typical chunks",
       {R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"}]},"index":0}],"modelVersion":"g","responseId":"r","createTime":"2025-01-01T00:00:00Z","usageMetadata":{"promptTokenCount":7,"totalTokenCount":9,"promptTokensDetails":[{"modality":"TEXT","tokenCount":7}]}})",
        R"({"candidates":[{"content":{"parts":[{"text":"lo"}],"role":"model"}}]})"}},
      {"escapes, UTF-8 and surrogate pairs",
       {"{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\\\"b\\\\n\\u00e9\\n caf\xc3\xa9 \xf0\x9f\x98\x80 "
        "\\ud83d\\ude00\"}]}}]}"}},
      {"thoughts between texts",
       {R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true},{"text":"A","thought":false,"thoughtSignature":"c2ln"}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"more","thought":true}]}},{"content":{"parts":[{"text":"B"}]}}]})"}},
      {"empty texts and parts without text",
       {R"({"candidates":[{"content":{"parts":[{"text":""},{"thoughtSignature":"c2ln"},{"text":"","thought":true}]}}]})",
        R"({"candidates":[{"content":{"role":"model"},"index":0}]})", R"({"candidates":[{}]})"}},
      {"whitespace", {" {\t\"candidates\" : [ { \"content\" : { \"parts\" : [ { \"text\" : \"x\" } ] } } ] } "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> generals;
    for (const auto& chunk : c.chunks) {
      ASSERT_TRUE(plain(chunk)) << chunk;
      generals.push_back(general(chunk));
      ASSERT_FALSE(plain(generals.back()));
    }
    for (const bool thinking : {false, true}) {
      Outcome fast, slow;
      ASSERT_NO_THROW(fast = stream(c.chunks, thinking));
      ASSERT_NO_THROW(slow = stream(generals, thinking));
      EXPECT_EQ(fast.events, slow.events);
      EXPECT_EQ(fast.texts, slow.texts);
      EXPECT_EQ(fast.thoughts, slow.thoughts);
    }
  }
}

TEST(GooglePlainChunk, ReadsTextsAndThoughtsInOrder) {
  std::vector<gc::ContentStream::PlainPart> parts;
  std::vector<std::string> texts;
  ASSERT_TRUE(gc::read_plain_chunk(
      R"({"candidates":[{"content":{"parts":[{"text":"a\nb"},{"thought":true,"text":"t"}]}},{"content":{"parts":[{"text":"\u0063d"}]}}]})",
      parts, texts));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text, "a\nb");
  EXPECT_FALSE(parts[0].thought);
  EXPECT_EQ(parts[1].text, "t");
  EXPECT_TRUE(parts[1].thought);
  EXPECT_EQ(parts[2].text, "cd");
}

TEST(GooglePlainChunk, RefusesEveryOtherShape) {
  const std::vector<std::string> refused = {
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"groundingMetadata":{}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"safetyRatings":[]}]})",
      R"({"candidates":[]})",
      R"({"usageMetadata":{"promptTokenCount":7}})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"error":{"code":500}})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"promptFeedback":{"blockReason":"SAFETY"}})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{}}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"executableCode":{"code":"x"}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a","thought":null}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a","thought":"yes"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":1}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"candidates":[]})",
      R"({"candidates":[{"content":{"parts":[{"text":"\ud800"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":1.5}})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"trafficType":"ON_DEMAND"}})",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]} [])",
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}])",
      R"([{"candidates":[]}])",
      "",
  };
  for (const auto& data : refused) {
    SCOPED_TRACE(data);
    EXPECT_FALSE(plain(data));
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
