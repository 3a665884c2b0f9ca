// The Portkey invoker end to end against the fake gateway: the headers and body of every
// authentication method, streamed thinking from content blocks, one retrier only, the gateway
// timeout, and keys kept out of errors, logs and spans.
#include <exception>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/events.hpp"
#include "support/recording_tracing.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace portkey_e2e {

using namespace portkey_test;
using qorv_test::FakeServer;
using qorv_test::Reply;
namespace ex = qorv_zavodizod::exceptions;

// The proxy address set in the fixture already ends in /v1, so the client has to add only the
// remainder of this path.
constexpr const char* kEndpoint = "/v1/chat/completions";
// This and the provider key must equal the values in direct_options: the leak test searches the
// output for these constants, and with other values it would find nothing and prove nothing.
constexpr const char* kPortkeyKey = "pk-portkey-123";
constexpr const char* kProviderKey = "sk-provider-456";

// The tiny delays without jitter keep the retry tests fast. The timeout stays unset, so no timeout
// header is sent either.
qorv_core::RetryConfig quick_retries(int max_retries) {
  qorv_core::RetryConfig retry;
  retry.max_retries = max_retries;
  retry.base_delay = 0.001;
  retry.max_delay = 0.01;
  retry.jitter = false;
  return retry;
}

// Returns the error as a pointer, or null when the call succeeds, so that a test can both check
// for failure and walk the causes with error_texts.
std::exception_ptr invoke_error(lm::BaseLMInvoker& invoker, lm::InvokeArgs args = {}) {
  try {
    invoke(invoker, std::string("Hi"), std::move(args));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Every text of an error and its causes.
std::string error_texts(std::exception_ptr error) {
  std::string out;
  // The depth limit of 8 ends the walk even if the causes form a loop.
  for (int depth = 0; error && depth < 8; ++depth) {
    std::exception_ptr next;
    try {
      // An exception pointer can be read only by throwing it again. The first handler also
      // collects the longer text and the debug information, places where a key could show up.
      std::rethrow_exception(error);
    } catch (const qorv_core::BaseError& e) {
      out += e.what() + std::string("\n") + e.str() + "\n" + json::serialize(e.debug_info().to_json()) + "\n";
      // Only this handler sets next, so a plain standard exception ends the chain.
      next = e.cause();
    } catch (const std::exception& e) {
      out += e.what() + std::string("\n");
    }
    error = next;
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so the list of received requests starts empty
// every time.
class PortkeyE2E : public ::testing::Test {
 protected:
  // The server must be declared before the proxy guard, whose initializer asks for its address.
  // Destruction runs in reverse, so the guards go before the server does.
  FakeServer server;
  qorv_test::EnvGuard proxy{"PORTKEY_PROXY", server.url("/v1")};
  // Without this, a key in the developer's environment could stand in for one that a test leaves
  // out.
  qorv_test::EnvGuard key_variable{"PORTKEY_API_KEY", std::nullopt};
};

// Runs a real request for each method and checks the headers that must be sent as well as those
// that must not, because parameters of a method that lost must not reach the gateway.
TEST_F(PortkeyE2E, EachAuthenticationMethodSendsItsHeaders) {
  struct Case {
    const char* name;
    lm::PortkeyOptions options;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
  };
  // The arguments are model, provider, provider key, config and custom host, in that order. The
  // gateway key is the same for every case.
  auto make = [](std::optional<std::string> model, std::optional<std::string> provider,
                 std::optional<std::string> provider_key, std::optional<std::string> config,
                 std::optional<std::string> host) {
    lm::PortkeyOptions o;
    o.api_key = kPortkeyKey;
    o.model_name = std::move(model);
    o.provider = std::move(provider);
    o.provider_api_key = std::move(provider_key);
    o.config = std::move(config);
    o.custom_host = std::move(host);
    return o;
  };
  // A config identifier suppresses provider, custom host and provider key even though all are
  // given. A bare provider key is sent with Bearer in front, while one that already starts with
  // Bearer is sent as it is and not prefixed twice.
  const std::vector<Case> cases = {
      {"config identifier", make("gpt-4o", "openai", kProviderKey, "pc-routing", "https://llm.internal"),
       {{"x-portkey-config", "pc-routing"}},
       {"x-portkey-provider", "x-portkey-custom-host", "Authorization"}},
      {"catalog model", make("@openai-prod/gpt-4o", "openai", kProviderKey, std::nullopt, std::nullopt),
       {},
       {"x-portkey-config", "x-portkey-provider", "x-portkey-custom-host", "Authorization"}},
      {"catalog provider", make("gpt-4o", "@openai-prod", std::nullopt, std::nullopt, std::nullopt),
       {{"x-portkey-provider", "@openai-prod"}},
       {"x-portkey-config", "x-portkey-custom-host", "Authorization"}},
      {"direct provider", make("gpt-4o", "openai", kProviderKey, std::nullopt, std::nullopt),
       {{"x-portkey-provider", "openai"}, {"Authorization", std::string("Bearer ") + kProviderKey}},
       {"x-portkey-config", "x-portkey-custom-host"}},
      {"direct provider at a custom host", make("llama-3", "openai", "Bearer sk-local", std::nullopt,
                                                "https://llm.internal/v1"),
       {{"x-portkey-provider", "openai"},
        {"x-portkey-custom-host", "https://llm.internal/v1"},
        {"Authorization", "Bearer sk-local"}},
       {"x-portkey-config"}},
  };
  server.route("POST", kEndpoint, Reply::json(completion("Hello")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = lm::PortkeyLMInvoker::create(c.options);
    EXPECT_EQ(invoke(*invoker, std::string("Hi")).text(), "Hello");
    // The server keeps the requests of all cases, so the last one belongs to this case.
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("x-portkey-api-key"), kPortkeyKey);
    // The header carries the client argument as a decimal number, including the trailing .0.
    EXPECT_EQ(request.header("x-portkey-request-timeout"), "30000.0");
    for (const auto& [name, value] : c.present) EXPECT_EQ(request.header(name), value) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(request.header(name)) << name;
    // Neither retry nor strict-compliance headers: no gateway retries, thinking off.
    EXPECT_FALSE(request.header("x-portkey-max-retries"));
    EXPECT_FALSE(request.header("x-portkey-strict-open-ai-compliance"));
    const json::value expected_model(json::string(*c.options.model_name));
    // The whole body is compared, so an additional field would fail the test. The plain string
    // becomes a message with a single text part, and a catalog model name is sent with its @
    // prefix.
    EXPECT_EQ(request.json(), (json::object{{"messages", json::parse(R"([{"role": "user", "content":
                                                [{"type": "text", "text": "Hi"}]}])")},
                                            {"stream", false},
                                            {"model", expected_model}}));
  }
  // One request per case also shows that creating an invoker sends nothing by itself.
  EXPECT_EQ(server.requests().size(), cases.size());
}

// Hyperparameters are applied after the prepared configuration, so the model given here replaces
// the configured one while the thinking entry, which they do not mention, stays.
TEST_F(PortkeyE2E, HyperparametersFollowTheBuiltinConfigurationAndMayReplaceTheModel) {
  server.route("POST", kEndpoint, Reply::json(completion("ok")));
  lm::PortkeyOptions options = direct_options();
  // Thinking is on although only kwargs are given: the body below has type enabled with this
  // budget.
  options.base.thinking = utils::AnyMap{{"kwargs", utils::AnyMap{{"budget_tokens", 2048}}}};
  auto invoker = lm::PortkeyLMInvoker::create(options);
  lm::InvokeArgs args;
  args.hyperparameters = json::object{{"temperature", 0.5}, {"model", "@anthropic/claude"}};
  invoke(*invoker, std::string("Hi"), std::move(args));

  const auto request = server.requests().at(0);
  // Thinking sets the compliance flag to false, and unlike null that value is sent as a header.
  EXPECT_EQ(request.header("x-portkey-strict-open-ai-compliance"), "false");
  const json::object body = request.json().as_object();
  EXPECT_EQ(body.at("thinking"), json::parse(R"({"type": "enabled", "budget_tokens": 2048})"));
  EXPECT_EQ(body.at("model"), "@anthropic/claude");
  EXPECT_EQ(body.at("temperature"), 0.5);
  EXPECT_FALSE(body.contains("stream_options"));
}

// The two thinking pieces arrive in separate frames, "Let me " and "think.", and must be joined
// into a single thinking item. The reasoning_content in the second frame must not show up in it.
// The emitted events have to add up to the same texts as the returned output.
TEST_F(PortkeyE2E, StreamReadsThinkingFromContentBlocksAndAsksForNoStreamOptions) {
  server.route("POST", kEndpoint,
               Reply::sse({chunk_frame({{"role", "assistant"},
                                        {"content_blocks", json::array{{{"index", 0}, {"delta", {{"thinking", "Let me "}}}}}}}),
                           chunk_frame({{"reasoning_content", "not read"},
                                        {"content_blocks", json::array{{{"delta", {{"thinking", "think."}}}}}}}),
                           chunk_frame({{"content", "Answer"}}), chunk_frame({{"content", " here"}}, "stop"),
                           qorv_test::sse_frame("[DONE]")}));
  lm::PortkeyOptions options = direct_options();
  options.base.thinking = true;
  auto invoker = lm::PortkeyLMInvoker::create(options);
  qorv_test::EventCollector events;
  lm::InvokeArgs args;
  // Giving an event emitter is what makes the invoker stream; the calls without one send stream as
  // false.
  args.event_emitter = events.emitter;
  schema::LMOutput output = invoke(*invoker, std::string("Hi"), std::move(args));

  EXPECT_EQ(output.text(), "Answer here");
  ASSERT_EQ(output.thinkings().size(), 1u);
  EXPECT_EQ(output.thinkings()[0].thinking, "Let me think.");
  EXPECT_EQ(events.text("thinking"), "Let me think.");
  EXPECT_EQ(events.text("response"), "Answer here");
  const json::object body = server.requests().at(0).json().as_object();
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(body.at("thinking"), json::parse(R"({"type": "enabled", "budget_tokens": 1024})"));
}

// With two retries allowed, one failing call makes 1 + 2 = 3 requests.
TEST_F(PortkeyE2E, OnlyTheInvokerRetries) {
  server.route("POST", kEndpoint, Reply::json(json::object{{"error", {{"message", "upstream down"}}}}, 500));
  lm::PortkeyOptions options = direct_options();
  options.base.retry_config = quick_retries(2);
  auto invoker = lm::PortkeyLMInvoker::create(options);
  EXPECT_EQ(invoker->client_kwargs().find("max_retries")->as_int(), 2);

  EXPECT_TRUE(invoke_error(*invoker));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The retry count is in the client arguments, yet it must not become a header. A gateway that
  // retried as well would multiply the attempts, up to three for each of the three.
  for (const auto& request : requests) {
    EXPECT_FALSE(request.header("x-portkey-max-retries"));
    EXPECT_FALSE(request.header("x-portkey-retry"));
    // A retry configuration without a timeout leaves the gateway's own limit.
    EXPECT_FALSE(request.header("x-portkey-request-timeout"));
  }
}

// Two calls share the client that the accessor returned. After a release the next call builds a
// new one, so an invoker stays usable after its resources are given up.
TEST_F(PortkeyE2E, PersistentClientIsReusedAndRebuiltAfterARelease) {
  server.route("POST", kEndpoint, Reply::json(completion("ok")));
  lm::PortkeyOptions options = direct_options();
  options.base.client_config = schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT);
  auto invoker = lm::PortkeyLMInvoker::create(options);
  // Keeping the first client alive also means that its address cannot be reused, so the final
  // inequality really shows a second object.
  auto first = invoker->client();
  invoke(*invoker, std::string("one"));
  invoke(*invoker, std::string("two"));
  EXPECT_EQ(invoker->client(), first);
  // A copy sends through its source's client.
  auto copy = std::dynamic_pointer_cast<lm::PortkeyLMInvoker>(invoker->copy());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->client(), first);
  EXPECT_EQ(copy->client_kwargs(), invoker->client_kwargs());
  qorv_test::run_task([&] { return invoker->release_resources(); });
  // This call has to come before the accessor is checked, because it is the call, not the
  // accessor, that rebuilds the client.
  invoke(*invoker, std::string("three"));
  ASSERT_NE(invoker->client(), nullptr);
  EXPECT_NE(invoker->client(), first);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(PortkeyE2E, KeysStayOutOfErrorsLogsAndSpans) {
  // The gateway repeats both keys in its error text, the place from which they would most easily
  // spread into exceptions, logs and spans.
  const std::string echoed = std::string("Invalid keys: ") + kPortkeyKey + " / " + kProviderKey;
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    FakeServer gateway;
    // Replaces the fixture's proxy address until the end of this pass, so each mode talks to its
    // own gateway and can expect exactly one request there.
    qorv_test::EnvGuard to_gateway("PORTKEY_PROXY", gateway.url("/v1"));
    // The streamed error arrives as an event inside the stream, the plain one as a 401 answer, so
    // two different ways of reporting errors are covered.
    Reply reply = stream ? Reply::sse({qorv_test::sse_frame(json::serialize(json::object{
                                           {"error", {{"message", echoed}, {"code", "invalid_api_key"}}}}))})
                         : Reply::json(json::object{{"error", {{"message", echoed}}}}, 401);
    reply.with_header("x-echo", kProviderKey);
    gateway.route("POST", kEndpoint, reply);
    // Log capture and tracing start before the invoker is created, so that what construction
    // records is searched as well.
    qorv_core::testing::LogCapture logs;
    qorv_test::RecordingTracing tracing;
    auto invoker = lm::PortkeyLMInvoker::create(direct_options());
    qorv_test::EventCollector events;
    lm::InvokeArgs args;
    if (stream) args.event_emitter = events.emitter;
    const std::exception_ptr error = invoke_error(*invoker, std::move(args));
    ASSERT_TRUE(error);
    ASSERT_EQ(gateway.requests().size(), 1u);

    const std::string texts = error_texts(error);
    // The rest of the message must survive. Otherwise an error with no text at all would pass the
    // searches for the keys below.
    EXPECT_NE(texts.find("Invalid keys"), std::string::npos) << texts;
    std::string shown = texts;
    for (const auto& record : logs.records()) shown += record.message + "\n" + record.exception + "\n";
    for (const auto& span : tracing.exporter().get_finished_spans()) {
      // Only string values are collected from the attributes of spans and their events; the other
      // alternatives are skipped.
      for (const auto& [name, value] : span.attributes)
        if (const auto* text = std::get_if<std::string>(&value)) shown += name + "=" + *text + "\n";
      shown += span.status.description + "\n";
      for (const auto& event : span.events)
        for (const auto& [name, value] : event.attributes)
          if (const auto* text = std::get_if<std::string>(&value)) shown += *text + "\n";
    }
    // One search over everything collected is enough, and on failure the whole text is printed to
    // show where the key appeared.
    EXPECT_EQ(shown.find(kPortkeyKey), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kProviderKey), std::string::npos) << shown;
  }
}

// A missing key is accepted when the invoker is created and refused on the first call, with an
// error that names the environment variable to set.
TEST_F(PortkeyE2E, HostedGatewayWithoutAKeyIsRefusedBeforeAnyRequest) {
  // Removes the fixture's proxy address for this test, so the client is set up for the hosted
  // gateway.
  qorv_test::EnvGuard hosted("PORTKEY_PROXY", std::nullopt);
  server.route("POST", kEndpoint, Reply::json(completion("unreachable")));
  lm::PortkeyOptions options = direct_options();
  options.api_key.reset();
  auto invoker = lm::PortkeyLMInvoker::create(options);
  const std::exception_ptr error = invoke_error(*invoker);
  ASSERT_TRUE(error);
  EXPECT_NE(error_texts(error).find("PORTKEY_API_KEY"), std::string::npos) << error_texts(error);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace portkey_e2e

}  // namespace QORV_UNITY_ID
