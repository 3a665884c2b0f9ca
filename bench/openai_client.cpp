// Client-side CPU of the OpenAI client against a local server in another process, beside the
// raw transport doing the same exchange: one non-streamed call with a 1 KB answer, and a
// 500-chunk stream (reported per chunk). Also the event-stream scanner alone on one long line
// fed in small reads, whose cost per byte must not grow with the line.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../src/provider_clients/openai/client.hpp"
#include "chat_bench.hpp"
#include "qorv_core/net/sse.hpp"

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
namespace oa = qorv_zavodizod::provider_clients::openai;

using namespace qorv_bench;

json::object request_params(bool stream) {
  return {{"model", "gpt-bench"},
          {"messages", json::array{{{"role", "system"}, {"content", "You are terse."}},
                                   {{"role", "user"}, {"content", "Write about foxes."}}}},
          {"stream", stream},
          {"temperature", 0.2}};
}

void BM_Raw_Completion(benchmark::State& state) {
  const std::string url = server().url("/v1/chat/completions");
  net::HttpClient http;
  run(
      state,
      [&]() -> qorv_core::Task<void> {
        net::HttpRequest r = raw_request(url, request_params(false));
        net::HttpResponse response = co_await http.request(std::move(r));
        benchmark::DoNotOptimize(response.body.data());
      },
      1.0);
}

void BM_Client_Completion(benchmark::State& state) {
  oa::OpenAIClient client({.api_key = "sk-bench", .base_url = server().url("/v1")});
  run(
      state,
      [&]() -> qorv_core::Task<void> {
        json::value reply = co_await client.create_chat_completion(request_params(false));
        benchmark::DoNotOptimize(&reply);
      },
      1.0);
}

void BM_Raw_StreamChunks(benchmark::State& state) {
  const std::string url = server().url("/v1/chat/completions");
  net::HttpClient http;
  run(
      state,
      [&]() -> qorv_core::Task<void> {
        net::HttpRequest r = raw_request(url, request_params(true));
        net::HttpStream stream = co_await http.stream(std::move(r));
        while (auto bytes = co_await stream.next_chunk()) benchmark::DoNotOptimize(bytes->data());
      },
      kStreamChunks);
}

// The transport's own event-stream reader with a plain parse per frame, for comparison.
void BM_CoreSse_StreamChunks(benchmark::State& state) {
  const std::string url = server().url("/v1/chat/completions");
  net::HttpClient http;
  run(
      state,
      [&]() -> qorv_core::Task<void> {
        net::HttpRequest r = raw_request(url, request_params(true));
        net::SseReader reader(co_await http.stream(std::move(r)));
        while (auto event = co_await reader.next()) {
          if (event->data == "[DONE]") break;
          json::value v = json::parse(event->data);
          benchmark::DoNotOptimize(&v);
        }
      },
      kStreamChunks);
}

// Reads a whole stream through the client, frames owned (next) or borrowed (next_borrowed).
qorv_core::Task<void> client_stream(oa::OpenAIClient& client, bool borrowed) {
  oa::EventStream stream = co_await client.stream_chat_completion(request_params(true));
  std::size_t n = 0;
  for (;; ++n) {
    if (borrowed) {
      const json::value* chunk = co_await stream.next_borrowed();
      if (chunk == nullptr) break;
      benchmark::DoNotOptimize(chunk);
    } else {
      auto chunk = co_await stream.next();
      if (!chunk) break;
      benchmark::DoNotOptimize(&*chunk);
    }
  }
  if (n != kStreamChunks) throw std::runtime_error("short stream");
}

void BM_Client_StreamChunks(benchmark::State& state) {
  oa::OpenAIClient client({.api_key = "sk-bench", .base_url = server().url("/v1")});
  run(state, [&] { return client_stream(client, false); }, kStreamChunks);
}

void BM_Client_StreamChunksBorrowed(benchmark::State& state) {
  oa::OpenAIClient client({.api_key = "sk-bench", .base_url = server().url("/v1")});
  run(state, [&] { return client_stream(client, true); }, kStreamChunks);
}

// One data line of range(0) bytes arriving in 4 KiB reads, then its blank line.
void BM_CoreSse_LongLine(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string piece(4096, 'x');
  for (auto _ : state) {
    net::SseParser parser;
    std::vector<net::SseEvent> events;
    parser.feed("data: ", events);
    for (std::size_t fed = 0; fed < size; fed += piece.size()) parser.feed(piece, events);
    parser.feed("\n\n", events);
    if (events.size() != 1) throw std::runtime_error("no event");
    benchmark::DoNotOptimize(events.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Raw_Completion)->MeasureProcessCPUTime();
BENCHMARK(BM_Client_Completion)->MeasureProcessCPUTime();
BENCHMARK(BM_Raw_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_CoreSse_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_Client_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_Client_StreamChunksBorrowed)->MeasureProcessCPUTime();
BENCHMARK(BM_CoreSse_LongLine)->Arg(256 << 10)->Arg(1 << 20)->Arg(3 << 20);

}  // namespace
