// Construction, client options, builtin request configuration, tool and schema formats, and
// message formatting of the Responses invoker.
#include <gtest/gtest.h>

#include "fake_responses.hpp"
#include "test_peer.hpp"
#include "provider_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
using namespace responses_fake;
using Peer = lm::OpenAIResponsesTestPeer;
using qorv_test::run_task;
using schema::NativeTool;
using schema::attachment::AttachmentStore;

// Builds an invoker for tests that inspect configuration and formatting without sending a request.
// A key is filled in only when the test gave none, so a test can check its own; the model name is
// overwritten in every case.
std::shared_ptr<lm::OpenAILMInvoker> offline(lm::OpenAILMInvokerOptions options = {}) {
  if (!options.api_key) options.api_key = "sk-test";
  options.model_name = "gpt-test";
  return lm::OpenAILMInvoker::create(std::move(options));
}

// Boost.JSON compares objects without regard to key order but iterates them in insertion order, so
// tests that care about order compare this list as well.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.emplace_back(k);
  return out;
}

TEST(OpenAIResponsesConstruction, ModelIdPathFollowsTheBaseUrl) {
  // The default address adds nothing to the id, and trailing slashes do not make it a different
  // address. Any other address is put in front of the model name exactly as given, its trailing
  // slash included.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://api.openai.com/v1", "openai/gpt-test"},
      {"https://api.openai.com/v1//", "openai/gpt-test"},
      {"http://localhost:8000/v1/", "openai/http://localhost:8000/v1/:gpt-test"},
  };
  for (const auto& [base_url, id] : cases) {
    lm::OpenAILMInvokerOptions options;
    options.base_url = base_url;
    EXPECT_EQ(offline(std::move(options))->model_id(), id) << base_url;
  }
}

TEST(OpenAIResponsesConstruction, FixedClientOptionsWinOverModelKwargs) {
  lm::OpenAILMInvokerOptions options;
  options.api_key = "sk-own";
  // Two of these entries collide with settings the invoker fixes itself, "api_key" and
  // "max_retries"; "organization" does not and must pass through.
  options.model_kwargs = utils::AnyMap{{"api_key", "other"}, {"max_retries", 5}, {"organization", "org-1"}};
  qorv_core::RetryConfig retry;
  retry.timeout = 10.0;
  options.base.retry_config = retry;
  auto invoker = offline(std::move(options));
  const auto& kw = invoker->client_kwargs();
  EXPECT_EQ(kw.at("api_key"), utils::Value("sk-own"));
  EXPECT_EQ(kw.at("organization"), utils::Value("org-1"));
  // The client's own retry count stays at zero although the extra arguments ask for 5, so the
  // client does not add attempts of its own to those of the retry configuration.
  EXPECT_EQ(kw.at("max_retries"), utils::Value(0));
  EXPECT_EQ(kw.at("timeout"), utils::Value(10.0));
  EXPECT_EQ(kw.at("base_url"), utils::Value(std::string(lm::OPENAI_DEFAULT_URL)));
  // Without a retry configuration the timeout is 30.0; above, the configured 10.0 replaced it.
  EXPECT_EQ(offline()->client_kwargs().at("timeout"), utils::Value(30.0));
}

TEST(OpenAIResponsesConstruction, ClientLifecycles) {
  // No lifecycle is configured here, so this also pins ephemeral as the default.
  auto ephemeral = offline();
  try {
    (void)ephemeral->client();
    ADD_FAILURE() << "no error";
  } catch (const ex::ZavodizodRuntimeError& e) {
    EXPECT_EQ(e.message().value_or(""),
              "client is not available in ephemeral mode; no client is retained between calls. Use a persistent "
              "client lifecycle and retry.");
  }
  lm::OpenAILMInvokerOptions options;
  options.base.client_config = utils::AnyMap{{"lifecycle", "persistent"}};
  auto persistent = offline(std::move(options));
  const auto client = persistent->client();
  ASSERT_TRUE(client);
  // A persistent invoker hands out the same client on each call rather than building another.
  EXPECT_EQ(persistent->client(), client);
  run_task([&] { return persistent->release_resources(); });
  // The local shared pointer keeps the client object alive after the release, so it can still be
  // asked whether it was closed.
  EXPECT_TRUE(client->is_closed());
  // The file accessor returns a reference to one lasting object, also after the resources were
  // released.
  EXPECT_EQ(&persistent->file(), &persistent->file());
}

// ---------------------------------------------------------------------------------------------
// Builtin configuration

// The builder factories read their settings strictly: a value of the wrong kind or an unknown
// setting is refused, never silently dropped.
TEST(OpenAIResponsesFactories, RefuseSettingsOfTheWrongKind) {
  // The message is stored without the "OpenAILMInvoker() " prefix, which the comparison adds for
  // every case.
  struct Case {
    std::string key;
    utils::Value value;
    std::string message;
  };
  // Seven cases give a known setting a value of the wrong kind. The last gives an unknown setting,
  // which is refused by name whatever its value.
  const std::vector<Case> cases{
      {"client_config", utils::Value(5), "argument 'client_config' must be a ClientConfig or a map."},
      {"retry_config", utils::Value("fast"), "argument 'retry_config' must be a RetryConfig or a map."},
      {"image_generation", utils::Value("yes"), "argument 'image_generation' must be a boolean."},
      {"model_kwargs", utils::Value(utils::ValueList{}), "argument 'model_kwargs' must be a map."},
      {"api_key", utils::Value(7), "argument 'api_key' must be a text."},
      {"tools", utils::Value("search"), "argument 'tools' must be a list."},
      {"content_policy", utils::Value(true), "argument 'content_policy' must be a ContentPolicy or a map."},
      {"temperature", utils::Value(0.2), "got an unexpected keyword argument 'temperature'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The base settings are valid on their own, so the one entry under test is the only cause for
    // refusal. For "api_key" that entry takes the place of the valid key.
    utils::AnyMap settings{{"model_name", "gpt-test"}, {"api_key", "sk-test"}};
    settings.set(c.key, c.value);
    try {
      (void)lm::build_openai_lm_invoker(settings);
      ADD_FAILURE() << "no error";
    } catch (const qorv_core::TypeError& e) {
      EXPECT_EQ(e.message().value_or(""), "OpenAILMInvoker() " + c.message);
    }
  }
  // The Azure form shares the reader; image_generation is not one of its settings.
  utils::AnyMap azure{{"azure_endpoint", "https://r.example/openai/v1"},
                      {"azure_deployment", "d"},
                      {"api_key", "k"},
                      {"image_generation", true}};
  // The value is a proper boolean, so it is the setting's name that is refused. The same map
  // without it builds below, which rules out the other entries as the cause.
  EXPECT_THROW((void)lm::build_azure_openai_lm_invoker(azure), qorv_core::TypeError);
  azure.erase("image_generation");
  // A plain map is accepted in place of a ClientConfig and turned into one.
  azure.set("client_config", utils::AnyMap{{"lifecycle", "ephemeral"}});
  EXPECT_TRUE(lm::build_azure_openai_lm_invoker(azure)->client_config()->lifecycle() ==
              schema::ClientLifecycle::EPHEMERAL);
}

TEST(OpenAIResponsesConfig, ToolsFunctionEntriesFirstThenNativeWithCodeInterpreterInclude) {
  lm::OpenAILMInvokerOptions options;
  qorv_core::Tool second = weather_tool();
  second.name = "get_time";
  // Native and function tools are interleaved on purpose. The result holds two groups, each in the
  // order given: get_weather, get_time, then web_search, code_interpreter.
  options.base.tools = std::vector<schema::LMTool>{NativeTool::web_search(), weather_tool(), NativeTool::code_interpreter(),
                                              second};
  auto invoker = offline(std::move(options));
  const auto& config = Peer::_builtin_config(*invoker);
  // Only these two keys may appear: settings that were not given leave no empty entries in the
  // request.
  EXPECT_EQ(keys(config), (std::vector<std::string>{"tools", "include"}));
  const auto& tools = config.at("tools").as_array();
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0].at("name"), "get_weather");
  EXPECT_EQ(tools[1].at("name"), "get_time");
  // The function schema goes unchanged: optional fields keep their defaults, no "strict".
  EXPECT_EQ(tools[0].at("parameters"), json::value(weather_tool().input_schema));
  EXPECT_EQ(tools[2], (json::value{{"type", "web_search"}}));
  EXPECT_EQ(tools[3], (json::value{{"type", "code_interpreter"}, {"container", {{"type", "auto"}}}}));
  // The code interpreter brings this entry with it, asking for its outputs in the response; web
  // search adds nothing.
  EXPECT_EQ(config.at("include"), (json::array{"code_interpreter_call.outputs"}));
  // With no tools and no other settings the configuration is empty, so not even an empty "tools"
  // list is sent.
  EXPECT_TRUE(Peer::_builtin_config(*offline()).empty());
}

TEST(OpenAIResponsesConfig, ReasoningFromThinking) {
  struct Case {
    schema::ThinkingConfig thinking;
    json::object want;
  };
  auto config = [](std::optional<std::string> effort, utils::AnyMap kwargs) {
    return schema::ThinkingConfig(true, std::move(effort), std::move(kwargs));
  };
  // The summary is "detailed" unless the extra arguments name another. For the effort it is the
  // other way round: the direct argument wins, so "low" with an extra "high" gives "low", and the
  // extra value counts only when the argument is absent. With neither, no "effort" key is written.
  const std::vector<Case> cases{
      {config(std::nullopt, {}), {{"summary", "detailed"}}},
      {config("low", {}), {{"summary", "detailed"}, {"effort", "low"}}},
      {config(std::nullopt, {{"summary", "auto"}}), {{"summary", "auto"}}},
      {config(std::nullopt, {{"effort", "high"}}), {{"summary", "detailed"}, {"effort", "high"}}},
      {config("low", {{"effort", "high"}}), {{"summary", "detailed"}, {"effort", "low"}}},
  };
  for (const auto& c : cases) {
    lm::OpenAILMInvokerOptions options;
    options.base.thinking = c.thinking;
    EXPECT_EQ(Peer::_builtin_config(*offline(std::move(options))).at("reasoning"), json::value(c.want));
  }
}

TEST(OpenAIResponsesConfig, NativeToolEntries) {
  // Data stores travel inside a generic value list, so each one is wrapped as a shared object.
  auto store = [](std::string id, std::string provider) {
    return utils::Value::object(std::make_shared<AttachmentStore>(AttachmentStore{std::move(id), std::move(provider), {}}));
  };
  // One invoker is enough, since the tool to format is passed in and no case depends on the
  // invoker's own tools.
  auto invoker = offline();
  struct Case {
    NativeTool tool;
    json::value want;
  };
  // Extra options are merged into the entry: a given "container" replaces the automatic one. An
  // MCP entry asks for no approval by default, while an option passed to the connector overrides
  // that and comes first in key order. In the last case "require_approval" stands beside "url" in
  // the map and does not reach the entry, and the missing name becomes a null label.
  const std::vector<Case> cases{
      {NativeTool::code_interpreter({{"container", "cntr_1"}}), {{"type", "code_interpreter"}, {"container", "cntr_1"}}},
      {NativeTool::data_store(utils::ValueList{store("vs_1", "openai"), store("vs_2", "openai")}, {{"a", 1}}),
       {{"type", "file_search"}, {"vector_store_ids", json::array{"vs_1", "vs_2"}}, {"a", 1}}},
      {NativeTool::image_generation({{"size", "1024x1024"}}), {{"type", "image_generation"}, {"size", "1024x1024"}}},
      {NativeTool::mcp_server("https://m.example", "srv"),
       {{"type", "mcp"}, {"server_label", "srv"}, {"server_url", "https://m.example"}, {"require_approval", "never"}}},
      {NativeTool::mcp_connector("conn", "drive", std::string("tok"), {{"require_approval", "always"}}),
       {{"require_approval", "always"}, {"type", "mcp"}, {"server_label", "drive"}, {"connector_id", "conn"},
        {"authorization", "tok"}}},
      {NativeTool::from_str_or_dict(utils::AnyMap{{"type", "mcp_server"}, {"url", "u"}, {"require_approval", "always"}}),
       {{"type", "mcp"}, {"server_label", nullptr}, {"server_url", "u"}, {"require_approval", "never"}}},
  };
  for (const auto& c : cases) {
    const json::object got = Peer::_format_native_tool(*invoker, c.tool);
    EXPECT_EQ(json::value(got), c.want);
    // The equality above ignores key order, so the order is compared separately.
    EXPECT_EQ(keys(got), keys(c.want.as_object()));
  }
}

TEST(OpenAIResponsesConfig, DataStoresOfAnotherProviderAreRefused) {
  // A store of another provider can come in by two routes, the tool list and the deprecated
  // setting. Both must end in the same error.
  const auto foreign =
      utils::Value::object(std::make_shared<AttachmentStore>(AttachmentStore{"vs_x", "google", {}}));
  lm::OpenAILMInvokerOptions via_tool;
  via_tool.base.tools = std::vector<schema::LMTool>{NativeTool::data_store(utils::ValueList{foreign})};
  lm::OpenAILMInvokerOptions via_deprecated;
  via_deprecated.data_stores = std::vector<AttachmentStore>{{"vs_x", "google", {}}};
  for (auto* options : {&via_tool, &via_deprecated}) {
    try {
      // The refusal comes from construction itself, before any request. The options are copied,
      // because the factory takes them by value.
      offline(*options);
      ADD_FAILURE() << "no error";
    } catch (const ex::ZavodizodValueError& e) {
      EXPECT_EQ(e.message().value_or(""),
                "Data stores must have provider type `openai` for this model. Use an OpenAI data store and retry.");
    }
  }
}

TEST(OpenAIResponsesConfig, DeprecatedSettingsBecomeNativeToolsOnEveryRebuild) {
  // Capturing must start before the invoker is built, since construction already logs the first
  // warning counted below.
  qorv_core::testing::LogCapture logs;
  lm::OpenAILMInvokerOptions options;
  options.image_generation = true;
  // The flag and an explicit tool ask for the same thing. The first count below shows that they
  // yield one entry, not two.
  options.base.tools = std::vector<schema::LMTool>{NativeTool::image_generation()};
  auto invoker = offline(std::move(options));
  // Reads the configuration anew on each call, so it sees the latest rebuild. It needs a "tools"
  // key to exist; the image tool added by the flag ensures that even after the data stores are
  // gone.
  auto count_type = [&](std::string_view type) {
    std::size_t n = 0;
    for (const auto& t : Peer::_builtin_config(*invoker).at("tools").as_array()) n += t.at("type").as_string() == type ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count_type("image_generation"), 1u);
  // The new list does not name image generation, yet the deprecated flag puts it back, next to the
  // tool that was passed in.
  invoker->set_tools(std::vector<schema::LMTool>{NativeTool::web_search()});
  EXPECT_EQ(count_type("image_generation"), 1u);
  EXPECT_EQ(count_type("web_search"), 1u);
  std::size_t warnings = 0;
  for (const auto& m : logs.messages())
    warnings += m.starts_with("The `image_generation` parameter is deprecated") ? 1 : 0;
  // Two builds have happened so far, construction and set_tools, with one warning each. The
  // messages are read before the later setters rebuild the configuration again.
  EXPECT_EQ(warnings, 2u);

  invoker->set_tools(std::vector<schema::LMTool>{
      NativeTool::data_store(utils::ValueList{utils::Value::object(std::make_shared<AttachmentStore>(
          AttachmentStore{"vs_old", "openai", {}}))})});
  // The setting replaces the data store given as a tool: one file_search entry remains, and it
  // names only "vs_new", not "vs_old".
  invoker->set_data_stores({{"vs_new", "openai", {}}});
  EXPECT_EQ(count_type("file_search"), 1u);
  for (const auto& t : Peer::_builtin_config(*invoker).at("tools").as_array())
    if (t.at("type") == "file_search") EXPECT_EQ(t.at("vector_store_ids"), (json::array{"vs_new"}));
  // An empty list is an instruction of its own: it removes the data store entry instead of leaving
  // the last one in place.
  invoker->set_data_stores({});
  EXPECT_EQ(count_type("file_search"), 0u);
}

TEST(OpenAIResponsesConfig, NativeToolsShowWhatTheDeprecatedSettingsAddAndRemove) {
  // Lists the tools by the invoker's own type names, so a store shows as "data_store" here but as
  // "file_search" in the request.
  const auto types = [](const lm::OpenAILMInvoker& invoker) {
    std::vector<std::string> out;
    for (const auto& t : invoker.native_tools()) out.emplace_back(t.type.str());
    return out;
  };
  lm::OpenAILMInvokerOptions options;
  options.image_generation = true;
  options.data_stores = std::vector<AttachmentStore>{{"vs_1", "openai", {}}};
  options.base.tools = std::vector<schema::LMTool>{NativeTool::web_search()};
  auto invoker = offline(std::move(options));
  // Tools from the caller come first; those added by the deprecated settings follow, image
  // generation before data stores.
  EXPECT_EQ(types(*invoker), (std::vector<std::string>{"web_search", "image_generation", "data_store"}));
  // Setting and clearing a schema must leave the tool list as it was. If the added tools were
  // appended again each time, they would show up twice here.
  invoker->set_response_schema(json::object{{"type", "object"}});
  invoker->clear_response_schema();
  EXPECT_EQ(types(*invoker), (std::vector<std::string>{"web_search", "image_generation", "data_store"}));

  // An empty list drops every data-store tool, the caller's too, from what every check reads.
  invoker->set_tools(std::vector<schema::LMTool>{
      NativeTool::data_store(utils::ValueList{utils::Value::object(std::make_shared<AttachmentStore>(
          AttachmentStore{"vs_caller", "openai", {}}))})});
  // The caller's tool and the deprecated setting both call for a data store, yet only one entry
  // appears, in the caller's position. The types alone do not show which store it holds.
  EXPECT_EQ(types(*invoker), (std::vector<std::string>{"data_store", "image_generation"}));
  invoker->set_data_stores({});
  EXPECT_EQ(types(*invoker), (std::vector<std::string>{"image_generation"}));
  // The request configuration has to agree with the list above: dropping a tool from one but not
  // the other would make checks and requests disagree.
  EXPECT_EQ(Peer::_builtin_config(*invoker).at("tools"), (json::array{{{"type", "image_generation"}}}));
}

TEST(OpenAIResponsesConfig, ResponseSchemaIsStrictAtEveryLevel) {
  // An optional field in its usual form: text or null, with null as the default. It is used twice
  // below, as a direct property and as the items of a list.
  json::object nested{{"type", "object"},
                      {"properties", {{"x", {{"anyOf", json::array{{{"type", "string"}}, {{"type", "null"}}}}, {"default", nullptr}}}}}};
  // Objects sit in each place the rewrite has to reach: the root, a definition, a property and
  // list items. None of them has a "required" list, so those found later were added by the
  // formatter.
  json::object schema{
      {"title", "Outer"},
      {"type", "object"},
      {"$defs", {{"Inner", {{"type", "object"}, {"properties", {{"y", {{"type", "integer"}}}}}}}}},
      {"properties",
       {{"a", {{"type", "string"}}},
        {"b", {{"anyOf", json::array{{{"type", "integer"}}, {{"type", "string"}}, {{"type", "null"}}}}}},
        {"inline", nested},
        {"list", {{"type", "array"}, {"items", nested}}}}}};
  const json::object format = Peer::_format_response_schema(schema::ResponseSchema(schema));
  const auto& f = format.at("format").as_object();
  EXPECT_EQ(keys(f), (std::vector<std::string>{"type", "name", "strict", "schema"}));
  EXPECT_EQ(f.at("name"), "Outer");
  const auto& s = f.at("schema");
  // Every property becomes required, in the order of declaration, and further properties are
  // forbidden.
  EXPECT_EQ(s.at("required"), (json::array{"a", "b", "inline", "list"}));
  EXPECT_EQ(s.at("additionalProperties"), false);
  // Null is taken out of the alternatives: three become two, and because more than one is left the
  // "anyOf" stays.
  EXPECT_EQ(s.at("properties").at("b").at("anyOf").as_array().size(), 2u);
  EXPECT_EQ(s.at("$defs").at("Inner").at("required"), (json::array{"y"}));
  for (const json::value* inner : {&s.at("properties").at("inline"), &s.at("properties").at("list").at("items")}) {
    EXPECT_EQ(inner->at("required"), (json::array{"x"}));
    EXPECT_EQ(inner->at("additionalProperties"), false);
    // Here removing null leaves a single alternative, so the "anyOf" collapses into it, and the
    // null default goes too.
    EXPECT_EQ(inner->at("properties").at("x"), (json::value{{"type", "string"}}));
  }
  // A schema without a title gets a fixed name. Being no object, it gains neither "required" nor
  // "additionalProperties" and stays as given.
  const json::object untitled = Peer::_format_response_schema(schema::ResponseSchema(json::object{{"type", "string"}}));
  EXPECT_EQ(untitled.at("format").at("name"), "response_schema");
  EXPECT_EQ(untitled.at("format").at("schema"), (json::value{{"type", "string"}}));
}

// ---------------------------------------------------------------------------------------------
// Message formatting

TEST(OpenAIResponsesMessages, SystemMessageBecomesInstructions) {
  auto invoker = offline();
  // The system message leaves the list and moves into the request configuration, so the formatted
  // messages hold only the user's turn.
  auto [rest, config] = Peer::_handle_system_message(*invoker,
      {schema::Message::system(std::string("S")), schema::Message::user(std::string("U"))});
  EXPECT_EQ(config, (json::object{{"instructions", "S"}}));
  EXPECT_EQ(Peer::_format_messages(*invoker, rest),
            (json::array{{{"role", "user"}, {"content", json::array{{{"type", "input_text"}, {"text", "U"}}}}}}));
  // Moving a lone system message out would leave no input at all. It stays in the list instead, is
  // formatted with the user role, and no instructions are set.
  auto [lone, lone_config] = Peer::_handle_system_message(*invoker, {schema::Message::system(std::string("S"))});
  EXPECT_TRUE(lone_config.empty());
  EXPECT_EQ(Peer::_format_messages(*invoker, lone).at(0).at("role"), "user");
}

TEST(OpenAIResponsesMessages, ToolTurnsAndContents) {
  auto invoker = offline();
  schema::ToolCall call;
  call.id = "call_1";
  call.name = "f";
  // The non-ASCII letter is there for the arguments text, which is JSON inside a string: it must
  // come out escaped, with a space after the colon.
  call.args = utils::AnyMap{{"city", "Zürich"}};
  schema::Thinking thought;
  thought.id = "rs_1";
  thought.thinking = "hmm";
  // Its arguments are left unset and must be sent as "{}", which is still valid JSON, not as empty
  // text.
  schema::ToolCall empty_call;
  empty_call.id = "call_2";
  empty_call.name = "g";
  // Three messages become six items. Reasoning, calls and results each stand alone without a role;
  // only plain text is wrapped in a message with one. The ids link each result to its call.
  const json::array got = Peer::_format_messages(*invoker, {
      schema::Message::assistant(std::vector<schema::MessageContent>{thought, call}),
      schema::Message::user(std::vector<schema::MessageContent>{schema::ToolResult{"call_1", "r1"}, schema::ToolResult{"call_2", "r2"}}),
      schema::Message::assistant(std::vector<schema::MessageContent>{std::string("text"), empty_call}),
  });
  const json::array want{
      {{"type", "reasoning"}, {"id", "rs_1"}, {"summary", json::array{{{"text", "hmm"}, {"type", "summary_text"}}}}},
      {{"type", "function_call"}, {"call_id", "call_1"}, {"name", "f"}, {"arguments", "{\"city\": \"Z\\u00fcrich\"}"}},
      {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "r1"}},
      {{"type", "function_call_output"}, {"call_id", "call_2"}, {"output", "r2"}},
      {{"role", "assistant"}, {"content", json::array{{{"type", "output_text"}, {"text", "text"}}}}},
      {{"type", "function_call"}, {"call_id", "call_2"}, {"name", "g"}, {"arguments", "{}"}},
  };
  // Arrays compare element by element, so this also checks that the items keep the order of the
  // conversation.
  EXPECT_EQ(got, want);
}

TEST(OpenAIResponsesMessages, AttachmentParts) {
  auto invoker = offline();
  auto image = schema::Attachment::from_base64(kPngBase64, std::string("a.png"));
  // The options try to change the type, which the formatter must not allow, and set a detail
  // level, which it must keep.
  image->provider_config[schema::ModelProvider::OPENAI] = utils::AnyMap{{"type", "other"}, {"detail", "high"}};
  const json::value image_part = Peer::_parse_attachment(*invoker, *image);
  // The type keeps the first place it had in the options although its value is overwritten; the
  // image address is added last.
  EXPECT_EQ(keys(image_part.as_object()), (std::vector<std::string>{"type", "detail", "image_url"}));
  EXPECT_EQ(image_part.at("type"), "input_image");
  EXPECT_TRUE(image_part.at("image_url").as_string().starts_with("data:image/png;base64,"));
  // Without options the required "detail" is "auto", as for URL images.
  image->provider_config.clear();
  // With the options gone the default detail is written first, hence the different key order.
  EXPECT_EQ(keys(Peer::_parse_attachment(*invoker, *image).as_object()), (std::vector<std::string>{"detail", "type", "image_url"}));

  auto doc = schema::Attachment::from_bytes("%PDF-1.4\n%%EOF\n", std::string("d.pdf"));
  const json::value doc_part = Peer::_parse_attachment(*invoker, *doc);
  EXPECT_EQ(doc_part.at("type"), "input_file");
  EXPECT_EQ(doc_part.at("filename"), "d.pdf");
  // The prefix is built from the attachment's own MIME type, so the test does not depend on how
  // the type was detected.
  EXPECT_TRUE(doc_part.at("file_data").as_string().starts_with("data:" + doc->mime_type + ";base64,"));

  schema::attachment::UploadedAttachment uploaded("file_1", "openai");
  // The detail option must not show up in the result: an uploaded file is sent as its type and id
  // alone.
  uploaded.provider_config[schema::ModelProvider::OPENAI] = utils::AnyMap{{"detail", "high"}};
  EXPECT_EQ(Peer::_parse_attachment(*invoker, uploaded), (json::value{{"type", "input_file"}, {"file_id", "file_1"}}));

  schema::Attachment::Fields url_fields;
  url_fields.url = "https://x.example/a.png";
  url_fields.mime_type = "image/png";
  schema::attachment::URLAttachment url_image(url_fields);
  // The declared MIME type picks the form. An image becomes "input_image" with the address under
  // "image_url" and a default detail; the PDF below becomes "input_file" with it under "file_url"
  // and no detail.
  EXPECT_EQ(Peer::_parse_url_attachment(*invoker, url_image),
            (json::value{{"detail", "auto"}, {"type", "input_image"}, {"image_url", "https://x.example/a.png"}}));
  url_fields.mime_type = "application/pdf";
  url_fields.url = "https://x.example/a.pdf";
  EXPECT_EQ(Peer::_parse_url_attachment(*invoker, schema::attachment::URLAttachment(url_fields)),
            (json::value{{"type", "input_file"}, {"file_url", "https://x.example/a.pdf"}}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
