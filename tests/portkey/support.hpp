// Shared helpers of the Portkey invoker tests.
#pragma once

#include "support/invoke.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/lm_invoker/portkey_lm_invoker.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

namespace qorv_zavodizod::lm_invoker {

// Reaches the invoker's protected steps.
struct PortkeyTestPeer {
  // Hands out a reference to the invoker's own member, so the result must not outlive the invoker.
  static const JsonObject& builtin_config(const PortkeyLMInvoker& invoker) { return invoker._builtin_config; }
  // Copies the extracted text into a string of its own and keeps "no thinking content" (nullopt)
  // distinct from text that is present but empty.
  static std::optional<std::string> thinking_of(const PortkeyLMInvoker& invoker, const boost::json::object& delta) {
    auto text = invoker._extract_thinking_content(delta);
    if (!text) return std::nullopt;
    return std::string(*text);
  }
};

}  // namespace qorv_zavodizod::lm_invoker

namespace portkey_test {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using lm::PortkeyTestPeer;

// Direct provider authentication: provider "openai" with its key.
inline lm::PortkeyOptions direct_options() {
  lm::PortkeyOptions options;
  options.model_name = "gpt-4o";
  options.api_key = "pk-portkey-123";
  options.provider = "openai";
  options.provider_api_key = "sk-provider-456";
  return options;
}

// The fixed text for a run without failure makes a comparison with an expected message fail
// visibly. An exception not derived from std::exception passes through to the test framework.
inline std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Entries of `message_extra` are assigned after role and content, so they can replace these as
// well as add fields: passing {"content", nullptr} leaves a message with null content. The usage
// numbers must stay consistent: 5 + 2 = 7.
inline json::value completion(const std::string& text, json::object message_extra = {}) {
  json::object message{{"role", "assistant"}, {"content", text}};
  for (const auto& entry : message_extra) message[entry.key()] = entry.value();
  return json::object{{"id", "chatcmpl-1"},
                      {"object", "chat.completion"},
                      {"choices", json::array{{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}}}},
                      {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}}}};
}

// A stream chunk with `delta` as the only choice's delta.
inline std::string chunk_frame(json::object delta, json::value finish = nullptr) {
  // With the default null `finish` the chunk reads as one from the middle of a stream; pass a
  // reason such as "stop" for the closing chunk.
  json::object chunk{{"id", "chatcmpl-1"},
                     {"object", "chat.completion.chunk"},
                     {"choices", json::array{{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
  return qorv_test::sse_frame(json::serialize(chunk));
}

using qorv_test::invoke;

}  // namespace portkey_test
