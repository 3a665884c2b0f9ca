// Every recorded real Responses exchange, replayed by the fake server through the invoker.
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "fake_responses.hpp"
#include "support/run_task.hpp"

namespace {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
using namespace responses_fake;
using qorv_test::run_task;

constexpr std::string_view kSuffix = "/responses";

// What the invoker must extract from a response, counted straight from its JSON.
struct Expected {
  std::size_t texts = 0, tool_calls = 0, thinkings = 0, citations = 0, mcp_calls = 0, code_results = 0;
};

Expected expected_from(const json::value& response) {
  Expected e;
  const auto* output = response.as_object().if_contains("output");
  if (output == nullptr) return e;
  for (const auto& item : output->as_array()) {
    const std::string_view type = item.at("type").as_string();
    if (type == "message") {
      for (const auto& part : item.at("content").as_array()) {
        if (part.at("type") == "refusal") {
          ++e.texts;
          continue;
        }
        if (const auto* t = part.as_object().if_contains("text"); t && t->is_string() && !t->as_string().empty()) ++e.texts;
        if (const auto* a = part.as_object().if_contains("annotations"); a && a->is_array()) e.citations += a->as_array().size();
      }
    } else if (type == "function_call") {
      ++e.tool_calls;
    } else if (type == "reasoning") {
      if (const auto* s = item.as_object().if_contains("summary"); s && s->is_array())
        for (const auto& part : s->as_array())
          if (!part.at("text").as_string().empty()) ++e.thinkings;
    } else if (type == "mcp_call") {
      ++e.mcp_calls;
    } else if (type == "code_interpreter_call") {
      ++e.code_results;
    }
  }
  return e;
}

// The "data:" payloads of an event-stream body, LF or CRLF.
std::vector<json::value> stream_events(const std::string& body) {
  std::vector<json::value> out;
  std::string data;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? body.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!data.empty() && data != "[DONE]") out.push_back(json::parse(data));
      data.clear();
    } else if (line.rfind("data:", 0) == 0) {
      std::string value = line.substr(5);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      data += (data.empty() ? "" : "\n") + value;
    }
  }
  if (!data.empty() && data != "[DONE]") out.push_back(json::parse(data));
  return out;
}

TEST(RecordedResponses, EveryExchangeParsesIntoTheItemsItHolds) {
  const auto exchanges = qorv_test::load_recorded("openai_responses");
  ASSERT_FALSE(exchanges.empty());
  std::size_t plain = 0, streamed = 0, errors = 0;
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.source);
    const std::string path = e.path.substr(0, e.path.find('?'));
    ASSERT_TRUE(path.ends_with(kSuffix)) << path;
    qorv_test::FakeServer server;
    server.route(e.method, path, Reply::replay(e));
    lm::OpenAILMInvokerOptions options;
    options.model_name = "gpt-recorded";
    options.api_key = "sk-recorded";
    options.base_url = server.url(path.substr(0, path.size() - kSuffix.size()));
    options.model_kwargs = transport(server);
    options.base.tools = std::vector<schema::LMTool>{weather_tool()};
    options.base.thinking = true;
    auto invoker = lm::OpenAILMInvoker::create(std::move(options));
    const bool is_stream = e.content_type.find("event-stream") != std::string::npos ||
                           (e.status < 400 && e.body.rfind("event:", 0) == 0);
    CollectingEmitter sink;
    lm::InvokeArgs args;
    if (is_stream) args.event_emitter = sink.emitter;

    if (e.status >= 400) {
      ++errors;
      EXPECT_ANY_THROW(run_task([&] { return invoker->invoke(std::string("Hi"), args); }));
      continue;
    }

    json::value final_response;
    if (is_stream) {
      ++streamed;
      for (const auto& event : stream_events(e.body)) {
        const auto& type = event.at("type");
        if (type == "response.completed" || type == "response.incomplete") final_response = event.at("response");
      }
      ASSERT_FALSE(final_response.is_null()) << "recording without a final event";
    } else {
      ++plain;
      final_response = json::parse(e.body);
    }

    schema::LMOutput output;
    ASSERT_NO_THROW(output = run_task([&] { return invoker->invoke(std::string("Hi"), args); }));
    const Expected want = expected_from(final_response);
    EXPECT_EQ(output.texts().size(), want.texts);
    EXPECT_EQ(output.tool_calls().size(), want.tool_calls);
    EXPECT_EQ(output.thinkings().size(), want.thinkings);
    EXPECT_EQ(output.citations().size(), want.citations);
    EXPECT_EQ(output.mcp_calls().size(), want.mcp_calls);
    EXPECT_EQ(output.code_exec_results().size(), want.code_results);
    ASSERT_TRUE(output.token_usage);
    const json::value& usage = final_response.at("usage");  // null while a background job is queued
    EXPECT_EQ(output.token_usage->input_tokens,
              usage.is_null() ? 0 : usage.at("input_tokens").to_number<std::int64_t>());
    EXPECT_EQ(output.finish_details.at("status"), utils::Value(final_response.at("status")));
    if (is_stream && want.texts > 0) {
      std::string streamed_text;
      for (const auto& ev : *sink.events)
        if (ev.type == "response" && ev.value.is_string()) streamed_text += ev.value.as_string();
      EXPECT_FALSE(streamed_text.empty());
    }
  }
  EXPECT_GT(plain, 0u);
  EXPECT_GT(streamed, 0u);
  EXPECT_GT(errors, 0u);
}

}  // namespace
