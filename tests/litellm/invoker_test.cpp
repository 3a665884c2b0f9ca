// The LiteLLM invoker's construction, builder row, refusals, failure mapping and retry behaviour.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/testing.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace litellm_test;
using qorv_test::FakeServer;
using qorv_test::Reply;
namespace ex = qorv_zavodizod::exceptions;

constexpr const char* kWarning =
    "client_config is not supported by 'LiteLLMLMInvoker', since it invokes the model via `litellm.acompletion` "
    "rather than through a managed client. Ignoring client_config.";

qorv_core::RetryConfig quick_retries(int max_retries) {
  qorv_core::RetryConfig retry;
  retry.max_retries = max_retries;
  retry.base_delay = 0.001;
  retry.max_delay = 0.01;
  retry.jitter = false;
  retry.timeout = 10.0;
  return retry;
}

std::exception_ptr failure_of(lm::BaseLMInvoker& invoker, schema::LMInput input = std::string("Hi"),
                              lm::InvokeArgs args = {}) {
  try {
    invoke(invoker, std::move(input), std::move(args));
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "the call returned an output";
  return nullptr;
}

std::string class_of(const std::exception_ptr& error) {
  return error_class_of([&] { std::rethrow_exception(error); });
}

TEST(LiteLLMInvoker, ModelIdentityKeepsTheUpstreamNameUnsplit) {
  for (const char* name : {"openai/gpt-4o-mini", "gpt-4o-mini"}) {
    auto invoker = make(name);
    EXPECT_EQ(invoker->model_id(), std::string("litellm/") + name);
    EXPECT_EQ(invoker->model_provider(), "litellm");
    EXPECT_EQ(invoker->model_name(), name);
  }
}

TEST(LiteLLMInvoker, ClientConfigDrawsTheWarningAndReleaseHoldsNothing) {
  {
    qorv_core::testing::LogCapture logs;
    make("openai/gpt-4o-mini");
    EXPECT_FALSE(logs.contains("client_config"));
  }
  {
    qorv_core::testing::LogCapture logs;
    lm::LMInvokerOptions base;
    base.client_config = utils::AnyMap{};
    make("openai/gpt-4o-mini", std::move(base));
    EXPECT_TRUE(logs.contains(kWarning));
  }
  lm::LMInvokerOptions base;
  base.client_config = schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT);
  auto invoker = make("openai/gpt-4o-mini", std::move(base));
  qorv_test::run_task([&] { return invoker->release_resources(); });
  qorv_test::run_task([&] { return invoker->release_resources(); });

  // A persistent configuration changes nothing: the call still goes through the layer.
  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               openai_fake::chat_completions({.completion = openai_fake::text_completion("still here")}));
  Upstream upstream("openai", server, "/v1", kOpenAIKey);
  EXPECT_EQ(invoke(*invoker, std::string("Hi")).text(), "still here");
}

TEST(LiteLLMInvoker, MissingLayerFailsConstructionAfterTheWarning) {
  qorv_core::testing::OptionalPackageOverride off("litellm", false);
  qorv_core::testing::LogCapture logs;
  lm::LMInvokerOptions base;
  base.client_config = utils::AnyMap{};
  EXPECT_THROW(make("openai/gpt-4o-mini", std::move(base)), qorv_core::OptionalPackageError);
  EXPECT_TRUE(logs.contains(kWarning));
}

TEST(LiteLLMInvoker, AttachmentKindsFollowTheClassSets) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               openai_fake::chat_completions({.completion = openai_fake::text_completion("ok")}));
  Upstream upstream("openai", server, "/v1", kOpenAIKey);
  auto invoker = make("openai/gpt-4o-mini");

  auto audio = schema::Attachment::from_bytes("RIFFdata", "a.wav");
  audio->mime_type = "audio/wav";
  audio->extension = "wav";
  auto video_url = std::make_shared<schema::attachment::URLAttachment>(schema::Attachment::Fields{
      .data = "v", .filename = "v.mp4", .mime_type = "video/mp4", .extension = "mp4", .url = "https://x/v.mp4"});
  EXPECT_EQ(invoke(*invoker, std::vector<schema::MessageContent>{std::string("Hi"), audio, video_url}).text(), "ok");
  const json::value body = server.requests().at(0).json();
  const auto& parts = body.at("messages").at(0).at("content").as_array();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].at("type"), "input_audio");
  EXPECT_EQ(parts[2].at("type"), "video_url");

  auto document = schema::Attachment::from_bytes("%PDF-1.4", "d.pdf");
  document->mime_type = "application/pdf";
  std::exception_ptr error = failure_of(*invoker, std::vector<schema::MessageContent>{document});
  EXPECT_NE(class_of(error), "<none>");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LiteLLMInvoker, BuilderMapsTheProviderAndRefusesATextCredential) {
  auto invoker = lm::build_lm_invoker(std::string("litellm/openai/gpt-4o-mini"), utils::Value(), std::nullopt);
  EXPECT_EQ(invoker->class_name(), "LiteLLMLMInvoker");
  EXPECT_EQ(invoker->model_name(), "openai/gpt-4o-mini");

  try {
    lm::build_lm_invoker(std::string("litellm/openai/gpt-4o-mini"), utils::Value("sk-123"), std::nullopt);
    FAIL() << "a text credential was accepted";
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_NE(std::string(e.what()).find("takes no credentials"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("sk-123"), std::string::npos);
  }
}

// Hyperparameters the call cannot take fail before any request, and are not retried.
TEST(LiteLLMInvoker, RefusedArgumentsFailBeforeAnyRequest) {
  struct Case {
    const char* name;
    json::object hyperparameters;
    const char* model;
    const char* error_class;
    const char* kind;  // "" for a failure that is not a provider's
  };
  const std::vector<Case> cases{
      {"reserved keyword", {{"model", "other"}}, "openai/gpt-4o-mini", nullptr, ""},
      {"layer retries", {{"num_retries", 3}}, "openai/gpt-4o-mini", "ProviderInvalidArgsError",
       "litellm.UnsupportedParamsError"},
      {"bad timeout", {{"timeout", "soon"}}, "openai/gpt-4o-mini", "ProviderInvalidArgsError",
       "litellm.UnsupportedParamsError"},
      {"unknown prefix", {}, "mistral/large", "ModelNotFoundError", "litellm.LiteLLMUnknownProvider"},
      {"no prefix", {}, "gpt-4o-mini", "ModelNotFoundError", "litellm.LiteLLMUnknownProvider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("POST", "/v1/chat/completions",
                 openai_fake::chat_completions({.completion = openai_fake::text_completion("no")}));
    Upstream upstream("openai", server, "/v1", kOpenAIKey);
    lm::LMInvokerOptions base;
    base.retry_config = quick_retries(2);
    auto invoker = make(c.model, std::move(base));
    lm::InvokeArgs args;
    args.hyperparameters = c.hyperparameters;
    std::exception_ptr error = failure_of(*invoker, std::string("Hi"), std::move(args));
    ASSERT_TRUE(error);
    if (c.error_class != nullptr) EXPECT_EQ(class_of(error), c.error_class);
    EXPECT_EQ(raw_kind(error), c.kind);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(LiteLLMInvoker, MissingUpstreamKeyIsACodedRefusalNamingTheVariable) {
  FakeServer server;
  qorv_test::EnvGuard env("ANTHROPIC_API_KEY", std::nullopt);
  Upstream upstream("anthropic", server, "", std::nullopt);
  auto invoker = make("anthropic/claude-test");
  std::exception_ptr error = failure_of(*invoker);
  EXPECT_EQ(class_of(error), "ProviderAuthError");
  EXPECT_EQ(raw_kind(error), "litellm.AuthenticationError");
  EXPECT_NE(raw_message(error).find("ANTHROPIC_API_KEY"), std::string::npos) << raw_message(error);
  EXPECT_TRUE(server.requests().empty());
}

// Upstream failures arrive under the layer's kind names and map to the coded errors.
TEST(LiteLLMInvoker, UpstreamStatusesMapToCodedErrors) {
  struct Case {
    int status;
    const char* kind;
    const char* error_class;
  };
  const std::vector<Case> cases{
      {400, "litellm.BadRequestError", "ProviderInvalidArgsError"},
      {401, "litellm.AuthenticationError", "ProviderAuthError"},
      {404, "litellm.NotFoundError", "ModelNotFoundError"},
      {422, "litellm.UnprocessableEntityError", "ProviderInvalidArgsError"},
      {429, "litellm.RateLimitError", "ProviderRateLimitError"},
      {500, "litellm.InternalServerError", "ProviderInternalError"},
      {503, "litellm.ServiceUnavailableError", "ProviderOverloadedError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeServer server;
    server.route("POST", "/v1/chat/completions",
                 Reply::json(openai_fake::error_body("failed", nullptr, "error"), c.status));
    Upstream upstream("openai", server, "/v1", kOpenAIKey);
    auto invoker = make("openai/gpt-4o-mini");
    std::exception_ptr error = failure_of(*invoker);
    EXPECT_EQ(raw_kind(error), c.kind);
    EXPECT_EQ(class_of(error), c.error_class);
  }
}

// Only the invoker retries: a failing upstream is asked once per attempt, and the layer sends no
// retry count of its own.
TEST(LiteLLMInvoker, RetriesAreTheInvokersOnly) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               std::vector<Reply>{Reply::json(openai_fake::error_body("busy", nullptr, "error"), 500),
                                  Reply::json(openai_fake::error_body("busy", nullptr, "error"), 500),
                                  Reply::json(openai_fake::text_completion("third time"))});
  Upstream upstream("openai", server, "/v1", kOpenAIKey);
  lm::LMInvokerOptions base;
  base.retry_config = quick_retries(2);
  auto invoker = make("openai/gpt-4o-mini", std::move(base));
  EXPECT_EQ(invoke(*invoker, std::string("Hi")).text(), "third time");
  ASSERT_EQ(server.requests().size(), 3u);
  for (const auto& request : server.requests()) {
    EXPECT_FALSE(request.json().as_object().contains("num_retries"));
    EXPECT_FALSE(request.json().as_object().contains("max_retries"));
  }
}

// Without a per-attempt timeout the call still runs (the layer takes no time limit from the
// retry configuration); a call's own "timeout" bounds the upstream request.
TEST(LiteLLMInvoker, TimeoutsComeFromTheCallNotTheRetryConfiguration) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               openai_fake::chat_completions({.completion = openai_fake::text_completion("no limit")}));
  Upstream upstream("openai", server, "/v1", kOpenAIKey);
  lm::LMInvokerOptions base;
  base.retry_config = json::object{{"max_retries", 0}, {"timeout", nullptr}};
  auto invoker = make("openai/gpt-4o-mini", std::move(base));
  EXPECT_EQ(invoke(*invoker, std::string("Hi")).text(), "no limit");

  FakeServer stalled;
  Reply stall = Reply::json(openai_fake::text_completion("late"));
  stall.end = Reply::End::stall;
  stalled.route("POST", "/v1/chat/completions", stall);
  Upstream slow("openai", stalled, "/v1", kOpenAIKey);
  lm::InvokeArgs args;
  args.hyperparameters = json::object{{"timeout", 0.2}};
  std::exception_ptr error = failure_of(*invoker, std::string("Hi"), std::move(args));
  ASSERT_TRUE(error);
  EXPECT_EQ(raw_kind(error), "litellm.Timeout");
  EXPECT_EQ(stalled.requests().size(), 1u);
}

}  // namespace

namespace {

// Failures reported inside a 200 answer, and the native route's statuses, classify the same way.
TEST(LiteLLMInvoker, EmbeddedErrorsAndNativeRouteStatusesMapToCodedErrors) {
  {
    FakeServer server;
    server.route("POST", "/v1/chat/completions", Reply::json(openai_fake::embedded_error_completion()));
    Upstream upstream("openai", server, "/v1", kOpenAIKey);
    std::exception_ptr error = failure_of(*make("openai/gpt-4o-mini"));
    EXPECT_EQ(raw_kind(error), "litellm.ServiceUnavailableError");
    EXPECT_EQ(class_of(error), "ProviderOverloadedError");
    EXPECT_NE(raw_message(error).find("Upstream provider overloaded"), std::string::npos);
  }
  struct Case {
    int status;
    const char* type;
    const char* kind;
    const char* error_class;
  };
  const std::vector<Case> cases{
      {529, "overloaded_error", "litellm.ServiceUnavailableError", "ProviderOverloadedError"},
      {429, "rate_limit_error", "litellm.RateLimitError", "ProviderRateLimitError"},
      {401, "authentication_error", "litellm.AuthenticationError", "ProviderAuthError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeServer server;
    server.route("POST", "/v1/messages",
                 Reply::json({{"type", "error"}, {"error", {{"type", c.type}, {"message", "failed"}}}}, c.status));
    Upstream upstream("anthropic", server, "", kAnthropicKey);
    std::exception_ptr error = failure_of(*make("anthropic/claude-test"));
    EXPECT_EQ(raw_kind(error), c.kind);
    EXPECT_EQ(class_of(error), c.error_class);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
