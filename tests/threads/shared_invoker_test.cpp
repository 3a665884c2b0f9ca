// One invoker shared by calls on an io_context run by several threads, as a server shares it
// between its requests: every call completes with its own answer, with the calls spawned on the
// io_context's executor itself or each on a strand of its own, and (under the tsan preset) without
// a data race. A persistent invoker reuses its idle connection whichever strand the next call is on,
// and the async mutex guarding what calls share serves coroutines on any thread.
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "support/events.hpp"
#include "threads/thread_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace utils = qorv_zavodizod::utils;
using namespace openai_fake;

using ThreadPool = qorv_test::ThreadPool;

ChatScript answer_script() {
  ChatScript script;
  script.completion = text_completion("Hello there");
  script.chunks = {delta_chunk({{"role", "assistant"}, {"content", "Hello"}}), delta_chunk({{"content", " there"}}),
                   delta_chunk({}, "stop"), usage_chunk(3, 2)};
  return script;
}

// The invoker under test: persistent or ephemeral, each attempt bounded by the retry facility's
// timer (an attempt raced against it on the call's executor).
std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> shared_invoker(const qorv_test::FakeServer& server,
                                                                   bool persistent) {
  lm::OpenAIChatCompletionsOptions options;
  options.model_name = "gpt-test";
  options.api_key = "sk-test-key";
  options.base_url = server.url("/v1");
  options.base.retry_config = json::object{{"timeout", 30.0}};
  if (persistent) options.base.client_config = utils::AnyMap{{"lifecycle", "persistent"}};
  return lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

// One call's text, streamed through an emitter of its own or read whole.
qorv_core::Task<std::string> call(std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> invoker, bool streamed) {
  if (!streamed) co_return (co_await invoker->invoke(std::string("Hi"))).text();
  qorv_test::EventCollector events;
  auto output = co_await invoker->invoke(std::string("Hi"), lm::InvokeArgs{.event_emitter = events.emitter});
  if (events.text("response") != output.text()) co_return "streamed text differs: " + events.text("response");
  co_return output.text();
}

struct Case {
  const char* name;
  bool persistent;
  bool streamed;
  bool strands;
};

class SharedInvoker : public ::testing::TestWithParam<Case> {};

TEST_P(SharedInvoker, ConcurrentCallsFromFourThreadsEachGetTheirAnswer) {
  const Case c = GetParam();
  qorv_test::FakeServer server;
  server.route("POST", "/v1/chat/completions", chat_completions(answer_script()));
  auto invoker = shared_invoker(server, c.persistent);
  constexpr int kBursts = 4;
  constexpr int kCallsPerBurst = 100;
  ThreadPool pool;
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < kCallsPerBurst; ++i) {
      if (c.strands)
        calls.push_back(asio::co_spawn(asio::make_strand(pool.io()), call(invoker, c.streamed), asio::use_future));
      else
        calls.push_back(asio::co_spawn(pool.io(), call(invoker, c.streamed), asio::use_future));
    }
    for (auto& f : calls) EXPECT_EQ(f.get(), "Hello there");
  }
  // A persistent invoker keeps its connections for the next calls: fewer than one per call.
  if (c.persistent) EXPECT_LT(server.connections_accepted(), static_cast<std::size_t>(kBursts * kCallsPerBurst));
}

INSTANTIATE_TEST_SUITE_P(
    Threads, SharedInvoker,
    ::testing::Values(Case{"PersistentPlain", true, false, false}, Case{"PersistentStreamed", true, true, false},
                      Case{"EphemeralPlain", false, false, false}, Case{"EphemeralStreamed", false, true, false},
                      Case{"PersistentPlainOnStrands", true, false, true},
                      Case{"PersistentStreamedOnStrands", true, true, true},
                      Case{"EphemeralPlainOnStrands", false, false, true},
                      Case{"EphemeralStreamedOnStrands", false, true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Calls made one after another, each on a new strand of one io_context run by four threads, share
// the persistent invoker's one connection.
TEST(SharedInvokerPool, SequentialCallsFromDifferentStrandsReuseOneConnection) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "plain");
    qorv_test::FakeServer server;
    server.route("POST", "/v1/chat/completions", chat_completions(answer_script()));
    auto invoker = shared_invoker(server, true);
    ThreadPool pool;
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(asio::co_spawn(asio::make_strand(pool.io()), call(invoker, streamed), asio::use_future).get(),
                "Hello there");
    EXPECT_EQ(server.connections_accepted(), 1u);
    EXPECT_EQ(server.requests().size(), 20u);
  }
}

// An AsyncMutex shared by coroutines on the io_context's executor itself, run by four threads:
// one holder at a time, across a suspension inside the lock, and every waiter served.
TEST(SharedAsyncMutex, ExcludesCoroutinesOnDifferentThreads) {
  qorv_core::AsyncMutex mutex;
  int inside = 0, max_inside = 0, done = 0;  // touched only under the lock
  constexpr int kCoroutines = 200;
  {
    ThreadPool pool;
    std::vector<std::future<void>> all;
    for (int i = 0; i < kCoroutines; ++i)
      all.push_back(asio::co_spawn(
          pool.io(),
          [&]() -> qorv_core::Task<void> {
            auto guard = co_await mutex.scoped_lock();
            max_inside = std::max(max_inside, ++inside);
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --inside;
            ++done;
          },
          asio::use_future));
    for (auto& f : all) f.get();
  }
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(done, kCoroutines);
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
