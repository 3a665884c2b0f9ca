// Recorded real exchanges replayed through the converted routes (Messages API, Gemini
// generateContent, Bedrock Converse): each answer gives the same text, tool calls and usage as
// through the provider's native invoker, and each recorded failure a coded error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anthropic/fake_anthropic.hpp"
#include "bedrock/fake_bedrock.hpp"
#include "google/support.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "support/recorded_replay.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace litellm_test;
using qorv_test::FakeServer;
using qorv_test::Reply;
namespace ex = qorv_zavodizod::exceptions;

// What one invocation came to. call() fills exactly one member: the output when invoke returned,
// the error when it threw. So the tests check the error before they dereference the output.
struct Outcome {
  std::optional<schema::LMOutput> output;
  std::exception_ptr error;
};

// Joins the text parts with no separator, so two invokers that split the same answer into a
// different number of parts still compare equal.
std::string joined_text(const schema::LMOutput& output) {
  std::string out;
  for (const auto& text : output.texts()) out += text;
  return out;
}

// Runs one prompt and turns whatever is thrown into a value, so a failure of either invoker can be
// compared instead of ending the test at once.
Outcome call(lm::BaseLMInvoker& invoker, bool stream) {
  Outcome out;
  // Declared ahead of the arguments and the call, since the emitter handed over belongs to this
  // collector. The events themselves are dropped; just the final output is compared.
  qorv_test::EventCollector events;
  lm::InvokeArgs args;
  // The emitter is what asks for a streamed answer. Without one the same prompt goes out as a
  // plain call.
  if (stream) args.event_emitter = events.emitter;
  try {
    out.output = invoke(invoker, std::string("Hi"), std::move(args));
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

// Each recorded exchange is served to both invokers by the same fake server, and the native
// invoker's outcome is the expected value for the route's. No answer is written out here, so new
// recordings need no new assertions.
TEST(LiteLLMRecorded, AnthropicAnswersMatchTheNativeInvoker) {
  const auto exchanges = qorv_test::load_recorded("anthropic_messages");
  ASSERT_FALSE(exchanges.empty());
  int answers = 0, streams = 0, failures = 0;
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.source);
    // A fresh server for each exchange, as the exchanges can share a path while their replies
    // differ.
    FakeServer server;
    // The route is registered without the query: "/v1/messages?beta=true" becomes "/v1/messages".
    // With no '?' find gives npos, and substr then keeps the whole path.
    server.route(exchange.method, exchange.path.substr(0, exchange.path.find('?')), Reply::replay(exchange));
    // Taken from the recorded reply, not from the request, so a failure that came back as plain
    // JSON is replayed as a plain call. The prefix test also accepts a header with parameters,
    // such as "text/event-stream; charset=utf-8".
    const bool stream = exchange.content_type.starts_with("text/event-stream");
    Upstream upstream("anthropic", server, "", kAnthropicKey);

    // With a tool, so that plain answers read their tool calls (the Chat Completions reading skips
    // them for an invoker without tools).
    lm::AnthropicLMInvoker::Options native_options;
    native_options.base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
    auto native = anthropic_fake::make(server, std::move(native_options));
    const Outcome expected = call(*native, stream);
    lm::LMInvokerOptions base;
    base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
    const Outcome got = call(*make("anthropic/claude-test", std::move(base)), stream);

    // For a recorded failure just the route's error is checked: its class name has to contain
    // "Error". The continue also keeps the comparisons below from reading an output that was never
    // set.
    if (exchange.status >= 400) {
      ++failures;
      ASSERT_TRUE(got.error);
      EXPECT_NE(error_class_of([&] { std::rethrow_exception(got.error); }).find("Error"), std::string::npos)
          << qorv_test::describe_error(got.error);
      continue;
    }
    ASSERT_FALSE(expected.error) << qorv_test::describe_error(expected.error);
    ASSERT_FALSE(got.error) << qorv_test::describe_error(got.error);
    // The conditional yields the counter itself, not a copy, so the increment lands in one of the
    // two variables.
    ++(stream ? streams : answers);
    EXPECT_EQ(joined_text(*got.output), joined_text(*expected.output));
    const auto got_calls = got.output->tool_calls();
    const auto expected_calls = expected.output->tool_calls();
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the length
    // of the first.
    ASSERT_EQ(got_calls.size(), expected_calls.size());
    for (std::size_t i = 0; i < got_calls.size(); ++i) {
      EXPECT_EQ(got_calls[i].id, expected_calls[i].id);
      EXPECT_EQ(got_calls[i].args, expected_calls[i].args);
    }
    // Both sides may lack usage, and that passes. If one side has it and the other does not, the
    // test stops here, before the counts are dereferenced.
    ASSERT_EQ(got.output->token_usage.has_value(), expected.output->token_usage.has_value());
    if (expected.output->token_usage) {
      EXPECT_EQ(got.output->token_usage->input_tokens, expected.output->token_usage->input_tokens);
      EXPECT_EQ(got.output->token_usage->output_tokens, expected.output->token_usage->output_tokens);
    }
  }
  // Keeps the replay from passing on too little: the recordings must hold at least one plain
  // answer, one stream and one failure.
  EXPECT_GT(answers, 0);
  EXPECT_GT(streams, 0);
  EXPECT_GT(failures, 0);
}

// The same text, tool calls (names and arguments; ids too when `same_ids`), thinking and token
// counts from both invokers, or a coded failure from the route where the recording failed.
void expect_same(const qorv_test::RecordedExchange& exchange, const Outcome& expected, const Outcome& got,
                 bool same_ids, int& answers) {
  // A fatal assertion or return in here leaves this helper alone, not the calling test, so the
  // caller goes on to its next exchange.
  if (exchange.status >= 400) {
    ASSERT_TRUE(got.error);
    EXPECT_NE(error_class_of([&] { std::rethrow_exception(got.error); }).find("Error"), std::string::npos)
        << qorv_test::describe_error(got.error);
    return;
  }
  ASSERT_FALSE(expected.error) << qorv_test::describe_error(expected.error);
  ASSERT_FALSE(got.error) << qorv_test::describe_error(got.error);
  // The reference is bound to the caller's counter for streams or for plain answers. Recorded
  // failures returned earlier and are not counted, so the callers' minimums speak of successful
  // answers.
  ++answers;
  EXPECT_EQ(joined_text(*got.output), joined_text(*expected.output));
  // Joined like the text, so the comparison does not depend on how many thinking parts each side
  // produced.
  std::string got_thinking, expected_thinking;
  for (const auto& t : got.output->thinkings()) got_thinking += t.thinking;
  for (const auto& t : expected.output->thinkings()) expected_thinking += t.thinking;
  EXPECT_EQ(got_thinking, expected_thinking);
  const auto got_calls = got.output->tool_calls();
  const auto expected_calls = expected.output->tool_calls();
  ASSERT_EQ(got_calls.size(), expected_calls.size());
  for (std::size_t i = 0; i < got_calls.size(); ++i) {
    EXPECT_EQ(got_calls[i].name, expected_calls[i].name);
    EXPECT_EQ(got_calls[i].args, expected_calls[i].args);
    // The Bedrock test asks for equal ids, the Gemini test does not.
    if (same_ids) EXPECT_EQ(got_calls[i].id, expected_calls[i].id);
  }
  ASSERT_EQ(got.output->token_usage.has_value(), expected.output->token_usage.has_value());
  if (expected.output->token_usage) {
    EXPECT_EQ(got.output->token_usage->input_tokens, expected.output->token_usage->input_tokens);
    EXPECT_EQ(got.output->token_usage->output_tokens, expected.output->token_usage->output_tokens);
  }
}

// Anthropic streams in the shapes the service sends: a tool input complete in its block's start
// with no input delta, or built by deltas after an empty start; input tokens counted again at the
// end; thinking tokens in the output details. A null `late_usage` leaves out the message_delta.
std::vector<std::string> anthropic_stream(const std::vector<json::value>& blocks, const json::value& late_usage) {
  // The opening event already carries a usage, with 612 input tokens. That is the count left
  // standing when no message_delta follows.
  std::vector<json::value> events{
      {{"type", "message_start"},
       {"message",
        {{"model", "claude-sonnet-4-5-20250929"},
         {"id", "msg_01Y5vJ3nQpXw8R2kLmT6aHcD"},
         {"type", "message"},
         {"role", "assistant"},
         {"content", json::array{}},
         {"stop_reason", nullptr},
         {"stop_sequence", nullptr},
         {"usage",
          {{"input_tokens", 612},
           {"cache_creation_input_tokens", 0},
           {"cache_read_input_tokens", 0},
           {"cache_creation", {{"ephemeral_5m_input_tokens", 0}, {"ephemeral_1h_input_tokens", 0}}},
           {"output_tokens", 1},
           {"service_tier", "standard"}}}}}},
  };
  for (const auto& e : blocks) events.push_back(e);
  // The stop reason travels in the same event as the late usage, so a null `late_usage` drops both
  // and the stream ends with no stop reason given.
  if (!late_usage.is_null())
    events.push_back({{"type", "message_delta"},
                      {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                      {"usage", late_usage}});
  events.push_back({{"type", "message_stop"}});
  std::vector<std::string> frames;
  for (const auto& e : events) {
    // The frame's event name is copied from the event's own "type", so each event passed in must
    // have that member as a string.
    frames.push_back(qorv_test::sse_frame(json::serialize(e), e.at("type").as_string()));
    // A ping comes right after the opening event, so both invokers have to pass over an event
    // without content before the first block.
    if (e.at("type") == "message_start") frames.push_back(qorv_test::sse_frame(R"({"type": "ping"})", "ping"));
  }
  return frames;
}

// The index ties a block's start, deltas and stop together. A case has to list them in that order
// and use the same index for all three.
json::value block_start(int index, json::value block) {
  return {{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}};
}
json::value block_delta(int index, json::value delta) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}};
}
json::value block_stop(int index) { return {{"type", "content_block_stop"}, {"index", index}}; }

// The tool's name is fixed and has to stay equal to the name of the tool that the test below
// offers to both invokers.
json::value tool_use(const char* id, json::object input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", "get_player_stats"}, {"input", std::move(input)}};
}

TEST(LiteLLMRecorded, AnthropicStreamShapesMatchTheNativeInvoker) {
  // Replaces the opening count instead of adding to it, and the cached tokens are added on top:
  // the expected input is 1540 + 128 = 1668, with the 612 of the start not included.
  const json::value late_usage{{"input_tokens", 1540},
                               {"cache_creation_input_tokens", 0},
                               {"cache_read_input_tokens", 128},
                               {"output_tokens", 96},
                               {"output_tokens_details", {{"thinking_tokens", 41}}},
                               {"server_tool_use", {{"web_search_requests", 0}, {"web_fetch_requests", 0}}}};
  struct Case {
    const char* name;
    std::vector<json::value> blocks;
    // A case that leaves this out gets the message_delta; the last one turns it off.
    bool late = true;
  };
  // In the second case the deltas join to {"player": "player2"}. The cut falls inside the string
  // value, so neither piece parses alone and the input can be read only once the pieces are put
  // together. The empty first delta must add nothing.
  const std::vector<Case> cases{
      {"input complete at the start",
       {block_start(0, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}),
        block_delta(0, {{"type", "thinking_delta"}, {"thinking", "The user wants player1's stats."}}),
        block_delta(0, {{"type", "signature_delta"}, {"signature", "EqQBCkYIBRgCKkCk"}}), block_stop(0),
        block_start(1, {{"type", "text"}, {"text", ""}}),
        block_delta(1, {{"type", "text_delta"}, {"text", "Looking up player1."}}), block_stop(1),
        block_start(2, tool_use("toolu_01A09q90qw90lq917835lq9", {{"player", "player1"}})), block_stop(2)}},
      {"input built by deltas",
       {block_start(0, tool_use("toolu_01T1x1fJ34qAmk2tNTrN7Up6", {})),
        block_delta(0, {{"type", "input_json_delta"}, {"partial_json", ""}}),
        block_delta(0, {{"type", "input_json_delta"}, {"partial_json", "{\"player\": \"pla"}}),
        block_delta(0, {{"type", "input_json_delta"}, {"partial_json", "yer2\"}"}}), block_stop(0)}},
      {"no message_delta",
       {block_start(0, tool_use("toolu_01NRLabsLyVHZPKxbKvkfSMn", {{"player", "player3"}})), block_stop(0)},
       false},
  };
  for (const auto& [name, blocks, late] : cases) {
    SCOPED_TRACE(name);
    FakeServer server;
    // A default json::value is null, which is how anthropic_stream is told to leave the
    // message_delta out.
    server.route("POST", "/v1/messages", Reply::sse(anthropic_stream(blocks, late ? late_usage : json::value())));
    Upstream upstream("anthropic", server, "", kAnthropicKey);
    qorv_core::Tool tool;
    tool.name = "get_player_stats";
    lm::AnthropicLMInvoker::Options native_options;
    native_options.base.tools = std::vector<schema::LMTool>{tool};
    native_options.base.thinking = true;
    const Outcome expected = call(*anthropic_fake::make(server, std::move(native_options)), true);
    lm::LMInvokerOptions base;
    base.tools = std::vector<schema::LMTool>{tool};
    base.thinking = true;
    const Outcome got = call(*make("anthropic/claude-sonnet-4-5-20250929", std::move(base)), true);
    ASSERT_FALSE(expected.error) << qorv_test::describe_error(expected.error);
    ASSERT_FALSE(got.error) << qorv_test::describe_error(got.error);
    EXPECT_EQ(joined_text(*got.output), joined_text(*expected.output));
    const auto got_calls = got.output->tool_calls();
    const auto expected_calls = expected.output->tool_calls();
    // Each case streams one tool block, so the count is fixed at one, and the [0] reads below rely
    // on it.
    ASSERT_EQ(got_calls.size(), 1u);
    ASSERT_EQ(expected_calls.size(), 1u);
    EXPECT_EQ(got_calls[0].id, expected_calls[0].id);
    EXPECT_EQ(got_calls[0].args, expected_calls[0].args);
    // Equality alone would also hold if both invokers had lost the input, so the arguments must be
    // non-empty too.
    EXPECT_FALSE(got_calls[0].args.empty());
    ASSERT_TRUE(expected.output->token_usage);
    ASSERT_TRUE(got.output->token_usage);
    // Compares the printed form, so a difference in anything that repr prints shows up, not just
    // one in the totals.
    EXPECT_EQ(got.output->token_usage->repr(), expected.output->token_usage->repr());
    EXPECT_EQ(got.output->token_usage->input_tokens, late ? 1540 + 128 : 612);
  }
}

// Model, project and location are cut out of the recorded path and given to both invokers, so that
// the path they request is the one registered on the server.
TEST(LiteLLMRecorded, GeminiAnswersMatchTheNativeInvoker) {
  namespace li = qorv_zavodizod::lm_invoker;
  // One token server for the whole test, apart from the servers of the exchanges, which each have
  // just the recorded path registered. Exchanges that use an API key do not need it.
  FakeServer tokens;
  tokens.route("POST", "/token", Reply::json({{"access_token", "ya29.replay"}, {"expires_in", 3600}}));
  int answers = 0, streams = 0;
  for (const char* file : {"gemini", "gemini_stream"}) {
    for (const auto& exchange : qorv_test::load_recorded(file)) {
      SCOPED_TRACE(exchange.source);
      FakeServer server;
      const std::string path = exchange.path.substr(0, exchange.path.find('?'));
      server.route(exchange.method, path, Reply::replay(exchange));
      const bool stream = exchange.content_type.starts_with("text/event-stream");
      const std::size_t models = path.find("/models/");
      // The 8 is the length of "/models/", and the name ends at the next ':'. For
      // "/v1beta/models/gemini-x:generateContent" models is 7, the name starts at 15, the colon is
      // at 23, and 23 - 7 - 8 = 8 characters give "gemini-x". The path must contain both marks.
      const std::string model = path.substr(models + 8, path.find(':', models) - models - 8);

      li::GoogleLMInvokerOptions native_options{.model_name = model};
      native_options.base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
      native_options.base.thinking = true;
      native_options.model_kwargs = utils::AnyMap{{"base_url", server.url()}};
      lm::InvokeArgs route_args;
      json::object hyperparameters{{"api_base", server.url()}};
      std::string route_model = "gemini/" + model;
      // A project in the path decides the kind of credentials: a service account through the
      // vertex_ai route, otherwise an API key through the gemini route.
      if (const auto at = path.find("/projects/"); at != std::string::npos) {
        // The 10 and 11 are the lengths of "/projects/" and "/locations/". In
        // "/v1/projects/p1/locations/us/..." the first mark is at 3 and the next slash at 15, so
        // 15 - 3 - 10 = 2 characters give "p1".
        const std::string project = path.substr(at + 10, path.find('/', at + 10) - at - 10);
        const auto loc = path.find("/locations/");
        const std::string location = path.substr(loc + 11, path.find('/', loc + 11) - loc - 11);
        utils::AnyMap info = google_test::service_account(tokens.url("/token"));
        // Set before the info is handed to either side, since the native options take a copy of
        // the map and the route takes its JSON text.
        info.set("project_id", project);
        native_options.credentials_info = info;
        native_options.location = location;
        route_model = "vertex_ai/" + model;
        hyperparameters["vertex_credentials"] = json::serialize(info.to_json());
        hyperparameters["vertex_location"] = location;
      } else {
        native_options.api_key = google_test::kKey;
        hyperparameters["api_key"] = google_test::kKey;
      }
      const Outcome expected = call(*li::GoogleLMInvoker::create(std::move(native_options)), stream);

      lm::LMInvokerOptions base;
      base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
      base.thinking = true;
      base.default_hyperparameters = std::move(hyperparameters);
      const Outcome got = call(*make(route_model, std::move(base)), stream);
      expect_same(exchange, expected, got, /*same_ids=*/false, stream ? streams : answers);
    }
  }
  // High minimums, so that recordings that fail to load or shrink a lot are noticed instead of
  // passing with little compared.
  EXPECT_GT(answers, 100);
  EXPECT_GT(streams, 5);
}

TEST(LiteLLMRecorded, BedrockAnswersMatchTheNativeInvoker) {
  namespace bf = bedrock_fake;
  int answers = 0, streams = 0;
  for (const char* file : {"bedrock_converse", "bedrock_converse_stream"}) {
    for (const auto& exchange : qorv_test::load_recorded(file)) {
      SCOPED_TRACE(exchange.source);
      FakeServer server;
      const std::string path = exchange.path.substr(0, exchange.path.find('?'));
      // Here the path tells a stream from a plain call, so a failed stream request is still made
      // as a stream, whatever the type of its reply.
      const bool stream = path.ends_with("/converse-stream");
      // Just a streamed success is rebuilt with event_stream from the recorded body. A failure,
      // even on the streaming path, is replayed as it was recorded.
      server.route("POST", path,
                   bf::signed_only(stream && exchange.status == 200 ? bf::event_stream({exchange.body}, 11)
                                                                    : Reply::replay(exchange)));
      std::string model = path.substr(std::string_view("/model/").size());
      // The model is cut at the slash first and decoded after: "/model/a%3A0/converse" gives
      // "a%3A0", then "a:0". Decoding first would turn a "%2F" within the model into a slash and
      // cut it short. The server's route keeps the encoded path.
      model = bedrock_fake::percent_decoded(model.substr(0, model.find('/')));

      lm::LMInvokerOptions native_base;
      native_base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
      const Outcome expected = call(*bf::make_invoker(server, std::move(native_base), model), stream);
      lm::LMInvokerOptions base;
      base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
      // The route gets its address, keys and region as hyperparameters, where the native invoker
      // gets its server through make_invoker.
      base.default_hyperparameters = json::object{{"api_base", server.url()},
                                                  {"aws_access_key_id", bf::kKeyId},
                                                  {"aws_secret_access_key", bf::kSecret},
                                                  {"aws_region_name", "us-east-1"}};
      const Outcome got = call(*make("bedrock/" + model, std::move(base)), stream);
      expect_same(exchange, expected, got, /*same_ids=*/true, stream ? streams : answers);
    }
  }
  // Counts successful answers only, as expect_same returns before counting a recorded failure.
  EXPECT_GT(answers, 100);
  EXPECT_GT(streams, 0);
}

}  // namespace

}  // namespace QORV_UNITY_ID
