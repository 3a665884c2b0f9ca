// Every recorded real Chat Completions exchange, replayed by the fake server through the invoker:
// the output holds the text, tool calls, thinking and usage the recording holds, and failures
// the recording reports fail the call.
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/run_task.hpp"
#include "support/sse_frames.hpp"

namespace {

using namespace cc_test;
using qorv_test::run_task;

constexpr std::string_view kSuffix = "/chat/completions";

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool has_error(const json::value& v) {
  const json::value* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
  return e != nullptr && e->is_object() && !e->as_object().empty();
}

// What the recording holds, read straight from its JSON.
struct Expected {
  std::string text;
  std::string thinking;
  std::vector<std::pair<std::string, std::string>> tool_calls;  // id, name
  std::optional<std::pair<std::int64_t, std::int64_t>> usage;
  bool fails = false;
};

void read_usage(const json::value& body, Expected& out) {
  const json::value* usage = body.as_object().if_contains("usage");
  if (usage == nullptr || !usage->is_object() || usage->as_object().empty()) return;
  auto count = [&](const char* key) -> std::int64_t {
    const json::value* v = usage->as_object().if_contains(key);
    return v != nullptr && v->is_int64() ? v->get_int64() : 0;
  };
  out.usage = {count("prompt_tokens"), count("completion_tokens")};
}

Expected expected_completion(const json::value& body) {
  Expected out;
  if (has_error(body)) {
    out.fails = true;
    return out;
  }
  const json::value* choices = body.as_object().if_contains("choices");
  if (choices != nullptr && choices->is_array()) {
    for (const auto& choice : choices->as_array()) {
      const json::value* message = choice.as_object().if_contains("message");
      if (message == nullptr || !message->is_object()) continue;
      const json::object& m = message->as_object();
      std::string reasoning = text_of(m, "reasoning_content");
      out.thinking += reasoning.empty() ? text_of(m, "reasoning") : reasoning;
      std::string refusal = text_of(m, "refusal");
      out.text += refusal.empty() ? text_of(m, "content") : refusal;
      const json::value* calls = m.if_contains("tool_calls");
      if (calls != nullptr && calls->is_array())
        for (const auto& call : calls->as_array())
          out.tool_calls.emplace_back(text_of(call.as_object(), "id"),
                                      text_of(call.at("function").as_object(), "name"));
    }
  }
  read_usage(body, out);
  return out;
}

Expected expected_stream(const std::string& body) {
  Expected out;
  bool done = false;
  std::set<std::string> seen_index;
  for (const auto& data : qorv_test::sse_frame_data(body)) {
    if (data.starts_with("[DONE]")) {
      done = true;
      break;
    }
    json::value chunk = json::parse(data);
    if (has_error(chunk)) {
      out.fails = true;
      return out;
    }
    const json::value* choices = chunk.as_object().if_contains("choices");
    if (choices != nullptr && choices->is_array()) {
      for (const auto& choice : choices->as_array()) {
        const json::value* delta = choice.as_object().if_contains("delta");
        if (delta == nullptr || !delta->is_object()) continue;
        const json::object& d = delta->as_object();
        std::string reasoning = text_of(d, "reasoning_content");
        out.thinking += reasoning.empty() ? text_of(d, "reasoning") : reasoning;
        out.text += text_of(d, "content");
        const json::value* calls = d.if_contains("tool_calls");
        if (calls != nullptr && calls->is_array())
          for (const auto& call : calls->as_array()) {
            std::string index = json::serialize(call.as_object().at("index"));
            if (seen_index.insert(index).second)
              out.tool_calls.emplace_back(text_of(call.as_object(), "id"),
                                          text_of(call.at("function").as_object(), "name"));
          }
      }
    }
    read_usage(chunk, out);
  }
  out.fails = !done;
  return out;
}

std::string joined(const std::vector<schema::Thinking>& items) {
  std::string out;
  for (const auto& t : items) out += t.thinking;
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& t : items) out += t;
  return out;
}

TEST(RecordedChatCompletionsReplay, EveryExchangeParsesIntoWhatTheRecordingHolds) {
  const auto exchanges = qorv_test::load_recorded("chat_completions");
  ASSERT_FALSE(exchanges.empty());
  std::size_t succeeded = 0, failed = 0, streams = 0, with_tools = 0, with_thinking = 0;
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.source);
    std::string path = e.path.substr(0, e.path.find('?'));
    ASSERT_TRUE(path.ends_with(kSuffix)) << path;
    const bool is_stream = e.content_type.find("event-stream") != std::string::npos;

    Expected expected;
    json::error_code ec;
    json::value body = is_stream ? json::value() : json::parse(e.body, ec);
    if (e.status >= 400 || (!is_stream && ec))
      expected.fails = true;
    else
      expected = is_stream ? expected_stream(e.body) : expected_completion(body);

    // The invoker keeps tool calls only for tools it has: offer every name the recording calls.
    std::vector<schema::LMTool> tools;
    for (const auto& [id, name] : expected.tool_calls) {
      qorv_core::Tool tool;
      tool.name = name;
      tools.emplace_back(tool);
    }
    if (tools.empty()) tools.emplace_back(time_tool());

    qorv_test::FakeServer server;
    server.route(e.method, path, qorv_test::Reply::replay(e));
    // With raw chunks kept, every frame is parsed in full; without, common frames take the short way.
    auto run = [&](bool keep_raw, EventLog& log, std::optional<schema::LMOutput>& output, std::exception_ptr& error) {
      lm::OpenAIChatCompletionsOptions options{.model_name = "recorded", .api_key = "sk-recorded",
                                               .base_url = server.url(path.substr(0, path.size() - kSuffix.size()))};
      options.base.thinking = true;
      options.base.tools = tools;
      options.include_raw_response = keep_raw;
      auto invoker = lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
      lm::InvokeArgs args;
      if (is_stream) args.event_emitter = log.emitter;
      try {
        output = run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
      } catch (...) {
        error = std::current_exception();
      }
    };
    EventLog log;
    std::optional<schema::LMOutput> output;
    std::exception_ptr error;
    run(false, log, output, error);
    if (is_stream) {
      EventLog full_log;
      std::optional<schema::LMOutput> full;
      std::exception_ptr full_error;
      run(true, full_log, full, full_error);
      EXPECT_EQ(log.summary(), full_log.summary());
      EXPECT_EQ(bool(error), bool(full_error));
      if (output && full) {
        EXPECT_EQ(joined(output->texts()), joined(full->texts()));
        EXPECT_EQ(joined(output->thinkings()), joined(full->thinkings()));
        EXPECT_EQ(output->tool_calls().size(), full->tool_calls().size());
        EXPECT_EQ(output->token_usage.has_value(), full->token_usage.has_value());
      }
    }
    streams += is_stream;
    if (expected.fails) {
      ++failed;
      EXPECT_TRUE(error) << "a reported failure was returned as success";
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const qorv_zavodizod::exceptions::BaseInvokerError&) {
        } catch (const std::exception& other) {
          ADD_FAILURE() << "not a coded invoker error: " << other.what();
        }
      }
      continue;
    }
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& other) {
        ADD_FAILURE() << "failed: " << other.what();
      }
      continue;
    }
    ++succeeded;
    EXPECT_EQ(joined(output->texts()), expected.text);
    EXPECT_EQ(joined(output->thinkings()), expected.thinking);
    with_thinking += !expected.thinking.empty();
    with_tools += !expected.tool_calls.empty();
    const auto calls = output->tool_calls();
    ASSERT_EQ(calls.size(), expected.tool_calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].id, expected.tool_calls[i].first);
      EXPECT_EQ(calls[i].name, expected.tool_calls[i].second);
    }
    if (expected.usage) {
      if (output->token_usage) {
        EXPECT_EQ(output->token_usage->input_tokens, expected.usage->first);
        EXPECT_EQ(output->token_usage->output_tokens, expected.usage->second);
      } else {
        EXPECT_EQ(*output->metadata.find("qorv.usage.status"), utils::Value("invalid"));
      }
    } else {
      EXPECT_FALSE(output->token_usage.has_value());
    }
  }
  EXPECT_GT(succeeded, 0u);
  EXPECT_GT(failed, 0u);
  EXPECT_GT(streams, 0u);
  EXPECT_GT(with_tools, 0u);
  EXPECT_GT(with_thinking, 0u);
}

}  // namespace
