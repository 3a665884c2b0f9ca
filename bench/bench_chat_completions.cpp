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

#include "qorv_core/event.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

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

std::string chunked(const std::string& events, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < events.size();) {
    std::size_t n = std::min(piece, events.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + events.substr(at, n) + "\r\n";
    at += n;
  }
  return out;
}

// Keep-alive HTTP/1.1 server, a thread per connection: streamed requests get the event stream in
// chunks of a few frames (with a pause halfway when the request's model is "slow"), others the
// JSON completion.
void serve_connection(int fd) {
  static const std::string json_body = completion_reply();
  static const std::string json_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(json_body.size()) + "\r\n\r\n" + json_body;
  static const std::string sse_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  static const std::string events = stream_reply();
  static const std::string first_half = chunked(events.substr(0, events.size() / 2), 1024);
  static const std::string second_half = chunked(events.substr(events.size() / 2), 1024) + "0\r\n\r\n";
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
        const bool stream = body.find("\"stream\":true") != std::string::npos;
        const bool slow = body.find("\"model\":\"slow\"") != std::string::npos;
        bool ok;
        if (!stream) {
          ok = write_all(fd, json_reply);
        } else if (!slow) {
          ok = write_all(fd, sse_head + first_half + second_half);
        } else {
          ok = write_all(fd, sse_head + first_half);
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          ok = ok && write_all(fd, second_half);
        }
        if (!ok) break;
        continue;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

[[noreturn]] void serve(int listener) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve_connection, fd).detach();
  }
}

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;

  ServerProcess() {
    // Room for a thousand connections on each side.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0)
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
          {"messages", json::array{{{"role", "system"}, {"content", json::array{{{"type", "text"}, {"text", "You are terse."}}}}},
                                   {{"role", "user"}, {"content", json::array{{{"type", "text"}, {"text", "Write about foxes."}}}}}}},
          {"stream", stream},
          {"temperature", 0.2}};
}

std::vector<schema::Message> input() {
  return {schema::Message::system("You are terse."), schema::Message::user("Write about foxes.")};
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

void BM_Invoker_Completion(benchmark::State& state) {
  auto invoker = make_invoker(std::make_shared<net::HttpClient>());
  run(
      state,
      [&]() -> qorv_core::Task<void> {
        schema::LMOutput output = co_await invoker->invoke(input());
        if (output.text().size() != 1024) throw std::runtime_error("short answer");
      },
      1.0);
}

// The default lifecycle: a fresh client (and connection) per call.
void BM_Invoker_Completion_Ephemeral(benchmark::State& state) {
  auto invoker = lm::OpenAIChatCompletionsLMInvoker::create(
      {.model_name = "gpt-bench", .api_key = "sk-bench", .base_url = server().url("/v1")});
  run(
      state,
      [&]() -> qorv_core::Task<void> {
        schema::LMOutput output = co_await invoker->invoke(input());
        benchmark::DoNotOptimize(&output);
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

void BM_Invoker_StreamChunks(benchmark::State& state) {
  auto invoker = make_invoker(std::make_shared<net::HttpClient>());
  auto count = std::make_shared<std::size_t>(0);
  auto emitter = counting_emitter(count);
  run(
      state,
      [&]() -> qorv_core::Task<void> {
        *count = 0;
        schema::LMOutput output = co_await invoker->invoke(input(), {.event_emitter = emitter});
        if (*count != kStreamChunks + 2) throw std::runtime_error("missing events");
      },
      kStreamChunks);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 1,000 streaming invocations in flight at once on one thread; the server pauses each stream
// halfway, so all of them hold their state together. Reports the peak resident growth per invocation.
void BM_Invoker_ConcurrentStreamsMemory(benchmark::State& state) {
  constexpr int kConcurrent = 1000;
  auto http = std::make_shared<net::HttpClient>(net::HttpClientOptions{.max_idle_connections = kConcurrent});
  auto invoker = make_invoker(http, "slow");
  auto count = std::make_shared<std::size_t>(0);
  auto emitter = counting_emitter(count);
  double per_invocation = 0.0;
  for (auto _ : state) {
    boost::asio::io_context io;
    const std::size_t before = resident_bytes();
    std::size_t peak = before;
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
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
        },
        boost::asio::detached);
    io.run();
    per_invocation = static_cast<double>(peak - before) / kConcurrent;
  }
  state.counters["peak_kib_per_invocation"] = benchmark::Counter(per_invocation / 1024.0);
}

BENCHMARK(BM_Raw_Completion)->MeasureProcessCPUTime();
BENCHMARK(BM_Invoker_Completion)->MeasureProcessCPUTime();
BENCHMARK(BM_Invoker_Completion_Ephemeral)->MeasureProcessCPUTime();
BENCHMARK(BM_Raw_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_Invoker_StreamChunks)->MeasureProcessCPUTime();
BENCHMARK(BM_Invoker_ConcurrentStreamsMemory)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
