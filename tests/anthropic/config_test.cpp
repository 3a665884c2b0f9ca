// Construction and the builtin request configuration: client arguments, the adaptive-thinking
// question, thinking completion, tools, skills, response schema and betas.
#include <gtest/gtest.h>

#include <thread>

#include "support/env_guard.hpp"
#include "fake_anthropic.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"
#include "test_peer.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace anthropic_fake;
namespace ex = qorv_zavodizod::exceptions;
using Peer = lm::AnthropicTestPeer;
using qorv_test::run_task;
using schema::NativeTool;
using utils::AnyMap;
using utils::Value;

// Where the invoker asks whether the model supports adaptive thinking. Tests that expect the
// question put their reply on this path.
constexpr const char* kModelPath = "/v1/models/claude-test";
// Just the start of the warning; the reason that follows differs by failure, so tests look for
// this part.
constexpr const char* kWarning = "Failed to check model adaptive thinking support: ";

// Order counts, since JSON arrays compare element by element.
json::value betas(std::initializer_list<const char*> names) {
  json::array out;
  for (const char* n : names) out.emplace_back(n);
  return out;
}

lm::AnthropicLMInvoker::Options thinking_with(AnyMap kwargs, std::optional<std::string> effort = std::nullopt) {
  lm::AnthropicLMInvoker::Options options;
  AnyMap thinking{{"kwargs", std::move(kwargs)}};
  // Without an effort the key is left out rather than set to null.
  if (effort) thinking.set("effort", *effort);
  options.base.thinking = std::move(thinking);
  return options;
}

lm::AnthropicLMInvoker::Options with_tools(std::vector<schema::LMTool> tools) {
  lm::AnthropicLMInvoker::Options options;
  options.base.tools = std::move(tools);
  return options;
}

// What isn't given stays unset. A skill without a version is later sent with "latest", as
// ToolsNativeToolsAndBetas shows.
NativeTool skill(std::optional<std::string> type, std::optional<std::string> id,
                 std::optional<std::string> version = {}) {
  schema::SkillToolArgs args;
  args.type_ = std::move(type);
  args.skill_id = std::move(id);
  args.version = std::move(version);
  return NativeTool::skill(std::move(args));
}

// Returns the message so that a test can compare its full text. Another kind of exception passes
// through and fails the test, and "<no error>" makes a missing refusal readable.
std::string value_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const ex::ZavodizodValueError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(AnthropicConstruction, ModelNameOnlyMakesNoRequestAndHoldsNoClient) {
  // The client reads the key from the variable; without one the invoker is refused.
  qorv_test::EnvGuard env("ANTHROPIC_API_KEY", "sk-env");
  qorv_test::FakeServer server;
  lm::AnthropicLMInvoker::Options options;
  options.model_name = kModel;
  auto invoker = lm::AnthropicLMInvoker::create(std::move(options));
  // The key shows as null although the variable is set: these are the arguments as passed, and the
  // client looks up the variable itself. AnyMap equality is strict about order and kind, so 30.0
  // has to be a real and 0 an integer.
  EXPECT_EQ(invoker->client_kwargs(), (AnyMap{{"api_key", nullptr}, {"timeout", 30.0}, {"max_retries", 0}}));
  EXPECT_EQ(invoker->model_id(), "anthropic/claude-test");
  // The files beta is present even when no option asks for anything.
  EXPECT_EQ(Peer::builtin_config(*invoker), (json::object{{"betas", betas({"files-api-2025-04-14"})}}));
  // No lifecycle was configured, so the invoker is ephemeral and has no lasting client to hand
  // out.
  try {
    invoker->client();
    ADD_FAILURE() << "no error";
  } catch (const ex::ZavodizodRuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("client is not available in ephemeral mode"), std::string::npos);
  }
}

TEST(AnthropicConstruction, ModelKwargsOverrideTheClientArguments) {
  lm::AnthropicLMInvoker::Options options;
  options.model_name = kModel;
  options.api_key = "k1";
  // The key given here beats the api_key option. The expected map below keeps the order api_key,
  // timeout, max_retries, whatever the order of these overrides.
  options.model_kwargs = AnyMap{{"timeout", 5.0}, {"api_key", "k2"}, {"max_retries", 3}};
  auto invoker = lm::AnthropicLMInvoker::create(std::move(options));
  EXPECT_EQ(invoker->client_kwargs(), (AnyMap{{"api_key", "k2"}, {"timeout", 5.0}, {"max_retries", 3}}));
}

TEST(AnthropicInvokeRetries, ClientRetriesAskedForInModelKwargsRunWithinOneAttempt) {
  // Run once plain and once streamed, as both ways of calling have to honour the client's retries.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    qorv_test::FakeServer server;
    Reply busy = Reply::json(error_object("overloaded_error", "Overloaded"), 529);
    // Asks for a wait of one millisecond, which keeps the retry from slowing the test.
    busy.with_header("retry-after-ms", "1");
    Reply ok = stream ? Reply::sse(frames(text_stream({"Hi"}))) : Reply::json(message(json::array{text_block("Hi")}));
    // The replies are served in turn: the first request meets 529, the second succeeds.
    server.route("POST", "/v1/messages", std::vector<Reply>{busy, ok});
    lm::AnthropicLMInvoker::Options options;
    options.model_kwargs = AnyMap{{"max_retries", 1}};
    auto invoker = make(server, std::move(options));
    qorv_test::EventCollector sink;
    lm::InvokeArgs args;
    // An event emitter is what makes the invoker stream; the prepared reply has to be of the
    // matching form.
    if (stream) args.event_emitter = sink.emitter;
    EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi"), args); }).text(), "Hi");
    // One retry allows exactly one more request. Asserted because both entries are indexed next.
    ASSERT_EQ(server.requests().size(), 2u);
    // The retry has to repeat the same body, not build a new one.
    EXPECT_EQ(server.requests()[1].body, server.requests()[0].body);
  }
}

TEST(AnthropicConfig, SkillsShowTheCodeInterpreterTheyNeedAmongTheNativeTools) {
  qorv_test::FakeServer server;
  // One tool goes in and two come out, since a skill runs through the code interpreter.
  auto invoker = make(server, with_tools({skill("anthropic", "pptx")}));
  const auto types = [&] {
    std::vector<std::string> out;
    for (const auto& t : invoker->native_tools()) out.emplace_back(t.type.str());
    return out;
  };
  EXPECT_EQ(types(), (std::vector<std::string>{"skill", "code_interpreter"}));
  // Any setter rebuilds the configuration; the interpreter added the first time must not be added
  // again.
  invoker->set_response_schema(std::nullopt);
  EXPECT_EQ(types(), (std::vector<std::string>{"skill", "code_interpreter"}));
  // With the skill gone, the interpreter that came along with it has to go too.
  invoker->set_tools(std::vector<schema::LMTool>{NativeTool::web_search()});
  EXPECT_EQ(types(), (std::vector<std::string>{"web_search"}));
}

TEST(AnthropicConstruction, PersistentClientIsBuiltOnceAndKept) {
  qorv_test::FakeServer server;
  lm::AnthropicLMInvoker::Options options;
  // Without this setting the lifecycle is ephemeral and client() throws.
  options.base.client_config = AnyMap{{"lifecycle", "persistent"}};
  auto invoker = make(server, std::move(options));
  auto first = invoker->client();
  ASSERT_TRUE(first);
  // The pointers are compared, so an equal but newly built client would fail.
  EXPECT_EQ(first, invoker->client());
  EXPECT_EQ(first->base_url(), server.url());
  run_task([&] { return invoker->release_resources(); });
}

TEST(AnthropicConstruction, AdaptiveThinkingQuestion) {
  // A clear "no" and a failed question lead to the same fallback, enabled thinking with a budget
  // of 1024. The difference is the warning, which appears only when the answer could not be had:
  // on a 404 or a reply that lacks the capabilities.
  struct Case {
    const char* name;
    Reply reply;
    json::object thinking;
    bool warns;
  } cases[] = {
      {"adaptive model", Reply::json(model_info(true)), {{"type", "adaptive"}, {"display", "summarized"}}, false},
      {"not adaptive", Reply::json(model_info(false)), {{"type", "enabled"}, {"budget_tokens", 1024}}, false},
      {"unknown model",
       Reply::json(error_object("not_found_error", "model: claude-test"), 404),
       {{"type", "enabled"}, {"budget_tokens", 1024}},
       true},
      {"reply without capabilities",
       Reply::json({{"type", "model"}, {"id", kModel}}),
       {{"type", "enabled"}, {"budget_tokens", 1024}},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_test::FakeServer server;
    server.route("GET", kModelPath, c.reply);
    // Has to exist before make(), because the question is asked, and a warning logged, during
    // construction.
    qorv_core::testing::LogCapture logs;
    lm::AnthropicLMInvoker::Options options;
    options.base.thinking = true;
    auto invoker = make(server, std::move(options));
    const auto& config = Peer::builtin_config(*invoker);
    EXPECT_EQ(config.at("thinking"), json::value(c.thinking));
    // No effort was given, so none may be sent.
    EXPECT_FALSE(config.contains("output_config"));
    // The completed arguments also show on the invoker itself, not just in the request
    // configuration.
    EXPECT_EQ(invoker->thinking().kwargs.to_json(), c.thinking);
    // One question per invoker, with no second try after the 404.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("x-api-key"), std::optional<std::string>(kKey));
    // Other warnings may appear without counting, but each captured warning is searched for the
    // key.
    bool warned = false;
    for (const auto& line : logs.messages({}, qorv_core::LogLevel::warning)) {
      warned = warned || line.starts_with(kWarning);
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
    EXPECT_EQ(warned, c.warns);
    // The chosen type is kept: rebuilding asks nothing.
    invoker->set_tools(std::vector<schema::LMTool>{qorv_test::weather_tool()});
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(AnthropicConstruction, AdaptiveQuestionOnALoopThreadNeitherBlocksTheLoopNorDeadlocks) {
  qorv_test::FakeServer server;
  server.route("GET", kModelPath, Reply::json(model_info(true)));
  // Built from inside a coroutine running on the caller's io_context.
  auto invoker = run_task([&]() -> qorv_core::Task<std::shared_ptr<lm::AnthropicLMInvoker>> {
    lm::AnthropicLMInvoker::Options options;
    options.base.thinking = true;
    co_return make(server, std::move(options));
  });
  EXPECT_EQ(invoker->thinking().kwargs.at("type"), Value("adaptive"));
}

TEST(AnthropicConstruction, CopyKeepsTheCompletedThinkingAndItsOwnTools) {
  qorv_test::FakeServer server;
  server.route("GET", kModelPath, Reply::json(model_info(true)));
  lm::AnthropicLMInvoker::Options options;
  options.base.thinking = true;
  options.base.tools = std::vector<schema::LMTool>{skill("anthropic", "pptx")};
  auto source = make(server, std::move(options));
  // copy() returns the general invoker type, and the peer needs the concrete one.
  auto copied = std::dynamic_pointer_cast<lm::AnthropicLMInvoker>(source->copy());
  ASSERT_TRUE(copied);
  // The copy starts with the same request configuration, including the thinking type found by the
  // source's question.
  EXPECT_EQ(Peer::builtin_config(*copied), Peer::builtin_config(*source));
  EXPECT_EQ(copied->thinking().kwargs.at("type"), Value("adaptive"));
  // Only the source asked; new tools on the copy leave the source alone.
  copied->set_tools(std::nullopt);
  EXPECT_EQ(server.requests().size(), 1u);
  // "container" holds the skills, so it disappears from the copy with its tools and stays in the
  // source.
  EXPECT_FALSE(Peer::builtin_config(*copied).contains("container"));
  EXPECT_TRUE(Peer::builtin_config(*source).contains("container"));
  // The two are the skill and the code interpreter added for it.
  EXPECT_EQ(source->native_tools().size(), 2u);
  EXPECT_TRUE(copied->native_tools().empty());
}

TEST(AnthropicConstruction, UnreachableProviderWarnsWithinTheTimeout) {
  qorv_test::FakeServer server;
  Reply stalled = Reply::json(model_info(true));
  // The reply stalls, so the question has to end by timeout rather than by an answer.
  stalled.end = Reply::End::stall;
  server.route("GET", kModelPath, stalled);
  qorv_core::testing::LogCapture logs;
  lm::AnthropicLMInvoker::Options options;
  options.base.thinking = true;
  // Replaces the default of 30.0 to keep the wait short.
  options.model_kwargs = AnyMap{{"timeout", 0.2}};
  auto invoker = make(server, std::move(options));
  // A timeout is handled like any other failed question: thinking falls back to "enabled" and the
  // invoker is still built.
  EXPECT_EQ(invoker->thinking().kwargs.at("type"), Value("enabled"));
  EXPECT_TRUE(logs.contains(kWarning));
}

TEST(AnthropicConfig, ThinkingCompletion) {
  // Adaptive thinking gets "display": "summarized" unless the caller chose a display, and other
  // arguments pass unchanged, even a budget of 10 beside "adaptive". An effort isn't put into the
  // thinking object but goes out separately in `output_config`.
  struct Case {
    const char* name;
    AnyMap kwargs;
    std::optional<std::string> effort;
    json::object sent;
  } cases[] = {
      {"enabled with the lowest budget",
       {{"type", "enabled"}, {"budget_tokens", 1024}},
       {},
       {{"type", "enabled"}, {"budget_tokens", 1024}}},
      {"enabled with a large budget",
       {{"type", "enabled"}, {"budget_tokens", 4096}},
       "high",
       {{"type", "enabled"}, {"budget_tokens", 4096}}},
      {"adaptive with the caller's display",
       {{"type", "adaptive"}, {"display", "omitted"}},
       {},
       {{"type", "adaptive"}, {"display", "omitted"}}},
      {"adaptive with a budget",
       {{"type", "adaptive"}, {"budget_tokens", 10}},
       {},
       {{"type", "adaptive"}, {"budget_tokens", 10}, {"display", "summarized"}}},
      {"another type", {{"type", "disabled"}}, {}, {{"type", "disabled"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_test::FakeServer server;  // answers nothing: no question may be asked
    auto invoker = make(server, thinking_with(c.kwargs, c.effort));
    const auto& config = Peer::builtin_config(*invoker);
    EXPECT_EQ(config.at("thinking"), json::value(c.sent));
    if (c.effort)
      EXPECT_EQ(config.at("output_config"), json::value({{"effort", *c.effort}}));
    else
      EXPECT_FALSE(config.contains("output_config"));
    // Each row names its type, so there is nothing to ask the provider.
    EXPECT_TRUE(server.requests().empty());
  }
  qorv_test::FakeServer server;
  EXPECT_EQ(value_error([&] {
              // One below the limit; the first row of the table covers 1024 itself, which is
              // accepted.
              make(server, thinking_with({{"type", "enabled"}, {"budget_tokens", 1023}}));
            }),
            "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least "
            "1024 and retry.");
  // An effort without thinking sends neither.
  lm::AnthropicLMInvoker::Options off;
  // Thinking is switched off here while an effort is still set.
  off.base.thinking = schema::ThinkingConfig(false, "high");
  auto invoker = make(server, std::move(off));
  EXPECT_EQ(Peer::builtin_config(*invoker), (json::object{{"betas", betas({"files-api-2025-04-14"})}}));
}

TEST(AnthropicConfig, ToolsNativeToolsAndBetas) {
  qorv_test::FakeServer server;
  const json::value weather = {{"name", "get_weather"},
                               {"description", "Current weather of a city."},
                               {"input_schema", qorv_test::weather_tool().input_schema}};
  // The entry that a skill brings along when the caller gave no code interpreter.
  const json::value code = {{"type", "code_execution_20250825"}, {"name", "code_execution"}};
  // `allowed_callers` is a default that the caller's own options can replace.
  const json::value search = {
      {"type", "web_search_20260209"}, {"name", "web_search"}, {"allowed_callers", json::array{"direct"}}};
  // Repeated tools are kept, so the weather tool appears twice. Web search options override the
  // default `allowed_callers` and add `max_uses`. A skill adds a container, a code interpreter and
  // two betas; if the caller already has an interpreter, that one is used under its own name,
  // "runner", and no second is added.
  struct Case {
    const char* name;
    std::vector<schema::LMTool> tools;
    json::object config;
  } cases[] = {
      {"two tools and a web search",
       {qorv_test::weather_tool(), qorv_test::weather_tool(), NativeTool::web_search()},
       {{"tools", json::array{weather, weather, search}}, {"betas", betas({"files-api-2025-04-14"})}}},
      {"web search with options",
       {NativeTool::web_search(AnyMap{{"allowed_callers", utils::ValueList{Value("x")}}, {"max_uses", 3}})},
       {{"tools", json::array{{{"type", "web_search_20260209"},
                               {"name", "web_search"},
                               {"allowed_callers", json::array{"x"}},
                               {"max_uses", 3}}}},
        {"betas", betas({"files-api-2025-04-14"})}}},
      {"one skill",
       {skill("anthropic", "pptx")},
       {{"container", {{"skills", json::array{{{"type", "anthropic"}, {"skill_id", "pptx"}, {"version", "latest"}}}}}},
        {"tools", json::array{code}},
        {"betas", betas({"files-api-2025-04-14", "skills-2025-10-02", "code-execution-2025-08-25"})}}},
      {"skill beside the caller's code interpreter",
       {NativeTool::code_interpreter(AnyMap{{"name", "runner"}}), skill("custom", "s1", "3")},
       {{"container", {{"skills", json::array{{{"type", "custom"}, {"skill_id", "s1"}, {"version", "3"}}}}}},
        {"tools", json::array{{{"type", "code_execution_20250825"}, {"name", "runner"}}}},
        {"betas", betas({"files-api-2025-04-14", "skills-2025-10-02", "code-execution-2025-08-25"})}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = make(server, with_tools(c.tools));
    EXPECT_EQ(Peer::builtin_config(*invoker), c.config);
    // Rebuilding adds no second code interpreter.
    invoker->set_response_schema(std::nullopt);
    EXPECT_EQ(Peer::builtin_config(*invoker), c.config);
  }
}

TEST(AnthropicConfig, InvalidSkills) {
  // The type is checked before the id: the third row has both wrong and reports the type. That row
  // also shows the quoting, which turns to double quotes when the text holds a single one. An id
  // of blanks or tabs counts as empty.
  struct Case {
    std::optional<std::string> type, id;
    std::string message;
  } cases[] = {
      {"builtin", "pptx",
       "Invalid skill type 'builtin'. Must be one of: ['anthropic', 'custom']. Use 'anthropic' for Anthropic-published "
       "skills or 'custom' for your own deployed skills."},
      {std::nullopt, "pptx", "Invalid skill type None. Must be one of"},
      {"it's", "   ", "Invalid skill type \"it's\". Must be one of"},
      {"custom", "  \t", "Skill id must be a non-empty value for skill tools. Provide a skill id and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Built by hand and not with skill(), so that an absent type or id is really missing from the
    // arguments.
    NativeTool tool{schema::NativeToolType::SKILL, {}};
    if (c.type) tool.kwargs.set("type", *c.type);
    if (c.id) tool.kwargs.set("skill_id", *c.id);
    // Compared by its start, as two rows give just the beginning of the message.
    EXPECT_TRUE(value_error([&] { Peer::format_native_tool(tool); }).starts_with(c.message));
  }
}

TEST(AnthropicConfig, ResponseSchema) {
  qorv_test::FakeServer server;
  // The title matters: it becomes both the name and the description of the tool that carries the
  // schema.
  const json::object schema{{"title", "Answer"}, {"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  lm::AnthropicLMInvoker::Options options;
  options.base.response_schema = schema;
  auto invoker = make(server, std::move(options));
  // The schema is sent as a tool, and `tool_choice` forces the model to call it, which gives the
  // answer the wanted shape.
  EXPECT_EQ(
      Peer::builtin_config(*invoker),
      (json::object{{"tools", json::array{{{"name", "Answer"}, {"description", "Answer"}, {"input_schema", schema}}}},
                    {"tool_choice", {{"type", "tool"}, {"name", "Answer"}}},
                    {"betas", betas({"files-api-2025-04-14"})}}));

  const std::string incompatible =
      "The `response_schema` parameter is not compatible with `tools` or `thinking`. Remove `response_schema`, or "
      "remove `tools` and `thinking`, then retry.";
  // The forced tool call leaves no room for the caller's tools or for thinking, so either
  // combination is refused at construction with the same text.
  auto with_tool = with_tools({qorv_test::weather_tool()});
  with_tool.base.response_schema = schema;
  EXPECT_EQ(value_error([&] { make(server, std::move(with_tool)); }), incompatible);
  auto with_thinking = thinking_with({{"type", "enabled"}});
  with_thinking.base.response_schema = schema;
  EXPECT_EQ(value_error([&] { make(server, std::move(with_thinking)); }), incompatible);
}

TEST(AnthropicConfig, HyperparametersReplaceTheDefaults) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/messages", Reply::json(message({text_block("ok")})));
  lm::AnthropicLMInvoker::Options options;
  // Only the temperature is set; max_tokens below still comes out as the built-in 2048.
  options.base.default_hyperparameters = json::object{{"temperature", 0.5}};
  auto invoker = make(server, std::move(options));
  run_task([&] { return invoker->invoke(std::string("Hi")); });
  lm::InvokeArgs args;
  // Values given with a call win over the configured ones. The beta list is replaced as a whole:
  // the header below holds "x-beta" alone, without the files beta.
  args.hyperparameters = json::object{{"max_tokens", 99}, {"betas", json::array{"x-beta"}}};
  run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
  const auto requests = server.requests();
  const auto first = requests.at(0).json().as_object();
  // No cache control is sent unless it is asked for.
  EXPECT_FALSE(first.contains("cache_control"));
  EXPECT_EQ(first.at("max_tokens"), 2048);
  EXPECT_EQ(first.at("temperature"), 0.5);
  EXPECT_EQ(requests.at(1).json().at("max_tokens"), 99);
  EXPECT_EQ(requests.at(1).header("anthropic-beta"), std::optional<std::string>("x-beta"));
}

TEST(AnthropicConstruction, BuiltFromAModelIdentifier) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/messages", Reply::json(message({text_block("Built.")})));
  // The part before the slash picks the provider's invoker and the rest is the model name. The
  // server's address goes in through `model_kwargs`, like any other client argument.
  auto built = lm::build_lm_invoker(std::string("anthropic/claude-test"), Value(kKey),
                                    AnyMap{{"model_kwargs", AnyMap{{"base_url", server.url()}}},
                                           {"default_hyperparameters", AnyMap{{"max_tokens", 64}}}});
  // Casting a pointer gives null for a different invoker type, which the assertion reports before
  // it is used.
  auto* invoker = dynamic_cast<lm::AnthropicLMInvoker*>(built.get());
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->client_kwargs().at("api_key"), Value(kKey));
  EXPECT_EQ(run_task([&] { return built->invoke(std::string("Hi")); }).text(), "Built.");
  // The default hyperparameters given in the map reach the request and replace the built-in 2048.
  EXPECT_EQ(server.requests().at(0).json().at("max_tokens"), 64);
}

}  // namespace

}  // namespace QORV_UNITY_ID
