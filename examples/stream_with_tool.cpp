// A streamed call with a tool, in few lines: the answer prints as it arrives, and the library runs
// the tool the model calls between the two model calls.
//
//   stream_with_tool [model-id]      (default openai/gpt-4o-mini; key from QORV_API_KEY or OPENAI_API_KEY)
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/event.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/print_error.hpp"  // prints an error and each error that caused it
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"  // the builder
#include "qorv_zavodizod/lm_invoker/base_lm_invoker.hpp"   // BaseLMInvoker, InvokeArgs; qorv_zavodizod::schema::LMOutput

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace utils = qorv_zavodizod::utils;

qorv_core::Task<void> ask(std::string model_id) {
  qorv_core::Tool weather;
  weather.name = "get_weather";
  weather.description = "Returns the current weather of a city.";
  weather.input_schema = {{"type", "object"},
                          {"properties", {{"city", {{"type", "string"}}}}},
                          {"required", json::array{"city"}}};
  weather.func = [](const json::object& args) -> qorv_core::Task<json::value> {
    co_return json::value(std::string(args.at("city").as_string()) + ": 18 degrees Celsius, light rain");
  };

  // The key: QORV_API_KEY when set, else the provider's own variable (OPENAI_API_KEY, ...).
  const char* key = std::getenv("QORV_API_KEY");
  auto invoker = lm::build_lm_invoker(model_id, key ? utils::Value(std::string(key)) : utils::Value());
  invoker->set_tools(std::vector<qorv_zavodizod::schema::LMTool>{weather});

  lm::InvokeArgs args;
  args.max_calls = 2;  // the tool call, then the answer that uses its result
  args.event_emitter = std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
      [](const qorv_core::Event& event) -> qorv_core::Task<void> {
        if (event.type == qorv_core::EventType::RESPONSE && event.value.is_string())
          std::cout << std::string_view(event.value.get_string()) << std::flush;
        co_return;
      }});
  co_await invoker->invoke("What is the weather in Oslo?", std::move(args));  // returns the whole LMOutput too
  std::cout << "\n";
}

int main(int argc, char** argv) {
  boost::asio::io_context io;
  int status = 0;
  boost::asio::co_spawn(io, ask(argc > 1 ? argv[1] : "openai/gpt-4o-mini"), [&](std::exception_ptr error) {
    if (error) {
      qorv_core::print_error(std::cerr, error);
      status = 1;
    }
  });
  io.run();
  return status;
}
