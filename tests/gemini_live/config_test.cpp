// Connection settings, tool declarations and the reading of server messages.
#include <gtest/gtest.h>

#include "live_test_kit.hpp"
#include "support/rsa_key.hpp"
#include "provider_clients/google/live_client.hpp"
#include "realtime/gemini_live/orchestrator.hpp"

namespace {

using namespace live_test;
using rs::GoogleRealtimeSession;

// The description is fixed at "d", which the expected declarations below repeat.
qorv_core::Tool tool_with(std::string name, json::object schema) {
  qorv_core::Tool tool;
  tool.name = std::move(name);
  tool.description = "d";
  tool.input_schema = std::move(schema);
  return tool;
}

// Compares whole configurations, so a default that is lost or a key that is added fails as surely
// as a wrong value.
TEST(RealtimeGeminiLiveConfig, CallerSettingsReplaceDefaultsWholeAndToolsReplaceCallerTools) {
  // Shared by two cases: kept when no tool list is passed, replaced as a whole when one is.
  const json::object caller_tools = {{"tools", json::array{json::object{{"google_search", json::object{}}}}}};
  struct Case {
    const char* name;
    std::optional<std::vector<qorv_core::Tool>> tools;
    std::optional<json::object> config;
    json::value expected;
  };
  // A missing tool list and an empty one are separate inputs, and the empty one must leave no
  // "tools" key. Two tools of the same name are both declared here, unlike in the session's
  // tool_dict, which keeps one per name.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt,
       json::parse(R"({"response_modalities":["AUDIO"],"input_audio_transcription":{},"output_audio_transcription":{}})")},
      {"caller modality", std::vector<qorv_core::Tool>{}, json::object{{"response_modalities", json::array{"TEXT"}}},
       json::parse(R"({"response_modalities":["TEXT"],"input_audio_transcription":{},"output_audio_transcription":{}})")},
      {"caller tools kept", std::nullopt, caller_tools,
       json::parse(R"({"response_modalities":["AUDIO"],"input_audio_transcription":{},"output_audio_transcription":{},
                       "tools":[{"google_search":{}}]})")},
      {"tools replace caller tools",
       std::vector<qorv_core::Tool>{tool_with("a", {{"type", "object"}}), tool_with("a", {{"type", "string"}})},
       caller_tools,
       json::parse(R"({"response_modalities":["AUDIO"],"input_audio_transcription":{},"output_audio_transcription":{},
                       "tools":[{"function_declarations":[
                         {"name":"a","description":"d","parameters_json_schema":{"type":"object"},"behavior":"NON_BLOCKING"},
                         {"name":"a","description":"d","parameters_json_schema":{"type":"string"},"behavior":"NON_BLOCKING"}]}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy shows that building the configuration leaves the caller's own settings unchanged.
    const auto before = c.config;
    EXPECT_EQ(json::value(GoogleRealtimeSession::_build_config(c.tools, c.config)), c.expected);
    EXPECT_EQ(c.config, before);
  }
  // The three defaults are the modalities and the two transcription settings that the first case
  // expects.
  EXPECT_EQ(rs::gemini_live::default_live_connect_config().size(), 3u);
}

TEST(RealtimeGeminiLiveConfig, ReferencesResolveWithinTheSchemaOnly) {
  // Property p shows that a reference is replaced by its target and that keys beside it, such as
  // the description, are dropped. Property q shows that "$defs" goes from the root but stays in a
  // nested schema.
  const json::object with_defs = json::parse(R"({
    "type":"object",
    "$defs":{"Point":{"type":"object","properties":{"x":{"type":"number"}}}},
    "properties":{"p":{"$ref":"#/$defs/Point","description":"dropped"},
                  "q":{"type":"object","$defs":{"kept":{}}}}})").as_object();
  EXPECT_EQ(json::value(GoogleRealtimeSession::_format_tool(tool_with("t", with_defs)).at("parameters_json_schema")),
            json::parse(R"({"type":"object",
              "properties":{"p":{"type":"object","properties":{"x":{"type":"number"}}},
                            "q":{"type":"object","$defs":{"kept":{}}}}})"));

  // A recursive type stops at its outline instead of recursing for ever.
  const json::object recursive = json::parse(R"({
    "$defs":{"Node":{"type":"object","description":"a node","properties":{"next":{"$ref":"#/$defs/Node"}}}},
    "type":"object","properties":{"head":{"$ref":"#/$defs/Node"}}})").as_object();
  // The head property expands Node once. The next property inside it points at Node again while
  // Node is being expanded, so it keeps type and description but gets no properties.
  EXPECT_EQ(json::value(GoogleRealtimeSession::_format_tool(tool_with("t", recursive)).at("parameters_json_schema")),
            json::parse(R"({"type":"object","properties":{"head":{"type":"object","description":"a node",
              "properties":{"next":{"type":"object","description":"a node"}}}}})"));

  // Three kinds of reference that cannot be resolved inside the schema: a web address, another
  // document, and a local pointer to a definition that does not exist. They must be refused, not
  // passed on.
  for (const char* ref : {"https://example.com/schema.json", "other.json#/a", "#/$defs/Nothing"}) {
    SCOPED_TRACE(ref);
    json::object schema{{"type", "object"}, {"properties", {{"x", {{"$ref", ref}}}}}};
    EXPECT_THROW(GoogleRealtimeSession::_format_tool(tool_with("t", schema)), qorv_zavodizod::exceptions::ZavodizodValueError);
  }

  // References that double at each level are bounded, not expanded without limit.
  json::object defs;
  // Each definition refers to the next one twice, so d0 leads to 2 copies of d1, 4 of d2 and 2^40
  // of d40, about a trillion. Without a bound the test would run out of memory or time.
  for (int i = 0; i < 40; ++i)
    defs["d" + std::to_string(i)] = {{"type", "array"},
                                     {"prefixItems", json::array{{{"$ref", "#/$defs/d" + std::to_string(i + 1)}},
                                                                 {{"$ref", "#/$defs/d" + std::to_string(i + 1)}}}}};
  defs["d40"] = {{"type", "string"}};
  // The root is itself a reference, so the expansion starts at once and not under a property.
  json::object bomb{{"$defs", defs}, {"$ref", "#/$defs/d0"}};
  EXPECT_THROW(GoogleRealtimeSession::_format_tool(tool_with("t", bomb)), qorv_zavodizod::exceptions::ZavodizodValueError);
}

TEST(RealtimeGeminiLiveConfig, ConstructionChecksCredentialsAndKeepsTheLastToolOfAName) {
  // The map passed beside the key is empty and still causes the refusal: what counts is that it
  // was given, not what it holds.
  EXPECT_THROW(GoogleRealtimeSession("m", std::string("k"), std::nullopt, qorv_zavodizod::utils::AnyMap{}),
               qorv_zavodizod::exceptions::ZavodizodValueError);
  EXPECT_THROW(GoogleRealtimeSession("m", std::string(""), std::string("/nowhere.json")),
               qorv_zavodizod::exceptions::ZavodizodValueError);
  // Construction without credentials succeeds and leaves both maps empty.
  GoogleRealtimeSession none("m");
  EXPECT_TRUE(none.client_params.empty());
  EXPECT_TRUE(none.tool_dict.empty());
  // Both tools are called "a", so the second replaces the first in tool_dict, as the "string" type
  // below shows.
  GoogleRealtimeSession two("m", std::string("k"), std::nullopt, std::nullopt, std::nullopt, "us-central1",
                            std::vector<qorv_core::Tool>{tool_with("a", {{"type", "object"}}),
                                                         tool_with("a", {{"type", "string"}})});
  ASSERT_EQ(two.tool_dict.size(), 1u);
  EXPECT_EQ(two.tool_dict.at("a").input_schema.at("type"), "string");
  EXPECT_EQ(two.client_params.at("api_key").as_string(), "k");
}

// A client parameter the Live client does not take (the SDK's `http_options`) ends the start with a
// refusal that names the accepted ones, before anything connects.
TEST(RealtimeGeminiLiveConfig, AnUnknownClientParameterIsRefusedWithTheAcceptedNames) {
  GoogleRealtimeSession session("m", std::string("k"));
  // Set after construction, so the constructor cannot have checked it; the refusal has to come
  // when the session starts.
  session.client_params.set("http_options", qorv_zavodizod::utils::AnyMap{{"base_url", "ws://127.0.0.1:9"}});
  // The input has no events to send, so the outcome depends on the start alone. The failure comes
  // back in the outcome and is not thrown.
  Outcome outcome = run_session(session, {std::make_shared<ScriptInput>(std::vector<RealtimeEvent>{})},
                                {std::make_shared<Recorder>()});
  // Must stop the test when there is no error, because rethrowing a null exception_ptr is
  // undefined.
  ASSERT_TRUE(outcome.error);
  try {
    std::rethrow_exception(outcome.error);
  } catch (const qorv_core::TypeError& e) {
    // The full text is compared, so adding, renaming or reordering an accepted argument means
    // changing this string too.
    EXPECT_STREQ(e.what(),
                 "Google Gen AI client got an unexpected keyword argument 'http_options'; the accepted arguments are "
                 "'api_key', 'vertexai', 'credentials', 'project', 'location', 'base_url', 'http_client'.");
  } catch (...) {
    // Reports an error of another type with its description, so that it does not leave the test as
    // a bare exception.
    ADD_FAILURE() << qorv_core::describe_exception(std::current_exception());
  }
}

TEST(RealtimeGeminiLiveConfig, SetupPlacesGenerationAndSessionSettings) {
  using qorv_zavodizod::provider_clients::google::build_live_setup;
  // Mixes settings for two places: modalities, temperature and speech go under generationConfig,
  // while the instruction, resumption and compression stand beside it. Names change from
  // snake_case to camelCase at each depth, and an instruction given as a bare string becomes a
  // content object with one text part and the user role.
  const json::object setup = build_live_setup(
      "models/m", json::parse(R"({"response_modalities":["AUDIO"],"temperature":0.5,
        "speech_config":{"voice_config":{"prebuilt_voice_config":{"voice_name":"Kore"}}},
        "system_instruction":"Be brief.","session_resumption":{"handle":"h"},
        "context_window_compression":{"sliding_window":{}}})").as_object());
  EXPECT_EQ(json::value(setup), json::parse(R"({"model":"models/m",
    "generationConfig":{"responseModalities":["AUDIO"],"temperature":0.5,
      "speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Kore"}}}},
    "systemInstruction":{"parts":[{"text":"Be brief."}],"role":"user"},
    "sessionResumption":{"handle":"h"},"contextWindowCompression":{"slidingWindow":{}}})"));
  // An unknown setting is refused here and not sent on for the server to judge.
  EXPECT_THROW(build_live_setup("models/m", {{"no_such_setting", 1}}), qorv_zavodizod::provider_clients::google::GoogleError);

  // The explicit voice-activity signal exists on Vertex AI only; the Gemini API refuses the setup.
  const json::object vad{{"explicit_vad_signal", true}};
  EXPECT_THROW(build_live_setup("models/m", vad), qorv_zavodizod::provider_clients::google::GoogleError);
  // The last argument selects Vertex AI. Left out, as in the call before, the same setting is
  // refused.
  EXPECT_EQ(build_live_setup("projects/p/locations/l/publishers/google/models/m", vad, true).at("explicitVadSignal"), true);
}

TEST(RealtimeGeminiLiveConfig, VertexHostFollowsTheLocation) {
  namespace g = qorv_zavodizod::provider_clients::google;
  // Holds a PEM key from the test support code. The test reads the URL and the model path from the
  // client and opens no connection.
  const auto credentials = qorv_zavodizod::utils::ServiceAccountCredentials::from_service_account_info(
      {{"type", "service_account"}, {"client_email", "bot@p.iam.gserviceaccount.com"},
       {"private_key", qorv_test::test_rsa_key().pem()}},
      {"https://www.googleapis.com/auth/cloud-platform"});
  struct Case {
    const char* location;
    const char* url;
  };
  // The host takes one of three forms: a region becomes a prefix of the host name, "global" adds
  // nothing, and "us" and "eu" become a label of their own in a different domain. In the model
  // path the location appears unchanged in all four cases.
  for (const auto& c : {Case{"us-central1", "wss://us-central1-aiplatform.googleapis.com"},
                        Case{"global", "wss://aiplatform.googleapis.com"},
                        Case{"us", "wss://aiplatform.us.rep.googleapis.com"},
                        Case{"eu", "wss://aiplatform.eu.rep.googleapis.com"}}) {
    SCOPED_TRACE(c.location);
    g::LiveClient client({.vertexai = true, .credentials = credentials, .project = "p", .location = c.location});
    EXPECT_EQ(client.url(), std::string(c.url) + std::string(g::VERTEX_LIVE_PATH));
    EXPECT_EQ(client.model_resource("m"),
              "projects/p/locations/" + std::string(c.location) + "/publishers/google/models/m");
  }
}

// Reads server messages on an orchestrator without a connection.
class RealtimeGeminiLiveServerMessages : public ::testing::Test {
 protected:
  // Shared with the orchestrator, so the tests can read the interruption flag and the session
  // handle after it has processed a message.
  std::shared_ptr<rs::schema::RealtimeState> state = std::make_shared<rs::schema::RealtimeState>();
  std::map<std::string, qorv_core::Tool> tools;
  // Declared after state and tools because members are initialised in declaration order and both
  // are passed in here. The first argument is null since there is no connection, so a step that
  // needs one cannot be tested with this fixture.
  rs::gemini_live::GoogleRealtimeOrchestrator orchestrator{
      nullptr, {}, {}, state, tools, qorv_core::LoggerManager().get_logger("test"), rs::ReconnectPolicy{}, {}};

  // Processes `message` as the receiving task does; the events it queued, one line each.
  std::vector<std::string> read(const char* message_json, std::exception_ptr* error = nullptr) {
    const json::object message = json::parse(message_json).as_object();
    // A failure is kept, not thrown, so events queued before it are still collected and returned
    // below.
    std::exception_ptr failure = run([&]() -> qorv_core::Task<void> {
      if (const json::value* content = message.if_contains("serverContent")) {
        // The order of these calls sets the order of the queued events: audio first, then text,
        // then activity. The expected lines in the tests depend on it.
        orchestrator._process_audio_output(content->as_object());
        orchestrator._process_text_output(content->as_object());
        co_await orchestrator._process_activity_output(content->as_object());
      }
      // Gets the whole message and runs even without serverContent, since sessionResumptionUpdate
      // and goAway stand at the top level.
      co_await orchestrator._process_session_resumption(message);
    });
    if (error) *error = failure;
    std::vector<std::string> lines;
    // Emptied completely, so the next read on the same fixture returns its own events and no
    // earlier ones.
    auto queue = orchestrator.output_queue();
    while (!queue->empty()) {
      RealtimeEvent e = run_get(*queue);
      // A line is type, colon and data, followed by a space and the metadata as JSON if there is
      // some: an event without data but with a role reads activity:text_complete {"role":"user"}.
      std::string line = std::string(e.type.value()) + ":" + e.data_bytes();
      if (!e.metadata.empty()) line += " " + json::serialize(e.metadata.to_json());
      lines.push_back(line);
    }
    return lines;
  }

  // Runs a coroutine to its end on a context of its own and returns its exception, or null on
  // success. The lambda is held in make for the whole run because the coroutine reads its captures
  // from there.
  template <class F>
  static std::exception_ptr run(F make) {
    asio::io_context io;
    std::exception_ptr out;
    asio::co_spawn(io, make(), [&](std::exception_ptr e) { out = e; });
    io.run();
    return out;
  }
  // To be called with an event waiting. The result of run is dropped, so a get that failed would
  // leave got empty, and reading it would be undefined.
  static RealtimeEvent run_get(rs::RealtimeEventQueue& queue) {
    std::optional<RealtimeEvent> got;
    run([&]() -> qorv_core::Task<void> { got.emplace(co_await queue.get()); });
    return std::move(*got);
  }
  bool interrupted() {
    bool flag = false;
    run([&]() -> qorv_core::Task<void> { flag = co_await state->get_interruption(); });
    return flag;
  }
  // Gives "none" when the stored handler is not a string, so a handle that was not stored shows up
  // as a plain mismatch.
  std::string handle() {
    std::string h;
    run([&]() -> qorv_core::Task<void> {
      auto v = co_await state->get_session_handler();
      h = v.is_string() ? v.as_string() : "none";
    });
    return h;
  }
};

TEST_F(RealtimeGeminiLiveServerMessages, EventsComeInTheOrderOfTheMessageParts) {
  const std::string empty_b64;
  struct Case {
    const char* name;
    const char* message;
    std::vector<std::string> lines;
  };
  // The cases share one orchestrator and state, so their order matters for the check after the
  // loop. In the last case the finished transcription and the end of generation give one
  // text_complete each with the assistant role, and the turn end adds one without a role.
  const Case cases[] = {
      {"audio parts, empty data kept, no data skipped",
       R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"data":"AQI="}},{"inlineData":{"data":""}},
           {"inlineData":{}},{"text":"t"}]}}})",
       {"output:\x01\x02", "output:"}},
      {"empty finished input transcription",
       R"({"serverContent":{"inputTranscription":{"text":"","finished":true},"outputTranscription":{"text":"hi"}}})",
       {R"(activity:text_complete {"role":"user"})", "output:hi"}},
      {"interruption then turn end", R"({"serverContent":{"interrupted":true,"turnComplete":true}})",
       {"activity:interruption", "activity:text_complete"}},
      {"generation and turn end",
       R"({"serverContent":{"outputTranscription":{"finished":true},"generationComplete":true,"turnComplete":true}})",
       {R"(activity:text_complete {"role":"assistant"})", R"(activity:text_complete {"role":"assistant"})",
        "activity:text_complete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.message), c.lines);
  }
  // Set by the third case. It is still true here although that message and the one after it both
  // end a turn, so a turn end does not clear the flag.
  EXPECT_TRUE(interrupted());
}

TEST_F(RealtimeGeminiLiveServerMessages, ResumableHandlesAreStoredBeforeAGoAwayEndsTheConnection) {
  // Of these three updates the first alone has both a handle and resumable set to true. The second
  // is not resumable and the third brings no handle, so neither may replace h1.
  read(R"({"sessionResumptionUpdate":{"newHandle":"h1","resumable":true}})");
  read(R"({"sessionResumptionUpdate":{"newHandle":"h2","resumable":false}})");
  read(R"({"sessionResumptionUpdate":{"resumable":true}})");
  EXPECT_EQ(handle(), "h1");
  std::exception_ptr error;
  // One message carries a turn end, a new handle and a goAway. The event must be queued and h3
  // stored before the error is raised, or the reconnect would resume from the older h1.
  const auto lines = read(R"({"serverContent":{"turnComplete":true},
      "sessionResumptionUpdate":{"newHandle":"h3","resumable":true},"goAway":{"timeLeft":"10s"}})",
                          &error);
  EXPECT_EQ(lines, std::vector<std::string>{"activity:text_complete"});
  EXPECT_THROW(std::rethrow_exception(error), rs::ReconnectNeededError);
  EXPECT_EQ(handle(), "h3");
  try {
    // Rethrown a second time to read the text, since EXPECT_THROW checks the type and does not
    // hand over the exception.
    std::rethrow_exception(error);
  } catch (const rs::ReconnectNeededError& e) {
    EXPECT_STREQ(e.what(), "The connection is closing soon; session resumption should be attempted.");
  }
}

}  // namespace
