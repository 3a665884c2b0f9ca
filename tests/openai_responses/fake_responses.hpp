// A Responses endpoint on the shared fake server and helpers that build invokers against it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/event.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"
#include "support/events.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

namespace responses_fake {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace utils = qorv_zavodizod::utils;
using qorv_test::Reply;

// A 1x1 PNG.
inline constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// Cached and reasoning tokens are parts of the input and output counts, so the total adds just the
// two outer numbers: the defaults give 12 + 7 = 19.
inline json::value usage(int in = 12, int out = 7, int cached = 2, int reasoning = 3) {
  return {{"input_tokens", in},
          {"input_tokens_details", {{"cached_tokens", cached}}},
          {"output_tokens", out},
          {"output_tokens_details", {{"reasoning_tokens", reasoning}}},
          {"total_tokens", in + out}};
}

// `error` and `incomplete_details` are present as null, as in a successful response. A test for
// another outcome passes its status and then overwrites the one key it needs on the returned
// value.
inline json::value response(json::array output, std::string status = "completed") {
  return {{"id", "resp_1"},
          {"object", "response"},
          {"status", status},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"output", std::move(output)},
          {"usage", usage()}};
}

// The text becomes a single `output_text` part. The id is fixed, so two messages in one response
// would share `msg_1`.
inline json::value message(std::string text, json::array annotations = {}) {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"status", "completed"},
          {"content", json::array{{{"type", "output_text"}, {"text", text}, {"annotations", annotations}}}}};
}

// The SSE event name is copied from the event's own `type`, so the two cannot disagree. An event
// without a string `type` throws here instead of reaching the invoker.
inline std::string frame(const json::value& event) {
  return qorv_test::sse_frame(json::serialize(event), event.at("type").as_string());
}

// Frames keep the order of the list, and no closing event is added. A list without
// `response.completed` therefore plays a stream that breaks off early.
inline Reply event_stream(const std::vector<json::value>& events) {
  std::vector<std::string> frames;
  for (const auto& e : events) frames.push_back(frame(e));
  return Reply::sse(frames);
}

// Answers plain requests with `plain` and streamed ones with `events`.
inline qorv_test::Handler responses(json::value plain, std::vector<json::value> events = {}) {
  // The handler owns moved copies of both replies, so it can outlive the caller's arguments and
  // answer repeated requests. Only a boolean true in `stream` selects the events; a missing key,
  // false or another type gets the plain reply.
  return [plain = std::move(plain), events = std::move(events)](const qorv_test::RecordedRequest& request) {
    const json::value body = request.json();
    const json::value* stream = body.as_object().if_contains("stream");
    if (stream != nullptr && stream->is_bool() && stream->get_bool()) return event_stream(events);
    return Reply::json(plain);
  };
}

// The server's own client options go into a real HTTP client, handed over under the `http_client`
// key, so that calls made with these kwargs reach the fake server.
inline utils::AnyMap transport(const qorv_test::FakeServer& server) {
  return utils::AnyMap{
      {"http_client", utils::Value::object(std::make_shared<qorv_core::net::HttpClient>(server.client_options()))}};
}

// Fills in everything an invoker needs to reach the server, for a test that wants to change the
// options or call `create` itself.
inline lm::OpenAILMInvokerOptions options_for(const qorv_test::FakeServer& server) {
  lm::OpenAILMInvokerOptions options;
  options.model_name = "gpt-test";
  options.api_key = "sk-test";
  options.base_url = server.url("/v1");
  options.model_kwargs = transport(server);
  return options;
}

// The key and base URL are overwritten whatever the caller set, while the model name and kwargs
// are filled in only when absent.
inline std::shared_ptr<lm::OpenAILMInvoker> make(const qorv_test::FakeServer& server,
                                                 lm::OpenAILMInvokerOptions options) {
  options.api_key = "sk-test";
  options.base_url = server.url("/v1");
  // Kwargs are not merged: a caller that sets its own must include the `http_client` entry from
  // transport().
  if (!options.model_kwargs) options.model_kwargs = transport(server);
  if (options.model_name.empty()) options.model_name = "gpt-test";
  return lm::OpenAILMInvoker::create(std::move(options));
}

using CollectingEmitter = qorv_test::EventCollector;
using qorv_test::weather_tool;

// The events that a streamed call over `events` emits; the call's output goes to `output`.
inline CollectingEmitter stream_call(const std::vector<json::value>& events,
                                     qorv_zavodizod::schema::LMOutput& output) {
  // The emitter in the arguments is what makes the invoker stream; without it the request would
  // get the null plain reply. The output goes through a reference because the collector is the
  // return value. If the call throws, the exception passes through and `output` keeps its old
  // value.
  qorv_test::FakeServer server;
  server.route("POST", "/v1/responses", responses(nullptr, events));
  auto invoker = make(server, {});
  CollectingEmitter sink;
  lm::InvokeArgs args;
  args.event_emitter = sink.emitter;
  output = qorv_test::run_task([&] { return invoker->invoke(std::string("Hi"), args); });
  return sink;
}

}  // namespace responses_fake
