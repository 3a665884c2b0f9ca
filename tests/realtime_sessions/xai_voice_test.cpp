#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "qorv_core/json_dumps.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/xai_voice_session.hpp"
#include "realtime/orchestrator_wire.hpp"
#include "session_kit.hpp"
#include "support/env_guard.hpp"

namespace {

namespace json = boost::json;
namespace rs = qorv_zavodizod::realtime_session;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using rs::XAIRealtimeSession;
using rs::schema::RealtimeEvent;
using session_kit::Dialog;
using session_kit::quit;
using session_kit::shown;
using session_kit::text;


struct XAIFake {
  qorv_test::FakeServer server{qorv_test::FakeServer::Options{.tls = true, .hosts = {"api.x.ai"}}};
  std::shared_ptr<qorv_core::net::HttpClient> client =
      std::make_shared<qorv_core::net::HttpClient>(server.client_options({"api.x.ai"}));

  XAIRealtimeSession session(std::optional<std::vector<qorv_core::Tool>> tools = std::nullopt,
                             std::optional<json::object> config = std::nullopt) {
    return XAIRealtimeSession({.model_name = "grok-voice-think-fast-1.0",
                               .api_key = "xai-test-secret",
                               .tools = std::move(tools),
                               .config = std::move(config),
                               .http_client = client});
  }
};

qorv_core::Tool weather_tool(std::shared_ptr<json::object> seen) {
  qorv_core::Tool tool;
  tool.name = "get_weather";
  tool.description = "Weather of a city";
  tool.input_schema = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
  tool.func = [seen](const json::object& args) -> qorv_core::Task<json::value> {
    *seen = args;
    co_return json::value("Sunny in Z\xc3\xbcrich");
  };
  return tool;
}

qorv_core::Tool broken_tool() {
  qorv_core::Tool tool;
  tool.name = "broken";
  tool.func = [](const json::object&) -> qorv_core::Task<json::value> {
    throw std::runtime_error("backend down");
    co_return json::value();
  };
  return tool;
}

json::object call_done(std::optional<std::string> id, std::string name, std::string arguments) {
  json::object m{{"type", "response.function_call_arguments.done"}};
  if (id) m["call_id"] = *id;
  m["name"] = name;
  m["arguments"] = arguments;
  return m;
}

TEST(RealtimeXAI, ConversationWithToolsAndBargeIn) {
  qorv_core::testing::LogCapture logs;
  XAIFake fake;
  const std::string model_audio_dropped = "\x0a\x0b";
  const std::string model_audio = "\x01\x02\x03\x04";
  fake.server.websocket(
      "/v1/realtime", [&, responses = 0, appends = 0](const qorv_test::WebSocketMessage& m) mutable -> qorv_test::WsReply {
        const auto type = json::parse(m.data).at("type").as_string();
        if (type == "response.create" && responses++ == 0)
          return {{text({{"type", "response.output_audio_transcript.delta"}, {"delta", "Let me check"}}),
                   text(call_done("c1", "get_weather", R"({"city": "Z\u00fcrich"})")),
                   text(call_done("c2", "web_search", "not json")),
                   text(call_done(std::nullopt, "broken", "")),
                   text({{"type", "response.done"}, {"response", {{"status", "completed"}}}})}};
        if (type == "response.create")
          return {{text({{"type", "response.text.delta"}, {"delta", "Done."}}), text({{"type", "response.done"}})}};
        if (type == "input_audio_buffer.append" && appends++ == 0)
          return {{text({{"type", "input_audio_buffer.speech_started"}}),
                   text({{"type", "response.output_audio.delta"}, {"delta", rs::detail::encode_base64(model_audio_dropped)}}),
                   text({{"type", "response.done"}})}};
        if (type == "input_audio_buffer.append")
          return {{text({{"type", "input_audio_buffer.speech_stopped"}}),
                   text({{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", "what now"}}),
                   text({{"type", "response.output_audio.delta"}, {"delta", rs::detail::encode_base64(model_audio)}}),
                   {false, "garbage{"},
                   text({{"type", "error"}, {"error", {{"message", "ignored"}}}}),
                   text({{"type", "response.done"}})}};
        return {};
      });
  auto seen = std::make_shared<json::object>();
  auto session = fake.session(std::vector<qorv_core::Tool>{weather_tool(seen), broken_tool()},
                              json::object{{"voice", "ara"}});

  Dialog run;
  const std::string chunk_a(320, '\x11'), chunk_b(320, '\x22');
  std::exception_ptr error = run.start(session, {{nullptr, RealtimeEvent::input_text("weather?")},
                                                 {shown("output:Done."), RealtimeEvent::input_audio(chunk_a)},
                                                 {shown("activity:text_complete", 3), RealtimeEvent::input_audio(chunk_b)},
                                                 {shown("activity:text_complete", 4), quit()}});
  ASSERT_EQ(session_kit::describe(error), "returned");

  const auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/realtime?model=grok-voice-think-fast-1.0");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer xai-test-secret");

  std::vector<std::string> sent;
  for (const auto& m : fake.server.ws_received()) sent.push_back(m.data);
  const std::vector<std::string> expected{
      R"({"type": "session.update", "session": {"voice": "ara", "instructions": "You are a helpful assistant.", )"
      R"("turn_detection": {"type": "server_vad"}, "audio": {"input": {"format": {"type": "audio/pcm", "rate": 16000}}, )"
      R"("output": {"format": {"type": "audio/pcm", "rate": 24000}}}, "tools": [{"type": "function", "name": "get_weather", )"
      R"("description": "Weather of a city", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}, )"
      R"({"type": "function", "name": "broken", "parameters": {"type": "object", "properties": {}}}]}})",
      R"({"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "weather?"}]}})",
      R"({"type": "response.create"})",
      R"({"type": "conversation.item.create", "item": {"type": "function_call_output", "call_id": "c1", "output": "{\"output\": \"Sunny in Z\\u00fcrich\"}"}})",
      R"({"type": "conversation.item.create", "item": {"type": "function_call_output", "call_id": "", "output": "{\"error\": \"Tool 'broken' execution failed\"}"}})",
      R"({"type": "response.create"})",
      R"({"type": "input_audio_buffer.append", "audio": ")" + rs::detail::encode_base64(chunk_a) + R"("})",
      R"({"type": "response.cancel"})",
      R"({"type": "input_audio_buffer.append", "audio": ")" + rs::detail::encode_base64(chunk_b) + R"("})"};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(json::serialize(*seen), R"({"city":"Zürich"})");

  // The audio that arrived during the user's speech never reached the screen.
  EXPECT_EQ(run.screen->lines,
            (std::vector<std::string>{"output:Let me check", "activity:text_complete", "activity:tool_call",
                                      "activity:tool_call_complete", "activity:tool_call",
                                      "activity:tool_call_complete", "output:Done.", "activity:text_complete",
                                      "activity:text_complete", "input:what now", "output:" + model_audio,
                                      "activity:text_complete"}));
  const auto& events = run.screen->events;
  EXPECT_EQ(json::serialize(events[2].metadata.to_json()), R"({"id":"c1","name":"get_weather","args":{"city":"Zürich"}})");
  EXPECT_EQ(json::serialize(events[3].metadata.to_json()), R"({"output":{"output":"Sunny in Zürich"}})");
  EXPECT_EQ(json::serialize(events[4].metadata.to_json()), R"({"id":"","name":"broken","args":{}})");
  EXPECT_EQ(json::serialize(events[5].metadata.to_json()), R"({"output":{"error":"Tool 'broken' execution failed"}})");
  EXPECT_EQ(events[10].data_type, rs::schema::RealtimeDataType::AUDIO);

  EXPECT_EQ(logs.messages(session_kit::kLogger, qorv_core::LogLevel::warning),
            (std::vector<std::string>{"Skipping malformed JSON message from XAI WebSocket.",
                                      "xAI reported an error (event 'error'): ignored"}));
  EXPECT_EQ(logs.messages(session_kit::kLogger, qorv_core::LogLevel::debug),
            std::vector<std::string>{"Skipping server-side tool call: 'web_search'"});
  EXPECT_EQ(logs.messages(session_kit::kLogger, qorv_core::LogLevel::error), std::vector<std::string>{"Error executing tool 'broken'"});
  EXPECT_TRUE(logs.contains("Starting 'XAIRealtimeSession' with model: 'grok-voice-think-fast-1.0'."));
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
  EXPECT_EQ(run.screen->closed, (std::vector<std::string>{"user", "screen"}));
  EXPECT_TRUE(fake.server.wait_ended(1, std::chrono::seconds(10)));
  EXPECT_EQ(fake.server.ws_close_codes(), std::vector<int>{1000});
}

// The service sends the user's transcript of one item as growing snapshots ("in_progress"), then
// the final one ("completed"); a later snapshot does not always extend an earlier one. The screen
// gets one transcript per item, the final one, also when it arrives while the user speaks: barge-in
// holds back the model's output, not what the user said.
TEST(RealtimeXAI, OneInputTranscriptPerItemNeverHeldBackByBargeIn) {
  XAIFake fake;
  auto transcript = [n = 0](std::string item, std::string text, std::string status) mutable {
    return session_kit::text({{"type", "conversation.item.input_audio_transcription.completed"},
                              {"event_id", "event_" + std::to_string(++n)},
                              {"item_id", item},
                              {"content_index", 0},
                              {"transcript", text},
                              {"status", status}});
  };
  fake.server.websocket(
      "/v1/realtime", [&, appends = 0](const qorv_test::WebSocketMessage& m) mutable -> qorv_test::WsReply {
        if (json::parse(m.data).at("type") != "input_audio_buffer.append") return {};
        if (appends++ == 0)
          return {{text({{"type", "input_audio_buffer.speech_started"}, {"item_id", "item_1"}}),
                   transcript("item_1", "Hello?", "in_progress"),
                   text({{"type", "input_audio_buffer.speech_stopped"}, {"item_id", "item_1"}}),
                   transcript("item_1", "Hello, my name is", "in_progress"),
                   transcript("item_1", "Hello, my name is Ada.", "completed"),
                   text({{"type", "response.output_audio_transcript.delta"}, {"delta", "Hi Ada."}}),
                   text({{"type", "response.done"}})}};
        return {{text({{"type", "input_audio_buffer.speech_started"}, {"item_id", "item_2"}}),
                 transcript("item_2", "Thanks", "in_progress"), transcript("item_2", "Thanks again.", "completed"),
                 text({{"type", "response.output_audio_transcript.delta"}, {"delta", "held back"}}),
                 text({{"type", "response.done"}})}};
      });
  auto session = fake.session();
  Dialog run;
  const std::string chunk(320, '\x11');
  std::exception_ptr error = run.start(session, {{nullptr, RealtimeEvent::input_audio(chunk)},
                                                 {shown("activity:text_complete"), RealtimeEvent::input_audio(chunk)},
                                                 {shown("activity:text_complete", 2), quit()}});
  ASSERT_EQ(session_kit::describe(error), "returned");
  EXPECT_EQ(run.screen->lines,
            (std::vector<std::string>{"input:Hello, my name is Ada.", "output:Hi Ada.", "activity:text_complete",
                                      "input:Thanks again.", "activity:text_complete"}));
}

TEST(RealtimeXAI, WithoutToolsCallsAreDroppedAndServerCloseEndsTheConversation) {
  qorv_core::testing::LogCapture logs;
  XAIFake fake;
  fake.server.websocket("/v1/realtime", [](const qorv_test::WebSocketMessage& m) -> qorv_test::WsReply {
    if (json::parse(m.data).at("type") != "response.create") return {};
    return {{text(call_done("c1", "get_weather", "{}")), text({{"type", "response.done"}})}, true};
  });
  auto session = fake.session();
  EXPECT_FALSE(session.config.contains("tools"));
  Dialog run;
  std::exception_ptr error = run.start(session, {{nullptr, RealtimeEvent::input_text("")}});
  EXPECT_EQ(session_kit::describe(error), "returned");
  EXPECT_EQ(session_kit::received_types(fake.server),
            (std::vector<std::string>{"session.update", "conversation.item.create", "response.create"}));
  EXPECT_EQ(session_kit::received_json(fake.server)[1].at("item").at("content").at(0).at("text"), "");
  EXPECT_EQ(run.screen->lines, std::vector<std::string>{"activity:text_complete"});
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
}

TEST(RealtimeXAI, AServerFaultCloseIsAnErrorNotTheEnd) {
  XAIFake fake;
  fake.server.websocket("/v1/realtime", [](const qorv_test::WebSocketMessage&) {
    return qorv_test::WsReply{{}, true, 1011, "upstream failure"};
  });
  auto session = fake.session();
  Dialog run;
  std::exception_ptr error = run.start(session, {});
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const qorv_zavodizod::exceptions::ProviderInternalError& e) {
    EXPECT_NE(std::string(e.what()).find("close code 1011: upstream failure"), std::string::npos) << e.what();
  } catch (...) {
    ADD_FAILURE() << session_kit::describe(error);
  }
  EXPECT_EQ(run.screen->closed, (std::vector<std::string>{"user", "screen"}));
}

TEST(RealtimeXAI, ProviderFailuresAndCancellation) {
  {
    // A refused upgrade leaves start() with the status and without the key.
    XAIFake fake;
    fake.server.route("GET", "/v1/realtime", session_kit::echoing_refusal(429));
    auto session = fake.session();
    Dialog run;
    std::exception_ptr error = run.start(session, {});
    session_kit::expect_masked_refusal(error, "ProviderRateLimitError", 429, "xai-test-secret");
  }
  {
    // Arguments that are valid JSON but no object fail the receive task, and so the conversation.
    XAIFake fake;
    fake.server.websocket("/v1/realtime", [](const qorv_test::WebSocketMessage& m) -> qorv_test::WsReply {
      if (json::parse(m.data).at("type") != "response.create") return {};
      return {{text(call_done("c1", "get_weather", "[1, 2]"))}};
    });
    auto session = fake.session();
    Dialog run;
    std::exception_ptr error = run.start(session, {{nullptr, RealtimeEvent::input_text("hi")}});
    EXPECT_THROW(std::rethrow_exception(error), ZavodizodValueError) << session_kit::describe(error);
    EXPECT_EQ(run.screen->closed, (std::vector<std::string>{"user", "screen"}));
  }
  {
    qorv_core::testing::LogCapture logs;
    XAIFake fake;
    fake.server.websocket("/v1/realtime", [](const qorv_test::WebSocketMessage&) { return qorv_test::WsReply{}; });
    auto session = fake.session();
    Dialog run;
    std::exception_ptr error = run.start(session, {{nullptr, RealtimeEvent::input_text("hi"), run.cancel_start()}});
    EXPECT_TRUE(qorv_core::is_cancellation(error)) << session_kit::describe(error);
    EXPECT_EQ(run.screen->closed, (std::vector<std::string>{"user", "screen"}));
    EXPECT_FALSE(logs.contains("Conversation ended successfully."));
    EXPECT_TRUE(fake.server.wait_ended(1, std::chrono::seconds(10)));
    EXPECT_EQ(fake.server.ws_close_codes(), std::vector<int>{1000});
  }
}

qorv_core::Tool named(std::string name) {
  qorv_core::Tool tool;
  tool.name = std::move(name);
  return tool;
}

TEST(RealtimeXAI, ConfigurationIsTheDefaultWithOverridesAndTools) {
  struct Case {
    std::optional<json::object> config;
    std::optional<std::vector<qorv_core::Tool>> tools;
    std::string expected;
  };
  const std::string tool_a = R"({"type": "function", "name": "a", "parameters": {"type": "object", "properties": {}}})";
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt,
       R"({"voice": "eve", "instructions": "You are a helpful assistant.", "turn_detection": {"type": "server_vad"}, )"
       R"("audio": {"input": {"format": {"type": "audio/pcm", "rate": 16000}}, "output": {"format": {"type": "audio/pcm", "rate": 24000}}}})"},
      // "audio" merges one level: "output" is replaced whole, "input" kept; other keys are replaced in place.
      {json::object{{"turn_detection", nullptr},
                    {"audio", {{"output", {{"format", {{"type", "audio/pcmu"}}}}}, {"noise", "low"}}},
                    {"extra", 1}},
       std::nullopt,
       R"({"voice": "eve", "instructions": "You are a helpful assistant.", "turn_detection": null, )"
       R"("audio": {"input": {"format": {"type": "audio/pcm", "rate": 16000}}, "output": {"format": {"type": "audio/pcmu"}}, "noise": "low"}, "extra": 1})"},
      // A caller's own tools come first; two tools of one name give two entries.
      {json::object{{"voice", "ara"}, {"audio", "raw"}, {"tools", json::array{{{"type", "web_search"}}}}},
       std::vector<qorv_core::Tool>{named("a"), named("a")},
       R"({"voice": "ara", "instructions": "You are a helpful assistant.", "turn_detection": {"type": "server_vad"}, )"
       R"("audio": "raw", "tools": [{"type": "web_search"}, )" + tool_a + ", " + tool_a + "]}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qorv_core::json_dumps(XAIRealtimeSession::_build_config(c.tools, c.config)), c.expected);
  EXPECT_EQ(qorv_core::json_dumps(rs::xai_voice::default_xai_session_config()), cases[0].expected);
}

TEST(RealtimeXAI, ConstructionChecksKeyAndModelAndKeysToolsByName) {
  qorv_core::testing::LogCapture logs;
  {
    qorv_test::EnvGuard env("XAI_API_KEY", "xai-env");
    XAIRealtimeSession session({.model_name = "m", .tools = std::vector<qorv_core::Tool>{named("a"), named("b")}});
    EXPECT_EQ(session.tool_dict.size(), 2u);
    EXPECT_TRUE(session.tool_dict.contains("b"));
    for (const char* bad : {"grok voice", "grok\r\nHost: evil", "grok\x7f"})
      EXPECT_THROW(XAIRealtimeSession({.model_name = bad}), ZavodizodValueError) << bad;
  }
  EXPECT_EQ(logs.messages(session_kit::kLogger, qorv_core::LogLevel::info).at(0),
            "The 'XAIRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
            "It is intended only for quick prototyping in local environments.\n"
            "Please avoid using it in production environments.");
  // Given tools cannot join a "tools" member that is not a list; without tools it passes as it is.
  EXPECT_THROW(XAIRealtimeSession({.model_name = "m",
                                   .api_key = "xai-key",
                                   .tools = std::vector<qorv_core::Tool>{named("a")},
                                   .config = json::object{{"tools", "web_search"}}}),
               qorv_zavodizod::exceptions::ZavodizodTypeError);
  EXPECT_EQ(XAIRealtimeSession({.model_name = "m", .api_key = "xai-key", .config = json::object{{"tools", "web_search"}}})
                .config.at("tools"),
            "web_search");
  qorv_test::EnvGuard unset("XAI_API_KEY", std::nullopt);
  try {
    XAIRealtimeSession session({.model_name = "m", .api_key = ""});
    ADD_FAILURE() << "no key accepted";
  } catch (const ZavodizodValueError& e) {
    EXPECT_EQ(e.str(), "The API key is missing. Provide `api_key` or set the 'XAI_API_KEY' environment variable and retry.");
  }
}

}  // namespace
