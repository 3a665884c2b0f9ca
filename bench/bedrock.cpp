// Client-side CPU of the Bedrock invoker (signed Converse and ConverseStream calls, event-stream
// frames decoded) against a local server in another process, beside the raw transport doing the
// same exchange in the same run; and the memory held per in-flight streaming invocation.
#include <boost/json/parse.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat_bench.hpp"
#include "../src/provider_clients/aws/event_stream.hpp"
#include "qorv_zavodizod/lm_invoker/bedrock_lm_invoker.hpp"

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
namespace lm = qorv_zavodizod::lm_invoker;
namespace utils = qorv_zavodizod::utils;
namespace aws = qorv_zavodizod::provider_clients::aws;

using namespace qorv_bench;

constexpr int kConverseChunks = 500;

std::string converse_answer() {
  std::string answer;
  while (answer.size() < 1024) answer += "The quick brown fox jumps over the lazy dog. ";
  answer.resize(1024);
  return answer;
}

json::object usage() { return {{"inputTokens", 25}, {"outputTokens", 230}, {"totalTokens", 255}}; }

std::string converse_reply() {
  return json::serialize(json::object{
      {"output", {{"message", {{"role", "assistant"}, {"content", json::array{{{"text", converse_answer()}}}}}}}},
      {"stopReason", "end_turn"},
      {"usage", usage()},
      {"metrics", {{"latencyMs", 120}}}});
}

std::string frame(std::string_view type, const json::object& body) {
  return aws::encode_json_message("event", type, json::serialize(body));
}

// One text block of kConverseChunks deltas between the message's start and stop events.
std::string converse_events() {
  std::string body = frame("messageStart", {{"p", "abcdefghij"}, {"role", "assistant"}});
  for (int i = 0; i < kConverseChunks; ++i)
    body += frame("contentBlockDelta",
                  {{"contentBlockIndex", 0}, {"delta", {{"text", "token" + std::to_string(i) + " "}}}, {"p", "abcd"}});
  body += frame("contentBlockStop", {{"contentBlockIndex", 0}, {"p", "abcdefgh"}});
  body += frame("messageStop", {{"p", "abcdef"}, {"stopReason", "end_turn"}});
  body += frame("metadata", {{"metrics", {{"latencyMs", 300}}}, {"p", "abc"}, {"usage", usage()}});
  return body;
}

ServerProcess& converse_server() {
  static ServerProcess s(StandInReplies{
      .completion = converse_reply(),
      .stream = converse_events(),
      .stream_type = "application/vnd.amazon.eventstream",
      .is_stream = [](std::string_view head, std::string_view) { return head.find("/converse-stream ") != head.npos; },
      .is_slow = [](std::string_view head, std::string_view) { return head.find("/model/slow/") != head.npos; }});
  return s;
}

json::object request_body() {
  return {{"messages", json::array{{{"role", "user"}, {"content", json::array{{{"text", "Write about foxes."}}}}}}},
          {"system", json::array{{{"text", "You are terse."}}}},
          {"inferenceConfig", {{"temperature", 0.2}}}};
}

net::HttpRequest converse_raw_request(bool stream) {
  return json_request(converse_server().url(std::string("/model/bench-model/") + (stream ? "converse-stream" : "converse")),
                      request_body(), {});
}

std::uint32_t big_endian(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The floor's event-stream decode: each message's prelude and message checksums checked, its
// headers walked to ":message-type", and the payload of each event message handed out in place.
class EventStreamFrames final : public FrameReader {
 public:
  void feed(std::string_view bytes) override {
    if (at_ > 0) {
      buffer_.erase(0, at_);
      at_ = 0;
    }
    buffer_.append(bytes);
  }
  std::optional<std::string_view> next() override {
    for (;;) {
      if (buffer_.size() - at_ < 12) return std::nullopt;
      const char* m = buffer_.data() + at_;
      const std::uint32_t total = big_endian(m), headers = big_endian(m + 4);
      if (buffer_.size() - at_ < total) return std::nullopt;
      if (total < 16 + headers || aws::crc32({m, 8}) != big_endian(m + 8) ||
          aws::crc32({m, total - 4}) != big_endian(m + total - 4))
        throw std::runtime_error("floor: corrupt event-stream message");
      at_ += total;
      bool event = false;
      for (const char *h = m + 12, *end = m + 12 + headers; h < end;) {
        const std::string_view name(h + 1, static_cast<unsigned char>(*h));
        h += 1 + name.size();
        if (*h != 7 && *h != 6) throw std::runtime_error("floor: unexpected header type");
        const std::size_t length = std::size_t{static_cast<unsigned char>(h[1])} << 8 | static_cast<unsigned char>(h[2]);
        if (name == ":message-type") event = std::string_view(h + 3, length) == "event";
        h += 3 + length;
      }
      if (event) return std::string_view(m + 12 + headers, total - 16 - headers);
    }
  }

 private:
  std::string buffer_;
  std::size_t at_ = 0;
};

std::shared_ptr<lm::BaseLMInvoker> make(std::shared_ptr<net::HttpClient> http, std::string model) {
  lm::BedrockLMInvoker::Options options;
  options.model_name = model.empty() ? "bench-model" : std::move(model);
  options.access_key_id = "AKIDBENCHMARK";
  options.secret_access_key = "bench/secret+KEY";
  utils::AnyMap kwargs{{"endpoint_url", converse_server().url("")}};
  if (http) kwargs.set("http_client", utils::Value::object(std::move(http)));
  options.model_kwargs = std::move(kwargs);
  options.base.default_hyperparameters = json::object{{"inferenceConfig", {{"temperature", 0.2}}}};
  return lm::BedrockLMInvoker::create(std::move(options));
}

ProviderBench bedrock_bench() {
  ProviderBench bench;
  bench.prefix = "Bedrock_";
  bench.server = &converse_server;
  bench.raw_request = &converse_raw_request;
  // Each call opens its own client; over the shared keep-alive transport (as the raw baseline).
  bench.make_invoker = &make;
  bench.make_ephemeral_invoker = []() -> std::shared_ptr<lm::BaseLMInvoker> { return make(nullptr, ""); };
  bench.stream_chunks = kConverseChunks;
  bench.make_frame_reader = [] { return std::make_unique<EventStreamFrames>(); };
  bench.delta_pointer = "/delta/text";
  return bench;
}

const bool registered = register_provider_benchmarks(bedrock_bench());

}  // namespace
