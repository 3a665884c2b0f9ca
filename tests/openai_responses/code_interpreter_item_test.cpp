// A code-interpreter item without its "code", as xAI's Responses endpoint sends it: the item is
// read without it and the answer reaches the caller, plain and streamed.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "fake_responses.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
using namespace responses_fake;
using qorv_test::run_task;

// The item has no "code" key at all, and no "outputs" either. Its "call_id" is present but empty,
// so "id" is the field that can identify it.
constexpr const char* kCodeItem =
    R"({"id":"ci_9f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b","call_id":"","type":"code_interpreter_call","status":"completed"})";
constexpr const char* kMessageItem =
    R"({"content":[{"type":"output_text","text":"55","logprobs":null,"annotations":[]}],)"
    R"("id":"msg_3c2b1a09-8f7e-6d5c-4b3a-291807f6e5d4","role":"assistant","type":"message","status":"completed"})";

// The code item comes before the message in "output", which fixes the indexes 0 and 1 used by the
// events. The first literal is wrapped in std::string because two plain character pointers cannot
// be joined with +.
json::value reply() {
  return json::parse(std::string(R"({"created_at":1757212291,"id":"5d6c7b8a-9e0f-4a1b-8c2d-3e4f5a6b7c8d",
      "incomplete_details":null,"max_output_tokens":null,"model":"grok-4-0709","object":"response","output":[)") +
                     kCodeItem + "," + kMessageItem + R"(],"parallel_tool_calls":true,"previous_response_id":null,
      "reasoning":{"effort":null,"summary":"detailed"},"temperature":null,"text":{"format":{"type":"text"}},
      "tool_choice":"auto","tools":[{"type":"code_interpreter","container":{"type":"auto"}}],"top_p":null,
      "usage":{"input_tokens":612,"input_tokens_details":{"cached_tokens":151},"output_tokens":339,
      "output_tokens_details":{"reasoning_tokens":310},"total_tokens":951,"num_sources_used":0,
      "num_server_side_tools_used":1},"user":null,"status":"completed","store":true})");
}

std::vector<json::value> events() {
  const json::value code = json::parse(kCodeItem);
  const json::value message = json::parse(kMessageItem);
  json::value started = reply();
  // The opening events show the response before any work is done: the same body, but still in
  // progress and with an empty output. The items then arrive through their own events.
  started.as_object()["status"] = "in_progress";
  started.as_object()["output"] = json::array{};
  const std::string part = R"({"type":"output_text","text":"","logprobs":null,"annotations":[]})";
  // Copied into a std::string so that it can be joined with the raw literals below. Taking the id
  // from the parsed message keeps the text events tied to the item they belong to.
  const std::string msg_id = std::string(message.at("id").as_string());
  auto event = [](std::string text) { return json::parse(text); };
  // Sequence numbers run from 0 to 10 without a gap. The code item goes straight from added to
  // done, with no event for its code in between, while the message passes through part, delta and
  // done events. The closing event repeats the full reply, so the text "55" appears several times
  // in the stream but only once as a delta.
  return {
      json::object{{"type", "response.created"}, {"sequence_number", 0}, {"response", started}},
      json::object{{"type", "response.in_progress"}, {"sequence_number", 1}, {"response", started}},
      json::object{{"type", "response.output_item.added"}, {"sequence_number", 2}, {"output_index", 0}, {"item", code}},
      json::object{{"type", "response.output_item.done"}, {"sequence_number", 3}, {"output_index", 0}, {"item", code}},
      json::object{{"type", "response.output_item.added"}, {"sequence_number", 4}, {"output_index", 1},
                   {"item", json::object{{"id", msg_id}, {"type", "message"}, {"role", "assistant"},
                                         {"status", "in_progress"}, {"content", json::array{}}}}},
      event(R"({"type":"response.content_part.added","sequence_number":5,"item_id":")" + msg_id +
            R"(","output_index":1,"content_index":0,"part":)" + part + "}"),
      event(R"({"type":"response.output_text.delta","sequence_number":6,"item_id":")" + msg_id +
            R"(","output_index":1,"content_index":0,"delta":"55","logprobs":[]})"),
      event(R"({"type":"response.output_text.done","sequence_number":7,"item_id":")" + msg_id +
            R"(","output_index":1,"content_index":0,"text":"55","logprobs":[]})"),
      event(R"({"type":"response.content_part.done","sequence_number":8,"item_id":")" + msg_id +
            R"(","output_index":1,"content_index":0,"part":{"type":"output_text","text":"55","logprobs":null,"annotations":[]}})"),
      json::object{{"type", "response.output_item.done"}, {"sequence_number", 9}, {"output_index", 1}, {"item", message}},
      json::object{{"type", "response.completed"}, {"sequence_number", 10}, {"response", reply()}},
  };
}

TEST(ResponsesCodeInterpreterItem, AnItemWithoutCodeIsReadAndTheAnswerKept) {
  qorv_test::FakeServer server;
  // Both forms of the same answer are registered, so the plain and the streamed pass can be held
  // to identical expectations.
  server.route("POST", "/v1/responses", responses(reply(), events()));
  auto invoker = make(server, {});
  // One invoker serves both passes; the sink and the arguments are new each time, so the plain
  // pass leaves no events behind for the streamed one.
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    CollectingEmitter sink;
    lm::InvokeArgs args;
    if (streamed) args.event_emitter = sink.emitter;
    const schema::LMOutput output = run_task([&] { return invoker->invoke(std::string("Sum 1 to 10."), args); });
    EXPECT_EQ(output.text(), "55");
    // Must stop the test on a wrong count, since the lines below index the first result.
    ASSERT_EQ(output.code_exec_results().size(), 1u);
    // The result carries the item's "id", not the empty "call_id".
    EXPECT_EQ(output.code_exec_results()[0].id, "ci_9f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b");
    // A missing "code" is read as empty text instead of failing the call, and the missing outputs
    // likewise give an empty list.
    EXPECT_EQ(output.code_exec_results()[0].code, "");
    EXPECT_TRUE(output.code_exec_results()[0].output.empty());
    // The text must be emitted once. If the done events or the closing response were emitted too,
    // the sink would hold "5555" or more.
    if (streamed) EXPECT_EQ(sink.text("response"), "55");
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
