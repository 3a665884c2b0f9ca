// Client-side CPU of the Chat Completions invoker through the public API (build, invoke, stream
// with an event emitter) against a local server in another process, beside the raw transport
// doing the same exchange in the same run; and the memory held per in-flight streaming
// invocation with 1,000 of them on one io_context thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "chat_bench.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

using namespace qorv_bench;

json::object request_params(bool stream) {
  return {{"model", "gpt-bench"},
          {"messages", json::array{{{"role", "system"}, {"content", json::array{{{"type", "text"}, {"text", "You are terse."}}}}},
                                   {{"role", "user"}, {"content", json::array{{{"type", "text"}, {"text", "Write about foxes."}}}}}}},
          {"stream", stream},
          {"temperature", 0.2}};
}

std::vector<schema::Message> input() {
  return {schema::Message::system("You are terse."), schema::Message::user("Write about foxes.")};
}

// An invoker with a persistent client on a shared keep-alive transport (as the raw baseline).
std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> make_invoker(std::shared_ptr<net::HttpClient> http,
                                                                  std::string model = "gpt-bench") {
  lm::OpenAIChatCompletionsOptions options{.model_name = std::move(model), .api_key = "sk-bench",
                                           .base_url = server().url("/v1")};
  options.base.default_hyperparameters = json::object{{"temperature", 0.2}};
  options.base.client_config =
      schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT, utils::Value::object(std::move(http)));
  return lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

std::shared_ptr<qorv_core::EventEmitter> counting_emitter(std::shared_ptr<std::size_t> count) {
  return std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
      [count](const qorv_core::Event&) -> qorv_core::Task<void> {
        ++*count;
        co_return;
      }});
}

// One exchange of each kind: raw transport bytes, or the invoker through its public API.
qorv_core::Task<void> raw_completion(net::HttpClient& http, const std::string& url) {
  net::HttpResponse response = co_await http.request(raw_request(url, request_params(false)));
  benchmark::DoNotOptimize(response.body.data());
}

qorv_core::Task<void> invoker_completion(lm::OpenAIChatCompletionsLMInvoker& invoker) {
  schema::LMOutput output = co_await invoker.invoke(input());
  if (output.text().size() != 1024) throw std::runtime_error("short answer");
}

qorv_core::Task<void> raw_stream(net::HttpClient& http, const std::string& url) {
  net::HttpStream stream = co_await http.stream(raw_request(url, request_params(true)));
  while (auto bytes = co_await stream.next_chunk()) benchmark::DoNotOptimize(bytes->data());
}

// Streams through an emitter that counts the events into `count`.
struct StreamingInvocation {
  std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> invoker = make_invoker(std::make_shared<net::HttpClient>());
  std::shared_ptr<std::size_t> count = std::make_shared<std::size_t>(0);
  std::shared_ptr<qorv_core::EventEmitter> emitter = counting_emitter(count);

  qorv_core::Task<void> operator()() {
    *count = 0;
    schema::LMOutput output = co_await invoker->invoke(input(), {.event_emitter = emitter});
    if (*count != kStreamChunks + 2) throw std::runtime_error("missing events");
  }
};

void BM_Raw_Completion(benchmark::State& state) {
  const std::string url = server().url("/v1/chat/completions");
  net::HttpClient http;
  run(state, [&] { return raw_completion(http, url); }, 1.0);
}

void BM_Invoker_Completion(benchmark::State& state) {
  auto invoker = make_invoker(std::make_shared<net::HttpClient>());
  run(state, [&] { return invoker_completion(*invoker); }, 1.0);
}

// The default lifecycle: a fresh client (and connection) per call.
void BM_Invoker_Completion_Ephemeral(benchmark::State& state) {
  auto invoker = lm::OpenAIChatCompletionsLMInvoker::create(
      {.model_name = "gpt-bench", .api_key = "sk-bench", .base_url = server().url("/v1")});
  run(state, [&] { return invoker_completion(*invoker); }, 1.0);
}

void BM_Raw_StreamChunks(benchmark::State& state) {
  const std::string url = server().url("/v1/chat/completions");
  net::HttpClient http;
  run(state, [&] { return raw_stream(http, url); }, kStreamChunks);
}

void BM_Invoker_StreamChunks(benchmark::State& state) {
  StreamingInvocation invocation;
  run(state, [&] { return invocation(); }, kStreamChunks);
}

// The invoker and the raw transport alternating within one benchmark: the ratio is robust to the
// machine's speed drifting between benchmarks.
void BM_Paired_Completion(benchmark::State& state) {
  const std::string url = server().url("/v1/chat/completions");
  net::HttpClient http;
  auto invoker = make_invoker(std::make_shared<net::HttpClient>());
  run_pair(state, [&] { return raw_completion(http, url); }, [&] { return invoker_completion(*invoker); }, 1.0);
}

void BM_Paired_StreamChunks(benchmark::State& state) {
  const std::string url = server().url("/v1/chat/completions");
  net::HttpClient http;
  StreamingInvocation invocation;
  run_pair(state, [&] { return raw_stream(http, url); }, [&] { return invocation(); }, kStreamChunks);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 1,000 streaming invocations in flight at once on one thread; the server pauses each stream
// halfway, so all of them hold their state together. Reports the peak growth per invocation of the
// resident set and of the heap in use, the larger over the iterations (the first one also pays for
// growing the heap; later ones reuse it).
void BM_Invoker_ConcurrentStreamsMemory(benchmark::State& state) {
  constexpr int kConcurrent = 1000;
  auto http = std::make_shared<net::HttpClient>(net::HttpClientOptions{.max_idle_connections = kConcurrent});
  auto invoker = make_invoker(http, "slow");
  auto count = std::make_shared<std::size_t>(0);
  auto emitter = counting_emitter(count);
  double resident_per_invocation = 0.0, heap_per_invocation = 0.0;
  for (auto _ : state) {
    boost::asio::io_context io;
    const std::size_t before = resident_bytes();
    const std::size_t heap_before = mallinfo2().uordblks;
    std::size_t peak = before, heap_peak = heap_before;
    int finished = 0;
    for (int i = 0; i < kConcurrent; ++i) {
      boost::asio::co_spawn(io, invoker->invoke(input(), {.event_emitter = emitter}),
                            [&finished](std::exception_ptr e, schema::LMOutput) {
                              if (e) std::rethrow_exception(e);
                              ++finished;
                            });
    }
    boost::asio::co_spawn(
        io,
        [&]() -> qorv_core::Task<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          while (finished < kConcurrent) {
            peak = std::max(peak, resident_bytes());
            heap_peak = std::max(heap_peak, mallinfo2().uordblks);
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
        },
        boost::asio::detached);
    io.run();
    resident_per_invocation = std::max(resident_per_invocation, static_cast<double>(peak - before) / kConcurrent);
    heap_per_invocation = std::max(heap_per_invocation, static_cast<double>(heap_peak - heap_before) / kConcurrent);
  }
  state.counters["peak_kib_per_invocation"] = benchmark::Counter(resident_per_invocation / 1024.0);
  state.counters["heap_kib_per_invocation"] = benchmark::Counter(heap_per_invocation / 1024.0);
}

BENCHMARK(BM_Raw_Completion)->MeasureProcessCPUTime();
BENCHMARK(BM_Invoker_Completion)->MeasureProcessCPUTime();
BENCHMARK(BM_Invoker_Completion_Ephemeral)->MeasureProcessCPUTime();
BENCHMARK(BM_Raw_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_Invoker_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_Paired_Completion)->MeasureProcessCPUTime();
BENCHMARK(BM_Paired_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_Invoker_ConcurrentStreamsMemory)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
