// BedrockLMInvoker: configuration, message formatting, the Converse and ConverseStream roads.
#include <gtest/gtest.h>

#include "fake_bedrock.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace bedrock_fake;
namespace ex = qorv_zavodizod::exceptions;
using Peer = lm::BedrockTestPeer;
using qorv_test::run_task;

// kModelPath already holds the escaped model id, so these are the paths as they appear on the
// wire.
const std::string kConverse = std::string(kModelPath) + "/converse";
const std::string kStream = std::string(kModelPath) + "/converse-stream";

// The title matters beyond this schema: the configuration test expects "Answer" as the name of the
// tool the model is made to call.
zs::ResponseSchema answer_schema() {
  return json::object{{"title", "Answer"},
                      {"type", "object"},
                      {"properties", {{"value", {{"type", "integer"}}}}},
                      {"required", json::array{"value"}}};
}

// Gives only the outermost error on one line, so tests can compare it whole; error_chain also
// follows the causes. Exceptions that are not a BaseError pass through and fail the test.
std::string error_class(const std::function<void()>& f) {
  try {
    f();
  } catch (const qorv_core::BaseError& e) {
    return e.class_name() + ": " + e.what();
  }
  return "no error";
}

// ---------------------------------------------------------------- configuration

TEST(BedrockConfig, ToolsOrASchemaBecomeTheToolConfiguration) {
  qorv_test::FakeServer server;
  lm::LMInvokerOptions with_tools;
  with_tools.tools = std::vector<zs::LMTool>{qorv_test::weather_tool()};
  const auto tools_only = make_invoker(server, with_tools);
  // The input schema is taken from weather_tool() itself, so the expectation follows that tool's
  // definition. With tools alone there is no toolChoice, which leaves the model free to answer in
  // text.
  EXPECT_EQ(json::value(Peer::builtin_config(*tools_only)),
            json::parse(R"({"toolConfig":{"tools":[{"toolSpec":{"name":"get_weather",
              "description":"Current weather of a city.","inputSchema":{"json":)" +
                        json::serialize(qorv_test::weather_tool().input_schema) + "}}}]}}"));

  lm::LMInvokerOptions with_schema;
  with_schema.response_schema = answer_schema();
  // A tools list that is set but empty does not count as tools, so it may stand beside a schema
  // without raising the conflict.
  with_schema.tools = std::vector<zs::LMTool>{};
  const auto schema_only = make_invoker(server, with_schema);
  const json::value config = Peer::builtin_config(*schema_only);
  // The schema travels as a tool of its own, and toolChoice forces the model to call it, so the
  // answer arrives as that tool's input.
  EXPECT_EQ(config.at("toolConfig").at("toolChoice"), json::parse(R"({"tool":{"name":"Answer"}})"));
  EXPECT_EQ(config.at("toolConfig").at("tools").as_array().size(), 1u);

  // Without tools or a schema the result is empty, with no toolConfig key at all.
  EXPECT_TRUE(Peer::builtin_config(*make_invoker(server)).empty());
  lm::LMInvokerOptions empty_schema = with_tools;
  // An empty schema object counts as no schema: it neither conflicts with the tools nor changes
  // their configuration.
  empty_schema.response_schema = json::object{};
  EXPECT_EQ(Peer::builtin_config(*make_invoker(server, empty_schema)), Peer::builtin_config(*tools_only));
}

TEST(BedrockConfig, ToolsAndASchemaConflictAtConstructionAndOnLaterSetters) {
  qorv_test::FakeServer server;
  lm::LMInvokerOptions both;
  both.tools = std::vector<zs::LMTool>{qorv_test::weather_tool()};
  both.response_schema = answer_schema();
  const std::string conflict =
      "ZavodizodValueError: The `response_schema` parameter is not compatible with `tools`. Remove either "
      "`response_schema` or `tools` and retry.";
  // Construction itself must throw, so no invoker with both settings ever exists.
  EXPECT_EQ(error_class([&] { make_invoker(server, both); }), conflict);

  lm::LMInvokerOptions schema;
  schema.response_schema = answer_schema();
  auto invoker = make_invoker(server, schema);
  // Taken before the refused call, to show below that the failed setter left the configuration as
  // it was.
  const json::object before = Peer::builtin_config(*invoker);
  EXPECT_EQ(error_class([&] { invoker->set_tools(std::vector<zs::LMTool>{qorv_test::weather_tool()}); }), conflict);
  // The refused tools are not kept.
  EXPECT_TRUE(invoker->tools().empty());
  EXPECT_EQ(Peer::builtin_config(*invoker), before);
  // Clearing the schema also removes the forced tool from the configuration. Only after that are
  // tools accepted.
  invoker->clear_response_schema();
  EXPECT_FALSE(Peer::builtin_config(*invoker).contains("toolConfig"));
  invoker->set_tools(std::vector<zs::LMTool>{qorv_test::weather_tool()});
  // The new tools must not inherit the toolChoice that belonged to the schema.
  EXPECT_FALSE(Peer::builtin_config(*invoker).at("toolConfig").as_object().contains("toolChoice"));
}

TEST(BedrockConfig, ClientArgumentsKeepTheirOwnServiceAndRegionAndCopyTheCallersMap) {
  lm::BedrockLMInvoker::Options o;
  o.model_name = "m";
  // The map disagrees with the options on purpose: the option's region wins over "eu-west-1", and
  // the service name is replaced by "bedrock-runtime". A key the invoker does not set itself, such
  // as the timeout, is passed on.
  AnyMap kwargs;
  kwargs.set("region_name", Value("eu-west-1"));
  kwargs.set("service_name", Value("other"));
  kwargs.set("timeout", Value(5.0));
  o.model_kwargs = kwargs;
  o.region_name = "ap-south-1";
  // `o` is passed by copy, because it is used again below with another region.
  const auto invoker = lm::BedrockLMInvoker::create(o);
  EXPECT_EQ(invoker->client_kwargs().find("region_name")->as_string(), "ap-south-1");
  EXPECT_EQ(invoker->client_kwargs().find("service_name")->as_string(), "bedrock-runtime");
  EXPECT_TRUE(invoker->client_kwargs().contains("timeout"));
  // The region and service are set on the invoker's own map, so the caller's still holds its first
  // value.
  EXPECT_EQ(kwargs.find("region_name")->as_string(), "eu-west-1");
  // An AWS region becomes part of the endpoint's host name, so text with extra dots or a slash has
  // to be refused before a client is made from it.
  o.region_name = "us-east-1.evil.example/";
  EXPECT_EQ(error_class([&] { lm::BedrockLMInvoker::create(o); }),
            "ZavodizodValueError: Provided region_name 'us-east-1.evil.example/' doesn't match a supported format. Use "
            "an AWS region name such as 'us-east-1' and retry.");
}

// ---------------------------------------------------------------- formatting

TEST(BedrockFormat, SystemMessages) {
  qorv_test::FakeServer server;
  auto invoker = make_invoker(server);
  {
    // handle_system_message splits the list in two: the system text goes into a "system" entry of
    // the request, and `rest` keeps the turns for format_messages.
    auto [rest, config] = Peer::handle_system_message(*invoker, {zs::Message::system("Be brief."), zs::Message::user("Hi")});
    EXPECT_EQ(json::value(config), json::parse(R"({"system":[{"text":"Be brief."}]})"));
    EXPECT_EQ(json::value(Peer::format_messages(*invoker, rest)),
              json::parse(R"([{"role":"user","content":[{"text":"Hi"}]}])"));
  }
  {
    // A system message on its own is sent as a user turn instead, so the request still has a
    // message. The "system" entry is then left out, and the text is not sent twice.
    auto [rest, config] = Peer::handle_system_message(*invoker, {zs::Message::system("Only me.")});
    EXPECT_TRUE(config.empty());
    EXPECT_EQ(json::value(Peer::format_messages(*invoker, rest)),
              json::parse(R"([{"role":"user","content":[{"text":"Only me."}]}])"));
  }
  {
    // An empty system text is dropped altogether: it makes no "system" entry and no extra user
    // turn.
    auto [rest, config] = Peer::handle_system_message(*invoker, {zs::Message::system(""), zs::Message::user("Hi")});
    EXPECT_TRUE(config.empty());
    ASSERT_EQ(rest.size(), 1u);
  }
}

TEST(BedrockFormat, ToolTurnsMergeAdjacentToolResultsAndKeepArgumentsAsMaps) {
  qorv_test::FakeServer server;
  auto invoker = make_invoker(server);
  zs::ToolCall call;
  call.id = "t1";
  call.name = "get_weather";
  // Arguments are set as a map and expected as a JSON object under "input", not as a string
  // holding JSON.
  call.args.set("city", Value("Paris"));
  zs::ToolResult r1;
  r1.id = "t1";
  r1.output = "20C";
  zs::ToolResult r2;
  r2.id = "t2";
  r2.output = "25C";
  // The two results arrive as separate user messages but must leave as one, since Converse expects
  // the results for an assistant turn together in the next user message. "Thanks" is plain text
  // and so stays a user message of its own. The id "t2" has no matching call here; ids are passed
  // on as given.
  const std::vector<zs::Message> messages = {
      zs::Message::assistant(std::vector<zs::MessageContent>{std::string("Checking."), call}),
      zs::Message::user(zs::MessageContent(r1)), zs::Message::user(zs::MessageContent(r2)), zs::Message::user("Thanks")};
  const json::value expected = json::parse(R"([
    {"role":"assistant","content":[{"text":"Checking."},
      {"toolUse":{"toolUseId":"t1","name":"get_weather","input":{"city":"Paris"}}}]},
    {"role":"user","content":[{"toolResult":{"toolUseId":"t1","content":[{"text":"20C"}]}},
                              {"toolResult":{"toolUseId":"t2","content":[{"text":"25C"}]}}]},
    {"role":"user","content":[{"text":"Thanks"}]}])");
  EXPECT_EQ(json::value(Peer::format_messages(*invoker, messages)), expected);
  // Formatting again (a retry, the next loop turn) gives the same blocks.
  EXPECT_EQ(json::value(Peer::format_messages(*invoker, messages)), expected);
}

TEST(BedrockFormat, AttachmentsUseTheRuntimesFormatNamesAndCleanDocumentNames) {
  qorv_test::FakeServer server;
  auto invoker = make_invoker(server);
  // Sends one attachment through the same formatting as a real request and returns its single
  // content block.
  auto block = [&](std::string bytes, std::string name) {
    auto attachment = zs::Attachment::from_bytes(std::move(bytes), std::move(name));
    const auto wire = Peer::format_messages(*invoker, {zs::Message::user(zs::MessageContent(attachment))});
    return wire.at(0).at("content").at(0);
  };
  // The lengths are given because both samples contain zero bytes, at which a plain literal would
  // be cut off.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 29);
  const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0", 20);
  // The file is named ".jpg", but the format sent must be "jpeg", the name Converse uses.
  EXPECT_EQ(block(jpeg, "photo.jpg"), json::parse(R"({"image":{"format":"jpeg","source":{"bytes":")" +
                                                  zs::Attachment::from_bytes(jpeg)->to_base64() + R"("}}})"));
  EXPECT_EQ(block(png, "pic.png").at("image").at("format"), "png");
  const json::value csv = block("a,b\n1,2\n", "data--set.csv");
  EXPECT_EQ(csv.at("document").at("format"), "csv");
  // The dot before the extension becomes a dash, and the double dash shrinks to one.
  EXPECT_EQ(csv.at("document").at("name"), "data-set-csv");

  struct Name {
    const char* given;
    const char* sent;
  };
  // A run of characters the service does not accept becomes one dash, and a run of white space one
  // space. In "Q3  sales (final).xlsx" the two spaces become one, "(" gives a dash, and ")."
  // together give only one. The two bytes of an accented letter also give one dash, while a
  // non-breaking space or a tab becomes a plain space. Dashes and spaces at the ends shrink but
  // are not trimmed.
  for (const Name n : {Name{"report.pdf", "report-pdf"}, Name{"Q3  sales (final).xlsx", "Q3 sales -final-xlsx"},
                       Name{"r\xc3\xa9sum\xc3\xa9\xc2\xa0v2.pdf", "r-sum- v2-pdf"}, Name{"--a__b--", "-a-b-"},
                       Name{" tab\there ", " tab here "}})
    EXPECT_EQ(lm::sanitize_document_name(n.given), n.sent) << n.given;

  // The check looks for the start of the message only, so the wording after the format name may
  // change.
  const std::string refused = error_class([&] { block("{\"a\": 1}", "data.json"); });
  EXPECT_NE(refused.find("ZavodizodValueError: Unsupported document format: 'json'"), std::string::npos) << refused;
}

// ---------------------------------------------------------------- converse

TEST(BedrockConverse, MapsTextToolCallsUsageAndStopReasonAndSendsHyperparametersAsIs) {
  qorv_test::FakeServer server;
  // The five blocks hold one text, one empty text, two tool calls and one reasoning block. The
  // empty and the reasoning block must leave nothing in the output, which is why three outputs are
  // expected below.
  json::value reply = converse_reply(json::array{{{"text", "Let me check."}},
                                                 {{"text", ""}},
                                                 {{"toolUse", {{"toolUseId", "a"}, {"name", "get_weather"}, {"input", {{"city", "Rome"}}}}}},
                                                 {{"toolUse", {{"toolUseId", "b"}, {"name", "get_weather"}, {"input", {{"city", "Oslo"}}}}}},
                                                 {{"reasoningContent", {{"text", "x"}}}}},
                                     "tool_use");
  // The service counts cached input apart from "inputTokens".
  reply.at("usage") = {{"inputTokens", 3}, {"outputTokens", 7}, {"cacheReadInputTokens", 1712},
                       {"cacheWriteInputTokens", 236}, {"totalTokens", 1958}};
  // signed_only makes this a check of the request's signature too: a wrong one gets a 403 and the
  // invoke call fails.
  server.route("POST", kConverse, signed_only(Reply::json(reply)));
  lm::LMInvokerOptions base;
  base.tools = std::vector<zs::LMTool>{qorv_test::weather_tool()};
  auto invoker = make_invoker(server, base);
  lm::InvokeArgs args;
  // The empty tools list goes against the weather tool set on the invoker, to show which of the
  // two is sent.
  args.hyperparameters = json::object{{"inferenceConfig", {{"maxTokens", 64}}}, {"toolConfig", {{"tools", json::array{}}}}};
  const zs::LMOutput out = run_task([&] {
    return invoker->invoke(std::vector<zs::Message>{zs::Message::system("S"), zs::Message::user("Weather?")}, args);
  });

  ASSERT_EQ(out.outputs.size(), 3u);
  EXPECT_EQ(out.outputs[0].type, "text");
  EXPECT_EQ(out.text(), "Let me check.");
  const auto calls = out.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "a");
  EXPECT_EQ(calls[1].args.find("city")->as_string(), "Oslo");
  ASSERT_TRUE(out.token_usage);
  // All input is counted together: 3 uncached, 1712 read from the cache and 236 written to it make
  // 1951. With the 7 output tokens that is the service's own total of 1958.
  EXPECT_EQ(out.token_usage->input_tokens, 1951);
  EXPECT_EQ(out.token_usage->output_tokens, 7);
  // The details keep the parts apart, so the 3 tokens outside the cache can still be told from the
  // 1712 read from it.
  EXPECT_EQ(out.token_usage->input_token_details->uncached_tokens, 3);
  EXPECT_EQ(out.token_usage->input_token_details->cached_tokens, 1712);
  EXPECT_EQ(out.finish_details.to_json(), json::parse(R"({"stopReason":"tool_use"})").as_object());

  // The body as the server received it. The call's toolConfig replaces the invoker's as a whole
  // and is not merged with it, so the weather tool is gone. Key order does not matter, as
  // Boost.JSON compares objects by their members.
  const json::value sent = server.requests().at(0).json();
  EXPECT_EQ(sent, json::parse(R"({"messages":[{"role":"user","content":[{"text":"Weather?"}]}],
      "system":[{"text":"S"}],"toolConfig":{"tools":[]},"inferenceConfig":{"maxTokens":64}})"));
}

TEST(BedrockConverse, ASchemaToolUseIsTheStructuredOutput) {
  qorv_test::FakeServer server;
  server.route("POST", kConverse,
               signed_only(Reply::json(converse_reply(
                   json::array{{{"toolUse", {{"toolUseId", "s"}, {"name", "anything"}, {"input", {{"value", 4}}}}}}},
                   "tool_use"))));
  lm::LMInvokerOptions base;
  base.response_schema = answer_schema();
  auto invoker = make_invoker(server, base);
  const zs::LMOutput out = run_task([&] { return invoker->invoke(std::string("2+2?")); });
  // The same block must not show up a second time as a tool call, or a caller would try to run it.
  EXPECT_TRUE(out.tool_calls().empty());
  ASSERT_TRUE(out.structured_output());
  EXPECT_EQ(std::get<AnyMap>(*out.structured_output()).find("value")->as_int(), 4);
}

TEST(BedrockConverse, ModelIdOrMessagesInTheConfigurationFailBeforeSending) {
  qorv_test::FakeServer server;
  auto invoker = make_invoker(server);
  for (const char* key : {"modelId", "messages"}) {
    lm::InvokeArgs args;
    // Both keys are filled by the invoker itself, from its model and from the prompt, so a value
    // for them in the hyperparameters would clash with its own.
    args.hyperparameters = json::object{{key, "x"}};
    EXPECT_NE(error_class([&] { run_task([&] { return invoker->invoke(std::string("Hi"), args); }); })
                  .find("must not set `modelId` or `messages`"),
              std::string::npos);
  }
  // The refusal has to come first: the server must not have seen a request for either key.
  EXPECT_TRUE(server.requests().empty());
}

TEST(BedrockConverse, ServiceErrorsAreTranslatedByStatus) {
  qorv_test::FakeServer server;
  Reply denied = Reply::json({{"message", "The provided model identifier is invalid."}}, 400);
  denied.headers.add("x-amzn-ErrorType", "ValidationException:http://internal.amazon.com/coral/");
  // The error still passes through signed_only, so the 400 is reached only by a correctly signed
  // request and cannot be mistaken for the 403.
  server.route("POST", kConverse, signed_only(denied));
  auto invoker = make_invoker(server);
  const std::string error = error_class([&] { run_task([&] { return invoker->invoke(std::string("Hi")); }); });
  // Either class is accepted, as the reply fits both: an invalid argument by its type and status,
  // an unknown model by its message.
  EXPECT_TRUE(error.starts_with("ModelNotFoundError") || error.starts_with("ProviderInvalidArgsError")) << error;
  // Error texts end up in logs, so the secret must not be part of them.
  EXPECT_EQ(error.find(kSecret), std::string::npos);
}

// ---------------------------------------------------------------- stream

std::vector<std::string> text_stream_frames() {
  // Block 0 is text with an empty delta in the middle. Block 1 is a tool call whose input is cut
  // inside a key: "{\"ci" and "ty\":\"Oslo\"}" are valid JSON only once joined. Block 2 is text
  // that begins without a start frame. The metadata frame comes before messageStop here, while the
  // recorded streams end with it, so the usage may not depend on the order of the two.
  return {event_frame("messageStart", {{"role", "assistant"}}),
          event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Hel"}}}}),
          event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", ""}}}}),
          event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "lo"}}}}),
          event_frame("contentBlockStop", {{"contentBlockIndex", 0}}),
          event_frame("contentBlockStart",
                      {{"contentBlockIndex", 1}, {"start", {{"toolUse", {{"toolUseId", "t9"}, {"name", "get_weather"}}}}}}),
          event_frame("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "{\"ci"}}}}}}),
          event_frame("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "ty\":\"Oslo\"}"}}}}}}),
          event_frame("contentBlockStop", {{"contentBlockIndex", 1}}),
          event_frame("contentBlockDelta", {{"contentBlockIndex", 2}, {"delta", {{"text", "Bye"}}}}),
          event_frame("contentBlockStop", {{"contentBlockIndex", 2}}),
          event_frame("metadata", {{"usage", {{"inputTokens", 9}, {"outputTokens", 4}}}, {"metrics", {{"latencyMs", 1}}}}),
          event_frame("messageStop", {{"stopReason", "tool_use"}})};
}

TEST(BedrockStream, TextBlocksEmitEventsAndToolInputIsGatheredSilently) {
  qorv_test::FakeServer server;
  // Chunks of 7 bytes are shorter than any frame, so the invoker has to put each one together from
  // several reads.
  server.route("POST", kStream, signed_only(event_stream(text_stream_frames(), 7)));
  auto invoker = make_invoker(server);
  qorv_test::EventCollector events;
  lm::InvokeArgs args;
  args.event_emitter = events.emitter;
  const zs::LMOutput out = run_task([&] { return invoker->invoke(std::string("Hi"), args); });

  // The empty delta gives no event, and the tool block between the two texts gives none either.
  // Each text block has its own start and end.
  EXPECT_EQ(events.summary(), (std::vector<std::string>{"response_start:", "response:Hel", "response:lo", "response_end:",
                                                        "response_start:", "response:Bye", "response_end:"}));
  const auto& e = *events.events;
  ASSERT_EQ(e.size(), 7u);
  // Events 0 to 3 belong to "Hello" and share an id; event 4 starts "Bye" under a new one. 36 is
  // the length of a UUID written as text.
  EXPECT_EQ(e[0].id, e[3].id);
  EXPECT_NE(e[0].id, e[4].id);
  EXPECT_EQ(e[0].id->size(), 36u);
  // One entry per text block: the pieces "Hel" and "lo" are joined, but "Bye" is not added to
  // them.
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"Hello", "Bye"}));
  ASSERT_EQ(out.tool_calls().size(), 1u);
  // Shows that the tool input was parsed after its pieces were joined, as neither piece is valid
  // JSON.
  EXPECT_EQ(out.tool_calls()[0].args.find("city")->as_string(), "Oslo");
  EXPECT_EQ(out.token_usage->output_tokens, 4);
  EXPECT_EQ(out.finish_details.find("stopReason")->as_string(), "tool_use");
}

TEST(BedrockStream, AStreamThatEndsWithABlockOpenRaisesInsteadOfDroppingText) {
  qorv_test::FakeServer server;
  auto frames = text_stream_frames();
  // What remains is messageStart, "Hel", the empty delta and "lo". All frames are whole, so the
  // fault lies in the order of events and not in the framing.
  frames.resize(4);  // ends after "lo", before its block stop
  server.route("POST", kStream, signed_only(event_stream(frames)));
  auto invoker = make_invoker(server);
  qorv_test::EventCollector events;
  lm::InvokeArgs args;
  args.event_emitter = events.emitter;
  // error_chain and not error_class, because the text looked for below belongs to the cause behind
  // the outer error.
  const std::string error = error_chain([&] { run_task([&] { return invoker->invoke(std::string("Hi"), args); }); });
  EXPECT_TRUE(error.starts_with("ProviderInternalError")) << error;
  EXPECT_NE(error.find("botocore.exceptions.ResponseStreamingError: The ConverseStream response ended before its "
                       "content block or message was closed."),
            std::string::npos)
      << error;
  // Both pieces were passed on before the end of the stream was noticed. Events already emitted
  // are not taken back, so a listener can hold text from a call that then fails.
  EXPECT_EQ(events.text("response"), "Hello");
}

TEST(BedrockStream, AnExceptionFrameFailsTheCall) {
  qorv_test::FakeServer server;
  // The request is accepted and the stream begins normally, so the failure can be learned only
  // from the second frame.
  server.route("POST", kStream,
               signed_only(event_stream({event_frame("messageStart", {{"role", "assistant"}}),
                                         exception_frame("throttlingException", "Too many tokens, please wait.")})));
  auto invoker = make_invoker(server);
  qorv_test::EventCollector events;
  lm::InvokeArgs args;
  args.event_emitter = events.emitter;
  const std::string error = error_chain([&] { run_task([&] { return invoker->invoke(std::string("Hi"), args); }); });
  // The class is chosen from the type named in the frame, so a throttled stream is reported as a
  // rate limit.
  EXPECT_TRUE(error.starts_with("ProviderRateLimitError")) << error;
  // The frame's type and message are repeated word for word, together with the operation's name,
  // so the cause still shows what the service said.
  EXPECT_NE(error.find("An error occurred (throttlingException) when calling the ConverseStream operation: Too many "
                       "tokens, please wait."),
            std::string::npos)
      << error;
}

}  // namespace

}  // namespace QORV_UNITY_ID
