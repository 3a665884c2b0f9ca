// Model identifiers that look right but are not: refused by the builders with a clear coded error
// before any request, while every accepted form still builds.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_zavodizod/dm_invoker/build_dm_invoker.hpp"
#include "qorv_zavodizod/em_invoker/build_em_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace lm = qorv_zavodizod::lm_invoker;
namespace em = qorv_zavodizod::em_invoker;
namespace dm = qorv_zavodizod::dm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using qorv_zavodizod::exceptions::ZavodizodValueError;

// Selects the build function a table row goes through. A new value needs its own case in build():
// the switch has no default, so an unhandled value would fall through to "built" without calling a
// builder.
enum class Builder { lm, em, dm };

// "built", or the builder's ZavodizodValueError text; any other failure fails the test.
std::string build(Builder builder, const std::string& id) {
  const utils::Value key("sk-test");
  try {
    // The returned invoker is dropped at once, since a row asks just whether the builder throws.
    switch (builder) {
      case Builder::lm: (void)lm::build_lm_invoker(id, key); break;
      case Builder::em: (void)em::build_em_invoker(id, key); break;
      case Builder::dm: (void)dm::build_dm_invoker(id, key); break;
    }
    return "built";
  } catch (const ZavodizodValueError& e) {
    return e.what();
  }
}

// The provider list exactly as the error text prints it: quoted, comma-separated and in
// alphabetical order. The 'opnai' row matches it whole, so adding or removing a language-model
// provider means editing this string too.
const std::string kLMProviders =
    "'alibaba', 'anthropic', 'azure-openai', 'bedrock', 'datasaur', 'deepinfra', 'deepseek', 'google', 'groq', "
    "'langchain', 'litellm', 'moonshotai', 'novitaai', 'openai', 'openai-chat-completions', 'openrouter', "
    "'portkey', 'sea-lion', 'snowflake', 'togetherai', 'xai', 'zai'";

TEST(IdentifierTraps, RefusedBeforeAnyRequestAndAcceptedFormsBuild) {
  struct Case {
    Builder builder;
    std::string id;
    // "built", or a text the error message must hold.
    std::vector<std::string> expected;
  };
  const std::string port_trap =
      "The model identifier reads the port of its base URL as the model name '8000/v1'. Write the model name "
      "after the base URL, as in 'openai-chat-completions/http://127.0.0.1:8000/v1:<model-name>', and retry.";
  const std::vector<Case> cases{
      {Builder::lm, "openai-chat-completions/http://127.0.0.1:8000/v1", {port_trap}},
      {Builder::lm, "openai/https://llm.example.com:8443", {"port of its base URL", "'8443'"}},
      {Builder::em, "vllm/http://127.0.0.1:8000/v1", {"port of its base URL"}},
      {Builder::lm, "groq/", {"The model identifier 'groq' names no model."}},
      {Builder::lm, "openai-chat-completions/http://127.0.0.1:8000/v1:", {"'openai-chat-completions/http://127.0.0.1:8000/v1:<model-name>'"}},
      {Builder::em, "openai/", {"names no model"}},
      {Builder::lm, "opnai/gpt-5-nano",
       {"Invalid model provider: 'opnai'. Did you mean 'openai'? Valid providers: " + kLMProviders +
        ". Use one of the valid providers and retry."}},
      {Builder::lm, "Anthropic/claude", {"Did you mean 'anthropic'?"}},
      {Builder::lm, "qwertyuiop/m", {"Invalid model provider: 'qwertyuiop'. Valid providers: 'alibaba'"}},
      {Builder::em, "cohre/embed-v4.0", {"Did you mean 'cohere'?", "'cohere', 'google'"}},
      {Builder::dm, "perplexty/sonar", {"Did you mean 'perplexity'?"}},
      // A provider the builder has no row for keeps its own message.
      {Builder::lm, "cohere/embed", {"Invalid model provider: 'cohere'.\nValid providers include:\n- 'alibaba'"}},
      // Accepted forms.
      {Builder::lm, "openai-chat-completions/http://127.0.0.1:8000/v1:m", {"built"}},
      {Builder::lm, "openai-chat-completions/http://[::1]:8080/v1:m", {"built"}},
      {Builder::lm, "openai/https://llm.example.com/v1:8000", {"built"}},
      {Builder::lm, "xai/grok-4:beta", {"built"}},
      {Builder::lm, "groq/llama-3.1-8b-instant", {"built"}},
      {Builder::lm, "datasaur/https://deployment.example.com/api/deployment/t/d/", {"built"}},
      {Builder::lm, "datasaur/https://deployment.example.com", {"built"}},
      {Builder::em, "openai/text-embedding-3-small", {"built"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string outcome = build(c.builder, c.id);
    // Fragments are searched for, not compared whole, so a row can pin just the part of a message
    // that matters to it.
    for (const auto& part : c.expected) EXPECT_NE(outcome.find(part), std::string::npos) << outcome;
    // Keeps a refused row from passing on a successful build, even if its fragment list were left
    // empty.
    if (c.expected != std::vector<std::string>{"built"}) EXPECT_NE(outcome, "built");
  }
}

// The model name follows the last ":" outside a bracketed IPv6 host, and the request reaches it.
TEST(IdentifierTraps, AnIPv6BaseUrlIsParsedAndCalled) {
  const auto parsed = schema::ModelId::from_string("openai-chat-completions/http://[::1]:8080/v1:m");
  // The provider prefix and its slash are gone from the path, while the brackets around the host
  // stay, as a URL needs them. The colons inside the brackets and the one before 8080 did not
  // split the name.
  EXPECT_EQ(parsed.path, "http://[::1]:8080/v1");
  EXPECT_EQ(parsed.name, "m");

  // Listens on the IPv6 loopback address, so the machine running this test must have IPv6 enabled.
  qorv_test::FakeServer server(qorv_test::FakeServer::Options{.bind_address = "::1"});
  server.route("POST", "/v1/chat/completions",
               qorv_test::Reply::json({{"id", "c1"},
                                       {"object", "chat.completion"},
                                       {"model", "m"},
                                       {"choices", boost::json::array{{{"index", 0},
                                                                       {"message", {{"role", "assistant"},
                                                                                    {"content", "over v6"}}},
                                                                       {"finish_reason", "stop"}}}}}));
  // The base URL ends in /v1 and the route above is /v1/chat/completions, so the reply is found
  // only if the invoker appends its endpoint to the path it parsed.
  auto invoker = lm::build_lm_invoker("openai-chat-completions/" + server.url("/v1") + ":m", utils::Value("sk-test"));
  const schema::LMOutput output = qorv_test::run_task([&] { return invoker->invoke("hi"); });
  EXPECT_EQ(output.text(), "over v6");
  // Stops the test here on a wrong count, because the next line indexes the first request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].json().at("model"), "m");
}

}  // namespace

}  // namespace QORV_UNITY_ID
