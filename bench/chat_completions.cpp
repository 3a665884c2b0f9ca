// Client-side CPU of the Chat Completions invoker through the public API (build, invoke, stream
// with an event emitter) against a local server in another process, beside the raw transport
// doing the same exchange in the same run; and the memory held per in-flight streaming
// invocation with 1,000 of them on one io_context thread.
#include <stdexcept>
#include <string>
#include <vector>

#include "chat_bench.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

using namespace qorv_bench;

json::object request_params(bool stream) {
  return {{"model", "gpt-bench"},
          {"messages", json::array{{{"role", "system"}, {"content", json::array{{{"type", "text"}, {"text", "You are terse."}}}}},
                                   {{"role", "user"}, {"content", json::array{{{"type", "text"}, {"text", "Write about foxes."}}}}}}},
          {"stream", stream},
          {"temperature", 0.2}};
}

ProviderBench chat_completions_bench() {
  ProviderBench bench;
  bench.server = &server;
  bench.raw_request = [](bool stream) { return raw_request(server().url("/v1/chat/completions"), request_params(stream)); };
  // A persistent client on a shared keep-alive transport (as the raw baseline).
  bench.make_invoker = [](std::shared_ptr<net::HttpClient> http, std::string model) -> std::shared_ptr<lm::BaseLMInvoker> {
    lm::OpenAIChatCompletionsOptions options{.model_name = model.empty() ? "gpt-bench" : std::move(model),
                                             .api_key = "sk-bench", .base_url = server().url("/v1")};
    options.base.default_hyperparameters = json::object{{"temperature", 0.2}};
    options.base.client_config =
        schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT, utils::Value::object(std::move(http)));
    return lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
  };
  bench.make_ephemeral_invoker = []() -> std::shared_ptr<lm::BaseLMInvoker> {
    return lm::OpenAIChatCompletionsLMInvoker::create(
        {.model_name = "gpt-bench", .api_key = "sk-bench", .base_url = server().url("/v1")});
  };
  bench.stream_chunks = kStreamChunks;
  bench.delta_pointer = "/choices/0/delta/content";
  return bench;
}

const bool registered = register_provider_benchmarks(chat_completions_bench());

}  // namespace
