// Streamed text parts in the shapes the service and compatible servers send them: each part's
// text and end go under its own block, whether parts overlap or come without a start event.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_responses.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace schema = qorv_zavodizod::schema;
using namespace responses_fake;

constexpr const char* kItem = "msg_68a1f2e3b4c5d6e70d5c1b2e8a7f4c3d";
constexpr const char* kOtherItem = "msg_68a1f2e3b4c5d6e8115d0c3f9b805d4e";

// The stream's block events, with block ids named a, b, ... in order of appearance.
std::vector<std::string> blocks(const CollectingEmitter& sink) {
  std::map<std::string, std::string> names;
  std::vector<std::string> out;
  for (const auto& e : *sink.events) {
    const std::string id = e.id.value_or("");
    std::string name = id.empty() ? "<empty>" : "";
    if (!id.empty()) {
      auto [it, added] = names.try_emplace(id, std::string(1, static_cast<char>('a' + names.size())));
      name = it->second;
    }
    std::string text = e.value.is_string() ? std::string(e.value.as_string()) : "";
    out.push_back(e.type + "(" + name + (text.empty() ? "" : "," + text) + ")");
  }
  return out;
}

// A text-part event as the service frames it; `item` null leaves item_id out.
json::value part_event(const char* type, int seq, json::value item, int output_index, int content_index,
                       json::object extra = {}) {
  json::object event{{"type", type}, {"sequence_number", seq}};
  if (!item.is_null()) event["item_id"] = item;
  event["output_index"] = output_index;
  event["content_index"] = content_index;
  for (auto& entry : extra) event[entry.key()] = entry.value();
  return event;
}

json::value delta(int seq, json::value item, int output_index, int content_index, const char* text) {
  return part_event("response.output_text.delta", seq, std::move(item), output_index, content_index,
                    {{"delta", text}, {"logprobs", json::array{}}, {"obfuscation", ""}});
}

json::value text_done(int seq, json::value item, int output_index, int content_index, const char* text) {
  return part_event("response.output_text.done", seq, std::move(item), output_index, content_index,
                    {{"text", text}, {"logprobs", json::array{}}});
}

json::object text_part(const char* text) {
  return {{"type", "output_text"}, {"annotations", json::array{}}, {"logprobs", json::array{}}, {"text", text}};
}

json::value completed(int seq, const std::string& text) {
  return {{"type", "response.completed"}, {"sequence_number", seq}, {"response", response(json::array{message(text)})}};
}

TEST(OpenAIResponsesPartBlocks, OverlappingPartsEachEndTheirOwnBlock) {
  const std::vector<json::value> events{
      part_event("response.content_part.added", 3, kItem, 0, 0, {{"part", text_part("")}}),
      part_event("response.content_part.added", 4, kItem, 0, 1, {{"part", text_part("")}}),
      delta(5, kItem, 0, 0, "A"),
      text_done(6, kItem, 0, 0, "A"),
      delta(7, kItem, 0, 1, "B"),
      text_done(8, kItem, 0, 1, "B"),
      part_event("response.content_part.done", 9, kItem, 0, 0, {{"part", text_part("A")}}),
      part_event("response.content_part.done", 10, kItem, 0, 1, {{"part", text_part("B")}}),
      completed(11, "AB"),
  };
  schema::LMOutput output;
  const CollectingEmitter sink = stream_call(events, output);
  EXPECT_EQ(blocks(sink), (std::vector<std::string>{"response_start(a)", "response_start(b)", "response(a,A)",
                                                    "response_end(a)", "response(b,B)", "response_end(b)"}));
  EXPECT_EQ(output.text(), "AB");
}

// Servers that send no content_part events: a part opens its block at its first delta, keyed by
// item id, else by output index.
TEST(OpenAIResponsesPartBlocks, PartsWithoutStartOpenAtTheirFirstDelta) {
  const std::vector<std::pair<const char*, std::pair<json::value, json::value>>> shapes{
      {"item ids", {kItem, kOtherItem}},
      {"output indexes only", {nullptr, nullptr}},
  };
  for (const auto& [name, items] : shapes) {
    SCOPED_TRACE(name);
    const std::vector<json::value> events{
        delta(1, items.first, 0, 0, "One"),
        delta(2, items.first, 0, 0, " two"),
        text_done(3, items.first, 0, 0, "One two"),
        delta(4, items.second, 1, 0, "Three"),
        text_done(5, items.second, 1, 0, "Three"),
        completed(6, "One twoThree"),
    };
    schema::LMOutput output;
    const CollectingEmitter sink = stream_call(events, output);
    EXPECT_EQ(blocks(sink),
              (std::vector<std::string>{"response_start(a)", "response(a,One)", "response(a, two)", "response_end(a)",
                                        "response_start(b)", "response(b,Three)", "response_end(b)"}));
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
