/*
 * Checks how a model identifier, credentials and a configuration map are turned into the class
 * name and settings an invoker is constructed from. The fixture swaps in factories that record
 * these values and return no invoker, so a test builds and then inspects the recorded map.
 * Environment variables, the class registry and the origin override are shared beyond a single
 * build, so the fixture puts them in a known state around each test. Further tests compare the
 * provider tables with their descriptor rows and check error texts and the log.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions.hpp"
#include "lm_invoker/provider_descriptor.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "support/env_guard.hpp"
#include "test_helpers.hpp"
#include "support/invoker_classes.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;
using lm_core_test::thrown_message;
using s::ModelProvider;
using u::AnyMap;
using u::Value;

namespace {

// There are fewer names than the 22 provider rows, because eight rows share
// OpenAIChatCompletionsLMInvoker. A class missing here would not be recorded by the fixture.
constexpr const char* kClasses[] = {
    "AnthropicLMInvoker",  "AzureOpenAILMInvoker", "BedrockLMInvoker",   "DatasaurLMInvoker",
    "DeepSeekLMInvoker",   "GoogleLMInvoker",      "LangChainLMInvoker", "LiteLLMLMInvoker",
    "OpenAIChatCompletionsLMInvoker", "OpenAILMInvoker", "OpenRouterLMInvoker", "PortkeyLMInvoker",
    "SeaLionLMInvoker",    "SnowflakeLMInvoker",   "XAILMInvoker"};

// Registers a recording factory for every class; the invoker type is not needed to see what a
// class would be constructed from.
class BuildLMInvoker : public ::testing::Test {
 protected:
  // The factories may return a null invoker because build ignores the result. The variable is
  // unset so that a real key on the machine cannot decide a test.
  void SetUp() override {
    for (const char* name : kClasses) {
      classes_.set(name, [this, name](AnyMap settings) {
        built_class = name;
        built = std::move(settings);
        return std::shared_ptr<li::BaseLMInvoker>();
      });
    }
    env_.unset("GROQ_API_KEY");
  }
  // The origin override is set through a free function and outlives the fixture object, so it is
  // cleared here even when a test stops early.
  void TearDown() override {
    classes_.restore();
    li::set_compatible_provider_origin(ModelProvider::GROQ, std::nullopt);
  }

  // Both records are cleared first, so after a failed build they are empty instead of showing the
  // previous one. The returned map is a copy, and built keeps the same settings for later checks.
  AnyMap build(const u::ModelIdArg& id, const Value& credentials = {}, const std::optional<AnyMap>& config = {}) {
    built = AnyMap{};
    built_class.clear();
    li::build_lm_invoker(id, credentials, config);
    return built;
  }

  AnyMap built;
  std::string built_class;
  qorv_test::EnvGuard env_;
  qorv_test::InvokerClassScope classes_;
};

// The whole message is compared, so a change of wording in the builder has to be repeated here.
constexpr const char* kMissingGroq =
    "The credentials are missing. Provide credentials or set the 'GROQ_API_KEY' environment variable and retry.";

}  // namespace

TEST_F(BuildLMInvoker, CompatibleProviderTakesTableUrlAndVariable) {
  env_.set("GROQ_API_KEY", "env-key");
  const AnyMap settings = build("groq/llama-3.1-8b-instant");
  EXPECT_EQ(built_class, "OpenAIChatCompletionsLMInvoker");
  EXPECT_EQ(settings.at("model_name"), Value("llama-3.1-8b-instant"));
  EXPECT_EQ(settings.at("base_url"), Value("https://api.groq.com/openai/v1"));
  EXPECT_EQ(settings.at("api_key"), Value("env-key"));

  // Text credentials win over the variable.
  EXPECT_EQ(build("groq/m", Value("arg-key")).at("api_key"), Value("arg-key"));
}

TEST_F(BuildLMInvoker, MissingCredentials) {
  EXPECT_EQ(thrown_message<ex::ZavodizodValueError>([&] { build("groq/m"); }), kMissingGroq);
  // A variable that is set but empty counts as missing, just like an unset one.
  env_.set("GROQ_API_KEY", "");
  EXPECT_EQ(thrown_message<ex::ZavodizodValueError>([&] { build("groq/m"); }), kMissingGroq);
  // Empty credentials fail without reading the variable.
  env_.set("GROQ_API_KEY", "env-key");
  EXPECT_EQ(thrown_message<ex::ZavodizodValueError>([&] { build("groq/m", Value("")); }), kMissingGroq);
  EXPECT_EQ(thrown_message<ex::ZavodizodValueError>([&] { build("groq/m", Value(AnyMap{})); }), kMissingGroq);
  // The check comes after several failed builds: none of them got as far as a factory.
  EXPECT_TRUE(built_class.empty());
  // An api_key entry in the configuration is not credentials.
  env_.unset("GROQ_API_KEY");
  EXPECT_EQ(thrown_message<ex::ZavodizodValueError>([&] { build("groq/m", {}, AnyMap{{"api_key", "cfg"}}); }),
            kMissingGroq);
  env_.set("GROQ_API_KEY", "env-key");
  // With the variable set, its value replaces the api_key entry of the configuration, so "cfg"
  // gives way to "env-key".
  EXPECT_EQ(build("groq/m", {}, AnyMap{{"api_key", "cfg"}}).at("api_key"), Value("env-key"));
  // Each variable name of the table.
  EXPECT_NE(thrown_message<ex::ZavodizodValueError>([&] { build("moonshotai/m"); }).find("'MOONSHOT_API_KEY'"),
            std::string::npos);
}

TEST_F(BuildLMInvoker, CallerConfigIsCopied) {
  env_.set("GROQ_API_KEY", "env-key");
  // The base_url entry is there to be overruled by the table's URL, while the nested map must come
  // through unchanged.
  const AnyMap config{{"base_url", "https://mine.example/v1"}, {"default_hyperparameters", AnyMap{{"t", 1}}}};
  const AnyMap before = config;
  const AnyMap settings = build("groq/m", {}, config);
  EXPECT_EQ(settings.at("base_url"), Value("https://api.groq.com/openai/v1"));
  EXPECT_EQ(settings.at("default_hyperparameters"), Value(AnyMap{{"t", 1}}));
  EXPECT_EQ(config, before);

  // Other providers get a copy too: a reused map never carries one build's key into the next.
  const AnyMap shared{{"default_hyperparameters", AnyMap{}}};
  // If the builder wrote the key into the map it was given, the comparison of shared below would
  // show it.
  build("anthropic/claude", Value("secret-a"), shared);
  EXPECT_EQ(built.at("api_key"), Value("secret-a"));
  EXPECT_EQ(shared, (AnyMap{{"default_hyperparameters", AnyMap{}}}));
}

TEST_F(BuildLMInvoker, IdentifierForms) {
  env_.set("GROQ_API_KEY", "k");
  // Only the first slash separates provider and model, so "deepinfra/Qwen/Qwen3-30B-A3B" keeps
  // "Qwen/Qwen3-30B-A3B" as its name.
  EXPECT_EQ(build("deepinfra/Qwen/Qwen3-30B-A3B", Value("k")).at("model_name"), Value("Qwen/Qwen3-30B-A3B"));
  EXPECT_EQ(built.at("base_url"), Value("https://api.deepinfra.com/v1"));
  // A compatible provider carries no path: the remainder is the name and the URL stays the table's.
  const AnyMap with_url = build("groq/https://x.example/v1:m");
  EXPECT_EQ(with_url.at("model_name"), Value("https://x.example/v1:m"));
  EXPECT_EQ(with_url.at("base_url"), Value("https://api.groq.com/openai/v1"));
  // A path set directly on the ModelId does not replace the table's URL either.
  EXPECT_EQ(build(s::ModelId{ModelProvider::GROQ, "m", "https://x.example/v1"}).at("base_url"),
            Value("https://api.groq.com/openai/v1"));
  // The generic Chat Completions provider reads no variable and gets no base URL.
  EXPECT_EQ(build("openai-chat-completions/gpt-5-nano"), (AnyMap{{"model_name", "gpt-5-nano"}}));
  // A non-empty credentials map passes the check but gives no key.
  const AnyMap from_map = build("zai/glm", Value(AnyMap{{"x", 1}}));
  // find on this map gives a pointer, null when the key is absent.
  EXPECT_EQ(from_map.find("api_key"), nullptr);
  EXPECT_EQ(from_map.at("base_url"), Value("https://api.z.ai/api/paas/v4"));
}

TEST_F(BuildLMInvoker, ProviderTable) {
  const auto& rows = li::provider_to_lm_invoker_classes();
  ASSERT_EQ(rows.size(), 22u);
  int chat_completions = 0;
  for (const auto& [provider, name] : rows) chat_completions += name == "OpenAIChatCompletionsLMInvoker";
  // Seven compatible providers plus the generic Chat Completions one. A new provider of this kind
  // changes this number, the total above and possibly the count of 7 in the descriptor test.
  EXPECT_EQ(chat_completions, 8);

  std::string expected = "Invalid model provider: 'cohere'.\nValid providers include:\n";
  // The list is built from the rows, so the message must follow the table's order. The first entry
  // takes no newline because the heading already ends with one.
  for (std::size_t i = 0; i < rows.size(); ++i)
    expected += (i ? "\n- '" : "- '") + std::string(rows[i].first.value()) + "'";
  expected += ". Use one of the valid providers and retry.";
  EXPECT_EQ(thrown_message<ex::ZavodizodValueError>([&] { build("cohere/command"); }), expected);
  // COHERE is a valid ModelProvider value but has no row here, so it gets the same message as the
  // text identifier.
  EXPECT_EQ(thrown_message<ex::ZavodizodValueError>([&] { build(s::ModelId{ModelProvider::COHERE, "c", {}}); }),
            expected);
  EXPECT_TRUE(expected.find("- 'alibaba'\n- 'anthropic'") != std::string::npos);
  // The order is the table's own and not alphabetical: 'deepseek' comes before 'deepinfra'.
  EXPECT_LT(expected.find("'deepseek'"), expected.find("'deepinfra'"));
  EXPECT_TRUE(expected.find("- 'zai'. Use one") != std::string::npos);

  EXPECT_THROW(build("no-separator"), ex::ZavodizodValueError);
}

TEST_F(BuildLMInvoker, UnregisteredClassFailsWithACodedError) {
  // A key is supplied below, so the failure can only come from the missing class and not from the
  // credentials check.
  classes_.remove("AnthropicLMInvoker");
  const std::string text =
      thrown_message<ex::ZavodizodNotImplementedError>([&] { build("anthropic/claude", Value("k")); });
  EXPECT_NE(text.find("'AnthropicLMInvoker'"), std::string::npos) << text;
  EXPECT_NE(text.find("'anthropic'"), std::string::npos) << text;
}

TEST_F(BuildLMInvoker, LogShowsSettingsButNoSecrets) {
  qorv_core::testing::LogCapture logs;
  env_.set("GROQ_API_KEY", "gsk-very-secret");
  // Secrets sit in two places, the key taken from the variable and an api_key nested inside a
  // setting. Both must stay out of the log, while the URL and model name remain readable.
  build("groq/llama", {}, AnyMap{{"default_hyperparameters", AnyMap{{"api_key", "nested-secret"}}}});
  const auto lines = logs.messages(u::BUILD_INVOKER_LOGGER_NAME);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Building 'OpenAIChatCompletionsLMInvoker' with the following config:\n"))
      << lines[0];
  EXPECT_NE(lines[0].find("https://api.groq.com/openai/v1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("llama"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("gsk-very-secret"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("nested-secret"), std::string::npos) << lines[0];
}

TEST_F(BuildLMInvoker, OriginOverrideKeepsThePath) {
  env_.set("GROQ_API_KEY", "k");
  // Only the origin is replaced: the trailing slash is dropped and the table's path "/openai/v1"
  // is appended, as the expected URL below shows.
  li::set_compatible_provider_origin(ModelProvider::GROQ, "http://127.0.0.1:8080/");
  // The variable's key stays with Groq's own host: the overridden origin takes a key given explicitly.
  EXPECT_NE(thrown_message<ex::ZavodizodValueError>([&] { build("groq/m"); }).find("'GROQ_API_KEY'"),
            std::string::npos);
  EXPECT_EQ(build("groq/m", Value("k")).at("base_url"), Value("http://127.0.0.1:8080/openai/v1"));
  // The override belongs to one provider, so another provider's URL is unchanged.
  EXPECT_EQ(li::compatible_provider_config(ModelProvider::ZAI)->base_url, "https://api.z.ai/api/paas/v4");
  // Passing nullopt lifts the override, after which the variable's key is accepted again.
  li::set_compatible_provider_origin(ModelProvider::GROQ, std::nullopt);
  EXPECT_EQ(build("groq/m").at("base_url"), Value("https://api.groq.com/openai/v1"));

  // An origin is a scheme, a host and an optional port. These values break that with another
  // scheme, user-info, a path, a query, no scheme and no text at all.
  for (const char* bad : {"ftp://127.0.0.1", "http://user:pw@127.0.0.1", "http://127.0.0.1/v1", "http://h?q=1",
                          "127.0.0.1:80", ""}) {
    EXPECT_THROW(li::set_compatible_provider_origin(ModelProvider::GROQ, bad), qorv_core::ValueError) << bad;
  }
  // Only compatible providers have an origin to override, and OpenAI is not one of them.
  EXPECT_THROW(li::set_compatible_provider_origin(ModelProvider::OPENAI, "http://127.0.0.1"), qorv_core::ValueError);
  EXPECT_FALSE(li::compatible_provider_config(ModelProvider::OPENAI).has_value());
}

// The provider rows drive the provider table, the classes build_lm_invoker constructs, and the
// compatible providers with their base URLs and key variables.
TEST_F(BuildLMInvoker, DescriptorRowsDriveTheTableAndTheCompatibleList) {
  const auto& rows = li::provider_descriptors();
  const auto& table = li::provider_to_lm_invoker_classes();
  ASSERT_EQ(rows.size(), table.size());
  std::vector<li::CompatibleProvider> expected_compatible;
  // Rows are compared by index, so both tables must agree in order as well as in content.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(std::string(row.provider.value()));
    EXPECT_EQ(table[i].first, row.provider);
    EXPECT_EQ(table[i].second, row.class_name);
    const auto config = li::compatible_provider_config(row.provider);
    // This has to stop the test on a mismatch, because the next block dereferences config for
    // compatible rows.
    ASSERT_EQ(config.has_value(), row.compatible);
    if (row.compatible) {
      EXPECT_EQ(row.class_name, "OpenAIChatCompletionsLMInvoker");
      EXPECT_EQ(config->base_url, row.default_url);
      EXPECT_EQ(config->api_key_env, row.api_key_env);
      expected_compatible.push_back({row.provider, std::string(row.default_url), std::string(row.api_key_env)});
    }
    // Rows without a factory are left out of the build step, but their table entries have already
    // been checked.
    if (row.factory == nullptr) continue;
    // Azure OpenAI is the one row built with a path; the others get only a provider and a name.
    const std::optional<std::string> path =
        row.provider == ModelProvider::AZURE_OPENAI ? std::optional<std::string>("https://r.example/openai/v1")
                                                    : std::nullopt;
    build(s::ModelId{row.provider, "m", path}, Value("k"));
    EXPECT_EQ(built_class, row.class_name);
    if (row.compatible) EXPECT_EQ(built.at("base_url"), Value(std::string(row.default_url)));
  }
  // The public list must hold the compatible rows in row order. The size checks come first so that
  // the indexing below stays within both vectors.
  const auto listed = li::OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG();
  ASSERT_EQ(listed.size(), expected_compatible.size());
  ASSERT_EQ(listed.size(), 7u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].provider, expected_compatible[i].provider);
    EXPECT_EQ(listed[i].base_url, expected_compatible[i].base_url);
    EXPECT_EQ(listed[i].api_key_env, expected_compatible[i].api_key_env);
  }
}

}  // namespace QORV_UNITY_ID
