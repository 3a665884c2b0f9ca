// End-to-end model calls over real sockets: every block kind, plain and streamed, their events,
// usage, token counts and the context window.
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "fake_anthropic.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace anthropic_fake;
namespace ex = qorv_zavodizod::exceptions;
using qorv_test::run_task;

const json::value kCitation = {{"type", "web_search_result_location"},
                               {"cited_text", "Paris is the capital"},
                               {"url", "https://fr.example"},
                               {"title", "France"},
                               {"encrypted_index", "EncX"}};

// One of each block kind a web-searching, code-running, thinking answer holds.
json::array every_block() {
  return json::array{
      {{"type", "thinking"}, {"thinking", "Plan it."}, {"signature", "sig-A"}},
      {{"type", "redacted_thinking"}, {"data", "opaque-1"}},
      {{"type", "server_tool_use"}, {"id", "srv_search"}, {"name", "web_search"}, {"input", {{"query", "capital"}}}},
      {{"type", "web_search_tool_result"}, {"tool_use_id", "srv_search"}, {"content", json::array{}}},
      {{"type", "text"}, {"text", "The capital is "}, {"citations", nullptr}},
      {{"type", "text"}, {"text", "Paris."}, {"citations", json::array{kCitation}}},
      {{"type", "server_tool_use"},
       {"id", "srv_code"},
       {"name", "bash_code_execution"},
       {"input", {{"command", "echo 4"}}}},
      {{"type", "bash_code_execution_tool_result"},
       {"tool_use_id", "srv_code"},
       {"content",
        {{"type", "bash_code_execution_result"},
         {"stdout", "4\n"},
         {"stderr", ""},
         {"return_code", 0},
         {"content", json::array{}}}}},
      {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}},
      {{"type", "mystery_block"}, {"x", 1}},
  };
}

std::vector<std::string> kinds(const schema::LMOutput& output) {
  std::vector<std::string> out;
  for (const auto& item : output.outputs) out.push_back(item.type);
  return out;
}

// The block events of `every_block` as the provider streams them.
std::vector<json::value> every_block_events() {
  std::vector<json::value> events;
  const json::array blocks = every_block();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const int index = static_cast<int>(i);
    json::object start = blocks[i].as_object();
    const std::string type(start.at("type").as_string());
    if (type == "text") {
      start["text"] = "";
      start.erase("citations");
      events.push_back(block_start(index, start));
      const std::string text(blocks[i].at("text").as_string());
      events.push_back(text_delta(index, text.substr(0, 4)));
      events.push_back(text_delta(index, text.substr(4)));
      if (const auto& c = blocks[i].at("citations"); c.is_array())
        for (const auto& citation : c.as_array())
          events.push_back(block_delta(index, {{"type", "citations_delta"}, {"citation", citation}}));
    } else if (type == "thinking") {
      start["thinking"] = "";
      start["signature"] = "";
      events.push_back(block_start(index, start));
      events.push_back(block_delta(index, {{"type", "thinking_delta"}, {"thinking", "Plan "}}));
      events.push_back(block_delta(index, {{"type", "thinking_delta"}, {"thinking", "it."}}));
      events.push_back(block_delta(index, {{"type", "signature_delta"}, {"signature", "sig-A"}}));
    } else if (type == "tool_use" || type == "server_tool_use") {
      start["input"] = json::object{};
      events.push_back(block_start(index, start));
      const std::string input = json::serialize(blocks[i].at("input"));
      events.push_back(block_delta(index, {{"type", "input_json_delta"}, {"partial_json", input.substr(0, 5)}}));
      events.push_back(block_delta(index, {{"type", "input_json_delta"}, {"partial_json", input.substr(5)}}));
    } else {
      events.push_back(block_start(index, start));
    }
    events.push_back(block_stop(index));
  }
  return events;
}

void expect_every_block_output(const schema::LMOutput& output) {
  // Text runs are joined with their citations after them.
  EXPECT_EQ(kinds(output), (std::vector<std::string>{"thinking", "thinking", "code_exec_result", "text", "citation",
                                                     "code_exec_result", "tool_call"}));
  const auto thinkings = output.thinkings();
  ASSERT_EQ(thinkings.size(), 2u);
  EXPECT_EQ(thinkings[0].thinking, "Plan it.");
  EXPECT_EQ(thinkings[0].type, "thinking");
  EXPECT_EQ(thinkings[0].data, "sig-A");
  EXPECT_EQ(thinkings[1].type, "redacted_thinking");
  EXPECT_EQ(thinkings[1].thinking, "");
  EXPECT_EQ(thinkings[1].data, "opaque-1");

  const auto code = output.code_exec_results();
  ASSERT_EQ(code.size(), 2u);
  // A web search is shown as a code run whose output stays empty and whose id stays set.
  EXPECT_EQ(code[0].id, "srv_search");
  EXPECT_NE(code[0].code.find("capital"), std::string::npos);
  EXPECT_TRUE(code[0].output.empty());
  // The bash result answered the code run: id cleared, output added.
  EXPECT_EQ(code[1].id, "");
  EXPECT_NE(code[1].code.find("echo 4"), std::string::npos);
  ASSERT_EQ(code[1].output.size(), 1u);
  EXPECT_NE(std::get<std::string>(code[1].output[0]).find("4\\n"), std::string::npos);

  EXPECT_EQ(output.text(), "The capital is Paris.");
  const auto citations = output.citations();
  ASSERT_EQ(citations.size(), 1u);
  EXPECT_EQ(citations[0].content, "Paris is the capital");
  EXPECT_EQ(citations[0].metadata, (json::object{{"type", "web_search_result_location"},
                                                 {"url", "https://fr.example"},
                                                 {"title", "France"},
                                                 {"output_text", "Paris."}}));

  const auto calls = output.tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "toolu_1");
  EXPECT_EQ(calls[0].args, (utils::AnyMap{{"city", "Paris"}}));
}

lm::AnthropicLMInvoker::Options with_weather() {
  lm::AnthropicLMInvoker::Options options;
  options.base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
  return options;
}

TEST(AnthropicInvoke, PlainAnswerWithEveryBlockKind) {
  qorv_test::FakeServer server;
  json::object use = usage(5, 30);
  use["cache_read_input_tokens"] = 100;
  use["cache_creation_input_tokens"] = 20;
  use["output_tokens_details"] = {{"thinking_tokens", 12}};
  server.route("POST", "/v1/messages", Reply::json(message(every_block(), use, "tool_use")));
  auto invoker = make(server, with_weather());
  const auto output = run_task([&] {
    return invoker->invoke(std::vector<schema::Message>{schema::Message::system(std::string("Be brief.")),
                                                        schema::Message::user(std::string("Capital?"))});
  });
  expect_every_block_output(output);
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->input_tokens, 125);
  EXPECT_EQ(output.token_usage->output_tokens, 30);
  EXPECT_EQ(output.finish_details.at("stop_reason"), utils::Value("tool_use"));

  const auto body = server.requests().at(0).json().as_object();
  EXPECT_EQ(body.at("model"), kModel);
  EXPECT_EQ(body.at("system"), "Be brief.");
  EXPECT_EQ(body.at("max_tokens"), 2048);
  EXPECT_EQ(body.at("cache_control"), json::value({{"type", "ephemeral"}}));
  EXPECT_EQ(body.at("tools").at(0).at("name"), "get_weather");
  EXPECT_EQ(
      body.at("messages"),
      json::value(json::array{{{"role", "user"}, {"content", json::array{{{"type", "text"}, {"text", "Capital?"}}}}}}));
  EXPECT_FALSE(body.contains("stream") && body.at("stream") == true);
  EXPECT_EQ(server.requests().at(0).header("anthropic-beta"), std::optional<std::string>("files-api-2025-04-14"));
}

TEST(AnthropicInvoke, StreamedAnswerWithEveryBlockKindAndItsEvents) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/messages", Reply::sse(frames(stream_events(every_block_events(), 10, 33))));
  auto invoker = make(server, with_weather());
  qorv_test::EventCollector events;
  lm::InvokeArgs args;
  args.event_emitter = events.emitter;
  const auto output = run_task([&] { return invoker->invoke(std::string("Capital?"), std::move(args)); });
  expect_every_block_output(output);
  EXPECT_EQ(output.token_usage->output_tokens, 33);
  EXPECT_EQ(output.finish_details.at("stop_reason"), utils::Value("end_turn"));
  EXPECT_EQ(server.requests().at(0).json().at("stream"), true);

  EXPECT_EQ(events.text("thinking"), "Plan it.");
  EXPECT_EQ(events.text("response"), "The capital is Paris.");
  std::vector<std::string> shapes;
  std::map<std::string, std::string> id_of_start;
  for (const auto& e : *events.events) {
    shapes.push_back(e.type);
    ASSERT_TRUE(e.id);
  }
  EXPECT_EQ(
      shapes,
      (std::vector<std::string>{"thinking_start", "thinking",     "thinking",       "thinking_end",   "code_start",
                                "code",           "code",         "code_end",       "response_start", "response",
                                "response",       "response_end", "response_start", "response",       "response",
                                "response_end",   "code_start",   "code",           "code",           "code_end",
                                "code",           "code"}));  // client tool input shows as code content only
  // The events of one block share its identifier; blocks differ.
  const auto& all = *events.events;
  EXPECT_EQ(all[0].id, all[3].id);
  EXPECT_NE(all[0].id, all[4].id);
  EXPECT_EQ(all[4].id->size(), 36u);
}

TEST(AnthropicInvoke, CodeResultsAnswerTheLatestUnansweredRun) {
  qorv_test::FakeServer server;
  auto run = [](const char* command) -> json::value {
    return {{"type", "server_tool_use"},
            {"id", "srv_1"},
            {"name", "bash_code_execution"},
            {"input", {{"command", command}}}};
  };
  auto result = [](const char* stdout_text) -> json::value {
    return {{"type", "bash_code_execution_tool_result"},
            {"tool_use_id", "srv_1"},
            {"content", {{"type", "bash_code_execution_result"}, {"stdout", stdout_text}, {"return_code", 0}}}};
  };
  server.route("POST", "/v1/messages",
               Reply::json(message(json::array{run("first"),
                                               run("second"),
                                               result("B"),
                                               result("A"),
                                               {{"type", "bash_code_execution_tool_result"},
                                                {"tool_use_id", "srv_unknown"},
                                                {"content", {{"stdout", "dropped"}}}}})));
  auto invoker = make(server);
  const auto code = run_task([&] { return invoker->invoke(std::string("Run")); }).code_exec_results();
  ASSERT_EQ(code.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(code[i].id, "");
    ASSERT_EQ(code[i].output.size(), 1u);
  }
  EXPECT_NE(code[0].code.find("first"), std::string::npos);
  EXPECT_NE(std::get<std::string>(code[0].output[0]).find("'A'"), std::string::npos);
  EXPECT_NE(std::get<std::string>(code[1].output[0]).find("'B'"), std::string::npos);
}

TEST(AnthropicInvoke, EmptyTextBlockStartsButNeverEnds) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/messages",
               Reply::sse(frames(stream_events({block_start(0, {{"type", "text"}, {"text", ""}}), block_stop(0)}))));
  auto invoker = make(server);
  qorv_test::EventCollector events;
  lm::InvokeArgs args;
  args.event_emitter = events.emitter;
  const auto output = run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
  EXPECT_TRUE(output.outputs.empty());
  EXPECT_EQ(events.summary(), (std::vector<std::string>{"response_start:"}));
  ASSERT_TRUE(output.token_usage);
}

TEST(AnthropicInvoke, StreamWithoutMessageStopFails) {
  qorv_test::FakeServer server;
  auto events = frames(text_stream({"Hel", "lo"}));
  events.pop_back();
  server.route("POST", "/v1/messages", Reply::sse(events));
  auto invoker = make(server);
  qorv_test::EventCollector collected;
  lm::InvokeArgs args;
  args.event_emitter = collected.emitter;
  try {
    run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
    ADD_FAILURE() << "no error";
  } catch (const ex::BaseInvokerError& e) {
    EXPECT_EQ(e.class_name(), "APIConnectionError");
    EXPECT_NE(e.verbose().find("ended before its message_stop event"), std::string::npos) << e.verbose();
  }
}

TEST(AnthropicInvoke, ResponseSchemaAnswersThroughTheForcedTool) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/messages",
               Reply::json(message(json::array{
                   {{"type", "tool_use"}, {"id", "t1"}, {"name", "Answer"}, {"input", {{"city", "Paris"}}}}})));
  lm::AnthropicLMInvoker::Options options;
  options.base.response_schema =
      json::object{{"title", "Answer"}, {"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
  auto invoker = make(server, std::move(options));
  const auto output = run_task([&] { return invoker->invoke(std::string("Where?")); });
  EXPECT_EQ(kinds(output), std::vector<std::string>{"structured"});
  const auto body = server.requests().at(0).json().as_object();
  EXPECT_EQ(body.at("tool_choice"), json::value({{"type", "tool"}, {"name", "Answer"}}));
  EXPECT_EQ(body.at("tools").at(0).at("input_schema").at("title"), "Answer");
}

TEST(AnthropicInvoke, ToolLoopSendsThinkingAndCallsBack) {
  qorv_test::FakeServer server;
  server.route(
      "POST", "/v1/messages",
      std::vector<Reply>{
          Reply::json(message(
              json::array{
                  {{"type", "thinking"}, {"thinking", "Use the tool."}, {"signature", "sig-9"}},
                  {{"type", "text"}, {"text", "Checking."}},
                  {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}},
              usage(), "tool_use")),
          Reply::json(message({text_block("Sunny.")}))});
  auto options = with_weather();
  options.base.thinking = utils::AnyMap{{"kwargs", utils::AnyMap{{"type", "enabled"}}}};
  options.base.default_hyperparameters = json::object{{"max_tokens", 4000}};
  auto invoker = make(server, std::move(options));
  lm::InvokeArgs args;
  args.max_calls = 2;
  const auto output = run_task([&] { return invoker->invoke(std::string("Weather?"), std::move(args)); });
  EXPECT_EQ(output.text(), "Sunny.");
  const auto second = server.requests().at(1).json().as_object();
  const auto& messages = second.at("messages").as_array();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].at("role"), "assistant");
  EXPECT_EQ(messages[1].at("content"),
            json::value(json::array{
                {{"type", "thinking"}, {"thinking", "Use the tool."}, {"signature", "sig-9"}},
                {{"type", "text"}, {"text", "Checking."}},
                {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}}));
  EXPECT_EQ(messages[2].at("content").at(0),
            json::value({{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "Sunny in Paris"}}));
  EXPECT_EQ(second.at("thinking"), json::value({{"type", "enabled"}, {"budget_tokens", 1024}}));
  EXPECT_EQ(second.at("max_tokens"), 4000);
}

TEST(AnthropicInvoke, ThinkingBudgetAtOrAboveMaxTokensIsRefusedBeforeAnyRequest) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/messages", Reply::json(message({text_block("unreachable")})));
  lm::AnthropicLMInvoker::Options options;
  options.base.thinking = utils::AnyMap{{"kwargs", utils::AnyMap{{"type", "enabled"}, {"budget_tokens", 4096}}}};
  auto invoker = make(server, std::move(options));
  try {
    run_task([&] { return invoker->invoke(std::string("Hi")); });
    ADD_FAILURE() << "no error";
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_NE(std::string(e.what()).find("`budget_tokens` (4096) must be less than `max_tokens` (2048)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(server.requests().empty());
  // A call that raises max_tokens goes through.
  lm::InvokeArgs args;
  args.hyperparameters = json::object{{"max_tokens", 8192}};
  EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); }).text(), "unreachable");
}

TEST(AnthropicInvoke, CountTokensDropsMaxTokensAndKeepsTheRest) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/messages/count_tokens", Reply::json({{"input_tokens", 42}}));
  auto invoker = make(server, with_weather());
  EXPECT_EQ(run_task([&] {
              return invoker->count_input_tokens(std::vector<schema::Message>{
                  schema::Message::system(std::string("Sys")), schema::Message::user(std::string("Hi"))});
            }),
            42);
  const auto request = server.requests().at(0);
  const auto body = request.json().as_object();
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("betas"));
  EXPECT_EQ(body.at("system"), "Sys");
  EXPECT_EQ(body.at("tools").at(0).at("name"), "get_weather");
  EXPECT_EQ(request.header("anthropic-beta"), std::optional<std::string>("files-api-2025-04-14"));
}

TEST(AnthropicInvoke, ContextWindowFromModelInformation) {
  struct Case {
    json::value max_input, max_output;
    std::optional<std::int64_t> input, output;
  } cases[] = {{200000, 64000, 200000, 64000}, {nullptr, 8192, std::nullopt, 8192}};
  for (const auto& c : cases) {
    qorv_test::FakeServer server;
    server.route("GET", "/v1/models/claude-test", Reply::json(model_info(true, c.max_input, c.max_output)));
    auto invoker = make(server);
    const auto window = run_task([&] { return invoker->get_context_window(); });
    EXPECT_EQ(window.max_input_tokens, c.input);
    EXPECT_EQ(window.max_output_tokens, c.output);
  }
}

TEST(AnthropicInvoke, OverloadedAndRateLimitedCallsAreCodedAndRetried) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/messages",
               std::vector<Reply>{
                   Reply::json(error_object("overloaded_error", "Overloaded"), 529),
                   Reply::json(error_object("rate_limit_error", "Slow down"), 429).with_header("retry-after", "0"),
                   Reply::json(message({text_block("Done")}))});
  lm::AnthropicLMInvoker::Options options;
  qorv_core::RetryConfig retry;
  retry.max_retries = 2;
  retry.base_delay = 0.001;
  retry.max_delay = 0.01;
  retry.jitter = false;
  options.base.retry_config = retry;
  auto invoker = make(server, std::move(options));
  EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi")); }).text(), "Done");
  EXPECT_EQ(server.requests().size(), 3u);

  qorv_test::FakeServer failing;
  failing.route("POST", "/v1/messages", Reply::json(error_object("overloaded_error", "Overloaded"), 529));
  auto once = make(failing);
  try {
    run_task([&] { return once->invoke(std::string("Hi")); });
    ADD_FAILURE() << "no error";
  } catch (const ex::BaseInvokerError& e) {
    EXPECT_EQ(e.class_name(), "ProviderOverloadedError");
  }
}

TEST(AnthropicInvoke, HandlerErrorOnATextDeltaReachesTheCallerUnchanged) {
  for (const bool network_like : {true, false}) {
    SCOPED_TRACE(network_like ? "broken pipe" : "runtime error");
    qorv_test::FakeServer server;
    server.route("POST", "/v1/messages", Reply::sse(frames(text_stream({"Hel", "lo", "!"}))));
    lm::AnthropicLMInvoker::Options options;
    qorv_core::RetryConfig retry;
    retry.max_retries = 2;
    retry.base_delay = 0.01;
    options.base.retry_config = retry;
    auto invoker = make(server, std::move(options));
    auto seen = std::make_shared<std::vector<std::string>>();
    lm::InvokeArgs args;
    args.event_emitter = std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
        [seen, network_like](const qorv_core::Event& event) -> qorv_core::Task<void> {
          seen->push_back(event.type + ":" + (event.value.is_string() ? std::string(event.value.get_string()) : ""));
          if (event.type == "response" && event.value == "lo") {
            // An error the library would otherwise read as its own transport's, and retry.
            if (network_like) throw boost::system::system_error(boost::asio::error::broken_pipe);
            throw std::runtime_error("the end user closed the tab");
          }
          co_return;
        }});
    try {
      (void)run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
      ADD_FAILURE() << "no error";
    } catch (const ex::BaseInvokerError& e) {
      ADD_FAILURE() << "translated into " << e.class_name();
    } catch (const boost::system::system_error& e) {
      EXPECT_TRUE(network_like);
      EXPECT_EQ(e.code(), boost::asio::error::broken_pipe);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(network_like);
      EXPECT_STREQ(e.what(), "the end user closed the tab");
    }
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(*seen, (std::vector<std::string>{"response_start:", "response:Hel", "response:lo"}));
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
