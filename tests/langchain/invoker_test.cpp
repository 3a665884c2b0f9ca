// The LangChain invoker over a scripted chat model: construction, binding, message formatting,
// invocation and streaming, output conversion.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "langchain/scripted_chat_model.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/langchain_lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/utils/langchain.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

namespace qorv_zavodizod::lm_invoker {

// Forwards to the invoker's two conversion steps, so that message formatting and output conversion
// can be tested alone, without queueing answers or making a call.
struct LangChainTestPeer {
  static WireMessages format(LangChainLMInvoker& invoker, const std::vector<qorv_zavodizod::schema::Message>& messages) {
    return invoker._format_messages(messages);
  }
  static qorv_zavodizod::schema::LMOutput output(const LangChainLMInvoker& invoker, const utils::langchain::InvokeResult& result) {
    return invoker._process_output(result);
  }
};

}  // namespace qorv_zavodizod::lm_invoker

namespace langchain_invoker_test {

using namespace lc_test;
namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
using li::LangChainLMInvoker;
using li::LangChainTestPeer;
using qorv_test::run_task;

// The tests compare these texts in full, so a change of wording in the library has to be repeated
// here.
constexpr const char* kMissingModel =
    "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.";
constexpr const char* kConflict =
    "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` and "
    "retry.";

// Returns the message of the expected exception type or of a class derived from it. An exception
// of another type passes through and fails the test, and the closing marker cannot equal an
// expected message, so a missing throw is noticed too.
template <class E, class F>
std::string thrown(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// Wraps a ready model. The caller keeps its own pointer to that model, to queue answers before a
// call and to read the recorded requests after it. Options that do not fit together make this
// function throw, which several tests rely on.
std::shared_ptr<LangChainLMInvoker> make(std::shared_ptr<ScriptedChatModel> model, li::LMInvokerOptions base = {}) {
  li::LangChainOptions options;
  options.model = std::move(model);
  options.base = std::move(base);
  return LangChainLMInvoker::create(std::move(options));
}


// The arguments may be a JSON string or an object, since the output conversion has to accept both.
// The call gets no index, as it stands for a complete call and not for a streamed piece.
lc::AIMessage with_tool_call(std::string text, std::string id, json::value args) {
  lc::AIMessage m = ai_text(std::move(text));
  m.tool_calls = {lc::ToolCall{std::move(id), "get_weather", std::move(args), {}}};
  return m;
}

// Chat-model classes registered under "fakepkg" for the test's duration; each build is kept.
class Registered : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"fakepkg.ScriptedChat", "fakepkg.sub.ScriptedChat"}) {
      // The factory replaces the scripted model's own kwargs with what the invoker passes, so a
      // test can see exactly what a real class would have been built with. It captures this
      // fixture and must not outlive it.
      utils::register_langchain_model(path, [this](const utils::AnyMap& kwargs) {
        auto model = std::make_shared<ScriptedChatModel>();
        model->kwargs = kwargs;
        built.push_back(model);
        return model;
      });
    }
  }
  // The registry lives outside the fixture. Without this step it would keep factories that point
  // to a destroyed fixture, and later tests could still build these classes.
  void TearDown() override {
    utils::unregister_langchain_model("fakepkg.ScriptedChat");
    utils::unregister_langchain_model("fakepkg.sub.ScriptedChat");
  }
  std::vector<std::shared_ptr<ScriptedChatModel>> built;
};


// ---- construction

TEST(LangChainConstruction, ModelOrClassPathWithNameIsRequired) {
  // An empty string counts as missing, for the path as well as for the name. The case {"", "m"}
  // therefore fails just like the one where nothing is given.
  struct Case {
    std::optional<std::string> path, name;
  } cases[] = {{std::nullopt, std::nullopt}, {"fakepkg.ScriptedChat", std::nullopt}, {"fakepkg.ScriptedChat", ""},
               {"", "m"},
               // The class path is not looked at before the check.
               {"no-dot", std::nullopt}};
  for (const auto& c : cases) {
    li::LangChainOptions options;
    options.model_class_path = c.path;
    options.model_name = c.name;
    EXPECT_EQ(thrown<ex::ZavodizodValueError>([&] { LangChainLMInvoker::create(options); }), kMissingModel)
        << c.path.value_or("<none>");
  }
}

TEST_F(Registered, BuildsTheClassWithTheInvokersTimeoutAndNoRetries) {
  // The timeout and the retry count are set here only to be overridden; temperature is the setting
  // that has to get through.
  const utils::AnyMap caller{{"temperature", 0.2}, {"timeout", 5}, {"max_retries", 3}};
  li::LangChainOptions options;
  options.model_class_path = "fakepkg.ScriptedChat";
  options.model_name = "scripted-1";
  options.model_kwargs = caller;
  qorv_core::RetryConfig retry;
  retry.timeout = 12.5;
  options.base.retry_config = retry;
  // The options are copied in, not moved, because they are checked and used again below.
  auto invoker = LangChainLMInvoker::create(options);

  ASSERT_EQ(built.size(), 1u);
  // The invoker's timeout of 12.5 replaces the caller's 5, and 0 replaces the caller's 3 retries.
  // The invoker repeats failed calls itself, so retries inside the model would multiply the
  // attempts.
  EXPECT_EQ(built[0]->kwargs, (utils::AnyMap{{"model", "scripted-1"}, {"temperature", 0.2}, {"timeout", 12.5},
                                             {"max_retries", 0}}));
  EXPECT_EQ(*options.model_kwargs, caller);  // the caller's map is not written into
  EXPECT_EQ(invoker->model_id(), "langchain/fakepkg.ScriptedChat:scripted-1");
  EXPECT_EQ(invoker->plain_model(), built[0]);

  // Default retry configuration: 30 seconds; a class reached through a sub-module is named by
  // its top-level package.
  options.model_class_path = "fakepkg.sub.ScriptedChat";
  options.model_kwargs.reset();
  options.base.retry_config = {};
  invoker = LangChainLMInvoker::create(options);
  // The kwargs were reset above, so only what the invoker adds by itself is left: the name, the
  // timeout and the retry count.
  EXPECT_EQ(built.back()->kwargs, (utils::AnyMap{{"model", "scripted-1"}, {"timeout", 30.0}, {"max_retries", 0}}));
  EXPECT_EQ(invoker->model_id(), "langchain/fakepkg.ScriptedChat:scripted-1");
}

TEST_F(Registered, AGivenModelWinsAndIsUsedUnchanged) {
  auto model = std::make_shared<ScriptedChatModel>();
  li::LangChainOptions options;
  options.model = model;
  options.model_class_path = "fakepkg.ScriptedChat";
  options.model_name = "other";
  auto invoker = LangChainLMInvoker::create(options);
  // The path and name are valid and registered, so an empty list shows that they were passed over
  // in favour of the given model.
  EXPECT_TRUE(built.empty());
  EXPECT_EQ(invoker->plain_model(), model);
  // Neither a timeout nor a retry count is written into a model the caller built. The id is also
  // taken from that model, which is why it ends in "scripted-1" and not in "other".
  EXPECT_EQ(model->kwargs, (utils::AnyMap{{"model", "scripted-1"}}));
  EXPECT_EQ(invoker->model_id(), "langchain/fakepkg.ScriptedChat:scripted-1");
}

// Only registered classes can be built; the loader's own errors end the construction.
TEST_F(Registered, UnregisteredClassPathsAreRefused) {
  auto build = [](std::string path) {
    li::LangChainOptions options;
    options.model_class_path = std::move(path);
    options.model_name = "m";
    LangChainLMInvoker::create(options);
  };
  // The three paths fail at different stages: the package is unknown, the package is known but the
  // class is not, and the path has no dot to split at.
  EXPECT_THROW(build("langchain_missing.ChatMissing"), qorv_core::OptionalPackageError);
  EXPECT_THROW(build("fakepkg.NotRegistered"), utils::LangChainClassNotFoundError);
  EXPECT_EQ(thrown<ex::ZavodizodValueError>([&] { build("ScriptedChat"); }),
            "Invalid format: 'ScriptedChat'. Expected '<package>.<class>'. Use the format '<package>.<class>' and "
            "retry.");
}

TEST(LangChainConstruction, AModelWithoutANameOrANativeToolIsRefused) {
  auto model = std::make_shared<ScriptedChatModel>();
  // For a ready model the name is read from the model itself, so an empty one there leaves the
  // invoker without a model id.
  model->kwargs = utils::AnyMap{{"model", ""}, {"temperature", 1}};
  EXPECT_THROW(make(model), ex::ZavodizodValueError);

  li::LMInvokerOptions base;
  // Native tools are turned down during construction, before a call could send one. Only the start
  // of the message is compared.
  base.tools = std::vector<s::LMTool>{s::NativeTool::code_interpreter()};
  const std::string message =
      thrown<ex::ZavodizodValueError>([&] { make(std::make_shared<ScriptedChatModel>(), base); });
  EXPECT_TRUE(message.starts_with("Unsupported native tool type")) << message;
}

// ---- binding

TEST(LangChainBinding, ToolsOrSchemaAreBoundAndRebindingStartsFromThePlainModel) {
  auto model = std::make_shared<ScriptedChatModel>();
  const s::ResponseSchema schema = json::object{{"type", "object"}, {"properties", json::object{}}};
  li::LMInvokerOptions base;
  base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
  base.response_schema = schema;
  // Tools and a schema exclude each other already at construction; the setter below has to refuse
  // the same pair.
  EXPECT_EQ(thrown<ex::ZavodizodValueError>([&] { make(model, base); }), kConflict);

  base.response_schema.reset();
  auto invoker = make(model, base);
  // Setting a schema beside tools fails and keeps the tool binding.
  const auto tool_binding = invoker->model();
  EXPECT_EQ(thrown<ex::ZavodizodValueError>([&] { invoker->set_response_schema(schema); }), kConflict);
  // The same pointer as before means the refused schema did not cause a new binding.
  EXPECT_EQ(invoker->model(), tool_binding);

  // Queues one answer, makes one call and returns the request the model saw. The request is
  // returned by value, so it stays valid when later calls make the recorded list grow.
  auto asked = [&](const char* answer) {
    model->answers.push_back(ai_text(answer));
    invoke(*invoker, std::string("q"));
    return model->requests.back();
  };
  lc::ChatRequest request = asked("a");
  ASSERT_EQ(request.tools.size(), 1u);
  EXPECT_EQ(request.tools[0].name, "get_weather");
  // The schema must reach the model unchanged, since it tells the model which arguments the tool
  // takes.
  EXPECT_EQ(request.tools[0].args_schema, qorv_test::weather_tool().input_schema);
  EXPECT_FALSE(request.response_schema);

  // The refused schema was not kept: without tools the plain model is bound, until a schema is set.
  invoker->clear_tools();
  EXPECT_FALSE(invoker->response_schema());
  EXPECT_EQ(invoker->model(), invoker->plain_model());
  invoker->set_response_schema(schema);
  // The answer has to be a JSON object now, because a schema is set and the text will be parsed.
  request = asked(R"({"x": 1})");
  EXPECT_TRUE(request.tools.empty());
  EXPECT_TRUE(request.response_schema);

  invoker->clear_response_schema();
  EXPECT_EQ(invoker->model(), invoker->plain_model());
  // An empty schema counts as none.
  invoker->set_response_schema(s::ResponseSchema(json::object{}));
  EXPECT_EQ(invoker->model(), invoker->plain_model());
  // Setting and clearing tools and schemas must leave no trace in the default configuration, which
  // would otherwise go out with later calls.
  EXPECT_TRUE(invoker->default_config().empty());
}

// ---- message formatting

TEST(LangChainFormatting, MessagesBecomeChatModelMessages) {
  auto invoker = make(std::make_shared<ScriptedChatModel>());
  // The length is given explicitly as 12: eight signature bytes and four zero characters. Twelve
  // bytes make exactly 16 base64 characters without padding, as in the data URL expected below.
  auto image = s::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n0000", 12), "cat.png");
  const s::ToolCall call1{"c1", "get_weather", utils::AnyMap{{"city", "Oslo"}}, {}};
  const s::ToolCall call2{"c2", "get_time", utils::AnyMap{}, {}};
  // Eight messages go in and nine come out, because the user message holding two tool results is
  // split into two tool messages. Separate user messages with one result each stay separate.
  const std::vector<s::Message> messages{
      s::Message::system("Be brief."),
      s::Message::user(std::vector<s::MessageContent>{std::string("Look"), image}),
      s::Message::assistant(std::vector<s::MessageContent>{std::string("Checking"), call1, call2}),
      s::Message::user(std::vector<s::MessageContent>{s::ToolResult{"c1", "Sunny"}, s::ToolResult{"c2", "noon"}}),
      s::Message::assistant(call1),
      s::Message::user(s::ToolResult{"c1", "Rain"}),
      s::Message::user(s::ToolResult{"c1", "Snow"}),
      s::Message::assistant("Done"),
  };
  // An assistant message with only a call still has a content list, which is empty, and one with
  // only text still has an empty tool_calls list.
  const json::value expected = json::parse(R"([
    {"type": "system", "content": [{"type": "text", "text": "Be brief."}]},
    {"type": "human", "content": [{"type": "text", "text": "Look"},
                                  {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgowMDAw"}}]},
    {"type": "ai", "content": [{"type": "text", "text": "Checking"}],
     "tool_calls": [{"type": "tool_call", "id": "c1", "name": "get_weather", "args": {"city": "Oslo"}},
                    {"type": "tool_call", "id": "c2", "name": "get_time", "args": {}}]},
    {"type": "tool", "content": "Sunny", "tool_call_id": "c1"},
    {"type": "tool", "content": "noon", "tool_call_id": "c2"},
    {"type": "ai", "content": [],
     "tool_calls": [{"type": "tool_call", "id": "c1", "name": "get_weather", "args": {"city": "Oslo"}}]},
    {"type": "tool", "content": "Rain", "tool_call_id": "c1"},
    {"type": "tool", "content": "Snow", "tool_call_id": "c1"},
    {"type": "ai", "content": [{"type": "text", "text": "Done"}], "tool_calls": []}
  ])");
  EXPECT_EQ(json::value(LangChainTestPeer::format(*invoker, messages)), expected);
}

TEST(LangChainFormatting, UnsupportedContentIsRefusedBeforeTheModelIsCalled) {
  auto model = std::make_shared<ScriptedChatModel>();
  auto invoker = make(model);
  auto pdf = s::Attachment::from_bytes("%PDF-1.4 x", "a.pdf");
  // An image was accepted in the test above, but a PDF has no form in these messages. The empty
  // request list then proves that formatting failed before the model was reached.
  EXPECT_THROW(invoke(*invoker, std::vector<s::MessageContent>{std::string("Read"), pdf}), ex::ZavodizodValueError);
  EXPECT_TRUE(model->requests.empty());
}

// ---- invocation and streaming

TEST(LangChainInvoke, PlainCallSendsTheHyperparametersAsOptions) {
  auto model = std::make_shared<ScriptedChatModel>();
  lc::AIMessage answer = ai_text("Hi there");
  answer.usage_metadata = usage(7, 3);
  answer.response_metadata = {{"finish_reason", "stop"}};
  model->answers = {answer, ai_text("again")};
  li::LMInvokerOptions base;
  base.default_hyperparameters = json::object{{"temperature", 0.3}};
  auto invoker = make(model, base);
  qorv_test::EventCollector events;  // not given to the first call

  const s::LMOutput output = invoke(*invoker, std::string("Hello"));
  EXPECT_EQ(output.text(), "Hi there");
  EXPECT_EQ(output.token_usage->input_tokens, 7);
  EXPECT_EQ(output.token_usage->output_tokens, 3);
  EXPECT_EQ(output.finish_details, (utils::AnyMap{{"finish_reason", "stop"}}));
  ASSERT_EQ(model->requests.size(), 1u);
  // Without an event emitter the invoker makes a plain call, even though the model is able to
  // stream.
  EXPECT_FALSE(model->streamed[0]);
  EXPECT_EQ(model->requests[0].options, (json::object{{"temperature", 0.3}}));
  EXPECT_TRUE(events.events->empty());

  // A call's own hyperparameters replace the defaults; "stream_usage" is an ordinary option here.
  invoke(*invoker, std::string("Hello"), {.hyperparameters = json::object{{"stream_usage", false}}});
  EXPECT_EQ(model->requests[1].options, (json::object{{"stream_usage", false}}));
}

TEST(LangChainInvoke, StreamIsOneResponseBlockAndItsChunksAddUp) {
  auto model = std::make_shared<ScriptedChatModel>();
  lc::AIMessage tool_part = ai_text("");
  // The two argument pieces share index 0 and add up to {"city": "Oslo"}. Neither of them is valid
  // JSON alone, so parsing has to wait for the whole stream.
  tool_part.tool_calls = {lc::ToolCall{"call_1", "get_weather", "{\"city\": ", 0}};
  lc::AIMessage tool_rest = ai_text("");
  tool_rest.tool_calls = {lc::ToolCall{"", "", "\"Oslo\"}", 0}};
  tool_rest.response_metadata = {{"finish_reason", "tool_calls"}};
  lc::AIMessage usage_chunk = ai_text("");
  usage_chunk.usage_metadata = usage(11, 5);
  // The first chunk is empty on purpose: it must neither open the response block nor be sent as
  // text. The chunks with the tool call and the usage come after the text and send nothing either.
  model->streams.push_back(ScriptedStream({ai_text(""), ai_text("Let me "), ai_text("check."), tool_part, tool_rest, usage_chunk}));
  li::LMInvokerOptions base;
  base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
  base.default_hyperparameters = json::object{{"temperature", 0.1}};
  auto invoker = make(model, base);
  qorv_test::EventCollector events;

  const s::LMOutput output = invoke(*invoker, std::string("Weather?"), {.event_emitter = events.emitter});

  EXPECT_EQ(events.summary(), (std::vector<std::string>{"response_start:", "response:Let me ", "response:check.",
                                                        "response_end:"}));
  const auto& log = *events.events;
  ASSERT_TRUE(log[0].id);
  EXPECT_EQ(log[0].id->size(), 36u);
  // A listener can group events by id, so start, text and end of one block have to share it.
  for (const auto& e : log) EXPECT_EQ(e.id, log[0].id);
  EXPECT_TRUE(model->streamed[0]);
  // The invoker adds stream_usage itself to a streamed call, next to the default hyperparameters,
  // so that the model reports usage in its chunks.
  EXPECT_EQ(model->requests[0].options, (json::object{{"stream_usage", true}, {"temperature", 0.1}}));
  EXPECT_EQ(output.text(), "Let me check.");
  ASSERT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.tool_calls()[0], (s::ToolCall{"call_1", "get_weather", utils::AnyMap{{"city", "Oslo"}}, {}}));
  EXPECT_EQ(output.token_usage->input_tokens, 11);
  EXPECT_EQ(output.finish_details, (utils::AnyMap{{"finish_reason", "tool_calls"}}));
}

TEST(LangChainInvoke, StreamsWithoutTextSendNoEvents) {
  auto model = std::make_shared<ScriptedChatModel>();
  lc::AIMessage call = ai_text("");
  call.tool_calls = {lc::ToolCall{"call_1", "get_weather", "{}", 0}};
  call.usage_metadata = usage(4, 1);
  // One stream per call: the first holds a single chunk with a tool call and usage, the second
  // holds no chunk whatsoever.
  model->streams = {ScriptedStream{{call}}, ScriptedStream{}};
  li::LMInvokerOptions base;
  base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
  auto invoker = make(model, base);
  qorv_test::EventCollector events;

  s::LMOutput output = invoke(*invoker, std::string("q"), {.event_emitter = events.emitter});
  // The block is opened by the first text and not by the start of the stream, so an answer made up
  // only of a tool call leaves the listener without events.
  EXPECT_TRUE(events.events->empty());
  EXPECT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.token_usage->input_tokens, 4);

  // No chunk at all: an empty answer with empty usage and no finish reason.
  output = invoke(*invoker, std::string("q"), {.event_emitter = events.emitter});
  EXPECT_TRUE(events.events->empty());
  EXPECT_TRUE(output.outputs.empty());
  EXPECT_EQ(output.token_usage->input_tokens, 0);
  EXPECT_EQ(output.token_usage->output_tokens, 0);
  // The finish_reason key is present even when no reason came in; its value is then null.
  EXPECT_EQ(output.finish_details, (utils::AnyMap{{"finish_reason", nullptr}}));
}

TEST(LangChainInvoke, StreamUsageInTheConfigurationFailsAStreamedCallBeforeItStarts) {
  auto model = std::make_shared<ScriptedChatModel>();
  auto invoker = make(model);
  qorv_test::EventCollector events;
  // A streamed call sets this option itself, so a caller's own value is refused, even the same
  // value of true. In a plain call, as tested above, the option is passed on like any other.
  EXPECT_ANY_THROW(invoke(*invoker, std::string("q"),
                          {.hyperparameters = json::object{{"stream_usage", true}}, .event_emitter = events.emitter}));
  EXPECT_TRUE(model->requests.empty());
  EXPECT_TRUE(events.events->empty());
}

// Each call of the tool loop streams its own block.
TEST(LangChainInvoke, ToolLoopCallsOpenNewBlocks) {
  auto model = std::make_shared<ScriptedChatModel>();
  lc::AIMessage call = ai_text("Checking");
  // The arguments are complete in one chunk, so the loop can run the tool right after the first
  // stream and start the second call.
  call.tool_calls = {lc::ToolCall{"call_1", "get_weather", "{\"city\": \"Oslo\"}", 0}};
  model->streams = {ScriptedStream{{call}}, ScriptedStream{{ai_text("Sunny.")}}};
  li::LMInvokerOptions base;
  base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
  auto invoker = make(model, base);
  qorv_test::EventCollector events;

  const s::LMOutput output = invoke(*invoker, std::string("q"), {.event_emitter = events.emitter, .max_calls = 2});
  EXPECT_EQ(output.text(), "Sunny.");
  EXPECT_EQ(events.summary(), (std::vector<std::string>{"response_start:", "response:Checking", "response_end:",
                                                        "response_start:", "response:Sunny.", "response_end:"}));
  // Positions 0 and 3 are the two response_start events. Different ids keep the listener from
  // joining the text of both calls into one block.
  EXPECT_NE((*events.events)[0].id, (*events.events)[3].id);
  ASSERT_EQ(model->requests.size(), 2u);
  const auto& second = model->requests[1].messages;
  // The second request holds the question, the assistant's message with its call and the tool's
  // result. The result comes last and repeats the call id, which links it to the call.
  ASSERT_EQ(second.size(), 3u);
  const auto& tool = std::get<lc::ToolMessage>(second[2]);
  EXPECT_EQ(tool.tool_call_id, "call_1");
  EXPECT_EQ(tool.content, "Sunny in Oslo");
}

// A stream that fails after handing out text is not retried; one that fails before is.
TEST(LangChainInvoke, RetriesOnlyStreamsThatSentNothing) {
  auto model = std::make_shared<ScriptedChatModel>();
  const auto cut = std::make_exception_ptr(ex::APIConnectionError());
  // This stream hands out one piece of text and then ends with the connection error.
  model->streams = {ScriptedStream{{ai_text("partial")}, cut}};
  li::LMInvokerOptions base;
  qorv_core::RetryConfig retry;
  // Two retries are allowed, so the single request counted below is due to the text already sent
  // and not to a used-up limit. Zero delay and no jitter keep the repeated attempt from waiting.
  retry.max_retries = 2;
  retry.base_delay = 0.0;
  retry.jitter = false;
  base.retry_config = retry;
  auto invoker = make(model, base);
  qorv_test::EventCollector events;

  EXPECT_ANY_THROW(invoke(*invoker, std::string("q"), {.event_emitter = events.emitter}));
  EXPECT_EQ(model->requests.size(), 1u);
  // There is no response_end, because the block was cut off. Repeating the call would have shown
  // the listener the same text a second time.
  EXPECT_EQ(events.summary(), (std::vector<std::string>{"response_start:", "response:partial"}));

  // The collector keeps adding to one list, so the events of the first call have to go before the
  // second is checked.
  events.events->clear();
  // This failure strikes before any chunk is handed out, so the call may be repeated, and the next
  // attempt gets the stream.
  model->failures = {cut};
  model->streams = {ScriptedStream{{ai_text("whole")}}};
  EXPECT_EQ(invoke(*invoker, std::string("q"), {.event_emitter = events.emitter}).text(), "whole");
  // One request came from the call that was not repeated and two from this one, as the failed
  // attempt is recorded as well.
  EXPECT_EQ(model->requests.size(), 3u);
  EXPECT_EQ(events.summary(), (std::vector<std::string>{"response_start:", "response:whole", "response_end:"}));
}

// ---- output conversion

TEST(LangChainOutput, TextBlocksAndToolCalls) {
  auto model = std::make_shared<ScriptedChatModel>();
  // Both invokers share a model, which is never called here; they differ only in the configured
  // tools, and those decide whether tool calls are converted.
  auto plain = make(model);
  li::LMInvokerOptions base;
  base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
  auto with_tools = make(model, base);
  const lc::AIMessage call = with_tool_call("Let me check", "c1", "{\"city\": \"Oslo\"}");

  s::LMOutput out = LangChainTestPeer::output(*with_tools, call);
  // The text comes first and the call second. The call's arguments arrive as a JSON string and are
  // parsed into a map.
  ASSERT_EQ(out.outputs.size(), 2u);
  EXPECT_EQ(out.outputs[0].type, "text");
  EXPECT_EQ(out.outputs[1].type, "tool_call");
  EXPECT_EQ(out.tool_calls()[0].args, (utils::AnyMap{{"city", "Oslo"}}));

  // Calls given as maps are taken as they are; without tools configured they are ignored.
  out = LangChainTestPeer::output(*with_tools, with_tool_call("", "c2", json::object{{"city", "Rome"}}));
  // The text is empty and yields no item, so the call is the only output.
  ASSERT_EQ(out.outputs.size(), 1u);
  EXPECT_EQ(out.tool_calls()[0].args, (utils::AnyMap{{"city", "Rome"}}));
  out = LangChainTestPeer::output(*plain, call);
  ASSERT_EQ(out.outputs.size(), 1u);
  EXPECT_EQ(out.text(), "Let me check");

  // A list of blocks gives one text item per block.
  lc::AIMessage blocks = ai_text("");
  blocks.content = json::parse(R"(["one", {"type": "text", "text": "two"}])");
  out = LangChainTestPeer::output(*plain, blocks);
  ASSERT_EQ(out.outputs.size(), 2u);
  EXPECT_EQ(out.texts()[0], "one");
  // A block given as an object is kept whole as a map and not reduced to its text, while the bare
  // string before it stays a string.
  EXPECT_EQ(std::get<utils::AnyMap>(out.outputs[1].output), (utils::AnyMap{{"type", "text"}, {"text", "two"}}));

  // Argument text that is not JSON, or JSON that is no map, fails the conversion.
  EXPECT_ANY_THROW(LangChainTestPeer::output(*with_tools, with_tool_call("", "c3", "{not json")));
  EXPECT_ANY_THROW(LangChainTestPeer::output(*with_tools, with_tool_call("", "c3", "[1]")));
}

TEST(LangChainOutput, UsageAndFinishDetails) {
  auto invoker = make(std::make_shared<ScriptedChatModel>());
  // Missing details count as zero, and a missing usage still gives a usage object with zeros.
  // Readers of the output therefore need not check for either.
  struct Case {
    const char* name;
    std::optional<json::object> usage;
    std::int64_t input, output, cached, cache_write, thinking;
  } cases[] = {
      {"all details",
       json::object{{"input_tokens", 100},
                    {"output_tokens", 50},
                    {"input_token_details", json::object{{"cache_read", 30}, {"cache_creation", 10}}},
                    {"output_token_details", json::object{{"reasoning", 20}}}},
       100, 50, 30, 10, 20},
      {"empty details", json::object{{"input_tokens", 9}, {"output_tokens", 2}, {"input_token_details", json::object{}}},
       9, 2, 0, 0, 0},
      {"no usage", std::nullopt, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    lc::AIMessage m = ai_text("x");
    m.usage_metadata = c.usage;
    const s::LMOutput out = LangChainTestPeer::output(*invoker, m);
    ASSERT_TRUE(out.token_usage) << c.name;
    EXPECT_EQ(out.token_usage->input_tokens, c.input) << c.name;
    EXPECT_EQ(out.token_usage->output_tokens, c.output) << c.name;
    EXPECT_EQ(out.token_usage->input_token_details->cached_tokens, c.cached) << c.name;
    EXPECT_EQ(out.token_usage->input_token_details->cache_write_tokens, c.cache_write) << c.name;
    EXPECT_EQ(out.token_usage->output_token_details->thinking_tokens, c.thinking) << c.name;
    EXPECT_EQ(out.finish_details, (utils::AnyMap{{"finish_reason", nullptr}})) << c.name;
  }
  // Cached tokens are part of the input tokens, so 6 cached out of 5 cannot be right, and the
  // conversion fails instead of passing such numbers on. The first case above stays within its
  // total, with 30 of 100.
  lc::AIMessage broken = ai_text("x");
  broken.usage_metadata = json::object{{"input_tokens", 5},
                                       {"output_tokens", 5},
                                       {"input_token_details", json::object{{"cache_read", 6}}}};
  EXPECT_THROW(LangChainTestPeer::output(*invoker, broken), ex::ZavodizodValueError);
}

TEST(LangChainOutput, StructuredOutputComesFromTheParsedAnswer) {
  auto model = std::make_shared<ScriptedChatModel>();
  lc::AIMessage answer = ai_text(R"({"city": "Oslo"})");
  answer.usage_metadata = usage(8, 4);
  answer.response_metadata = {{"finish_reason", "stop"}};
  // The second answer is not JSON, so the same invoker shows both outcomes one after the other.
  model->answers = {answer, ai_text("Sorry, no JSON.")};
  li::LMInvokerOptions base;
  base.response_schema = s::ResponseSchema(json::object{{"type", "object"}});
  auto invoker = make(model, base);
  qorv_test::EventCollector events;

  // Streaming is off while a response schema is set.
  s::LMOutput out = invoke(*invoker, std::string("q"), {.event_emitter = events.emitter});
  EXPECT_FALSE(model->streamed[0]);
  // The parsed value takes the place of the text: there is one structured item and no text item
  // beside it. Usage and finish reason are still read from the raw message.
  ASSERT_EQ(out.outputs.size(), 1u);
  EXPECT_EQ(out.outputs[0].type, "structured");
  EXPECT_EQ(std::get<utils::AnyMap>(*out.structured_output()), (utils::AnyMap{{"city", "Oslo"}}));
  EXPECT_EQ(out.token_usage->input_tokens, 8);
  EXPECT_EQ(out.finish_details, (utils::AnyMap{{"finish_reason", "stop"}}));

  // Nothing parsed: the answer's text is kept instead.
  out = invoke(*invoker, std::string("q"));
  // A failed parse does not raise here, unlike in the strict binding of the chat model. A caller
  // who needs the structure has to check that it is present.
  EXPECT_FALSE(out.structured_output());
  EXPECT_EQ(out.text(), "Sorry, no JSON.");
}

}  // namespace langchain_invoker_test
