// Construction of the Portkey invoker: the authentication methods and their precedence, the
// deprecated key, the client arguments, the builtin request configuration, streamed thinking and
// the client accessor.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/testing.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "provider_clients/portkey/client.hpp"
#include "support.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace portkey_construction {

using namespace portkey_test;
namespace ex = qorv_zavodizod::exceptions;
using qorv_core::testing::LogCapture;

// The numbering here is not the order of precedence. In the cases below a config wins over
// everything else, then a catalog model name, then a provider.
constexpr const char* kNoMethodMessage =
    "No authentication method provided. Valid authentication methods:\n"
    "1. Model Name from Model Catalog (parameters: `model_name`)\n"
    "2. Provider Auth (parameters: `provider_api_key`, `provider`)\n"
    "3. Provider Custom Host (parameters: `provider_api_key`, `provider`, `custom_host`)\n"
    "4. Config ID (parameters: `config`)\n"
    "See more details in the documentation: https://portkey.ai/docs/api-reference/inference-api/introduction. "
    "Provide one of the valid authentication methods and retry.";
// Applies to a provider without the leading @; a catalog provider such as @openai-prod needs no
// key.
constexpr const char* kProviderKeyMessage =
    "`provider_api_key` is required when using provider authentication. Provide `provider_api_key` and retry.";
// Raised when the deprecated key is added to options that already carry both of the other keys.
constexpr const char* kConflictMessage =
    "Cannot specify both `api_key`, `provider_api_key`, and `portkey_api_key`.Please use `api_key` for Portkey API "
    "key and `provider_api_key` for provider API key.";
// This is a logged warning, not an exception, and it appears once per construction.
constexpr const char* kDeprecation =
    "`portkey_api_key` is deprecated and will be removed in v0.7. Use `api_key` instead and pass the provider API key "
    "as the `provider_api_key` parameter.";
constexpr const char* kEffortMessage =
    "`thinking.effort` is not supported by PortkeyLMInvoker; use provider-specific `thinking.kwargs`.";
// The same text covers a number below the minimum, such as 1023, and a value that is no number at
// all.
constexpr const char* kBudgetMessage =
    "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least 1024 "
    "and retry.";

// The client arguments after the four fixed ones.
utils::AnyMap auth_part(const utils::AnyMap& kwargs) {
  // The split is by position, so it relies on the map iterating with api_key, max_retries,
  // request_timeout and strict_open_ai_compliance in front. Indexes 0 to 3 are skipped and the
  // rest is copied. Another fixed argument in the client would end up among the authentication
  // parameters and break the precedence cases.
  utils::AnyMap out;
  std::size_t index = 0;
  for (const auto& [name, value] : kwargs)
    if (index++ >= 4) out.set(name, value);
  return out;
}

// Filters by prefix, so other lines logged during construction do not shift the positions that the
// cases compare.
std::vector<std::string> auth_logs(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.messages({}, qorv_core::LogLevel::info))
    if (line.starts_with("Using Portkey")) out.push_back(line);
  return out;
}

// Each case gives more or fewer methods at once and shows which one is used and which parameters
// are dropped with the others. A direct provider logs two lines: one before the key check and one
// with Authorization added. A refused direct provider has therefore already logged the first.
TEST(PortkeyConstruction, AuthenticationMethodsByPrecedence) {
  struct Case {
    const char* name;
    // An unset optional and an empty string are separate inputs, but an empty provider key is
    // treated like a missing one.
    std::optional<std::string> model_name, provider, provider_api_key, config, custom_host;
    utils::AnyMap expected;  // authentication parameters
    std::vector<std::string> logs;
    // Null means that construction succeeds and expected is compared; otherwise expected is not
    // looked at.
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"config wins, custom host ignored", "@openai/gpt-4o", "openai", "sk-1", "pc-config-1", "https://h.example",
       utils::AnyMap{{"config", "pc-config-1"}}, {"Using Portkey Config ID authentication with parameters: config"}},
      {"catalog model drops provider and key", "@openai/gpt-4o", "openai", "sk-1", std::nullopt, std::nullopt,
       utils::AnyMap{}, {"Using Portkey Model Catalog authentication with parameters: "}},
      {"catalog model keeps custom host", "@openai/gpt-4o", std::nullopt, std::nullopt, std::nullopt,
       "https://h.example", utils::AnyMap{{"custom_host", "https://h.example"}},
       {"Using Portkey Model Catalog authentication with parameters: custom_host"}},
      {"catalog provider needs no key", "gpt-4o", "@openai-prod", std::nullopt, std::nullopt, "https://h.example",
       utils::AnyMap{{"custom_host", "https://h.example"}, {"provider", "@openai-prod"}},
       {"Using Portkey Provider authentication with parameters: custom_host, provider"}},
      {"direct provider", "gpt-4o", "openai", "sk-1", std::nullopt, std::nullopt,
       utils::AnyMap{{"provider", "openai"}, {"Authorization", "sk-1"}},
       {"Using Portkey Provider authentication with parameters: provider",
        "Using Portkey Provider authentication with parameters: provider, Authorization"}},
      {"direct provider without key", "gpt-4o", "openai", std::nullopt, std::nullopt, std::nullopt, {},
       {"Using Portkey Provider authentication with parameters: provider"}, kProviderKeyMessage},
      {"empty provider key counts as absent", "gpt-4o", "openai", "", std::nullopt, std::nullopt, {},
       {"Using Portkey Provider authentication with parameters: provider"}, kProviderKeyMessage},
      {"catalog name without a slash is no method", "@openai", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {}, {}, kNoMethodMessage},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, {},
       kNoMethodMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lm::PortkeyOptions options;
    options.model_name = c.model_name;
    options.provider = c.provider;
    options.provider_api_key = c.provider_api_key;
    options.config = c.config;
    options.custom_host = c.custom_host;
    options.api_key = "pk-1";
    // The capture must exist before create, because the authentication lines are logged during
    // construction. A new one per case keeps the lines of different cases apart.
    LogCapture logs;
    if (c.error != nullptr) {
      EXPECT_EQ(failure_of([&] { lm::PortkeyLMInvoker::create(options); }), c.error);
      try {
        // failure_of gives only the message, so a second create checks the exception type. This
        // repeats the log lines.
        lm::PortkeyLMInvoker::create(options);
      } catch (const ex::ZavodizodValueError&) {
      } catch (...) {
        ADD_FAILURE() << "not a ZavodizodValueError";
      }
    } else {
      auto invoker = lm::PortkeyLMInvoker::create(options);
      EXPECT_EQ(auth_part(invoker->client_kwargs()), c.expected);
    }
    const auto lines = auth_logs(logs);
    // The constructor runs once per create above; the lines of the first run are the case's.
    ASSERT_GE(lines.size(), c.logs.size());
    // Compares just as many leading lines as the case lists. With a missing provider key, two
    // creates log one line each and the first is checked.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(c.logs.size())), c.logs);
    // Log lines name parameters such as Authorization but must not show the key values behind
    // them.
    EXPECT_FALSE(logs.contains("sk-1"));
    EXPECT_FALSE(logs.contains("pk-1"));
  }
}

// With the deprecated key set, api_key changes its meaning: pk-old becomes the gateway key and
// sk-upstream, given as api_key, becomes the provider's Authorization value.
TEST(PortkeyConstruction, DeprecatedKeySwapsTheKeysAndWarnsEvenWhenRefused) {
  {
    // The inner scope ends this capture before the second half starts its own, so each half can
    // expect exactly one warning.
    LogCapture logs;
    lm::PortkeyOptions options;
    options.model_name = "gpt-4o";
    options.portkey_api_key = "pk-old";
    options.api_key = "sk-upstream";
    options.provider = "openai";
    auto invoker = lm::PortkeyLMInvoker::create(options);
    EXPECT_EQ(invoker->client_kwargs().find("api_key")->as_string(), "pk-old");
    EXPECT_EQ(invoker->client_kwargs().find("Authorization")->as_string(), "sk-upstream");
    EXPECT_EQ(logs.messages({}, qorv_core::LogLevel::warning), std::vector<std::string>{kDeprecation});
  }
  LogCapture logs;
  lm::PortkeyOptions options = direct_options();
  options.portkey_api_key = "pk-old";
  EXPECT_EQ(failure_of([&] { lm::PortkeyLMInvoker::create(options); }), kConflictMessage);
  // Construction threw, yet the warning is there, so it has to be logged before the conflict
  // check.
  EXPECT_EQ(logs.messages({}, qorv_core::LogLevel::warning), std::vector<std::string>{kDeprecation});
}

TEST(PortkeyConstruction, ClientArguments) {
  {
    auto invoker = lm::PortkeyLMInvoker::create(direct_options());
    // These are the defaults without a retry configuration and with thinking off: no retries, a
    // timeout of 30000.0 and a null compliance flag.
    const utils::AnyMap expected{{"api_key", "pk-portkey-123"},        {"max_retries", 0},
                                 {"request_timeout", 30000.0},         {"strict_open_ai_compliance", nullptr},
                                 {"provider", "openai"},               {"Authorization", "sk-provider-456"}};
    EXPECT_EQ(invoker->client_kwargs(), expected);
    EXPECT_TRUE(invoker->model_kwargs().empty());
  }
  {
    lm::PortkeyOptions options = direct_options();
    qorv_core::RetryConfig retry;
    retry.max_retries = 3;
    // The retry configuration holds seconds and the client argument milliseconds, so 10.0 must
    // turn into 10000.0.
    retry.timeout = 10.0;
    options.base.retry_config = retry;
    options.base.thinking = true;
    options.model_kwargs = utils::AnyMap{};
    auto invoker = lm::PortkeyLMInvoker::create(options);
    EXPECT_EQ(invoker->client_kwargs().find("max_retries")->as_int(), 3);
    EXPECT_EQ(invoker->client_kwargs().find("request_timeout")->as_number(), 10000.0);
    // Turning thinking on changes the flag from null to false. The difference matters, since null
    // sends no header and false does.
    EXPECT_EQ(*invoker->client_kwargs().find("strict_open_ai_compliance"), utils::Value(false));
  }
  {
    // A retry configuration without a timeout leaves the gateway's own limit.
    lm::PortkeyOptions options = direct_options();
    // An empty retry configuration is not the same as none: without one the timeout is 30000.0,
    // with this one it is null.
    options.base.retry_config = qorv_core::RetryConfig{};
    options.api_key.reset();
    auto invoker = lm::PortkeyLMInvoker::create(options);
    EXPECT_TRUE(invoker->client_kwargs().find("request_timeout")->is_null());
    // A missing key does not stop construction. The argument is still in the map, with a null
    // value, so find can be dereferenced.
    EXPECT_TRUE(invoker->client_kwargs().find("api_key")->is_null());
  }
}

// Every step has more than one thing wrong until the last, and the message shows which check came
// first. Options with a refused effort and no authentication report the effort; options with no
// authentication and no package report the authentication; only valid options get as far as the
// package check.
TEST(PortkeyConstruction, CheckOrderThinkingThenAuthenticationThenPackage) {
  lm::PortkeyOptions no_auth;
  no_auth.base.thinking = schema::ThinkingConfig(true, "high");
  EXPECT_EQ(failure_of([&] { lm::PortkeyLMInvoker::create(no_auth); }), kEffortMessage);

  // The override lives to the end of the test, so both checks below run with the package reported
  // as absent.
  qorv_core::testing::OptionalPackageOverride missing("portkey_ai", false);
  EXPECT_EQ(failure_of([] { lm::PortkeyLMInvoker::create(lm::PortkeyOptions{}); }), kNoMethodMessage);
  EXPECT_THROW(lm::PortkeyLMInvoker::create(direct_options()), qorv_core::OptionalPackageError);
}

// Covers the part of the request body that the invoker prepares at construction from its tools,
// response schema, thinking settings and model name.
TEST(PortkeyConstruction, BuiltinConfiguration) {
  struct Case {
    const char* name;
    lm::ThinkingArg thinking;
    std::optional<std::string> model_name;
    bool tools_and_schema;
    // Null marks the case that compares the order of the keys instead of their values.
    const char* expected;  // JSON text, or the failure message
    bool fails = false;
  };
  // Thinking without a budget gets 1024, which is also the lowest value accepted: 1023 is refused
  // and 4096 is kept. Other thinking kwargs go inside the thinking object next to the budget. A
  // disabled thinking configuration leaves no thinking key, and its effort is not checked.
  const std::vector<Case> cases = {
      {"nothing", false, std::nullopt, false, "{}"},
      {"catalog model sent unchanged", false, "@openai/gpt-4o", false, R"({"model": "@openai/gpt-4o"})"},
      {"default budget", true, "m", false, R"({"thinking": {"type": "enabled", "budget_tokens": 1024}, "model": "m"})"},
      {"budget below the minimum", utils::AnyMap{{"kwargs", utils::AnyMap{{"budget_tokens", 1023}}}}, "m", false,
       kBudgetMessage, true},
      {"budget not a number", utils::AnyMap{{"kwargs", utils::AnyMap{{"budget_tokens", "many"}}}}, "m", false,
       kBudgetMessage, true},
      {"budget kept, extra kwargs inside thinking",
       utils::AnyMap{{"kwargs", utils::AnyMap{{"budget_tokens", 4096}, {"display", "summarized"}}}}, "m", false,
       R"({"thinking": {"type": "enabled", "budget_tokens": 4096, "display": "summarized"}, "model": "m"})"},
      {"effort refused when enabled", schema::ThinkingConfig(true, "low"), "m", false, kEffortMessage, true},
      {"effort ignored when disabled", schema::ThinkingConfig(false, "low"), "m", false, R"({"model": "m"})"},
      {"key order", true, "m", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lm::PortkeyOptions options = direct_options();
    options.model_name = c.model_name;
    options.base.thinking = c.thinking;
    if (c.tools_and_schema) {
      options.base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
      options.base.response_schema = json::object{{"title", "Answer"}, {"type", "object"},
                                                  {"properties", {{"a", {{"type", "string"}}}}}};
    }
    if (c.fails) {
      EXPECT_EQ(failure_of([&] { lm::PortkeyLMInvoker::create(options); }), c.expected);
      continue;
    }
    auto invoker = lm::PortkeyLMInvoker::create(options);
    const json::object& config = PortkeyTestPeer::builtin_config(*invoker);
    if (c.expected != nullptr) {
      // Equality of JSON objects ignores the order of keys, which is why the order has a case of
      // its own.
      EXPECT_EQ(config, json::parse(c.expected).as_object());
      continue;
    }
    std::vector<std::string> keys;
    // A JSON object iterates in insertion order, so this list shows the order in which the
    // configuration was filled.
    for (const auto& entry : config) keys.emplace_back(entry.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tools", "response_format", "thinking", "model"}));
    // The filled-in budget stays in the invoker's thinking settings; a rebuild keeps it.
    EXPECT_EQ(invoker->thinking().kwargs, (utils::AnyMap{{"budget_tokens", 1024}}));
    // Clearing the tools rebuilds the configuration, so the checks below fetch it again instead of
    // using config. The thinking entry must come back with the same budget.
    invoker->clear_tools();
    EXPECT_FALSE(PortkeyTestPeer::builtin_config(*invoker).contains("tools"));
    EXPECT_EQ(PortkeyTestPeer::builtin_config(*invoker).at("thinking"),
              json::parse(R"({"type": "enabled", "budget_tokens": 1024})"));
  }
}

// Only the thinking text in the delta of block 0 counts. A later block is ignored even when the
// first has none, and so is reasoning_content. A null, an empty list or a block that is not an
// object gives no thinking instead of an error.
TEST(PortkeyConstruction, StreamedThinkingComesFromTheFirstContentBlock) {
  auto invoker = lm::PortkeyLMInvoker::create(direct_options());
  struct Case {
    const char* delta;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"content": "x", "reasoning_content": "ignored"})", std::nullopt},
      {R"({"content_blocks": []})", std::nullopt},
      {R"({"content_blocks": [{"delta": {"thinking": "step"}}]})", "step"},
      {R"({"content_blocks": [{"index": 0}, {"delta": {"thinking": "later"}}]})", std::nullopt},
      {R"({"content_blocks": [{"delta": {"text": "t"}}, {"delta": {"thinking": "later"}}]})", std::nullopt},
      {R"({"content_blocks": ["not a map"]})", std::nullopt},
      {R"({"content_blocks": null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta);
    EXPECT_EQ(PortkeyTestPeer::thinking_of(*invoker, json::parse(c.delta).as_object()), c.expected);
  }
}

// Without a persistent lifecycle the accessor throws, as there is no client to hand out. With one
// it returns the same client each time, and null once the resources are released.
TEST(PortkeyConstruction, ClientAccessorFollowsTheLifecycle) {
  auto ephemeral = lm::PortkeyLMInvoker::create(direct_options());
  EXPECT_EQ(failure_of([&] { ephemeral->client(); }),
            "client is not available in ephemeral mode; no client is retained between calls. Use a persistent "
            "client lifecycle and retry.");

  lm::PortkeyOptions options = direct_options();
  options.base.client_config = schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT);
  auto persistent = lm::PortkeyLMInvoker::create(options);
  // Holding this pointer keeps the client object alive after the release, so its closed state can
  // still be read below.
  auto first = persistent->client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(persistent->client(), first);
  qorv_test::run_task([&] { return persistent->release_resources(); });
  // Asking for the client after a release does not create a new one.
  EXPECT_EQ(persistent->client(), nullptr);
  EXPECT_TRUE(first->is_closed());
}

// The part of the model string before the slash selects the invoker, and the map supplies the
// options by name. The model id keeps the prefix.
TEST(PortkeyConstruction, BuilderMakesThePortkeyInvoker) {
  auto invoker = lm::build_lm_invoker(
      "portkey/gpt-4o", utils::AnyMap{{"api_key", "pk-1"}, {"provider", "openai"}, {"provider_api_key", "sk-1"}});
  ASSERT_NE(std::dynamic_pointer_cast<lm::PortkeyLMInvoker>(invoker), nullptr);
  EXPECT_EQ(invoker->model_id(), "portkey/gpt-4o");
  EXPECT_EQ(invoker->class_name(), "PortkeyLMInvoker");
}

}  // namespace portkey_construction

}  // namespace QORV_UNITY_ID
