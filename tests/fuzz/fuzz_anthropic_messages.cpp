// Anthropic replies on arbitrary JSON: a message object goes through the output processing, an
// array of stream events through the message assembly (plain deltas from their compact text) and
// then the output processing of the assembled message. Each either gives a result or raises an
// exception, never crashes, and never yields more tool calls than the message has blocks.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "anthropic/test_peer.hpp"
#include "provider_clients/anthropic/client.hpp"
#include "support/run_task.hpp"

namespace {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;

lm::AnthropicLMInvoker& invoker() {
  static const auto instance = [] {
    lm::AnthropicLMInvokerOptions options;
    options.model_name = "claude-fuzz";
    options.api_key = "sk-fuzz";
    return lm::AnthropicLMInvoker::create(std::move(options));
  }();
  return *instance;
}

std::size_t blocks_of(const json::value& message) {
  const json::object* object = message.if_object();
  const json::value* content = object != nullptr ? object->if_contains("content") : nullptr;
  return content != nullptr && content->is_array() ? content->as_array().size() : 0;
}

void process(const json::value& message) {
  const schema::LMOutput output =
      qorv_test::run_task([&] { return lm::AnthropicTestPeer::process_standard_output(invoker(), message); });
  if (output.tool_calls().size() > blocks_of(message)) std::abort();
  if (!output.token_usage) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::error_code ec;
  const json::value input = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  try {
    if (const json::array* events = input.if_array()) {
      qorv_zavodizod::provider_clients::anthropic::MessageAssembler assembler;
      for (const auto& event : *events) {
        // As the stream reads them: plain deltas from their text, the rest as JSON.
        const std::string data = json::serialize(event);
        const json::value* out = assembler.apply_plain_delta(data);
        if (out == nullptr) out = assembler.apply(event);
        if (out == nullptr) std::abort();
        const json::object* o = out->if_object();
        const json::value* message = o != nullptr ? o->if_contains("message") : nullptr;
        if (assembler.stopped() && message != nullptr) {
          process(*message);
          break;
        }
      }
    } else {
      process(input);
    }
  } catch (const std::exception&) {
    // Malformed replies are refused with an exception.
  }
  return 0;
}
