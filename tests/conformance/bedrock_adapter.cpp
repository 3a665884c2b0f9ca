// The Bedrock invoker in the conformance suite: the key is the access key id (the secret is fixed),
// answers are Converse replies and binary event-stream frames.
#include <boost/json/serialize.hpp>

#include "conformance.hpp"
#include "provider_clients/aws/event_stream.hpp"
#include "qorv_zavodizod/lm_invoker/bedrock_lm_invoker.hpp"

namespace conformance::bedrock_wire {

namespace json = boost::json;
namespace utils = qorv_zavodizod::utils;
namespace aws = qorv_zavodizod::provider_clients::aws;

// The colon of the model name "us.amazon.nova-lite-v1:0" is percent-encoded in the path as %3A.
// This constant and the model_name in make_invoker must change together.
constexpr const char* kModelPath = "/model/us.amazon.nova-lite-v1%3A0";

// The message type separates ordinary events from exceptions, while the second type names the
// particular one; the body is serialized to JSON inside the binary message.
std::string frame(std::string_view message_type, std::string_view type, const json::value& body) {
  return aws::encode_json_message(message_type, type, json::serialize(body));
}

std::string event(std::string_view type, const json::value& body) { return frame("event", type, body); }

// The block events between the message start and its stop and metadata.
std::vector<std::string> stream(std::vector<std::string> blocks) {
  // The token usage comes in a metadata event after messageStop, so a reader that quit at the stop
  // would lose the counts.
  std::vector<std::string> out{event("messageStart", {{"role", "assistant"}})};
  for (auto& b : blocks) out.push_back(std::move(b));
  out.push_back(event("messageStop", {{"stopReason", "end_turn"}}));
  out.push_back(event("metadata", {{"usage", {{"inputTokens", 5}, {"outputTokens", 2}, {"totalTokens", 7}}},
                                   {"metrics", {{"latencyMs", 10}}}}));
  return out;
}

// 503 is matched before the general rule, so it does not become "InternalServerException" as a 500
// does. Other statuses below 500, such as 400, give "ValidationException".
std::string_view error_type(int status) {
  switch (status) {
    case 401:
      return "UnrecognizedClientException";
    case 403:
      return "AccessDeniedException";
    case 429:
      return "ThrottlingException";
    case 503:
      return "ServiceUnavailableException";
    default:
      return status >= 500 ? "InternalServerException" : "ValidationException";
  }
}

Reply error_reply(int status, const std::string& message) {
  Reply r = Reply::json({{"message", message}}, status);
  // The body carries only the message, and the error's name travels in this header. A suffix
  // follows the name after a colon, so a client has to cut the value there: a 429 starts with
  // "ThrottlingException:".
  r.headers.add("x-amzn-ErrorType", std::string(error_type(status)) + ":http://internal.amazon.com/coral/");
  return r;
}

// Plain and streamed answers come from different paths here, so both endpoints are set, each built
// from kModelPath.
ProviderAdapter adapter() {
  ProviderAdapter a;
  a.name = "Bedrock";
  // botocore's EndpointConnectionError, which the Bedrock table makes a (retried) provider failure.
  a.connection_error_class = "ProviderInternalError";
  a.base_path = "";
  a.endpoint = std::string(kModelPath) + "/converse";
  a.stream_endpoint = std::string(kModelPath) + "/converse-stream";
  a.key_variable = "AWS_ACCESS_KEY_ID";
  // Requests are signed: the secret key is what must stay home.
  a.secret_variable = "AWS_SECRET_ACCESS_KEY";
  a.companion_variables = {"AWS_ACCESS_KEY_ID"};
  a.no_extra_headers = "Converse requests take no request options";
  a.make_invoker = [](const InvokerSetup& setup) -> std::shared_ptr<lm::BaseLMInvoker> {
    lm::BedrockLMInvoker::Options options;
    options.model_name = "us.amazon.nova-lite-v1:0";
    options.access_key_id = setup.api_key;
    // Without a key, both halves of the credentials stay unset, so the invoker is not handed a
    // secret that has no access key id.
    if (setup.api_key) options.secret_access_key = "conformance/secret+KEY0123";
    options.base.retry_config = setup.retry;
    if (!setup.tools.empty()) options.base.tools = setup.tools;
    utils::AnyMap kwargs{{"endpoint_url", setup.base_url}};
    if (setup.http_client) kwargs.set("http_client", utils::Value::object(setup.http_client));
    options.model_kwargs = std::move(kwargs);
    return lm::BedrockLMInvoker::create(std::move(options));
  };
  // Recovers the access key id from the signature header. For "Credential=ABC/rest", the search
  // finds the label, start skips its 11 characters, and the text up to the next slash is "ABC".
  a.sent_key = [](const qorv_test::RecordedRequest& request) -> std::optional<std::string> {
    const std::string authorization = request.header("Authorization").value_or("");
    const auto at = authorization.find("Credential=");
    // A request with no Authorization header becomes an empty string above and so also ends here,
    // reported as having sent no key.
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + std::string_view("Credential=").size();
    return authorization.substr(start, authorization.find('/', start) - start);
  };
  a.answer = [](const std::string& text) {
    // The token counts match those of the streamed metadata, 5 + 2 = 7, so both ways of answering
    // report the same usage.
    return Reply::json({{"output", {{"message", {{"role", "assistant"}, {"content", json::array{{{"text", text}}}}}}}},
                        {"stopReason", "end_turn"},
                        {"usage", {{"inputTokens", 5}, {"outputTokens", 2}, {"totalTokens", 7}}}});
  };
  a.answer_frames = [](const std::vector<std::string>& pieces) {
    std::vector<std::string> blocks;
    // Text blocks are sent without a contentBlockStart, so the first delta itself opens the block;
    // the tool call below does send one, to carry its id and name.
    for (const auto& piece : pieces)
      blocks.push_back(event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", piece}}}}));
    blocks.push_back(event("contentBlockStop", {{"contentBlockIndex", 0}}));
    return stream(std::move(blocks));
  };
  a.tool_call_frames = [] {
    // The input travels as a string of partial JSON. The first piece ends after the key, so the
    // two must be joined before they can be parsed.
    auto piece = [](const char* text) {
      return event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"toolUse", {{"input", text}}}}}});
    };
    return stream({event("contentBlockStart", {{"contentBlockIndex", 0},
                                               {"start", {{"toolUse", {{"toolUseId", "call_1"}, {"name", "get_weather"}}}}}}),
                   piece("{\"city\": "), piece("\"Paris\"}"), event("contentBlockStop", {{"contentBlockIndex", 0}})});
  };
  a.error_reply = &error_reply;
  // The runtime reports no errors inside a successful reply; its throttling answer stands in.
  a.embedded_error = [](const std::string& message) { return error_reply(429, message); };
  // The failure is framed with message type "exception", not "event", and comes after
  // messageStart, when the reader is already inside the stream.
  a.embedded_error_frames = [](const std::string& message) {
    return std::vector<std::string>{event("messageStart", {{"role", "assistant"}}),
                                    frame("exception", "throttlingException", {{"message", message}})};
  };
  a.unreadable_frames = [] {
    // A payload that is not JSON, and a whole message whose checksum does not match.
    std::string bad_checksum = event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "x"}}}});
    // The last byte belongs to the message's closing checksum. XOR with a nonzero value is certain
    // to change it, while the length stays the same, so the frame still arrives whole.
    bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 0x5a);
    // This frame is encoded from the broken text directly, so its framing and checksum are right
    // and only the JSON, cut after a comma, is unreadable.
    return std::vector<std::string>{aws::encode_json_message("event", "contentBlockDelta", R"({"contentBlockIndex": 0,)"),
                                    std::move(bad_checksum)};
  };
  return a;
}

}  // namespace conformance::bedrock_wire

// Runs the shared suite once with the Bedrock adapter; adapter_name provides the suffix that tells
// its tests from those of other providers.
INSTANTIATE_TEST_SUITE_P(Bedrock, ProviderConformance, ::testing::Values(conformance::bedrock_wire::adapter()),
                         conformance::adapter_name);
