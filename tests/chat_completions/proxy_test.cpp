// A provider road with its default transport behind a proxy named in the environment: plain and
// streamed calls through it, and a refusing proxy as a coded error that keeps its credentials out.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"
#include "support/test_proxy.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

using namespace cc_test;
using namespace openai_fake;
using qorv_test::FakeServer;
using qorv_test::TestProxy;
namespace ex = qorv_zavodizod::exceptions;

namespace {

struct ProxyEnvironment {
  qorv_test::EnvGuard env;
  explicit ProxyEnvironment(const std::string& proxy_url) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY", "REQUEST_METHOD"})
      env.unset(name);
    env.set("HTTP_PROXY", proxy_url);
  }
};

// An invoker with the road's own transport, for a host name that only the proxy knows.
std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> make_proxied_invoker(const FakeServer& server) {
  lm::OpenAIChatCompletionsOptions options{.model_name = "gpt-test", .api_key = "sk-test-key"};
  options.base_url = "http://api.provider.test:" + std::to_string(server.port()) + "/v1";
  qorv_core::RetryConfig retry;
  retry.max_retries = 0;
  options.base.retry_config = retry;
  return lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

}  // namespace

TEST(ChatCompletionsProxy, PlainAndStreamedCallsGoThroughTheEnvironmentsProxy) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               chat_completions({.completion = text_completion("Hello there"),
                                 .chunks = {delta_chunk({{"content", "Hel"}}), delta_chunk({{"content", "lo"}}),
                                            delta_chunk({}, "stop")}}));
  TestProxy proxy({.user = "corp-user", .password = "corp-pass"});
  ProxyEnvironment environment(proxy.url("corp-user", "corp-pass"));
  auto invoker = make_proxied_invoker(server);

  EXPECT_EQ(qorv_test::run_task([&] { return invoker->invoke(std::string("Hi")); }).text(), "Hello there");
  EventLog events;
  lm::InvokeArgs args;
  args.event_emitter = events.emitter;
  EXPECT_EQ(qorv_test::run_task([&] { return invoker->invoke(std::string("Hi"), args); }).text(), "Hello");

  const auto seen = proxy.requests();
  ASSERT_GE(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "http://api.provider.test:" + std::to_string(server.port()) + "/v1/chat/completions");
    EXPECT_EQ(request.proxy_authorization, "Basic Y29ycC11c2VyOmNvcnAtcGFzcw==");
  }
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].json().at("stream"), true);
  EXPECT_EQ(server.requests()[1].header("Proxy-Authorization"), std::nullopt);
}

TEST(ChatCompletionsProxy, ARefusingProxyIsAConnectionErrorWithoutItsCredentials) {
  FakeServer server;
  TestProxy proxy({.user = "corp-user", .password = "corp-pass"});
  ProxyEnvironment environment(proxy.url("corp-user", "wrong-corp-pass"));
  auto invoker = make_proxied_invoker(server);
  try {
    qorv_test::run_task([&] { return invoker->invoke(std::string("Hi")); });
    FAIL() << "no error";
  } catch (const ex::APIConnectionError& e) {
    const std::string texts = std::string(e.what()) + boost::json::serialize(e.debug_info().to_json()) +
                              ex::BaseZavodizodError::_format_traceback(e.cause()).value_or("");
    EXPECT_NE(texts.find("407"), std::string::npos) << texts;
    for (const char* secret : {"wrong-corp-pass", "corp-user", "Y29ycC11c2VyOndyb25nLWNvcnAtcGFzcw=="})
      EXPECT_EQ(texts.find(secret), std::string::npos) << secret << " in " << texts;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace QORV_UNITY_ID
