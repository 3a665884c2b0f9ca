// The two client lifecycles of a language-model invoker built as a user builds it
// (build_lm_invoker with an identifier that carries the base URL), one plain call at a time
// against the Chat Completions stand-in server in another process:
//   BM_ClientLifecycle/0  the default (ephemeral): a new client, and so a new connection, per call.
//   BM_ClientLifecycle/1  client_config {"lifecycle": "persistent"}: one client kept, its
//                         connection reused.
// Wall time per call; once the calls are done, the client ports they used to reach the server (a
// port the kernel reuses counts once) and the sockets of theirs left in TIME_WAIT.
#include <fstream>
#include <map>
#include <sstream>

#include "chat_bench.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"

namespace {

namespace lm = qorv_zavodizod::lm_invoker;
namespace utils = qorv_zavodizod::utils;

// The client-side TCP sockets to `port` in /proc/net/tcp: local port to state (06 is TIME_WAIT).
std::map<unsigned, std::string> client_sockets(int port) {
  std::map<unsigned, std::string> out;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != port) continue;
    out[static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16))] = state;
  }
  return out;
}

void BM_ClientLifecycle(benchmark::State& state) {
  const bool persistent = state.range(0) == 1;
  auto& server = qorv_bench::server();
  std::optional<utils::AnyMap> config;
  if (persistent)
    config = utils::AnyMap{{"client_config", utils::Value(utils::AnyMap{{"lifecycle", utils::Value("persistent")}})}};
  auto invoker = lm::build_lm_invoker("openai-chat-completions/" + server.url("/v1") + ":gpt-bench",
                                      utils::Value(std::string("sk-bench")), config);
  const auto before = client_sockets(server.port);
  boost::asio::io_context io;
  for (auto _ : state) {
    boost::asio::co_spawn(io, invoker->invoke("Write about foxes."), [](std::exception_ptr e, auto) {
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
  }
  // The sockets these calls opened (those of earlier runs left out), still listed while in TIME_WAIT.
  double ports = 0, time_wait = 0;
  for (const auto& [port, socket_state] : client_sockets(server.port)) {
    if (auto it = before.find(port); it != before.end() && it->second == socket_state) continue;
    ++ports;
    if (socket_state == "06") ++time_wait;
  }
  state.counters["client_ports"] = ports;
  state.counters["time_wait_sockets"] = time_wait;
}
BENCHMARK(BM_ClientLifecycle)->Arg(0)->Arg(1)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
