// Copies of a Chat Completions invoker send their own settings and share their source's client.
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_zavodizod/lm_invoker/deepseek_lm_invoker.hpp"
#include "support.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace cc_test;
using namespace openai_fake;
using qorv_test::FakeServer;
using qorv_test::run_task;

// Lists the function names in a request body in the order sent. A body without "tools" gives an
// empty list, while an entry of another shape throws.
std::vector<std::string> tool_names(const json::value& body) {
  std::vector<std::string> names;
  if (const json::value* tools = body.as_object().if_contains("tools"))
    for (const auto& tool : tools->as_array()) names.emplace_back(tool.at("function").at("name").as_string());
  return names;
}

// The copy is taken before any setter runs, so both sides start from the same tools and
// temperature. What differs between the two recorded request bodies then comes from the copy's
// setters alone.
TEST(ChatCompletionsCopy, SettersOnTheCopyChangeWhatTheCopySendsAndNothingTheSourceSends) {
  FakeServer server;
  // The scripted reply is a JSON object with a "text" field, so it also fits the response schema
  // set on the copy below.
  server.route("POST", "/v1/chat/completions", chat_completions({.completion = text_completion(R"({"text": "ok"})")}));
  lm::OpenAIChatCompletionsOptions options;
  options.base.tools = std::vector<schema::LMTool>{weather_tool()};
  options.base.default_hyperparameters = json::object{{"temperature", 0.5}};
  auto source = make_invoker(server, std::move(options));

  std::shared_ptr<lm::BaseLMInvoker> copy = source->copy();
  // typeid of a reference to a polymorphic base gives the type of the object itself, so a copy
  // sliced down to a base class would be noticed.
  const lm::BaseLMInvoker& made = *copy;
  ASSERT_EQ(typeid(made), typeid(lm::OpenAIChatCompletionsLMInvoker));
  // This replaces the tool list and does not extend it: the copy sends get_time alone.
  copy->set_tools(std::vector<schema::LMTool>{time_tool()});
  copy->set_response_schema(
      schema::ResponseSchema{json::parse(R"({"title": "Answer", "type": "object",
                                             "properties": {"text": {"type": "string"}}})")
                                 .as_object()});

  // The copy is called first and each call finishes before the next, so request 0 is the copy's
  // and request 1 the source's.
  run_task([&] { return copy->invoke(std::string("from copy")); });
  run_task([&] { return source->invoke(std::string("from source")); });

  ASSERT_EQ(server.requests().size(), 2u);
  const json::value copy_body = server.requests()[0].json();
  const json::value source_body = server.requests()[1].json();
  EXPECT_EQ(tool_names(copy_body), std::vector<std::string>{"get_time"});
  // The schema's title becomes the name sent in the response format.
  EXPECT_EQ(copy_body.at("response_format").at("json_schema").at("name"), "Answer");
  EXPECT_EQ(copy_body.at("temperature"), 0.5);
  EXPECT_EQ(tool_names(source_body), std::vector<std::string>{"get_weather"});
  EXPECT_EQ(source_body.as_object().if_contains("response_format"), nullptr);
  EXPECT_EQ(source_body.at("temperature"), 0.5);
  ASSERT_EQ(source->tools().size(), 1u);
  EXPECT_EQ(source->tools()[0].name, "get_weather");
  EXPECT_FALSE(source->response_schema().has_value());

  // The source's own setters leave the copy's settings alone too.
  source->clear_tools();
  ASSERT_EQ(copy->tools().size(), 1u);
  EXPECT_EQ(copy->tools()[0].name, "get_time");
}

TEST(ChatCompletionsCopy, CopyKeepsTheSubclassAndSharesTheRetainedClient) {
  lm::DeepSeekLMInvoker::Options options;
  options.model_name = "deepseek-chat";
  options.api_key = "sk-test-key";
  // The persistent lifecycle makes the invoker retain its client; the pointer comparison below
  // needs one to exist.
  options.base.client_config = utils::AnyMap{{"lifecycle", "persistent"}};
  auto source = lm::DeepSeekLMInvoker::create(std::move(options));

  std::shared_ptr<lm::BaseLMInvoker> copy = source->copy();
  const lm::BaseLMInvoker& made = *copy;
  // Must stay an assertion ahead of the static_cast below, which is valid only if the copy really
  // has this type.
  ASSERT_EQ(typeid(made), typeid(lm::DeepSeekLMInvoker));
  EXPECT_EQ(copy->class_name(), "DeepSeekLMInvoker");
  EXPECT_EQ(copy->model_id(), source->model_id());
  auto& typed = static_cast<lm::DeepSeekLMInvoker&>(*copy);
  // Checked first, since two null clients would also compare equal.
  ASSERT_NE(source->persistent_client(), nullptr);
  EXPECT_EQ(typed.persistent_client(), source->persistent_client());
  EXPECT_EQ(typed.client_kwargs(), source->client_kwargs());
}

}  // namespace

// A subclass outside the library may read more of a chunk than its deltas, so it gets every text
// chunk through its hook even though it shares its parent's class info.
class CountingTextDeltas : public lm::OpenAIChatCompletionsLMInvoker {
 public:
  using OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker;
  int text_deltas = 0;

 protected:
  // Counts the call, then hands the delta to the parent, which adds the text to the output.
  // Without that step the stream would be counted but the reply would lose its text.
  qorv_core::Task<void> _process_text_delta(const json::object& delta, schema::StreamBuffer& buffer,
                                            schema::LMOutput& output,
                                            qorv_zavodizod::output_transformer::OutputTransformerChain& streamer) override {
    ++text_deltas;
    co_await OpenAIChatCompletionsLMInvoker::_process_text_delta(delta, buffer, output, streamer);
  }
  // Copy-constructs the subclass so that copy() keeps this type and its override. The count so far
  // is copied too.
  std::shared_ptr<lm::BaseLMInvoker> _clone() const override { return std::make_shared<CountingTextDeltas>(*this); }
};

TEST(ChatCompletionsSubclass, TextDeltaHookSeesEveryChunkOfAStream) {
  FakeServer server;
  // Three chunks are sent, but the last carries only the finish reason, so the hook is expected to
  // run twice: for "Hel" and for "lo".
  server.route("POST", "/v1/chat/completions",
               chat_completions({.chunks = {delta_chunk({{"content", "Hel"}}), delta_chunk({{"content", "lo"}}),
                                            delta_chunk({}, "stop")}}));
  lm::OpenAIChatCompletionsOptions options{.model_name = "gpt-test", .api_key = "sk-test-key",
                                           .base_url = server.url("/v1")};
  auto invoker = lm::make_invoker<CountingTextDeltas>(std::move(options));
  EventLog events;
  lm::InvokeArgs args;
  // Passing an emitter is what makes the call a streamed one, and so brings the chunks to the
  // hook.
  args.event_emitter = events.emitter;
  const auto output = run_task([&] { return invoker->invoke(std::string("Hi"), args); });
  EXPECT_EQ(output.text(), "Hello");
  EXPECT_EQ(invoker->text_deltas, 2);
}

}  // namespace QORV_UNITY_ID
