/*
 * Checks how native tool records are built, both through the factory for each tool and from
 * configuration data such as a name or a map. The factories settle the layout of kwargs: some
 * store the given options directly, while others use fixed keys and nest the remainder under
 * "extra_params". Building from configuration takes the type out of the map and keeps the other
 * entries as they are. The tests also cover the kinds of connector auth, the masking of a token in
 * printed text, and the exact error messages.
 */
#include <gtest/gtest.h>

#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/schema/native_tool.hpp"
#include "qorv_zavodizod/utils/record.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace s = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using qorv_zavodizod::utils::ValueList;
using s::NativeTool;
using s::NativeToolType;

namespace {
// Returns a marker when nothing is thrown, so a missing error shows up as a text mismatch.
// Exceptions of other types are not caught and fail the test.
template <class F>
std::string value_error(F&& f) {
  try {
    f();
  } catch (const ex::ZavodizodValueError& e) {
    return e.message().value_or("");
  }
  return "<no error>";
}
// Has no content because only the identity of an instance matters to the test.
struct Store {};
}  // namespace

TEST(NativeTool, FlatFactories) {
  EXPECT_EQ(NativeTool::code_interpreter(), (NativeTool{NativeToolType::CODE_INTERPRETER, {}}));
  EXPECT_EQ(NativeTool::image_generation().kwargs, AnyMap{});
  auto search = NativeTool::web_search({{"search_context_size", "high"}});
  EXPECT_EQ(search.type, NativeToolType::WEB_SEARCH);
  // Options of a flat tool sit directly in kwargs, with no "extra_params" level around them.
  EXPECT_EQ(search.kwargs, (AnyMap{{"search_context_size", "high"}}));
}

TEST(NativeTool, StructuredLayouts) {
  auto store = Value::object(std::make_shared<Store>());
  auto ds = NativeTool::data_store(ValueList{store});
  // Comparing a vector fixes the key order too. "extra_params" is present, as an empty map, even
  // though none were passed.
  EXPECT_EQ(ds.kwargs.keys(), (std::vector<std::string>{"data_stores", "extra_params"}));
  // Object values compare by identity, so this proves that the very same store was kept.
  EXPECT_EQ(ds.kwargs.at("data_stores").as_list().at(0), store);
  EXPECT_EQ(ds.kwargs.at("extra_params"), Value(AnyMap{}));
  const std::string no_store =
      "The `data_store` native tool must have at least one data store. Provide at least one data store and retry.";
  // An empty list and a null are refused with the same message.
  EXPECT_EQ(value_error([] { NativeTool::data_store(ValueList{}); }), no_store);
  EXPECT_EQ(value_error([] { NativeTool::data_store(nullptr); }), no_store);

  auto server = NativeTool::mcp_server("https://mcp.example/sse", "docs", std::nullopt, {{"headers", AnyMap{}}});
  // An absent tool list is stored as an explicit null, and the headers stay nested instead of
  // joining the top level keys.
  EXPECT_EQ(server.kwargs, (AnyMap{{"url", "https://mcp.example/sse"},
                                   {"name", "docs"},
                                   {"allowed_tools", nullptr},
                                   {"extra_params", AnyMap{{"headers", AnyMap{}}}}}));
  auto connector = NativeTool::mcp_connector("connector_gmail", "mail");
  EXPECT_EQ(connector.kwargs.keys(), (std::vector<std::string>{"connector_id", "name", "auth", "extra_params"}));
  EXPECT_TRUE(connector.kwargs.at("auth").is_null());
  // The null stored under "auth" reads back as monostate, the variant's empty state.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(connector.auth()));
}

TEST(NativeTool, McpConnectorAuthKindsAndMaskedText) {
  auto with_token = NativeTool::mcp_connector("c", "n", std::string("tok-secret"));
  EXPECT_EQ(std::get<std::string>(with_token.auth()), "tok-secret");
  EXPECT_EQ(with_token.repr().find("tok-secret"), std::string::npos);
  // The key stays visible while its value is replaced by the mask, so the text still shows that
  // auth was set.
  EXPECT_NE(with_token.repr().find("'auth': '**********'"), std::string::npos);

  auto creds = s::OAuthCredentials::create(s::SecretStr("i"), s::SecretStr("s"), s::SecretStr("r"));
  auto with_oauth = NativeTool::mcp_connector("c", "n", creds);
  // Comparing shared pointers shows that the tool refers to the caller's credentials object, not
  // to a copy of it.
  EXPECT_EQ(std::get<std::shared_ptr<s::OAuthCredentials>>(with_oauth.auth()), creds);

  s::AccessTokenProvider provider = []() -> qorv_core::Task<std::string> { co_return "t"; };
  auto with_fn = NativeTool::mcp_connector("c", "n", provider);
  EXPECT_TRUE(std::holds_alternative<s::AccessTokenProvider>(with_fn.auth()));
}

TEST(NativeTool, SkillFactory) {
  s::Skill skill{.id = "skill_1", .provider = "anthropic", .skill_type = "custom"};
  // When a skill record is given, its id and type win over the loose fields, and its unset version
  // becomes null.
  auto from_record = NativeTool::skill({.skill = skill, .skill_id = "ignored", .type_ = "ignored"});
  EXPECT_EQ(from_record.kwargs,
            (AnyMap{{"skill_id", "skill_1"}, {"type", "custom"}, {"version", nullptr}, {"extra_params", AnyMap{}}}));
  auto from_ids = NativeTool::skill({.skill_id = "pptx", .type_ = "anthropic", .extra_params = {{"x", 1}}});
  EXPECT_EQ(from_ids.kwargs.at("version"), Value());
  EXPECT_EQ(from_ids.kwargs.at("extra_params"), Value(AnyMap{{"x", 1}}));
  const std::string missing =
      "Either skill or both skill_id and type_ must be provided. Provide at least one template and retry.";
  // Without a record both fields are needed, and an empty skill_id counts as missing.
  EXPECT_EQ(value_error([] { NativeTool::skill({}); }), missing);
  EXPECT_EQ(value_error([] { NativeTool::skill({.skill_id = "x"}); }), missing);
  EXPECT_EQ(value_error([] { NativeTool::skill({.skill_id = "", .type_ = "custom"}); }), missing);
}

TEST(NativeTool, FromConfigurationData) {
  EXPECT_EQ(NativeTool::from_str_or_dict("web_search"), NativeTool::web_search());
  EXPECT_EQ(NativeTool::from_str_or_dict(NativeToolType::WEB_SEARCH), NativeTool::web_search());
  AnyMap config{{"type", "mcp_server"}, {"url", "u"}, {"name", "n"}};
  auto tool = NativeTool::from_str_or_dict(config);
  EXPECT_EQ(tool.type, NativeToolType::MCP_SERVER);
  // "type" selects the tool and is left out of kwargs. The check below shows that the caller's map
  // still has it.
  EXPECT_EQ(tool.kwargs, (AnyMap{{"url", "u"}, {"name", "n"}}));
  EXPECT_TRUE(config.contains("type"));
  // Configuration data does not go through the data_store factory: a map without stores is
  // accepted and no default keys are added.
  EXPECT_EQ(NativeTool::from_str_or_dict(AnyMap{{"type", "data_store"}}).kwargs, AnyMap{});

  // Keys are matched by exact case, so "Type" is the same as no type at all.
  EXPECT_EQ(value_error([] { NativeTool::from_str_or_dict(AnyMap{{"Type", "web_search"}}); }),
            "Missing the 'type' key in the native tool configuration. Add the 'type' key and retry.");
  // An unknown name is a ValueError, while a value that is neither text nor a map, such as 3, is a
  // type error.
  EXPECT_THROW(NativeTool::from_str_or_dict("browser"), qorv_core::ValueError);
  EXPECT_THROW(NativeTool::from_value(Value(3)), ex::ZavodizodTypeError);
  EXPECT_EQ(NativeTool::from_value(Value("skill")).type, NativeToolType::SKILL);

  EXPECT_EQ(NativeTool::model_validate(AnyMap{{"type", "image_generation"}}).type, NativeToolType::IMAGE_GENERATION);
  // Validation accepts the enum's text "image_generation" but not its member name.
  EXPECT_THROW(NativeTool::model_validate(AnyMap{{"type", "IMAGE_GENERATION"}}), qorv_zavodizod::utils::ValidationError);
}

}  // namespace QORV_UNITY_ID
