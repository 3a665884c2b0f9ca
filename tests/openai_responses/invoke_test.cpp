// End-to-end model calls over real sockets: plain and streamed responses, every output item kind,
// embedded errors, token counting and MCP credentials.
#include <gtest/gtest.h>

#include "fake_responses.hpp"
#include "test_peer.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/schema/credentials.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
using namespace responses_fake;
using qorv_core::Task;
using qorv_test::run_task;

// Seven raw items, several with an edge case: a second, empty reasoning summary, a web search that
// gives no output, an MCP call with empty arguments and a null result, and a message with two
// annotations. Other tests depend on the positions, as the streamed script takes the web search
// from index 1.
json::array every_item_kind() {
  return json::array{
      {{"id", "rs_1"},
       {"type", "reasoning"},
       {"summary", json::array{{{"type", "summary_text"}, {"text", "Think A"}}, {{"type", "summary_text"}, {"text", ""}}}}},
      {{"id", "ws_1"}, {"type", "web_search_call"}, {"status", "completed"}, {"action", {{"type", "search"}, {"query", "q"}}}},
      {{"id", "fc_1"}, {"type", "function_call"}, {"call_id", "call_9"}, {"name", "get_weather"}, {"arguments", "{\"city\":\"Paris\"}"}},
      {{"id", "ci_1"},
       {"type", "code_interpreter_call"},
       {"code", "print(1)"},
       {"container_id", "c"},
       {"outputs", json::array{{{"type", "logs"}, {"logs", "1\n"}},
                               {{"type", "image"}, {"url", std::string("data:image/png;base64,") + kPngBase64}}}}},
      {{"id", "mcp_1"}, {"type", "mcp_call"}, {"server_label", "files"}, {"name", "read"}, {"arguments", ""}, {"output", nullptr}},
      {{"id", "ig_1"}, {"type", "image_generation_call"}, {"status", "completed"}, {"result", kPngBase64}},
      message("Answer",
              json::array{{{"type", "url_citation"}, {"url", "https://a.example"}, {"title", "A"}, {"start_index", 0}, {"end_index", 6}},
                          {{"type", "file_citation"}, {"file_id", "file_1"}, {"index", 0}}}),
  };
}

// The seven items become eight outputs in the same order: the web search gives none, the message
// gives a text and two citations, and the rest give one each. The second half checks the request
// that was sent.
TEST(OpenAIResponsesInvoke, PlainResponseGivesEveryItemKindInOrder) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/responses", responses(response(every_item_kind())));
  lm::OpenAILMInvokerOptions options;
  // The weather tool and thinking are switched on because function calls and reasoning items are
  // dropped without them, as the next test shows.
  options.base.tools = std::vector<schema::LMTool>{weather_tool()};
  options.base.thinking = true;
  int hook_calls = 0;
  // The hook counts through a reference to a local. That works because run_task finishes the call
  // before the counter is read or goes out of scope.
  options.output_hooks = std::vector<lm::OutputHooks>{[&](const json::value&, schema::LMOutput&) { ++hook_calls; }};
  auto invoker = make(server, std::move(options));

  const auto output = run_task([&] {
    return invoker->invoke(std::vector<schema::Message>{schema::Message::system(std::string("Be brief.")),
                                                        schema::Message::user(std::string("Hi"))});
  });

  std::vector<std::string> kinds;
  for (const auto& item : output.outputs) kinds.push_back(item.type);
  EXPECT_EQ(kinds, (std::vector<std::string>{"thinking", "tool_call", "code_exec_result", "mcp_call", "attachment",
                                             "text", "citation", "citation"}));
  // Hooks run once per raw item, not per output, so the count is seven although there are eight
  // outputs. The web search counts too.
  EXPECT_EQ(hook_calls, 7);
  // The reasoning item has two summary parts, but the empty one must not produce a second
  // thinking.
  ASSERT_EQ(output.thinkings().size(), 1u);
  EXPECT_EQ(output.thinkings()[0].id, "rs_1");
  // The id is the item's `call_id`, not its own id `fc_1`. The arguments arrive as a JSON string
  // and are parsed into a map.
  EXPECT_EQ(output.tool_calls().at(0).id, "call_9");
  EXPECT_EQ(output.tool_calls().at(0).args.at("city"), utils::Value("Paris"));
  const auto code = output.code_exec_results().at(0);
  // Each result of the code run is either text or an attachment, in the order the service gave
  // them: the log stays a string and the data URL is decoded into an image.
  ASSERT_EQ(code.output.size(), 2u);
  EXPECT_EQ(std::get<std::string>(code.output[0]), "1\n");
  EXPECT_EQ(std::get<schema::AttachmentPtr>(code.output[1])->mime_type, "image/png");
  // An empty arguments string is accepted as no arguments instead of failing as bad JSON, and a
  // null result stays distinct from an empty text.
  EXPECT_TRUE(output.mcp_calls().at(0).args.empty());
  EXPECT_FALSE(output.mcp_calls().at(0).output.has_value());
  EXPECT_EQ(output.attachments().at(0)->mime_type, "image/png");
  EXPECT_EQ(output.text(), "Answer");
  // The citation's content is the annotation's type; details such as the file id are found in its
  // metadata.
  EXPECT_EQ(output.citations().at(0).content, "url_citation");
  EXPECT_EQ(output.citations().at(1).metadata.at("file_id"), "file_1");
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->input_tokens, 12);
  EXPECT_EQ(output.finish_details.at("status"), utils::Value("completed"));

  const auto body = server.requests().at(0).json().as_object();
  EXPECT_EQ(body.at("model"), "gpt-test");
  // Without an emitter the body still carries `stream`, set to false. The system message has been
  // taken out of the input and sent as `instructions`, so only the user message remains there.
  EXPECT_EQ(body.at("stream"), false);
  EXPECT_EQ(body.at("instructions"), "Be brief.");
  EXPECT_EQ(body.at("input"), (json::array{{{"role", "user"}, {"content", json::array{{{"type", "input_text"}, {"text", "Hi"}}}}}}));
  EXPECT_EQ(body.at("reasoning"), (json::object{{"summary", "detailed"}}));
  EXPECT_EQ(body.at("tools").as_array().at(0).at("name"), "get_weather");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer sk-test");
}

// The response is the same as in the test above, but without the settings. The reasoning item and
// the function call are skipped without an error, and the message still comes through.
TEST(OpenAIResponsesInvoke, ItemsThatNeedSettingsAreSkippedWithoutThem) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/responses", responses(response(every_item_kind())));
  auto invoker = make(server, {});  // no tools, thinking off
  const auto output = run_task([&] { return invoker->invoke(std::string("Hi")); });
  EXPECT_TRUE(output.thinkings().empty());
  EXPECT_TRUE(output.tool_calls().empty());
  EXPECT_EQ(output.text(), "Answer");
}

TEST(OpenAIResponsesInvoke, StructuredOutputIsParsedAndRepaired) {
  qorv_test::FakeServer server;
  // The trailing comma makes this text invalid as strict JSON, so the value can be read only if
  // the parser repairs it.
  server.route("POST", "/v1/responses", responses(response(json::array{message("{\"a\": 1,}")})));
  lm::OpenAILMInvokerOptions options;
  // The schema's title becomes the name of the format in the request, and strict mode is switched
  // on without being asked for.
  options.base.response_schema = schema::ResponseSchema(json::object{
      {"title", "Out"}, {"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}});
  auto invoker = make(server, std::move(options));
  const auto output = run_task([&] { return invoker->invoke(std::string("Hi")); });
  const auto structured = output.structured_output();
  // The result is optional, so its presence is asserted before it is dereferenced as a map.
  ASSERT_TRUE(structured);
  EXPECT_EQ(std::get<utils::AnyMap>(*structured).at("a"), utils::Value(1));
  const auto text = server.requests().at(0).json().at("text").as_object();
  EXPECT_EQ(text.at("format").at("name"), "Out");
  EXPECT_EQ(text.at("format").at("strict"), true);
}

// Each case is checked twice: directly on the parsing step, where the untranslated error with its
// status can be seen, and then through a full call, where it is enough that some exception reaches
// the caller.
TEST(OpenAIResponsesInvoke, FailedResponseRaisesTheEmbeddedError) {
  // An empty `status` means that no HTTP status could be derived from the error object.
  struct Case {
    json::value error;
    std::string message;
    std::optional<std::int64_t> status;
  };
  // The status comes from a numeric `status_code`, or else from a `code` that is itself a number.
  // So 429 is taken beside `rate_limit_exceeded`, the text "503" gives 503, and
  // `insufficient_quota` gives none. A boolean `status_code` is ignored, which leaves "500" to
  // decide. A null error gets the general message.
  const std::vector<Case> cases{
      {{{"message", "quota"}, {"code", "insufficient_quota"}}, "quota", std::nullopt},
      {{{"message", "busy"}, {"code", "503"}}, "busy", 503},
      {{{"message", "slow"}, {"code", "rate_limit_exceeded"}, {"status_code", 429}}, "slow", 429},
      {{{"message", "x"}, {"code", "500"}, {"status_code", true}}, "x", 500},
      {nullptr, "The model provider reported an error in the response.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.error));
    // The status is `failed` in every case, also where the error is null, so it is the status that
    // marks the failure and not the presence of an error object.
    json::value failed = response({}, "failed");
    failed.as_object()["error"] = c.error;
    qorv_test::FakeServer server;
    server.route("POST", "/v1/responses", responses(failed));
    auto invoker = make(server, {});
    try {
      (void)lm::OpenAIResponsesTestPeer::_process_standard_output(*invoker, failed);
      // Reports a parse that returned normally; without it the checks in the handler would be
      // skipped unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const utils::OpenAIEmbeddedError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.status_code, c.status);
    }
    // Through the invoker the error reaches the caller (translated into a coded error).
    EXPECT_ANY_THROW(run_task([&] { return invoker->invoke(std::string("Hi")); }));
  }
}

// Unlike a failed response, an incomplete one does not raise. The caller learns that the answer
// was cut short from the status and the nested reason in `finish_details`.
TEST(OpenAIResponsesInvoke, IncompleteResponseKeepsItsReason) {
  qorv_test::FakeServer server;
  json::value incomplete = response(json::array{message("Part")}, "incomplete");
  incomplete.as_object()["incomplete_details"] = {{"reason", "max_output_tokens"}};
  server.route("POST", "/v1/responses", responses(incomplete));
  auto invoker = make(server, {});
  const auto output = run_task([&] { return invoker->invoke(std::string("Hi")); });
  EXPECT_EQ(output.finish_details.at("status"), utils::Value("incomplete"));
  EXPECT_EQ(output.finish_details.at("incomplete_details").as_map().at("reason"), utils::Value("max_output_tokens"));
}

// ---------------------------------------------------------------------------------------------
// Streaming

std::vector<json::value> full_stream() {
  // Script of seventeen events in which deltas build up the thinking, the code and the answer. The
  // closing event carries the full response. The items are moved into that last entry, which is
  // fine because a braced list is evaluated from left to right and the web search has been copied
  // out by then.
  json::array final_items = every_item_kind();
  return {
      {{"type", "response.created"}, {"sequence_number", 0}},
      {{"type", "response.reasoning_summary_part.added"}, {"item_id", "rs_1"}, {"summary_index", 0}},
      {{"type", "response.reasoning_summary_text.delta"}, {"delta", "Think "}},
      {{"type", "response.reasoning_summary_text.delta"}, {"delta", "A"}},
      {{"type", "response.reasoning_summary_part.done"}, {"part", {{"type", "summary_text"}, {"text", "Think A"}}}},
      {{"type", "response.output_item.done"}, {"item", final_items[1]}},
      {{"type", "response.code_interpreter_call.in_progress"}, {"item_id", "ci_1"}},
      {{"type", "response.code_interpreter_call_code.delta"}, {"delta", "print(1)"}},
      {{"type", "response.code_interpreter_call_code.done"}, {"code", "print(1)"}},
      {{"type", "response.output_item.done"},
       {"item", {{"type", "mcp_list_tools"}, {"server_label", "files"}, {"tools", json::array{{{"name", "read"}, {"description", "Reads"}}}}}}},
      {{"type", "response.output_item.done"},
       {"item", {{"type", "mcp_call"}, {"server_label", "files"}, {"name", "read"}, {"arguments", "{\"p\":1}"}}}},
      {{"type", "response.content_part.added"}, {"part", {{"type", "output_text"}}}},
      {{"type", "response.output_text.delta"}, {"delta", "Ans"}},
      {{"type", "response.output_text.delta"}, {"delta", "wer"}},
      {{"type", "response.output_text.done"}, {"text", "Answer"}},
      {{"type", "response.content_part.done"}},
      {{"type", "response.completed"}, {"response", response(std::move(final_items))}},
  };
}

// Checks the two results of a streamed call: the events sent to the emitter while it runs, and the
// output returned at the end.
TEST(OpenAIResponsesInvoke, StreamEmitsBlocksActivitiesAndBuildsTheFinalOutput) {
  qorv_test::FakeServer server;
  // The plain reply is null, so this call can succeed only if the invoker really asks for a
  // stream.
  server.route("POST", "/v1/responses", responses(nullptr, full_stream()));
  lm::OpenAILMInvokerOptions options;
  options.base.tools = std::vector<schema::LMTool>{weather_tool()};
  options.base.thinking = true;
  // The counter is shared with the hook through a shared pointer, because the options that hold
  // the hook are moved into the invoker.
  auto hooked = std::make_shared<int>(0);
  options.streaming_hooks = std::vector<lm::StreamingHooks>{
      [hooked](const json::value&, qorv_zavodizod::output_transformer::OutputTransformerChain&) -> Task<void> {
        ++*hooked;
        co_return;
      }};
  auto invoker = make(server, std::move(options));
  CollectingEmitter sink;
  lm::InvokeArgs args;
  args.event_emitter = sink.emitter;
  const auto output = run_task([&] { return invoker->invoke(std::string("Hi"), args); });

  EXPECT_EQ(server.requests().at(0).json().at("stream"), true);
  // The hook runs once for each of the seventeen events, including `response.created`, for which
  // nothing is shown to the user.
  EXPECT_EQ(*hooked, 17);
  std::vector<std::string> types;
  // Ids are collected in sets by type prefix, so start, chunk and end events of a block count
  // together. A set of size one then proves that they all carry the same id.
  std::map<std::string, std::set<std::string>> ids;
  std::string text, thinking, code;
  for (const auto& e : *sink.events) {
    types.push_back(e.type);
    if (e.type.starts_with("response")) ids["response"].insert(e.id.value_or(""));
    if (e.type.starts_with("thinking")) ids["thinking"].insert(e.id.value_or(""));
    // The exact type is compared here, not the prefix, so that only chunks are joined: "Ans" and
    // "wer" must give "Answer" with nothing repeated from the closing events.
    if (e.type == "response" && e.value.is_string()) text += e.value.as_string();
    if (e.type == "thinking" && e.value.is_string()) thinking += e.value.as_string();
    if (e.type == "code" && e.value.is_string()) code += e.value.as_string();
  }
  EXPECT_EQ(text, "Answer");
  EXPECT_EQ(thinking, "Think A");
  EXPECT_EQ(code, "print(1)");
  EXPECT_EQ(ids["response"].size(), 1u);
  EXPECT_EQ(ids["thinking"].size(), 1u);
  // The thinking and the answer are separate blocks, so their ids must differ.
  EXPECT_NE(*ids["response"].begin(), *ids["thinking"].begin());
  std::vector<json::value> activities;
  for (const auto& e : *sink.events)
    if (e.type == "activity") activities.push_back(e.value);
  // The web search, the tool listing and the MCP call are reported as activities. The code run is
  // not among them, since it is sent as `code` events.
  ASSERT_EQ(activities.size(), 3u);
  EXPECT_EQ(activities[0].at("query"), "q");
  EXPECT_EQ(activities[1].at("type"), "mcp_list_tools");
  EXPECT_EQ(activities[1].at("tools"), (json::array{{{"name", "read"}, {"description", "Reads"}}}));
  // The arguments were streamed as a JSON string and must be emitted as an object. The final
  // response holds empty arguments for its MCP call, so this value can come only from the streamed
  // item.
  EXPECT_EQ(activities[2].at("args"), (json::object{{"p", 1}}));

  EXPECT_EQ(output.text(), "Answer");
  // The function call and the citations appear in no earlier event, so these counts show that the
  // output is built from the response inside `response.completed`.
  EXPECT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.thinkings().size(), 1u);
  EXPECT_EQ(output.citations().size(), 2u);
}

// An emitter is given, yet the request must not stream once image generation is on. The server has
// both answers ready, "Done" for a plain request and "Answer" for a streamed one, so the final
// text shows which was used.
TEST(OpenAIResponsesInvoke, DeprecatedImageGenerationSettingTurnsStreamingOff) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/responses", responses(response(json::array{message("Done")}), full_stream()));
  lm::OpenAILMInvokerOptions options;
  options.image_generation = true;
  auto invoker = make(server, std::move(options));
  // The old boolean setting is turned into an ordinary native tool, and the request below carries
  // it like any other.
  ASSERT_EQ(invoker->native_tools().size(), 1u);
  EXPECT_EQ(invoker->native_tools().front().type, schema::NativeToolType::IMAGE_GENERATION);
  CollectingEmitter sink;
  lm::InvokeArgs args;
  args.event_emitter = sink.emitter;
  const auto output = run_task([&] { return invoker->invoke(std::string("Draw"), args); });
  const json::value body = server.requests().at(0).json();
  EXPECT_EQ(body.at("stream"), false);
  EXPECT_EQ(body.at("tools"), (json::array{{{"type", "image_generation"}}}));
  EXPECT_EQ(output.text(), "Done");
}

TEST(OpenAIResponsesInvoke, StreamBlockIdsFollowStartEvents) {
  // The script gives three text blocks. "early" arrives before any start and has to open a block
  // itself; "a" and "b" each follow a proper start. After them come a function call, a web search
  // with an empty action and the final response, none of which emits anything.
  const std::vector<json::value> events{
      {{"type", "response.output_text.delta"}, {"delta", "early"}},
      {{"type", "response.content_part.added"}},
      {{"type", "response.output_text.delta"}, {"delta", "a"}},
      {{"type", "response.output_text.done"}},
      {{"type", "response.content_part.done"}},
      {{"type", "response.content_part.added"}},
      {{"type", "response.output_text.delta"}, {"delta", "b"}},
      {{"type", "response.output_text.done"}},
      {{"type", "response.output_item.done"},
       {"item", {{"type", "function_call"}, {"call_id", "c"}, {"name", "f"}, {"arguments", "{}"}}}},
      {{"type", "response.output_item.done"}, {"item", {{"type", "web_search_call"}, {"action", json::object{}}}}},
      {{"type", "response.completed"}, {"response", response(json::array{message("ab")})}},
  };
  qorv_test::FakeServer server;
  server.route("POST", "/v1/responses", responses(nullptr, events));
  auto seen_by_hook = std::make_shared<std::vector<std::size_t>>();
  // The collector is created before the options because the hook captures its event list.
  CollectingEmitter sink;
  lm::OpenAILMInvokerOptions options;
  options.streaming_hooks = std::vector<lm::StreamingHooks>{
      [seen_by_hook, events = sink.events](const json::value&,
                                           qorv_zavodizod::output_transformer::OutputTransformerChain&) -> Task<void> {
        // Recording how many events have been emitted so far shows whether the hook runs before or
        // after the block events of the same stream event.
        seen_by_hook->push_back(events->size());
        co_return;
      }};
  auto invoker = make(server, std::move(options));
  lm::InvokeArgs args;
  args.event_emitter = sink.emitter;
  run_task([&] { return invoker->invoke(std::string("Hi"), args); });

  std::vector<std::pair<std::string, std::string>> got;
  // A missing id becomes a visible marker, so that two absent ids would not pass for a real id
  // that is empty.
  for (const auto& e : *sink.events) got.emplace_back(e.type, e.id.value_or("<none>"));
  // Nine events are three blocks of start, text and end. The assertion also protects the indexing
  // below.
  ASSERT_EQ(got.size(), 9u);
  // The delta before any start opens a block of its own, which the next start of its part ends.
  EXPECT_EQ(got[0].first, "response_start");
  EXPECT_FALSE(got[0].second.empty());
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"response", got[0].second}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"response_end", got[0].second}));
  // The second block starts at index 3 and must not reuse the first id; its text and its end do
  // share the new one.
  EXPECT_NE(got[3].second, got[0].second);
  EXPECT_EQ(got[3].second, got[4].second);
  EXPECT_EQ(got[4].second, got[5].second);
  EXPECT_NE(got[3].second, got[6].second);
  // Index 8 is the last event, the end of the "b" block, and closes the id opened at index 6.
  EXPECT_EQ(got[6].second, got[8].second);
  // Each hook call comes after that event's block event; no activity for an empty action.
  EXPECT_EQ(*seen_by_hook, (std::vector<std::size_t>{2, 4, 5, 6, 6, 7, 8, 9, 9, 9, 9}));
}

// A stream can fail through an error event, through a failed final response, or by ending without
// a final event. In the last case the text already received must not be returned as if it were a
// complete answer.
TEST(OpenAIResponsesInvoke, StreamFailuresRaise) {
  const std::vector<std::pair<std::string, std::vector<json::value>>> cases{
      {"error event",
       {{{"type", "response.created"}}, {{"type", "error"}, {"message", "boom"}, {"code", "server_error"}}}},
      {"failed response",
       {{{"type", "response.failed"}, {"response", {{"status", "failed"}, {"error", {{"message", "boom"}, {"code", "x"}}}}}}}},
      {"no final event",
       {{{"type", "response.content_part.added"}}, {{"type", "response.output_text.delta"}, {"delta", "Par"}}}},
  };
  for (const auto& [name, events] : cases) {
    SCOPED_TRACE(name);
    schema::LMOutput output;
    // The helper lets the exception through, so `output` is never assigned in these cases.
    EXPECT_ANY_THROW(stream_call(events, output));
  }
}

// ---------------------------------------------------------------------------------------------
// Token counting and MCP credentials

TEST(OpenAIResponsesInvoke, CountDropsIncludeAndReturnsTheCount) {
  qorv_test::FakeServer server;
  // Only the counting endpoint is routed, so the number can come from nowhere else.
  server.route("POST", "/v1/responses/input_tokens",
               Reply::json({{"object", "response.input_tokens"}, {"input_tokens", 42}}));
  lm::OpenAILMInvokerOptions options;
  options.base.tools = std::vector<schema::LMTool>{schema::NativeTool::code_interpreter()};
  auto invoker = make(server, std::move(options));
  EXPECT_EQ(run_task([&] { return invoker->count_input_tokens(std::string("Hi")); }), 42);
  const auto body = server.requests().at(0).json().as_object();
  // The body for counting keeps the parts that affect the input, such as the tools, but has
  // neither `include` nor `stream`.
  EXPECT_FALSE(body.contains("include"));
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body.at("tools").at(0).at("type"), "code_interpreter");
}

// Two model calls and one count are made with four kinds of tool: a callable that takes arguments,
// a provider without arguments, a fixed token and a server without credentials. Tokens must be
// fetched anew for each call and must not end up in the stored configuration.
TEST(OpenAIResponsesInvoke, McpCredentialsAreResolvedPerCallAndNeverSerialised) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/responses", responses(response(json::array{message("ok")})));
  server.route("POST", "/v1/responses/input_tokens", Reply::json({{"input_tokens", 3}}));
  auto seen_kwargs = std::make_shared<std::vector<json::object>>();
  auto provider_calls = std::make_shared<int>(0);
  // The token number grows with each fetch, so a token seen in a request tells which fetch it came
  // from.
  lm::McpTokenCallable with_kwargs = [seen_kwargs](const json::object& kw) -> Task<std::string> {
    seen_kwargs->push_back(kw);
    co_return "tok-" + std::to_string(seen_kwargs->size());
  };
  schema::AccessTokenProvider plain = [provider_calls]() -> Task<std::string> {
    ++*provider_calls;
    co_return "plain-token";
  };
  lm::OpenAILMInvokerOptions options;
  options.base.tools = std::vector<schema::LMTool>{
      utils::AnyMap{{"type", "mcp_connector"},
                    {"connector_id", "conn"},
                    {"name", "drive"},
                    {"auth", utils::Value::object(std::make_shared<lm::McpTokenCallable>(with_kwargs))}},
      schema::NativeTool::mcp_connector("conn2", "mail", plain),
      schema::NativeTool::mcp_connector("conn3", "cal", std::string("static-token")),
      schema::NativeTool::mcp_server("https://mcp.example", "srv")};
  auto invoker = make(server, std::move(options));
  // A copy of the stored tool configuration is taken before the calls. Comparing it at the end
  // shows that resolved tokens go into the request body alone.
  const json::object builtin_before = lm::OpenAIResponsesTestPeer::_builtin_config(*invoker);

  lm::InvokeArgs args;
  // These arguments are meant for the token callable. They travel with the hyperparameters but
  // must be removed before the body is sent.
  args.hyperparameters = json::object{{"mcp_connector_auth_kwargs", {{"user", "u1"}}}};
  run_task([&] { return invoker->invoke(std::string("Hi"), args); });
  run_task([&] { return invoker->invoke(std::string("Hi"), args); });
  // The count is made without the arguments, so its token fetch is the one that must see an empty
  // object.
  run_task([&] { return invoker->count_input_tokens(std::string("Hi")); });

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto body = requests[i].json().as_object();
    EXPECT_FALSE(body.contains("mcp_connector_auth_kwargs"));
    const auto& tools = body.at("tools").as_array();
    // The first request must carry `tok-1` and the second `tok-2`; a token kept from the earlier
    // call would show up here.
    EXPECT_EQ(tools[0].at("authorization"), json::value("tok-" + std::to_string(i + 1)));
    EXPECT_EQ(tools[1].at("authorization"), "plain-token");
    EXPECT_EQ(tools[2].at("authorization"), "static-token");
    // A tool without credentials must have no `authorization` key at all, not an empty or null
    // one.
    EXPECT_FALSE(tools[3].as_object().contains("authorization"));
    EXPECT_EQ(tools[3].at("server_url"), "https://mcp.example");
  }
  // The count request carries tokens too, never a credential marker.
  const auto count_tools = requests[2].json().at("tools").as_array();
  EXPECT_TRUE(count_tools[0].at("authorization").is_string());
  EXPECT_TRUE(count_tools[1].at("authorization").is_string());
  EXPECT_EQ(seen_kwargs->at(0), (json::object{{"user", "u1"}}));
  // Index 2 is the fetch made for the count. Nothing from the two earlier calls may carry over to
  // it.
  EXPECT_TRUE(seen_kwargs->at(2).empty());
  // Two invocations and one count make three provider calls, so the provider's token is not cached
  // between calls.
  EXPECT_EQ(*provider_calls, 3);
  EXPECT_EQ(lm::OpenAIResponsesTestPeer::_builtin_config(*invoker), builtin_before);
}

// One credentials object serves two tools. The first use fetches an access token and the second
// reuses it, as it is valid for an hour, so both tools send the same token after a single refresh.
TEST(OpenAIResponsesInvoke, SharedOAuthCredentialsRefreshOnceAndTheSecretNeverLeaves) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/responses", responses(response(json::array{message("ok")})));
  auto refreshes = std::make_shared<int>(0);
  schema::OAuthSettings settings;
  settings.token_url = "https://oauth.example/token";
  // Replaces the HTTP exchange with a counter and a fixed answer, so no real token endpoint is
  // contacted.
  settings.transport = [refreshes](const std::string&, const std::string&) -> Task<schema::OAuthHttpResponse> {
    ++*refreshes;
    co_return schema::OAuthHttpResponse{200, R"({"access_token": "oauth-token", "expires_in": 3600})"};
  };
  auto creds = schema::OAuthCredentials::create(schema::SecretStr("cid"), schema::SecretStr("top-secret"),
                                                schema::SecretStr("refresh"), settings);
  lm::OpenAILMInvokerOptions options;
  options.base.tools = std::vector<schema::LMTool>{schema::NativeTool::mcp_connector("c1", "a", creds),
                                              schema::NativeTool::mcp_connector("c2", "b", creds)};
  auto invoker = make(server, std::move(options));
  run_task([&] { return invoker->invoke(std::string("Hi")); });
  EXPECT_EQ(*refreshes, 1);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.json().at("tools").at(0).at("authorization"), "oauth-token");
  EXPECT_EQ(request.json().at("tools").at(1).at("authorization"), "oauth-token");
  // The raw body is searched and not single fields, so the client secret would be found wherever
  // it was placed. The stored configuration is searched in its serialised form for the same
  // reason.
  EXPECT_EQ(request.body.find("top-secret"), std::string::npos);
  EXPECT_EQ(json::serialize(lm::OpenAIResponsesTestPeer::_builtin_config(*invoker)).find("top-secret"),
            std::string::npos);
}

// Every text a failure shows, its causes' too: text forms, debug information and raw bodies.
std::string failure_texts(std::exception_ptr error) {
  // Walks from an error to its cause by rethrowing each one, and joins all the texts so that a
  // test can search them at once. A null pointer gives an empty string.
  std::string out;
  // The depth limit ends the walk even if a chain of causes is very long or leads back to itself.
  for (int depth = 0; error && depth < 8; ++depth) {
    // Stays null unless a handler sets it, which ends the walk at errors that offer no cause.
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const qorv_zavodizod::exceptions::BaseInvokerError& e) {
      out += std::string(e.what()) + "\n" + e.str() + "\n" + e.repr() + "\n" + e.verbose() + "\n" +
             json::serialize(e.debug_info().to_json()) + "\n";
      next = e.cause();
    } catch (const qorv_zavodizod::exceptions::RawProviderError& e) {
      out += std::string(e.what()) + "\n" + (e.body ? json::serialize(*e.body) : "") + "\n";
    } catch (const qorv_core::BaseError& e) {
      out += std::string(e.what()) + "\n" + json::serialize(e.debug_info().to_json()) + "\n";
      next = e.cause();
    } catch (const std::exception& e) {
      out += std::string(e.what()) + "\n";
    }
    error = next;
  }
  return out;
}

// The service echoes the request body, MCP tokens included, in an error reply (plain and streamed)
// and in a failed response: every token is masked as the key is, whichever way it was given.
TEST(OpenAIResponsesInvoke, EchoedMcpTokensAreMaskedInEveryFailureText) {
  schema::OAuthSettings settings;
  settings.token_url = "https://oauth.example/token";
  settings.transport = [](const std::string&, const std::string&) -> Task<schema::OAuthHttpResponse> {
    co_return schema::OAuthHttpResponse{200, R"({"access_token": "oauth-mcp-Tok9", "expires_in": 3600})"};
  };
  auto creds = schema::OAuthCredentials::create(schema::SecretStr("cid"), schema::SecretStr("client-Secret7"),
                                                schema::SecretStr("refresh"), settings);
  schema::AccessTokenProvider provider = []() -> Task<std::string> { co_return "provided-mcp-Tok8"; };
  // These values must match the fixed token, the provider's token and the OAuth answer above. They
  // contain only letters, digits and hyphens, so JSON escaping leaves them unchanged and a plain
  // search can find them.
  const std::vector<std::string> tokens{"static-mcp-Tok7", "provided-mcp-Tok8", "oauth-mcp-Tok9"};
  // The three ways the echo can come back: an error status on a plain call, the same on a streamed
  // call, and a failed response without an error status.
  enum class Echo { status, status_streamed, failed_response };
  for (Echo echo : {Echo::status, Echo::status_streamed, Echo::failed_response}) {
    SCOPED_TRACE(static_cast<int>(echo));
    qorv_test::FakeServer server;
    // Each round has its own server. The whole request body goes into the message, which puts
    // every token the invoker sent into the error text.
    server.route("POST", "/v1/responses", [echo](const qorv_test::RecordedRequest& request) {
      const std::string message = "Unusable tools in " + request.body;
      if (echo != Echo::failed_response)
        return Reply::json({{"error", {{"message", message}, {"type", "invalid_request_error"}, {"code", nullptr}}}},
                           400);
      json::value failed = response({}, "failed");
      failed.as_object()["error"] = {{"message", message}, {"code", "server_error"}};
      return Reply::json(failed);
    });
    lm::OpenAILMInvokerOptions options;
    options.base.tools = std::vector<schema::LMTool>{schema::NativeTool::mcp_connector("c1", "a", tokens[0]),
                                                     schema::NativeTool::mcp_connector("c2", "b", provider),
                                                     schema::NativeTool::mcp_connector("c3", "c", creds)};
    auto invoker = make(server, std::move(options));
    lm::InvokeArgs args;
    CollectingEmitter events;
    // The handler gives both status cases the same reply; setting the emitter is what sends the
    // second one down the streaming path.
    if (echo == Echo::status_streamed) args.event_emitter = events.emitter;
    // The error is kept as a pointer so that it can be inspected after the handler has ended, with
    // its chain of causes intact.
    std::exception_ptr error;
    try {
      run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_TRUE(error);
    // A single request also shows that the failure was not retried.
    ASSERT_EQ(server.requests().size(), 1u);
    // Makes sure the tokens really were sent. Otherwise finding none of them in the error texts
    // would prove nothing.
    for (const auto& token : tokens) ASSERT_NE(server.requests()[0].body.find(token), std::string::npos) << token;
    const std::string texts = failure_texts(error);
    // The rest of the message must survive. Dropping the whole text would also hide the tokens but
    // would leave the user without the reason.
    EXPECT_NE(texts.find("Unusable tools in"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("sk-test"), std::string::npos) << texts;
    for (const auto& token : tokens) EXPECT_EQ(texts.find(token), std::string::npos) << token << " in " << texts;
  }
}

// Tokens are resolved before the request is sent, so a failing provider must leave the server
// without any request, not with one that lacks its credentials.
TEST(OpenAIResponsesInvoke, TokenFailureStopsTheCallBeforeAnyRequest) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/responses", responses(response(json::array{message("ok")})));
  schema::AccessTokenProvider failing = []() -> Task<std::string> {
    // The `co_return` after the throw is never reached, but it makes the lambda a coroutine. The
    // exception then belongs to the returned task; without it the lambda would throw directly when
    // called.
    throw std::runtime_error("token endpoint down");
    co_return "";
  };
  lm::OpenAILMInvokerOptions options;
  options.base.tools = std::vector<schema::LMTool>{schema::NativeTool::mcp_connector("c", "n", failing)};
  auto invoker = make(server, std::move(options));
  EXPECT_ANY_THROW(run_task([&] { return invoker->invoke(std::string("Hi")); }));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

}  // namespace QORV_UNITY_ID
