/*
 * Checks the attribute keys of spans, the shared tracer with its version lookup, and the time to
 * the first chunk of a streamed reply. The lookup tests put a TracerReset in place first, then
 * call get_tracer to see what is kept after a success, an empty result or an exception. The span
 * tests start spans, end them through RecordingTracing and read the recorded data back. The timing
 * tests drive LMStreamTraceState with a clock moved by hand, so the expected seconds are exact.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "observability/tracer_reset.hpp"
#include "qorv_zavodizod/observability.hpp"
#include "qorv_zavodizod/observability/lm_stream_trace.hpp"
#include "support/recording_tracing.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_zavodizod::observability::get_tracer;
using qorv_zavodizod::observability::LMStreamTraceState;
using qorv_zavodizod::observability::tracing::SpanAttribute;
namespace tracing = qorv_zavodizod::observability::tracing;
namespace otel = qorv_zavodizod::observability::otel;

TEST(SpanAttributeNames, MatchTheConventionNames) {
  // The expected keys are written out as literals, so changing a constant fails here. A new
  // constant is covered only once it has a row in this table.
  const std::pair<std::string_view, std::string_view> names[] = {
      {SpanAttribute::COMPONENT_NAME, "qorv.component.name"},
      {SpanAttribute::ERROR_TYPE, "error.type"},
      {SpanAttribute::INPUT_MESSAGES, "gen_ai.input.messages"},
      {SpanAttribute::OPERATION_NAME, "gen_ai.operation.name"},
      {SpanAttribute::OUTPUT_MESSAGES, "gen_ai.output.messages"},
      {SpanAttribute::PROVIDER_NAME, "gen_ai.provider.name"},
      {SpanAttribute::REQUEST_MODEL, "gen_ai.request.model"},
      {SpanAttribute::REQUEST_STREAM, "gen_ai.request.stream"},
      {SpanAttribute::RESPONSE_IS_BYOK, "qorv.response.is_byok"},
      {SpanAttribute::RESPONSE_PROVIDER_NAME, "qorv.response.provider.name"},
      {SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK, "gen_ai.response.time_to_first_chunk"},
      {SpanAttribute::SYSTEM_INSTRUCTIONS, "gen_ai.system_instructions"},
      {SpanAttribute::TOOL_DEFINITIONS, "gen_ai.tool.definitions"},
      {SpanAttribute::USAGE_CACHE_READ_INPUT_TOKENS, "gen_ai.usage.cache_read.input_tokens"},
      {SpanAttribute::USAGE_CACHE_WRITE_INPUT_TOKENS, "gen_ai.usage.cache_write.input_tokens"},
      {SpanAttribute::USAGE_INPUT_TOKENS, "gen_ai.usage.input_tokens"},
      {SpanAttribute::USAGE_OUTPUT_TOKENS, "gen_ai.usage.output_tokens"},
      {SpanAttribute::USAGE_REASONING_OUTPUT_TOKENS, "gen_ai.usage.reasoning.output_tokens"},
      {SpanAttribute::USAGE_STATUS, "qorv.usage.status"},
      {SpanAttribute::USAGE_INVALID_REASON, "qorv.usage.invalid_reason"},
  };
  for (const auto& [actual, expected] : names) EXPECT_EQ(actual, expected);
}

TEST(GetTracer, OneTracerNamedWithTheBuildVersion) {
  // A null lookup means no replacement: the version then comes from the build, as the comparison
  // with installed_version shows.
  tracing::testing::TracerReset reset(nullptr);
  auto first = get_tracer();
  // This compares pointers, so both calls must return the same object and not just equal tracers.
  EXPECT_EQ(first, get_tracer());
  EXPECT_EQ(first->instrumentation_scope().name, "qorv-inference");
  ASSERT_TRUE(tracing::installed_version().has_value());
  EXPECT_EQ(first->instrumentation_scope().version, *tracing::installed_version());
}

TEST(GetTracer, NoInstalledVersionGivesZeroVersion) {
  // A lookup that succeeds but finds nothing still gives a tracer, with version "0.0.0"; one that
  // throws, as in the next test, gives none.
  tracing::testing::TracerReset reset([] { return std::optional<std::string>(); });
  EXPECT_EQ(get_tracer()->instrumentation_scope().version, "0.0.0");
}

TEST(GetTracer, FailedLookupLeavesNoTracerAndTheNextCallRetries) {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{true};
  // The lambda refers to calls and fail. They are declared before reset, so they are destroyed
  // after it and outlive the installed lookup.
  tracing::testing::TracerReset reset([&]() -> std::optional<std::string> {
    ++calls;
    if (fail) throw std::runtime_error("metadata unreadable");
    return "9.9.9";
  });
  EXPECT_THROW(get_tracer(), std::runtime_error);
  fail = false;
  EXPECT_EQ(get_tracer()->instrumentation_scope().version, "9.9.9");
  get_tracer();
  // The first call throws (1), the second looks up again and succeeds (2), and the third gets the
  // kept tracer without a lookup.
  EXPECT_EQ(calls, 2);
}

TEST(GetTracer, ConcurrentFirstCallsShareOneTracerAndOneLookup) {
  std::atomic<int> calls{0};
  tracing::testing::TracerReset reset([&]() -> std::optional<std::string> {
    ++calls;
    // The pause keeps the first lookup running while the other threads arrive. Without it the
    // first thread could be done before the rest start, and the race would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return "1.2.3";
  });
  std::vector<std::shared_ptr<otel::Tracer>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so seen needs no lock; the joins below come before the
  // slots are read. The index is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = get_tracer(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  for (const auto& t : seen) EXPECT_EQ(t, seen.front());
}

TEST(GetTracer, SpansReachAProviderInstalledAfterTheTracerWasTaken) {
  auto tracer = get_tracer();
  // Needs a state in which no recording provider is installed, so an earlier test must not leave
  // one behind.
  EXPECT_FALSE(tracer->start_span("chat before")->is_recording());
  qorv_test::RecordingTracing recording;
  // The same tracer object now starts recording spans, so the provider is consulted when a span
  // starts, not when the tracer is made.
  auto span = tracer->start_span("chat gpt", otel::SpanKind::CLIENT, {{"gen_ai.operation.name", "chat"}});
  span->set_attribute(SpanAttribute::ERROR_TYPE, "ZavodizodValueError");
  span->record_exception(std::make_exception_ptr(std::runtime_error("boom")));
  span->set_status({otel::StatusCode::ERROR, "boom"});
  const auto data = recording.finish(span);
  EXPECT_EQ(data.name, "chat gpt");
  EXPECT_EQ(data.kind, otel::SpanKind::CLIENT);
  EXPECT_EQ(data.scope.name, "qorv-inference");
  EXPECT_EQ(qorv_test::text_attr(data, "gen_ai.operation.name"), "chat");
  EXPECT_EQ(qorv_test::text_attr(data, "error.type"), "ZavodizodValueError");
  ASSERT_EQ(data.events.size(), 1u);
  EXPECT_EQ(data.events[0].name, "exception");
  EXPECT_EQ(data.status.code, otel::StatusCode::ERROR);
  // An ended span takes nothing more.
  span->set_attribute("late", true);
  // A second end() must not export the span again: the count stays at 1.
  span->end();
  EXPECT_EQ(recording.exporter().get_finished_spans().size(), 1u);
}

// --- Stream trace state ---------------------------------------------------------------------------

struct FakeClock {
  // Counted in seconds; tests move it directly between calls.
  double now = 1000.0;
  LMStreamTraceState::Clock fn() {
    // The function keeps a pointer to this object, so later changes of now are seen, and the clock
    // must outlive the state that uses it and stay where it is.
    return [this] { return now; };
  }
};

// An absent attribute gives nullopt, which keeps "nothing written" apart from a measured 0.0. A
// value of another type makes std::get throw and so fails the test.
std::optional<double> ttfc(const otel::SpanData& data) {
  const auto* v = data.attribute(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK);
  if (v == nullptr) return std::nullopt;
  return std::get<double>(*v);
}

TEST(LMStreamTraceState, RetriedAttemptIsMeasuredFromItsOwnStart) {
  qorv_test::RecordingTracing recording;
  FakeClock clock;
  auto span = recording.span();
  LMStreamTraceState state(span, clock.fn());
  state.record_first_chunk();  // no attempt started: nothing
  state.start_request();
  clock.now += 3.0;  // attempt one fails before any chunk
  // A new start replaces the old one. The attempts start at 1000 and 1003 and the chunk comes at
  // 1004, so the result is 1.0 and not 4.0.
  state.start_request();
  clock.now += 1.0;
  state.record_first_chunk();
  clock.now += 5.0;
  // Only the first chunk counts: this one, at 1009, would give 6.0.
  state.record_first_chunk();
  // Even a further request does not overwrite the value; its chunk comes at once and would give
  // 0.0.
  state.start_request();
  state.record_first_chunk();
  EXPECT_EQ(ttfc(recording.finish(span)), 1.0);
}

TEST(LMStreamTraceState, ClockSetBackGivesZeroAndNoChunkWritesNothing) {
  qorv_test::RecordingTracing recording;
  FakeClock clock;
  auto span = recording.span();
  LMStreamTraceState state(span, clock.fn());
  state.start_request();
  // The chunk is stamped 990 after a start at 1000. The difference of -10 is raised to 0.0, so no
  // negative duration is recorded.
  clock.now -= 10.0;
  state.record_first_chunk();
  EXPECT_EQ(ttfc(recording.finish(span)), 0.0);

  auto idle = recording.span();
  LMStreamTraceState never(idle, clock.fn());
  // A request without a chunk leaves the attribute out instead of writing zero.
  never.start_request();
  EXPECT_EQ(ttfc(recording.finish(idle)), std::nullopt);
}

}  // namespace

}  // namespace QORV_UNITY_ID
