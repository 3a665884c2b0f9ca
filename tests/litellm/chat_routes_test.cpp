// The Chat Completions routes of the completion layer with the call's own connection arguments:
// "openai/" at a given api_base, the OpenAI-compatible providers and self-hosted servers under
// their prefixes, and "azure/". Each against its stand-in on the fake server; request bodies are
// checked against the published OpenAI definition.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "provider_clients_openai/fake_chat.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/events.hpp"
#include "support/openapi_check.hpp"
#include "support/recorded_replay.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace litellm_test;
using qorv_test::FakeServer;
using qorv_test::Reply;

lm::InvokeArgs with(json::object hyperparameters) {
  lm::InvokeArgs args;
  args.hyperparameters = std::move(hyperparameters);
  return args;
}

TEST(LiteLLMCallArguments, ApiBaseAndApiKeyOfTheCallReachTheServer) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               openai_fake::chat_completions({.completion = openai_fake::text_completion("Hello")}));
  // A key in the environment is not what the call sends.
  qorv_test::EnvGuard env("OPENAI_API_KEY", "sk-env-never-sent");
  auto invoker = make("openai/my-local-model");

  schema::LMOutput output = invoke(*invoker, std::string("Hi"),
                                   with({{"api_base", server.url("/v1")},
                                         {"api_key", "sk-call-3f1"},
                                         {"api_version", "ignored"},
                                         {"timeout", 5},
                                         {"extra_headers", {{"X-Trace", "t-1"}}},
                                         {"temperature", 0.1}}));

  EXPECT_EQ(output.text(), "Hello");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.header("authorization"), "Bearer sk-call-3f1");
  EXPECT_EQ(request.header("x-trace"), "t-1");
  EXPECT_EQ(request.json(), json::parse(R"({"model": "my-local-model",
      "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}],
      "stream": false, "temperature": 0.1})"));
  EXPECT_TRUE(qorv_test::matches_openai_schema("POST /chat/completions", request.json()));
}

TEST(LiteLLMCallArguments, AnEnvironmentKeyStaysWithItsProvidersHost) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               openai_fake::chat_completions({.completion = openai_fake::text_completion("Hi")}));
  qorv_test::EnvGuard env("OPENAI_API_KEY", "sk-env-secret");
  env.set("GROQ_API_KEY", "gsk-env-secret");
  env.set("ANTHROPIC_API_KEY", "sk-ant-env-secret");
  // OpenAI-compatible servers get a placeholder in place of the key.
  for (const char* model : {"openai/m", "groq/m"}) {
    SCOPED_TRACE(model);
    const std::size_t before = server.requests().size();
    EXPECT_EQ(invoke(*make(model), std::string("Hi"), with({{"base_url", server.url("/v1")}})).text(), "Hi");
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer EMPTY");
  }
  // Other providers refuse before any request.
  const std::size_t before = server.requests().size();
  std::exception_ptr error = invoke_failure(*make("anthropic/claude-test"), with({{"api_base", server.url()}}));
  EXPECT_EQ(raw_kind(error), "litellm.AuthenticationError");
  EXPECT_NE(raw_message(error).find("ANTHROPIC_API_KEY"), std::string::npos);
  EXPECT_EQ(raw_message(error).find("sk-ant-env-secret"), std::string::npos);
  EXPECT_EQ(server.requests().size(), before);
}

TEST(LiteLLMCallArguments, ConflictingOrMalformedArgumentsAreRefusedBeforeAnyRequest) {
  FakeServer server;
  struct Case {
    const char* name;
    json::object hyperparameters;
  };
  const std::vector<Case> cases{
      {"two urls", {{"api_base", server.url("/a")}, {"base_url", server.url("/b")}, {"api_key", "k"}}},
      {"key not text", {{"api_base", server.url("/v1")}, {"api_key", 5}}},
      {"header not text", {{"api_base", server.url("/v1")}, {"api_key", "k"}, {"extra_headers", {{"X", 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr error = invoke_failure(*make("openai/m"), with(c.hyperparameters));
    EXPECT_EQ(raw_kind(error), "litellm.UnsupportedParamsError") << qorv_test::describe_error(error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(LiteLLMCompatibleRoutes, EachPrefixReachesItsServerWithItsKey) {
  struct Case {
    const char* model;
    const char* key_env;
    const char* base_env;  // the server's address from the environment, when the case uses it
    const char* path;      // where the request lands
    const char* sent_model;
    const char* home_host;  // the provider's own host, served by a TLS stand-in
  };
  const std::vector<Case> cases{
      {"groq/llama-3.1-8b-instant", "GROQ_API_KEY", nullptr, "/openai/v1/chat/completions", "llama-3.1-8b-instant",
       "api.groq.com"},
      {"deepseek/deepseek-chat", "DEEPSEEK_API_KEY", nullptr, "/v1/chat/completions", "deepseek-chat",
       "api.deepseek.com"},
      {"together_ai/meta/llama", "TOGETHERAI_API_KEY", nullptr, "/v1/chat/completions", "meta/llama",
       "api.together.xyz"},
      {"hosted_vllm/org/model-7b", "HOSTED_VLLM_API_KEY", "HOSTED_VLLM_API_BASE", "/v1/chat/completions",
       "org/model-7b", nullptr},
      {"ollama_chat/llama3", "OLLAMA_API_KEY", "OLLAMA_API_BASE", "/v1/chat/completions", "llama3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    FakeServer server(FakeServer::Options{.tls = c.home_host != nullptr,
                                          .hosts = {c.home_host != nullptr ? c.home_host : "127.0.0.1"}});
    server.route("POST", c.path, openai_fake::chat_completions({.chunks = openai_fake::scripted_tool_stream()}));
    qorv_test::EnvGuard env(c.key_env, "key-of-env");
    std::string prefix(c.model);
    prefix = prefix.substr(0, prefix.find('/'));
    if (c.base_env != nullptr) {
      // A self-hosted server's address and key, both from the environment.
      env.set(c.base_env, prefix == "ollama_chat" ? server.url() : server.url("/v1"));
    } else {
      // The provider's own URL, its host served by the stand-in: the environment's key goes there.
      layer::set_provider_settings(
          prefix, layer::ProviderSettings{.http_client = std::make_shared<qorv_core::net::HttpClient>(
                                              server.client_options({c.home_host}))});
    }
    struct Reset {
      std::string prefix;
      ~Reset() { layer::set_provider_settings(prefix, std::nullopt); }
    } reset{prefix};
    lm::LMInvokerOptions base;
    base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
    auto invoker = make(c.model, std::move(base));
    qorv_test::EventCollector events;

    schema::LMOutput output = invoke(*invoker, std::string("Weather?"), {.event_emitter = events.emitter});

    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.header("authorization"), "Bearer key-of-env");
    EXPECT_EQ(request.json().at("model"), c.sent_model);
    EXPECT_EQ(request.json().at("stream"), true);
    EXPECT_TRUE(qorv_test::matches_openai_schema("POST /chat/completions", request.json()));
    EXPECT_EQ(events.text("response"), "Let me check.");
    EXPECT_EQ(output.tool_calls().size(), 2u);
  }
}

TEST(LiteLLMCompatibleRoutes, SelfHostedServersNeedAnAddressAndTakeNoKey) {
  qorv_test::EnvGuard env("HOSTED_VLLM_API_BASE", std::nullopt);
  env.unset("HOSTED_VLLM_API_KEY");
  std::exception_ptr error = invoke_failure(*make("hosted_vllm/m"));
  EXPECT_EQ(raw_kind(error), "litellm.BadRequestError");
  EXPECT_NE(raw_message(error).find("HOSTED_VLLM_API_BASE"), std::string::npos);

  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               openai_fake::chat_completions({.completion = openai_fake::text_completion("Hi")}));
  EXPECT_EQ(invoke(*make("hosted_vllm/m"), std::string("Hi"), with({{"api_base", server.url("/v1/")}})).text(), "Hi");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer EMPTY");
}

TEST(LiteLLMAzureRoute, DeploymentPathWithAnApiVersionElseTheV1Api) {
  FakeServer server;
  server.route("POST", "/openai/deployments/my-gpt/chat/completions",
               openai_fake::chat_completions({.completion = openai_fake::text_completion("From deployment")}));
  server.route("POST", "/openai/v1/chat/completions",
               openai_fake::chat_completions({.completion = openai_fake::text_completion("From v1")}));
  qorv_test::EnvGuard env("AZURE_API_BASE", server.url());
  env.set("AZURE_API_KEY", "azure-env-key");
  env.unset("AZURE_API_VERSION");
  auto invoker = make("azure/my-gpt");

  EXPECT_EQ(invoke(*invoker, std::string("Hi"), with({{"api_version", "2024-10-21"}})).text(), "From deployment");
  EXPECT_EQ(invoke(*invoker, std::string("Hi")).text(), "From v1");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query_param("api-version"), "2024-10-21");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("api-key"), "azure-env-key");
    EXPECT_FALSE(request.header("authorization").has_value());
    EXPECT_EQ(request.json().at("model"), "my-gpt");
  }

  // The environment key goes to the environment's address only; an address of the call needs the
  // call's key.
  FakeServer other;
  std::exception_ptr error = invoke_failure(*invoker, with({{"api_base", other.url()}}));
  EXPECT_EQ(raw_kind(error), "litellm.AuthenticationError");
  EXPECT_TRUE(other.requests().empty());
  env.unset("AZURE_API_BASE");
  EXPECT_EQ(raw_kind(invoke_failure(*invoker)), "litellm.BadRequestError");
}

TEST(LiteLLMUnknownPrefix, NamesEveryRoutedPrefixBeforeAnyRequest) {
  for (const char* model : {"nowhere/model", "no-prefix"}) {
    SCOPED_TRACE(model);
    std::string message;
    std::string kind;
    try {
      qorv_test::run_task([&] { return layer::acompletion(model, json::array{}, false, json::object{}); });
    } catch (const layer::LiteLLMError& e) {
      kind = e.qualified_type;
      message = e.what();
    }
    EXPECT_EQ(kind, "litellm.LiteLLMUnknownProvider");
    for (const char* prefix : {"anthropic", "azure", "bedrock", "gemini", "groq", "hosted_vllm", "ollama_chat",
                               "openai", "vertex_ai"})
      EXPECT_NE(message.find(prefix), std::string::npos) << prefix << " in " << message;
  }
  // The invoker reports it as a missing model.
  EXPECT_EQ(error_class_of([] { invoke(*make("gemini-2.0-flash"), std::string("Hi")); }), "ModelNotFoundError");
}

}  // namespace

}  // namespace QORV_UNITY_ID
