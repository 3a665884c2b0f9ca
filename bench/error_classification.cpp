// Classification time of provider messages of growing size, through the whole OpenAI extractor
// (21 patterns tried, none matching: the slowest path).
#include <benchmark/benchmark.h>

#include <string>

#include "qorv_zavodizod/exceptions/error_extractor.hpp"
#include "qorv_zavodizod/exceptions/raw_error.hpp"

namespace ex = qorv_zavodizod::exceptions;

static void BM_ClassifyLongMessage(benchmark::State& state) {
  std::string message;
  while (message.size() < static_cast<std::size_t>(state.range(0))) message += "request token prompt input ";
  auto error = std::make_exception_ptr(ex::RawProviderError("openai.BadRequestError", message));
  auto extractor = ex::get_error_extractor(qorv_zavodizod::schema::ModelProvider::OPENAI)();
  for (auto _ : state) benchmark::DoNotOptimize(extractor->resolve(error, "OpenAILMInvoker"));
  state.SetLabel(std::to_string(state.range(0) / 1024) + " KB");
}
BENCHMARK(BM_ClassifyLongMessage)->Arg(1024)->Arg(4 * 1024)->Arg(200 * 1024)->Arg(2 * 1024 * 1024)->Unit(benchmark::kMillisecond);
