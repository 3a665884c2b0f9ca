// A whole-call deadline that cuts a stream ends the call with the retry facility's coded time-out
// error, which names the setting to raise.
#include <string>

#include <gtest/gtest.h>

#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_core/exceptions.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace cc_test;
using namespace openai_fake;
using qorv_test::FakeServer;

TEST(ChatCompletionsDeadline, AStreamCutByTheDeadlineEndsWithTheCodedTimeout) {
  FakeServer server;
  ChatScript script{.chunks = {delta_chunk({{"role", "assistant"}, {"content", "Hal"}})}};
  script.done = false;
  script.end = Reply::End::stall;
  server.route("POST", "/v1/chat/completions", chat_completions(script));
  lm::OpenAIChatCompletionsOptions options;
  options.base.retry_config = json::object{{"timeout", 0.3}};
  auto invoker = make_invoker(server, std::move(options));
  qorv_test::EventCollector events;
  try {
    qorv_test::run_task(
        [&] { return invoker->invoke(std::string("Hi"), lm::InvokeArgs{.event_emitter = events.emitter}); });
    ADD_FAILURE() << "the stalled stream returned";
  } catch (const qorv_core::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The operation timed out after 0.3 seconds, the per-attempt limit that `retry_config.timeout` sets. "
              "Raise `retry_config.timeout` to allow longer calls and retry.");
    EXPECT_EQ(e.code(), std::optional<std::string>("QORV-CORE-TIMEOUT"));
  }
  // What arrived before the cut reached the caller; the call still failed.
  EXPECT_EQ(events.text("response"), "Hal");
}

}  // namespace

}  // namespace QORV_UNITY_ID
