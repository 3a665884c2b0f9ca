// Cancellations on an io_context run by four threads. A call leading a shared token or credential
// fetch that is cancelled (through a slot or raced against a timer) ends alone: the callers waiting
// for the same fetch get its token, or its coded error, and the fetch runs once. qorv_core::spawn
// hands a cancellation emitted before the coroutine's first step to the handler, where co_spawn
// with a bound slot lets it escape from io_context::run.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "google/support.hpp"
#include "provider_clients/aws/credentials.hpp"
#include "provider_clients/aws/errors.hpp"
#include "provider_clients/google/service_account_token.hpp"
#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/spawn.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "support/env_guard.hpp"
#include "threads/thread_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace aws = qorv_zavodizod::provider_clients::aws;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
using namespace std::chrono_literals;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::Reply;
using qorv_test::ThreadPool;

// How the call leading the fetch is stopped.
enum class Stop { slot, timer };

// `call` raced against a timer of `limit`, as `invoke || timer` does; the timer's win is the
// call's cancellation.
template <class T>
qorv_core::Task<T> within(qorv_core::Task<T> call, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(call) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::get<0>(std::move(first));
}

// A token endpoint that answers after `delay`, telling `asked` of its first request.
struct SlowEndpoint {
  std::promise<void> asked;
  std::atomic<int> requests = 0;

  qorv_test::Handler handler(std::function<Reply()> reply, std::chrono::milliseconds delay) {
    return [this, reply = std::move(reply), delay](const RecordedRequest&) {
      if (++requests == 1) asked.set_value();
      Reply r = reply();
      r.first_byte_delay = delay;
      return r;
    };
  }
};

// What a burst of calls sharing one fetch ended with: the leader's and one waiter's errors (both
// stopped while the fetch ran), and every other call's outcome.
template <class T>
struct Burst {
  std::exception_ptr leader;
  std::exception_ptr waiter;
  std::vector<std::future<T>> others;
};

// Starts the leading call, then (once the fetch has reached the endpoint) a waiter and `others`
// more calls, each on a strand of its own; stops the leader (through a slot or its timer) and the
// waiter while the fetch runs.
template <class T>
Burst<T> burst(ThreadPool& pool, std::function<qorv_core::Task<T>()> call, SlowEndpoint& endpoint, Stop stop,
               int others) {
  Burst<T> out;
  std::promise<std::exception_ptr> leader_done, waiter_done;
  asio::cancellation_signal leader_stop, waiter_stop;
  auto record = [](std::promise<std::exception_ptr>& p) { return [&p](std::exception_ptr e, T) { p.set_value(e); }; };
  if (stop == Stop::slot)
    qorv_core::spawn(asio::make_strand(pool.io()), call(),
                     asio::bind_cancellation_slot(leader_stop.slot(), record(leader_done)));
  else
    asio::co_spawn(asio::make_strand(pool.io()), within(call(), 300ms), record(leader_done));
  EXPECT_EQ(endpoint.asked.get_future().wait_for(10s), std::future_status::ready);
  qorv_core::spawn(asio::make_strand(pool.io()), call(),
                   asio::bind_cancellation_slot(waiter_stop.slot(), record(waiter_done)));
  for (int i = 0; i < others; ++i)
    out.others.push_back(asio::co_spawn(asio::make_strand(pool.io()), call(), asio::use_future));
  std::this_thread::sleep_for(150ms);
  // qorv_core::spawn takes a cancellation from any thread.
  if (stop == Stop::slot) leader_stop.emit(asio::cancellation_type::terminal);
  waiter_stop.emit(asio::cancellation_type::terminal);
  auto leader = leader_done.get_future();
  auto waiter = waiter_done.get_future();
  EXPECT_EQ(leader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
  out.leader = leader.get();
  out.waiter = waiter.get();
  return out;
}

// A failure every caller can read: the fetch's error (a `Coded`), not a cancellation of its own.
template <class Coded, class T>
void expect_coded(std::future<T>& outcome) {
  try {
    outcome.get();
    ADD_FAILURE() << "the call succeeded";
  } catch (const Coded&) {
  } catch (...) {
    ADD_FAILURE() << (qorv_core::is_cancellation(std::current_exception()) ? "a cancellation" : "an uncoded error");
  }
}

struct FetchCase {
  const char* name;
  Stop stop;
  bool fetch_succeeds;
};

class SharedFetch : public ::testing::TestWithParam<FetchCase> {};

TEST_P(SharedFetch, AVertexCallLeadingTheTokenExchangeIsStoppedAndTheOthersAreAnswered) {
  using namespace google_test;
  const FetchCase c = GetParam();
  qorv_zavodizod::provider_clients::google::ServiceAccountTokenSource::clear_cache();
  FakeServer server;
  SlowEndpoint endpoint;
  server.route("POST", "/token", endpoint.handler(
                                     [ok = c.fetch_succeeds] {
                                       if (!ok)
                                         return Reply::json({{"error", "invalid_grant"},
                                                             {"error_description", "Invalid JWT Signature."}},
                                                            400);
                                       return Reply::json({{"access_token", "ya29.shared"}, {"expires_in", 3600}});
                                     },
                                     800ms));
  server.route("POST", "/v1beta1/projects/proj/locations/us-central1/publishers/google/models/gemini-2.5-flash:generateContent",
               [](const RecordedRequest& r) {
                 if (r.header("Authorization") != "Bearer ya29.shared") return Reply::json({{"error", "no token"}}, 401);
                 return Reply::json(response(json::array{{{"text", "hi"}}}));
               });
  li::GoogleLMInvokerOptions options{.model_name = kModel};
  options.credentials_info = service_account(server.url("/token"));
  options.model_kwargs = u::AnyMap{{"base_url", server.url()}};
  std::shared_ptr<li::GoogleLMInvoker> invoker = li::GoogleLMInvoker::create(std::move(options));
  ThreadPool pool;
  auto outcome = burst<schema::LMOutput>(
      pool, [invoker] { return invoker->invoke(std::string("Hi")); }, endpoint, c.stop, 18);
  EXPECT_TRUE(qorv_core::is_cancellation(outcome.leader));
  EXPECT_TRUE(qorv_core::is_cancellation(outcome.waiter));
  for (auto& f : outcome.others) {
    if (c.fetch_succeeds)
      EXPECT_EQ(f.get().text(), "hi");
    else
      expect_coded<qorv_core::BaseError>(f);
  }
  if (c.fetch_succeeds) {
    // One exchange, its token kept for the next call.
    EXPECT_EQ(asio::co_spawn(pool.io(), invoker->invoke(std::string("Hi")), asio::use_future).get().text(), "hi");
    EXPECT_EQ(endpoint.requests, 1);
  }
}

TEST_P(SharedFetch, AnAwsCallLeadingTheCredentialFetchIsStoppedAndTheOthersGetTheCredentials) {
  const FetchCase c = GetParam();
  qorv_test::EnvGuard env;
  for (const char* name :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_WEB_IDENTITY_TOKEN_FILE",
        "AWS_ROLE_ARN", "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
        "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_ENDPOINT_URL"})
    env.unset(name);
  env.set("AWS_CONFIG_FILE", "/nonexistent/aws-config");
  env.set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials");
  env.set("AWS_EC2_METADATA_DISABLED", "true");
  env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
  aws::clear_credential_cache();
  FakeServer server;
  SlowEndpoint endpoint;
  server.route("GET", "/creds", endpoint.handler(
                                    [ok = c.fetch_succeeds] {
                                      if (!ok) return Reply::json({{"message", "denied"}}, 403);
                                      return Reply::json({{"AccessKeyId", "ASIA1"},
                                                          {"SecretAccessKey", "secret-1"},
                                                          {"Token", "token-1"},
                                                          {"Expiration", "2099-01-01T00:00:00Z"}});
                                    },
                                    800ms));
  aws::CredentialEndpoints endpoints;
  endpoints.container_url = server.url();
  endpoints.metadata_timeout = 5000ms;
  std::shared_ptr<aws::CredentialProvider> provider = aws::credential_chain({}, endpoints);
  ASSERT_EQ(provider->method(), "container-role");
  {
    ThreadPool pool;
    auto outcome = burst<aws::Credentials>(pool, [provider] { return provider->get(); }, endpoint, c.stop, 18);
    EXPECT_TRUE(qorv_core::is_cancellation(outcome.leader));
    EXPECT_TRUE(qorv_core::is_cancellation(outcome.waiter));
    for (auto& f : outcome.others) {
      if (c.fetch_succeeds)
        EXPECT_EQ(f.get().access_key_id, "ASIA1");
      else
        expect_coded<aws::AwsError>(f);
    }
    if (c.fetch_succeeds) {
      EXPECT_EQ(asio::co_spawn(pool.io(), provider->get(), asio::use_future).get().access_key_id, "ASIA1");
      EXPECT_EQ(endpoint.requests, 1);
    }
  }
  aws::clear_credential_cache();
}

INSTANTIATE_TEST_SUITE_P(Threads, SharedFetch,
                         ::testing::Values(FetchCase{"StoppedThroughItsSlot", Stop::slot, true},
                                           FetchCase{"StoppedByItsTimer", Stop::timer, true},
                                           FetchCase{"StoppedWhileTheFetchFails", Stop::slot, false},
                                           FetchCase{"TimedOutWhileTheFetchFails", Stop::timer, false}),
                         [](const ::testing::TestParamInfo<FetchCase>& info) { return std::string(info.param.name); });

// The guide's way of stopping a call.
std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> chat_invoker(const FakeServer& server) {
  lm::OpenAIChatCompletionsOptions options;
  options.model_name = "gpt-test";
  options.api_key = "sk-test-key";
  options.base_url = server.url("/v1");
  return lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

openai_fake::ChatScript story() {
  openai_fake::ChatScript script;
  script.completion = openai_fake::text_completion("Once upon a time");
  return script;
}

// Handlers called, by outcome; `all` is told when `expected` have been.
struct Tally {
  explicit Tally(int expected) : expected(expected) {}
  void add(std::exception_ptr e, const std::string& text) {
    if (qorv_core::is_cancellation(e)) ++cancelled;
    else if (!e && text == "Once upon a time") ++answered;
    else ++other;
    if (++called == expected) all.set_value();
  }
  const int expected;
  std::atomic<int> called = 0, cancelled = 0, answered = 0, other = 0;
  std::promise<void> all;
};

// A thousand calls, each stopped right after spawn: from a handler holding the call's strand (so
// the cancellation surely comes before the coroutine's first step), or from this thread, racing the
// first step on another.
TEST(SpawnStop, ACancellationBeforeTheFirstStepReachesEveryHandler) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "from the strand, before the first step" : "racing the first step");
    FakeServer server;
    server.route("POST", "/v1/chat/completions", openai_fake::chat_completions(story()));
    auto invoker = chat_invoker(server);
    constexpr int kCalls = 1000;
    Tally tally(kCalls);
    {
      ThreadPool pool;
      // What a slot's handler holds must go before the io_context, as with co_spawn.
      std::deque<asio::cancellation_signal> stops;
      for (int i = 0; i < kCalls; ++i) {
        auto strand = asio::make_strand(pool.io());
        auto& stop = stops.emplace_back();
        std::promise<void> spawned;
        if (held)
          asio::post(strand, [&stop, spawned = spawned.get_future().share()] {
            spawned.wait();
            stop.emit(asio::cancellation_type::terminal);
          });
        qorv_core::spawn(strand, invoker->invoke(std::string("Write a long story.")),
                         asio::bind_cancellation_slot(stop.slot(), [&tally](std::exception_ptr e, schema::LMOutput out) {
                           tally.add(e, e ? "" : out.text());
                         }));
        if (held)
          spawned.set_value();
        else
          stop.emit(asio::cancellation_type::terminal);
      }
    ASSERT_EQ(tally.all.get_future().wait_for(60s), std::future_status::ready);
    }
    EXPECT_EQ(tally.called, kCalls);
    EXPECT_EQ(tally.other, 0);
    if (held) {
      EXPECT_EQ(tally.cancelled, kCalls);
      EXPECT_TRUE(server.requests().empty());
    } else {
      EXPECT_EQ(tally.cancelled + tally.answered, kCalls);
    }
  }
}

// Otherwise the helper is co_spawn: a call stopped mid-way ends cancelled, one never stopped is
// answered, a cancellation after the end is dropped, and a Task<void> or a token without a slot
// completes as co_spawn's would.
TEST(SpawnStop, LaterCancellationsAndCallsNeverStopped) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
    Reply reply = openai_fake::chat_completions(story())(r);
    if (r.body.find("\"slow\"") != std::string::npos) reply.first_byte_delay = 5000ms;
    return reply;
  });
  auto invoker = chat_invoker(server);
  ThreadPool pool;
  Tally tally(3);
  asio::cancellation_signal mid_way, never, after;
  auto handler = [&tally](std::exception_ptr e, schema::LMOutput out) { tally.add(e, e ? "" : out.text()); };
  const auto started = std::chrono::steady_clock::now();
  qorv_core::spawn(pool.io(), invoker->invoke(std::string("slow")), asio::bind_cancellation_slot(mid_way.slot(), handler));
  std::promise<void> after_done;
  qorv_core::spawn(asio::make_strand(pool.io()), invoker->invoke(std::string("Hi")),
                   asio::bind_cancellation_slot(after.slot(), [&](std::exception_ptr e, schema::LMOutput out) {
                     handler(e, std::move(out));
                     after_done.set_value();
                   }));
  qorv_core::spawn(asio::make_strand(pool.io()), invoker->invoke(std::string("Hi")),
                   asio::bind_cancellation_slot(never.slot(), handler));
  ASSERT_EQ(after_done.get_future().wait_for(10s), std::future_status::ready);
  after.emit(asio::cancellation_type::terminal);
  while (server.requests().size() < 3 && std::chrono::steady_clock::now() - started < 10s)
    std::this_thread::sleep_for(10ms);
  mid_way.emit(asio::cancellation_type::terminal);
  ASSERT_EQ(tally.all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(tally.cancelled, 1);
  EXPECT_EQ(tally.answered, 2);

  std::atomic<int> steps = 0;
  auto step = [&steps]() -> qorv_core::Task<void> {
    ++steps;
    co_return;
  };
  asio::cancellation_signal unused;
  std::promise<std::exception_ptr> void_done;
  qorv_core::spawn(pool.io(), step(),
                   asio::bind_cancellation_slot(unused.slot(), [&](std::exception_ptr e) { void_done.set_value(e); }));
  EXPECT_EQ(void_done.get_future().get(), nullptr);
  qorv_core::spawn(pool.io(), step(), asio::use_future).get();
  EXPECT_EQ(qorv_core::spawn(pool.io(), invoker->invoke(std::string("Hi")), asio::use_future).get().text(),
            "Once upon a time");
  EXPECT_EQ(steps, 2);
}

}  // namespace
