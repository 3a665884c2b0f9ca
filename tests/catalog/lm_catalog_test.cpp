// LM invoker and request processor catalogs over registered scripted invoker classes: model
// identifiers with environment references, credential and configuration cells, the
// environment limit, inline and named prompt builders, and prompt selection.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_test_support.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/catalog.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "request_processor/recording_invoker.hpp"
#include "support/env_guard.hpp"
#include "support/invoker_classes.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace cat = qorv_zavodizod::catalog;
namespace exc = qorv_zavodizod::exceptions;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
using catalog_test::message_of;
using qorv_core::LogLevel;
using qorv_core::testing::LogCapture;
using qorv_test::EnvGuard;
using qorv_test::RecordingLMInvoker;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using qorv_zavodizod::utils::ValueList;

// Both catalogs must raise this exact text: the invoker catalog for a row that has only builder
// kwargs, and the request processor catalog for a row whose two template cells are empty. The
// tests compare the whole message, so a change of wording has to be made here too.
constexpr const char* kNoTemplate =
    "At least one of `system_template` or `user_template` must be provided. Provide at least one template and retry.";
// The log tests compare this as the complete warning text, including the version wording, and
// expect it from the logger named LMInvokerCatalog.
constexpr const char* kLegacy =
    "Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is required.";

// The names are inserted as given, so a caller must list them in the order the catalog reports
// them, separated by a comma and a space. An empty argument yields "variable(s): . Set them",
// which is the expected text for the reference `${}`.
std::string missing_env(const std::string& names) {
  return "Missing environment variable(s): " + names + ". Set them in the environment and retry.";
}

// Registers scripted OpenAI and Anthropic invoker classes, recording the settings of each build.
class CatalogWithInvokers : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so rows naming the openai or anthropic provider build a
  // recording invoker and not a real one. A row for another provider would need its own entry in
  // this list.
  void SetUp() override {
    for (auto [cls, provider] : {std::pair{"OpenAILMInvoker", schema::ModelProvider::OPENAI},
                                 std::pair{"AnthropicLMInvoker", schema::ModelProvider::ANTHROPIC}}) {
      // The provider is captured through an initializer because a structured binding cannot be
      // captured directly in C++17. The lambda also captures `this` and writes to the fixture, so
      // the registration must not outlive the fixture object.
      classes_.set(cls, [this, provider = provider](AnyMap settings) {
        // The settings are stored before anything is read from them, so each entry holds exactly
        // what the catalog handed to the class for that build.
        settings_.push_back(settings);
        // A missing name gives a null pointer and leaves the model part of the identifier unset
        // instead of failing here.
        const Value* name = settings.find("model_name");
        return std::static_pointer_cast<lm::BaseLMInvoker>(lm::make_invoker<RecordingLMInvoker>(
            schema::ModelId{provider, name ? std::optional(name->as_string()) : std::nullopt, std::nullopt}));
      });
    }
  }
  // The registered builders hold a pointer to this fixture, and googletest destroys the fixture
  // after every test. Restoring here drops them while the fixture is still alive.
  void TearDown() override { classes_.restore(); }

  // Declared before settings_, so it is destroyed after it; the restore in TearDown is what keeps
  // a builder from running against a settings_ that is already gone.
  qorv_test::InvokerClassScope classes_;

  // Fills the four columns that an invoker row needs; leaving out credentials or config fails the
  // row even when they have nothing to say. Optional prompt columns are added by the tests with
  // `set`, so a plain row carries no prompt input at all.
  static cat::Row row(std::string name, std::string model_id, Value credentials = "", Value config = "") {
    return {{"name", std::move(name)}, {"model_id", std::move(model_id)}, {"credentials", credentials}, {"config", config}};
  }

  // Indexed by build order, not by row name: with rows A, B, C, settings_[1] belongs to B. Rows
  // that share a name each add an entry, although only one component survives.
  std::vector<AnyMap> settings_;
};

// Only a closed `${NAME}` is a reference. An unclosed brace and a bare `$NAME` stay in the
// identifier as plain text, without an error.
TEST(ModelIdReferences, ReplacesSetVariables) {
  EnvGuard env;
  env.set("QORV_CATALOG_MODEL_NAME", "gpt-5-nano");
  // A variable that is set but empty counts as present: `openai/x${QORV_CATALOG_MODEL_EMPTY}`
  // becomes `openai/x`, with no missing-variable message.
  env.set("QORV_CATALOG_MODEL_EMPTY", "");
  struct Case {
    const char* cell;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"openai/${QORV_CATALOG_MODEL_NAME}", "openai/gpt-5-nano"},
      {"openai/${QORV_CATALOG_MODEL_NAME}-${QORV_CATALOG_MODEL_NAME}", "openai/gpt-5-nano-gpt-5-nano"},
      {"openai/x${QORV_CATALOG_MODEL_EMPTY}", "openai/x"},
      {"openai/${QORV_CATALOG_MODEL_NAME", "openai/${QORV_CATALOG_MODEL_NAME"},
      {"openai/$QORV_CATALOG_MODEL_NAME", "openai/$QORV_CATALOG_MODEL_NAME"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cat::LMInvokerCatalog::_load_model_id({{"model_id", c.cell}}), c.expected) << c.cell;
}

// Missing names are gathered over the whole cell and reported sorted, not in reading order: a cell
// that mentions B and then A reports "A, B". An empty reference `${}` counts as a variable with an
// empty name.
TEST(ModelIdReferences, ReportsEveryUnsetVariableBeforeReplacing) {
  EnvGuard env;
  // One variable that is set does not hide the other: the first case must still fail, naming only
  // the unset one.
  env.set("QORV_CATALOG_MODEL_SET", "x");
  env.unset("QORV_CATALOG_MODEL_A");
  env.unset("QORV_CATALOG_MODEL_B");
  struct Case {
    const char* cell;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"openai/${QORV_CATALOG_MODEL_SET}${QORV_CATALOG_MODEL_A}", missing_env("QORV_CATALOG_MODEL_A")},
      {"openai/${QORV_CATALOG_MODEL_B}${QORV_CATALOG_MODEL_A}", missing_env("QORV_CATALOG_MODEL_A, QORV_CATALOG_MODEL_B")},
      {"openai/${}", missing_env("")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of<exc::ZavodizodValueError>(
                  [&] { cat::LMInvokerCatalog::_load_model_id({{"model_id", c.cell}}); }),
              c.message)
        << c.cell;
}

TEST(EnvironmentLimit, RefusesVariablesOutsideTheCallersLimit) {
  EnvGuard env;
  // All four variables are set, so a failure below can only come from the limit and not from a
  // missing value.
  env.set("AWS_SECRET_ACCESS_KEY", "aws-secret");
  env.set("MODEL_NAME", "gpt-5-nano");
  env.set("QORV_CATALOG_KEY", "catalog-key");
  env.set("OPENAI_API_KEY", "sk-openai");
  // Builds the full refusal text for a single name. It differs from the missing-variable text, so
  // the tests can tell a name that may not be read from one that is not set.
  auto refused = [](const std::string& name) {
    return "Environment variable(s) not allowed for this catalog: " + name +
           ". Allow them in the catalog's environment access and retry.";
  };
  struct Case {
    const char* label;
    std::function<void()> read;
    std::string message;
  };
  // None of these calls passes an access argument, so they exercise the default limit. The last
  // two show that a credential is checked in the same way with the `env:` prefix and as a bare
  // legacy name.
  const std::vector<Case> cases = {
      {"model id", [] { cat::LMInvokerCatalog::_load_model_id({{"model_id", "openai/${MODEL_NAME}"}}); },
       refused("MODEL_NAME")},
      // Credential variables never reach a model identifier, which is logged and traced.
      {"key in model id", [] { cat::LMInvokerCatalog::_load_model_id({{"model_id", "openai/${OPENAI_API_KEY}"}}); },
       refused("OPENAI_API_KEY")},
      {"env credential", [] { cat::LMInvokerCatalog::_resolve_credential_value("env:AWS_SECRET_ACCESS_KEY"); },
       refused("AWS_SECRET_ACCESS_KEY")},
      {"legacy credential", [] { cat::LMInvokerCatalog::_resolve_credential_value("AWS_SECRET_ACCESS_KEY"); },
       refused("AWS_SECRET_ACCESS_KEY")},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of<exc::ZavodizodValueError>(c.read), c.message) << c.label;

  // Within the default limit.
  EXPECT_EQ(cat::LMInvokerCatalog::_resolve_credential_value("env:QORV_CATALOG_KEY"), "catalog-key");
  // The same variable is refused in a model identifier above but accepted here, because model
  // identifiers and credentials have separate limits.
  EXPECT_EQ(cat::LMInvokerCatalog::_resolve_credential_value("env:OPENAI_API_KEY"), "sk-openai");

  // The caller widens or narrows the limit.
  cat::EnvAccess custom;
  // Only the model identifier part is filled in. The credentials part of a plainly constructed
  // EnvAccess does not carry the default allowances, so OPENAI_API_KEY, which `defaults()`
  // permits, is refused two checks further down.
  custom.model_id.names = {"MODEL_NAME"};
  EXPECT_EQ(cat::LMInvokerCatalog::_load_model_id({{"model_id", "openai/${MODEL_NAME}"}}, custom), "openai/gpt-5-nano");
  EXPECT_THROW(cat::LMInvokerCatalog::_resolve_credential_value("env:OPENAI_API_KEY", custom), exc::ZavodizodValueError);
  EXPECT_EQ(cat::LMInvokerCatalog::_resolve_credential_value("env:AWS_SECRET_ACCESS_KEY", cat::EnvAccess::any()),
            "aws-secret");

  // The limit set on a source reaches every row.
  const cat::Row row{{"name", "x"}, {"model_id", "openai/${MODEL_NAME}"}, {"credentials", ""}, {"config", ""}};
  // The row error is the cell's own message with a prefix giving the row number, counted from 1,
  // and the row name. No access argument is passed, so MODEL_NAME is refused as in the first case.
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::from_records({row}); }),
            "Catalog row 1 ('x'): " + refused("MODEL_NAME"));
}

// A credential without a prefix is read as a legacy variable name, and the error would normally
// quote that name. These checks keep a pasted key out of the message under both the default and
// the open access.
TEST(EnvironmentLimit, KeyPastedWithoutPrefixIsNotEchoed) {
  const std::string key = "sk-proj-AbC123.secret";
  for (const auto& access : {cat::EnvAccess::defaults(), cat::EnvAccess::any()}) {
    const std::string message =
        message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::_resolve_credential_value(key, access); });
    // Looks for a fragment from the middle of the key, so a message that shortened the key but
    // kept its centre would fail as well.
    EXPECT_EQ(message.find("AbC123"), std::string::npos) << message;
    EXPECT_NE(message.find("<masked>"), std::string::npos) << message;
  }
  // A key of letters, digits and underscores reads like a variable name: a row's messages name the
  // row's cell instead, whether the name is refused or (under the open access) unset.
  const std::string word_key = "hf_PASTEDKEYabcdef0123456789";
  // Covers four combinations: two access settings, each with the key as the whole cell and as a
  // value inside a map.
  for (const auto& access : {cat::EnvAccess::defaults(), cat::EnvAccess::any()})
    for (const Value& cell : {Value(word_key), Value(AnyMap{{"api_key", word_key}})}) {
      // The row name has to be present, since the message uses it to point to the cell in place of
      // the key text.
      const cat::Row row{{"name", "my-row"}, {"credentials", cell}};
      const std::string message =
          message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::_load_credentials(row, access); });
      EXPECT_EQ(message.find("PASTEDKEY"), std::string::npos) << message;
      EXPECT_NE(message.find("of row 'my-row'"), std::string::npos) << message;
    }
}

// Covers how a cell becomes a value: a string gives a string, while a JSON object or a record map
// gives a map whose values are each resolved by their own prefix.
TEST(CredentialCells, ResolvePrefixesAndForms) {
  EnvGuard env;
  env.set("QORV_CATALOG_KEY", "env-key");
  env.set("QORV_CATALOG_OTHER", "other-key");
  // Unset explicitly because the developer's own environment may define it, and the
  // missing-variable check near the end depends on its absence.
  env.unset("OPENAI_API_KEY");
  struct Case {
    const char* label;
    Value cell;
    Value expected;
  };
  // The `raw:` prefix is removed once and the rest is not looked at again, so
  // `raw:env:QORV_CATALOG_KEY` yields the text `env:QORV_CATALOG_KEY`. An empty credential can be
  // given on purpose with `raw:`, which yields "", while an empty or NaN cell yields a null value,
  // meaning no credentials.
  const std::vector<Case> cases = {
      {"raw", Value("raw:sk-literal"), Value("sk-literal")},
      {"raw empty", Value("raw:"), Value("")},
      {"raw env text", Value("raw:env:QORV_CATALOG_KEY"), Value("env:QORV_CATALOG_KEY")},
      {"env", Value("env:QORV_CATALOG_KEY"), Value("env-key")},
      {"JSON map", Value(R"({"api_key": "raw:sk-1", "other": "env:QORV_CATALOG_OTHER"})"),
       Value(AnyMap{{"api_key", "sk-1"}, {"other", "other-key"}})},
      {"record map", Value(AnyMap{{"api_key", "raw:sk-2"}}), Value(AnyMap{{"api_key", "sk-2"}})},
      {"empty", Value(""), Value()},
      {"not-a-number", Value(std::numeric_limits<double>::quiet_NaN()), Value()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cat::LMInvokerCatalog::_load_credentials({{"credentials", c.cell}}), c.expected) << c.label;

  // Text that parses as JSON but is no object is refused outright. So `12345` and `true` are not
  // tried as legacy variable names.
  for (const char* text : {"12345", "true", "null", R"("quoted")"})
    EXPECT_EQ(message_of<exc::ZavodizodValueError>(
                  [&] { cat::LMInvokerCatalog::_load_credentials({{"credentials", text}}); }),
              "Invalid credentials format. Provide credentials as a string or a dictionary and retry.")
        << text;
  // This name is inside the default limit, so the lookup gets past the access check and reports
  // the variable as missing rather than refused.
  EXPECT_EQ(message_of<exc::ZavodizodValueError>(
                [] { cat::LMInvokerCatalog::_load_credentials({{"credentials", "env:OPENAI_API_KEY"}}); }),
            missing_env("OPENAI_API_KEY"));
  // Values that are not text fail the row.
  EXPECT_THROW(cat::LMInvokerCatalog::_load_credentials({{"credentials", 42}}), exc::ZavodizodTypeError);
  // Values inside a map follow the same rule as a whole cell: the number 1 is a type error,
  // whereas the text `12345` above is a value error.
  EXPECT_THROW(cat::LMInvokerCatalog::_load_credentials({{"credentials", AnyMap{{"api_key", 1}}}}),
               exc::ZavodizodTypeError);
}

// A bare variable name still resolves, but with a warning. Access is checked first by the default
// limit, which is why the variables here use names that it allows.
TEST(CredentialCells, LegacyNamesWarnOncePerValue) {
  EnvGuard env;
  env.set("QORV_CATALOG_A", "a");
  env.set("QORV_CATALOG_B", "b");
  LogCapture logs;
  EXPECT_EQ(cat::LMInvokerCatalog::_load_credentials({{"credentials", "QORV_CATALOG_A"}}), Value("a"));
  EXPECT_EQ(logs.messages("LMInvokerCatalog", LogLevel::warning), std::vector<std::string>{kLegacy});
  // Cleared so that the count below covers only the map cell.
  logs.clear();
  const Value resolved = cat::LMInvokerCatalog::_load_credentials(
      {{"credentials", AnyMap{{"x", "QORV_CATALOG_A"}, {"y", "QORV_CATALOG_B"}, {"z", "QORV_CATALOG_A"}}}});
  EXPECT_EQ(resolved, Value(AnyMap{{"x", "a"}, {"y", "b"}, {"z", "a"}}));
  // The map has three values but only two distinct variables; x and z both name QORV_CATALOG_A.
  // Three warnings show that repeats are not merged.
  EXPECT_EQ(logs.messages("LMInvokerCatalog", LogLevel::warning).size(), 3u);
  // A blank before the prefix is no prefix: the whole text names the variable.
  EXPECT_THROW(cat::LMInvokerCatalog::_load_credentials({{"credentials", " env:QORV_CATALOG_A"}}, cat::EnvAccess::any()),
               exc::ZavodizodValueError);
}

// Reading a config cell has two visible effects: `obj:` references are replaced from the registry,
// and the `thinking` and `retry_config` entries become typed records instead of plain maps.
TEST(ConfigCells, BuildsRecordsAndResolvesObjectReferences) {
  auto retry = std::make_shared<qorv_core::RetryConfig>();
  retry->max_retries = 7;
  // A registry entry may be a shared object or a plain value, here 0.5, and both are reached with
  // the same `obj:` prefix.
  const cat::ObjectRegistry objects = AnyMap{{"retry", Value::object(retry)}, {"temp", 0.5}};

  // A reference must be a string value that begins with `obj:`. The text `see obj:retry` and the
  // map key `obj:key` are therefore left as they are, while `obj:temp` is replaced although it
  // sits one level down.
  const AnyMap config = cat::LMInvokerCatalog::_load_config(
      {{"config", R"({"thinking": {"enabled": false}, "retry_config": "obj:retry",
                     "default_hyperparameters": {"temperature": "obj:temp"}, "note": "see obj:retry",
                     "nested": {"obj:key": 1}})"}},
      objects);
  auto thinking = config.at("thinking").get_object<schema::ThinkingConfig>();
  // A null here means the entry is not a ThinkingConfig; the assertion ends the test before the
  // pointer is used.
  ASSERT_NE(thinking, nullptr);
  EXPECT_FALSE(thinking->enabled);
  // The registry's object itself is handed on.
  EXPECT_EQ(config.at("retry_config").get_object<qorv_core::RetryConfig>(), retry);
  EXPECT_EQ(config.at("default_hyperparameters"), Value(AnyMap{{"temperature", 0.5}}));
  EXPECT_EQ(config.at("note"), Value("see obj:retry"));
  EXPECT_EQ(config.at("nested"), Value(AnyMap{{"obj:key", 1}}));

  // A map of retry settings becomes a record; one the record refuses fails the row.
  const AnyMap built = cat::LMInvokerCatalog::_load_config({{"config", R"({"retry_config": {"max_retries": 2}})"}});
  ASSERT_NE(built.at("retry_config").get_object<qorv_core::RetryConfig>(), nullptr);
  // The JSON number reaches the record's field, which shows that the map was converted and not
  // replaced by a record with default settings.
  EXPECT_EQ(built.at("retry_config").get_object<qorv_core::RetryConfig>()->max_retries, 2);
  EXPECT_ANY_THROW(cat::LMInvokerCatalog::_load_config({{"config", R"({"thinking": {"unknown": 1}})"}}));

  // Invalid JSON reads as no settings; valid JSON that is no object fails.
  EXPECT_TRUE(cat::LMInvokerCatalog::_load_config({{"config", "{not json"}}).empty());
  // Unlike broken JSON, which gives an empty map, a readable list is a type error, so a wrongly
  // shaped cell does not pass as empty.
  EXPECT_THROW(cat::LMInvokerCatalog::_load_config({{"config", "[1]"}}), exc::ZavodizodTypeError);
}

TEST(ConfigCells, RegistryObjectsInsideARetryRecordsFields) {
  // Held by shared pointer, so the count stays visible to the test even if the callable is copied
  // into the record.
  auto marker = std::make_shared<int>(0);
  auto translator = std::make_shared<qorv_core::ErrorTranslator>([marker](std::exception_ptr error) {
    ++*marker;
    return error;
  });
  auto predicate = std::make_shared<qorv_core::RetryPredicate>([](const std::exception_ptr&) { return true; });
  // The third entry is a plain string, used below to show that finding a name in the registry is
  // not enough for a field that wants a callable.
  const cat::ObjectRegistry objects =
      AnyMap{{"t", Value::object(translator)}, {"p", Value::object(predicate)}, {"text", "not callable"}};
  // The references sit inside lists inside the retry map, so they must be resolved before the
  // record is built from that map; otherwise the record would see the text `obj:t`.
  const AnyMap config = cat::LMInvokerCatalog::_load_config(
      {{"config", R"({"retry_config": {"max_retries": 2, "error_translators": ["obj:t"],
                                       "retry_on_exceptions": ["obj:p"], "timeout": 4}})"}},
      objects);
  auto retry = config.at("retry_config").get_object<qorv_core::RetryConfig>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->max_retries, 2);
  EXPECT_EQ(retry->timeout, 4.0);
  ASSERT_EQ(retry->error_translators.size(), 1u);
  // Calling the stored translator is what proves its identity: the counter goes from 0 to 1 only
  // if this is the lambda registered above. A null exception pointer is enough because the lambda
  // merely returns it.
  retry->error_translators.front()(nullptr);
  EXPECT_EQ(*marker, 1);
  ASSERT_EQ(retry->retry_on_exceptions.size(), 1u);
  EXPECT_TRUE(retry->retry_on_exceptions.front()(nullptr));

  // What is no callable, or no value of its field's kind, is refused by the record's checks.
  for (const char* cell : {R"({"retry_config": {"error_translators": ["obj:text"]}})",
                           R"({"retry_config": {"error_translators": "obj:t"}})",
                           R"({"retry_config": {"max_retries": "obj:t"}})"}) {
    SCOPED_TRACE(cell);
    // The error comes from the retry record, hence the qorv_core class and not a catalog
    // exception. The three cells fail for different reasons: a string where a callable is needed,
    // a single reference where a list is needed, and a callable where a number is needed.
    EXPECT_THROW(cat::LMInvokerCatalog::_load_config({{"config", cell}}, objects), qorv_core::ValueError);
  }
}

// References are reported in the order they are met, with repeats kept: `a`, then `b` and the
// nested `a` from the list, then `obj:` with no name, shown as `<empty>`. This differs from
// environment variables, whose names come out sorted.
TEST(ConfigCells, ReportsEveryMissingReferenceInOrder) {
  const cat::Row row{{"config", R"({"a": "obj:a", "list": ["obj:b", {"again": "obj:a"}], "e": "obj:"})"}};
  const std::string expected =
      "Missing object reference(s): a, b, a, <empty>. Define the missing objects in the catalog and retry.";
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::_load_config(row); }), expected);
  // Passing an empty registry gives the same message as passing none.
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::_load_config(row, AnyMap{}); }), expected);
}

// Only inline templates produce a builder while rows are loaded. A row that names a builder has
// its name stored in prompt_builder_names and keeps a null builder until apply_prompt_selection
// runs.
TEST_F(CatalogWithInvokers, BuildsInvokersWithInlineOrNamedPrompts) {
  EnvGuard env("QORV_CATALOG_KEY", "sk-env");
  cat::Row inline_row = row("inline", "openai/gpt-a", "env:QORV_CATALOG_KEY", R"({"default_hyperparameters": {"t": 1}})");
  inline_row.set("system_template", "Be brief.");
  // A NaN stands for a blank table cell. It must become an empty template, not the text of a
  // number.
  inline_row.set("user_template", std::numeric_limits<double>::quiet_NaN());
  cat::Row named_row = row("named", "anthropic/claude-b");
  named_row.set("prompt_builder_name", "summarize");
  // Unreadable kwargs do not fail a row that refers to a builder by name; the row loads, and still
  // no inline builder is made for it.
  named_row.set("prompt_builder_kwargs", "{not json");
  const cat::LMInvokerCatalog catalog = cat::LMInvokerCatalog::from_records({inline_row, named_row, row("bare", "openai/gpt-c")});

  ASSERT_EQ(catalog.components.size(), 3u);
  EXPECT_EQ(catalog.at("inline")->model_id(), "openai/gpt-a");
  ASSERT_NE(catalog.at("inline")->prompt().prompt_builder, nullptr);
  EXPECT_EQ(catalog.at("inline")->prompt().prompt_builder->system_template, "Be brief.");
  EXPECT_EQ(catalog.at("inline")->prompt().prompt_builder->user_template, "");
  EXPECT_EQ(catalog.at("named")->prompt().prompt_builder, nullptr);
  EXPECT_EQ(catalog.at("bare")->prompt().prompt_builder, nullptr);
  // The map has one entry because rows without a builder name are left out rather than stored with
  // an empty one.
  EXPECT_EQ(catalog.prompt_builder_names, (std::map<std::string, std::string>{{"named", "summarize"}}));
  ASSERT_EQ(settings_.size(), 3u);
  // The resolved credential string arrives under the `api_key` setting, next to the entries of the
  // config cell.
  EXPECT_EQ(*settings_[0].find("api_key"), Value("sk-env"));
  EXPECT_EQ(*settings_[0].find("default_hyperparameters"), Value(AnyMap{{"t", 1}}));
}

// Each row here has one or more problems, and the message shows which is found first. Moving a
// step of the row loading changes the error a user sees, even if the same rows still fail.
TEST_F(CatalogWithInvokers, RowFailuresComeInOrder) {
  // The null value leaves the variable unset for this test, as the missing-variable message below
  // requires.
  EnvGuard env("QORV_CATALOG_MODEL_UNSET", nullptr);
  cat::Row conflict = row("summarize", "openai/gpt-a");
  conflict.set("prompt_builder_name", "p");
  conflict.set("system_template", "S");
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::from_records({conflict}); }),
            "Catalog row 1 ('summarize'): Invoker record 'summarize' cannot combine prompt_builder_name with inline prompt input. Use only one of "
            "them and retry.");
  // The conflict is found after the invoker is built, so an unset variable is reported first.
  conflict.set("model_id", "openai/${QORV_CATALOG_MODEL_UNSET}");
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::from_records({conflict}); }),
            "Catalog row 1 ('summarize'): " + missing_env("QORV_CATALOG_MODEL_UNSET"));

  cat::Row kwargs_only = row("k", "openai/gpt-a");
  // Kwargs alone count as inline prompt input, so the catalog tries to make a builder and fails
  // because there is no template. They are not silently dropped.
  kwargs_only.set("prompt_builder_kwargs", R"({"use_jinja": true})");
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::from_records({kwargs_only}); }),
            std::string("Catalog row 1 ('k'): ") + kNoTemplate);
  // The columns are absent here, not empty. They are listed in sorted order, and the row is still
  // identified by its name.
  EXPECT_EQ(message_of<exc::ZavodizodValueError>(
                [] { cat::LMInvokerCatalog::from_records({{{"name", "x"}, {"model_id", "openai/a"}}}); }),
            "Catalog row 1 ('x'): Missing required columns: config, credentials. Add the missing columns to the data and retry.");
}

// The two stores treat duplicates differently. The second row replaces the invoker but names no
// builder, so the entry `p` written by the first row remains under the shared name.
TEST_F(CatalogWithInvokers, SameNameKeepsTheLaterInvokerAndTheStoredBuilderName) {
  cat::Row first = row("dup", "openai/gpt-first");
  first.set("prompt_builder_name", "p");
  const auto catalog = cat::LMInvokerCatalog::from_records({first, row("dup", "openai/gpt-second")});
  EXPECT_EQ(catalog.at("dup")->model_id(), "openai/gpt-second");
  EXPECT_EQ(catalog.prompt_builder_names.at("dup"), "p");
}

cat::PromptBuilderCatalog builders(const std::vector<std::string>& names) {
  cat::Rows rows;
  // Each builder gets a user template made from its own name, such as `alpha {q}`, so no two have
  // the same content. The system and kwargs cells are empty but present, as the table has those
  // columns.
  for (const auto& name : names) rows.push_back({{"name", name}, {"system", ""}, {"user", name + " {q}"}, {"kwargs", ""}});
  return cat::PromptBuilderCatalog::from_records(rows);
}

TEST_F(CatalogWithInvokers, PromptSelectionFollowsRowThenModelThenProviderThenDefault) {
  const auto prompts = builders({"alpha", "beta", "gamma", "delta"});
  // The name ` beta ` has blanks around it and must still find the builder `beta`, so names are
  // trimmed before lookup.
  const AnyMap selection{{"model_id_prompt_names", AnyMap{{"openai/gpt-m", " beta "}}},
                         {"provider_prompt_names", AnyMap{{"openai", "gamma"}}},
                         {"default_prompt_name", "delta"}};
  cat::Row with_name = row("row_named", "openai/gpt-m");
  with_name.set("prompt_builder_name", "alpha");
  cat::Row with_builder = row("own", "openai/gpt-m");
  with_builder.set("user_template", "mine");
  // Each row falls through to a different level although several levels would match. row_named
  // also matches the model entry but takes its own name; model also matches the openai entry but
  // takes the model's; provider has only the openai entry and the default; fallback has only the
  // default.
  auto catalog = cat::LMInvokerCatalog::from_records({with_name, row("model", "openai/gpt-m"), row("provider", "openai/gpt-x"),
                                                      row("fallback", "anthropic/claude"), with_builder});
  // Kept to compare identity later: the inline builder must be the same object, not an equal one.
  const auto own_builder = catalog.at("own")->prompt().prompt_builder;

  // The catalog is changed in place and returned by reference, so calls can be chained without a
  // copy.
  cat::LMInvokerCatalog& same = catalog.apply_prompt_selection(prompts, selection);
  EXPECT_EQ(&same, &catalog);
  EXPECT_EQ(catalog.at("row_named")->prompt().prompt_builder, prompts.at("alpha"));
  EXPECT_EQ(catalog.at("model")->prompt().prompt_builder, prompts.at("beta"));
  EXPECT_EQ(catalog.at("provider")->prompt().prompt_builder, prompts.at("gamma"));
  EXPECT_EQ(catalog.at("fallback")->prompt().prompt_builder, prompts.at("delta"));
  EXPECT_EQ(catalog.at("own")->prompt().prompt_builder, own_builder);

  // Only invokers without a builder are reached again.
  catalog.at("model")->prompt().clear();
  // With the model entry gone from this selection, the cleared invoker falls to the default
  // `alpha`. The earlier mapping to `beta` is not remembered between calls.
  catalog.apply_prompt_selection(prompts, schema::PromptSelectionConfig{.default_prompt_name = schema::PromptBuilderName("alpha")});
  EXPECT_EQ(catalog.at("model")->prompt().prompt_builder, prompts.at("alpha"));
  // Its builder from the first call is still in place, so the new default does not replace it.
  EXPECT_EQ(catalog.at("provider")->prompt().prompt_builder, prompts.at("gamma"));
}

TEST_F(CatalogWithInvokers, PromptSelectionChecksEveryNameFirst) {
  const auto prompts = builders({"present"});
  cat::Row named = row("named", "openai/gpt-a");
  named.set("prompt_builder_name", "beta");
  auto catalog = cat::LMInvokerCatalog::from_records({named, row("other", "openai/gpt-b")});
  // The row's name is missing although the application gave that invoker a builder meanwhile;
  // an unused provider entry must name a builder too.
  catalog.at("named")->prompt().build(prompts.at("present"));
  // No invoker in the catalog uses this provider, and `alpha` is not among the builders, so only a
  // check of the configuration itself can find the name.
  const AnyMap selection{{"provider_prompt_names", AnyMap{{"voyage", "alpha"}}}, {"default_prompt_name", "present"}};
  // Missing names from both sources are merged and sorted: `alpha` comes from the selection and
  // `beta` from the row.
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { catalog.apply_prompt_selection(prompts, selection); }),
            "Missing prompt builder names: ['alpha', 'beta']. Define the prompt builders in the catalog and retry.");
  // This invoker would have received the valid default `present`. Its null builder shows that the
  // check comes before any assignment, so a failed call leaves no half-applied selection.
  EXPECT_EQ(catalog.at("other")->prompt().prompt_builder, nullptr);

  // Nothing configured and no row names: nothing changes.
  auto plain = cat::LMInvokerCatalog::from_records({row("a", "openai/gpt-a")});
  // Leaving out the selection is allowed and is a no-op here.
  plain.apply_prompt_selection(prompts);
  EXPECT_EQ(plain.at("a")->prompt().prompt_builder, nullptr);
  // A name made only of blanks is an error and is not treated as no default.
  EXPECT_ANY_THROW(plain.apply_prompt_selection(prompts, AnyMap{{"default_prompt_name", "   "}}));
}

TEST(PromptSelection, ModelIdentifierWithPathMatchesOnlyWithThePath) {
  const auto prompts = builders({"with_path"});
  // The components are made directly, without rows or registered classes, so the test can set the
  // third part of the identifier itself.
  cat::LMInvokerCatalog::Components components;
  components.set("p", lm::make_invoker<RecordingLMInvoker>(
                          schema::ModelId{schema::ModelProvider::OPENAI, "gpt", "https://host/v1"}));
  components.set("q", lm::make_invoker<RecordingLMInvoker>(schema::ModelId{schema::ModelProvider::OPENAI, "gpt", std::nullopt}));
  cat::LMInvokerCatalog catalog(std::move(components));
  // The key is read back from the invoker, so the test does not depend on how the path is written
  // into the identifier.
  const std::string with_path = catalog.at("p")->model_id();
  catalog.apply_prompt_selection(prompts, AnyMap{{"model_id_prompt_names", AnyMap{{with_path, "with_path"}}}});
  EXPECT_EQ(catalog.at("p")->prompt().prompt_builder, prompts.at("with_path"));
  // Provider and model name are the same for both invokers, so a match on those two alone would
  // have given this one a builder as well. There is no provider or default entry to fall back on.
  EXPECT_EQ(catalog.at("q")->prompt().prompt_builder, nullptr);
}

// Lists the seven columns of a request processor row. One filled template is enough, so the system
// template may stay empty, but the cell itself must exist.
cat::Row processor_row(std::string name, std::string model_id) {
  return {{"name", std::move(name)}, {"model_id", std::move(model_id)}, {"credentials", ""}, {"config", ""},
          {"system_template", ""},   {"user_template", "{query}"},      {"prompt_builder_kwargs", ""}};
}

TEST_F(CatalogWithInvokers, RequestProcessorRowsBuildProcessors) {
  auto retry = std::make_shared<qorv_core::RetryConfig>();
  cat::Row with_object = processor_row("with_object", "openai/gpt-a");
  // The config cell is given as a map instead of JSON text; references in it are resolved in the
  // same way.
  with_object.set("config", AnyMap{{"retry_config", "obj:retry"}});
  cat::Row extra = processor_row("extra", "anthropic/claude");
  // This column means something to the invoker catalog only. Here it causes a warning and the row
  // is still built with its inline template.
  extra.set("prompt_builder_name", "ignored");

  LogCapture logs;
  const auto catalog = cat::LMRequestProcessorCatalog::from_records(
      {processor_row("dup", "openai/gpt-first"), with_object, extra, processor_row("dup", "openai/gpt-second")},
      AnyMap{{"retry", Value::object(retry)}});
  // Four rows give three components because the two `dup` rows share a key, and the later one
  // wins.
  EXPECT_EQ(catalog.components.size(), 3u);
  EXPECT_EQ(catalog.at("dup")->lm_invoker->model_id(), "openai/gpt-second");
  EXPECT_EQ(catalog.at("extra")->prompt_builder->user_template, "{query}");
  EXPECT_EQ(logs.messages("Catalog", LogLevel::warning),
            std::vector<std::string>{"Ignoring extra columns: prompt_builder_name"});
  // Index 1 is the second row, since settings are recorded in row order. Comparing pointers shows
  // that the registry object passes through to the invoker class without being copied.
  EXPECT_EQ(settings_[1].find("retry_config")->get_object<qorv_core::RetryConfig>(), retry);
  // Empty credentials and config cells hand nothing on.
  EXPECT_EQ(settings_[0].find("api_key"), nullptr);

  // Without the registry the reference is missing.
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { cat::LMRequestProcessorCatalog::from_records({with_object}); }),
            "Catalog row 1 ('with_object'): Missing object reference(s): retry. Define the missing objects in the catalog and retry.");
}

TEST_F(CatalogWithInvokers, RequestProcessorRowFailures) {
  EnvGuard env("QORV_CATALOG_MODEL_UNSET", nullptr);
  // The row has two problems, an unset variable and no template. The variable must be reported, as
  // the model identifier is handled before the prompt.
  cat::Row both_empty = processor_row("p", "openai/${QORV_CATALOG_MODEL_UNSET}");
  both_empty.set("user_template", "");
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { cat::LMRequestProcessorCatalog::from_records({both_empty}); }),
            "Catalog row 1 ('p'): " + missing_env("QORV_CATALOG_MODEL_UNSET"));
  // With the identifier repaired, the same row now reaches the template check.
  both_empty.set("model_id", "openai/gpt-a");
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([&] { cat::LMRequestProcessorCatalog::from_records({both_empty}); }),
            std::string("Catalog row 1 ('p'): ") + kNoTemplate);
  cat::Row bad_kwargs = processor_row("p", "openai/gpt-a");
  // Templates have their own columns, so a template name among the kwargs is refused as a type
  // error.
  bad_kwargs.set("prompt_builder_kwargs", R"({"system_template": "S"})");
  EXPECT_THROW(cat::LMRequestProcessorCatalog::from_records({bad_kwargs}), exc::ZavodizodTypeError);
  // A row loaded from a file carries the file path in front of the row number, and the column
  // check runs before the row is built.
  EXPECT_EQ(message_of<exc::ZavodizodValueError>([] {
              cat::LMRequestProcessorCatalog::from_csv(catalog_test::data_path("lm_request_processors_missing_column.csv"));
            }),
            "Catalog '" + catalog_test::data_path("lm_request_processors_missing_column.csv") +
                "', row 1 ('answer_question'): Missing required columns: prompt_builder_kwargs. Add the missing columns to the data and retry.");
}

// A build error names its row (number and name) and the table it came from, and keeps its class.
TEST_F(CatalogWithInvokers, BuildErrorsNameTheRowAndTheTable) {
  // The first two rows are valid, so the failure must be counted as row 3; the header line is not
  // counted. `groq` fails because it has no model part after a slash.
  const catalog_test::TempFile csv("named_rows.csv",
                                   "name,model_id,credentials,config\n"
                                   "first,openai/gpt-a,,\n"
                                   "second,openai/gpt-b,,\n"
                                   "third,groq,,\n");
  std::string message = message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::from_csv(csv.path()); });
  // Searching backwards from position 0 succeeds only if the message starts with the given text,
  // so the rest of the wording can change without breaking the test.
  EXPECT_EQ(message.rfind("Catalog '" + csv.path() + "', row 3 ('third'): Invalid format: 'groq'.", 0), 0u) << message;
  // The same table lacks the prompt columns that a request processor needs, so this catalog
  // already stops at row 1, which the invoker catalog accepts.
  message = message_of<exc::ZavodizodValueError>([&] { cat::LMRequestProcessorCatalog::from_csv(csv.path()); });
  EXPECT_EQ(message.rfind("Catalog '" + csv.path() + "', row 1 ('first'): Missing required columns:", 0), 0u)
      << message;

  // Rows given directly: the row alone; a row without a name, its number.
  message = message_of<exc::ZavodizodValueError>(
      [&] { cat::LMInvokerCatalog::from_records({row("a", "openai/gpt-a"), row("", "groq")}); });
  // An empty name leaves out the parenthesised part entirely, instead of printing empty quotes.
  EXPECT_EQ(message.rfind("Catalog row 2: Invalid format: 'groq'.", 0), 0u) << message;
  // Adding the row to the message must not turn the type error for an unknown kwarg into a value
  // error.
  EXPECT_THROW(cat::PromptBuilderCatalog::from_records({{{"name", "p"}, {"system", "S"}, {"user", "U"}, {"kwargs", R"({"nope": 1})"}}}),
               exc::ZavodizodTypeError);

  // A table that cannot be read names its file.
  const catalog_test::TempFile malformed("malformed.csv", "name,model_id\n\"open\n");
  message = message_of<exc::ZavodizodValueError>([&] { cat::LMInvokerCatalog::from_csv(malformed.path()); });
  // The quote is never closed, so no row can be counted, and the prefix holds the path without a
  // row number.
  EXPECT_EQ(message.rfind("Catalog '" + malformed.path() + "': Malformed CSV table:", 0), 0u) << message;
}

}  // namespace

}  // namespace QORV_UNITY_ID
