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

// A text-part event as the service frames it; `item` null leaves item_id out, a negative
// `output_index` leaves output_index out.
json::value part_event(const char* type, int seq, json::value item, int output_index, int content_index,
                       json::object extra = {}) {
  json::object event{{"type", type}, {"sequence_number", seq}};
  if (!item.is_null()) event["item_id"] = item;
  if (output_index >= 0) event["output_index"] = output_index;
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
// output index, else by item id.
TEST(OpenAIResponsesPartBlocks, PartsWithoutStartOpenAtTheirFirstDelta) {
  struct Shape {
    const char* name;
    json::value first_item, second_item;
    int first_index, second_index;
  };
  const std::vector<Shape> shapes{
      {"item ids and output indexes", kItem, kOtherItem, 0, 1},
      {"output indexes only", nullptr, nullptr, 0, 1},
      {"item ids only", kItem, kOtherItem, -1, -1},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::vector<json::value> events{
        delta(1, shape.first_item, shape.first_index, 0, "One"),
        delta(2, shape.first_item, shape.first_index, 0, " two"),
        text_done(3, shape.first_item, shape.first_index, 0, "One two"),
        delta(4, shape.second_item, shape.second_index, 0, "Three"),
        text_done(5, shape.second_item, shape.second_index, 0, "Three"),
        completed(6, "One twoThree"),
    };
    schema::LMOutput output;
    const CollectingEmitter sink = stream_call(events, output);
    EXPECT_EQ(blocks(sink),
              (std::vector<std::string>{"response_start(a)", "response(a,One)", "response(a, two)", "response_end(a)",
                                        "response_start(b)", "response(b,Three)", "response_end(b)"}));
  }
}

// A proxy in front of the service gives every event its own item id; the part is the one at its
// output index and content index all the same.
TEST(OpenAIResponsesPartBlocks, PartsAreKeptByOutputIndexUnderRotatingItemIds) {
  auto id = [](int n) { return json::value("capture-id-" + std::to_string(n)); };
  const std::vector<json::value> events{
      part_event("response.content_part.added", 3, id(10), 1, 0, {{"part", text_part("")}}),
      delta(4, id(11), 1, 0, "Hello"),
      delta(5, id(12), 1, 0, ","),
      delta(6, id(13), 1, 0, " world"),
      text_done(7, id(14), 1, 0, "Hello, world"),
      part_event("response.content_part.done", 8, id(15), 1, 0, {{"part", text_part("Hello, world")}}),
      completed(9, "Hello, world"),
  };
  schema::LMOutput output;
  const CollectingEmitter sink = stream_call(events, output);
  EXPECT_EQ(blocks(sink), (std::vector<std::string>{"response_start(a)", "response(a,Hello)", "response(a,,)",
                                                    "response(a, world)", "response_end(a)"}));
  EXPECT_EQ(output.text(), "Hello, world");
}

// A server whose part start carries the item id and whose deltas carry the output index alone:
// the deltas go under the started block, with no second block.
TEST(OpenAIResponsesPartBlocks, DeltasWithoutItemIdGoUnderTheStartedPart) {
  const std::vector<json::value> events{
      part_event("response.content_part.added", 3, kItem, 0, 0, {{"part", text_part("")}}),
      delta(4, nullptr, 0, 0, "One"),
      delta(5, nullptr, 0, 0, " two"),
      text_done(6, nullptr, 0, 0, "One two"),
      part_event("response.content_part.done", 7, kItem, 0, 0, {{"part", text_part("One two")}}),
      completed(8, "One two"),
  };
  schema::LMOutput output;
  const CollectingEmitter sink = stream_call(events, output);
  EXPECT_EQ(blocks(sink), (std::vector<std::string>{"response_start(a)", "response(a,One)", "response(a, two)",
                                                    "response_end(a)"}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
