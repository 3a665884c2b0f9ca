// The OpenRouter invoker end to end against its fixed host: key resolution, client arguments,
// routing preferences and web-search entries in the request body, citations from annotations of
// complete and streamed answers, retries, the builder and the batch accessor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/events.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace openrouter_invoker_test {

using namespace openrouter_test;
namespace ex = qorv_zavodizod::exceptions;
using openai_fake::chat_completions;
using openai_fake::ChatScript;
using openai_fake::delta_chunk;
using openai_fake::text_completion;

// Runs the OpenRouter invoker from construction to answer. The tests that call create directly
// send nothing and look at the client arguments or the error. The others go through a scripted
// gateway and compare the sent body and headers with the output, the citations and the events that
// come back. Unless a test says otherwise, the gateway's invoker uses the model openai/gpt-test
// and the key or-key. This constant has to match the thrown message word for word, because the key
// test searches for it.
constexpr const char* kMissingKey =
    "The API key is missing. Provide `api_key` or set the 'OPENROUTER_API_KEY' environment variable and retry.";

TEST(OpenRouterInvoker, KeyComesFromTheArgumentElseTheEnvironment) {
  {
    // The guard lives only in this block, so the variable is free to be removed by the second
    // guard further down.
    qorv_test::EnvGuard env("OPENROUTER_API_KEY", "env-key");
    auto from_env = lm::OpenRouterLMInvoker::create({.model_name = "m", .api_key = ""});
    EXPECT_EQ(from_env->client_kwargs().find("api_key")->as_string(), "env-key");
    // The variable is still set here, so this shows that a given key wins over it.
    auto from_arg = lm::OpenRouterLMInvoker::create({.model_name = "m", .api_key = "arg-key"});
    EXPECT_EQ(from_arg->client_kwargs().find("api_key")->as_string(), "arg-key");
  }
  qorv_test::EnvGuard env("OPENROUTER_API_KEY", std::nullopt);
  // The missing key is reported before an unsupported native tool.
  const auto with_code_interpreter = [](std::optional<std::string> key) {
    lm::OpenRouterOptions options{.model_name = "m", .api_key = std::move(key)};
    options.base.tools = std::vector<schema::LMTool>{std::string("code_interpreter")};
    // The matcher calls the function it is given, so the lambda returns a callable and does not
    // create the invoker itself. The options are captured by copy because they are local to the
    // outer lambda.
    return [options] { lm::OpenRouterLMInvoker::create(options); };
  };
  // Both calls ask for the same unsupported tool and differ only in the key. Which message appears
  // therefore shows which check runs first.
  EXPECT_THAT(with_code_interpreter(std::nullopt),
              testing::ThrowsMessage<ex::ZavodizodValueError>(testing::HasSubstr(kMissingKey)));
  EXPECT_THAT(with_code_interpreter("k"),
              testing::ThrowsMessage<ex::ZavodizodValueError>(
                  testing::HasSubstr("Unsupported native tool type: 'code_interpreter'. Remove the native tool or "
                                     "use a model that supports it.")));
}

TEST(OpenRouterInvoker, FixedClientArgumentsReplaceTheCallersOnes) {
  lm::OpenRouterOptions options{.model_name = "openai/gpt-test", .api_key = "k"};
  // Four of these five entries clash with values the invoker sets itself. Only organization has no
  // counterpart and should get through.
  options.model_kwargs = utils::AnyMap{{"base_url", "https://elsewhere.example/v1"}, {"api_key", "other"},
                                       {"timeout", 1.0}, {"max_retries", 5}, {"organization", "org-1"}};
  auto invoker = lm::OpenRouterLMInvoker::create(std::move(options));
  EXPECT_EQ(invoker->model_id(), "openrouter/openai/gpt-test");
  // The caller's timeout of 1.0 becomes 30.0 and max_retries 5 becomes 0. With 0 the client does
  // not repeat requests, so repeats are left to the invoker's own retry configuration and the two
  // do not multiply.
  EXPECT_EQ(invoker->client_kwargs(), (utils::AnyMap{{"base_url", std::string(lm::OPENROUTER_URL)},
                                                     {"api_key", "k"},
                                                     {"timeout", 30.0},
                                                     {"max_retries", 0},
                                                     {"organization", "org-1"}}))
      << invoker->client_kwargs().to_json();

  // A retry configuration without a timeout keeps the default request timeout; one with a
  // timeout gives it to the client.
  lm::OpenRouterOptions no_timeout{.model_name = "m", .api_key = "k"};
  qorv_core::RetryConfig retries;
  retries.max_retries = 2;
  no_timeout.base.retry_config = retries;
  EXPECT_EQ(lm::OpenRouterLMInvoker::create(std::move(no_timeout))->client_kwargs().find("timeout")->to_json(),
            json::value(30.0));
  lm::OpenRouterOptions with_timeout{.model_name = "m", .api_key = "k"};
  // The same configuration object is used again, so max_retries stays 2 and the timeout is the
  // only difference between the two invokers.
  retries.timeout = 12.5;
  with_timeout.base.retry_config = retries;
  EXPECT_EQ(lm::OpenRouterLMInvoker::create(std::move(with_timeout))->client_kwargs().find("timeout")->to_json(),
            json::value(12.5));
}

TEST(OpenRouterInvoker, RoutingPreferencesReachTheRequestBody) {
  struct Case {
    const char* name;
    utils::Value provider;
    const char* expected;  // JSON of the body's "provider"; null: no such field
  };
  // One name and a list both turn into an order map, and a full map goes through unchanged. An
  // empty list still sends an empty order, while an empty map sends no provider field.
  const Case cases[] = {
      {"one name", utils::Value("p"), R"({"order": ["p"]})"},
      {"names in order", utils::Value(utils::ValueList{utils::Value("b"), utils::Value("a")}),
       R"({"order": ["b", "a"]})"},
      {"full map",
       utils::Value(utils::AnyMap{{"order", utils::ValueList{utils::Value("x")}}, {"allow_fallbacks", false}}),
       R"({"order": ["x"], "allow_fallbacks": false})"},
      {"empty list", utils::Value(utils::ValueList{}), R"({"order": []})"},
      {"none", utils::Value(), nullptr},
      {"empty map", utils::Value(utils::AnyMap{}), nullptr},
  };
  Gateway gateway;
  // One reply serves all the cases, so each pass of the loop looks at the latest request only.
  gateway.server.route("POST", kChatPath, chat_completions({.completion = text_completion("ok")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = gateway.make({.provider = c.provider});
    EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi")); }).text(), "ok");
    const auto request = gateway.server.requests().back();
    EXPECT_EQ(request.path, kChatPath);
    EXPECT_EQ(request.header("Authorization"), "Bearer or-key");
    const json::object body = request.json().as_object();
    EXPECT_EQ(body.at("model"), "openai/gpt-test");
    EXPECT_EQ(body.at("messages"), json::parse(R"([{"role": "user", "content": [{"type": "text", "text": "Hi"}]}])"));
    // The preferences must sit at the top level of the body; the extra_body wrapper itself must
    // not be sent.
    EXPECT_FALSE(body.contains("extra_body"));
    if (c.expected == nullptr)
      EXPECT_FALSE(body.contains("provider")) << json::serialize(body);
    else
      EXPECT_EQ(body.at("provider"), json::parse(c.expected));
  }
}

TEST(OpenRouterInvoker, WebSearchEntriesFollowTheFunctionTools) {
  Gateway gateway;
  gateway.server.route("POST", kChatPath, chat_completions({.completion = text_completion("ok")}));
  const json::value weather = json::parse(R"({"type": "function", "function": {"name": "get_weather"}})");

  lm::OpenRouterOptions both{.provider = utils::Value("p")};
  // The search tool is given first and the function tool second. The body must list them the other
  // way round, which shows that the order does not simply follow the caller's.
  both.base.tools = std::vector<schema::LMTool>{
      schema::NativeTool::web_search(utils::AnyMap{{"max_results", 3}}), qorv_test::weather_tool()};
  auto invoker = gateway.make(std::move(both));
  run_task([&] { return invoker->invoke(std::string("Hi")); });
  json::array tools = gateway.last_body().at("tools").as_array();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].at("type"), "function");
  EXPECT_EQ(tools[0].at("function").at("name"), "get_weather");
  EXPECT_EQ(tools[1], json::parse(R"({"type": "openrouter:web_search", "parameters": {"max_results": 3}})"));

  // Clearing the tools keeps the routing preferences.
  invoker->set_tools(std::vector<schema::LMTool>{});
  run_task([&] { return invoker->invoke(std::string("Hi")); });
  // An empty tool list removes the field altogether instead of sending an empty array.
  EXPECT_FALSE(gateway.last_body().contains("tools"));
  EXPECT_EQ(gateway.last_body().at("provider"), json::parse(R"({"order": ["p"]})"));

  // A web-search tool named by its type has no parameters.
  lm::OpenRouterOptions only{};
  only.base.tools = std::vector<schema::LMTool>{std::string("web_search")};
  auto searcher = gateway.make(std::move(only));
  run_task([&] { return searcher->invoke(std::string("Hi")); });
  // The parameters key is left out when the tool has none, not sent as an empty object.
  EXPECT_EQ(gateway.last_body().at("tools"), json::parse(R"([{"type": "openrouter:web_search"}])"));

  // A call's own extra_body replaces the routing preferences for that call.
  lm::InvokeArgs args;
  // The invoker still has provider p, but its preferences travel as extra_body. The call's
  // extra_body takes the place of the whole map and is not merged with it, so provider disappears
  // while transforms reaches the top level.
  args.hyperparameters = json::object{{"extra_body", {{"transforms", json::array{"middle-out"}}}}};
  run_task([&] { return invoker->invoke(std::string("Hi"), args); });
  EXPECT_FALSE(gateway.last_body().contains("provider"));
  EXPECT_EQ(gateway.last_body().at("transforms"), json::parse(R"(["middle-out"])"));
}

// Everything but the address is fixed, so two annotations with the same address compare equal. The
// tests below rely on this to find repeats.
json::value annotation(const char* url) {
  return {{"type", "url_citation"},
          {"url_citation", {{"url", url}, {"title", "T"}, {"start_index", 0}, {"end_index", 4}}}};
}

TEST(OpenRouterInvoker, CitationsFollowTheAnswerOfACompleteResponse) {
  json::value completion = text_completion("First");
  // This is a reference into completion, so the changes below are part of the reply that is built
  // from it later.
  json::array& choices = completion.at("choices").as_array();
  // A map without a type, a bare text and a null are no citations.
  choices[0].at("message").as_object()["annotations"] =
      json::array{annotation("https://a.example"), json::object{{"url", "https://untyped.example"}}, "text", nullptr,
                  json::object{{"type", "file"}, {"file", {{"name", "f.pdf"}}}}};
  // The second choice repeats the citation of the first, to show that citations are collected over
  // all choices.
  choices.push_back({{"index", 1},
                     {"message",
                      {{"role", "assistant"},
                       {"content", "Second"},
                       {"annotations", json::array{annotation("https://a.example")}}}},
                     {"finish_reason", "stop"}});
  Gateway gateway;
  gateway.server.route("POST", kChatPath,
                       std::vector<Reply>{Reply::json(completion), Reply::json(text_completion("plain"))});
  auto invoker = gateway.make();
  const schema::LMOutput output = run_task([&] { return invoker->invoke(std::string("Hi")); });

  std::vector<std::string> kinds;
  for (const auto& item : output.outputs) kinds.push_back(item.type);
  // The texts of both choices come first and the citations after them, not each citation next to
  // its own text. Of the five annotations on the first choice two remain, and the second choice
  // adds one, which makes three.
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "text", "citation", "citation", "citation"}));
  const auto citations = output.citations();
  ASSERT_EQ(citations.size(), 3u);
  // The content of a citation is the annotation's type, and its metadata is the whole annotation.
  EXPECT_EQ(citations[0].content, "url_citation");
  EXPECT_EQ(json::value(citations[0].metadata), annotation("https://a.example"));
  EXPECT_EQ(citations[1].content, "file");
  EXPECT_EQ(citations[2], citations[0]);  // repeated, not merged

  // The second reply has no annotations field, which must give an empty list and not an error.
  EXPECT_TRUE(run_task([&] { return invoker->invoke(std::string("Hi")); }).citations().empty());
}

TEST(OpenRouterInvoker, CitationsOfStreamChunksComeAfterTheStreamedText) {
  // In server-sent events a line that starts with a colon is a comment. Such frames come before
  // and after the data here, and the reader has to skip them without trying to parse them as JSON.
  std::vector<std::string> frames{": OPENROUTER PROCESSING\n\n"};
  // This chunk carries text and an annotation together, while the next one has annotations only.
  // Neither kind may lose its part: Hel and lo must still join to Hello.
  json::object with_annotations{{"content", "lo"}, {"annotations", json::array{annotation("https://a.example")}}};
  for (const json::value& chunk :
       {delta_chunk({{"role", "assistant"}, {"content", "Hel"}}), delta_chunk(with_annotations),
        delta_chunk({{"annotations", json::array{annotation("https://a.example"), annotation("https://b.example")}}}),
        delta_chunk({}, "stop"), openai_fake::usage_chunk(3, 2)})
    frames.push_back(qorv_test::sse_frame(json::serialize(chunk)));
  frames.push_back(": OPENROUTER PROCESSING\n\n");
  frames.push_back(qorv_test::sse_frame("[DONE]"));
  Gateway gateway;
  gateway.server.route("POST", kChatPath, Reply::sse(frames));
  auto invoker = gateway.make();
  qorv_test::EventCollector events;
  lm::InvokeArgs args;
  // The emitter lets the test compare what is streamed to the caller with what the final output
  // holds.
  args.event_emitter = events.emitter;
  const schema::LMOutput output = run_task([&] { return invoker->invoke(std::string("Hi"), args); });

  EXPECT_EQ(output.text(), "Hello");
  // One text item and three citations: a.example arrives in two chunks and is kept twice, then
  // b.example.
  ASSERT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(output.outputs[0].type, "text");
  const auto citations = output.citations();
  ASSERT_EQ(citations.size(), 3u);
  EXPECT_EQ(citations[0].metadata.at("url_citation").at("url"), "https://a.example");
  EXPECT_EQ(citations[1].metadata.at("url_citation").at("url"), "https://a.example");
  EXPECT_EQ(citations[2].metadata.at("url_citation").at("url"), "https://b.example");
  // Citations reach the caller in the output only.
  EXPECT_EQ(events.text("response"), "Hello");
  // No event may mention a citation, so a caller that needs them has to read the returned output.
  for (const auto& line : events.summary()) EXPECT_EQ(line.find("citation"), std::string::npos) << line;
  // With the emitter set, the request body asks the gateway for a stream.
  EXPECT_EQ(gateway.last_body().at("stream"), true);
}

TEST(OpenRouterInvoker, OnlyTheInvokersRetryConfigurationRepeatsARequest) {
  Gateway gateway;
  const Reply failure = Reply::json(openai_fake::error_body("upstream down", 500, "server_error"), 500);
  // The replies are used in turn by two invokers: the retrying one takes the failure and the
  // success, and the single one takes the last failure. Swapping the two calls below would break
  // the test.
  gateway.server.route("POST", kChatPath,
                       std::vector<Reply>{failure, Reply::json(text_completion("ok")), failure});
  // Without a retry configuration the client sends the request once.
  auto single = gateway.make();
  lm::OpenRouterOptions retried{};
  qorv_core::RetryConfig retry;
  // One retry allows two requests in total, and the zero delays keep the test from waiting between
  // them.
  retry.max_retries = 1;
  retry.base_delay = 0.0;
  retry.max_delay = 0.0;
  retried.base.retry_config = retry;
  auto twice = gateway.make(std::move(retried));
  EXPECT_EQ(run_task([&] { return twice->invoke(std::string("Hi")); }).text(), "ok");
  EXPECT_EQ(gateway.server.requests().size(), 2u);
  // The same kind of failure now reaches the caller after a single request, which raises the total
  // from two to three.
  EXPECT_THROW(run_task([&] { return single->invoke(std::string("Hi")); }), ex::BaseInvokerError);
  EXPECT_EQ(gateway.server.requests().size(), 3u);
}

TEST(OpenRouterInvoker, BuilderMakesItAndItsBatchNamespaceIsKept) {
  Gateway gateway;
  gateway.server.route("POST", kChatPath, chat_completions({.completion = text_completion("built")}));
  // The transport goes in through model_kwargs because the builder takes plain configuration, and
  // it leads the requests to the test server.
  const utils::AnyMap config{{"provider", "p"},
                             {"model_kwargs", utils::AnyMap{{"http_client", utils::Value::object(gateway.transport)}}}};
  // The part before the first slash picks the invoker, and the rest, which has a slash of its own,
  // is the model name sent to the gateway.
  auto invoker =
      lm::build_lm_invoker(std::string("openrouter/anthropic/claude-test"), utils::Value("built-key"), config);
  EXPECT_EQ(invoker->class_name(), "OpenRouterLMInvoker");
  EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi")); }).text(), "built");
  EXPECT_EQ(gateway.server.requests().back().header("Authorization"), "Bearer built-key");
  EXPECT_EQ(gateway.last_body().at("model"), "anthropic/claude-test");
  EXPECT_EQ(gateway.last_body().at("provider"), json::parse(R"({"order": ["p"]})"));

  auto& batch = invoker->batch();
  // Both calls must return the same object, not a new one each time. Settings made on the
  // namespace, such as the retry delays in the batch tests, would otherwise be lost.
  EXPECT_EQ(&batch, &invoker->batch());
  EXPECT_EQ(batch.class_name(), "OpenRouterBatchOperations");
}

}  // namespace openrouter_invoker_test

}  // namespace QORV_UNITY_ID
