// Where a key read from the environment may go: only to the provider's own host (or the host a
// companion variable names), never to a base URL taken from a model identifier or a setting. A
// key the caller gives goes wherever the caller sends it.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dm_invoker/dm_test_support.hpp"
#include "provider_clients/api_key.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/em_invoker/build_em_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/snowflake_lm_invoker.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

namespace QORV_UNITY_ID {

namespace {

namespace pc = qorv_zavodizod::provider_clients;
namespace utils = qorv_zavodizod::utils;
using qorv_test::FakeServer;
using qorv_test::Reply;

constexpr const char* kEnvKey = "env-key-Hq3Zr8Pw";
constexpr const char* kGivenKey = "given-key-Tn5Vb2";

// One provider road: its key variable, the path its call reaches and how to make and run the
// call against `base` with the given credentials (null: none).
struct Road {
  const char* name;
  const char* variable;
  const char* path;
  std::function<void(const std::string& base, const utils::Value& credentials)> call;
};

// Runs the call and swallows its failure: only what reached the server matters here.
void attempt(const Road& road, const std::string& base, const utils::Value& credentials, std::string* failure) {
  try {
    road.call(base, credentials);
  } catch (const std::exception& e) {
    *failure = e.what();
  }
}

std::vector<Road> roads() {
  auto lm_call = [](std::string provider) {
    return [provider](const std::string& base, const utils::Value& credentials) {
      auto invoker = qorv_zavodizod::lm_invoker::build_lm_invoker(provider + "/" + base + ":gpt-x", credentials);
      qorv_test::run_task([&] { return invoker->invoke(std::string("Hi")); });
    };
  };
  auto em_call = [](std::string id_of_base) {
    return [id_of_base](const std::string& base, const utils::Value& credentials) {
      auto invoker = qorv_zavodizod::em_invoker::build_em_invoker(id_of_base + base + ":emb-x", credentials);
      qorv_test::run_task([&] { return invoker->invoke(std::string("Hi")); });
    };
  };
  return {
      {"openai responses", "OPENAI_API_KEY", "/v1/responses", lm_call("openai")},
      {"openai chat completions", "OPENAI_API_KEY", "/v1/chat/completions", lm_call("openai-chat-completions")},
      {"cohere embeddings", "COHERE_API_KEY", "/v1/v2/embed", em_call("cohere/")},
      {"jina embeddings", "JINA_API_KEY", "/v1/embeddings", em_call("jina/")},
      {"openai embeddings", "OPENAI_API_KEY", "/v1/embeddings", em_call("openai/")},
      {"hugging face endpoint", "HF_TOKEN", "/v1",
       [](const std::string& base, const utils::Value& credentials) {
         auto invoker = qorv_zavodizod::em_invoker::build_em_invoker("huggingface/" + base, credentials);
         qorv_test::run_task([&] { return invoker->invoke(std::string("Hi")); });
       }},
      {"openai decisions", "OPENAI_API_KEY", "/v1/decisions",
       [](const std::string& base, const utils::Value& credentials) {
         namespace dm = qorv_zavodizod::dm_invoker;
         auto invoker = dm::OpenAIDMInvoker::create(
             {.model_name = "dm-1",
              .api_key = credentials.is_string() ? std::optional(credentials.as_string()) : std::nullopt,
              .model_kwargs = utils::AnyMap{{"base_url", utils::Value(base)}}});
         qorv_test::invoke_dm(invoker, utils::Value(utils::AnyMap{{"note", utils::Value("x")}}),
                              {{"fraud", qorv_zavodizod::schema::DMQuestion::noul(
                                             "Is it fraud?", utils::Value(utils::AnyMap{{"true", utils::Value("Yes.")}}))}});
       }},
  };
}

TEST(EnvironmentKey, NeverFollowsABaseUrlFromAnIdentifierButAGivenKeyDoes) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    qorv_test::EnvGuard env(road.variable, kEnvKey);
    for (bool given : {false, true}) {
      FakeServer server;
      // Refused, so that no retry follows.
      server.route("POST", road.path, Reply::json({{"error", {{"message", "bad request"}}}}, 400));
      std::string failure;
      attempt(road, server.url("/v1"), given ? utils::Value(kGivenKey) : utils::Value(), &failure);
      EXPECT_EQ(failure.find(kEnvKey), std::string::npos) << failure;
      const auto requests = server.requests();
      for (const auto& request : requests) {
        for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(kEnvKey), std::string::npos) << name;
        EXPECT_EQ(request.body.find(kEnvKey), std::string::npos);
      }
      if (given) {
        ASSERT_EQ(requests.size(), 1u) << failure;
        EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kGivenKey);
      }
    }
  }
}

// A provider on the caller's own host takes the key variable's value only for the host that its
// companion variable names.
TEST(EnvironmentKey, ACompanionVariableNamesTheHostOfAnOwnDeployment) {
  FakeServer server;
  server.route("POST", "/api/v2/cortex/v1/chat/completions", Reply::json({{"error", {{"message", "no"}}}}, 400));
  const std::string base = server.url("/api/v2/cortex/v1");
  auto call = [&] {
    qorv_zavodizod::lm_invoker::SnowflakeLMInvoker::Options options;
    options.model_name = "claude-x";
    options.base_url = base;
    auto invoker = qorv_zavodizod::lm_invoker::SnowflakeLMInvoker::create(std::move(options));
    try {
      qorv_test::run_task([&] { return invoker->invoke(std::string("Hi")); });
    } catch (const std::exception&) {
    }
  };
  qorv_test::EnvGuard env("SNOWFLAKE_PAT", kEnvKey);
  env.set("SNOWFLAKE_BASE_URL", std::nullopt);
  try {
    call();
    ADD_FAILURE() << "the key was taken for a host no variable names";
  } catch (const qorv_zavodizod::exceptions::ZavodizodValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'SNOWFLAKE_PAT'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'SNOWFLAKE_BASE_URL'"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(kEnvKey), std::string::npos) << e.what();
  }
  EXPECT_TRUE(server.requests().empty());

  env.set("SNOWFLAKE_BASE_URL", server.url("/"));
  call();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), std::string("Bearer ") + kEnvKey);
}

// Which URLs count as the variable's own: scheme, host and port, whatever the path, letter case
// or user-info; a WebSocket URL as the http(s) URL of the same host.
TEST(EnvironmentKey, OriginsDecideWhereTheVariableGoes) {
  qorv_test::EnvGuard env("QORV_TEST_KEY", kEnvKey);
  env.set("QORV_TEST_HOST", "https://own.example.com:8443/base");
  const pc::KeyVariable variable{
      .name = "QORV_TEST_KEY", .home_url = "https://api.provider.test/v1", .host_variable = "QORV_TEST_HOST"};
  struct Case {
    const char* url;
    bool goes;
  } cases[] = {
      {"https://api.provider.test/v1", true},
      {"https://API.Provider.test:443/other/path", true},
      {"wss://api.provider.test/v1/realtime", true},
      {"https://own.example.com:8443/v2", true},
      {"http://api.provider.test/v1", false},
      {"https://api.provider.test:8443/v1", false},
      {"https://api.provider.test.evil.test/v1", false},
      {"https://evil.test/api.provider.test", false},
      {"https://own.example.com/v2", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pc::variable_key_goes_to(variable, c.url), c.goes) << c.url;
    EXPECT_EQ(pc::find_api_key(std::nullopt, variable, c.url), c.goes ? std::optional<std::string>(kEnvKey) : std::nullopt)
        << c.url;
    EXPECT_EQ(pc::find_api_key(std::string(kGivenKey), variable, c.url), kGivenKey) << c.url;
  }
  // A placeholder stands in for a withheld key; a missing variable stays missing.
  const pc::KeyVariable with_placeholder{.name = "QORV_TEST_KEY", .home_url = "https://api.provider.test", .placeholder = "EMPTY"};
  EXPECT_EQ(pc::find_api_key(std::nullopt, with_placeholder, "http://127.0.0.1:8000/v1"), "EMPTY");
  EXPECT_THROW(pc::require_api_key(std::nullopt, variable, "https://evil.test"),
               qorv_zavodizod::exceptions::ZavodizodValueError);
  env.unset("QORV_TEST_KEY");
  EXPECT_EQ(pc::find_api_key(std::nullopt, with_placeholder, "http://127.0.0.1:8000/v1"), std::nullopt);
}

}  // namespace

}  // namespace QORV_UNITY_ID
