// Retries of invoker calls over real sockets: the provider's retry-after is waited for, and a
// streamed attempt that already handed events to the caller is final.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace cc_test;
using namespace openai_fake;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_test::run_task;
namespace ex = qorv_zavodizod::exceptions;

std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> retrying_invoker(const FakeServer& server,
                                                                    double max_delay = 10.0) {
  lm::OpenAIChatCompletionsOptions options;
  qorv_core::RetryConfig retry;
  retry.max_retries = 2;
  retry.base_delay = 0.01;
  retry.max_delay = max_delay;
  retry.jitter = false;
  options.base.retry_config = retry;
  return make_invoker(server, std::move(options));
}

Reply full_stream(const std::string& text) {
  return stream_reply({.chunks = {delta_chunk({{"content", text}}), delta_chunk({}, "stop")}});
}

TEST(ChatCompletionsStreamRetry, CutAfterDeliveredEventsIsNotRetried) {
  ChatScript cut{.chunks = {delta_chunk({{"content", "Hal"}})}};
  cut.done = false;
  cut.end = Reply::End::cut;
  FakeServer server;
  server.route("POST", "/v1/chat/completions", std::vector<Reply>{stream_reply(cut), full_stream("Hello")});
  auto invoker = retrying_invoker(server);
  EventLog log;
  lm::InvokeArgs args;
  args.event_emitter = log.emitter;
  try {
    (void)run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
    ADD_FAILURE() << "the cut stream was repeated";
  } catch (const ex::BaseInvokerError& e) {
    // Retryable in itself; not repeated because the caller already has part of the answer.
    EXPECT_TRUE(e.retryable()) << e.class_name();
  }
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(log.summary(), (std::vector<std::string>{"response_start:", "response:Hal"}));
}

TEST(ChatCompletionsStreamRetry, FailureBeforeAnyEventIsRetried) {
  ChatScript empty_cut{.chunks = {}};
  empty_cut.done = false;
  empty_cut.end = Reply::End::cut;
  Reply overloaded = Reply::json(error_body("Overloaded", nullptr, "server_error"), 503);
  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               std::vector<Reply>{overloaded, stream_reply(empty_cut), full_stream("Hello")});
  auto invoker = retrying_invoker(server);
  EventLog log;
  lm::InvokeArgs args;
  args.event_emitter = log.emitter;
  EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); }).text(), "Hello");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(log.summary(), (std::vector<std::string>{"response_start:", "response:Hello", "response_end:"}));
}

// Answers with `first`, then with a completion; keeps the time between the two requests.
struct TimedRetry {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;

  qorv_test::Handler handler(Reply first) {
    return [this, first = std::move(first)](const qorv_test::RecordedRequest&) {
      std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
      return arrivals.size() == 1 ? first : Reply::json(text_completion("after retry"));
    };
  }
  double gap_seconds() {
    std::lock_guard lock(mutex);
    if (arrivals.size() < 2) return -1;
    return std::chrono::duration<double>(arrivals[1] - arrivals[0]).count();
  }
};

TEST(ChatCompletionsRetry, ProviderRetryAfterIsWaitedForUpToMaxDelay) {
  struct Case {
    const char* name;
    int status;
    const char* header;
    const char* value;
    double max_delay;
    double min_gap;
    double max_gap;
  } cases[] = {
      // Whole seconds are recorded: 200 ms waits one second, never less than the provider asked.
      {"503 retry-after-ms", 503, "retry-after-ms", "200", 10.0, 0.2, 3.0},
      {"429 retry-after", 429, "retry-after", "1", 10.0, 1.0, 3.0},
      // A longer wait than the configuration allows is cut to max_delay.
      {"429 retry-after over max_delay", 429, "retry-after", "30", 0.3, 0.3, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply limited = Reply::json(error_body("Slow down", "rate_limit_exceeded", "requests"), c.status);
    limited.with_header(c.header, c.value);
    TimedRetry timed;
    FakeServer server;
    server.route("POST", "/v1/chat/completions", timed.handler(limited));
    auto invoker = retrying_invoker(server, c.max_delay);
    EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi")); }).text(), "after retry");
    const double gap = timed.gap_seconds();
    EXPECT_GE(gap, c.min_gap);
    EXPECT_LT(gap, c.max_gap);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
