// Recorded real exchanges replayed through the invoker: every answer gives the text, thinking,
// tool calls and usage the recording holds; every recorded failure raises a coded error.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "fake_anthropic.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/recorded_replay.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace anthropic_fake;
namespace ex = qorv_zavodizod::exceptions;

// What a recording holds, read from its body independently of the client layer.
struct Expected {
  std::string text;
  std::vector<std::string> thinking;                            // thinking texts, redacted blocks as "<redacted>"
  // The input is kept as a parsed value, so it is compared by content and not by spacing or member
  // order.
  std::vector<std::pair<std::string, json::value>> tool_calls;  // id, input
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// A count that is absent, null or not a signed integer reads as 0, so the cache counts may be
// missing from a recording.
std::int64_t count(const json::object& usage, std::string_view key) {
  const json::value* v = usage.if_contains(key);
  return v != nullptr && v->is_int64() ? v->get_int64() : 0;
}

// Assigns the totals and does not add to earlier ones, so it is called once per answer. Cached
// tokens count as input: input_tokens 10 with cache_read_input_tokens 200 and no creation count
// gives 210.
void add_usage(Expected& e, const json::object& usage) {
  e.input_tokens = count(usage, "input_tokens") + count(usage, "cache_read_input_tokens") +
                   count(usage, "cache_creation_input_tokens");
  e.output_tokens = count(usage, "output_tokens");
}

// Text blocks run together into one string, while thinking and tool calls keep one entry per block
// in the order they are added. A block of another type changes nothing.
void add_block(Expected& e, const json::object& block) {
  const std::string_view type = block.at("type").as_string();
  if (type == "text") e.text += block.at("text").as_string();
  if (type == "thinking") e.thinking.emplace_back(block.at("thinking").as_string());
  if (type == "redacted_thinking") e.thinking.emplace_back("<redacted>");
  if (type == "tool_use") e.tool_calls.emplace_back(std::string(block.at("id").as_string()), block.at("input"));
}

Expected from_message(const json::object& message) {
  Expected e;
  for (const auto& block : message.at("content").as_array()) add_block(e, block.as_object());
  add_usage(e, message.at("usage").as_object());
  return e;
}

// Rebuilds the blocks from the event stream, then passes each to add_block, so streamed and whole
// answers end in the same form.
Expected from_stream(const std::string& body) {
  std::map<std::int64_t, json::object> blocks;
  // Tool input is gathered as text, because a fragment such as {"a": is not JSON until the rest
  // has arrived.
  std::map<std::int64_t, std::string> partial;
  json::object usage;
  Expected e;
  for (const auto& data : qorv_test::sse_data(body)) {
    const json::object event = json::parse(data).as_object();
    const std::string_view type = event.at("type").as_string();
    // The usage from message_start is the base, and message_delta replaces members instead of
    // adding to them: output_tokens 1 followed by 25 gives 25. A null leaves the earlier value in
    // place.
    if (type == "message_start") usage = event.at("message").at("usage").as_object();
    if (type == "message_delta")
      for (const auto& kv : event.at("usage").as_object())
        if (!kv.value().is_null()) usage[kv.key()] = kv.value();
    // The start event supplies the type, the id and the initial empty string. The deltas below
    // append to that string, and as_string would throw if it were absent.
    if (type == "content_block_start") blocks[event.at("index").as_int64()] = event.at("content_block").as_object();
    if (type == "content_block_delta") {
      json::object& block = blocks[event.at("index").as_int64()];
      const json::object& delta = event.at("delta").as_object();
      const std::string_view kind = delta.at("type").as_string();
      if (kind == "text_delta")
        block["text"] = std::string(block["text"].as_string()) + std::string(delta.at("text").as_string());
      if (kind == "thinking_delta")
        block["thinking"] = std::string(block["thinking"].as_string()) + std::string(delta.at("thinking").as_string());
      if (kind == "input_json_delta") partial[event.at("index").as_int64()] += delta.at("partial_json").as_string();
    }
    if (type == "content_block_stop") {
      const std::int64_t index = event.at("index").as_int64();
      json::object& block = blocks[index];
      // With no fragments, the input given by the start event stands.
      if (!partial[index].empty()) block["input"] = json::parse(partial[index]);
      // Blocks are added as they stop, so a block without a stop event adds nothing to the
      // expected answer.
      add_block(e, block);
    }
  }
  // Runs after the loop, once every message_delta has been merged.
  add_usage(e, usage);
  return e;
}

// Joins without a separator, as add_block does, so the two strings can be compared directly.
std::string joined_text(const schema::LMOutput& output) {
  std::string out;
  for (const auto& item : output.outputs)
    if (item.type == "text") out += std::get<std::string>(item.output);
  return out;
}

TEST(AnthropicRecorded, MessagesReplayIntoTheirContent) {
  // The counters are captured by reference and checked at the end, so the test cannot pass when a
  // kind of recording is missing.
  int answers = 0, streams = 0, failures = 0;
  qorv_test::replay_recorded(
      {"anthropic_messages", "/v1/messages"},
      [](const qorv_test::RecordedCall& call) -> std::shared_ptr<lm::BaseLMInvoker> {
        lm::AnthropicLMInvoker::Options options;
        options.model_name = kModel;
        options.api_key = kKey;
        options.model_kwargs = utils::AnyMap{{"base_url", call.base_url}};
        return lm::AnthropicLMInvoker::create(std::move(options));
      },
      [&](const qorv_test::RecordedCall& call, const qorv_test::RecordedResult& result) {
        // A recorded status of 400 or above must surface as an exception. The ASSERTs in this
        // lambda return from the lambda alone, not from the test.
        if (call.exchange.status >= 400) {
          ++failures;
          ASSERT_TRUE(result.error);
          try {
            // Rethrown because an exception_ptr does not show its type. Catching the base by
            // reference accepts every class derived from it.
            std::rethrow_exception(result.error);
          } catch (const ex::BaseInvokerError&) {
          } catch (...) {
            ADD_FAILURE() << "not coded: " << qorv_test::describe_error(result.error);
          }
          return;
        }
        ASSERT_FALSE(result.error) << qorv_test::describe_error(result.error);
        const Expected expected =
            call.stream ? from_stream(call.exchange.body) : from_message(json::parse(call.exchange.body).as_object());
        ++(call.stream ? streams : answers);
        const auto& output = *result.output;
        EXPECT_EQ(joined_text(output), expected.text);
        std::vector<std::string> thinking;
        // Uses the same marker as add_block, so a redacted block is checked for its place in the
        // list and not for its data.
        for (const auto& t : output.thinkings())
          thinking.push_back(t.type == "redacted_thinking" ? "<redacted>" : t.thinking);
        EXPECT_EQ(thinking, expected.thinking);
        const auto calls = output.tool_calls();
        // The sizes must match before the loop indexes both lists.
        ASSERT_EQ(calls.size(), expected.tool_calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
          EXPECT_EQ(calls[i].id, expected.tool_calls[i].first);
          EXPECT_EQ(json::value(calls[i].args.to_json()), expected.tool_calls[i].second);
        }
        ASSERT_TRUE(output.token_usage);
        EXPECT_EQ(output.token_usage->input_tokens, expected.input_tokens);
        EXPECT_EQ(output.token_usage->output_tokens, expected.output_tokens);
        // For a stream, the text sent out as events must match too, not just the final output.
        if (call.stream) EXPECT_EQ(result.events.text("response"), expected.text);
      });
  EXPECT_GT(answers, 0);
  EXPECT_GT(streams, 0);
  EXPECT_GT(failures, 0);
}

// Each recorded exchange gets its own server and invoker, so one reply cannot answer for another.
TEST(AnthropicRecorded, TokenCountsReplay) {
  const auto exchanges = qorv_test::load_recorded("anthropic_count_tokens");
  ASSERT_FALSE(exchanges.empty());
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.source);
    qorv_test::FakeServer server;
    // The route takes the path without its query. When there is no '?', find returns npos and
    // substr keeps the whole path.
    server.route(e.method, e.path.substr(0, e.path.find('?')), Reply::replay(e));
    auto invoker = make(server);
    std::optional<std::int64_t> counted;
    std::exception_ptr error;
    try {
      // The text sent need not match the recorded request, since the expected count is read from
      // the recorded body.
      counted = qorv_test::run_task([&] { return invoker->count_input_tokens(std::string("Hi")); });
    } catch (...) {
      error = std::current_exception();
    }
    // Failures here must be ModelNotFoundError, whereas the message replay accepts any
    // BaseInvokerError.
    if (e.status >= 400) {
      ASSERT_TRUE(error);
      try {
        std::rethrow_exception(error);
      } catch (const ex::ModelNotFoundError&) {
      } catch (...) {
        ADD_FAILURE() << qorv_test::describe_error(error);
      }
      continue;
    }
    ASSERT_FALSE(error) << qorv_test::describe_error(error);
    // An empty optional never equals a number, so a missing count fails here.
    EXPECT_EQ(counted, json::parse(e.body).at("input_tokens").as_int64());
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
