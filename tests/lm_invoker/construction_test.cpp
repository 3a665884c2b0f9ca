#include <gtest/gtest.h>

#include "lm_invoker/scripted_lm_invoker.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_core::LogLevel;
using qorv_core::testing::LogCapture;
using qorv_test::ScriptedLMInvoker;
using qorv_test::scripted_class_info;
using qorv_test::scripted_model_id;
namespace exc = qorv_zavodizod::exceptions;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
using schema::NativeToolType;

std::shared_ptr<ScriptedLMInvoker> make(lm::LMInvokerOptions options = {},
                                        std::shared_ptr<const lm::InvokerClassInfo> info = scripted_class_info()) {
  return lm::make_invoker<ScriptedLMInvoker>(scripted_model_id(), std::move(options), std::move(info));
}

qorv_core::Tool named_tool(std::string name, std::string description = "") {
  qorv_core::Tool tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.func = [](const boost::json::object&) -> qorv_core::Task<boost::json::value> { co_return "ok"; };
  return tool;
}

template <class E, class F>
std::string error_message(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected error not raised";
  return {};
}

std::vector<std::string> warnings(const LogCapture& logs) { return logs.messages("ScriptedLMInvoker", LogLevel::warning); }

TEST(LMInvokerTables, KeyValuesAndContentRoles) {
  EXPECT_EQ(lm::Key::ANY_OF, "anyOf");
  EXPECT_EQ(lm::Key::ADDITIONAL_PROPERTIES, "additionalProperties");
  EXPECT_EQ(lm::Key::DATA_TYPE, "data_type");
  EXPECT_EQ(lm::Key::DATA_VALUE, "data_value");
  EXPECT_EQ(lm::InputType::NULL_, "null");
  EXPECT_EQ(lm::OutputType::INVALID, "invalid");
  const auto& roles = lm::_CONTENT_ROLES();
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].first, lm::ContentKind::THINKING);
  EXPECT_EQ(roles[0].second, schema::MessageRole::ASSISTANT);
  EXPECT_EQ(roles[1].first, lm::ContentKind::TOOL_CALL);
  EXPECT_EQ(roles[1].second, schema::MessageRole::ASSISTANT);
  EXPECT_EQ(roles[2].first, lm::ContentKind::TOOL_RESULT);
  EXPECT_EQ(roles[2].second, schema::MessageRole::USER);
}

TEST(LMInvokerConstruction, DefaultsWithOnlyAModelIdentifier) {
  LogCapture logs;
  lm::InvokerClassInfo info;
  info.default_config = {{"temperature", 0.5}};
  auto invoker = make({}, scripted_class_info(info));

  EXPECT_EQ(invoker->default_config(), (lm::JsonObject{{"temperature", 0.5}}));
  EXPECT_FALSE(invoker->thinking().enabled);
  EXPECT_FALSE(invoker->thinking().effort.has_value());
  EXPECT_TRUE(invoker->thinking().kwargs.empty());
  EXPECT_TRUE(invoker->tools().empty());
  EXPECT_TRUE(invoker->native_tools().empty());
  EXPECT_TRUE(invoker->_tool_dict.empty());
  EXPECT_FALSE(invoker->response_schema().has_value());
  EXPECT_EQ(invoker->content_policy(), nullptr);
  EXPECT_TRUE(invoker->input_transformers().empty());
  EXPECT_TRUE(invoker->output_transformers().empty());
  EXPECT_FALSE(invoker->output_analytics().has_value());
  ASSERT_NE(invoker->client_config(), nullptr);
  EXPECT_EQ(invoker->client_config()->lifecycle(), schema::ClientLifecycle::EPHEMERAL);
  EXPECT_EQ(invoker->retry_config().timeout, 30.0);
  EXPECT_EQ(invoker->retry_config().max_retries, 0);
  EXPECT_EQ(invoker->retry_config().error_translators.size(), 1u);
  EXPECT_TRUE(invoker->_builtin_config.empty());
  EXPECT_EQ(invoker->build_config_calls, 1);
  EXPECT_TRUE(warnings(logs).empty());

  EXPECT_EQ(invoker->model_id(), "openai/scripted-model");
  EXPECT_EQ(invoker->model_provider(), "openai");
  EXPECT_EQ(invoker->model_name(), "scripted-model");
  EXPECT_EQ(invoker->_logger().name(), "ScriptedLMInvoker");
}

TEST(LMInvokerConstruction, ClassDefaultsAreCopiedPerInvoker) {
  lm::InvokerClassInfo info;
  info.default_config = {{"temperature", 0.5}};
  auto shared_info = scripted_class_info(info);

  auto empty = make({.default_hyperparameters = lm::JsonObject{}}, shared_info);
  EXPECT_TRUE(empty->default_config().empty());

  auto given = make({.default_hyperparameters = lm::JsonObject{{"top_p", 0.9}}}, shared_info);
  EXPECT_EQ(given->default_config(), (lm::JsonObject{{"top_p", 0.9}}));
  EXPECT_EQ(shared_info->default_config, (lm::JsonObject{{"temperature", 0.5}}));
}

TEST(LMInvokerConstruction, IdentifierWithoutNameOrWithPath) {
  auto invoker = lm::make_invoker<ScriptedLMInvoker>(
      schema::ModelId{schema::ModelProvider::DATASAUR, std::nullopt, "https://ds.example/api"});
  EXPECT_FALSE(invoker->model_name().has_value());
  EXPECT_EQ(invoker->model_id(), "datasaur/https://ds.example/api");
}

TEST(LMInvokerConstruction, ThinkingForms) {
  auto enabled = make({.thinking = true});
  EXPECT_TRUE(enabled->thinking().enabled);
  EXPECT_FALSE(enabled->thinking().effort.has_value());
  EXPECT_TRUE(enabled->thinking().kwargs.empty());

  schema::ThinkingConfig config(true, "high");
  auto copied = make({.thinking = config});
  config.effort = "low";
  EXPECT_EQ(copied->thinking().effort, "high");

  auto from_map = make({.thinking = qorv_zavodizod::utils::AnyMap{{"enabled", false}, {"effort", "medium"}}});
  EXPECT_FALSE(from_map->thinking().enabled);
  EXPECT_EQ(from_map->thinking().effort, "medium");

  EXPECT_EQ(error_message<exc::ZavodizodTypeError>(
                [] { lm::BaseLMInvoker::_normalize_thinking_config(qorv_zavodizod::utils::Value(1)); }),
            "`thinking` must be a bool, ThinkingConfig, or dict[str, Any]. Pass one of these types and retry.");
  EXPECT_THROW(make({.thinking = qorv_zavodizod::utils::AnyMap{{"bogus", 1}}}), std::exception);
}

TEST(LMInvokerConstruction, RetryConfigIsTheInvokersOwnCopy) {
  qorv_core::RetryConfig given;
  given.max_retries = 2;
  given.timeout = 5.0;
  int first_calls = 0;
  given.error_translators.push_back([&first_calls](std::exception_ptr e) {
    ++first_calls;
    return e;
  });
  auto invoker = make({.retry_config = given});
  EXPECT_EQ(given.error_translators.size(), 1u);
  ASSERT_EQ(invoker->retry_config().error_translators.size(), 2u);
  EXPECT_EQ(invoker->retry_config().max_retries, 2);
  EXPECT_EQ(invoker->retry_config().timeout, 5.0);
  invoker->retry_config().error_translators[0](nullptr);
  EXPECT_EQ(first_calls, 1);

  auto from_map = make({.retry_config = lm::JsonObject{{"max_retries", 3}}});
  EXPECT_EQ(from_map->retry_config().max_retries, 3);
  EXPECT_EQ(from_map->retry_config().error_translators.size(), 1u);
  EXPECT_THROW(make({.retry_config = lm::JsonObject{{"max_retries", -1}}}), std::exception);
}

TEST(LMInvokerConstruction, ClientConfigWarningAndValue) {
  {
    LogCapture logs;
    auto invoker = make({.client_config = qorv_zavodizod::utils::AnyMap{}});
    EXPECT_EQ(warnings(logs),
              std::vector<std::string>{"client_config is not supported by 'ScriptedLMInvoker'. Ignoring client_config."});
    EXPECT_EQ(invoker->client_config()->lifecycle(), schema::ClientLifecycle::EPHEMERAL);
  }
  {
    LogCapture logs;
    make();
    EXPECT_TRUE(warnings(logs).empty());
  }
  {
    LogCapture logs;
    lm::InvokerClassInfo info;
    info.persistent_client = true;
    auto persistent = schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT);
    auto invoker = make({.client_config = persistent}, scripted_class_info(info));
    EXPECT_TRUE(warnings(logs).empty());
    EXPECT_EQ(invoker->client_config(), persistent);
  }
  EXPECT_THROW(make({.client_config = qorv_zavodizod::utils::AnyMap{{"bogus", 1}}}), std::exception);
}

TEST(LMInvokerConstruction, OutputAnalyticsIsDeprecatedAndNeverKept) {
  for (bool value : {false, true}) {
    LogCapture logs;
    auto invoker = make({.output_analytics = value});
    EXPECT_EQ(warnings(logs), std::vector<std::string>{
                                  "The `output_analytics` parameter is deprecated and will be removed in v0.7.0. LM "
                                  "invocation output metadata is always included."});
    EXPECT_FALSE(invoker->output_analytics().has_value());
  }
}

TEST(LMInvokerConstruction, DeprecatedSingleTransformers) {
  {
    LogCapture logs;
    auto invoker = make({.input_transformers = std::vector<qorv_zavodizod::input_transformer::InputTransformer>{},
                         .input_transformer = std::string("identity")});
    ASSERT_EQ(invoker->input_transformers().size(), 1u);
    EXPECT_EQ(invoker->input_transformers()[0].type, schema::InputTransformerType::IDENTITY);
    EXPECT_EQ(warnings(logs), std::vector<std::string>{
                                  "The `input_transformer` parameter is deprecated and will be removed in v0.7. "
                                  "Please use the `input_transformers` parameter instead."});
  }
  EXPECT_EQ(error_message<exc::ZavodizodValueError>([] {
              make({.input_transformers = std::vector<qorv_zavodizod::input_transformer::InputTransformer>{
                        std::string("identity")},
                    .input_transformer = std::string("identity")});
            }),
            "The `input_transformers` parameter cannot be used together with the deprecated `input_transformer` "
            "parameter. Please remove the `input_transformer` parameter.");
  EXPECT_EQ(error_message<exc::ZavodizodValueError>([] {
              make({.output_transformers = std::vector<qorv_zavodizod::output_transformer::OutputTransformer>{
                        std::string("json")},
                    .output_transformer = std::string("identity")});
            }),
            "The `output_transformers` parameter cannot be used together with the deprecated `output_transformer` "
            "parameter. Please remove the `output_transformer` parameter.");
  {
    LogCapture logs;
    auto invoker = make({.input_transformer = std::string(""), .output_transformer = std::string("think_tag")});
    EXPECT_TRUE(invoker->input_transformers().empty());
    ASSERT_EQ(invoker->output_transformers().size(), 1u);
    EXPECT_EQ(invoker->output_transformers()[0].type, schema::OutputTransformerType::THINK_TAG);
    EXPECT_EQ(warnings(logs).size(), 1u);
  }
  // A transformer without a type fails construction.
  EXPECT_THROW(make({.output_transformers = std::vector<qorv_zavodizod::output_transformer::OutputTransformer>{
                         qorv_zavodizod::utils::AnyMap{{"event_types", "x"}}}}),
               exc::ZavodizodValueError);
}

TEST(LMInvokerConstruction, NativeToolsAgainstTheClassSettings) {
  EXPECT_EQ(error_message<exc::ZavodizodValueError>(
                [] { make({.tools = std::vector<schema::LMTool>{std::string("web_search")}}); }),
            "Unsupported native tool type: 'web_search'. Remove the native tool or use a model that supports it.");

  lm::InvokerClassInfo info;
  info.supported_native_tools = {NativeToolType::WEB_SEARCH, NativeToolType::CODE_INTERPRETER};
  auto invoker = make({.tools = std::vector<schema::LMTool>{std::string("web_search"),
                                                            qorv_zavodizod::utils::AnyMap{{"type", "code_interpreter"},
                                                                                          {"container", "auto"}},
                                                            named_tool("search")}},
                      scripted_class_info(info));
  ASSERT_EQ(invoker->native_tools().size(), 2u);
  EXPECT_EQ(invoker->native_tools()[0].type, NativeToolType::WEB_SEARCH);
  EXPECT_EQ(invoker->native_tools()[1].type, NativeToolType::CODE_INTERPRETER);
  EXPECT_NE(invoker->native_tools()[1].kwargs.find("container"), nullptr);
  ASSERT_EQ(invoker->tools().size(), 1u);
  EXPECT_TRUE(invoker->_has_native_tool(NativeToolType::WEB_SEARCH));
  EXPECT_FALSE(invoker->_has_native_tool(NativeToolType::IMAGE_GENERATION));
}

TEST(LMInvokerConstruction, ToolsOfOneNameAndTheToolMap) {
  auto invoker = make({.tools = std::vector<schema::LMTool>{named_tool("search", "first"), named_tool("search", "second")}});
  EXPECT_EQ(invoker->tools().size(), 2u);
  ASSERT_EQ(invoker->_tool_dict.size(), 1u);
  EXPECT_EQ(invoker->_tool_dict.at("search").description, "second");
}

class OverridingInvoker : public ScriptedLMInvoker {
 public:
  using ScriptedLMInvoker::ScriptedLMInvoker;
  void set_tools(std::optional<std::vector<schema::LMTool>> tools) override {
    ++set_tools_calls;
    ScriptedLMInvoker::set_tools(std::move(tools));
  }
  int set_tools_calls = 0;
};

TEST(LMInvokerSetters, ToolSettersRebuildTheBuiltinConfig) {
  auto invoker = lm::make_invoker<OverridingInvoker>(scripted_model_id());
  invoker->builtin_config = lm::JsonObject{{"tools", "built"}};
  invoker->set_tools(std::vector<schema::LMTool>{named_tool("a")});
  EXPECT_EQ(invoker->tools().size(), 1u);
  EXPECT_EQ(invoker->_builtin_config, (lm::JsonObject{{"tools", "built"}}));
  invoker->set_tools(std::nullopt);
  EXPECT_TRUE(invoker->tools().empty());
  invoker->clear_tools();
  EXPECT_EQ(invoker->set_tools_calls, 3);
  EXPECT_EQ(invoker->build_config_calls, 4);
}

TEST(LMInvokerSetters, RefusedSetToolsKeepsTheMapAndBuiltinConfig) {
  auto invoker = make({.tools = std::vector<schema::LMTool>{named_tool("old")}});
  invoker->builtin_config = lm::JsonObject{{"k", 1}};
  invoker->clear_tools();
  invoker->set_tools(std::vector<schema::LMTool>{named_tool("old")});
  EXPECT_THROW(invoker->set_tools(std::vector<schema::LMTool>{named_tool("kept"), std::string("web_search")}),
               exc::ZavodizodValueError);
  // Nothing of the refused list stays: the tools and their map are the old ones.
  ASSERT_EQ(invoker->tools().size(), 1u);
  EXPECT_EQ(invoker->tools()[0].name, "old");
  EXPECT_TRUE(invoker->_tool_dict.contains("old"));
  EXPECT_FALSE(invoker->_tool_dict.contains("kept"));
}

TEST(LMInvokerSetters, ResponseSchemaSetterValidatesFirst) {
  auto invoker = make();
  const boost::json::object valid{{"title", "Answer"}, {"type", "object"}};
  invoker->set_response_schema(schema::ResponseSchema(valid));
  const int builds = invoker->build_config_calls;
  EXPECT_THROW(invoker->set_response_schema(schema::ResponseSchema(boost::json::object{{"type", 5}})),
               exc::ZavodizodValueError);
  EXPECT_EQ(std::get<boost::json::object>(*invoker->response_schema()), valid);
  EXPECT_EQ(invoker->build_config_calls, builds);
  invoker->clear_response_schema();
  EXPECT_FALSE(invoker->response_schema().has_value());

  EXPECT_THROW(make({.response_schema = schema::ResponseSchema(boost::json::object{{"type", 5}})}),
               exc::ZavodizodValueError);
}

TEST(LMInvokerNamespaces, CreatedOncePerInvoker) {
  auto a = make();
  auto b = make();
  EXPECT_EQ(&a->batch(), &a->batch());
  EXPECT_NE(&a->batch(), &b->batch());
  EXPECT_EQ(&a->file(), &a->file());
  EXPECT_EQ(&a->data_store(), &a->data_store());
  EXPECT_EQ(&a->skill(), &a->skill());
  EXPECT_EQ(&a->prompt(), &a->prompt());
  EXPECT_NE(&a->prompt(), &b->prompt());
  EXPECT_EQ(a->batch().class_name(), "BatchOperations");
  // The namespaces reach the invoker's own invocation.
  const auto output = qorv_test::run_task([&]() {
    return a->invoke_messages({schema::Message::user(schema::MessageContent{std::string("Hi")})}, std::nullopt, nullptr,
                              1, std::nullopt, std::nullopt);
  });
  EXPECT_EQ(output.text(), "done");
  EXPECT_EQ(a->calls.size(), 1u);
}

// A provider that hands its abstract hooks back to the base.
class DelegatingInvoker : public ScriptedLMInvoker {
 public:
  using ScriptedLMInvoker::ScriptedLMInvoker;

 protected:
  qorv_core::Task<schema::LMOutput> _invoke(const lm::WireMessages& messages, const lm::JsonObject& config,
                                            qorv_zavodizod::output_transformer::OutputTransformerChain* streamer,
                                            bool stream) override {
    return BaseLMInvoker::_invoke(messages, config, streamer, stream);
  }
  lm::WireMessages _format_messages(const std::vector<schema::Message>& messages) override {
    if (format_through_base) return BaseLMInvoker::_format_messages(messages);
    return ScriptedLMInvoker::_format_messages(messages);
  }

 public:
  bool format_through_base = true;
};

static_assert(std::is_abstract_v<lm::BaseLMInvoker>);

TEST(LMInvokerBaseHooks, AbstractBodiesRefuseWithTheDefaultMessage) {
  auto invoker = lm::make_invoker<DelegatingInvoker>(scripted_model_id());
  const std::string expected = "This functionality is not implemented. Override it in a subclass.";
  EXPECT_EQ(error_message<exc::ZavodizodNotImplementedError>(
                [&] { qorv_test::run_task([&]() { return invoker->invoke(std::string("Hi")); }); }),
            expected);
  invoker->format_through_base = false;
  EXPECT_EQ(error_message<exc::ZavodizodNotImplementedError>(
                [&] { qorv_test::run_task([&]() { return invoker->invoke(std::string("Hi")); }); }),
            expected);
}

TEST(LMInvokerBaseHooks, RefuseWithTheirMessages) {
  auto invoker = make();
  EXPECT_NO_THROW(qorv_test::run_task([&]() { return invoker->release_resources(); }));
  EXPECT_EQ(error_message<exc::ZavodizodNotImplementedError>(
                [&] { qorv_test::run_task([&]() { return invoker->get_context_window(); }); }),
            "The model openai/scripted-model does not support getting the context window. Use a model that "
            "supports it.");
  EXPECT_EQ(error_message<exc::ZavodizodNotImplementedError>(
                [&] { qorv_test::run_task([&]() { return invoker->count_input_tokens(std::string("Hi")); }); }),
            "The model openai/scripted-model does not support counting input tokens. Use a model that supports it.");
  // Credentials in a base URL stay out of the message; the rest of the identifier is shown.
  auto with_url = lm::make_invoker<ScriptedLMInvoker>(
      schema::ModelId{schema::ModelProvider::OPENAI, "gpt", "https://user:secret@llm.example/v1?key=abc"});
  const std::string shown = error_message<exc::ZavodizodNotImplementedError>(
      [&] { qorv_test::run_task([&]() { return with_url->get_context_window(); }); });
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  EXPECT_EQ(shown.find("abc"), std::string::npos);
  EXPECT_NE(shown.find("llm.example/v1"), std::string::npos);
  EXPECT_NE(shown.find(":gpt does not support"), std::string::npos);
  // Invalid input fails validation before the hook runs.
  EXPECT_THROW(qorv_test::run_task([&]() { return invoker->count_input_tokens(std::vector<schema::Message>{}); }),
               exc::ZavodizodValueError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
