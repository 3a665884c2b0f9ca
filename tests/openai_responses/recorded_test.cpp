// Every recorded real Responses exchange, replayed by the fake server through the invoker.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "fake_responses.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/recorded_replay.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
using namespace responses_fake;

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

// The JSON events of an event-stream body.
std::vector<json::value> stream_events(const std::string& body) {
  std::vector<json::value> out;
  for (const auto& data : qorv_test::sse_data(body))
    if (!data.empty() && data != "[DONE]") out.push_back(json::parse(data));
  return out;
}

// The block starts that no later end of the same kind and id closes, as "<kind> <id>".
std::vector<std::string> unclosed_blocks(const std::vector<qorv_core::Event>& events) {
  std::vector<std::string> open;
  for (const auto& e : events) {
    const bool start = e.type.ends_with("_start"), end = e.type.ends_with("_end");
    if (!start && !end) continue;
    const std::string block = e.type.substr(0, e.type.rfind('_')) + " " + e.id.value_or("");
    if (start) {
      open.push_back(block);
    } else if (auto it = std::find(open.begin(), open.end(), block); it != open.end()) {
      open.erase(it);
    }
  }
  return open;
}

std::shared_ptr<lm::BaseLMInvoker> make_recorded(const qorv_test::RecordedCall& call) {
  lm::OpenAILMInvokerOptions options;
  options.model_name = "gpt-recorded";
  options.api_key = "sk-recorded";
  options.base_url = call.base_url;
  options.model_kwargs = transport(call.server);
  options.base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
  options.base.thinking = true;
  return lm::OpenAILMInvoker::create(std::move(options));
}

struct Counts {
  std::size_t plain = 0, streamed = 0, errors = 0, failed_streams = 0;
};

// The invoker's result for one exchange against what the recording holds.
void expect_recorded(const qorv_test::RecordedCall& call, const qorv_test::RecordedResult& result, Counts& counts) {
  const auto& e = call.exchange;
  if (e.status >= 400) {
    ++counts.errors;
    EXPECT_TRUE(result.error) << "a failure status was returned as success";
    return;
  }

  json::value final_response;
  if (call.stream) {
    ++counts.streamed;
    for (const auto& event : stream_events(e.body)) {
      const auto& type = event.at("type");
      if (type == "response.completed" || type == "response.incomplete") final_response = event.at("response");
      if (type == "response.failed") {
        // A failed response is raised as a coded error.
        ++counts.failed_streams;
        ASSERT_TRUE(result.error) << "a failed response was returned as success";
        EXPECT_NO_THROW(([&] {
          try {
            std::rethrow_exception(result.error);
          } catch (const qorv_zavodizod::exceptions::BaseInvokerError&) {
          }
        }()));
        return;
      }
    }
    ASSERT_FALSE(final_response.is_null()) << "recording without a final event";
  } else {
    ++counts.plain;
    final_response = json::parse(e.body);
  }

  ASSERT_FALSE(result.error) << qorv_test::describe_error(result.error);
  const schema::LMOutput& output = *result.output;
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
  if (call.stream && want.texts > 0) EXPECT_FALSE(result.events.text("response").empty());
  if (call.stream) EXPECT_EQ(unclosed_blocks(*result.events.events), std::vector<std::string>{});
}

const qorv_test::RecordedApi kResponses{"openai_responses", "/responses"};

TEST(RecordedResponses, EveryExchangeParsesIntoTheItemsItHolds) {
  Counts counts;
  qorv_test::replay_recorded(kResponses, make_recorded,
                             [&](const qorv_test::RecordedCall& call, const qorv_test::RecordedResult& result) {
                               expect_recorded(call, result, counts);
                             });
  EXPECT_GT(counts.plain, 0u);
  EXPECT_GT(counts.streamed, 0u);
  EXPECT_GT(counts.errors, 0u);
}

// Shapes other recordings hold: a stream whose final event is a failed response.
TEST(RecordedResponses, ReplyShapesAreReadAsTheInvokerReadsThem) {
  Counts counts;
  qorv_test::replay_exchanges(qorv_test::load_reply_shapes(kResponses.file), kResponses, make_recorded,
                              [&](const qorv_test::RecordedCall& call, const qorv_test::RecordedResult& result) {
                                expect_recorded(call, result, counts);
                              });
  EXPECT_EQ(counts.failed_streams, 1u);
}

}  // namespace

}  // namespace QORV_UNITY_ID
