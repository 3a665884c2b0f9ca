// Client-side CPU of the Gemini invoker (Gen AI key mode) per call and per streamed chunk against a
// local stand-in in another process, beside the raw transport doing the same exchange in the same
// run; and the memory held per in-flight streaming invocation.
#include <stdexcept>
#include <string>
#include <vector>

#include "chat_bench.hpp"
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

using namespace qorv_bench;

constexpr int kGeminiChunks = 500;

json::object usage() { return {{"promptTokenCount", 25}, {"candidatesTokenCount", 230}, {"totalTokenCount", 255}}; }

std::string gemini_completion() {
  std::string answer;
  while (answer.size() < 1024) answer += "The quick brown fox jumps over the lazy dog. ";
  answer.resize(1024);
  json::object reply{
      {"candidates", json::array{{{"content", {{"role", "model"}, {"parts", json::array{{{"text", answer}}}}}},
                                  {"finishReason", "STOP"},
                                  {"index", 0}}}},
      {"usageMetadata", usage()},
      {"modelVersion", "gemini-bench"},
      {"responseId", "resp-bench"}};
  return json::serialize(reply);
}

std::string gemini_stream() {
  std::string body;
  for (int i = 0; i < kGeminiChunks; ++i) {
    json::object candidate{
        {"content", {{"role", "model"}, {"parts", json::array{{{"text", "token" + std::to_string(i) + " "}}}}}},
        {"index", 0}};
    json::object chunk{{"candidates", json::array{}}, {"modelVersion", "gemini-bench"}, {"responseId", "resp-bench"}};
    if (i + 1 == kGeminiChunks) {
      candidate["finishReason"] = "STOP";
      chunk["usageMetadata"] = usage();
    }
    chunk["candidates"].as_array().push_back(std::move(candidate));
    body += "data: " + json::serialize(chunk) + "\r\n\r\n";
  }
  return body;
}

ServerProcess& gemini_server() {
  static ServerProcess s(StandInReplies{
      .completion = gemini_completion(),
      .stream = gemini_stream(),
      .is_stream = [](std::string_view head, std::string_view) {
        return head.find(":streamGenerateContent") != std::string_view::npos;
      },
      .is_slow = [](std::string_view head, std::string_view) {
        return head.find("/models/slow:") != std::string_view::npos;
      }});
  return s;
}

json::object request_body() {
  return {{"contents", json::array{{{"role", "user"}, {"parts", json::array{{{"text", "Write about foxes."}}}}}}},
          {"systemInstruction", {{"parts", json::array{{{"text", "You are terse."}}}}, {"role", "user"}}},
          {"generationConfig", {{"temperature", 0.2}}}};
}

ProviderBench gemini_bench() {
  ProviderBench bench;
  bench.prefix = "Gemini_";
  bench.server = &gemini_server;
  bench.raw_request = [](bool stream) {
    net::Headers headers;
    headers.add("x-goog-api-key", "AIza-bench");
    const std::string path = stream ? "/v1beta/models/gemini-bench:streamGenerateContent?alt=sse"
                                    : "/v1beta/models/gemini-bench:generateContent";
    return json_request(gemini_server().url(path), request_body(), std::move(headers));
  };
  bench.make_invoker = [](std::shared_ptr<net::HttpClient> http, std::string model) -> std::shared_ptr<lm::BaseLMInvoker> {
    lm::GoogleLMInvokerOptions options{.model_name = model.empty() ? "gemini-bench" : std::move(model)};
    options.api_key = "AIza-bench";
    options.base.default_hyperparameters = json::object{{"temperature", 0.2}};
    options.model_kwargs = utils::AnyMap{{"base_url", gemini_server().url("")},
                                         {"http_client", utils::Value::object(std::move(http))}};
    return lm::GoogleLMInvoker::create(std::move(options));
  };
  bench.stream_chunks = kGeminiChunks;
  bench.delta_pointer = "/candidates/0/content/parts/0/text";
  return bench;
}

const bool registered = register_provider_benchmarks(gemini_bench());

}  // namespace
