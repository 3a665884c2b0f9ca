// Cost of the text forms used on every log line and request body.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"

namespace {

boost::json::value sample_body() {
  boost::json::array messages;
  for (int i = 0; i < 20; ++i)
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content", "Bonjour, ça va? Here is a longer line of text with \"quotes\" and emoji 🙂 " +
                                        std::to_string(i)}});
  return {{"model", "gpt-4.1"}, {"temperature", 0.7}, {"messages", messages}};
}

void BM_JsonDumps(benchmark::State& state) {
  const auto body = sample_body();
  for (auto _ : state) benchmark::DoNotOptimize(qorv_core::json_dumps(body));
}
BENCHMARK(BM_JsonDumps);

void BM_Repr(benchmark::State& state) {
  const auto body = sample_body();
  for (auto _ : state) benchmark::DoNotOptimize(qorv_core::pyrepr::repr(body));
}
BENCHMARK(BM_Repr);

}  // namespace
