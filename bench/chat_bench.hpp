// Shared parts of the Chat Completions benchmarks: a CPU-per-unit runner, the raw-transport request,
// and a stand-in server run in a forked process so that its CPU is not counted: keep-alive HTTP/1.1, a thread per connection; streamed requests get a 500-chunk event
// stream (paused halfway when the request's model is "slow"), others a 1 KB JSON completion.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "qorv_core/net/http.hpp"

namespace qorv_bench {

namespace json = boost::json;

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

// Keep-alive HTTP/1.1 server, a thread per connection: streamed requests get the event stream in
// chunks of a few frames (with a pause halfway when the request's model is "slow"), others the
// JSON completion.
inline void serve_connection(int fd) {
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

[[noreturn]] inline void serve(int listener) {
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

inline ServerProcess& server() {
  static ServerProcess s;
  return s;
}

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

// Runs `baseline()` and `subject()` alternately, one each per iteration on one io_context, so that
// both see the same machine; reports CPU microseconds per unit of each and their ratio.
template <class MakeBaseline, class MakeSubject>
void run_pair(benchmark::State& state, MakeBaseline baseline, MakeSubject subject, double units_per_iteration) {
  boost::asio::io_context io;
  double cpu[2] = {0.0, 0.0};
  auto once = [&io](auto task, double& total) {
    const double start = process_cpu_seconds();
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
    total += process_cpu_seconds() - start;
  };
  for (auto _ : state) {
    once(baseline(), cpu[0]);
    once(subject(), cpu[1]);
  }
  const double units = static_cast<double>(state.iterations()) * units_per_iteration;
  state.counters["raw_cpu_us_per_unit"] = benchmark::Counter(cpu[0] * 1e6 / units);
  state.counters["cpu_us_per_unit"] = benchmark::Counter(cpu[1] * 1e6 / units);
  state.counters["times_raw"] = benchmark::Counter(cpu[1] / cpu[0]);
}

// The raw-transport baseline's request: the same exchange, bytes only.
inline qorv_core::net::HttpRequest raw_request(const std::string& url, const json::object& params) {
  qorv_core::net::HttpRequest r{.method = "POST", .url = url, .body = json::serialize(params)};
  r.headers.add("Content-Type", "application/json");
  r.headers.add("Authorization", "Bearer sk-bench");
  return r;
}

}  // namespace qorv_bench
