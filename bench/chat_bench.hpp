// Provider-neutral parts of the invoker benchmarks: a stand-in server run in a forked process (so
// that its CPU is not counted) answering with a provider's reply bytes, a CPU-per-unit runner, a
// paired runner, and the standard set of benchmarks of one provider (raw transport, floor and
// invoker, per call and per streamed chunk, and memory per in-flight stream). The floor of a stream
// is the raw exchange plus a bare parse of each frame that pulls out its text delta. The Chat Completions bytes and
// server are defined at the end; bench/openai_client.cpp uses them too.
//
// A provider adds its benchmarks with its reply bytes and its invoker:
//
//   qorv_bench::ServerProcess& messages_server() {
//     static qorv_bench::ServerProcess s({.completion = messages_reply(), .stream = messages_events()});
//     return s;
//   }
//   const bool registered = qorv_bench::register_provider_benchmarks(
//       {.prefix = "Messages_", .server = &messages_server, .raw_request = ..., .make_invoker = ..., ...});
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#ifdef QORV_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include "qorv_core/event.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"

namespace qorv_bench {

namespace json = boost::json;

inline bool write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string chunked(const std::string& events, std::size_t piece) {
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

// What a provider's stand-in server answers: a plain reply, or the whole event-stream body sent
// in chunks of 1 KiB (paused 1.5 s halfway when the request asks for the slow stream).
struct StandInReplies {
  using RequestTest = std::function<bool(std::string_view head, std::string_view body)>;

  std::string completion;
  std::string completion_type = "application/json";
  // The status line's code and reason of the plain reply.
  std::string completion_status = "200 OK";
  // Header lines ("Name: value\r\n") added to the plain reply, e.g. its Content-Encoding.
  std::string completion_headers;
  std::string stream;
  std::string stream_type = "text/event-stream";
  // Whether a request (head and body) asks for the stream, and for the paused stream.
  RequestTest is_stream = [](std::string_view, std::string_view body) {
    return body.find("\"stream\":true") != std::string_view::npos;
  };
  RequestTest is_slow = [](std::string_view, std::string_view body) {
    return body.find("\"model\":\"slow\"") != std::string_view::npos;
  };
};

// The reply bytes as they go out.
struct PreparedReplies {
  explicit PreparedReplies(const StandInReplies& replies)
      : replies(replies),
        json_reply("HTTP/1.1 " + replies.completion_status + "\r\nContent-Type: " + replies.completion_type + "\r\n" +
                   replies.completion_headers + "Content-Length: " + std::to_string(replies.completion.size()) + "\r\n\r\n" +
                   replies.completion),
        sse_head("HTTP/1.1 200 OK\r\nContent-Type: " + replies.stream_type +
                 "\r\nTransfer-Encoding: chunked\r\n\r\n"),
        first_half(chunked(replies.stream.substr(0, replies.stream.size() / 2), 1024)),
        second_half(chunked(replies.stream.substr(replies.stream.size() / 2), 1024) + "0\r\n\r\n"),
        whole(sse_head + first_half + second_half) {}

  const StandInReplies replies;
  std::string json_reply, sse_head, first_half, second_half, whole;
};

// Keep-alive HTTP/1.1, a thread per connection.
inline void serve_connection(int fd, const PreparedReplies& out) {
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
        const std::string_view head(in.data(), head_end);
        const std::string_view body(in.data() + head_end + 4, length);
        const bool stream = out.replies.is_stream(head, body);
        const bool slow = stream && out.replies.is_slow(head, body);
        in.erase(0, head_end + 4 + length);
        bool ok;
        if (!stream) {
          ok = write_all(fd, out.json_reply);
        } else if (!slow) {
          ok = write_all(fd, out.whole);
        } else {
          ok = write_all(fd, out.sse_head + out.first_half);
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          ok = ok && write_all(fd, out.second_half);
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

[[noreturn]] inline void serve(int listener, const StandInReplies& replies) {
  static const PreparedReplies out(replies);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve_connection, fd, std::cref(out)).detach();
  }
}

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;

  explicit ServerProcess(const StandInReplies& replies) {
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
    if (pid == 0) serve(listener, replies);
    ::close(listener);
  }
  ~ServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

inline double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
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

// Runs one task to its end on `io`; the process CPU seconds it took.
template <class Task>
double run_once(boost::asio::io_context& io, Task task) {
  const double start = process_cpu_seconds();
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  return process_cpu_seconds() - start;
}

// Runs `baseline()` and `subject()` alternately, one each per iteration on one io_context, so that
// both see the same machine; reports CPU microseconds per unit of each and their ratio.
template <class MakeBaseline, class MakeSubject>
void run_pair(benchmark::State& state, MakeBaseline baseline, MakeSubject subject, double units_per_iteration) {
  boost::asio::io_context io;
  double cpu[2] = {0.0, 0.0};
  auto once = [&io](auto task, double& total) { total += run_once(io, std::move(task)); };
  for (auto _ : state) {
    once(baseline(), cpu[0]);
    once(subject(), cpu[1]);
  }
  const double units = static_cast<double>(state.iterations()) * units_per_iteration;
  state.counters["raw_cpu_us_per_unit"] = benchmark::Counter(cpu[0] * 1e6 / units);
  state.counters["cpu_us_per_unit"] = benchmark::Counter(cpu[1] * 1e6 / units);
  state.counters["times_raw"] = benchmark::Counter(cpu[1] / cpu[0]);
}

// As run_pair, with the floors as further tasks in each iteration: `floor` (Boost.JSON) and, when
// given, `fast_floor` (simdjson). Adds their CPU per unit and the subject's ratio to the fastest
// floor ("times_floor") and to the Boost.JSON one ("times_boost_floor").
template <class MakeBaseline, class MakeFloor, class MakeFastFloor, class MakeSubject>
void run_with_floors(benchmark::State& state, MakeBaseline baseline, MakeFloor floor, MakeFastFloor fast_floor,
                     MakeSubject subject, double units_per_iteration) {
  boost::asio::io_context io;
  double cpu[4] = {0.0, 0.0, 0.0, 0.0};
  auto once = [&io](auto task, double& total) { total += run_once(io, std::move(task)); };
  for (auto _ : state) {
    once(baseline(), cpu[0]);
    once(floor(), cpu[1]);
    if (auto task = fast_floor()) once(std::move(*task), cpu[3]);
    once(subject(), cpu[2]);
  }
  const double units = static_cast<double>(state.iterations()) * units_per_iteration;
  const double fastest = cpu[3] > 0.0 ? std::min(cpu[1], cpu[3]) : cpu[1];
  state.counters["raw_cpu_us_per_unit"] = benchmark::Counter(cpu[0] * 1e6 / units);
  state.counters["floor_cpu_us_per_unit"] = benchmark::Counter(cpu[1] * 1e6 / units);
  if (cpu[3] > 0.0) state.counters["simdjson_floor_cpu_us_per_unit"] = benchmark::Counter(cpu[3] * 1e6 / units);
  state.counters["cpu_us_per_unit"] = benchmark::Counter(cpu[2] * 1e6 / units);
  state.counters["times_raw"] = benchmark::Counter(cpu[2] / cpu[0]);
  state.counters["times_floor"] = benchmark::Counter(cpu[2] / fastest);
  state.counters["times_boost_floor"] = benchmark::Counter(cpu[2] / cpu[1]);
}

// The raw-transport request of a JSON API: the same exchange, bytes only.
inline qorv_core::net::HttpRequest json_request(const std::string& url, const json::object& params,
                                                qorv_core::net::Headers headers) {
  qorv_core::net::HttpRequest r{.method = "POST", .url = url, .body = json::serialize(params)};
  r.headers.add("Content-Type", "application/json");
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

// ---- the floor of a stream

// Splits a streamed body, fed in pieces of any size, into frame payloads.
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  virtual void feed(std::string_view bytes) = 0;
  // The next complete frame's payload (valid until the next call), none until more bytes arrive.
  virtual std::optional<std::string_view> next() = 0;
};

// Server-sent events: the "data:" line of each event (one a frame), "[DONE]" skipped.
class SseFrameReader final : public FrameReader {
 public:
  void feed(std::string_view bytes) override {
    if (at_ > 0) {
      buffer_.erase(0, at_);
      at_ = 0;
    }
    buffer_.append(bytes);
  }
  std::optional<std::string_view> next() override {
    std::optional<std::string_view> data;
    for (;;) {
      const std::size_t end = buffer_.find('\n', at_);
      if (end == std::string::npos) return std::nullopt;
      std::string_view line(buffer_.data() + at_, end - at_);
      at_ = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (data && *data != "[DONE]") return data;
        data.reset();
      } else if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        data = line;
      }
    }
  }

 private:
  std::string buffer_;
  std::size_t at_ = 0;
};

// Boost.JSON's parser kept across frames, each frame's DOM in a buffer reused. The text at
// `pointer` in a frame, empty when absent or not a string.
class FrameParser {
 public:
  std::string_view delta(std::string_view payload, std::string_view pointer) {
    memory_.release();
    parser_.reset(&memory_);
    parser_.write(payload);
    // Moved out on the same memory (assigning to a value of other storage would copy); the text
    // stays in memory_ until the next frame.
    const json::value frame = parser_.release();
    boost::system::error_code ec;
    const json::value* text = frame.find_pointer(pointer, ec);
    const json::string* s = text ? text->if_string() : nullptr;
    return s ? std::string_view(*s) : std::string_view();
  }

 private:
  unsigned char buffer_[8192];
  json::monotonic_resource memory_{buffer_, sizeof buffer_};
  json::parser parser_;
};

#ifdef QORV_BENCH_SIMDJSON
// simdjson's on-demand parser kept across frames; each payload is copied into a padded buffer.
class SimdjsonFrameParser {
 public:
  std::string_view delta(std::string_view payload, std::string_view pointer) {
    padded_.assign(payload);
    padded_.resize(payload.size() + simdjson::SIMDJSON_PADDING);
    simdjson::ondemand::document frame;
    std::string_view text;
    if (parser_.iterate(padded_.data(), payload.size(), padded_.size()).get(frame) ||
        frame.at_pointer(pointer).get_string().get(text))
      return {};
    return text;
  }

 private:
  simdjson::ondemand::parser parser_;
  std::string padded_;
};
#endif

// ---- the standard benchmarks of one provider

// One provider's benchmarks. Names are "BM_<prefix>Raw_Completion", "BM_<prefix>Invoker_StreamChunks", ...
struct ProviderBench {
  std::string prefix;
  // Starts the provider's stand-in server (made on first use, then kept).
  std::function<void()> server;
  // The raw exchange of the same bytes: the request of a plain or streamed call.
  std::function<qorv_core::net::HttpRequest(bool stream)> raw_request;
  // An invoker against the server whose client is kept and sends over `http` (as the raw baseline
  // does); "slow" as the model asks for the paused stream.
  std::function<std::shared_ptr<qorv_zavodizod::lm_invoker::BaseLMInvoker>(
      std::shared_ptr<qorv_core::net::HttpClient> http, std::string model)>
      make_invoker;
  // An invoker in the default lifecycle (a client per call); none skips that benchmark.
  std::function<std::shared_ptr<qorv_zavodizod::lm_invoker::BaseLMInvoker>()> make_ephemeral_invoker;
  // The standard question; every stand-in answers it with 1,024 characters of text.
  std::vector<qorv_zavodizod::schema::Message> input = {qorv_zavodizod::schema::Message::system("You are terse."),
                                                        qorv_zavodizod::schema::Message::user("Write about foxes.")};
  // Throws when a plain call's output is not the server's answer.
  std::function<void(const qorv_zavodizod::schema::LMOutput&)> check_completion =
      [](const qorv_zavodizod::schema::LMOutput& output) {
        if (output.text().size() != 1024) throw std::runtime_error("short answer");
      };
  int stream_chunks = 0;  // units of the per-chunk benchmarks
  // The floor: how a streamed body splits into frames, and the JSON pointer of a frame's text
  // delta (absent from frames with none; the stand-in's stream has one a chunk).
  std::function<std::unique_ptr<FrameReader>()> make_frame_reader = [] { return std::make_unique<SseFrameReader>(); };
  std::string delta_pointer;
  // A road whose exchange is not HTTP (gRPC) gives its raw call (plain or streamed) and its floor
  // (the streamed call with each chunk's delta read) in place of raw_request and the frame parse.
  std::function<qorv_core::Task<void>(bool stream)> raw_call;
  std::function<qorv_core::Task<void>()> floor_call;
  // Events one streamed call emits: start, one per chunk, end.
  std::size_t stream_events() const { return static_cast<std::size_t>(stream_chunks) + 2; }
};

namespace detail {

using Invoker = qorv_zavodizod::lm_invoker::BaseLMInvoker;

inline std::shared_ptr<qorv_core::EventEmitter> counting_emitter(std::shared_ptr<std::size_t> count) {
  return std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
      [count](const qorv_core::Event&) -> qorv_core::Task<void> {
        ++*count;
        co_return;
      }});
}

inline qorv_core::Task<void> raw_completion(qorv_core::net::HttpClient& http, qorv_core::net::HttpRequest request) {
  qorv_core::net::HttpResponse response = co_await http.request(std::move(request));
  benchmark::DoNotOptimize(response.body.data());
}

inline qorv_core::Task<void> raw_stream(qorv_core::net::HttpClient& http, qorv_core::net::HttpRequest request) {
  qorv_core::net::HttpStream stream = co_await http.stream(std::move(request));
  while (auto bytes = co_await stream.next_chunk()) benchmark::DoNotOptimize(bytes->data());
}

// The raw stream plus a bare parse of each frame; throws unless every chunk's delta was found.
template <class Parser>
qorv_core::Task<void> floor_stream(qorv_core::net::HttpClient& http, const ProviderBench& bench, Parser& parser) {
  qorv_core::net::HttpStream stream = co_await http.stream(bench.raw_request(true));
  std::unique_ptr<FrameReader> frames = bench.make_frame_reader();
  int deltas = 0;
  while (auto bytes = co_await stream.next_chunk()) {
    frames->feed(*bytes);
    while (auto payload = frames->next()) {
      const std::string_view text = parser.delta(*payload, bench.delta_pointer);
      benchmark::DoNotOptimize(text.data());
      if (!text.empty()) ++deltas;
    }
  }
  if (deltas != bench.stream_chunks) throw std::runtime_error("floor: missing deltas");
}

inline qorv_core::Task<void> raw_exchange(qorv_core::net::HttpClient& http, const ProviderBench& bench, bool stream) {
  if (bench.raw_call) return bench.raw_call(stream);
  return stream ? raw_stream(http, bench.raw_request(true)) : raw_completion(http, bench.raw_request(false));
}

inline qorv_core::Task<void> floor_exchange(qorv_core::net::HttpClient& http, const ProviderBench& bench,
                                            FrameParser& parser) {
  return bench.floor_call ? bench.floor_call() : floor_stream(http, bench, parser);
}

inline qorv_core::Task<void> invoker_completion(Invoker& invoker, const ProviderBench& bench) {
  qorv_zavodizod::schema::LMOutput output = co_await invoker.invoke(bench.input);
  bench.check_completion(output);
}

// Streams through an emitter that counts the events.
struct StreamingInvocation {
  const ProviderBench& bench;
  std::shared_ptr<Invoker> invoker = bench.make_invoker(std::make_shared<qorv_core::net::HttpClient>(), "");
  std::shared_ptr<std::size_t> count = std::make_shared<std::size_t>(0);
  std::shared_ptr<qorv_core::EventEmitter> emitter = counting_emitter(count);

  qorv_core::Task<void> operator()() {
    *count = 0;
    qorv_zavodizod::schema::LMOutput output = co_await invoker->invoke(bench.input, {.event_emitter = emitter});
    if (*count != bench.stream_events()) throw std::runtime_error("missing events");
  }
};

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 1,000 streaming invocations in flight at once on one thread; the server pauses each stream
// halfway, so all of them hold their state together. Reports the peak growth per invocation of the
// resident set and of the heap in use, the larger over the iterations (the first one also pays for
// growing the heap; later ones reuse it).
inline void concurrent_streams_memory(benchmark::State& state, const ProviderBench& bench) {
  constexpr int kConcurrent = 1000;
  auto http = std::make_shared<qorv_core::net::HttpClient>(
      qorv_core::net::HttpClientOptions{.max_idle_connections = kConcurrent});
  auto invoker = bench.make_invoker(http, "slow");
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
      boost::asio::co_spawn(io, invoker->invoke(bench.input, {.event_emitter = emitter}),
                            [&finished](std::exception_ptr e, qorv_zavodizod::schema::LMOutput) {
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

}  // namespace detail

// Registers the provider's benchmarks (call it from a static initialiser): raw and invoker per call
// and per chunk, the floor per chunk (with simdjson too when built with it), the ephemeral lifecycle, the paired runs (the streamed one
// with the floors) and the memory of concurrent streams.
inline bool register_provider_benchmarks(ProviderBench provider) {
  auto bench = std::make_shared<const ProviderBench>(std::move(provider));
  // QORV_BENCH_ITERATIONS=N runs every CPU benchmark exactly N times: two such runs under callgrind
  // (or an allocation counter) differ by the cost of the iterations between them alone.
  const char* fixed = std::getenv("QORV_BENCH_ITERATIONS");
  const benchmark::IterationCount iterations = fixed ? std::strtoll(fixed, nullptr, 10) : 0;
  auto timed = [iterations](benchmark::internal::Benchmark* b) {
    b->MeasureProcessCPUTime();
    if (iterations > 0) b->Iterations(iterations);
  };
  const std::string p = "BM_" + bench->prefix;
  const double chunks = bench->stream_chunks;
  using qorv_core::net::HttpClient;
  timed(benchmark::RegisterBenchmark((p + "Raw_Completion").c_str(), [bench](benchmark::State& state) {
    bench->server();
    HttpClient http;
    run(state, [&] { return detail::raw_exchange(http, *bench, false); }, 1.0);
  }));
  timed(benchmark::RegisterBenchmark((p + "Invoker_Completion").c_str(), [bench](benchmark::State& state) {
    auto invoker = bench->make_invoker(std::make_shared<HttpClient>(), "");
    run(state, [&] { return detail::invoker_completion(*invoker, *bench); }, 1.0);
  }));
  if (bench->make_ephemeral_invoker)
    // The default lifecycle: a fresh client (and connection) per call.
    timed(benchmark::RegisterBenchmark((p + "Invoker_Completion_Ephemeral").c_str(), [bench](benchmark::State& state) {
      auto invoker = bench->make_ephemeral_invoker();
      run(state, [&] { return detail::invoker_completion(*invoker, *bench); }, 1.0);
    }));
  timed(benchmark::RegisterBenchmark((p + "Raw_StreamChunks").c_str(), [bench, chunks](benchmark::State& state) {
    bench->server();
    HttpClient http;
    run(state, [&] { return detail::raw_exchange(http, *bench, true); }, chunks);
  }));
  timed(benchmark::RegisterBenchmark((p + "Floor_StreamChunks").c_str(), [bench, chunks](benchmark::State& state) {
    bench->server();
    HttpClient http;
    auto parser = std::make_unique<FrameParser>();
    run(state, [&] { return detail::floor_exchange(http, *bench, *parser); }, chunks);
  }));
#ifdef QORV_BENCH_SIMDJSON
  if (!bench->floor_call)
    timed(benchmark::RegisterBenchmark((p + "FloorSimdjson_StreamChunks").c_str(), [bench, chunks](benchmark::State& state) {
      bench->server();
      HttpClient http;
      auto parser = std::make_unique<SimdjsonFrameParser>();
      run(state, [&] { return detail::floor_stream(http, *bench, *parser); }, chunks);
    }));
#endif
  timed(benchmark::RegisterBenchmark((p + "Invoker_StreamChunks").c_str(), [bench, chunks](benchmark::State& state) {
    detail::StreamingInvocation invocation{*bench};
    run(state, [&] { return invocation(); }, chunks);
  }));
  // The invoker and the raw transport alternating within one benchmark: the ratio is robust to the
  // machine's speed drifting between benchmarks.
  timed(benchmark::RegisterBenchmark((p + "Paired_Completion").c_str(), [bench](benchmark::State& state) {
    HttpClient http;
    auto invoker = bench->make_invoker(std::make_shared<HttpClient>(), "");
    run_pair(state, [&] { return detail::raw_exchange(http, *bench, false); },
             [&] { return detail::invoker_completion(*invoker, *bench); }, 1.0);
  }));
  timed(benchmark::RegisterBenchmark((p + "Paired_StreamChunks").c_str(), [bench, chunks](benchmark::State& state) {
    HttpClient http;
    auto parser = std::make_unique<FrameParser>();
    // The simdjson floor, where built and the road's exchange is HTTP.
#ifdef QORV_BENCH_SIMDJSON
    auto simdjson_parser = std::make_unique<SimdjsonFrameParser>();
    auto simdjson_floor = [&]() -> std::optional<qorv_core::Task<void>> {
      if (bench->floor_call) return std::nullopt;
      return detail::floor_stream(http, *bench, *simdjson_parser);
    };
#else
    auto simdjson_floor = []() -> std::optional<qorv_core::Task<void>> { return std::nullopt; };
#endif
    detail::StreamingInvocation invocation{*bench};
    run_with_floors(state, [&] { return detail::raw_exchange(http, *bench, true); },
                    [&] { return detail::floor_exchange(http, *bench, *parser); }, simdjson_floor,
                    [&] { return invocation(); }, chunks);
  }));
  benchmark::RegisterBenchmark((p + "Invoker_ConcurrentStreamsMemory").c_str(), [bench](benchmark::State& state) {
    detail::concurrent_streams_memory(state, *bench);
  })->Iterations(2)->Unit(benchmark::kMillisecond);
  return true;
}

// ---- Chat Completions

constexpr int kStreamChunks = 500;

inline std::string completion_reply() {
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

inline std::string stream_reply() {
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

inline const StandInReplies& chat_completions_replies() {
  static const StandInReplies replies{.completion = completion_reply(), .stream = stream_reply()};
  return replies;
}

// The Chat Completions stand-in: 1 KiB completions and 500-chunk streams.
inline ServerProcess& server() {
  static ServerProcess s(chat_completions_replies());
  return s;
}

// The raw-transport baseline's request: the same exchange, bytes only.
inline qorv_core::net::HttpRequest raw_request(const std::string& url, const json::object& params) {
  qorv_core::net::Headers headers;
  headers.add("Authorization", "Bearer sk-bench");
  return json_request(url, params, std::move(headers));
}

}  // namespace qorv_bench
