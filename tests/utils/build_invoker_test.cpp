#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/utils/build_invoker.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace u = qorv_zavodizod::utils;
namespace s = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
using s::ModelProvider;
using u::AnyMap;
using u::Value;

namespace {

// Stands in for an invoker: keeps the settings it was constructed from.
struct FakeInvoker {
  std::string class_name;
  AnyMap settings;
};

u::InvokerClass<FakeInvoker> fake_class(std::string name) {
  return {name, [name](AnyMap settings) { return std::make_shared<FakeInvoker>(FakeInvoker{name, std::move(settings)}); }};
}

u::ProviderToInvokerMap<FakeInvoker> all_providers() {
  u::ProviderToInvokerMap<FakeInvoker> table;
  for (const auto& p : ModelProvider::members()) table.emplace_back(p, fake_class("Fake" + p.str() + "Invoker"));
  return table;
}

AnyMap build(const u::ModelIdArg& id, const Value& credentials = {}, const std::optional<AnyMap>& config = std::nullopt) {
  return u::build_invoker(id, credentials, config, all_providers())->settings;
}

}  // namespace

TEST(BuildInvoker, IdentifierToSettings) {
  struct Case {
    std::string id;
    AnyMap expected;
  };
  const Case cases[] = {
      {"openai/gpt-5-nano", AnyMap{{"model_name", "gpt-5-nano"}}},
      {"openai/https://proxy.example/v1:gpt-5", AnyMap{{"base_url", "https://proxy.example/v1"}, {"model_name", "gpt-5"}}},
      {"azure-openai/https://res.openai.azure.com/openai/v1:dep",
       AnyMap{{"azure_endpoint", "https://res.openai.azure.com/openai/v1"}, {"azure_deployment", "dep"}}},
      {"datasaur/https://deploy.example/api/x", AnyMap{{"base_url", "https://deploy.example/api/x"}}},
      {"litellm/openai/gpt-4o-mini", AnyMap{{"model_id", "openai/gpt-4o-mini"}}},
      {"langchain/langchain_openai.ChatOpenAI:gpt-4o",
       AnyMap{{"model_class_path", "langchain_openai.ChatOpenAI"}, {"model_name", "gpt-4o"}}},
      {"anthropic/claude-x", AnyMap{{"model_name", "claude-x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(build(c.id), c.expected) << c.id;

  // A provider that requires a base URL gets the key even without a path.
  EXPECT_EQ(build(s::ModelId{ModelProvider::DIRIDO, "m", std::nullopt}), (AnyMap{{"base_url", nullptr}, {"model_name", "m"}}));
  // An empty path gives no base URL.
  EXPECT_EQ(build(s::ModelId{ModelProvider::OPENAI, "m", ""}), (AnyMap{{"model_name", "m"}}));
  // The identifier's name replaces the caller's.
  EXPECT_EQ(build("openai/m", {}, AnyMap{{"model_name", "old"}, {"temperature", 0.5}}),
            (AnyMap{{"model_name", "m"}, {"temperature", 0.5}}));
}

TEST(BuildInvoker, Credentials) {
  struct Case {
    std::string id;
    Value credentials;
    std::optional<AnyMap> config;
    AnyMap expected;
  };
  const Case cases[] = {
      {"google/g", "sa.json", std::nullopt, AnyMap{{"model_name", "g"}, {"credentials_path", "sa.json"}}},
      {"google/g", "SA.JSON", std::nullopt, AnyMap{{"model_name", "g"}, {"api_key", "SA.JSON"}}},
      {"google/g", AnyMap{{"project_id", "p"}}, std::nullopt,
       AnyMap{{"model_name", "g"}, {"credentials_info", AnyMap{{"project_id", "p"}}}}},
      {"portkey/p", "pk", std::nullopt, AnyMap{{"model_name", "p"}, {"api_key", "pk"}}},
      {"portkey/p", AnyMap{{"portkey_api_key", "a"}, {"provider", "openai"}, {"other", 1}}, std::nullopt,
       AnyMap{{"model_name", "p"}, {"portkey_api_key", "a"}, {"provider", "openai"}}},
      {"datasaur/https://d.example", "ds-abc", std::nullopt,
       AnyMap{{"base_url", "https://d.example"}, {"api_key", "ds-abc"}}},
      {"datasaur/https://d.example", "jwe-secret", std::nullopt,
       AnyMap{{"base_url", "https://d.example"}, {"jwe_secret_or_config", "jwe-secret"}}},
      {"bedrock/b", AnyMap{{"access_key_id", "AK"}}, AnyMap{{"secret_access_key", "old"}},
       AnyMap{{"secret_access_key", nullptr}, {"model_name", "b"}, {"access_key_id", "AK"}}},
      {"openai/o", AnyMap{{"api_key", "ignored"}}, AnyMap{{"api_key", "kept"}},
       AnyMap{{"api_key", "kept"}, {"model_name", "o"}}},
      {"langchain/pkg.Cls:m", AnyMap{{"temperature", 1}}, AnyMap{{"model_kwargs", AnyMap{{"top_p", 0.5}, {"temperature", 0}}}},
       AnyMap{{"model_kwargs", AnyMap{{"top_p", 0.5}, {"temperature", 1}}}, {"model_class_path", "pkg.Cls"},
              {"model_name", "m"}}},
      {"openai/o", 42, std::nullopt, AnyMap{{"model_name", "o"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(build(c.id, c.credentials, c.config), c.expected) << c.id << " " << c.credentials.repr();
}

TEST(BuildInvoker, CallersMapIsNeverWritten) {
  // Reusing one config for two builds must not carry the first base URL or key into the second.
  const AnyMap config{{"temperature", 0.1}};
  const auto first = build("openai/https://proxy.example/v1:m", "secret-key", config);
  EXPECT_EQ(first.find("base_url")->as_string(), "https://proxy.example/v1");
  EXPECT_EQ(config, (AnyMap{{"temperature", 0.1}}));
  const auto second = build("openai/gpt-5", {}, config);
  EXPECT_EQ(second, (AnyMap{{"temperature", 0.1}, {"model_name", "gpt-5"}}));
  const AnyMap empty;
  build("openai/m", "k", empty);
  EXPECT_TRUE(empty.empty());
}

TEST(BuildInvoker, UnknownProviderMessage) {
  const u::ProviderToInvokerMap<FakeInvoker> table{{ModelProvider::OPENAI, fake_class("A")},
                                                   {ModelProvider::COHERE, fake_class("B")}};
  qorv_core::testing::LogCapture logs;
  AnyMap config{{"x", 1}};
  try {
    u::build_invoker("anthropic/claude-3-5-sonnet-latest", {}, config, table);
    FAIL();
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_EQ(e.message(),
              "Invalid model provider: 'anthropic'.\nValid providers include:\n- 'openai'\n- 'cohere'. Use one of the "
              "valid providers and retry.");
  }
  EXPECT_TRUE(logs.records().empty());
  try {
    u::build_invoker("openai/m", {}, std::nullopt, u::ProviderToInvokerMap<FakeInvoker>{});
    FAIL();
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_EQ(e.message(),
              "Invalid model provider: 'openai'.\nValid providers include:\n. Use one of the valid providers and retry.");
  }
  // Identifier errors pass unchanged.
  EXPECT_THROW(u::build_invoker("no-separator", {}, std::nullopt, table), ex::ZavodizodValueError);
}

TEST(BuildInvoker, LogLineHoldsNoSecret) {
  const std::vector<std::string> secrets{"sk-live-123",     "AKIAEXAMPLE",        "wJalrXUtnFEMI",  "pk-portkey-9",
                                         "prov-key-7",      "jwe-top-secret",     "tok-query-5",    "pass-in-url",
                                         "Bearer abc.def",  "-----BEGIN PRIVATE KEY-----\nMIIE", "mcp-token-1",
                                         "refresh-tok-2",   "cookie-val",         "whatever-Val1",  "pat-Misspelt2"};
  AnyMap config{
      {"api_key", "sk-live-123"},
      {"access_key_id", "AKIAEXAMPLE"},
      {"secret_access_key", "wJalrXUtnFEMI"},
      {"portkey_api_key", "pk-portkey-9"},
      {"provider_api_key", "prov-key-7"},
      {"jwe_secret_or_config", "jwe-top-secret"},
      {"default_headers", AnyMap{{"Authorization", "Bearer abc.def"}, {"X-Api-Key", "sk-live-123"}, {"Cookie", "cookie-val"}}},
      // Headers of any name and misspelt connection settings: the errors mask them, so does the line.
      {"client_kwargs", AnyMap{{"default_headers", AnyMap{{"X-Whatever", "whatever-Val1"}}}}},
      {"connection_config", AnyMap{{"account", "myorg-acct"}, {"tokn", "pat-Misspelt2"}}},
      {"credentials_info", AnyMap{{"private_key", "-----BEGIN PRIVATE KEY-----\nMIIE"}}},
      {"model_kwargs", AnyMap{{"openai_api_key", "sk-live-123"}, {"max_tokens", 100}}},
      {"tools", u::ValueList{AnyMap{{"type", "mcp_server"}, {"auth", "mcp-token-1"}}}},
      {"oauth", AnyMap{{"refreshToken", "refresh-tok-2"}}},
      {"temperature", 0.2},
  };
  qorv_core::testing::LogCapture logs;
  const auto settings =
      build(s::ModelId{ModelProvider::OPENAI, "m", "https://user:pass-in-url@proxy.example/v1?token=tok-query-5#f"}, {},
            config);
  // The invoker still receives everything.
  EXPECT_EQ(settings.find("api_key")->as_string(), "sk-live-123");
  const auto lines = logs.messages(u::BUILD_INVOKER_LOGGER_NAME, qorv_core::LogLevel::info);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_TRUE(line.starts_with("Building 'FakeopenaiInvoker' with the following config:\n{")) << line;
  for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << secret << "\n" << line;
  EXPECT_EQ(line.find("'api_key'"), std::string::npos);
  EXPECT_NE(line.find("'temperature': 0.2"), std::string::npos);
  EXPECT_NE(line.find("'max_tokens': 100"), std::string::npos);
  EXPECT_NE(line.find("'account': 'myorg-acct'"), std::string::npos) << line;
  EXPECT_NE(line.find("https://proxy.example/v1?token=***"), std::string::npos) << line;
}

}  // namespace QORV_UNITY_ID
