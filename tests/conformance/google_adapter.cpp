// The Gemini invoker (Gen AI API key mode) in the conformance suite.
#include <boost/json/serialize.hpp>

#include "conformance.hpp"
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"

namespace conformance::google_wire {

namespace json = boost::json;

// A null finish marks a mid-stream chunk, which carries neither finishReason nor usageMetadata. A
// non-null one adds both, with fixed counts that add up: 5 prompt + 2 candidate = 7 total.
json::value chunk(json::array parts, const char* finish = nullptr) {
  json::object candidate{{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
  if (finish != nullptr) candidate["finishReason"] = finish;
  json::object out{{"candidates", json::array{std::move(candidate)}}};
  if (finish != nullptr)
    out["usageMetadata"] = {{"promptTokenCount", 5}, {"candidatesTokenCount", 2}, {"totalTokenCount", 7}};
  return out;
}

// Keeps the order of the chunks, one SSE frame per chunk; an empty list gives no frames.
std::vector<std::string> frames(const std::vector<json::value>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(qorv_test::sse_frame(json::serialize(c), {}, "\r\n"));
  return out;
}

// Only 429 and 401 get their own status name. Any other status, 400 as much as 503, is named
// INTERNAL while code keeps the number given.
json::value error_object(const std::string& message, int status) {
  const char* name = status == 429 ? "RESOURCE_EXHAUSTED" : status == 401 ? "UNAUTHENTICATED" : "INTERNAL";
  return {{"code", status}, {"message", message}, {"status", name}};
}

ProviderAdapter adapter() {
  ProviderAdapter a;
  a.name = "Google";
  a.base_path = "";
  a.endpoint = "/v1beta/models/gemini-2.5-flash:generateContent";
  a.stream_endpoint = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";
  // The functionCall part in tool_call_frames has a name and args but no id.
  a.keeps_tool_call_id = false;
  a.key_variable = "GOOGLE_API_KEY";
  a.no_extra_headers = "the client's headers are set per client, and masked as its credentials";
  a.make_invoker = [](const InvokerSetup& setup) -> std::shared_ptr<lm::BaseLMInvoker> {
    lm::GoogleLMInvokerOptions options{.model_name = "gemini-2.5-flash"};
    options.api_key = setup.api_key;
    options.base.retry_config = setup.retry;
    if (!setup.tools.empty()) options.base.tools = setup.tools;
    qorv_zavodizod::utils::AnyMap kwargs{{"base_url", setup.base_url}};
    // Without a client the key is left out of the kwargs altogether, not set to null.
    if (setup.http_client) kwargs.set("http_client", qorv_zavodizod::utils::Value::object(setup.http_client));
    options.model_kwargs = std::move(kwargs);
    return lm::GoogleLMInvoker::create(std::move(options));
  };
  a.sent_key = [](const qorv_test::RecordedRequest& request) { return request.header("x-goog-api-key"); };
  a.answer = [](const std::string& text) { return Reply::json(chunk(json::array{{{"text", text}}}, "STOP")); };
  a.answer_frames = [](const std::vector<std::string>& pieces) {
    std::vector<json::value> chunks;
    // Only the last piece carries STOP and the usage counts: of three pieces, that is i = 2. With
    // no pieces there is no finishing frame at all.
    for (std::size_t i = 0; i < pieces.size(); ++i)
      chunks.push_back(chunk(json::array{{{"text", pieces[i]}}}, i + 1 == pieces.size() ? "STOP" : nullptr));
    return frames(chunks);
  };
  a.tool_call_frames = [] {
    // The whole call arrives in one frame, which also ends the stream.
    return frames({chunk(json::array{{{"functionCall", {{"name", "get_weather"}, {"args", {{"city", "Paris"}}}}}}},
                         "STOP")});
  };
  a.error_reply = [](int status, const std::string& message) {
    return Reply::json({{"error", error_object(message, status)}}, status);
  };
  a.embedded_error = [](const std::string& message) {
    // Unlike error_reply, no HTTP status is passed to the reply; the 429 stands only in the body.
    return Reply::json({{"error", error_object(message, 429)}});
  };
  a.embedded_error_frames = [](const std::string& message) {
    // The first frame is an ordinary unfinished chunk with empty text, so the error comes after
    // the stream has begun.
    return frames({chunk(json::array{{{"text", ""}}}), {{"error", error_object(message, 429)}}});
  };
  return a;
}

}  // namespace conformance::google_wire

INSTANTIATE_TEST_SUITE_P(Google, ProviderConformance, ::testing::Values(conformance::google_wire::adapter()),
                         conformance::adapter_name);
