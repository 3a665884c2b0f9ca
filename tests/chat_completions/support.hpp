// Shared helpers of the Chat Completions invoker tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/event.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "support/events.hpp"
#include "support/fake_server.hpp"
#include "support/tools.hpp"

namespace cc_test {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

using qorv_test::time_tool;
using qorv_test::weather_tool;

// An invoker of the generic class talking to `server` under "/v1" with a fixed key.
inline std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> make_invoker(const qorv_test::FakeServer& server,
                                                                        lm::OpenAIChatCompletionsOptions options = {}) {
  if (options.model_name.empty()) options.model_name = "gpt-test";
  if (!options.api_key) options.api_key = "sk-test-key";
  options.base_url = server.url("/v1");
  return lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

using EventLog = qorv_test::EventCollector;

}  // namespace cc_test
