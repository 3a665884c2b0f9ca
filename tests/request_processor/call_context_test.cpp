// The caller's context through the cascades: every candidate a fallback processor or an LM
// component tries runs in the caller's capture scope and under the caller's span.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_core/call_context.hpp"
#include "qorv_zavodizod/component.hpp"
#include "qorv_zavodizod/observability.hpp"
#include "qorv_zavodizod/request_processor.hpp"
#include "request_processor/recording_invoker.hpp"
#include "support/recording_tracing.hpp"
#include "support/run_task.hpp"

namespace QORV_UNITY_ID {

namespace {

using qorv_test::Outcome;
using qorv_test::recording_invoker;
using qorv_test::scripted;
namespace comp = qorv_zavodizod::component;
namespace otel = qorv_zavodizod::observability::otel;
namespace rp = qorv_zavodizod::request_processor;

// Sets only the user template, so every prompt in these tests comes from that one string.
rp::PromptBuilderPtr builder(std::string user) {
  qorv_zavodizod::prompt_builder::PromptBuilder::Options options;
  options.user_template = std::move(user);
  return std::make_shared<const qorv_zavodizod::prompt_builder::PromptBuilder>(std::move(options));
}

// Both tests share one script: the first candidate fails with an invoker error and the second
// answers, so a passing run has gone through both candidates.
class CascadeContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The request span is held in root_ and no test ends it, which is why the exporter is later
    // expected to list exactly two finished spans, one per model call.
    root_ = otel::get_tracer("app", "1")->start_span("request");
    context_.span = root_->get_span_context();
    // Output text is switched on here so that the span of the answering call has something to
    // show; without it the last check of the helper could not tell a lost capture scope from a
    // kept one.
    context_.capture =
        qorv_core::capture_content({}, {{"lm_trace_content", boost::json::object{{"output_text", true}}}});
    primary_->script.push_back(scripted(Outcome::invoker_error));
    fallback_->script.push_back(scripted(Outcome::ok, "from the fallback"));
  }

  // Both candidates were called in the caller's context, and both model-call spans hang under the
  // caller's span; the answering one recorded its output, as the caller's capture asks.
  void expect_both_in_context() {
    for (const auto& invoker : {primary_, fallback_}) {
      ASSERT_EQ(invoker->invocations.size(), 1u);
      const qorv_core::CallContext& seen = invoker->invocations[0].context;
      EXPECT_EQ(seen.span, context_.span);
      EXPECT_TRUE(qorv_zavodizod::observability::get_lm_trace_content_config(seen.capture)->output_text);
    }
    // Finished spans come in the order the calls ended: index 0 is the failed first candidate,
    // which has no output to record, and index 1 is the one that answered.
    const auto spans = tracing_.exporter().get_finished_spans();
    ASSERT_EQ(spans.size(), 2u);
    for (const auto& span : spans) EXPECT_EQ(span.parent, context_.span) << span.name;
    EXPECT_EQ(spans[0].attribute("gen_ai.output.messages"), nullptr);
    EXPECT_NE(spans[1].attribute("gen_ai.output.messages"), nullptr);
  }

  // Declared first, so it is constructed before the span and the invokers and destroyed after
  // them.
  qorv_test::RecordingTracing tracing_;
  std::shared_ptr<otel::Span> root_;
  qorv_core::CallContext context_;
  std::shared_ptr<qorv_test::RecordingLMInvoker> primary_ = recording_invoker("model-0");
  std::shared_ptr<qorv_test::RecordingLMInvoker> fallback_ = recording_invoker("model-1");
};

TEST_F(CascadeContextTest, FallbackProcessorRunsEveryCandidateInTheCallersContext) {
  rp::FallbackLMRequestProcessor cascade(builder("{q}"), primary_,
                                         {std::make_shared<rp::LMRequestProcessor>(builder("{q}"), fallback_)});
  const auto output = qorv_test::run_task(
      [&] { return cascade.process({.prompt_values = {{"q", "hi"}}, .context = context_}); });
  EXPECT_EQ(output.text(), "from the fallback");
  expect_both_in_context();
}

TEST_F(CascadeContextTest, ComponentRunsEveryInvokerOfTheSlotInTheCallersContext) {
  // The component takes the bare invokers, without a processor around the second one, and must
  // still hand the same context to each.
  comp::GenericLMComponent component(primary_, std::vector<comp::LMInvokerPtr>{fallback_});
  const auto output =
      qorv_test::run_task([&] { return component.invoke("hi", {.context = context_}); });
  EXPECT_EQ(output.text(), "from the fallback");
  expect_both_in_context();
}

}  // namespace

}  // namespace QORV_UNITY_ID
