// Lets a decision model pick, from a few candidate tools, the ones a question needs, then asks a
// language model the question with only those tools: fewer tool definitions in the request, and
// no tool the question has no use for.
//
//   tool_selection <decision-model-id> <language-model-id> [question]
//
// Decision model identifiers, e.g. "perplexity/<model>" or "dirido/http://127.0.0.1:8000/v1:<model>"
// (a vLLM server); the tool selector asks with structured instructions, which these invokers take.
// Language model identifiers, e.g. "openai-chat-completions/gpt-4o-mini". The key comes from
// QORV_API_KEY (used for both models), else each provider's own variable (PERPLEXITY_API_KEY,
// OPENAI_API_KEY...).
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "qorv_core/print_error.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "qorv_zavodizod/tool_selector.hpp"

namespace json = boost::json;
namespace dm = qorv_zavodizod::dm_invoker;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

namespace {

// A function tool taking one text argument; running it prints the call and returns `answer`.
qorv_core::Tool tool(std::string name, std::string description, std::string argument, std::string answer) {
  qorv_core::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = {{"type", "object"},
                    {"properties", {{argument, {{"type", "string"}}}}},
                    {"required", json::array{json::value(argument)}}};
  t.func = [name = t.name, answer = std::move(answer)](const json::object& args) -> qorv_core::Task<json::value> {
    std::cout << "[tool] " << name << "(" << json::serialize(args) << ")\n";
    co_return json::value(answer);
  };
  return t;
}

// The candidates: everything this application could offer a model.
std::vector<qorv_core::Tool> candidate_tools() {
  return {tool("get_weather", "Returns the current weather of a city.", "city",
               "18 degrees Celsius, light rain, wind 12 km/h."),
          tool("convert_currency", "Converts an amount of money between currencies, e.g. '100 EUR to USD'.", "query",
               "100 EUR = 108.20 USD"),
          tool("send_email", "Sends an e-mail to an address.", "address", "sent")};
}

std::string names(const std::vector<qorv_core::Tool>& tools) {
  std::string out;
  for (const auto& t : tools) out += (out.empty() ? "" : ", ") + t.name;
  return out.empty() ? "(none)" : out;
}

qorv_core::Task<int> run(std::string dm_model_id, std::string lm_model_id, std::optional<std::string> api_key,
                         std::string question) {
  const utils::Value credentials = api_key ? utils::Value(*api_key) : utils::Value();
  std::vector<schema::Message> messages{schema::Message::user(question)};
  std::vector<qorv_core::Tool> candidates = candidate_tools();
  std::cout << "question: " << question << "\ncandidates: " << names(candidates) << "\n";

  // One decision request: a yes/no question per candidate; those whose "yes" reaches the
  // threshold (0.5 by default) are kept.
  auto decision_model = dm::build_dm_invoker(dm_model_id, credentials);
  qorv_zavodizod::tool_selector::DMToolSelector selector(decision_model);
  std::vector<qorv_core::Tool> selected = co_await selector.select(messages, candidates);
  co_await decision_model->release_resources();
  std::cout << "selected by " << decision_model->model_id() << ": " << names(selected) << "\n";

  // The language-model request sees only the selected tools; the library runs the ones it calls.
  auto invoker = lm::build_lm_invoker(lm_model_id, credentials);
  invoker->set_tools(std::vector<schema::LMTool>(selected.begin(), selected.end()));
  lm::InvokeArgs args;
  args.max_calls = 3;  // room for the tool calls and the answer that uses their results
  schema::LMOutput output = co_await invoker->invoke(messages, std::move(args));
  co_await invoker->release_resources();

  std::cout << "answer from " << invoker->model_id() << ": " << output.text() << "\n";
  co_return output.text().empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <decision-model-id> <language-model-id> [question]\n";
    return 2;
  }
  std::optional<std::string> api_key;
  if (const char* key = std::getenv("QORV_API_KEY"); key != nullptr && key[0] != '\0') api_key = key;
  std::string question = argc > 3 ? argv[3] : "What is the weather in Oslo right now?";

  boost::asio::io_context io;
  int status = 1;
  boost::asio::co_spawn(io, run(argv[1], argv[2], api_key, question), [&status](std::exception_ptr error, int result) {
    if (!error) {
      status = result;
      return;
    }
    qorv_core::print_error(std::cerr, error);
  });
  io.run();
  return status;
}
