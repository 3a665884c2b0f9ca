// The Anthropic invoker in the conformance suite.
#include <boost/json/serialize.hpp>

#include "conformance.hpp"
#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"

namespace conformance::anthropic_wire {

namespace json = boost::json;
namespace utils = qorv_zavodizod::utils;

// Serves as the whole reply of a plain request and, with empty content, as the starting point of a
// stream.
json::value message(json::array content) {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-test"},
          {"content", std::move(content)},
          {"stop_reason", "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}};
}

// The frame's event name is copied from the JSON's own "type", so the two cannot disagree. An
// event without that field would make at() throw.
std::vector<std::string> frames(const std::vector<json::value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(qorv_test::sse_frame(json::serialize(e), e.at("type").as_string()));
  return out;
}

// When a message starts, its stop reason is not yet known, so it is null here and arrives later in
// message_delta.
json::value message_start() {
  json::value start = message(json::array{});
  start.as_object()["stop_reason"] = nullptr;
  return {{"type", "message_start"}, {"message", std::move(start)}};
}

// The blocks' events between message_start and message_stop.
std::vector<std::string> stream(std::vector<json::value> block_events) {
  // The order matters: message_start, then the caller's block events, then message_delta with the
  // stop reason and output tokens, and message_stop last.
  std::vector<json::value> events{message_start()};
  for (auto& e : block_events) events.push_back(std::move(e));
  events.push_back({{"type", "message_delta"},
                    {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", 2}}}});
  events.push_back({{"type", "message_stop"}});
  return frames(events);
}

// The same body is used for failing statuses, for an error inside an ordinary reply, and for an
// error event in the middle of a stream.
json::value error_object(std::string_view type, const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// 529 has its own case ahead of the general rule, which would otherwise call it "api_error". A 500
// falls to "api_error" and a 400 to "invalid_request_error".
std::string_view error_type(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

// The hooks capture nothing, so what they produce depends only on their arguments and the adapter
// can be copied freely as a test parameter.
ProviderAdapter adapter() {
  ProviderAdapter a;
  a.name = "Anthropic";
  a.base_path = "";
  a.endpoint = "/v1/messages";
  a.key_variable = "ANTHROPIC_API_KEY";
  a.make_invoker = [](const InvokerSetup& setup) -> std::shared_ptr<lm::BaseLMInvoker> {
    lm::AnthropicLMInvoker::Options options;
    options.model_name = "claude-test";
    options.api_key = setup.api_key;
    options.base.retry_config = setup.retry;
    options.base.default_hyperparameters = setup.hyperparameters();
    // An empty list leaves the option at its default and does not set it to an empty value.
    if (!setup.tools.empty()) options.base.tools = setup.tools;
    utils::AnyMap kwargs{{"base_url", setup.base_url}};
    // The client travels as an opaque object inside the keyword map; without one, the key is left
    // out altogether.
    if (setup.http_client) kwargs.set("http_client", utils::Value::object(setup.http_client));
    options.model_kwargs = std::move(kwargs);
    return lm::AnthropicLMInvoker::create(std::move(options));
  };
  a.sent_key = [](const qorv_test::RecordedRequest& request) { return request.header("x-api-key"); };
  a.answer = [](const std::string& text) {
    // The explicit json::array keeps content a list with one block, since Boost.JSON reads a
    // braced list of string-keyed pairs as an object.
    return Reply::json(message(json::array{{{"type", "text"}, {"text", text}}}));
  };
  a.answer_frames = [](const std::vector<std::string>& pieces) {
    // The block opens with empty text and the pieces follow as deltas, so the answer is their
    // concatenation. Two pieces give four block events here, and stream adds three more, making
    // seven frames.
    std::vector<json::value> events{
        {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}};
    for (const auto& piece : pieces)
      events.push_back(
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    events.push_back({{"type", "content_block_stop"}, {"index", 0}});
    return stream(std::move(events));
  };
  a.tool_call_frames = [] {
    // The arguments are cut after the key, so neither half parses alone; only the joined text
    // {"city": "Paris"} does. A reader has to collect the pieces until the block stops.
    auto piece = [](const char* json_text) -> json::value {
      return {{"type", "content_block_delta"},
              {"index", 0},
              {"delta", {{"type", "input_json_delta"}, {"partial_json", json_text}}}};
    };
    return stream({{{"type", "content_block_start"},
                    {"index", 0},
                    {"content_block",
                     {{"type", "tool_use"}, {"id", "call_1"}, {"name", "get_weather"}, {"input", json::object{}}}}},
                   piece("{\"city\": "),
                   piece("\"Paris\"}"),
                   {{"type", "content_block_stop"}, {"index", 0}}});
  };
  // The status is used twice, to choose the error type in the body and as the HTTP status of the
  // reply.
  a.error_reply = [](int status, const std::string& message) {
    return Reply::json(error_object(error_type(status), message), status);
  };
  // No status is passed here, unlike in error_reply, so the body is what tells the client that the
  // call failed.
  a.embedded_error = [](const std::string& message) { return Reply::json(error_object("rate_limit_error", message)); };
  // A valid message_start goes first, so the error reaches a reader that has already begun the
  // message.
  a.embedded_error_frames = [](const std::string& message) {
    return std::vector<std::string>{
        frames({message_start()}).at(0),
        qorv_test::sse_frame(json::serialize(error_object("rate_limit_error", message)), "error")};
  };
  // The event name is correct but the JSON breaks off before the text value, so the failure lies
  // in parsing the data.
  a.unreadable_frames = [] {
    return std::vector<std::string>{
        qorv_test::sse_frame(R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": )",
                             "content_block_delta")};
  };
  return a;
}

}  // namespace conformance::anthropic_wire

// There is one parameter, so the suite runs once with this adapter, and adapter_name supplies the
// suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Anthropic, ProviderConformance, ::testing::Values(conformance::anthropic_wire::adapter()),
                         conformance::adapter_name);
