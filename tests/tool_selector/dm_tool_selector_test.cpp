// Tool selectors: input checks, construction, the decision request a selection makes, the
// threshold and cap, and narrowing the tools of a language-model request.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dm_invoker/dm_test_support.hpp"
#include "dm_invoker/scripted_dm_invoker.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/tool_selector.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace dm_tool_selector_test {

namespace dm = qorv_zavodizod::dm_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace ts = qorv_zavodizod::tool_selector;
namespace utils = qorv_zavodizod::utils;
namespace json = boost::json;
using qorv_core::Tool;
using qorv_test::ScriptedDMInvoker;
using schema::DMQuestion;
using schema::Message;
using utils::AnyMap;
using utils::Value;
using utils::ValueList;

Tool tool(std::string name, std::optional<std::string> description = "does things") {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  return t;
}

std::vector<Tool> tools(std::size_t n) {
  std::vector<Tool> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(tool("t" + std::to_string(i)));
  return out;
}

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

std::vector<Message> request() { return {Message::user("Plan my trip")}; }

std::shared_ptr<ScriptedDMInvoker> scripted() {
  static const dm::DMInvokerClassInfo info = qorv_test::scripted_dm_class_info();
  return dm::make_dm_invoker<ScriptedDMInvoker>(info, schema::ModelId{schema::ModelProvider::OPENAI, "d", std::nullopt});
}

std::vector<Tool> select(ts::DMToolSelector& selector, std::vector<Message> messages, std::vector<Tool> candidates,
                         std::optional<std::int64_t> max_tools = std::nullopt) {
  return qorv_test::run_task([&]() -> qorv_core::Task<std::vector<Tool>> {
    co_return co_await selector.select(std::move(messages), std::move(candidates), max_tools);
  });
}

using qorv_test::error_message;

// ---------------------------------------------------------------------------------------------
// Input checks and construction

TEST(ToolSelectorInput, ChecksRunInOrderAndStopAtTheFirst) {
  const std::string cap = "max_tools must be a positive integer. Set a value of 1 or more.";
  const std::string no_messages =
      "messages must not be empty when candidate tools are provided. Add the complete LM input and retry.";
  const std::string duplicate = "Candidate tool names must be unique. Rename duplicates and retry.";
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<Tool> tools;
    std::optional<std::int64_t> max_tools;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"cap of 1", request(), tools(2), 1, "<no error>"},
      {"cap of 0 without tools", {}, {}, 0, cap},
      {"negative cap before empty messages", {}, {tool("a"), tool("a")}, -1, cap},
      {"no messages, no tools", {}, {}, std::nullopt, "<no error>"},
      {"tools without messages", {}, tools(1), std::nullopt, no_messages},
      {"duplicate names", request(), {tool("search"), tool("search")}, std::nullopt, duplicate},
      {"names differing in case", request(), {tool("Search"), tool("search")}, std::nullopt, "<no error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_message([&] { ts::BaseToolSelector::_validate_input(c.messages, c.tools, c.max_tools); }), c.expected);
  }
}

TEST(DMToolSelectorConstruction, ThresholdAndQuestionChecksFollowTheNotice) {
  const std::string threshold_message =
      "threshold must be a finite number between 0 and 1. Set a value within that range.";
  for (double bad : {-0.1, 1.01, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    qorv_core::testing::LogCapture logs;
    EXPECT_EQ(error_message([&] { ts::DMToolSelector(scripted(), bad); }), threshold_message);
    EXPECT_EQ(logs.messages("DMToolSelector", qorv_core::LogLevel::info),
              std::vector<std::string>{
                  "The 'ToolSelector' module is currently in beta and may be subject to changes in the future.\n"
                  "Please exercise caution when using it in production environments."});
  }
  EXPECT_EQ(ts::DMToolSelector(scripted(), 1).threshold, 1.0);
  EXPECT_EQ(error_message([&] {
              ts::DMToolSelector(scripted(), 0.5, DMQuestion::choice("Which?", Value(AnyMap{{"a", Value()}})));
            }),
            "relevance_question must be a `noul` question. Pass a `noul` question instead.");
  EXPECT_EQ(ts::DMToolSelector(scripted()).relevance_question, ts::_DEFAULT_RELEVANCE_QUESTION());
}

// ---------------------------------------------------------------------------------------------
// Selection

TEST(DMToolSelection, ThresholdAndCapPickCandidatesInInputOrder) {
  struct Case {
    const char* name;
    std::vector<double> probabilities;
    double threshold;
    std::optional<std::int64_t> max_tools;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"threshold reached exactly", {0.5, 0.49, 0.51}, 0.5, std::nullopt, {"t0", "t2"}},
      {"threshold 0 keeps all", {0.0, 0.3}, 0.0, std::nullopt, {"t0", "t1"}},
      {"threshold 1 keeps certainties", {1.0, 0.999}, 1.0, std::nullopt, {"t0"}},
      {"cap keeps the most probable", {0.9, 0.7, 0.2, 0.9}, 0.5, 2, {"t0", "t3"}},
      {"ties go to the earlier", {0.8, 0.8, 0.8}, 0.5, 2, {"t0", "t1"}},
      {"cap at the count changes nothing", {0.9, 0.7, 0.1}, 0.5, 2, {"t0", "t1"}},
      {"none reaches", {0.1, 0.2}, 0.5, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = scripted();
    invoker->script.push_back({.response = qorv_test::noul_answers(c.probabilities)});
    ts::DMToolSelector selector(invoker, c.threshold);
    EXPECT_EQ(names(select(selector, request(), tools(c.probabilities.size()), c.max_tools)), c.expected);
    EXPECT_EQ(invoker->received.size(), 1u);
  }
}

TEST(DMToolSelection, EmptyCandidatesNeedNoDecision) {
  auto invoker = scripted();
  ts::DMToolSelector selector(invoker);
  EXPECT_TRUE(select(selector, {}, {}).empty());
  EXPECT_TRUE(invoker->received.empty());
}

TEST(DMToolSelection, OneRequestDescribesMessagesAndCandidates) {
  auto invoker = scripted();
  invoker->script.push_back({.response = qorv_test::noul_answers({0.9, 0.1})});
  DMQuestion custom = DMQuestion::noul("Needed?");
  ts::DMToolSelector selector(invoker, 0.5, custom);
  custom.instructions = Value("changed later");

  auto image = schema::attachment::Attachment::create(
      {.data = "secret bytes", .filename = "a.png", .mime_type = "image/png", .extension = "png"});
  std::vector<Message> messages{
      Message::system("Be brief."),
      Message::user(std::vector<schema::MessageContent>{std::string("Weather in Oslo?"), image}),
      Message::assistant(std::vector<schema::MessageContent>{
          schema::Thinking{.id = "r", .thinking = "private", .type = "thinking"},
          schema::ToolCall{.id = "c1", .name = "get_weather", .args = AnyMap{{"city", Value("Oslo")}}}}),
      Message::user(schema::MessageContent{schema::ToolResult{.id = "c1", .output = "Sunny"}}),
  };
  Tool weather = qorv_test::weather_tool();
  const auto selected = select(selector, messages, {weather, tool("search", std::nullopt)});
  EXPECT_EQ(names(selected), std::vector<std::string>{"get_weather"});

  ASSERT_EQ(invoker->received.size(), 1u);
  const schema::DMInput& sent = invoker->received[0];
  EXPECT_EQ(sent.state.to_json(), json::value({
      {"messages", json::array{
          json::object{{"role", "system"}, {"contents", json::array{"Be brief."}}},
          json::object{{"role", "user"}, {"contents", json::array{"Weather in Oslo?", "[attachment omitted]"}}},
          json::object{{"role", "assistant"}, {"contents", json::array{"[reasoning omitted]", "[tool call: get_weather]"}}},
          json::object{{"role", "user"}, {"contents", json::array{"[tool result omitted]"}}}}},
      {"tools", json::array{
          json::object{{"name", "get_weather"}, {"description", "Current weather of a city."},
                       {"input_schema", weather.input_schema}},
          json::object{{"name", "search"}, {"description", nullptr},
                       {"input_schema", json::object{{"type", "object"}, {"properties", json::object{}}}}}}}}));
  ASSERT_EQ(sent.questions.size(), 2u);
  EXPECT_EQ(sent.questions[1].first, "tool_relevance_1");
  EXPECT_EQ(sent.questions[1].second,
            DMQuestion::noul(Value(AnyMap{{"question", Value("Needed?")},
                                          {"candidate_index", Value(1)},
                                          {"candidate_name", Value("search")},
                                          {"task", Value(ts::_TARGET_TOOL_TASK)}})));
  EXPECT_EQ(sent.hyperparameters, AnyMap{});
  EXPECT_EQ(sent.trace_attributes, AnyMap{});
}

TEST(DMToolSelection, AnswersMustMatchTheQuestionsAndBeNoulAnswers) {
  const std::string keys = "The answer keys do not match the requested tool relevance questions. Please retry the invocation.";
  struct Case {
    const char* name;
    const char* answers;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"extra answer", R"({"tool_relevance_0": 0.9, "tool_relevance_1": 0.9, "other": 0.9})", keys},
      {"missing answer", R"({"tool_relevance_0": 0.9})", keys},
      {"refusal for the second", R"({"tool_relevance_0": 0.9, "tool_relevance_1": "refuse"})",
       "The model didn't return a NoulAnswer for answer 'tool_relevance_1'. Please retry the invocation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = scripted();
    invoker->script.push_back({.response = json::object{{"answers", json::parse(c.answers)}}});
    ts::DMToolSelector selector(invoker);
    EXPECT_EQ(error_message([&] { select(selector, request(), tools(2)); }), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Narrowing a language-model request

TEST(DMToolSelection, SelectedToolsAreAllTheModelIsOffered) {
  // The selector's questions carry map instructions, which Perplexity's endpoint takes as they are.
  qorv_test::FakeServer decisions{qorv_test::FakeServer::Options{.tls = true, .hosts = {"api.perplexity.ai"}}};
  decisions.route("POST", "/v1/decisions", qorv_test::Reply::json(json::parse(R"({"answers": {
      "tool_relevance_0": {"type": "noul", "noul": 0.05},
      "tool_relevance_1": {"type": "noul", "noul": 0.97},
      "tool_relevance_2": {"type": "noul", "noul": 0.4}}})")));
  qorv_test::FakeServer chat_server;
  chat_server.route("POST", "/v1/chat/completions", qorv_test::Reply::json(json::parse(R"({
      "id": "c", "object": "chat.completion", "created": 1, "model": "gpt",
      "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": "Sunny."}}]})")));

  auto transport = std::make_shared<qorv_core::net::HttpClient>(decisions.client_options({"api.perplexity.ai"}));
  auto decider = dm::PerplexityDMInvoker::create(
      {.model_name = "pplx-decider", .api_key = "k", .model_kwargs = AnyMap{{"http_client", Value::object(transport)}}});
  ts::DMToolSelector selector(decider);
  const std::vector<Message> messages{Message::user("What's the weather in Oslo?")};
  const auto selected = select(selector, messages, {tool("send_email"), qorv_test::weather_tool(), tool("search")});

  const auto decision_requests = decisions.requests();
  ASSERT_EQ(decision_requests.size(), 1u);
  EXPECT_EQ(decision_requests[0].json().at("questions").at("tool_relevance_2").at("instructions").at("candidate_name"),
            "search");

  std::vector<schema::LMTool> offered(selected.begin(), selected.end());
  lm::OpenAIChatCompletionsOptions options;
  options.model_name = "gpt";
  options.api_key = "k";
  options.base_url = chat_server.url("/v1");
  options.base.tools = std::move(offered);
  auto chat = lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
  qorv_test::run_task([&]() -> qorv_core::Task<bool> {
    co_await chat->invoke(messages);
    co_return true;
  });

  const auto chat_requests = chat_server.requests();
  ASSERT_EQ(chat_requests.size(), 1u);
  const json::value chat_body = chat_requests[0].json();
  const json::array& sent_tools = chat_body.at("tools").as_array();
  ASSERT_EQ(sent_tools.size(), 1u);
  EXPECT_EQ(sent_tools[0].at("function").at("name"), "get_weather");
}

TEST(DMToolSelection, TextOnlyInstructionsRefuseTheSelectorsQuestions) {
  qorv_test::FakeServer server;
  auto decider = dm::OpenAIDMInvoker::create(
      {.model_name = "dm-1", .api_key = "k", .model_kwargs = AnyMap{{"base_url", Value(server.url("/v1"))}}});
  ts::DMToolSelector selector(decider);
  EXPECT_EQ(error_message([&] { select(selector, request(), tools(1)); }),
            "Question instructions must be a string. Provide the instructions as a string and retry.");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace dm_tool_selector_test

}  // namespace QORV_UNITY_ID
