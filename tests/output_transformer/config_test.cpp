/*
 * Covers the two ways to obtain an output transformer. `from_config` turns an enum value, a name,
 * a map or an existing record into a configuration record, and `build` makes a transformer from
 * it; `build_output_transformer` skips the record and takes a type directly. The stage decides
 * which error appears: a missing or unknown type is refused while the record is made, bad keywords
 * only when it is built. Several messages are compared word for word, so rewording them in the
 * library breaks these tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/output_transformer.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod;
using namespace qorv_zavodizod::output_transformer;
using schema::OutputTransformerType;
using utils::AnyMap;
using utils::Value;

// Part of the expected message for an unknown type. The members are listed in alphabetical order,
// each with its name and its text value.
const std::string kOptions =
    "{<OutputTransformerType.EVENT_FILTER: 'event_filter'>, <OutputTransformerType.IDENTITY: 'identity'>, "
    "<OutputTransformerType.JSON: 'json'>, <OutputTransformerType.THINK_TAG: 'think_tag'>, "
    "<OutputTransformerType.VALIDATION: 'validation'>}";

// Returns the message of the `E` that `f` throws, or a marker text if nothing is thrown, so one
// comparison checks both the type and the wording. An exception of another type is not caught and
// fails the test. `E` has to be named by the caller, while `F` is deduced.
template <class E, class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(OutputTransformerConfig, FromConfigForms) {
  struct Case {
    std::string name;
    OutputTransformer config;
    OutputTransformerType type;
    // The expected keywords in the order the map gave them, with "type" taken out: "output_types",
    // "type", "mode" leaves "output_types", "mode". Sorted keys would put "mode" first, so the
    // case also checks that order is kept.
    std::vector<std::string> kwarg_keys;
  };
  const std::vector<Case> cases = {
      {"text", std::string("json"), OutputTransformerType::JSON, {}},
      {"map", AnyMap{{"type", "think_tag"}}, OutputTransformerType::THINK_TAG, {}},
      {"map with kwargs", AnyMap{{"output_types", Value(utils::ValueList{"text"})}, {"type", "validation"}, {"mode", "any"}},
       OutputTransformerType::VALIDATION, {"output_types", "mode"}},
      {"nested kwargs key stays one keyword", AnyMap{{"type", "json"}, {"kwargs", AnyMap{{"a", 1}}}},
       OutputTransformerType::JSON, {"kwargs"}},
      {"record", OutputTransformerConfig::event_filter({"response"}), OutputTransformerType::EVENT_FILTER,
       {"event_types"}},
  };
  for (const auto& c : cases) {
    const auto record = OutputTransformerConfig::from_config(c.config);
    EXPECT_EQ(record.type, c.type) << c.name;
    EXPECT_EQ(record.kwargs.keys(), c.kwarg_keys) << c.name;
  }
  // The enum value and the plain string literal are forms the table does not have; both must equal
  // the record made by the matching preset.
  EXPECT_EQ(OutputTransformerConfig::from_config(OutputTransformerType::JSON), OutputTransformerConfig::json());
  EXPECT_EQ(OutputTransformerConfig::from_config("think_tag"), OutputTransformerConfig::think_tag());

  // The caller's map keeps its "type".
  const AnyMap given{{"type", "validation"}, {"output_types", Value(utils::ValueList{"text"})}};
  OutputTransformerConfig::from_config(given);
  EXPECT_TRUE(given.contains("type"));
}

TEST(OutputTransformerConfig, FromConfigRefusals) {
  const std::string missing =
      "Missing the 'type' key in the output transformer configuration. Add the 'type' key and retry.";
  EXPECT_EQ(error_of<exceptions::ZavodizodValueError>([] { OutputTransformerConfig::from_config(AnyMap{}); }),
            missing);
  EXPECT_EQ(error_of<exceptions::ZavodizodValueError>([] {
              OutputTransformerConfig::from_config(AnyMap{{"event_types", Value(utils::ValueList{"a"})}});
            }),
            missing);
  // The enumeration check's own error, not a coded library error.
  for (const OutputTransformer& bad : {OutputTransformer(std::string("bogus")), OutputTransformer(AnyMap{{"type", "JSON"}}),
                                      OutputTransformer(AnyMap{{"type", 3}})}) {
    // The enumeration match is exact: "JSON" in capitals fails although "json" is a valid type,
    // and so does a number. The coded error is caught first, so an exception that fitted both
    // handlers would still count as a failure.
    try {
      OutputTransformerConfig::from_config(bad);
      ADD_FAILURE() << "accepted";
    } catch (const exceptions::BaseZavodizodError&) {
      ADD_FAILURE() << "coded error";
    } catch (const qorv_core::ValueError&) {
    }
  }
}

TEST(OutputTransformerConfig, PresetsAndBuild) {
  const auto validation = OutputTransformerConfig::validation({"text"});
  // The default mode is stored in the record as text and becomes an enum value only in the built
  // transformer, as the check on `v->mode` shows.
  EXPECT_EQ(validation.kwargs.at("mode"), Value("all"));
  auto built = validation.build();
  auto* v = dynamic_cast<ValidationOutputTransformer*>(built.get());
  // An assertion, not an expectation, because the lines below dereference `v`.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->output_types, std::set<std::string>{"text"});
  EXPECT_EQ(v->mode, schema::ValidationOutputMode::ALL);

  struct Case {
    OutputTransformerConfig config;
    std::string_view class_name;
  };
  const std::vector<Case> cases = {
      {OutputTransformerConfig::identity(), "IdentityOutputTransformer"},
      {OutputTransformerConfig::json(), "JSONOutputTransformer"},
      {OutputTransformerConfig::think_tag(), "ThinkTagOutputTransformer"},
      {OutputTransformerConfig::event_filter({"response"}), "EventFilterOutputTransformer"},
      {OutputTransformerConfig::validation({"text"}, schema::ValidationOutputMode::ANY), "ValidationOutputTransformer"},
      // A JSON-sourced map gives the required types as a list.
      {OutputTransformerConfig::from_config(
           AnyMap{{"type", "validation"}, {"output_types", Value(utils::ValueList{"text", "text"})}, {"mode", "any"}}),
       "ValidationOutputTransformer"},
  };
  for (const auto& c : cases) {
    auto a = c.config.build();
    auto b = c.config.build();
    EXPECT_EQ(a->class_name(), c.class_name);
    // A record is a reusable recipe: each `build` gives a separate object and leaves its emitter
    // unset.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->event_emitter, nullptr);
  }
  auto filter = OutputTransformerConfig::event_filter({"thinking"}).build();
  // One chosen type is widened to three allowed names: the type itself and its block start and end
  // forms.
  EXPECT_EQ(dynamic_cast<EventFilterOutputTransformer&>(*filter).allowed_event_types,
            (std::set<std::string>{"thinking", "thinking_start", "thinking_end"}));
}

TEST(OutputTransformerConfig, BuildRefusesBadKeywords) {
  // Each map has a known type but keywords that do not fit it. A "kwargs" key is not unpacked, so
  // it counts as an unknown keyword just like "extra". The next ones leave out "event_types", give
  // it as a bare string where a list is needed, or leave out "output_types". The last has an
  // emitter of the wrong kind.
  const std::vector<AnyMap> maps = {
      {{"type", "json"}, {"kwargs", AnyMap{{"a", 1}}}},
      {{"type", "identity"}, {"extra", true}},
      {{"type", "event_filter"}},
      {{"type", "event_filter"}, {"event_types", "response"}},
      {{"type", "validation"}, {"mode", "all"}},
      {{"type", "think_tag"}, {"event_emitter", "not an emitter"}},
  };
  for (const auto& map : maps) {
    // Kept outside the `EXPECT_THROW`, so the test also shows that these maps are accepted as
    // records and that the refusal comes from `build`.
    const auto record = OutputTransformerConfig::from_config(map);
    EXPECT_THROW(record.build(), qorv_core::TypeError) << map.repr();
  }
  // Values the constructors themselves refuse.
  EXPECT_EQ(error_of<exceptions::ZavodizodValueError>([] {
              OutputTransformerConfig::from_config(
                  AnyMap{{"type", "validation"}, {"output_types", Value(utils::ValueList{})}})
                  .build();
            }),
            "`output_types` must be a non-empty set of strings. Provide a non-empty set of strings and retry.");
  // The mode is a string, as required, but names no enum member, so this is a `ValueError`.
  EXPECT_THROW(OutputTransformerConfig::from_config(AnyMap{{"type", "validation"},
                                                           {"output_types", Value(utils::ValueList{"text"})},
                                                           {"mode", "some"}})
                   .build(),
               qorv_core::ValueError);
  EXPECT_THROW(OutputTransformerConfig::event_filter({" "}).build(), exceptions::ZavodizodValueError);
}

TEST(BuildOutputTransformer, LegacyTypesOnly) {
  auto emitter = std::make_shared<qorv_core::EventEmitter>();
  auto identity = build_output_transformer(OutputTransformerType::IDENTITY, emitter);
  EXPECT_EQ(identity->class_name(), "IdentityOutputTransformer");
  // Unlike `build` on a record without an emitter, this function passes the given emitter on to
  // the transformer.
  EXPECT_EQ(identity->event_emitter, emitter);
  EXPECT_EQ(build_output_transformer("json")->class_name(), "JSONOutputTransformer");
  EXPECT_EQ(build_output_transformer(OutputTransformerType::THINK_TAG)->class_name(), "ThinkTagOutputTransformer");

  struct Case {
    OutputTransformerTypeArg type;
    std::string message;
  };
  // The message quotes the type in the form the caller used: a name appears as 'event_filter', an
  // enum value as its full member text. That is why the same type needs two entries.
  const std::vector<Case> cases = {
      {std::string("event_filter"),
       "Newer output transformer type 'event_filter' is not supported by `build_output_transformer()`. Please use "
       "`OutputTransformerConfig.from_config()` instead."},
      {OutputTransformerType::EVENT_FILTER,
       "Newer output transformer type <OutputTransformerType.EVENT_FILTER: 'event_filter'> is not supported by "
       "`build_output_transformer()`. Please use `OutputTransformerConfig.from_config()` instead."},
      {OutputTransformerType::VALIDATION,
       "Newer output transformer type <OutputTransformerType.VALIDATION: 'validation'> is not supported by "
       "`build_output_transformer()`. Please use `OutputTransformerConfig.from_config()` instead."},
      {std::string("bogus"),
       "Invalid output transformer type: 'bogus'. Valid options: " + kOptions + ". Use one of the valid options and retry."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of<exceptions::ZavodizodValueError>([&] {
                // The extra keyword would be fine for an event filter and wrong for other types,
                // yet every case reports the type. The type is thus checked before the keywords; a
                // `TypeError` would escape `error_of` and fail the test.
                build_output_transformer(c.type, nullptr, AnyMap{{"event_types", Value(utils::ValueList{"a"})}});
              }),
              c.message);
  // For a supported type the keywords do get checked, and an unknown one is refused.
  EXPECT_THROW(build_output_transformer("json", nullptr, AnyMap{{"extra", 1}}), qorv_core::TypeError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
