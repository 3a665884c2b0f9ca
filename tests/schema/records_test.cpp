/*
 * Covers the shared schema records, enums, constants and the dynamic value type they are built on.
 * Records are created directly or validated from an AnyMap, and failing_fields turns a rejected
 * input into the list of field paths at fault, so one assertion checks both which fields failed
 * and in what order. Rules differ between records, notably on unknown keys, which some refuse and
 * others ignore. The remaining tests fix text and lookup behaviour: enum equality, provider names,
 * placeholder extraction, and the order, printing and JSON form of values.
 */
#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/schema/config.hpp"
#include "qorv_zavodizod/schema/context_window.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/otel.hpp"
#include "qorv_zavodizod/schema/skill.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "support/validation.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
using u::AnyMap;
using u::Value;

using qorv_test::failing_fields;

TEST(SharedEnums, TextEqualityHashingAndOrder) {
  std::unordered_set<s::AttachmentType> kinds{s::AttachmentType::IMAGE};
  // Parsing the text yields a member that hashes and compares equal to the constant, which set
  // lookup depends on.
  EXPECT_TRUE(kinds.contains(s::AttachmentType::from_string("image")));
  qorv_core::StrEnumUnorderedMap<std::string, int> by_text{{"image", 1}};
  EXPECT_EQ(by_text.find(s::AttachmentType::IMAGE.value())->second, 1);

  // This enum's text is upper case and matching is exact, so "right" neither equals it nor parses.
  EXPECT_EQ(s::TruncateSide::RIGHT, "RIGHT");
  EXPECT_FALSE(s::TruncateSide::RIGHT == "right");
  EXPECT_THROW(s::TruncateSide::from_string("right"), qorv_core::ValueError);
  EXPECT_THROW(s::AttachmentType::from_string("application"), qorv_core::ValueError);
  EXPECT_EQ(s::DMQuestionType::from_string("noul"), s::DMQuestionType::NOUL);

  // Members of different enum types compare equal when their text is the same, so shared names
  // must keep the same spelling on both sides.
  EXPECT_EQ(s::InputTransformerType::IDENTITY, s::OutputTransformerType::IDENTITY);
  EXPECT_EQ(s::NativeToolType::DATA_STORE, s::OperationType::DATA_STORE);
  EXPECT_EQ(s::NativeToolType::SKILL, s::OperationType::SKILL);
  EXPECT_EQ(s::LMOutputType::MCP_CALL, s::ActivityType::MCP_CALL);
  EXPECT_EQ(s::NativeToolType::WEB_SEARCH, s::ActivityType::WEB_SEARCH);

  std::vector<std::string> batch;
  for (const auto& m : s::BatchStatus::members()) batch.emplace_back(m.name());
  // The vector comparison fixes the order of members() as well as the names.
  EXPECT_EQ(batch, (std::vector<std::string>{"IN_PROGRESS", "FINISHED", "FAILED", "CANCELING", "EXPIRED", "UNKNOWN"}));
  EXPECT_EQ(fmt::format("{}, {}", s::AttachmentType::AUDIO, s::AttachmentType::IMAGE), "audio, image");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(s::MessageRole::USER)), "\"user\"");
}

TEST(ClientConfig, OwnershipRuleAndIdentity) {
  auto plain = s::ClientConfig::create();
  EXPECT_EQ(plain->lifecycle(), s::ClientLifecycle::EPHEMERAL);
  EXPECT_TRUE(plain->http_client().is_null());

  auto client = Value::object(std::make_shared<int>(7));
  try {
    // The client is injected while the lifecycle is ephemeral, which is the combination the rule
    // forbids.
    s::ClientConfig::create(s::ClientLifecycle::EPHEMERAL, client);
    FAIL();
  } catch (const u::ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].message,
              "client_config with an injected `http_client` or `manager` requires lifecycle=ClientLifecycle.PERSISTENT; "
              "an ephemeral client config would close a client it does not own. Use a persistent client lifecycle "
              "for a shared client.");
  }
  EXPECT_NO_THROW(s::ClientConfig::create(s::ClientLifecycle::PERSISTENT, client));
  // Lifecycle is left out, so the ephemeral default applies and breaks the rule. The path is empty
  // because the error concerns the record as a whole, not a single field.
  EXPECT_EQ(failing_fields([&] { s::ClientConfig::model_validate(AnyMap{{"http_client", client}}); }),
            std::vector<std::string>{""});
  auto persistent = s::ClientConfig::model_validate(AnyMap{{"lifecycle", "persistent"}, {"http_client", client}});
  EXPECT_EQ(*persistent->http_client().get_object<int>(), 7);
  // Both problems are reported in one pass: the member name is not the accepted text "persistent",
  // and this record refuses unknown keys.
  EXPECT_EQ(failing_fields([] { s::ClientConfig::model_validate(AnyMap{{"lifecycle", "PERSISTENT"}, {"x", 1}}); }),
            (std::vector<std::string>{"lifecycle", "x"}));

  auto a = s::ClientConfig::create(), b = s::ClientConfig::create();
  // Two configs with equal contents still differ, because equality means the same instance. That
  // also gives them separate entries in the map below.
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a == *a);
  std::unordered_map<s::ClientConfig::Ptr, int> buckets{{a, 1}, {b, 2}};
  EXPECT_EQ(buckets.size(), 2u);
  // Validating an existing config returns the same pointer, so its identity survives.
  EXPECT_EQ(s::ClientConfig::model_validate(a), a);
}

TEST(ConfigRecords, DefaultsBoundsAndUnknownKeys) {
  s::ThinkingConfig thinking;
  EXPECT_TRUE(thinking.enabled);
  EXPECT_FALSE(thinking.effort);
  EXPECT_TRUE(thinking.kwargs.empty());
  // An empty effort is refused, while the single space on the next line is accepted and kept
  // untrimmed.
  EXPECT_EQ(failing_fields([] { s::ThinkingConfig(true, ""); }), std::vector<std::string>{"effort"});
  EXPECT_EQ(s::ThinkingConfig::model_validate(AnyMap{{"effort", " "}}).effort, " ");
  // The text "yes" is not converted to a bool, and the unknown key "budget" is an error here.
  EXPECT_EQ(failing_fields([] { s::ThinkingConfig::model_validate(AnyMap{{"enabled", "yes"}, {"budget", 1}}); }),
            (std::vector<std::string>{"enabled", "budget"}));

  EXPECT_EQ(failing_fields([] { s::TruncationConfig::model_validate(AnyMap{}); }),
            std::vector<std::string>{"max_length"});
  EXPECT_EQ(failing_fields([] { s::TruncationConfig(0); }), std::vector<std::string>{"max_length"});
  // 1 is the smallest accepted length, since 0 fails above. Unlike ThinkingConfig, this record
  // ignores unknown keys.
  auto trunc = s::TruncationConfig::model_validate(AnyMap{{"max_length", 1}, {"extra", true}});
  EXPECT_EQ(trunc.truncate_side, s::TruncateSide::RIGHT);
  // An explicit null means no side at all, whereas leaving the key out gives RIGHT as on the line
  // above.
  EXPECT_FALSE(s::TruncationConfig::model_validate(AnyMap{{"max_length", 5}, {"truncate_side", nullptr}}).truncate_side);
  EXPECT_EQ(failing_fields([] { s::TruncationConfig::model_validate(AnyMap{{"max_length", 5}, {"truncate_side", "left"}}); }),
            std::vector<std::string>{"truncate_side"});

  s::AutoUploadConfig upload;
  EXPECT_EQ(upload.max_concurrency, 8);
  EXPECT_EQ(failing_fields([] { s::AutoUploadConfig::model_validate(AnyMap{{"max_concurrency", 0}}); }),
            std::vector<std::string>{"max_concurrency"});

  // Default maps are never shared.
  s::ThinkingConfig t1, t2;
  // Changing one instance must not show in another that was built from the same defaults.
  t1.kwargs.set("k", 1);
  EXPECT_TRUE(t2.kwargs.empty());
}

TEST(ConfigRecords, PromptSelection) {
  auto config = s::PromptSelectionConfig::model_validate(AnyMap{
      {"model_id_prompt_names", AnyMap{{"openai/gpt-5-nano", " qa "}}},
      {"provider_prompt_names", AnyMap{{"openai", "chat"}}},
      {"default_prompt_name", "base"},
      {"unknown", 1}});
  // Surrounding spaces are trimmed from prompt names, so " qa " is stored as "qa".
  EXPECT_EQ(config.model_id_prompt_names.at("openai/gpt-5-nano"), "qa");
  EXPECT_EQ(config.provider_prompt_names.at(s::ModelProvider::OPENAI), "chat");
  // Lookup works with plain text as well as with the enum member, without building a key first.
  EXPECT_EQ(config.provider_prompt_names.find(std::string_view("openai"))->second, "chat");
  EXPECT_EQ(config.default_prompt_name, "base");
  // Errors inside a map are reported as the field name, a dot and the map key. "OpenAI" fails as a
  // key because provider text is matched by exact case.
  EXPECT_EQ(failing_fields([] {
              s::PromptSelectionConfig::model_validate(AnyMap{{"model_id_prompt_names", AnyMap{{"x/y", ""}}},
                                                              {"provider_prompt_names", AnyMap{{"OpenAI", "a"}}},
                                                              {"default_prompt_name", "   "}});
            }),
            (std::vector<std::string>{"model_id_prompt_names.x/y", "provider_prompt_names.OpenAI",
                                      "default_prompt_name"}));
  // Only whitespace is left empty by trimming, and an empty name is not allowed.
  EXPECT_THROW(s::PromptBuilderName("  \t"), u::ValidationError);
}

TEST(ContextWindowAndSkill, Fields) {
  EXPECT_EQ(s::ContextWindow(), s::ContextWindow(std::nullopt, std::nullopt));
  // Zero is a valid limit; the first refused value is -1, and both fields are reported together.
  EXPECT_NO_THROW(s::ContextWindow(0, 0));
  EXPECT_EQ(failing_fields([] { s::ContextWindow(-1, -1); }),
            (std::vector<std::string>{"max_input_tokens", "max_output_tokens"}));
  auto window = s::ContextWindow::model_validate(AnyMap{{"max_input_tokens", 1000}, {"other", 1}});
  EXPECT_EQ(window.max_input_tokens, 1000);
  EXPECT_FALSE(window.max_output_tokens);
  EXPECT_EQ(failing_fields([] { s::ContextWindow::model_validate(AnyMap{{"max_output_tokens", "many"}}); }),
            std::vector<std::string>{"max_output_tokens"});

  // The id must be present but may be empty. Name, version and metadata are optional.
  auto skill = s::Skill::model_validate(AnyMap{{"id", ""}, {"provider", "anthropic"}, {"skill_type", "custom"}});
  EXPECT_FALSE(skill.name);
  EXPECT_FALSE(skill.version);
  EXPECT_TRUE(skill.metadata.empty());
  EXPECT_EQ(failing_fields([] { s::Skill::model_validate(AnyMap{{"id", "a"}, {"provider", "p"}}); }),
            std::vector<std::string>{"skill_type"});
}

TEST(OTelProviderNames, Mapping) {
  EXPECT_EQ(s::OTEL_PROVIDER_MAPPING.size(), 4u);
  EXPECT_EQ(s::OTEL_PROVIDER_MAPPING.get("openai-chat-completions", "x"), "openai");
  EXPECT_EQ(s::OTEL_PROVIDER_MAPPING.get("azure-openai", "x"), "azure.ai.openai");
  EXPECT_EQ(s::OTEL_PROVIDER_MAPPING.get("bedrock", "x"), "aws.bedrock");
  EXPECT_EQ(s::OTEL_PROVIDER_MAPPING.get("xai", "x"), "x_ai");
  // The size of 4 is used up by the four names above, so these are not in the table and come back
  // through the fallback argument.
  for (const char* p : {"openai", "google", "anthropic", "cohere"}) EXPECT_EQ(s::OTEL_PROVIDER_MAPPING.get(p, p), p);
}

TEST(Constants, PlaceholderKeys) {
  namespace c = qorv_zavodizod::constants;
  // Guards the pattern against accidental edits by its length; the cases below check what it
  // matches.
  EXPECT_EQ(c::KeyExtractorRegex::pattern.size(), 35u);
  // Doubled braces are escapes, so "{{literal}}" has no key. A key runs to the first closing brace
  // that is not doubled: "{a {b} c}" gives "a {b", and "{x}}{y}" gives "x}}{y" because the }} in
  // the middle does not end it. Keys cannot contain a newline, may be empty, keep their spaces,
  // and are repeated when the text repeats them.
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"Hello {name}!", {"name"}},
      {"{{literal}}", {}},
      {"{{a}", {}},
      {"{a}}", {}},
      {"{a}{b}", {"a", "b"}},
      {"{}", {""}},
      {"{ spaced key }", {" spaced key "}},
      {"{a\n}", {}},
      {"{a {b} c}", {"a {b"}},
      {"{x}}{y}", {"x}}{y"}},
      {"{a} and {a}", {"a", "a"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(c::KEY_EXTRACTOR_REGEX.findall(k.text), k.keys);
  }
  // Shows that a kilobit is 1000 bits here: 8000 / 1000 is 8, while dividing by 1024 would not
  // give 8.
  EXPECT_EQ(8000 / c::BITS_PER_KBIT, 8);
  EXPECT_TRUE(c::is_document_mime_type("application"));
  EXPECT_FALSE(c::is_document_mime_type("image"));
}

namespace {
// Its repr() is what a Value holding it prints. A type without one, such as int below, prints as
// its type name instead.
struct Handle {
  std::string repr() const { return "<Handle>"; }
};
}  // namespace

TEST(AnyValue, OrderReprJsonAndObjects) {
  AnyMap m{{"b", 1}, {"a", AnyMap{{"x", u::ValueList{nullptr, true, 1.5, "it's"}}}}};
  // Setting an existing key replaces the value in place, so "b" stays ahead of "a".
  m.set("b", 2);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a"}));
  // The text follows Python's style: None and True, single quotes, and double quotes around a
  // string that contains an apostrophe.
  EXPECT_EQ(m.repr(), "{'b': 2, 'a': {'x': [None, True, 1.5, \"it's\"]}}");
  // Boost.JSON writes doubles in exponent form, hence 1.5E0.
  EXPECT_EQ(boost::json::serialize(m.to_json()), R"({"b":2,"a":{"x":[null,true,1.5E0,"it's"]}})");
  EXPECT_EQ(AnyMap::from_json(m.to_json()), m);

  auto h = std::make_shared<Handle>();
  Value leaf = Value::object(h);
  // The enum member is stored as its text, which is why it prints as 'skill'.
  AnyMap with_obj{{"h", leaf}, {"n", s::NativeToolType::SKILL}};
  EXPECT_EQ(with_obj.repr(), "{'h': <Handle>, 'n': 'skill'}");
  EXPECT_EQ(with_obj.at("h").get_object<Handle>(), h);
  // Asking for the wrong type gives a null pointer and does not throw.
  EXPECT_EQ(with_obj.at("h").get_object<int>(), nullptr);
  // One object leaf is enough to make the whole map unfit for JSON, and converting it throws
  // instead of dropping the leaf.
  EXPECT_FALSE(Value(with_obj).is_json());
  EXPECT_THROW(with_obj.to_json(), qorv_core::TypeError);
  EXPECT_EQ(Value::object(std::make_shared<int>(1)).repr(), "<int object>");
  // Object leaves compare by identity; copies of a map share them.
  AnyMap copy = with_obj;
  EXPECT_EQ(copy, with_obj);
  // Two handles with the same contents are still different values.
  EXPECT_FALSE(Value::object(std::make_shared<Handle>()) == leaf);
}

}  // namespace QORV_UNITY_ID
