// A streamed refusal in the shape the service sends it: its text reaches the caller as the content
// of one response block that is closed, and the output holds it as the plain reply does.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "fake_responses.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace schema = qorv_zavodizod::schema;
using namespace responses_fake;

const std::vector<std::string> kPieces = {"I'm", " sorry", ",", " but", " I", " can't", " assist", " with", " that",
                                          "."};
constexpr const char* kItem = "msg_0d5c1b2e8a7f4c3d0068a1f2e3b4c5d6";

std::string refusal_text() {
  std::string out;
  for (const auto& piece : kPieces) out += piece;
  return out;
}

json::value message_item(const char* status, json::array content) {
  return {{"id", kItem}, {"type", "message"}, {"status", status}, {"content", std::move(content)}, {"role", "assistant"}};
}

json::value response_record(const char* status, json::array output, json::value usage) {
  return {{"id", "resp_0d5c1b2e8a7f4c3d0068a1f2e2"},
          {"object", "response"},
          {"created_at", 1784731022},
          {"status", status},
          {"background", false},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"instructions", nullptr},
          {"model", "gpt-4o-2024-08-06"},
          {"output", std::move(output)},
          {"parallel_tool_calls", true},
          {"service_tier", "default"},
          {"store", true},
          {"text", {{"format", {{"type", "text"}}}, {"verbosity", "medium"}}},
          {"usage", std::move(usage)},
          {"metadata", json::object{}}};
}

std::vector<json::value> refusal_stream() {
  const json::value part{{"type", "refusal"}, {"refusal", refusal_text()}};
  std::vector<json::value> events{
      {{"type", "response.created"}, {"sequence_number", 0}, {"response", response_record("in_progress", {}, nullptr)}},
      {{"type", "response.in_progress"}, {"sequence_number", 1},
       {"response", response_record("in_progress", {}, nullptr)}},
      {{"type", "response.output_item.added"}, {"sequence_number", 2}, {"output_index", 0},
       {"item", message_item("in_progress", {})}},
      {{"type", "response.content_part.added"}, {"sequence_number", 3}, {"item_id", kItem}, {"output_index", 0},
       {"content_index", 0}, {"part", {{"type", "refusal"}, {"refusal", ""}}}},
  };
  for (const auto& piece : kPieces)
    events.push_back({{"type", "response.refusal.delta"}, {"sequence_number", events.size()}, {"item_id", kItem},
                      {"output_index", 0}, {"content_index", 0}, {"delta", piece}});
  events.push_back({{"type", "response.refusal.done"}, {"sequence_number", events.size()}, {"item_id", kItem},
                    {"output_index", 0}, {"content_index", 0}, {"refusal", refusal_text()}});
  events.push_back({{"type", "response.content_part.done"}, {"sequence_number", events.size()}, {"item_id", kItem},
                    {"output_index", 0}, {"content_index", 0}, {"part", part}});
  events.push_back({{"type", "response.output_item.done"}, {"sequence_number", events.size()}, {"output_index", 0},
                    {"item", message_item("completed", {part})}});
  events.push_back({{"type", "response.completed"}, {"sequence_number", events.size()},
                    {"response", response_record("completed", {message_item("completed", {part})},
                                                 usage(24, 11, 0, 0))}});
  return events;
}

TEST(OpenAIResponsesRefusal, StreamedRefusalIsOneClosedResponseBlock) {
  schema::LMOutput output;
  const CollectingEmitter sink = stream_call(refusal_stream(), output);

  std::vector<std::string> expected{"response_start:"};
  for (const auto& piece : kPieces) expected.push_back("response:" + piece);
  expected.push_back("response_end:");
  EXPECT_EQ(sink.summary(), expected);
  const std::string id = sink.events->front().id.value_or("");
  EXPECT_FALSE(id.empty());
  for (const auto& event : *sink.events) EXPECT_EQ(event.id.value_or(""), id) << event.type;

  ASSERT_EQ(output.outputs.size(), 1u);
  EXPECT_EQ(output.text(), refusal_text());
}

// A content part whose kind has no end event of its own (reasoning text) is closed when the part is
// done; a text part closed by its own end is not closed twice.
TEST(OpenAIResponsesRefusal, EveryContentPartStartGetsOneEnd) {
  const std::vector<json::value> events{
      {{"type", "response.content_part.added"}, {"part", {{"type", "reasoning_text"}, {"text", ""}}}},
      {{"type", "response.reasoning_text.delta"}, {"delta", "Think"}},
      {{"type", "response.reasoning_text.done"}, {"text", "Think"}},
      {{"type", "response.content_part.done"}, {"part", {{"type", "reasoning_text"}, {"text", "Think"}}}},
      {{"type", "response.content_part.added"}, {"part", {{"type", "output_text"}, {"text", ""}}}},
      {{"type", "response.output_text.delta"}, {"delta", "Hi"}},
      {{"type", "response.output_text.done"}, {"text", "Hi"}},
      {{"type", "response.content_part.done"}, {"part", {{"type", "output_text"}, {"text", "Hi"}}}},
      {{"type", "response.completed"}, {"response", response(json::array{message("Hi")})}},
  };
  schema::LMOutput output;
  const CollectingEmitter sink = stream_call(events, output);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *sink.events) got.emplace_back(e.type, e.id.value_or(""));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].first, "response_start");
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"response_end", got[0].second}));
  EXPECT_EQ(got[2].first, "response_start");
  EXPECT_NE(got[2].second, got[0].second);
  EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"response", got[2].second}));
  EXPECT_EQ(got[4], (std::pair<std::string, std::string>{"response_end", got[2].second}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
