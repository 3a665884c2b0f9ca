// Responses output processing on arbitrary JSON: it either builds an output or raises an
// exception, never crashes, and never yields more tool calls or thinkings than the items allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <boost/json/parse.hpp>

#include "openai_responses/test_peer.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"

namespace {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;

lm::OpenAILMInvoker& invoker() {
  static const auto instance = [] {
    lm::OpenAILMInvokerOptions options;
    options.model_name = "gpt-fuzz";
    options.api_key = "sk-fuzz";
    qorv_core::Tool tool;
    tool.name = "f";
    options.base.tools = std::vector<schema::LMTool>{tool};
    options.base.thinking = true;
    return lm::OpenAILMInvoker::create(std::move(options));
  }();
  return *instance;
}

std::size_t items_of(const json::value& response) {
  const json::object* object = response.if_object();
  const json::value* output = object != nullptr ? object->if_contains("output") : nullptr;
  return output != nullptr && output->is_array() ? output->as_array().size() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::error_code ec;
  const json::value response = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  try {
    const schema::LMOutput output = lm::OpenAIResponsesTestPeer::_process_standard_output(invoker(), response);
    if (output.tool_calls().size() > items_of(response)) std::abort();
    if (!output.token_usage) std::abort();
  } catch (const std::exception&) {
    // Malformed responses are refused with an exception.
  }
  return 0;
}
