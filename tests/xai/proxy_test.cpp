// The xAI gRPC channel takes its HTTP proxy from the same settings as the HTTP client: a CONNECT
// tunnel through the tests' proxy, with Basic credentials, or direct where those settings say so.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>
#include <grpc/support/log.h>

#include "fake_xai.hpp"
#include "provider_clients/xai/client.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/lm_invoker/xai_lm_invoker.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"
#include "support/test_proxy.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
using qorv_test::TestProxy;
using xai_test::FakeXai;

void script_answer(FakeXai& fake) {
  const auto status = google::protobuf::util::JsonStringToMessage(
      R"({"outputs": [{"finishReason": "REASON_STOP", "message": {"role": "ROLE_ASSISTANT", "content": "Hello"}}]})",
      &fake.completion);
  ASSERT_TRUE(status.ok());
}

std::string ask(u::AnyMap kwargs) {
  auto invoker = li::XAILMInvoker::create({.model_name = "grok-4", .api_key = xai_test::kKey, .model_kwargs = kwargs});
  return qorv_test::run_task([&]() -> qorv_core::Task<std::string> {
    co_return (co_await invoker->invoke(s::LMInput("Hi"))).text();
  });
}

struct CleanProxyEnvironment {
  qorv_test::EnvGuard env;
  CleanProxyEnvironment() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "grpc_proxy", "no_grpc_proxy"})
      env.unset(name);
  }
};

}  // namespace

TEST(XAIProxy, ACallGoesThroughTheConfiguredProxyWithItsCredentials) {
  CleanProxyEnvironment clean;
  FakeXai fake;
  script_answer(fake);
  TestProxy proxy({.user = "grpc-user", .password = "grpc-pass"});
  auto kwargs = fake.client_kwargs();
  const std::string target = kwargs.at("api_host").as_string();
  kwargs.set("proxy", u::Value(proxy.url("grpc-user", "grpc-pass")));
  EXPECT_EQ(ask(kwargs), "Hello");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, target);
  EXPECT_EQ(proxy.requests()[0].proxy_authorization, "Basic Z3JwYy11c2VyOmdycGMtcGFzcw==");
  EXPECT_EQ(fake.authorizations, std::vector<std::string>{std::string("Bearer ") + xai_test::kKey});

  // A proxy the channel cannot use is refused without showing its credentials.
  kwargs.set("proxy", u::Value("socks5://grpc-user:grpc-pass@127.0.0.1:1"));
  kwargs.set("api_key", u::Value(xai_test::kKey));
  try {
    qorv_zavodizod::provider_clients::xai::XAIClient::from_params(kwargs);
    ADD_FAILURE() << "accepted";
  } catch (const qorv_zavodizod::exceptions::ZavodizodValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("grpc-pass"), std::string::npos) << e.what();
  }
}

TEST(XAIProxy, TheEnvironmentIsReadByTheLibrarysRules) {
  CleanProxyEnvironment clean;
  FakeXai fake;
  script_answer(fake);
  TestProxy proxy;
  // gRPC on its own would send this loopback target through the variable's proxy; the library's
  // rules send loopback hosts direct, and so does an explicit "" proxy.
  clean.env.set("https_proxy", proxy.url());
  clean.env.set("grpc_proxy", proxy.url());
  EXPECT_EQ(ask(fake.client_kwargs()), "Hello");
  auto kwargs = fake.client_kwargs();
  kwargs.set("proxy", u::Value(""));
  EXPECT_EQ(ask(kwargs), "Hello");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(fake.calls.size(), 2u);
}

// A proxy that refuses the channel's credentials ends the call as the HTTP road's refusal does: the
// coded connection error, carrying the proxy's ProxyError, not retried, saying what the proxy refused.
TEST(XAIProxy, RefusedCredentialsAreAProxyErrorThatIsNotRetried) {
  CleanProxyEnvironment clean;
  FakeXai fake;
  script_answer(fake);
  TestProxy proxy({.user = "grpc-user", .password = "grpc-pass"});
  auto kwargs = fake.client_kwargs();
  kwargs.set("proxy", u::Value(proxy.url("grpc-user", "wrong-grpc-pass")));
  qorv_core::RetryConfig retry;
  retry.max_retries = 2;
  retry.base_delay = 0.001;
  retry.max_delay = 0.01;
  retry.jitter = false;
  li::XAILMInvokerOptions options{.model_name = "grok-4", .api_key = xai_test::kKey, .model_kwargs = kwargs};
  options.base.retry_config = retry;
  auto invoker = li::XAILMInvoker::create(std::move(options));
  std::exception_ptr error;
  try {
    qorv_test::run_task([&]() -> qorv_core::Task<void> { co_await invoker->invoke(s::LMInput("Hi")); });
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const qorv_zavodizod::exceptions::APIConnectionError& e) {
    EXPECT_FALSE(e.retryable());
    EXPECT_NE(e.str().find("refused the credentials"), std::string::npos) << e.str();
    EXPECT_EQ(e.str().find("try again later"), std::string::npos) << e.str();
    std::string texts = e.str() + e.verbose() + qorv_core::describe_exception(error);
    bool proxy_error = false;
    for (std::exception_ptr cause = e.cause(); cause;) {
      std::exception_ptr next;
      try {
        std::rethrow_exception(cause);
      } catch (const qorv_core::net::ProxyError& p) {
        proxy_error = true;
        EXPECT_EQ(p.status(), 407);
        texts += p.str();
      } catch (const qorv_core::BaseError& b) {
        texts += b.str();
        next = b.cause();
      } catch (const std::exception& x) {
        texts += x.what();
        if (auto* nested = dynamic_cast<const std::nested_exception*>(&x)) next = nested->nested_ptr();
      }
      cause = next;
    }
    EXPECT_TRUE(proxy_error) << texts;
    for (const char* secret : {"wrong-grpc-pass", "Z3JwYy11c2VyOndyb25nLWdycGMtcGFzcw=="})
      EXPECT_EQ(texts.find(secret), std::string::npos) << secret << " in " << texts;
  } catch (...) {
    ADD_FAILURE() << qorv_core::describe_exception(error);
  }
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(fake.calls.empty());
}

// gRPC prints a channel's arguments, a proxy's credentials among them, at info severity: a channel
// through a proxy with credentials made while gRPC logs that much is warned about, once.
TEST(XAIProxy, ACredentialedProxyUnderGrpcInfoLoggingIsWarnedAboutOnce) {
  CleanProxyEnvironment clean;
  FakeXai fake;
  TestProxy proxy({.user = "grpc-user", .password = "grpc-pass"});
  auto kwargs = fake.client_kwargs();
  kwargs.set("api_key", u::Value(xai_test::kKey));
  const auto warnings = [](const qorv_core::testing::LogCapture& logs) {
    std::size_t n = 0;
    for (const auto& record : logs.records()) {
      if (record.message.find("GRPC_VERBOSITY") == std::string::npos) continue;
      EXPECT_EQ(record.message.find("grpc-pass"), std::string::npos) << record.message;
      ++n;
    }
    return n;
  };
  qorv_core::testing::LogCapture logs;
  // At gRPC's default severity (error), or without credentials, nothing is said.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  kwargs.set("proxy", u::Value(proxy.url("grpc-user", "grpc-pass")));
  qorv_zavodizod::provider_clients::xai::XAIClient::from_params(kwargs);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  kwargs.set("proxy", u::Value(proxy.url()));
  qorv_zavodizod::provider_clients::xai::XAIClient::from_params(kwargs);
  EXPECT_EQ(warnings(logs), 0u);
  kwargs.set("proxy", u::Value(proxy.url("grpc-user", "grpc-pass")));
  qorv_zavodizod::provider_clients::xai::XAIClient::from_params(kwargs);
  qorv_zavodizod::provider_clients::xai::XAIClient::from_params(kwargs);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  EXPECT_EQ(warnings(logs), 1u);
}

}  // namespace QORV_UNITY_ID
