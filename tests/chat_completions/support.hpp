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
#include "support/fake_server.hpp"

namespace cc_test {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

inline qorv_core::Tool weather_tool() {
  qorv_core::Tool tool;
  tool.name = "get_weather";
  tool.description = "Current weather of a city.";
  tool.input_schema = {{"type", "object"},
                       {"properties", {{"city", {{"type", "string"}}}, {"days", {{"type", "integer"}}}}},
                       {"required", json::array{"city"}}};
  tool.func = [](const json::object& args) -> qorv_core::Task<json::value> {
    co_return json::value("Sunny in " + std::string(args.at("city").as_string()));
  };
  return tool;
}

inline qorv_core::Tool time_tool() {
  qorv_core::Tool tool;
  tool.name = "get_time";
  tool.description = "Current time.";
  return tool;
}

// An invoker of the generic class talking to `server` under "/v1" with a fixed key.
inline std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> make_invoker(const qorv_test::FakeServer& server,
                                                                        lm::OpenAIChatCompletionsOptions options = {}) {
  if (options.model_name.empty()) options.model_name = "gpt-test";
  if (!options.api_key) options.api_key = "sk-test-key";
  options.base_url = server.url("/v1");
  return lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

// Records every event it receives.
struct EventLog {
  std::shared_ptr<qorv_core::EventEmitter> emitter;
  std::shared_ptr<std::vector<qorv_core::Event>> events = std::make_shared<std::vector<qorv_core::Event>>();

  EventLog() {
    auto sink = events;
    emitter = std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
        [sink](const qorv_core::Event& event) -> qorv_core::Task<void> {
          sink->push_back(event);
          co_return;
        }});
  }

  // "<type>:<value text>" per event, ids left out.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& e : *events)
      out.push_back(e.type + ":" + (e.value.is_string() ? std::string(e.value.get_string()) : std::string()));
    return out;
  }
};

}  // namespace cc_test
