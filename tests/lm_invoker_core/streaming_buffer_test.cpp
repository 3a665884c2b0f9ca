/*
 * Drives a stream buffer through changes of block type and checks the events sent and the outputs
 * gathered. A switch to another type first flushes the open block, then sets the new type and, for
 * text and thinking, a fresh id, and last sends the start event. Flushing text or thinking sends
 * the end event before the output is stored, while tool calls are parsed and stored without
 * events. Switching to an empty type closes the last block, so a stream must end with that call.
 */
#include <regex>

#include <gtest/gtest.h>

#include "qorv_core/event.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/streaming_buffer_mixin.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_chain.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
namespace ot = qorv_zavodizod::output_transformer;
using s::StreamBufferType;
using qorv_core::Task;

namespace {

// Keeps each event in arrival order, so tests can check the sequence as well as the content.
struct RecordingEmitter : qorv_core::EventEmitter {
  std::vector<qorv_core::Event> events;
  Task<void> emit(qorv_core::Event event) override {
    events.push_back(std::move(event));
    co_return;
  }
};

// The using declarations let the tests call the mixin's flush and switch methods directly.
struct Host : li::StreamingBufferMixin {
  // Thinking is enabled by default; a test can clear the flag before it starts a stream.
  s::ThinkingConfig config{true};
  const s::ThinkingConfig& thinking() const override { return config; }
  using StreamingBufferMixin::_flush_text_buffer;
  using StreamingBufferMixin::_flush_thinking_buffer;
  using StreamingBufferMixin::_flush_tool_call_buffer;
  using StreamingBufferMixin::_switch_buffer;
};

// One stream: a host, its buffer, output and chain, and the events the chain delivered.
struct Stream {
  Host host;
  s::StreamBuffer buffer;
  s::LMOutput output;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  // An empty transformer list, so events reach the emitter as they were sent. Members are
  // initialised in the order they are declared, so the chain has to stay below the emitter it
  // receives.
  ot::OutputTransformerChain chain{{}, emitter};

  // Runs a single switch to its end, so buffer, output and events can be read right after the
  // call. An exception from the switch passes through to the caller.
  void to(std::string_view type) {
    qorv_test::run_task([&]() -> Task<void> { co_await host._switch_buffer(type, buffer, output, chain); });
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : emitter->events) out.emplace_back(e.type, e.id.value_or("<none>"));
    return out;
  }
};

// Accepts only lower-case version 4 UUIDs: the third group starts with 4 and the fourth with 8, 9,
// a or b.
bool is_uuid4(const std::string& id) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

// Nests name and arguments under "function", beside the id. The arguments are JSON text, not a
// map, and get parsed when the call is flushed.
u::AnyMap tool_call_map(u::Value id, u::Value name, u::Value arguments) {
  return u::AnyMap{{"id", std::move(id)}, {"function", u::AnyMap{{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}

}  // namespace

TEST(StreamingBuffer, TextBlockLifecycle) {
  Stream st;
  st.to(StreamBufferType::TEXT);
  // Copied now because the flush clears the buffer's id, and the end event must be compared with
  // it later.
  const std::string id = st.buffer.id;
  EXPECT_TRUE(is_uuid4(id)) << id;
  EXPECT_EQ(st.events(), (std::vector<std::pair<std::string, std::string>>{{"response_start", id}}));
  EXPECT_TRUE(st.output.outputs.empty());

  st.buffer.text += "Hel";
  st.to(StreamBufferType::TEXT);  // same type: nothing happens
  st.buffer.text += "lo";
  EXPECT_EQ(st.buffer.id, id);
  EXPECT_EQ(st.emitter->events.size(), 1u);

  // Closing joins the pieces gathered across both steps, "Hel" and "lo", into one output and then
  // resets type, id and text.
  st.to("");
  EXPECT_EQ(st.events(), (std::vector<std::pair<std::string, std::string>>{{"response_start", id}, {"response_end", id}}));
  EXPECT_EQ(st.output.texts(), std::vector<std::string>{"Hello"});
  EXPECT_EQ(st.buffer.type, "");
  EXPECT_EQ(st.buffer.id, "");
  EXPECT_EQ(st.buffer.text, "");

  // With nothing open and nothing requested, a second close adds neither an event nor an output.
  st.to("");
  EXPECT_EQ(st.emitter->events.size(), 2u);
  EXPECT_EQ(st.output.outputs.size(), 1u);
}

// Text, thinking and text again give three separate blocks. Each start and end pair shares one id,
// and the second text block gets a new id instead of resuming the first.
TEST(StreamingBuffer, InterleavedBlocksKeepTheirOrderAndIds) {
  Stream st;
  st.to(StreamBufferType::TEXT);
  const std::string a = st.buffer.id;
  st.buffer.text = "first";
  st.to(StreamBufferType::THINKING);
  const std::string b = st.buffer.id;
  st.buffer.thinking = "hmm";
  st.to(StreamBufferType::TEXT);
  const std::string c = st.buffer.id;
  st.buffer.text = "second";
  st.to("");

  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(st.events(), (std::vector<std::pair<std::string, std::string>>{{"response_start", a},
                                                                          {"response_end", a},
                                                                          {"thinking_start", b},
                                                                          {"thinking_end", b},
                                                                          {"response_start", c},
                                                                          {"response_end", c}}));
  // The later text is not joined to the earlier one, so the outputs keep the order of the stream.
  ASSERT_EQ(st.output.outputs.size(), 3u);
  EXPECT_EQ(st.output.outputs[0].type, "text");
  EXPECT_EQ(st.output.outputs[1].type, "thinking");
  EXPECT_EQ(st.output.outputs[2].type, "text");
  const auto& thinking = std::get<s::Thinking>(st.output.outputs[1].output);
  EXPECT_EQ(thinking.thinking, "hmm");
  EXPECT_EQ(thinking.id, "");  // the block's UUID is not copied
}

// The start event goes out at the switch, before it is known whether any content will follow. A
// block closed empty sends no end and stores no output, so a listener cannot rely on an end for
// every start.
TEST(StreamingBuffer, EmptyBlocksGetAStartButNoEnd) {
  for (std::string_view type : {StreamBufferType::TEXT, StreamBufferType::THINKING}) {
    Stream st;
    st.to(type);
    st.to("");
    EXPECT_EQ(st.emitter->events.size(), 1u) << type;
    EXPECT_TRUE(st.output.outputs.empty()) << type;
  }
}

// With thinking disabled the flush neither stores nor clears the text. "one " therefore survives
// the detour through a text block and is still there when thinking opens again.
TEST(StreamingBuffer, DisabledThinkingIsKeptAndNeverFlushed) {
  Stream st;
  st.host.config.enabled = false;
  st.to(StreamBufferType::THINKING);
  st.buffer.thinking = "one ";
  st.to(StreamBufferType::TEXT);
  st.to(StreamBufferType::THINKING);
  EXPECT_EQ(st.buffer.thinking, "one ");
  st.to("");
  EXPECT_TRUE(st.output.outputs.empty());
  // Two thinking starts and one text start; no end events.
  ASSERT_EQ(st.emitter->events.size(), 3u);
  // The text block in between stayed empty, so it has no end event either.
  for (const auto& e : st.emitter->events) EXPECT_TRUE(e.type.ends_with("_start")) << e.type;
}

// Opening either kind leaves the id empty, since there is no event for it to identify.
TEST(StreamingBuffer, ToolCallAndCitationBlocksHaveNoEvents) {
  Stream st;
  st.to(StreamBufferType::TOOL_CALL);
  EXPECT_EQ(st.buffer.id, "");
  st.buffer.tool_call = tool_call_map("call_1", "search", R"({"q": "news", "n": 2})");
  const u::AnyMap* map_before = &st.buffer.tool_call;
  // The type changes from tool call to citation, which flushes call_1. The map filled in next
  // belongs to no open tool call block.
  st.to(StreamBufferType::CITATION);
  EXPECT_EQ(st.buffer.id, "");
  st.buffer.tool_call = tool_call_map("call_2", "noargs", "{}");
  // The host closes a call itself while the type stays open; a flush of the wrong type does nothing.
  st.host._flush_tool_call_buffer(st.buffer, st.output);
  st.to("");
  EXPECT_TRUE(st.emitter->events.empty());

  // Only call_1 is stored. Neither the direct flush nor the final close touched call_2, because
  // the buffer's type was not a tool call at either point.
  ASSERT_EQ(st.output.tool_calls().size(), 1u);
  const s::ToolCall call = st.output.tool_calls()[0];
  EXPECT_EQ(call.id, "call_1");
  EXPECT_EQ(call.name, "search");
  // The argument text has been decoded into typed values: a string for "q" and an integer for "n".
  EXPECT_EQ(call.args, (u::AnyMap{{"q", "news"}, {"n", 2}}));
  EXPECT_EQ(call.data, std::nullopt);
  EXPECT_EQ(&st.buffer.tool_call, map_before);

  // Setting the type by hand makes the waiting call_2 flushable. Its "{}" gives empty arguments,
  // and the flush then empties the map.
  st.buffer.type = std::string(StreamBufferType::TOOL_CALL);
  st.host._flush_tool_call_buffer(st.buffer, st.output);
  ASSERT_EQ(st.output.tool_calls().size(), 2u);
  EXPECT_TRUE(st.output.tool_calls()[1].args.empty());
  EXPECT_TRUE(st.buffer.tool_call.empty());
}

// Everything is parsed and looked up before anything is stored or cleared, so a failure leaves the
// buffer complete. Arguments must be a JSON object: empty text is refused, where "{}" would be
// accepted.
TEST(StreamingBuffer, BadToolCallsFailAndKeepTheBuffer) {
  struct Case {
    const char* name;
    u::AnyMap map;
  };
  const Case cases[] = {
      {"empty arguments", tool_call_map("c", "t", "")},
      {"malformed arguments", tool_call_map("c", "t", "{\"a\":")},
      {"arguments not an object", tool_call_map("c", "t", "[1]")},
      {"missing id", u::AnyMap{{"function", u::AnyMap{{"name", "t"}, {"arguments", "{}"}}}}},
      {"missing function", u::AnyMap{{"id", "c"}}},
      {"missing name", u::AnyMap{{"id", "c"}, {"function", u::AnyMap{{"arguments", "{}"}}}}},
      {"missing arguments", u::AnyMap{{"id", "c"}, {"function", u::AnyMap{{"name", "t"}}}}},
  };
  for (const auto& c : cases) {
    Stream st;
    st.buffer.type = std::string(StreamBufferType::TOOL_CALL);
    st.buffer.tool_call = c.map;
    // Any exception type will do here, as the state left behind is what the case checks.
    EXPECT_ANY_THROW(st.to(StreamBufferType::TEXT)) << c.name;
    EXPECT_TRUE(st.output.outputs.empty()) << c.name;
    EXPECT_EQ(st.buffer.tool_call, c.map) << c.name;
    // The switch failed before the type changed.
    EXPECT_EQ(st.buffer.type, StreamBufferType::TOOL_CALL) << c.name;
    // The failure comes before the start event of the text block, so listeners hear nothing.
    EXPECT_TRUE(st.emitter->events.empty()) << c.name;
  }
}

// Sending an event without an emitter throws. The start event is the last step of a switch, so
// type and id are already set when it fails, unlike a failed flush, which leaves the old type.
TEST(StreamingBuffer, ChainWithoutEmitterFailsAfterTheTypeIsSet) {
  Stream st;
  st.chain.event_emitter = nullptr;
  EXPECT_THROW(st.to(StreamBufferType::TEXT), qorv_zavodizod::exceptions::ZavodizodValueError);
  EXPECT_EQ(st.buffer.type, StreamBufferType::TEXT);
  EXPECT_TRUE(is_uuid4(st.buffer.id));

  // A failing end event adds nothing and keeps the gathered text.
  st.buffer.text = "kept";
  // The end event is sent before the text is stored and cleared, so its failure loses nothing and
  // the block stays open.
  EXPECT_THROW(st.to(""), qorv_zavodizod::exceptions::ZavodizodValueError);
  EXPECT_TRUE(st.output.outputs.empty());
  EXPECT_EQ(st.buffer.text, "kept");
  EXPECT_EQ(st.buffer.type, StreamBufferType::TEXT);
}

// The switch calls the flush methods virtually, so a host can replace one of them.
TEST(StreamingBuffer, SwitchCallsTheHostsFlushes) {
  struct CountingHost : Host {
    int text_flushes = 0;
    // Counts calls and neither stores nor clears anything, so whatever is in the buffer's text
    // stays there.
    Task<void> _flush_text_buffer(s::StreamBuffer&, s::LMOutput&, ot::OutputTransformerChain&) override {
      ++text_flushes;
      co_return;
    }
  };
  CountingHost host;
  s::StreamBuffer buffer;
  s::LMOutput output;
  auto emitter = std::make_shared<RecordingEmitter>();
  ot::OutputTransformerChain chain{{}, emitter};
  qorv_test::run_task([&]() -> Task<void> {
    co_await host._switch_buffer(StreamBufferType::TEXT, buffer, output, chain);
    buffer.text = "never flushed by the base";
    co_await host._switch_buffer(StreamBufferType::TOOL_CALL, buffer, output, chain);
    co_await host._switch_buffer(StreamBufferType::TOOL_CALL, buffer, output, chain);
  });
  // The first switch, from no type to text, already calls the text flush, and text to tool call
  // makes the second call. The third switch asks for the open type and returns early. A flush is
  // thus called whatever block is open and has to check the type itself.
  EXPECT_EQ(host.text_flushes, 2);
  EXPECT_TRUE(output.outputs.empty());
}

}  // namespace QORV_UNITY_ID
