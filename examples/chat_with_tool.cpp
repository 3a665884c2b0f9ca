// Builds a language-model invoker from a model identifier, gives it a weather tool and asks a
// question: the answer streams to the terminal while the library runs the tool the model calls.
//
//   chat_with_tool <model-id> [question]
//
// The model identifier is any the builder accepts, e.g. "openai-chat-completions/gpt-4o-mini",
// "groq/llama-3.1-8b-instant" or "openai-chat-completions/http://127.0.0.1:8080/v1:my-model".
// The key comes from QORV_API_KEY, else the provider's own variable (OPENAI_API_KEY, GROQ_API_KEY...),
// which the library sends only to that provider's own host; it is never taken on the command line,
// where other users of the machine could read it.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "qorv_core/event.hpp"
#include "qorv_core/print_error.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

namespace {

qorv_core::Tool weather_tool() {
  qorv_core::Tool tool;
  tool.name = "get_weather";
  tool.description = "Returns the current weather of a city.";
  tool.input_schema = {{"type", "object"},
                       {"properties", {{"city", {{"type", "string"}, {"description", "City name"}}}}},
                       {"required", json::array{"city"}}};
  tool.func = [](const json::object& args) -> qorv_core::Task<json::value> {
    const json::value* city = args.if_contains("city");
    std::string name = city != nullptr && city->is_string() ? std::string(city->get_string()) : "somewhere";
    std::cout << "\n[tool] get_weather(" << json::serialize(args) << ")\n" << std::flush;
    co_return json::value(name + ": 18 degrees Celsius, light rain, wind 12 km/h.");
  };
  return tool;
}

// Prints answer text as it arrives; thinking goes to stderr.
std::shared_ptr<qorv_core::EventEmitter> terminal_emitter() {
  return std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
      [](const qorv_core::Event& event) -> qorv_core::Task<void> {
        // Content events carry the pieces; the start and end events of a block carry none.
        const bool thinking = event.type == qorv_core::EventType::THINKING;
        if ((thinking || event.type == qorv_core::EventType::RESPONSE) && event.value.is_string()) {
          (thinking ? std::cerr : std::cout) << std::string_view(event.value.get_string()) << std::flush;
        }
        co_return;
      }});
}

qorv_core::Task<int> run(std::string model_id, std::optional<std::string> api_key, std::string question) {
  auto invoker = lm::build_lm_invoker(model_id, api_key ? utils::Value(*api_key) : utils::Value());
  invoker->set_tools(std::vector<schema::LMTool>{weather_tool()});
  std::cout << "model: " << invoker->model_id() << "\nquestion: " << question << "\nanswer: " << std::flush;

  lm::InvokeArgs args;
  args.event_emitter = terminal_emitter();
  args.max_calls = 3;  // room for the tool call and the answer that uses its result
  schema::LMOutput output = co_await invoker->invoke(question, std::move(args));
  co_await invoker->release_resources();

  std::cout << "\n\nfinal text: " << output.text() << "\n";
  if (output.token_usage)
    std::cout << "tokens: " << output.token_usage->input_tokens << " in, " << output.token_usage->output_tokens
              << " out\n";
  co_return output.text().empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <model-id> [question]\n";
    return 2;
  }
  std::optional<std::string> api_key;
  if (const char* key = std::getenv("QORV_API_KEY"); key != nullptr && key[0] != '\0') api_key = key;
  std::string question = argc > 2 ? argv[2] : "What is the weather in Paris right now? Use the tool.";

  boost::asio::io_context io;
  int status = 1;
  boost::asio::co_spawn(io, run(argv[1], api_key, question), [&status](std::exception_ptr error, int result) {
    if (!error) {
      status = result;
      return;
    }
    std::cerr << "\n";
    qorv_core::print_error(std::cerr, error);
  });
  io.run();
  return status;
}
