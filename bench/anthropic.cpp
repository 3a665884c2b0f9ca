// Client-side CPU of the Anthropic invoker through the public API (build, invoke, stream with an
// event emitter) against a local server in another process, beside the raw transport doing the
// same exchange in the same run; and the memory held per in-flight streaming invocation.
#include <boost/json/parse.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat_bench.hpp"
#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

using namespace qorv_bench;

constexpr int kMessagesChunks = 500;

std::string messages_answer() {
  std::string answer;
  while (answer.size() < 1024) answer += "The quick brown fox jumps over the lazy dog. ";
  answer.resize(1024);
  return answer;
}

json::object usage() {
  return {
      {"input_tokens", 25}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0}, {"output_tokens", 230}};
}

std::string messages_reply() {
  json::object reply{{"id", "msg_bench"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", "claude-bench"},
                     {"content", json::array{{{"type", "text"}, {"text", messages_answer()}}}},
                     {"stop_reason", "end_turn"},
                     {"stop_sequence", nullptr},
                     {"usage", usage()}};
  return json::serialize(reply);
}

std::string frame(const json::object& event) {
  return "event: " + std::string(event.at("type").as_string()) + "\ndata: " + json::serialize(event) + "\n\n";
}

// One text block of kMessagesChunks deltas between the message's start and stop events.
std::string messages_events() {
  json::object start_message = json::parse(messages_reply()).as_object();
  start_message["content"] = json::array{};
  start_message["stop_reason"] = nullptr;
  std::string body = frame({{"type", "message_start"}, {"message", start_message}});
  body += frame({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (int i = 0; i < kMessagesChunks; ++i)
    body += frame({{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta", {{"type", "text_delta"}, {"text", "token" + std::to_string(i) + " "}}}});
  body += frame({{"type", "content_block_stop"}, {"index", 0}});
  body += frame({{"type", "message_delta"},
                 {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                 {"usage", {{"output_tokens", 230}}}});
  body += frame({{"type", "message_stop"}});
  return body;
}

ServerProcess& messages_server() {
  static ServerProcess s(StandInReplies{.completion = messages_reply(), .stream = messages_events()});
  return s;
}

json::object request_params(bool stream) {
  return {{"model", "claude-bench"},
          {"messages", json::array{{{"role", "user"},
                                    {"content", json::array{{{"type", "text"}, {"text", "Write about foxes."}}}}}}},
          {"system", "You are terse."},
          {"max_tokens", 2048},
          {"temperature", 0.2},
          {"stream", stream}};
}

net::HttpRequest messages_raw_request(bool stream) {
  net::Headers headers;
  headers.add("x-api-key", "sk-ant-bench");
  headers.add("anthropic-version", "2023-06-01");
  headers.add("anthropic-beta", "files-api-2025-04-14");
  return json_request(messages_server().url("/v1/messages"), request_params(stream), std::move(headers));
}

lm::AnthropicLMInvoker::Options bench_options(std::string model) {
  lm::AnthropicLMInvoker::Options options;
  options.model_name = model.empty() ? "claude-bench" : std::move(model);
  options.api_key = "sk-ant-bench";
  options.model_kwargs = utils::AnyMap{{"base_url", messages_server().url("")}};
  options.base.default_hyperparameters = json::object{{"temperature", 0.2}};
  return options;
}

ProviderBench anthropic_bench() {
  ProviderBench bench;
  bench.prefix = "Anthropic_";
  bench.server = &messages_server;
  bench.raw_request = &messages_raw_request;
  // A persistent client on a shared keep-alive transport (as the raw baseline).
  bench.make_invoker = [](std::shared_ptr<net::HttpClient> http,
                          std::string model) -> std::shared_ptr<lm::BaseLMInvoker> {
    auto options = bench_options(std::move(model));
    options.base.client_config =
        schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT, utils::Value::object(std::move(http)));
    return lm::AnthropicLMInvoker::create(std::move(options));
  };
  bench.make_ephemeral_invoker = []() -> std::shared_ptr<lm::BaseLMInvoker> {
    return lm::AnthropicLMInvoker::create(bench_options(""));
  };
  bench.stream_chunks = kMessagesChunks;
  bench.delta_pointer = "/delta/text";
  return bench;
}

const bool registered = register_provider_benchmarks(anthropic_bench());

}  // namespace
