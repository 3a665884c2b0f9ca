// Every recorded Gemini exchange, served back and read through the invoker (Gen AI and Vertex AI
// paths), parses into what the recording holds.
#include <gtest/gtest.h>

#include "provider_clients/google/service_account_token.hpp"
#include "support.hpp"
#include "support/recorded_replay.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace google_test;
namespace s = qorv_zavodizod::schema;
using qorv_test::FakeServer;
using qorv_test::RecordedCall;
using qorv_test::RecordedResult;

// What a recorded body holds, read straight from its JSON.
struct Expected {
  // Filled by read_chunk and compared with the invoker's output in expect_recorded.
  std::vector<std::string> texts;  // non-thought text parts, in order
  std::vector<std::string> thoughts;
  std::vector<std::string> calls;  // function names
  // Counts the parts that hold an executableCode member; the invoker must give as many code
  // execution results.
  std::size_t code = 0;
  // Both counts stay empty until a chunk whose first candidate carries a finishReason is read.
  // expect_recorded skips the usage and finish checks when they are empty.
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::string finish_reason;
};

// A count that is missing or not an integer reads as 0, so callers can add two counts when a
// recording holds just one of them.
std::int64_t count_of(const json::object& usage, const char* key) {
  const json::value* v = usage.if_contains(key);
  return v != nullptr && v->is_int64() ? v->get_int64() : 0;
}

// A member that is there and not empty, false or zero, as the invoker tests parts.
const json::value* truthy(const json::object& o, const char* key) {
  // An empty object and a floating-point zero both pass as present. That is why read_chunk tests a
  // functionCall for emptiness a second time.
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null() || (v->is_bool() && !v->get_bool()) || (v->is_int64() && v->get_int64() == 0))
    return nullptr;
  if ((v->is_string() && v->get_string().empty()) || (v->is_array() && v->get_array().empty())) return nullptr;
  return v;
}

// Adds to `e` instead of replacing it, so one function serves a whole reply and each chunk of a
// stream. Texts, thoughts, calls and the code count build up, while the finish reason and token
// counts are overwritten by a later chunk that carries a finishReason. Members of an unexpected
// shape are skipped, not reported.
void read_chunk(const json::value& chunk, Expected& e) {
  if (!chunk.is_object()) return;
  const json::object& o = chunk.as_object();
  if (const json::value* cs = o.if_contains("candidates"); cs != nullptr && cs->is_array()) {
    // Parts are gathered from all candidates, unlike the finish reason below, which comes from the
    // first one alone.
    for (const auto& c : cs->as_array()) {
      const json::value* content = c.is_object() ? c.as_object().if_contains("content") : nullptr;
      const json::value* parts = content && content->is_object() ? content->as_object().if_contains("parts") : nullptr;
      if (parts == nullptr || !parts->is_array()) continue;
      for (const auto& p : parts->as_array()) {
        if (!p.is_object()) continue;
        const json::object& part = p.as_object();
        const json::value* text = truthy(part, "text");
        const bool thought = truthy(part, "thought") != nullptr;
        // The thought flag on a part decides the list: {"text": "x", "thought": true} goes to
        // thoughts, and without the flag, or with it false, "x" goes to texts.
        if (text != nullptr && text->is_string()) (thought ? e.thoughts : e.texts).emplace_back(text->as_string());
        // A call without a name is read with an empty one.
        if (const json::value* call = truthy(part, "functionCall"); call != nullptr && call->is_object() &&
                                                                    !call->as_object().empty()) {
          const json::value* name = call->as_object().if_contains("name");
          e.calls.emplace_back(name != nullptr && name->is_string() ? std::string(name->as_string()) : std::string());
        }
        // The bool adds 1 when the member is there, whatever its value.
        e.code += part.contains("executableCode");
      }
    }
    // One branch is a temporary and the other an element, so the expression yields a copy whose
    // life the reference extends. An empty list gives a null value, which the is_object test below
    // turns away.
    const json::value& first = cs->as_array().empty() ? json::value() : cs->as_array()[0];
    // Usage is read only together with a finish reason, so counts in chunks without one are
    // ignored.
    if (first.is_object() && first.as_object().contains("finishReason")) {
      const json::value& reason = first.at("finishReason");
      // An integer (enums encoded as numbers) reads as its name; the first six numbers name the same
      // reasons in the Gen AI and Vertex AI definitions, the others are only known to be named.
      static constexpr const char* kShared[] = {"FINISH_REASON_UNSPECIFIED", "STOP", "MAX_TOKENS",
                                                "SAFETY", "RECITATION", "OTHER"};
      e.finish_reason = reason.is_string() ? std::string(reason.as_string()) : std::string();
      // For example, 2 reads as MAX_TOKENS, while 9 or a negative number reads as "<named>", which
      // expect_recorded treats as "some name, not a number".
      if (reason.is_int64())
        e.finish_reason = reason.get_int64() >= 0 && reason.get_int64() < 6 ? kShared[reason.get_int64()] : "<named>";
      const json::value* usage_value = o.if_contains("usageMetadata");
      // Missing usage becomes an empty object. Both counts are then set to 0, not left empty, so
      // the invoker is still expected to report usage.
      const json::object usage = usage_value && usage_value->is_object() ? usage_value->as_object() : json::object{};
      // Input is the prompt plus the tool-use prompt, and output is the candidates plus the
      // thoughts: 5 candidate tokens and 20 thought tokens make 25.
      e.input_tokens = count_of(usage, "promptTokenCount") + count_of(usage, "toolUsePromptTokenCount");
      e.output_tokens = count_of(usage, "candidatesTokenCount") + count_of(usage, "thoughtsTokenCount");
    }
  }
}

// A plain reply is one JSON document. A streamed one is a series of data payloads, read in order
// into the same Expected so that the last finish reason wins.
Expected expected_of(const RecordedCall& call) {
  Expected e;
  if (!call.stream) {
    read_chunk(json::parse(call.exchange.body), e);
    return e;
  }
  for (const auto& data : qorv_test::sse_data(call.exchange.body)) read_chunk(json::parse(data), e);
  return e;
}

// Model, and for Vertex AI paths project and location, from a recorded path.
struct PathParts {
  std::string model;
  std::optional<std::string> project;
  std::optional<std::string> location;
};

// The path must hold "/models/" followed by a colon, since neither search result is checked. In
// "/v1beta/models/gemini-2.5-flash:generateContent" the marker is at 7 and is 8 long, so the name
// starts at 15 and runs 31 - 7 - 8 = 16 characters to the colon.
PathParts parts_of(const std::string& path) {
  PathParts p;
  const auto models = path.find("/models/");
  p.model = path.substr(models + 8, path.find(':', models) - models - 8);
  // Offsets 10 and 11 are the lengths of "/projects/" and "/locations/". A path with a project
  // must also name a location; the two are set together, and make_invoker relies on that when it
  // dereferences both.
  if (const auto at = path.find("/projects/"); at != std::string::npos) {
    const auto end = path.find('/', at + 10);
    p.project = path.substr(at + 10, end - at - 10);
    const auto loc = path.find("/locations/");
    p.location = path.substr(loc + 11, path.find('/', loc + 11) - loc - 11);
  }
  return p;
}

// The token endpoint of the Vertex AI recordings.
FakeServer& token_server() {
  static FakeServer server;
  // The comma expression registers the route while the static is initialised, so it happens once
  // however many recordings ask for the server.
  static const bool routed = (server.route("POST", "/token",
                                           Reply::json({{"access_token", "ya29.replay"}, {"expires_in", 3600}})),
                              true);
  (void)routed;
  return server;
}

std::shared_ptr<li::BaseLMInvoker> make_invoker(const RecordedCall& call) {
  // The recorded path decides the kind of authentication: with a project it uses service-account
  // credentials, without one the API key.
  const PathParts p = parts_of(call.exchange.path);
  li::GoogleLMInvokerOptions options{.model_name = p.model};
  // A tool lets function calls through; thinking lets thoughts through.
  options.base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
  options.base.thinking = true;
  options.model_kwargs = u::AnyMap{{"base_url", call.server.url()}};
  if (p.project) {
    u::AnyMap info = service_account(token_server().url("/token"));
    // Replaces the default project of service_account, so the request path the invoker builds can
    // match the recorded one.
    info.set("project_id", *p.project);
    options.credentials_info = std::move(info);
    options.location = *p.location;
  } else {
    options.api_key = kKey;
  }
  return li::GoogleLMInvoker::create(std::move(options));
}

// Error statuses need only an error. Other replies are compared field by field with what
// expected_of reads from the same body.
void expect_recorded(const RecordedCall& call, const RecordedResult& result) {
  if (call.exchange.status >= 400) {
    EXPECT_TRUE(result.error) << "an error reply became an output";
    return;
  }
  // A failed ASSERT returns from this function, so the output below is not touched when there is
  // an error.
  ASSERT_FALSE(result.error) << qorv_test::describe_error(result.error);
  const Expected e = expected_of(call);
  std::string joined;
  // Response text is compared joined, so it does not matter how the invoker splits it into pieces.
  // Thoughts and call names are compared item by item, in order.
  for (const auto& t : e.texts) joined += t;
  std::string got;
  for (const auto& t : result.output->texts()) got += t;
  EXPECT_EQ(got, joined);
  std::vector<std::string> thoughts;
  for (const auto& t : result.output->thinkings()) thoughts.push_back(t.thinking);
  EXPECT_EQ(thoughts, e.thoughts);
  std::vector<std::string> calls;
  for (const auto& c : result.output->tool_calls()) calls.push_back(c.name);
  EXPECT_EQ(calls, e.calls);
  EXPECT_EQ(result.output->code_exec_results().size(), e.code);
  if (e.input_tokens) {
    ASSERT_TRUE(result.output->token_usage);
    EXPECT_EQ(result.output->token_usage->input_tokens, *e.input_tokens);
    EXPECT_EQ(result.output->token_usage->output_tokens, *e.output_tokens);
    const u::Value& finish = result.output->finish_details.at("finish_reason");
    // A finish number outside the shared six has no known name here, so any text with at least one
    // non-digit passes; "9" would fail.
    if (e.finish_reason == "<named>")
      EXPECT_TRUE(finish.is_string() && !finish.as_string().empty() &&
                  finish.as_string().find_first_not_of("0123456789") != std::string::npos);
    else
      EXPECT_EQ(finish, u::Value(e.finish_reason));
  }
  // The text of the streamed "response" events must add up to the same string as the final output.
  if (call.stream) EXPECT_EQ(result.events.text("response"), joined);
}

TEST(GeminiRecorded, GenerateContentReplies) {
  qorv_test::replay_recorded({"gemini", ":generateContent"}, make_invoker, expect_recorded);
}

// These bodies go through the event-stream branch of expected_of, and expect_recorded also checks
// the emitted events.
TEST(GeminiRecorded, StreamedReplies) {
  qorv_test::replay_recorded({"gemini_stream", ":streamGenerateContent"}, make_invoker, expect_recorded);
}

// Shapes other recordings hold: a function call without a name.
TEST(GeminiRecorded, ReplyShapesAreReadAsTheInvokerReadsThem) {
  qorv_test::replay_exchanges(qorv_test::load_reply_shapes("gemini"), {"gemini", ":generateContent"}, make_invoker,
                              [](const RecordedCall& call, const RecordedResult& result) {
                                expect_recorded(call, result);
                                // Pins the recording itself. Without this, a recording that held
                                // no call would also pass, since both sides would read an empty
                                // list.
                                EXPECT_EQ(expected_of(call).calls, std::vector<std::string>{""});
                              });
}

// A count reply has no candidates, so expect_recorded does not apply; the server and call are set
// up by hand, afresh for each recording.
TEST(GeminiRecorded, TokenCounts) {
  for (const auto& e : qorv_test::load_recorded("gemini_count_tokens")) {
    SCOPED_TRACE(e.source);
    FakeServer server;
    server.route("POST", e.path, Reply::replay(e));
    qorv_test::RecordedCall call{e, server, server.url(), false};
    auto invoker = make_invoker(call);
    // A recording without a request body falls back to "{}", and the lookup of "contents" below
    // then throws, so each recording needs its body.
    const auto recorded = json::parse(e.request_body.value_or("{}"));
    std::vector<s::Message> messages;
    // Each content is rebuilt as a user message from the text of its first part. The comparison of
    // contents at the end therefore holds just for recordings made of single-text user messages.
    for (const auto& content : recorded.at("contents").as_array())
      messages.push_back(s::Message::user(std::string(content.at("parts").at(0).at("text").as_string())));
    const std::int64_t total = json::parse(e.body).at("totalTokens").as_int64();
    EXPECT_EQ(qorv_test::run_task([&] { return invoker->count_input_tokens(messages); }), total);
    // Tokens are fetched from token_server, a different server, so the first request here is the
    // count itself.
    EXPECT_EQ(server.requests().at(0).json().at("contents"), recorded.at("contents"));
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
