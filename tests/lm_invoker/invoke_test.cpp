/*
 * Runs the shared invocation path against an invoker whose model replies are scripted, covering
 * the call budget, the tool loop, usage totals, streaming and input processing. A test queues
 * replies in `script`, runs the coroutine to its end through the invoke helper, then reads
 * `calls`, the record of what the model was sent. Replies are used in the order they were queued,
 * and with an empty script the model answers with the text "done". Tools report to a shared
 * ToolProbe, and a LogCapture has to exist before the call whose log lines it checks.
 */
#include <atomic>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lm_invoker/scripted_lm_invoker.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/content_policy.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_core::LogLevel;
using qorv_core::Task;
using qorv_core::testing::LogCapture;
using qorv_test::ScriptedCall;
using qorv_test::ScriptedLMInvoker;
using qorv_test::scripted_class_info;
using qorv_test::scripted_model_id;
using qorv_test::text_output;
namespace exc = qorv_zavodizod::exceptions;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using schema::LMOutput;
using schema::Message;
using schema::TokenUsage;
using schema::ToolCall;

// Takes the class info as a parameter so that a test can declare required config, supported
// attachments or native tools without defining another invoker class.
std::shared_ptr<ScriptedLMInvoker> make(lm::LMInvokerOptions options = {},
                                        std::shared_ptr<const lm::InvokerClassInfo> info = scripted_class_info()) {
  return lm::make_invoker<ScriptedLMInvoker>(scripted_model_id(), std::move(options), std::move(info));
}

// Blocks until the invocation ends and lets its exception out to the test. The lambda moves from
// the input and the arguments, so it may run just once per call of this helper.
LMOutput invoke(const std::shared_ptr<ScriptedLMInvoker>& invoker, schema::LMInput input, lm::InvokeArgs args = {}) {
  return qorv_test::run_task([&]() { return invoker->invoke(std::move(input), std::move(args)); });
}

ToolCall tool_call(std::string id, std::string name, utils::AnyMap args = {}) {
  return ToolCall{std::move(id), std::move(name), std::move(args), std::nullopt};
}

// An output made of tool calls alone. It makes the loop run the tools and call the model again as
// long as the budget allows.
LMOutput tool_call_output(std::vector<ToolCall> calls) {
  LMOutput output;
  for (auto& call : calls) output.add_tool_call(std::move(call));
  return output;
}

// Scripts a plain reply without stream events; streaming tests fill in `events` on the result.
ScriptedCall returns(LMOutput output) {
  ScriptedCall call;
  call.output = std::move(output);
  return call;
}

// A tool that sleeps, then answers with its "value" argument; counts how many run at once.
struct ToolProbe {
  // Tools inside their body at this moment. The counters are plain ints without a lock, so tools
  // sharing a probe must run on one thread.
  int running = 0;
  // Highest value `running` has reached; 1 would mean the tools ran one after another.
  int peak = 0;
  // Tool names in the order they completed, which can differ from the order they were called.
  std::vector<std::string> finished;
  // Waits that ended with an exception and not by the timer expiring.
  int cancelled = 0;
};

// The probe is shared with the tool's closure, so it outlives the invocation and can be read
// afterwards.
qorv_core::Tool sleeping_tool(std::string name, std::shared_ptr<ToolProbe> probe,
                              std::chrono::milliseconds sleep = std::chrono::milliseconds(20)) {
  qorv_core::Tool tool;
  tool.name = name;
  tool.func = [probe, sleep, name](const boost::json::object& args) -> Task<boost::json::value> {
    ++probe->running;
    probe->peak = std::max(probe->peak, probe->running);
    // Lowers `running` from a destructor, so the count is right whether the tool returns or
    // throws.
    struct Leave {
      ToolProbe& p;
      ~Leave() { --p.running; }
    } leave{*probe};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, sleep);
    std::exception_ptr error;
    try {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (...) {
      // Cancelling a wait started with use_awaitable makes it throw, which is how a cancelled tool
      // ends up here.
      error = std::current_exception();
    }
    if (error) {
      ++probe->cancelled;
      // The error is passed on after counting; swallowing it would make a cancelled tool look like
      // one that had answered.
      std::rethrow_exception(error);
    }
    // Recorded after the sleep, so the list shows completion order and leaves out cancelled tools.
    probe->finished.push_back(name);
    // The argument comes back with its JSON type intact, which lets a test send a number or an
    // object through result formatting.
    if (const auto* value = args.if_contains("value")) co_return *value;
    co_return boost::json::value(name + " result");
  };
  return tool;
}

std::vector<std::string> roles_of(const boost::json::array& messages) {
  std::vector<std::string> roles;
  for (const auto& m : messages) roles.emplace_back(m.at("role").as_string());
  return roles;
}

// E has to be named by the caller, and an exception of an unrelated type escapes to GoogleTest. If
// nothing is thrown, the failure is recorded and an empty string returned, so the caller's text
// comparison fails as well.
template <class E, class F>
std::string error_message(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected error not raised";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Budget and the tool-call loop

TEST(LMInvokerInvoke, CallBudgetBelowOneIsRefusedBeforeAnything) {
  // Covers the boundary value 0 and a negative number.
  for (int max_calls : {0, -3}) {
    LogCapture logs;
    auto invoker = make();
    EXPECT_EQ(error_message<exc::ZavodizodValueError>([&] { invoke(invoker, "Hi", {.max_calls = max_calls}); }),
              "`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");
    EXPECT_TRUE(invoker->calls.empty());
    // Not even the "Invoking" line is logged, so the budget check has to stay ahead of the
    // logging.
    EXPECT_TRUE(logs.messages("ScriptedLMInvoker").empty());
  }
}

// Without `max_calls` the model is called once, and its tool calls are handed back for the caller
// to deal with. The probe confirms that the tool did not run, although it was registered.
TEST(LMInvokerInvoke, DefaultBudgetReturnsToolCallsUnexecuted) {
  LogCapture logs;
  auto probe = std::make_shared<ToolProbe>();
  auto invoker = make({.tools = std::vector<schema::LMTool>{sleeping_tool("search", probe)}});
  invoker->script.push_back(returns(tool_call_output({tool_call("c1", "search")})));
  LMOutput output = invoke(invoker, "Hello");
  EXPECT_EQ(invoker->calls.size(), 1u);
  EXPECT_EQ(output.tool_calls().size(), 1u);
  EXPECT_TRUE(probe->finished.empty());
  ASSERT_TRUE(output.duration.has_value());
  EXPECT_GE(*output.duration, 0.0);
  EXPECT_EQ(logs.messages("ScriptedLMInvoker", LogLevel::info),
            std::vector<std::string>{"Invoking 'openai/scripted-model'"});
  // The text became one user message.
  ASSERT_EQ(invoker->calls[0].messages.size(), 1u);
  EXPECT_EQ(invoker->calls[0].messages[0].at("role"), "user");
  // The scripted invoker records contents in a quoted text form, hence the inner quotes around
  // Hello.
  EXPECT_EQ(invoker->calls[0].messages[0].at("contents"), (boost::json::array{"'Hello'"}));
}

// A budget of 5 is an upper bound: the scripted reply has no tool calls, so the loop stops after
// one model call.
TEST(LMInvokerInvoke, OutputWithoutToolCallsEndsTheLoop) {
  auto invoker = make();
  LMOutput output = invoke(invoker, "Hi", {.max_calls = 5});
  EXPECT_EQ(invoker->calls.size(), 1u);
  EXPECT_EQ(output.text(), "done");
  EXPECT_TRUE(output.duration.has_value());
}

// The budget counts model calls, and tools run between them. With 3 calls the tools of c0 and c1
// run, while c2 arrives with the last call and is returned unexecuted. This gives three model
// calls and two finished tools.
TEST(LMInvokerInvoke, BudgetBoundsModelCallsAndToolIterations) {
  auto probe = std::make_shared<ToolProbe>();
  auto invoker = make({.tools = std::vector<schema::LMTool>{sleeping_tool("search", probe, std::chrono::milliseconds(1))}});
  for (int i = 0; i < 3; ++i)
    invoker->script.push_back(returns(tool_call_output({tool_call("c" + std::to_string(i), "search")})));
  std::vector<Message> conversation{Message::user(schema::MessageContent{std::string("Go")})};
  LMOutput output = invoke(invoker, conversation, {.max_calls = 3});

  EXPECT_EQ(invoker->calls.size(), 3u);
  EXPECT_EQ(probe->finished.size(), 2u);
  ASSERT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.tool_calls()[0].id, "c2");
  // A round with one tool call adds an assistant message and a user message holding the result, so
  // the three requests carry 1, 3 and 5 messages.
  EXPECT_EQ(roles_of(invoker->calls[2].messages),
            (std::vector<std::string>{"user", "assistant", "user", "assistant", "user"}));
  // The caller's list is untouched.
  EXPECT_EQ(conversation.size(), 1u);
}

TEST(LMInvokerInvoke, ToolsOfOneOutputRunConcurrentlyAndAnswerInCallOrder) {
  // The sleeps run against the call order: 60 ms for the first tool, 30 ms for the second and 1 ms
  // for the third. Completion order and call order therefore differ, and the test can tell them
  // apart.
  auto probe = std::make_shared<ToolProbe>();
  auto invoker = make({.tools = std::vector<schema::LMTool>{
                           sleeping_tool("slow", probe, std::chrono::milliseconds(60)),
                           sleeping_tool("mid", probe, std::chrono::milliseconds(30)),
                           sleeping_tool("fast", probe, std::chrono::milliseconds(1))}});
  LMOutput first;
  // Mixes the kinds of output item, to show which of them go back to the model in the assistant
  // message.
  first.add_thinking(schema::Thinking{"t1", "let me see", "thinking", ""});
  first.add_text(std::string("Checking."));
  first.add_structured(utils::AnyMap{{"dropped", true}});
  first.add_tool_call(tool_call("a", "slow", {{"value", 42}}));
  first.add_tool_call(tool_call("b", "mid", {{"value", utils::AnyMap{{"k", "v"}}}}));
  first.add_tool_call(tool_call("c", "fast"));
  invoker->script.push_back(returns(first));

  invoke(invoker, "Go", {.max_calls = 2});

  // The three tools were inside their sleep together. Run in turn, they would have left the peak
  // at 1.
  EXPECT_EQ(probe->peak, 3);
  EXPECT_EQ(probe->finished, (std::vector<std::string>{"fast", "mid", "slow"}));
  ASSERT_EQ(invoker->calls.size(), 2u);
  const auto& sent = invoker->calls[1].messages;
  // The results travel as one user message per tool call, not gathered into a single message.
  EXPECT_EQ(roles_of(sent), (std::vector<std::string>{"user", "assistant", "user", "user", "user"}));
  const auto& assistant = sent[1].at("contents").as_array();
  ASSERT_EQ(assistant.size(), 5u);  // thinking, text, three tool calls; the structured item is left out
  EXPECT_NE(std::string(assistant[0].as_string()).find("let me see"), std::string::npos);
  EXPECT_EQ(assistant[1], "'Checking.'");
  EXPECT_NE(std::string(assistant[2].as_string()).find("id='a'"), std::string::npos);
  // Results follow the order of the tool calls; non-text results arrive as their text form.
  EXPECT_NE(std::string(sent[2].at("contents").at(0).as_string()).find("output='42'"), std::string::npos);
  // The object is rendered as {'k': 'v'}. That text contains single quotes, so the recorded form
  // wraps it in double quotes, unlike the '42' above.
  EXPECT_NE(std::string(sent[3].at("contents").at(0).as_string()).find("output=\"{'k': 'v'}\""), std::string::npos);
  EXPECT_NE(std::string(sent[4].at("contents").at(0).as_string()).find("output='fast result'"), std::string::npos);
}

// The budget has to be above 1 here: with a single call the tool call would be returned and the
// tool not looked up. The error ends the invocation before a second model call.
TEST(LMInvokerInvoke, UnknownToolFailsTheInvocation) {
  auto invoker = make();
  invoker->script.push_back(returns(tool_call_output({tool_call("c1", "missing")})));
  EXPECT_EQ(error_message<exc::ZavodizodValueError>([&] { invoke(invoker, "Hi", {.max_calls = 3}); }),
            "Tool 'missing' not found in the tool dictionary. Add the tool to the tools list and retry.");
  EXPECT_EQ(invoker->calls.size(), 1u);
}

TEST(LMInvokerInvoke, FailingToolCancelsAndAwaitsItsSiblings) {
  auto probe = std::make_shared<ToolProbe>();
  qorv_core::Tool failing;
  failing.name = "broken";
  failing.func = [](const boost::json::object&) -> Task<boost::json::value> {
    // Waits 5 ms so that the slow sibling has started and is in its sleep when this tool fails.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
    throw std::runtime_error("tool broke");
  };
  auto invoker = make({.tools = std::vector<schema::LMTool>{sleeping_tool("slow", probe, std::chrono::seconds(20)),
                                                            failing}});
  invoker->script.push_back(returns(tool_call_output({tool_call("a", "slow"), tool_call("b", "broken")})));
  const auto start = std::chrono::steady_clock::now();
  // The tool's own error reaches the caller unchanged, not translated.
  EXPECT_EQ(error_message<std::runtime_error>([&] { invoke(invoker, "Hi", {.max_calls = 2}); }), "tool broke");
  // The slow tool sleeps for 20 seconds, so finishing in under 5 shows that it was cancelled and
  // not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(probe->cancelled, 1);
  // The sibling had left its body before invoke returned. Without awaiting it, a tool could still
  // be running after the caller has seen the error.
  EXPECT_EQ(probe->running, 0);
  EXPECT_EQ(invoker->calls.size(), 1u);
}

TEST(LMInvokerInvoke, ToolLookupSeesTheToolMapOfTheMoment) {
  auto probe = std::make_shared<ToolProbe>();
  auto invoker = make();
  qorv_core::Tool installer;
  installer.name = "install";
  // A raw pointer on purpose: the invoker holds the tool, so a shared_ptr in the tool's closure
  // would form an ownership cycle and the invoker would not be freed. The test's own `invoker`
  // keeps the object alive during the call.
  ScriptedLMInvoker* raw = invoker.get();
  installer.func = [raw, probe](const boost::json::object&) -> Task<boost::json::value> {
    // Replaces the tools in the middle of the invocation. "late" does not exist when the first
    // model call is made, so a tool map copied once at the start would fail on the second round.
    raw->set_tools(std::vector<schema::LMTool>{sleeping_tool("late", probe, std::chrono::milliseconds(1))});
    co_return "installed";
  };
  invoker->set_tools(std::vector<schema::LMTool>{installer});
  invoker->script.push_back(returns(tool_call_output({tool_call("a", "install")})));
  invoker->script.push_back(returns(tool_call_output({tool_call("b", "late")})));
  // Three model calls are needed: one that asks for "install", one that asks for "late", and one
  // that gets the default "done" and ends the loop.
  invoke(invoker, "Hi", {.max_calls = 3});
  EXPECT_EQ(probe->finished, std::vector<std::string>{"late"});
}

// ---------------------------------------------------------------------------------------------
// Usage across calls

struct UsageCase {
  const char* name;
  std::optional<TokenUsage> first;
  std::optional<TokenUsage> second;
  // An empty value means that the final output must report no usage.
  std::optional<TokenUsage> expected;
};

TEST(LMInvokerInvoke, UsageIsSummedWhileEveryCallReportsIt) {
  // In the first row 10 + 7 and 5 + 3 give 17 and 8. If the second call lacks usage, the total is
  // dropped and the first call's counts are not passed off as the whole. If the first lacks it,
  // the second call's own 7 and 3 stand.
  const std::vector<UsageCase> cases{
      {"both", TokenUsage(10, 5), TokenUsage(7, 3), TokenUsage(17, 8)},
      {"second missing", TokenUsage(10, 5), std::nullopt, std::nullopt},
      {"first missing", std::nullopt, TokenUsage(7, 3), TokenUsage(7, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<ToolProbe>();
    auto invoker = make({.tools = std::vector<schema::LMTool>{sleeping_tool("t", probe, std::chrono::milliseconds(1))}});
    LMOutput first = tool_call_output({tool_call("a", "t")});
    first.token_usage = c.first;
    LMOutput second = text_output("end");
    second.token_usage = c.second;
    invoker->script.push_back(returns(first));
    invoker->script.push_back(returns(second));
    EXPECT_EQ(invoke(invoker, "Hi", {.max_calls = 2}).token_usage, c.expected);
  }
}

// Once one call is marked invalid, the total is withheld even though the second call reports sound
// counts of 7 and 3, and the mark moves to the final output.
TEST(LMInvokerInvoke, InvalidUsageMarkIsCarriedForward) {
  for (bool second_has_own_reason : {false, true}) {
    SCOPED_TRACE(second_has_own_reason);
    auto probe = std::make_shared<ToolProbe>();
    auto invoker = make({.tools = std::vector<schema::LMTool>{sleeping_tool("t", probe, std::chrono::milliseconds(1))}});
    LMOutput first = tool_call_output({tool_call("a", "t")});
    first.token_usage = TokenUsage(10, 5);
    first.metadata.set("qorv.usage.status", "invalid");
    first.metadata.set("qorv.usage.invalid_reason", "negative counts");
    LMOutput second = text_output("end");
    second.token_usage = TokenUsage(7, 3);
    if (second_has_own_reason) {
      second.metadata.set("qorv.usage.status", "invalid");
      second.metadata.set("qorv.usage.invalid_reason", "own reason");
    }
    invoker->script.push_back(returns(first));
    invoker->script.push_back(returns(second));
    LMOutput output = invoke(invoker, "Hi", {.max_calls = 2});
    EXPECT_FALSE(output.token_usage.has_value());
    EXPECT_EQ(*output.metadata.find("qorv.usage.status"), utils::Value("invalid"));
    // The reason from the earlier call fills in only when the last output has none of its own.
    EXPECT_EQ(*output.metadata.find("qorv.usage.invalid_reason"),
              utils::Value(second_has_own_reason ? "own reason" : "negative counts"));
  }
}

// ---------------------------------------------------------------------------------------------
// Streaming

using CollectingEmitter = qorv_test::EventCollector;

// One thinking block and one response block, each with its own id. The response text comes in two
// pieces, "Hel" and "lo", so a block with several content events is covered.
std::vector<qorv_core::Event> two_blocks() {
  return {schema::ThinkingEvent::start("t1"), schema::ThinkingEvent::content("t1", "hmm"),
          schema::ThinkingEvent::end("t1"),   schema::ResponseEvent::start("r1"),
          schema::ResponseEvent::content("r1", "Hel"), schema::ResponseEvent::content("r1", "lo"),
          schema::ResponseEvent::end("r1")};
}

TEST(LMInvokerStreaming, EventsArriveStartContentEndPerBlock) {
  CollectingEmitter sink;
  auto invoker = make();
  ScriptedCall call = returns(text_output("Hello"));
  call.events = two_blocks();
  invoker->script.push_back(call);
  invoke(invoker, "Hi", {.event_emitter = sink.emitter});
  // Passing an event emitter is what turns streaming on; the tests that pass none see `stream` as
  // false.
  ASSERT_TRUE(invoker->calls[0].stream);
  ASSERT_TRUE(invoker->calls[0].has_streamer);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : *sink.events) seen.emplace_back(e.type, e.id.value_or(""));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"thinking_start", "t1"},
                                                                      {"thinking", "t1"},
                                                                      {"thinking_end", "t1"},
                                                                      {"response_start", "r1"},
                                                                      {"response", "r1"},
                                                                      {"response", "r1"},
                                                                      {"response_end", "r1"}}));
}

TEST(LMInvokerStreaming, BufferedDeltasBecomeOneStartContentEndRunPerBlock) {
  CollectingEmitter sink;
  auto invoker = lm::make_invoker<qorv_test::StreamingScriptedLMInvoker>(scripted_model_id(),
                                                                          lm::LMInvokerOptions{.thinking = true});
  // A change of kind closes the open block. The deltas a, b, c, d, e form the runs ab, cd and e,
  // so the last thinking delta opens a third block and does not rejoin the first.
  invoker->streams.push_back({{"thinking", "a"}, {"thinking", "b"}, {"text", "c"}, {"text", "d"}, {"thinking", "e"}});
  LMOutput output = invoke(invoker, "Hi", {.event_emitter = sink.emitter});

  std::vector<std::string> types;
  std::vector<std::string> block_ids;
  for (const auto& e : *sink.events) {
    types.push_back(e.type);
    // Collapses neighbouring equal ids, leaving one entry per block as long as the events of a
    // block carry the same id.
    if (block_ids.empty() || block_ids.back() != e.id.value_or("")) block_ids.push_back(e.id.value_or(""));
  }
  // Eleven events: five for the deltas, plus a start and an end for each of the three blocks.
  EXPECT_EQ(types, (std::vector<std::string>{"thinking_start", "thinking", "thinking", "thinking_end", "response_start",
                                             "response", "response", "response_end", "thinking_start", "thinking",
                                             "thinking_end"}));
  ASSERT_EQ(block_ids.size(), 3u);  // every event of a block carries the block's id
  // The two thinking blocks need distinct ids, or a consumer grouping events by id would merge
  // them.
  EXPECT_NE(block_ids[0], block_ids[2]);
  ASSERT_EQ(output.outputs.size(), 3u);
  EXPECT_EQ(output.thinkings()[0].thinking, "ab");
  EXPECT_EQ(output.text(), "cd");
  EXPECT_EQ(output.thinkings()[1].thinking, "e");
}

TEST(LMInvokerStreaming, ResponseSchemaOrImageGenerationSwitchStreamingOff) {
  lm::InvokerClassInfo info;
  // Declares image generation as a native tool of this class, which the second invoker asks for by
  // its string name.
  info.supported_native_tools = {schema::NativeToolType::IMAGE_GENERATION};
  const auto shared_info = scripted_class_info(info);
  std::vector<std::shared_ptr<ScriptedLMInvoker>> invokers{
      make({.response_schema = schema::ResponseSchema(boost::json::object{{"title", "A"}, {"type", "object"}})},
           shared_info),
      make({.tools = std::vector<schema::LMTool>{std::string("image_generation")}}, shared_info)};
  for (const auto& invoker : invokers) {
    CollectingEmitter sink;
    ScriptedCall call = returns(text_output("whole"));
    // The events are scripted even though they must not arrive, so an empty sink below means that
    // streaming was off and not that there was nothing to send.
    call.events = two_blocks();
    invoker->script.push_back(call);
    EXPECT_EQ(invoke(invoker, "Hi", {.event_emitter = sink.emitter}).text(), "whole");
    EXPECT_FALSE(invoker->calls[0].stream);
    EXPECT_FALSE(invoker->calls[0].has_streamer);
    EXPECT_TRUE(sink.events->empty());
  }
}

TEST(LMInvokerStreaming, OutputTransformersRunOnEveryOutput) {
  auto invoker = make({.output_transformers = std::vector<qorv_zavodizod::output_transformer::OutputTransformer>{
                           std::string("think_tag")}});
  // The tagged part is taken out of the text and becomes a thinking item, leaving "answer" as the
  // text.
  invoker->script.push_back(returns(text_output("<think>plan</think>answer")));
  LMOutput output = invoke(invoker, "Hi");
  EXPECT_FALSE(invoker->calls[0].stream);
  EXPECT_EQ(output.text(), "answer");
  ASSERT_EQ(output.thinkings().size(), 1u);
  EXPECT_EQ(output.thinkings()[0].thinking, "plan");
}

TEST(LMInvokerStreaming, OutputCheckFailureNamesTheInvoker) {
  // The empty script makes the model answer with plain text, so an output check that asks for a
  // structured item has to fail.
  auto invoker = make({.output_transformers = std::vector<qorv_zavodizod::output_transformer::OutputTransformer>{
                           utils::AnyMap{{"type", "validation"}, {"output_types", utils::ValueList{"structured"}}}}});
  EXPECT_EQ(error_message<exc::MissingOutputItemError>([&] { invoke(invoker, "Hi"); }),
            "[ScriptedLMInvoker] The model output is missing required item types: structured. Retry the request, or "
            "adjust the prompt so the model returns them.");
}

// ---------------------------------------------------------------------------------------------
// Input processing

TEST(LMInvokerInput, ConfigurationSourcesMergeInPrecedenceWithOneOverlapWarning) {
  lm::InvokerClassInfo info;
  // The key comes from a different source than the ones below, so the merged result shows where
  // each value was taken from.
  info.required_config = {{"max_tokens", 100}};
  auto invoker = make({.default_hyperparameters = lm::JsonObject{{"temperature", 0.1}}}, scripted_class_info(info));
  invoker->system_message_config = lm::JsonObject{{"system", "be brief"}};
  invoker->builtin_config = lm::JsonObject{{"tools", "builtin"}, {"response_format", "json"}};
  invoker->clear_tools();

  LogCapture logs;
  auto [messages, config] =
      invoker->_process_input(std::string("Hello"), lm::JsonObject{{"temperature", 0.7}, {"tools", "mine"}});
  // The caller's "tools" replaces the builtin value, while "response_format" has no rival and
  // stays. The caller's temperature of 0.7 stands and the default of 0.1 is not applied.
  EXPECT_EQ(config, (lm::JsonObject{{"system", "be brief"},
                                    {"tools", "mine"},
                                    {"response_format", "json"},
                                    {"max_tokens", 100},
                                    {"temperature", 0.7}}));
  // The overlap on "tools" is reported, but replacing the default temperature is not, since that
  // key is not part of the builtin config.
  EXPECT_EQ(logs.messages("ScriptedLMInvoker", LogLevel::warning),
            std::vector<std::string>{"The following config keys will overwrite the builtin config: {'tools'}. Please "
                                     "note that this may alter the behavior defined during init time."});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, schema::MessageRole::USER);

  // Absent hyperparameters apply the defaults; an empty map does not.
  auto [m1, with_defaults] = invoker->_process_input(std::string("Hi"), std::nullopt);
  EXPECT_EQ(with_defaults.at("temperature"), 0.1);
  auto [m2, without_defaults] = invoker->_process_input(std::string("Hi"), lm::JsonObject{});
  EXPECT_FALSE(without_defaults.contains("temperature"));
  // The required config is merged in even when the caller passes an empty map, unlike the
  // defaults.
  EXPECT_EQ(without_defaults.at("max_tokens"), 100);
}

TEST(LMInvokerInput, RequiredKeyOverlappingBuiltinIsReportedOnEveryCall) {
  lm::InvokerClassInfo info;
  // "max_tokens" also appears in the builtin config below and "stream_options" does not, so one
  // required key overlaps and the other serves as a control.
  info.required_config = {{"stream_options", 1}, {"max_tokens", 5}};
  auto invoker = make({}, scripted_class_info(info));
  invoker->builtin_config = lm::JsonObject{{"max_tokens", 9}};
  invoker->clear_tools();
  LogCapture logs;
  invoker->_process_input(std::string("Hi"), std::nullopt);
  invoker->_process_input(std::string("Hi"), lm::JsonObject{{"stream_options", 2}});
  // Two calls give two warnings: the message is not held back after its first appearance.
  EXPECT_EQ(logs.messages("ScriptedLMInvoker", LogLevel::warning).size(), 2u);
  EXPECT_TRUE(logs.contains("{'max_tokens'}"));
}

TEST(LMInvokerInput, ListsOfContentsBecomeOneUserMessageAndEmptyListsAreRefused) {
  auto invoker = make();
  auto [messages, config] =
      invoker->_process_input(std::vector<schema::MessageContent>{std::string("a"), std::string("b")}, std::nullopt);
  ASSERT_EQ(messages.size(), 1u);
  // Both strings land in the same message; a message per item would change the conversation the
  // model sees.
  EXPECT_EQ(messages[0].contents.size(), 2u);
  EXPECT_THROW(invoker->_process_input(std::vector<Message>{}, std::nullopt), exc::ZavodizodValueError);
  // Validation sees the transformed messages: a tool result in an assistant message is refused.
  EXPECT_THROW(invoker->_process_input(std::vector<Message>{Message::assistant(schema::MessageContent{
                                           schema::ToolResult{.id = "x", .output = "y"}})},
                                       std::nullopt),
               exc::ZavodizodValueError);
}

TEST(LMInvokerInput, InputTransformersRunOnACopyBeforeValidation) {
  auto invoker = make({.input_transformers = std::vector<qorv_zavodizod::input_transformer::InputTransformer>{
                           std::string("filter_empty")}});
  // The second string is just spaces, which the filter treats as empty.
  std::vector<Message> conversation{
      Message::user(std::vector<schema::MessageContent>{std::string("keep"), std::string("  ")})};
  auto [messages, config] = invoker->_process_input(conversation, std::nullopt);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].contents, std::vector<schema::MessageContent>{std::string("keep")});
  // The transformer worked on a copy, so the caller can reuse the conversation for another call.
  EXPECT_EQ(conversation[0].contents.size(), 2u);
  // The transformer's own refusal passes unchanged.
  EXPECT_THROW(invoker->_process_input(std::vector<Message>{Message::user(schema::MessageContent{std::string(" ")})},
                                       std::nullopt),
               exc::ZavodizodValueError);
}

TEST(LMInvokerInput, ContentPolicyRunsBeforeAttachmentContext) {
  namespace cp = schema::content_policy;
  lm::InvokerClassInfo info;
  // The conversation below puts documents in the user message and one in the assistant message, so
  // the class info declares support for both.
  info.supported_attachments = {schema::AttachmentType::DOCUMENT};
  info.supports_assistant_attachments = true;
  auto policy = std::make_shared<cp::ContentPolicy>();
  // Cuts text to five characters: "a long question" becomes "a lon". The limit is short enough
  // that a rendered context put through it would visibly shrink.
  policy->text = std::vector<cp::TextConstraintPtr>{cp::TextConstraint::create({.max_size = 5})};
  auto invoker = make({.content_policy = cp::ContentPolicy::Ptr(policy)}, scripted_class_info(info));

  auto before = schema::Attachment::from_bytes("plain notes", "before.txt");
  before->configure_context(
      {.placement = schema::attachment::ContextPlacement::BEFORE, .fields = std::vector<std::string>{"filename"}});
  auto after = schema::Attachment::from_bytes("more notes", "after.txt");
  // No placement is given here, and the check on user[4] shows that the context then follows its
  // attachment.
  after->configure_context({.fields = std::vector<std::string>{"filename"}});
  // Has no context configured, so it must come through without a text item beside it.
  auto bare = schema::Attachment::from_bytes("bare notes", "bare.txt");
  std::vector<Message> conversation{
      Message::user(std::vector<schema::MessageContent>{std::string("a long question"), before, after, bare}),
      Message::assistant(std::vector<schema::MessageContent>{std::string("a long answer"), after})};

  auto [messages, config] = invoker->_process_input(conversation, std::nullopt);
  ASSERT_EQ(messages.size(), 2u);
  const auto& user = messages[0].contents;
  // Four contents become six: the cut text, the context of before.txt, before.txt, after.txt, its
  // context, and the bare attachment.
  ASSERT_EQ(user.size(), 6u);
  EXPECT_EQ(std::get<std::string>(user[0]), "a lon");
  const auto& context_before = std::get<std::string>(user[1]);
  EXPECT_GT(context_before.size(), 5u);  // rendered context is not cut by the text constraint
  EXPECT_NE(context_before.find("before.txt"), std::string::npos);
  EXPECT_EQ(std::get<schema::AttachmentPtr>(user[2]), before);
  EXPECT_EQ(std::get<schema::AttachmentPtr>(user[3]), after);
  EXPECT_NE(std::get<std::string>(user[4]).find("after.txt"), std::string::npos);
  EXPECT_EQ(std::get<schema::AttachmentPtr>(user[5]), bare);
  // Assistant messages are policed but never expanded.
  ASSERT_EQ(messages[1].contents.size(), 2u);
  // The text is cut as in the user message, but the size of 2 shows that no context was added,
  // although the same `after` attachment gained one there.
  EXPECT_EQ(std::get<std::string>(messages[1].contents[0]), "a lon");
  // The caller's messages are unchanged.
  EXPECT_EQ(std::get<std::string>(conversation[0].contents[0]), "a long question");
  EXPECT_EQ(conversation[0].contents.size(), 4u);
}

TEST(LMInvokerInput, TraceAttributesOfUnsupportedKindsAreDropped) {
  LogCapture logs;
  auto invoker = make();
  // "team" holds a string and "tags" a list. The unsupported value costs a log message and not the
  // call, which runs to its end.
  invoke(invoker, "Hi", {.trace_attributes = utils::AnyMap{{"team", "core"}, {"tags", utils::ValueList{"a"}}}});
  EXPECT_TRUE(logs.contains("Skipping trace attribute 'tags' with unsupported value type 'list'."));
}

}  // namespace

}  // namespace QORV_UNITY_ID
