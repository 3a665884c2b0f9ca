// A Chat Completions endpoint on the shared fake server: answers JSON or an event stream
// according to the request's "stream", from one script.
#pragma once

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "support/fake_server.hpp"

namespace openai_fake {

namespace json = boost::json;
using qorv_test::Reply;

struct ChatScript {
  json::value completion;          // reply to a plain request
  std::vector<json::value> chunks;  // frames of a streamed reply
  bool done = true;                 // finish the stream with "[DONE]"
  Reply::End end = Reply::End::complete;
  std::string eol = "\n";
  std::chrono::milliseconds first_byte_delay{0};
};

inline json::value text_completion(const std::string& text) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion"},
          {"model", "m"},
          {"choices", json::array{{{"index", 0},
                                   {"message", {{"role", "assistant"}, {"content", text}, {"refusal", nullptr}}},
                                   {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}}}};
}

inline json::value delta_chunk(json::object delta, json::value finish = nullptr) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"choices", json::array{{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
}

inline json::value tool_delta(int index, json::object fn, const char* id = nullptr) {
  json::object call{{"index", index}};
  if (id != nullptr) {
    call["id"] = id;
    call["type"] = "function";
  }
  call["function"] = std::move(fn);
  return delta_chunk({{"tool_calls", json::array{std::move(call)}}});
}

inline json::value usage_chunk(int prompt, int completion) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"choices", json::array{}},
          {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}};
}

// Text in pieces, a tool call whose arguments are split over three chunks, a second tool call,
// and a usage-only last chunk.
inline std::vector<json::value> scripted_tool_stream() {
  return {delta_chunk({{"role", "assistant"}, {"content", "Let me "}}),
          delta_chunk({{"content", "check."}}),
          tool_delta(0, {{"name", "get_weather"}, {"arguments", ""}}, "call_a"),
          tool_delta(0, {{"arguments", "{\"city\": "}}),
          tool_delta(0, {{"arguments", "\"Paris\"}"}}),
          tool_delta(1, {{"name", "get_time"}, {"arguments", "{}"}}, "call_b"),
          delta_chunk({}, "tool_calls"),
          usage_chunk(12, 9)};
}

inline Reply stream_reply(const ChatScript& s) {
  std::vector<std::string> frames;
  for (const auto& c : s.chunks) frames.push_back(qorv_test::sse_frame(json::serialize(c), {}, s.eol));
  if (s.done) frames.push_back(qorv_test::sse_frame("[DONE]", {}, s.eol));
  Reply r = Reply::sse(frames);
  r.end = s.end;
  r.first_byte_delay = s.first_byte_delay;
  return r;
}

// Handler answering per the request's "stream".
inline qorv_test::Handler chat_completions(ChatScript script) {
  return [script = std::move(script)](const qorv_test::RecordedRequest& request) {
    json::value body = request.json();
    const json::value* stream = body.as_object().if_contains("stream");
    if (stream != nullptr && stream->is_bool() && stream->get_bool()) return stream_reply(script);
    Reply r = Reply::json(script.completion);
    r.first_byte_delay = script.first_byte_delay;
    r.end = script.end;
    return r;
  };
}

inline json::value error_body(const std::string& message, json::value code, const std::string& type) {
  return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", std::move(code)}}}};
}

// A 200 reply that reports a failure inside it, as gateways do.
inline json::value embedded_error_completion() {
  return {{"id", "gen-1"},
          {"object", "chat.completion"},
          {"choices", json::array{}},
          {"error", {{"message", "Upstream provider overloaded"}, {"code", 503}, {"metadata", {{"provider", "x"}}}}}};
}

}  // namespace openai_fake
