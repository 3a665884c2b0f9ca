// The Responses invoker in the conformance suite.
#include <boost/json/serialize.hpp>

#include "conformance.hpp"
#include "openai_errors.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"

namespace conformance::responses_wire {

namespace json = boost::json;

// The nested brace pairs become a JSON object because each pair starts with a string. `output` and
// `status` are moved in, and passing `{}` for `output` gives an empty list. The usage figures are
// fixed and add up: 5 + 2 = 7.
json::value response(json::array output, std::string status = "completed") {
  return {{"id", "resp_1"},
          {"object", "response"},
          {"status", std::move(status)},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"output", std::move(output)},
          {"usage", {{"input_tokens", 5}, {"output_tokens", 2}, {"total_tokens", 7}}}};
}

// The content is spelled as json::array so that it stays a list holding one part; without it, a
// bare list of string-led pairs would turn into an object.
json::value message(const std::string& text) {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"status", "completed"},
          {"content", json::array{{{"type", "output_text"}, {"text", text}, {"annotations", json::array{}}}}}};
}

// Takes the frame's event name from the event's own "type", so the two cannot differ. An event
// without that key makes at() throw.
std::vector<std::string> frames(const std::vector<json::value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(qorv_test::sse_frame(json::serialize(e), e.at("type").as_string()));
  return out;
}

// Starts from a normal body with no output and replaces its null "error". The plain reply and the
// stream's last event both use it, so a failure reads the same in either form.
json::value failed(const std::string& message) {
  json::value body = response(json::array{}, "failed");
  body.as_object()["error"] = {{"code", "rate_limit_exceeded"}, {"message", message}};
  return body;
}

ProviderAdapter adapter() {
  ProviderAdapter a;
  a.name = "Responses";
  a.base_path = "/v1";
  a.endpoint = "/responses";
  a.key_variable = "OPENAI_API_KEY";
  a.make_invoker = [](const InvokerSetup& setup) -> std::shared_ptr<lm::BaseLMInvoker> {
    lm::OpenAILMInvoker::Options options;
    options.model_name = "gpt-test";
    return lm::OpenAILMInvoker::create(std::move(setup.apply_to(options)));
  };
  a.sent_key = &InvokerSetup::bearer_of;
  a.answer = [](const std::string& text) { return Reply::json(response(json::array{message(text)})); };
  a.answer_frames = [](const std::vector<std::string>& pieces) {
    std::string text;
    std::vector<json::value> events{{{"type", "response.created"}, {"response", response({}, "in_progress")}},
                                    {{"type", "response.content_part.added"}, {"part", {{"type", "output_text"}}}}};
    // The text grows along with the deltas because the closing events repeat it whole: pieces
    // "Hel" and "lo" give two deltas, then "Hello" in the text, item and completed events.
    for (const auto& piece : pieces) {
      events.push_back({{"type", "response.output_text.delta"}, {"delta", piece}});
      text += piece;
    }
    events.push_back({{"type", "response.output_text.done"}, {"text", text}});
    events.push_back({{"type", "response.content_part.done"}});
    events.push_back({{"type", "response.output_item.done"}, {"item", message(text)}});
    events.push_back({{"type", "response.completed"}, {"response", response(json::array{message(text)})}});
    return frames(events);
  };
  a.tool_call_frames = [] {
    // The id "fc_1" must match the item_id of the argument events below, which is what ties the
    // fragments to this call.
    auto call = [](const char* arguments) -> json::value {
      return {{"id", "fc_1"}, {"type", "function_call"}, {"call_id", "call_1"}, {"name", "get_weather"},
              {"arguments", arguments}, {"status", "completed"}};
    };
    // The arguments are split in the middle of the JSON, so neither fragment parses by itself.
    // Joined in order they give {"city": "Paris"}, the same string the done, item and completed
    // events carry.
    return frames({{{"type", "response.created"}, {"response", response({}, "in_progress")}},
                   {{"type", "response.output_item.added"}, {"item", call("")}},
                   {{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_1"}, {"delta", "{\"city\": "}},
                   {{"type", "response.function_call_arguments.delta"}, {"item_id", "fc_1"}, {"delta", "\"Paris\"}"}},
                   {{"type", "response.function_call_arguments.done"}, {"item_id", "fc_1"},
                    {"arguments", "{\"city\": \"Paris\"}"}},
                   {{"type", "response.output_item.done"}, {"item", call("{\"city\": \"Paris\"}")}},
                   {{"type", "response.completed"}, {"response", response(json::array{call("{\"city\": \"Paris\"}")})}}});
  };
  // The status goes into both the error object and the reply, so body and HTTP status agree.
  a.error_reply = [](int status, const std::string& message) {
    return Reply::json({{"error", openai_error_object(message, status)}}, status);
  };
  // No status is passed here, so the failure shows in the body: status "failed" and a filled
  // "error".
  a.embedded_error = [](const std::string& message) { return Reply::json(failed(message)); };
  // The stream opens normally and then fails before a text delta is sent.
  a.embedded_error_frames = [](const std::string& message) {
    return frames({{{"type", "response.created"}, {"response", response({}, "in_progress")}},
                   {{"type", "response.failed"}, {"response", failed(message)}}});
  };
  return a;
}

}  // namespace conformance::responses_wire

INSTANTIATE_TEST_SUITE_P(Responses, ProviderConformance, ::testing::Values(conformance::responses_wire::adapter()),
                         conformance::adapter_name);
