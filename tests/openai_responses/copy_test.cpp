// Copies of a Responses invoker send their own settings and share their source's client.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_responses.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
using namespace responses_fake;
using qorv_test::run_task;

// "<type>" per tool of a request body, "function:<name>" for functions.
std::vector<std::string> tool_kinds(const json::value& body) {
  std::vector<std::string> kinds;
  if (const json::value* tools = body.as_object().if_contains("tools"))
    for (const auto& tool : tools->as_array()) {
      std::string kind(tool.at("type").as_string());
      if (kind == "function") kind += ":" + std::string(tool.at("name").as_string());
      kinds.push_back(std::move(kind));
    }
  return kinds;
}

TEST(OpenAIResponsesCopy, CopySendsItsOwnToolsThroughTheSourcesClient) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/responses", responses(response(json::array{message("ok")})));
  lm::OpenAILMInvokerOptions options;
  options.base.tools = std::vector<schema::LMTool>{weather_tool(), schema::NativeTool::web_search()};
  options.base.client_config = utils::AnyMap{{"lifecycle", "persistent"}};
  auto source = make(server, std::move(options));

  std::shared_ptr<lm::BaseLMInvoker> copy = source->copy();
  auto& typed = dynamic_cast<lm::OpenAILMInvoker&>(*copy);
  EXPECT_EQ(typed.client(), source->client());
  copy->set_tools(std::vector<schema::LMTool>{schema::NativeTool::code_interpreter()});

  run_task([&] { return copy->invoke(std::string("from copy")); });
  run_task([&] { return source->invoke(std::string("from source")); });

  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(tool_kinds(server.requests()[0].json()), std::vector<std::string>{"code_interpreter"});
  EXPECT_EQ(tool_kinds(server.requests()[1].json()),
            (std::vector<std::string>{"function:get_weather", "web_search"}));
  EXPECT_EQ(source->tools().size(), 1u);
  EXPECT_EQ(source->native_tools().size(), 1u);
}

}  // namespace

}  // namespace QORV_UNITY_ID
