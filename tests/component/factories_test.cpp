/*
 * Checks the factories that assemble a component from a model id and key, from a prompt builder
 * with an invoker, or from a request processor. A test fixture replaces the OpenAILMInvoker class
 * with a recording one, so from_config yields invokers that can be inspected. The tests then
 * follow the prompt builder into the invoker the component holds, compare refusal texts, and run
 * one call through a fallback cascade. The deprecated factories must leave the caller's own
 * invokers without a prompt and log one warning per call.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/component.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "request_processor/recording_invoker.hpp"
#include "support/run_task.hpp"
#include "support/invoker_classes.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_core::LogLevel;
using qorv_core::testing::LogCapture;
using qorv_test::Outcome;
using qorv_test::recording_invoker;
using qorv_test::RecordingLMInvoker;
using qorv_test::scripted;
namespace comp = qorv_zavodizod::component;
namespace exc = qorv_zavodizod::exceptions;
namespace lm = qorv_zavodizod::lm_invoker;
namespace rp = qorv_zavodizod::request_processor;
namespace schema = qorv_zavodizod::schema;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using qorv_zavodizod::prompt_builder::PromptBuilder;

// Limits the captured messages to this logger, so the cascade's own warnings do not enter the
// exact comparison at the end of the last test.
constexpr const char* kDeprecationLogger = "qorv_zavodizod.component.lm_component";

// Single slot with a system default: prompt variables {context, query}.
class Answerer : public comp::LMComponent {
 public:
  // A function-local static, so the settings are ready when the constructor passes them to the
  // base and outlast the components made in these tests.
  static const comp::LMComponentSettings& class_settings() {
    static const comp::LMComponentSettings settings{.prompt_vars = {"context", "query"},
                                                    .default_system_template = "Use {context}.",
                                                    .default_user_template = "{query}"};
    return settings;
  }
  // The base takes the first two arguments; tone is an extra that from_config forwards after them,
  // and it stays "plain" when none is given.
  Answerer(comp::LMInvokerArg lm_invoker, comp::FallbackLMsArg fallback_lms = {}, std::string tone = "plain")
      : LMComponent(class_settings(), std::move(lm_invoker), std::move(fallback_lms)), tone(std::move(tone)) {}
  std::string tone;
};

// Returns a shared const builder, so a processor and the invoker copies made from it can hold the
// same object and be compared by pointer.
rp::PromptBuilderPtr builder(std::string system, std::string user) {
  PromptBuilder::Options options;
  options.system_template = std::move(system);
  options.user_template = std::move(user);
  return std::make_shared<const PromptBuilder>(std::move(options));
}

class LMComponentFactories : public ::testing::Test {
 protected:
  void SetUp() override {
    // While this is set, creating an invoker by this class name runs the lambda. It captures the
    // fixture, so it must not stay registered once the fixture is gone.
    classes_.set("OpenAILMInvoker", [this](AnyMap settings) {
      // The model name may be absent from the settings; the id then carries no name instead of
      // failing.
      const Value* name = settings.find("model_name");
      auto invoker = lm::make_invoker<RecordingLMInvoker>(schema::ModelId{
          schema::ModelProvider::OPENAI, name ? std::optional(name->as_string()) : std::nullopt, std::nullopt});
      // Keeps a second reference, so a test can check that the component holds this very invoker.
      built_.push_back(invoker);
      return std::static_pointer_cast<lm::BaseLMInvoker>(invoker);
    });
  }
  // Removes the replacement before built_, which its lambda writes to, is destroyed.
  void TearDown() override { classes_.restore(); }

  qorv_test::InvokerClassScope classes_;

  // Returns the text of whatever std::exception was raised, without checking its type; the refusal
  // cases compare that text in full.
  std::string error_of(const std::function<void()>& make) {
    try {
      make();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::vector<std::shared_ptr<RecordingLMInvoker>> built_;
};

TEST_F(LMComponentFactories, FromConfigTemplates) {
  const Value key("sk-test");
  // A given user template joins the class's system template.
  auto answerer = comp::LMComponent::from_config<Answerer>(std::string("openai/gpt-x"), key, std::nullopt,
                                                           {.user_template = "Q: {query}"}, "formal");
  // The last argument of from_config went to Answerer's own constructor.
  EXPECT_EQ(answerer->tone, "formal");
  // A component with a single slot holds one pointer here; std::get throws if the variant holds
  // the named-slot form instead.
  auto invoker = std::get<comp::LMInvokerPtr>(answerer->lm_invoker());
  ASSERT_EQ(invoker, built_.at(0));
  EXPECT_EQ(invoker->prompt().prompt_builder->system_template, "Use {context}.");
  EXPECT_EQ(invoker->prompt().prompt_builder->user_template, "Q: {query}");

  // Neither template: the class's defaults are built in at construction.
  auto defaults = comp::LMComponent::from_config<Answerer>(std::string("openai/gpt-x"), key);
  EXPECT_EQ(std::get<comp::LMInvokerPtr>(defaults->lm_invoker())->prompt().prompt_builder->user_template, "{query}");

  // An empty settings record counts as none.
  auto empty_kwargs = comp::LMComponent::from_config<comp::GenericLMComponent>(
      std::string("openai/gpt-x"), key, std::nullopt, {.prompt_builder_kwargs = lm::operations::PromptBuilderKwargs{}});
  EXPECT_EQ(std::get<comp::LMInvokerPtr>(empty_kwargs->lm_invoker())->prompt().prompt_builder->user_template,
            "{query}");

  // The prompt-builder settings reach the builder.
  lm::operations::PromptBuilderKwargs kwargs;
  // Gives context a fallback value, which is then looked up on the finished builder to show that
  // the settings were passed on.
  kwargs.key_defaults = qorv_zavodizod::prompt_builder::KeyDefaults{{"context", "none"}};
  auto with_kwargs = comp::LMComponent::from_config<Answerer>(std::string("openai/gpt-x"), key, std::nullopt,
                                                              {.system_template = "Ctx {context}",
                                                               .prompt_builder_kwargs = kwargs});
  EXPECT_EQ(std::get<comp::LMInvokerPtr>(with_kwargs->lm_invoker())->prompt().prompt_builder->key_defaults.at("context"),
            "none");
}

TEST_F(LMComponentFactories, FromConfigRefusals) {
  const Value key("sk-test");
  // The rows hold their calls as functions, so nothing runs until the loop below, where a row that
  // fails is reported by name.
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"no templates on a class without defaults",
       [&] { comp::LMComponent::from_config(std::string("openai/gpt-x"), key); },
       "'openai/gpt-x' requires a prompt builder. Provide a prompt builder and retry."},
      {"settings without a template",
       [&] {
         lm::operations::PromptBuilderKwargs kwargs;
         // One option is set so that the record is not empty; an empty one would count as none and
         // the class default would be used.
         kwargs.use_jinja = true;
         // GenericLMComponent has a default user template, yet the settings still need a template
         // given in the same call.
         comp::LMComponent::from_config<comp::GenericLMComponent>(std::string("openai/gpt-x"), key, std::nullopt,
                                                                  {.prompt_builder_kwargs = kwargs});
       },
       "'openai/gpt-x': Either system_template or user_template must be provided when prompt_builder_kwargs is "
       "provided. Pass a prompt builder or remove prompt_builder_kwargs and retry."},
      {"empty system template and no user default",
       [&] { comp::LMComponent::from_config(std::string("openai/gpt-x"), key, std::nullopt, {.system_template = ""}); },
       "At least one of `system_template` or `user_template` must be provided. Provide at least one template and "
       "retry."},
      {"named slots receive their invoker under 'default'",
       [&] {
         // The sole slot is "map", while from_config files its one invoker under 'default', so the
         // name check in construction refuses it.
         struct Multi : comp::LMComponent {
           static const comp::LMComponentSettings& class_settings() {
             static const comp::LMComponentSettings s{
                 .lm_slots = std::make_shared<const comp::SlotEntries<comp::LMComponentSlot>>(
                     comp::SlotEntries<comp::LMComponentSlot>{{"map", {.default_user_template = "{x}"}}})};
             return s;
           }
           // Both parameters lack defaults, as from_config passes the invoker and the fallbacks
           // itself.
           Multi(comp::LMInvokerArg i, comp::FallbackLMsArg f) : LMComponent(class_settings(), std::move(i), std::move(f)) {}
         };
         comp::LMComponent::from_config<Multi>(std::string("openai/gpt-x"), key);
       },
       "LM invoker contains unknown slots: ['default']. Use only valid slot names and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.make), c.error);
  }
}

TEST_F(LMComponentFactories, DeprecatedFactoriesUseTheProcessorCascade) {
  auto primary = recording_invoker("model-0");
  auto fallback_a = std::make_shared<rp::LMRequestProcessor>(builder("", "A {query}"), recording_invoker("model-1"));
  auto fallback_b = std::make_shared<rp::LMRequestProcessor>(builder("", "B {query}"), recording_invoker("model-2"));
  // Capturing starts before the first deprecated call, so the list compared at the end holds all
  // four warnings.
  LogCapture logs;

  auto component = comp::LMComponent::from_lm_components<comp::GenericLMComponent>(
      builder("", "P {query}"), primary, std::vector<rp::LMRequestProcessorPtr>{fallback_a, fallback_b});
  auto held = std::get<comp::LMInvokerPtr>(component->lm_invoker());
  // The component works on a copy. Attaching the prompt to the given invoker would change an
  // object the caller may use elsewhere, and its builder is checked to be still null.
  EXPECT_NE(held, primary);
  EXPECT_EQ(held->prompt().prompt_builder->user_template, "P {query}");
  EXPECT_EQ(primary->prompt().prompt_builder, nullptr);
  auto fallbacks = std::get<std::vector<comp::LMInvokerPtr>>(component->fallback_lms());
  ASSERT_EQ(fallbacks.size(), 2u);
  // The fallback copies share the processors' builder objects, while the processors' invokers keep
  // none of their own.
  EXPECT_EQ(fallbacks[0]->prompt().prompt_builder, fallback_a->prompt_builder);
  EXPECT_EQ(fallbacks[1]->prompt().prompt_builder, fallback_b->prompt_builder);
  EXPECT_EQ(fallback_a->lm_invoker->prompt().prompt_builder, nullptr);

  // Calls reach the processors' invokers with each copy's own prompt.
  primary->script.push_back(scripted(Outcome::invoker_error));
  auto output = qorv_test::run_task([&] { return component->invoke("hi"); });
  EXPECT_EQ(output.text(), "done");
  // The cast is unchecked; it holds because recording_invoker made this object.
  auto& first_fallback = static_cast<RecordingLMInvoker&>(*fallback_a->lm_invoker);
  ASSERT_EQ(first_fallback.calls.size(), 1u);
  // "A {query}" filled with "hi" gives "A hi"; the primary's template would have given "P hi".
  EXPECT_NE(boost::json::serialize(first_fallback.calls[0].messages).find("A hi"), std::string::npos);

  auto plain = comp::LMComponent::from_lm_components<comp::GenericLMComponent>(builder("", "{query}"), primary);
  EXPECT_TRUE(std::get<std::vector<comp::LMInvokerPtr>>(plain->fallback_lms()).empty());

  // Only the given processor's prompt builder and invoker are taken.
  auto cascade = std::make_shared<rp::FallbackLMRequestProcessor>(builder("", "{query}"), primary,
                                                                  std::vector<rp::LMRequestProcessorPtr>{fallback_a});
  auto from_processor = comp::LMComponent::from_lm_request_processor<comp::GenericLMComponent>(cascade);
  // The cascade was built with fallback_a, yet the component ends up with an empty fallback list.
  EXPECT_TRUE(std::get<std::vector<comp::LMInvokerPtr>>(from_processor->fallback_lms()).empty());

  // The contract is still checked, after the warning.
  auto lacking = std::make_shared<rp::LMRequestProcessor>(builder("", "{question}"), recording_invoker("model-9"));
  // GenericLMComponent needs query, and this template offers just question, so construction is
  // refused.
  EXPECT_EQ(error_of([&] { comp::LMComponent::from_lm_request_processor<comp::GenericLMComponent>(lacking); }),
            "'openai/model-9' prompt builder missing prompt vars: ['query']. Add the missing variables to the prompt "
            "builder and retry.");

  // Two calls of each factory give four warnings in call order. The last belongs to the refused
  // call, which shows that the warning comes before the contract check.
  EXPECT_EQ(logs.messages(kDeprecationLogger, LogLevel::warning),
            (std::vector<std::string>{"from_lm_components is deprecated and will be removed in v0.8.",
                                      "from_lm_components is deprecated and will be removed in v0.8.",
                                      "from_lm_request_processor is deprecated and will be removed in v0.8.",
                                      "from_lm_request_processor is deprecated and will be removed in v0.8."}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
