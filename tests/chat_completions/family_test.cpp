// The DeepSeek, SEA-LION and Snowflake invokers: key resolution, fixed endpoints, capabilities,
// DeepSeek's request extension and output reading, each reached over real sockets.
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/sea_lion_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/snowflake_lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "support.hpp"
#include "test_peer.hpp"
#include "support/run_task.hpp"
#include "support/env_guard.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace cc_test;
using namespace openai_fake;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_test::run_task;
namespace ex = qorv_zavodizod::exceptions;

using EnvVar = qorv_test::EnvGuard;

std::string missing_key(const char* env) {
  return "The API key is missing. Provide `api_key` or set the '" + std::string(env) +
         "' environment variable and retry.";
}

// Builds each class from an argument key and environment value; returns the key the client got.
template <class Make>
std::string key_used(const char* env, std::optional<std::string> arg, const char* env_value, Make make) {
  EnvVar var(env, env_value);
  return make(std::move(arg))->client_kwargs().at("api_key").as_string();
}

TEST(ChatCompletionsFamily, KeysEndpointsAndIdentifiers) {
  auto deepseek = [](std::optional<std::string> key) {
    lm::DeepSeekOptions o{.model_name = "deepseek-chat", .api_key = std::move(key)};
    o.model_kwargs = utils::AnyMap{{"base_url", "https://evil.example"}, {"timeout", 1}, {"organization", "o"}};
    return lm::DeepSeekLMInvoker::create(std::move(o));
  };
  auto sea_lion = [](std::optional<std::string> key) {
    lm::SeaLionOptions o{.model_name = "aisingapore/Gemma-SEA-LION-v3-9B-IT", .api_key = std::move(key)};
    o.model_kwargs = utils::AnyMap{{"base_url", "https://evil.example"}, {"max_retries", 3}};
    o.base.retry_config = json::object{{"timeout", 12.5}};
    return lm::SeaLionLMInvoker::create(std::move(o));
  };
  auto snowflake = [](std::optional<std::string> key) {
    lm::SnowflakeOptions o{.model_name = "claude-3-5-sonnet",
                           .base_url = "https://acct.snowflakecomputing.com/api/v2/cortex/v1/",
                           .api_key = std::move(key)};
    return lm::SnowflakeLMInvoker::create(std::move(o));
  };

  EXPECT_EQ(key_used("DEEPSEEK_API_KEY", "arg", "env", deepseek), "arg");
  EXPECT_EQ(key_used("DEEPSEEK_API_KEY", "", "env", deepseek), "env");
  EXPECT_EQ(key_used("SEA_LION_API_KEY", std::nullopt, "env", sea_lion), "env");
  EXPECT_EQ(key_used("SNOWFLAKE_PAT", "pat", nullptr, snowflake), "pat");
  for (const char* env_value : {static_cast<const char*>(nullptr), ""}) {
    {
      EnvVar var("DEEPSEEK_API_KEY", env_value);
      // The missing key is reported before an invalid setting is looked at.
      lm::DeepSeekOptions o{.model_name = "m"};
      o.base.retry_config = json::object{{"no_such_field", 1}};
      try {
        lm::DeepSeekLMInvoker::create(std::move(o));
        ADD_FAILURE() << "no error";
      } catch (const ex::ZavodizodValueError& e) {
        EXPECT_EQ(std::string(e.what()).find(missing_key("DEEPSEEK_API_KEY")) != std::string::npos, true) << e.what();
      }
    }
    EnvVar sl("SEA_LION_API_KEY", env_value);
    EXPECT_THROW(sea_lion(std::nullopt), ex::ZavodizodValueError);
    EnvVar sf("SNOWFLAKE_PAT", env_value);
    EXPECT_THROW(snowflake(""), ex::ZavodizodValueError);
  }

  auto d = deepseek("k");
  EXPECT_EQ(d->model_id(), "deepseek/deepseek-chat");
  EXPECT_EQ(d->client_kwargs(), (utils::AnyMap{{"base_url", "https://api.deepseek.com/v1"},
                                               {"timeout", 30.0},
                                               {"organization", "o"},
                                               {"api_key", "k"},
                                               {"max_retries", 0}}));
  auto s = sea_lion("k");
  EXPECT_EQ(s->model_id(), "sea-lion/aisingapore/Gemma-SEA-LION-v3-9B-IT");
  EXPECT_EQ(s->client_kwargs().at("base_url"), utils::Value("https://api.sea-lion.ai/v1/"));
  EXPECT_EQ(s->client_kwargs().at("timeout"), utils::Value(12.5));
  EXPECT_EQ(s->client_kwargs().at("max_retries"), utils::Value(0));
  EXPECT_FALSE(s->thinking().enabled);
  auto f = snowflake("k");
  EXPECT_EQ(f->model_id(), "snowflake/https://acct.snowflakecomputing.com/api/v2/cortex/v1/:claude-3-5-sonnet");
  EXPECT_EQ(f->client_kwargs().at("base_url"), utils::Value("https://acct.snowflakecomputing.com/api/v2/cortex/v1/"));
}

TEST(ChatCompletionsFamily, AttachmentCapabilitiesDifferPerProvider) {
  auto image = schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n0000", 12), "a.png");
  image->mime_type = "image/png";
  auto image_url = std::make_shared<schema::attachment::URLAttachment>(schema::Attachment::Fields{
      .data = "i", .filename = "i.jpg", .mime_type = "image/jpeg", .extension = "jpg", .url = "https://x/i.jpg"});
  auto video_url = std::make_shared<schema::attachment::URLAttachment>(schema::Attachment::Fields{
      .data = "v", .filename = "v.mp4", .mime_type = "video/mp4", .extension = "mp4", .url = "https://x/v.mp4"});

  FakeServer server;
  server.route("POST", "/v1/chat/completions", chat_completions({.completion = text_completion("ok")}));
  lm::SnowflakeOptions so{.model_name = "m", .base_url = server.url("/v1"), .api_key = "k"};
  auto snowflake = lm::SnowflakeLMInvoker::create(std::move(so));
  auto sea_lion = lm::SeaLionLMInvoker::create({.model_name = "m", .api_key = "k"});
  auto invoke = [](lm::BaseLMInvoker& invoker, schema::AttachmentPtr attachment) {
    return run_task([&] {
      return invoker.invoke(std::vector<schema::Message>{schema::Message::user({std::string("Look"), attachment})});
    });
  };
  EXPECT_EQ(invoke(*snowflake, image).text(), "ok");
  EXPECT_EQ(invoke(*snowflake, image_url).text(), "ok");
  EXPECT_THROW(invoke(*snowflake, video_url), ex::ZavodizodValueError);
  try {
    invoke(*sea_lion, image);
    ADD_FAILURE() << "no error";
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Unsupported attachment type: image. Supported types: None."),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ChatCompletionsFamily, DeepSeekRequestConfiguration) {
  struct Case {
    const char* name;
    schema::ThinkingConfig thinking;
    bool schema;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"defaults", schema::ThinkingConfig(false), false, R"({"extra_body": {"thinking": {"type": "disabled"}}})"},
      {"thinking with effort", schema::ThinkingConfig(true, "high"), false,
       R"({"reasoning_effort": "high", "extra_body": {"thinking": {"type": "enabled"}}})"},
      {"disabled thinking drops kwargs", schema::ThinkingConfig(false, "high", utils::AnyMap{{"x", 1}}), false,
       R"({"extra_body": {"thinking": {"type": "disabled"}}})"},
      {"caller's extra_body thinking wins",
       schema::ThinkingConfig(true, std::nullopt, utils::AnyMap{{"extra_body", utils::AnyMap{{"thinking", "mine"}}}}),
       false, R"({"extra_body": {"thinking": "mine"}})"},
      {"caller's extra_body is extended",
       schema::ThinkingConfig(true, std::nullopt, utils::AnyMap{{"extra_body", utils::AnyMap{{"a", 1}}}}), false,
       R"({"extra_body": {"a": 1, "thinking": {"type": "enabled"}}})"},
      {"schema as forced tool", schema::ThinkingConfig(false), true,
       R"({"tools": [{"type": "function", "function": {"name": "Answer", "description": "Answer",
           "parameters": {"title": "Answer", "type": "object", "properties": {"n": {"type": "integer"}}}}}],
           "tool_choice": {"type": "function", "function": {"name": "Answer"}},
           "extra_body": {"thinking": {"type": "disabled"}}})"},
  };
  const json::object answer =
      json::parse(R"({"title": "Answer", "type": "object", "properties": {"n": {"type": "integer"}}})").as_object();
  FakeServer server(FakeServer::Options{.tls = true, .hosts = {"api.deepseek.com"}});
  server.route("POST", "/v1/chat/completions", chat_completions({.completion = text_completion("ok")}));
  auto transport = std::make_shared<qorv_core::net::HttpClient>(server.client_options({"api.deepseek.com"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lm::DeepSeekOptions o{.model_name = "deepseek-chat", .api_key = "k"};
    o.model_kwargs = utils::AnyMap{{"http_client", utils::Value::object(transport)}};
    o.base.thinking = c.thinking;
    if (c.schema) o.base.response_schema = answer;
    auto invoker = lm::DeepSeekLMInvoker::create(std::move(o));
    run_task([&] { return invoker->invoke(std::string("Hi")); });
    // "extra_body" members go to the top level of the body.
    json::object expected = json::parse(c.expected).as_object();
    json::object sent = server.requests().back().json().as_object();
    for (const auto& [key, value] : expected.at("extra_body").as_object()) EXPECT_EQ(sent.at(key), value) << key;
    expected.erase("extra_body");
    for (const auto& [key, value] : expected) EXPECT_EQ(sent.at(key), value) << key;
    EXPECT_FALSE(sent.contains("extra_body"));
  }

  lm::DeepSeekOptions both{.model_name = "m", .api_key = "k"};
  both.base.tools = std::vector<schema::LMTool>{weather_tool()};
  both.base.response_schema = answer;
  EXPECT_THROW(lm::DeepSeekLMInvoker::create(std::move(both)), ex::ZavodizodValueError);
}

TEST(ChatCompletionsFamily, DeepSeekReadsForcedToolOutputAndItsUsage) {
  FakeServer server(FakeServer::Options{.tls = true, .hosts = {"api.deepseek.com"}});
  const json::value forced = json::parse(R"({"choices": [{"finish_reason": "tool_calls", "message": {
      "content": "Here.", "refusal": "ignored",
      "tool_calls": [{"id": "a", "type": "function", "function": {"name": "Answer", "arguments": "{\"n\": 1"}},
                     {"id": "b", "type": "function", "function": {"name": "Answer", "arguments": "{\"n\": 2}"}}]}}],
      "usage": {"prompt_tokens": 10, "completion_tokens": 5, "prompt_cache_hit_tokens": 4,
                "completion_tokens_details": {"reasoning_tokens": 2}}})");
  json::value plain = forced;
  plain.at("usage").as_object().erase("prompt_cache_hit_tokens");
  json::value invalid = forced;
  invalid.at("usage").as_object()["prompt_cache_hit_tokens"] = 50;
  server.route("POST", "/v1/chat/completions", std::vector<Reply>{Reply::json(forced), Reply::json(plain),
                                                                  Reply::json(invalid)});
  auto transport = std::make_shared<qorv_core::net::HttpClient>(server.client_options({"api.deepseek.com"}));
  auto make = [&](bool with_schema) {
    lm::DeepSeekOptions o{.model_name = "deepseek-chat", .api_key = "k"};
    o.model_kwargs = utils::AnyMap{{"http_client", utils::Value::object(transport)}};
    if (with_schema)
      o.base.response_schema =
          json::parse(R"({"title": "Answer", "type": "object", "properties": {"n": {"type": "integer"}}})").as_object();
    return lm::DeepSeekLMInvoker::create(std::move(o));
  };

  auto with_schema = make(true);
  auto without_schema = make(false);
  schema::LMOutput structured = run_task([&] { return with_schema->invoke(std::string("Hi")); });
  ASSERT_EQ(structured.outputs.size(), 3u);
  EXPECT_EQ(structured.text(), "Here.");
  const auto values = structured.structured_outputs();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(std::get<utils::AnyMap>(values[0]), (utils::AnyMap{{"n", 1}}));  // repaired
  EXPECT_EQ(std::get<utils::AnyMap>(values[1]), (utils::AnyMap{{"n", 2}}));
  ASSERT_TRUE(structured.token_usage.has_value());
  EXPECT_EQ(structured.token_usage->input_token_details->cached_tokens, 4);
  EXPECT_EQ(structured.token_usage->output_token_details->thinking_tokens, 2);

  // Without a schema the calls are recorded even though the invoker has no tools; the
  // malformed arguments fail the call.
  EXPECT_THROW(run_task([&] { return without_schema->invoke(std::string("Hi")); }), std::exception);
  // Usage the record refuses fails the call.
  EXPECT_THROW(run_task([&] { return with_schema->invoke(std::string("Hi")); }), std::exception);

  const json::value calls = json::parse(R"({"choices": [{"message": {"tool_calls": [
      {"id": "x", "function": {"name": "anything", "arguments": "{\"a\": 1}"}}]}}]})");
  const auto recorded = lm::ChatCompletionsTestPeer::_process_standard_output(*without_schema, calls).tool_calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "anything");
}

TEST(ChatCompletionsFamily, BuilderMakesEachProvider) {
  FakeServer tls(FakeServer::Options{.tls = true, .hosts = {"api.sea-lion.ai", "api.deepseek.com"}});
  tls.route("POST", "/v1/chat/completions", chat_completions({.completion = text_completion("tls")}));
  FakeServer plain;
  plain.route("POST", "/api/v2/cortex/v1/chat/completions", chat_completions({.completion = text_completion("sf")}));
  auto transport = std::make_shared<qorv_core::net::HttpClient>(
      tls.client_options({"api.sea-lion.ai", "api.deepseek.com"}));
  const utils::AnyMap config{{"model_kwargs", utils::AnyMap{{"http_client", utils::Value::object(transport)}}}};

  auto sea_lion = lm::build_lm_invoker(std::string("sea-lion/aisingapore/Llama-SEA-LION-v3-70B-IT"),
                                       utils::Value("sl-key"), config);
  auto deepseek = lm::build_lm_invoker(std::string("deepseek/deepseek-chat"), utils::Value("ds-key"), config);
  auto snowflake = lm::build_lm_invoker("snowflake/" + plain.url("/api/v2/cortex/v1") + ":mistral-large2",
                                        utils::Value("pat"));
  EXPECT_EQ(sea_lion->class_name(), "SeaLionLMInvoker");
  EXPECT_EQ(deepseek->class_name(), "DeepSeekLMInvoker");
  EXPECT_EQ(snowflake->class_name(), "SnowflakeLMInvoker");
  EXPECT_EQ(run_task([&] { return sea_lion->invoke(std::string("Hi")); }).text(), "tls");
  EXPECT_EQ(run_task([&] { return deepseek->invoke(std::string("Hi")); }).text(), "tls");
  EXPECT_EQ(run_task([&] { return snowflake->invoke(std::string("Hi")); }).text(), "sf");
  const auto requests = tls.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("host"), "api.sea-lion.ai");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sl-key");
  EXPECT_EQ(requests[0].json().at("model"), "aisingapore/Llama-SEA-LION-v3-70B-IT");
  EXPECT_EQ(requests[1].header("host"), "api.deepseek.com");
  EXPECT_EQ(plain.requests().at(0).header("authorization"), "Bearer pat");
  EXPECT_EQ(plain.requests().at(0).json().at("model"), "mistral-large2");
}

}  // namespace

}  // namespace QORV_UNITY_ID
