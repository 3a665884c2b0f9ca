// Parent links of spans: the ids a span takes from its parent, what crosses a tracer that records
// nothing, the hex form of ids, and the invoke spans of the embedding and decision invokers.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "dm_invoker/scripted_dm_invoker.hpp"
#include "em_invoker/scripted_em_invoker.hpp"
#include "qorv_core/call_context.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "qorv_zavodizod/tool_selector.hpp"
#include "support/recording_tracing.hpp"
#include "support/run_task.hpp"

namespace QORV_UNITY_ID {

namespace {

namespace otel = qorv_zavodizod::observability::otel;
namespace dm = qorv_zavodizod::dm_invoker;
namespace schema = qorv_zavodizod::schema;
using qorv_core::SpanContext;
using qorv_core::SpanId;
using qorv_core::TraceId;

std::shared_ptr<otel::Tracer> sdk_tracer() { return otel::get_tracer("test", "1"); }

// A context as an application's own tracing would hand it over.
SpanContext callers_context() {
  // from_hex returns an optional that is dereferenced unchecked here, so both literals must stay
  // well formed: 32 hex digits for the trace id, 16 for the span id.
  SpanContext context;
  context.trace_id = *TraceId::from_hex("4bf92f3577b34da6a3ce929d0e0e4736");
  context.span_id = *SpanId::from_hex("00f067aa0ba902b7");
  // The sampled bit is clear, unlike on the roots these tests start, so a child that copies the
  // caller's flags can be told from one that sets its own. State and is_remote are filled for the
  // same use: one is inherited, the other is not.
  context.trace_flags = 0;
  context.trace_state = "vendor=value";
  context.is_remote = true;
  return context;
}

TEST(SpanContextIds, HexFormsRoundTripAndMalformedOnesAreRefused) {
  // Upper-case digits are accepted, but to_hex writes lower case, so the round trip normalises the
  // text. The 32 digits fill 16 bytes in reading order: "4B" lands in bytes[0] and the last pair,
  // "36", in bytes[15].
  const auto trace = TraceId::from_hex("4BF92F3577B34DA6A3CE929D0E0E4736");
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(trace->to_hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(trace->bytes[0], 0x4b);
  EXPECT_EQ(trace->bytes[15], 0x36);

  // The texts with digits have 15 digits, 17 digits, a "z" as the sixteenth character, and a space
  // before 15 digits. The last has the right length, and a parser built on strtoull would skip the
  // space and accept it.
  const std::string_view refused[] = {"", "00f067aa0ba902b", "00f067aa0ba902b70", "00f067aa0ba902bz", " 0f067aa0ba902b7"};
  for (std::string_view text : refused) EXPECT_FALSE(SpanId::from_hex(text).has_value()) << text;

  // Parsing and validity are separate questions: a well-formed text can give an id that is still
  // not valid, so has_value() alone does not prove an id usable.
  EXPECT_FALSE(SpanId::from_hex("0000000000000000")->is_valid());
  EXPECT_FALSE(SpanContext{}.is_valid());
  EXPECT_TRUE(callers_context().is_valid());
}

TEST(SpanParents, RootsStartTracesAndChildrenKeepTheirParentsTrace) {
  qorv_test::RecordingTracing tracing;
  auto root = sdk_tracer()->start_span("root");
  // A parent is handed over as a context, not as a span object, so a child depends only on the ids
  // and flags in it.
  auto child = sdk_tracer()->start_span("child", otel::SpanKind::CLIENT, {}, root->get_span_context());
  auto grandchild = sdk_tracer()->start_span("grandchild", otel::SpanKind::INTERNAL, {}, child->get_span_context());
  // An empty context as parent counts as no parent: this span gets a trace id of its own.
  auto other_root = sdk_tracer()->start_span("other", otel::SpanKind::INTERNAL, {}, SpanContext{});
  // The exporter lists spans in the order they ended, so this loop fixes the indices used below:
  // grandchild 0, child 1, root 2, other 3.
  for (auto* span : {&grandchild, &child, &root, &other_root}) (*span)->end();

  const auto spans = tracing.exporter().get_finished_spans();
  ASSERT_EQ(spans.size(), 4u);
  // std::tie makes a tuple of references, so the four names point into spans without copying and
  // hold only while spans lives.
  const auto& [g, c, r, o] = std::tie(spans[0], spans[1], spans[2], spans[3]);
  EXPECT_TRUE(r.context.is_valid());
  EXPECT_TRUE(r.context.is_sampled());
  EXPECT_FALSE(r.parent.is_valid());
  EXPECT_EQ(r.context, root->get_span_context());

  EXPECT_EQ(c.context.trace_id, r.context.trace_id);
  EXPECT_EQ(c.parent, r.context);
  EXPECT_EQ(g.context.trace_id, r.context.trace_id);
  EXPECT_EQ(g.parent.span_id, c.context.span_id);
  // A set drops duplicates, so a size of 3 means the three ids differ from each other.
  EXPECT_EQ((std::set<std::string>{r.context.span_id.to_hex(), c.context.span_id.to_hex(), g.context.span_id.to_hex()})
                .size(),
            3u);

  EXPECT_FALSE(o.parent.is_valid());
  EXPECT_NE(o.context.trace_id, r.context.trace_id);
}

TEST(SpanParents, ACallersOwnSpanIsTakenAsItIs) {
  qorv_test::RecordingTracing tracing;
  const SpanContext parent = callers_context();
  // The span is ended through the temporary handle, because only ended spans show up in
  // get_finished_spans.
  sdk_tracer()->start_span("chat m", otel::SpanKind::CLIENT, {}, parent)->end();
  const auto spans = tracing.exporter().get_finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  // The recorded parent is the caller's context in full, remote mark included. The span's own
  // context takes over trace id, flags and state, but gets a new span id and is not remote, since
  // it was made here.
  EXPECT_EQ(spans[0].parent, parent);
  EXPECT_EQ(spans[0].context.trace_id, parent.trace_id);
  EXPECT_NE(spans[0].context.span_id, parent.span_id);
  EXPECT_EQ(spans[0].context.trace_flags, parent.trace_flags);
  EXPECT_EQ(spans[0].context.trace_state, "vendor=value");
  EXPECT_FALSE(spans[0].context.is_remote);
}

TEST(SpanParents, WithoutARecordingProviderTheParentsContextGoesOn) {
  // With no provider to record, start_span still has to return a usable span. It carries the
  // parent's context unchanged, span id included, so the caller's ids can still be passed further
  // on.
  otel::set_tracer_provider(nullptr);
  const SpanContext parent = callers_context();
  auto child = sdk_tracer()->start_span("chat m", otel::SpanKind::CLIENT, {}, parent);
  EXPECT_FALSE(child->is_recording());
  EXPECT_EQ(child->get_span_context(), parent);
  // Without a parent there is nothing to hand on, so the context is not valid and no ids are made
  // up.
  EXPECT_FALSE(sdk_tracer()->start_span("root")->get_span_context().is_valid());
}

// A tracer written against the interface without parents still serves: its spans are roots.
TEST(SpanParents, ATracerThatKnowsNoParentsStartsRoots) {
  // Only the start_span without a parent is overridden. The overload with a parent comes from the
  // base class, which forwards here and drops the context.
  class RootsOnly final : public otel::Tracer {
   public:
    std::shared_ptr<otel::Span> start_span(std::string, otel::SpanKind, otel::Attributes) override {
      ++started;
      return otel::non_recording_span();
    }
    const otel::InstrumentationScope& instrumentation_scope() const override { return scope_; }
    int started = 0;

   private:
    otel::InstrumentationScope scope_;
  };
  RootsOnly tracer;
  // The call has to go through the base type: the override hides the inherited four-argument
  // overload, so tracer.start_span with a parent would not compile.
  otel::Tracer& base = tracer;
  EXPECT_FALSE(base.start_span("x", otel::SpanKind::CLIENT, {}, callers_context())->get_span_context().is_valid());
  EXPECT_EQ(tracer.started, 1);
}

TEST(InvokeSpanParents, EmbeddingDecisionAndToolSelectionSpansAreChildrenOfTheCallersSpan) {
  qorv_test::RecordingTracing tracing;
  const SpanContext parent = callers_context();

  qorv_test::ScriptedEMInvoker embedder;
  // The lambda captures by reference, which works because run_task finishes the coroutine before
  // it returns.
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    // invoke takes either a single text or a list of contents; both forms must pass the parent on.
    co_await embedder.invoke(std::string("a"), std::nullopt, std::nullopt, parent);
    co_await embedder.invoke(std::vector<qorv_test::em::EMContent>{std::string("b")}, std::nullopt, std::nullopt,
                             parent);
  });

  auto decider = dm::make_dm_invoker<qorv_test::ScriptedDMInvoker>(
      qorv_test::scripted_dm_class_info(), schema::ModelId{schema::ModelProvider::OPENAI, "m", std::nullopt});
  // One scripted answer for each decision below: the direct invoke takes the first, the selector's
  // own call the second.
  decider->script.push_back({.response = qorv_test::noul_answers({0.9})});
  decider->script.push_back({.response = qorv_test::noul_answers({0.9})});
  qorv_zavodizod::tool_selector::DMToolSelector selector(decider);
  qorv_core::Tool tool;
  tool.name = "search";
  const std::size_t selected = qorv_test::run_task([&]() -> qorv_core::Task<std::size_t> {
    co_await decider->invoke(std::string("state"), {{"tool_relevance_0", schema::DMQuestion::noul("Needed?")}},
                             std::nullopt, std::nullopt, parent);
    std::vector<schema::Message> request{schema::Message::user(schema::MessageContent{std::string("Find it.")})};
    // The selector gets the parent inside a CallContext and must hand it to the decider itself;
    // the decider's second span shows whether it did.
    auto tools = co_await selector.select_in_context(std::move(request), {tool}, std::nullopt,
                                                     qorv_core::CallContext{.capture = {}, .span = parent});
    co_return tools.size();
  });
  EXPECT_EQ(selected, 1u);

  const auto spans = tracing.exporter().get_finished_spans();
  // Two embedding and two decision spans, in call order. The selector adds no span of its own,
  // which would make this five.
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].name, "embeddings scripted-model");
  EXPECT_EQ(spans[2].name, "decisions m");
  EXPECT_EQ(spans[3].name, "decisions m");
  for (const auto& span : spans) {
    EXPECT_EQ(span.parent, parent) << span.name;
    EXPECT_EQ(span.context.trace_id, parent.trace_id) << span.name;
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
