// Client-side CPU of the OpenAI client against a local server in another process, beside the
// raw transport doing the same exchange: one non-streamed call with a 1 KB answer, and a
// 500-chunk stream (reported per chunk).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../src/provider_clients/openai/client.hpp"
#include "qorv_core/net/sse.hpp"

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
namespace oa = qorv_zavodizod::provider_clients::openai;

constexpr int kStreamChunks = 500;

std::string completion_reply() {
  std::string answer;
  while (answer.size() < 1024) answer += "The quick brown fox jumps over the lazy dog. ";
  answer.resize(1024);
  json::object reply{{"id", "chatcmpl-bench"},
                     {"object", "chat.completion"},
                     {"created", 1700000000},
                     {"model", "gpt-bench"},
                     {"choices", json::array{{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", answer}, {"refusal", nullptr}}},
                                              {"logprobs", nullptr},
                                              {"finish_reason", "stop"}}}},
                     {"usage", {{"prompt_tokens", 25}, {"completion_tokens", 230}, {"total_tokens", 255},
                                {"prompt_tokens_details", {{"cached_tokens", 0}}},
                                {"completion_tokens_details", {{"reasoning_tokens", 0}}}}}};
  return json::serialize(reply);
}

std::string stream_reply() {
  std::string body;
  for (int i = 0; i < kStreamChunks; ++i) {
    json::object chunk{{"id", "chatcmpl-bench"},
                       {"object", "chat.completion.chunk"},
                       {"created", 1700000000},
                       {"model", "gpt-bench"},
                       {"choices", json::array{{{"index", 0},
                                                {"delta", {{"content", "token" + std::to_string(i) + " "}}},
                                                {"logprobs", nullptr},
                                                {"finish_reason", nullptr}}}}};
    body += "data: " + json::serialize(chunk) + "\n\n";
  }
  body += "data: [DONE]\n\n";
  return body;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Keep-alive HTTP/1.1 server, one connection at a time: streamed requests get the event stream
// in chunks of a few frames, others the JSON completion.
[[noreturn]] void serve(int listener) {
  const std::string json_body = completion_reply();
  const std::string json_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(json_body.size()) + "\r\n\r\n" + json_body;
  std::string sse_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string events = stream_reply();
  for (std::size_t at = 0; at < events.size();) {
    std::size_t n = std::min<std::size_t>(1024, events.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    sse_reply += size + events.substr(at, n) + "\r\n";
    at += n;
  }
  sse_reply += "0\r\n\r\n";
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string in;
    char buf[16384];
    for (;;) {
      std::size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        std::size_t cl = in.find("Content-Length: ");
        if (cl == std::string::npos) cl = in.find("content-length: ");
        if (cl != std::string::npos && cl < head_end) length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        if (in.size() >= head_end + 4 + length) {
          std::string body = in.substr(head_end + 4, length);
          in.erase(0, head_end + 4 + length);
          bool stream = body.find("\"stream\":true") != std::string::npos;
          if (!write_all(fd, stream ? sse_reply : json_reply)) break;
          continue;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
}

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;

  ServerProcess() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    pid = ::fork();
    if (pid == 0) serve(listener);
    ::close(listener);
  }
  ~ServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

ServerProcess& server() {
  static ServerProcess s;
  return s;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

json::object request_params(bool stream) {
  return {{"model", "gpt-bench"},
          {"messages", json::array{{{"role", "system"}, {"content", "You are terse."}},
                                   {{"role", "user"}, {"content", "Write about foxes."}}}},
          {"stream", stream},
          {"temperature", 0.2}};
}

// Runs `make()` once per iteration on one io_context; reports CPU microseconds per unit.
template <class Make>
void run(benchmark::State& state, Make make, double units_per_iteration) {
  boost::asio::io_context io;
  double cpu = 0.0;
  for (auto _ : state) {
    const double start = process_cpu_seconds();
    boost::asio::co_spawn(io, make(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
    cpu += process_cpu_seconds() - start;
  }
  state.counters["cpu_us_per_unit"] =
      benchmark::Counter(cpu * 1e6 / (static_cast<double>(state.iterations()) * units_per_iteration));
}

void BM_Raw_Completion(benchmark::State& state) {
  const std::string url = server().url("/v1/chat/completions");
  net::HttpClient http;
  run(
      state,
      [&]() -> qorv_core::Task<void> {
        net::HttpRequest r{.method = "POST", .url = url, .body = json::serialize(request_params(false))};
        r.headers.add("Content-Type", "application/json");
        r.headers.add("Authorization", "Bearer sk-bench");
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
        net::HttpRequest r{.method = "POST", .url = url, .body = json::serialize(request_params(true))};
        r.headers.add("Content-Type", "application/json");
        r.headers.add("Authorization", "Bearer sk-bench");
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
        net::HttpRequest r{.method = "POST", .url = url, .body = json::serialize(request_params(true))};
        r.headers.add("Content-Type", "application/json");
        r.headers.add("Authorization", "Bearer sk-bench");
        net::SseReader reader(co_await http.stream(std::move(r)));
        while (auto event = co_await reader.next()) {
          if (event->data == "[DONE]") break;
          json::value v = json::parse(event->data);
          benchmark::DoNotOptimize(&v);
        }
      },
      kStreamChunks);
}

void BM_Client_StreamChunks(benchmark::State& state) {
  oa::OpenAIClient client({.api_key = "sk-bench", .base_url = server().url("/v1")});
  run(
      state,
      [&]() -> qorv_core::Task<void> {
        oa::EventStream stream = co_await client.stream_chat_completion(request_params(true));
        std::size_t n = 0;
        while (auto chunk = co_await stream.next()) {
          benchmark::DoNotOptimize(&*chunk);
          ++n;
        }
        if (n != kStreamChunks) throw std::runtime_error("short stream");
      },
      kStreamChunks);
}

void BM_Client_StreamChunksBorrowed(benchmark::State& state) {
  oa::OpenAIClient client({.api_key = "sk-bench", .base_url = server().url("/v1")});
  run(
      state,
      [&]() -> qorv_core::Task<void> {
        oa::EventStream stream = co_await client.stream_chat_completion(request_params(true));
        std::size_t n = 0;
        while (const json::value* chunk = co_await stream.next_borrowed()) {
          benchmark::DoNotOptimize(chunk);
          ++n;
        }
        if (n != kStreamChunks) throw std::runtime_error("short stream");
      },
      kStreamChunks);
}

BENCHMARK(BM_Raw_Completion)->MeasureProcessCPUTime();
BENCHMARK(BM_Client_Completion)->MeasureProcessCPUTime();
BENCHMARK(BM_Raw_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_CoreSse_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_Client_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_Client_StreamChunksBorrowed)->MeasureProcessCPUTime();

}  // namespace
