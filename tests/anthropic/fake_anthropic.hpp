// Messages API replies for the Anthropic tests: messages, their event streams, errors and model
// information, and invokers pointed at a fake server.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <vector>

#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"
#include "support/fake_server.hpp"

namespace anthropic_fake {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using qorv_test::Reply;

inline constexpr const char* kKey = "sk-ant-test-7c1e";
inline constexpr const char* kModel = "claude-test";

inline json::object usage(std::int64_t input = 10, std::int64_t output = 5) {
  return {{"input_tokens", input},
          {"output_tokens", output},
          {"cache_creation_input_tokens", nullptr},
          {"cache_read_input_tokens", nullptr}};
}

inline json::value message(json::array content, json::object use = usage(), std::string stop = "end_turn") {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", kModel},
          {"content", std::move(content)},
          {"stop_reason", std::move(stop)},
          {"stop_sequence", nullptr},
          {"usage", std::move(use)}};
}

inline json::value text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// One frame per event, named after its type.
inline std::vector<std::string> frames(const std::vector<json::value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(qorv_test::sse_frame(json::serialize(e), e.at("type").as_string()));
  return out;
}

inline json::value block_start(int index, json::value block) {
  return {{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}};
}
inline json::value block_delta(int index, json::value delta) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}};
}
inline json::value block_stop(int index) { return {{"type", "content_block_stop"}, {"index", index}}; }
inline json::value text_delta(int index, std::string text) {
  return block_delta(index, {{"type", "text_delta"}, {"text", std::move(text)}});
}

// message_start with input usage, the blocks' events, message_delta with the output count and
// message_stop.
inline std::vector<json::value> stream_events(std::vector<json::value> block_events, std::int64_t input = 10,
                                              std::int64_t output = 5, std::string stop = "end_turn") {
  std::vector<json::value> events{{{"type", "message_start"}, {"message", message({}, usage(input, 1), "")}}};
  events.back().at("message").as_object()["stop_reason"] = nullptr;
  events.push_back({{"type", "ping"}});
  for (auto& e : block_events) events.push_back(std::move(e));
  events.push_back({{"type", "message_delta"},
                    {"delta", {{"stop_reason", std::move(stop)}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", output}}}});
  events.push_back({{"type", "message_stop"}});
  return events;
}

inline std::vector<json::value> text_stream(const std::vector<std::string>& pieces) {
  std::vector<json::value> events{block_start(0, {{"type", "text"}, {"text", ""}})};
  for (const auto& p : pieces) events.push_back(text_delta(0, p));
  events.push_back(block_stop(0));
  return stream_events(std::move(events));
}

inline json::value error_object(const std::string& type, const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

inline json::value model_info(bool adaptive, json::value max_input = 200000, json::value max_output = 64000) {
  return {{"type", "model"},
          {"id", kModel},
          {"display_name", "Claude Test"},
          {"max_input_tokens", std::move(max_input)},
          {"max_tokens", std::move(max_output)},
          {"capabilities",
           {{"thinking", {{"types", {{"adaptive", {{"supported", adaptive}}}, {"enabled", {{"supported", true}}}}}}}}}};
}

// An invoker whose client reaches `server` with the test key.
inline std::shared_ptr<lm::AnthropicLMInvoker> make(const qorv_test::FakeServer& server,
                                                    lm::AnthropicLMInvoker::Options options = {}) {
  if (options.model_name.empty()) options.model_name = kModel;
  if (!options.api_key) options.api_key = kKey;
  utils::AnyMap kwargs = options.model_kwargs.value_or(utils::AnyMap{});
  if (!kwargs.contains("base_url")) kwargs.set("base_url", server.url());
  options.model_kwargs = std::move(kwargs);
  return lm::AnthropicLMInvoker::create(std::move(options));
}

}  // namespace anthropic_fake
