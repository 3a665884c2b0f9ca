// Cost of masking credentials a peer echoes, as the text grows: whole-text masking of 1 to 8 MiB of
// an echoed key (fitted against N: linear, a few milliseconds per MiB), and the error texts that are
// cut to their bound, which mask only what they keep (about the same time whatever the size): the
// Anthropic stream error event without a "message" member, the status error of a JSON body, the
// Bedrock stream exception; and an AWS JSON error, whose document is kept whole and masked whole.
// Each text is the key echoed over and over, a mask every 40 bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "provider_clients/anthropic/errors.hpp"
#include "provider_clients/api_errors.hpp"
#include "provider_clients/aws/errors.hpp"
#include "qorv_core/net/errors.hpp"

namespace {

namespace pc = qorv_zavodizod::provider_clients;

const std::vector<std::string> kKeys = {"sk-ant-api03-Bench7Hq2Wm9Zx4Lp8Rv3Nc6Bd1Ks5Yf0"};

// `bytes` of text echoing the key, each echo between a few other bytes.
std::string echoes(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) text += kKeys[0] + " x ";
  text.resize(bytes);
  return text;
}

void BM_MaskWholeText(benchmark::State& state) {
  const std::string text = echoes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string masked = text;
    qorv_core::net::mask_secrets(masked, kKeys);
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MaskWholeText)->RangeMultiplier(2)->Range(1 << 20, 8 << 20)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_MaskedHead(benchmark::State& state) {
  const std::string text = echoes(static_cast<std::size_t>(state.range(0)));
  const auto forms = qorv_core::net::masked_forms(kKeys);
  for (auto _ : state) benchmark::DoNotOptimize(qorv_core::net::masked_head(text, forms, pc::MAX_ERROR_MESSAGE_BYTES));
}
BENCHMARK(BM_MaskedHead)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

// An event of the stream whose error has no "message": its whole text is the message, cut.
void BM_AnthropicErrorEvent(benchmark::State& state) {
  const boost::json::value event = {{"type", "error"},
                                    {"error", {{"type", "api_error"}, {"detail", echoes(340 * 1000)}}}};
  for (auto _ : state) benchmark::DoNotOptimize(pc::anthropic::make_error_event(event, kKeys));
}
BENCHMARK(BM_AnthropicErrorEvent)->Unit(benchmark::kMillisecond);

// A JSON error body, read as a document, whose one text echoes the key.
void BM_StatusErrorJson(benchmark::State& state) {
  const std::string body =
      boost::json::serialize(boost::json::value{{"error", {{"message", echoes(pc::MAX_ERROR_DOCUMENT_BYTES / 2)}}}});
  if (!pc::make_status_error(pc::http_library_error_policy(), 400, {}, body, kKeys).body->is_object())
    state.SkipWithError("the body was not read as a document");
  for (auto _ : state)
    benchmark::DoNotOptimize(pc::make_status_error(pc::http_library_error_policy(), 400, {}, body, kKeys));
}
BENCHMARK(BM_StatusErrorJson)->Unit(benchmark::kMillisecond);

// The same body as an AWS JSON error (its document masked whole: it is kept whole).
void BM_AwsClientErrorJson(benchmark::State& state) {
  const std::string body =
      boost::json::serialize(boost::json::value{{"message", echoes(pc::MAX_ERROR_DOCUMENT_BYTES / 2)}});
  for (auto _ : state) benchmark::DoNotOptimize(pc::aws::make_client_error("Converse", 400, {}, body, kKeys));
}
BENCHMARK(BM_AwsClientErrorJson)->Unit(benchmark::kMillisecond);

void BM_BedrockStreamException(benchmark::State& state) {
  const std::string payload = boost::json::serialize(boost::json::value{{"message", echoes(4 << 20)}});
  for (auto _ : state)
    benchmark::DoNotOptimize(pc::aws::make_stream_error("ConverseStream", "validationException", payload, true, 400, kKeys));
}
BENCHMARK(BM_BedrockStreamException)->Unit(benchmark::kMillisecond);

}  // namespace
