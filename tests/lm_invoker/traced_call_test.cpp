/*
 * Runs a scripted model invoker through its public calls and checks the spans, retries, timeouts
 * and cancellation that surround each model call. A test usually queues replies on the invoker's
 * script, runs the call to completion and then reads the finished spans, so queueing has to come
 * before the call. Spans reach the assertions through the recording fixture, in the order the
 * calls finished. The one test that needs tracing switched off stays outside that fixture and
 * reads captured log messages instead.
 */
#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lm_invoker/scripted_lm_invoker.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "qorv_zavodizod/observability/tracing.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "support/recording_tracing.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_core::Task;
using qorv_test::ScriptedCall;
using qorv_test::ScriptedLMInvoker;
using qorv_test::scripted_class_info;
using qorv_test::scripted_model_id;
using qorv_test::text_output;
namespace exc = qorv_zavodizod::exceptions;
namespace lm = qorv_zavodizod::lm_invoker;
namespace otel = qorv_zavodizod::observability::otel;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using schema::LMOutput;

// Builds the raw HTTP 429 error, not the translated one, so that a test can see the translation to
// ProviderRateLimitError happen. An exception_ptr can be queued in a script or rethrown directly,
// and both are done below.
std::exception_ptr rate_limited() {
  return std::make_exception_ptr(qorv_core::net::HttpStatusError(429, "Too Many Requests", {}, "{}"));
}

// One script entry serves one attempt, so a test that must run out of retries queues one failure
// per attempt.
ScriptedCall failing(std::exception_ptr error) {
  ScriptedCall call;
  call.error = std::move(error);
  return call;
}

ScriptedCall slow(std::chrono::milliseconds delay) {
  ScriptedCall call;
  call.output = text_output("late");
  call.delay = delay;
  return call;
}

// max_retries counts attempts after the first, so 1 allows two model calls. Equal base and maximum
// delays without jitter keep the pause between attempts short and fixed. The timeout is in
// seconds, and the default of 5.0 leaves room for tests that are not about timeouts.
qorv_core::RetryConfig quick_retries(int max_retries, double timeout = 5.0) {
  qorv_core::RetryConfig config;
  config.max_retries = max_retries;
  config.base_delay = 0.001;
  config.max_delay = 0.001;
  config.jitter = false;
  config.timeout = timeout;
  return config;
}

// Input and arguments are moved into the task, so the lambda is good for a single run.
LMOutput invoke(const std::shared_ptr<ScriptedLMInvoker>& invoker, schema::LMInput input, lm::InvokeArgs args = {}) {
  return qorv_test::run_task([&]() { return invoker->invoke(std::move(input), std::move(args)); });
}

// Turns a missing key or an unexpected type into a marker text, so a comparison fails with a
// readable value instead of a crash. Numbers come back as "<other>", which is why numeric
// attributes are read with std::get in the tests.
std::string text_attribute(const otel::SpanData& span, std::string_view key) {
  const auto* value = span.attribute(key);
  if (value == nullptr) return "<absent>";
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  if (const auto* flag = std::get_if<bool>(value)) return *flag ? "true" : "false";
  return "<other>";
}

// GoogleTest builds a new fixture object for each test, so tracing_ lives exactly as long as one
// test.
class TracedCallTest : public ::testing::Test {
 protected:
  // Returns a snapshot by value: spans finished later do not appear in it, so call it after the
  // last invocation of interest.
  std::vector<otel::SpanData> spans() const { return tracing_.exporter().get_finished_spans(); }

  qorv_test::RecordingTracing tracing_;
};

// ---------------------------------------------------------------------------------------------
// Span of a model call

TEST_F(TracedCallTest, SpanNameKindAndAttributes) {
  auto invoker = lm::make_invoker<ScriptedLMInvoker>(scripted_model_id());
  LMOutput answer = text_output("ok");
  answer.token_usage = schema::TokenUsage(12, 4);
  invoker->script.push_back(ScriptedCall{.output = answer});
  // Two of these keys collide with ones the invoker sets itself. The invoker's values are expected
  // to win, "chat" over "mine" and false over true, while the unrelated "team" passes through.
  utils::AnyMap attributes{{"team", "core"}, {"gen_ai.operation.name", "mine"}, {"gen_ai.request.stream", true}};
  const utils::AnyMap original = attributes;
  invoke(invoker, "Hi", {.trace_attributes = attributes});

  EXPECT_EQ(attributes, original);
  const auto finished = spans();
  ASSERT_EQ(finished.size(), 1u);
  const auto& span = finished[0];
  EXPECT_EQ(span.name, "chat scripted-model");
  EXPECT_EQ(span.kind, otel::SpanKind::CLIENT);
  EXPECT_EQ(span.scope.name, "qorv-inference");
  EXPECT_EQ(text_attribute(span, "team"), "core");
  EXPECT_EQ(text_attribute(span, "gen_ai.operation.name"), "chat");
  EXPECT_EQ(text_attribute(span, "gen_ai.provider.name"), "openai");
  EXPECT_EQ(text_attribute(span, "gen_ai.request.stream"), "false");
  EXPECT_EQ(text_attribute(span, "gen_ai.request.model"), "scripted-model");
  // No event emitter was passed, so there is no first chunk to time.
  EXPECT_EQ(span.attribute("gen_ai.response.time_to_first_chunk"), nullptr);
  EXPECT_EQ(span.attribute("error.type"), nullptr);
  // The assertion must stop the test on a null pointer, because the next line dereferences it.
  // std::get also pins the type: anything but a 64-bit integer would throw.
  ASSERT_NE(span.attribute("gen_ai.usage.input_tokens"), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(*span.attribute("gen_ai.usage.input_tokens")), 12);
}

TEST_F(TracedCallTest, NamelessModelAndMappedProviderName) {
  // Without a model name the span is called just "chat" and has no model attribute of its own.
  auto invoker = lm::make_invoker<ScriptedLMInvoker>(
      schema::ModelId{schema::ModelProvider::AZURE_OPENAI, std::nullopt, "https://example.invalid"});
  invoke(invoker, "Hi");
  // The invoker has no name to write here, so the caller's value for the same key stays.
  invoke(invoker, "Hi", {.trace_attributes = utils::AnyMap{{"gen_ai.request.model", "caller-model"}}});
  const auto finished = spans();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].name, "chat");
  EXPECT_EQ(text_attribute(finished[0], "gen_ai.provider.name"), "azure.ai.openai");
  EXPECT_EQ(finished[0].attribute("gen_ai.request.model"), nullptr);
  EXPECT_EQ(text_attribute(finished[1], "gen_ai.request.model"), "caller-model");
}

TEST_F(TracedCallTest, TraceConfigScopesContentCaptureToOneInvocation) {
  auto invoker = lm::make_invoker<ScriptedLMInvoker>(scripted_model_id());
  lm::TraceConfig capture{{"lm_trace_content", boost::json::object{{"input_text", true}, {"output_text", true}}}};
  invoke(invoker, "Hello there", {.trace_config = capture});
  // The same invoker without the setting: if capture stuck to the invoker, the second span would
  // carry messages too.
  invoke(invoker, "Hello again");
  const auto finished = spans();
  ASSERT_EQ(finished.size(), 2u);
  ASSERT_NE(finished[0].attribute("gen_ai.input.messages"), nullptr);
  EXPECT_NE(std::get<std::string>(*finished[0].attribute("gen_ai.input.messages")).find("Hello there"),
            std::string::npos);
  EXPECT_NE(finished[0].attribute("gen_ai.output.messages"), nullptr);
  EXPECT_EQ(finished[1].attribute("gen_ai.input.messages"), nullptr);
  // An unknown domain name is rejected rather than ignored. The spans were read earlier, so this
  // call cannot disturb their count.
  EXPECT_THROW(invoke(invoker, "Hi", {.trace_config = lm::TraceConfig{{"no_such_domain", std::monostate{}}}}),
               std::exception);
}

// With no tracing provider installed, content that capture leaves out is still logged: a tool
// definition or an output part larger than the attribute limit, each under its own warning.
TEST(UntracedCall, LeftOutToolDefinitionsAndOutputPartsAreLogged) {
  // An enabled tracer would send the call down another path, so the test stops here instead of
  // giving a misleading result.
  ASSERT_FALSE(qorv_zavodizod::observability::tracing::get_tracer()->enabled());
  // With the 300-byte limit set below, the bare name fits, while the 400-character description
  // alone exceeds it. Only 'lookup' should therefore be reported.
  qorv_core::Tool small;
  small.name = "t";
  qorv_core::Tool large;
  large.name = "lookup";
  large.description = std::string(400, 'd');
  auto invoker = lm::make_invoker<ScriptedLMInvoker>(
      scripted_model_id(), lm::LMInvokerOptions{.tools = std::vector<schema::LMTool>{small, large}});
  LMOutput answer = text_output("ok");
  answer.add_text(std::string(400, 'x'));
  invoker->script.push_back(ScriptedCall{.output = answer});
  lm::TraceConfig capture{{"lm_trace_content", boost::json::object{{"tool_definitions", true},
                                                                   {"output_text", true},
                                                                   {"max_attribute_bytes", 300}}}};
  // Capture starts after the invoker is built, so only messages logged from the call onwards are
  // counted.
  qorv_core::testing::LogCapture logs;
  invoke(invoker, "Hi", {.trace_config = capture});

  const std::vector<std::string> warnings = logs.messages({}, qorv_core::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  // rfind with position 0 matches only at the start, so this is a prefix test. The tool definition
  // is expected before the output part.
  EXPECT_EQ(warnings[0].rfind("Skipping tool definition 'lookup': ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("Skipping output part 'text': ", 0), 0u) << warnings[1];
  // Without capture nothing is formatted, so nothing is logged.
  logs.clear();
  // The same oversized answer is queued again, so silence can only come from the absent capture
  // setting and not from smaller content.
  invoker->script.push_back(ScriptedCall{.output = answer});
  invoke(invoker, "Hi");
  EXPECT_EQ(logs.messages({}, qorv_core::LogLevel::warning), std::vector<std::string>{});
}

TEST_F(TracedCallTest, OneSpanPerModelCallOfTheToolLoop) {
  qorv_core::Tool tool;
  tool.name = "t";
  tool.func = [](const boost::json::object&) -> Task<boost::json::value> { co_return "r"; };
  auto invoker = lm::make_invoker<ScriptedLMInvoker>(scripted_model_id(),
                                                     lm::LMInvokerOptions{.tools = std::vector<schema::LMTool>{tool}});
  LMOutput asks;
  // The first reply asks for the tool and the second model call ends the loop. That makes two
  // spans, below the limit of 4 calls, and shows that running the tool adds no span.
  asks.add_tool_call(schema::ToolCall{"a", "t", {}, std::nullopt});
  invoker->script.push_back(ScriptedCall{.output = asks});
  invoke(invoker, "Hi", {.max_calls = 4});
  EXPECT_EQ(spans().size(), 2u);
}

TEST_F(TracedCallTest, StreamingCallRecordsTimeToFirstChunk) {
  // The handler holds the counter through a shared pointer, so copies of the handler still add to
  // the same number.
  auto events = std::make_shared<int>(0);
  auto emitter = std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
      [events](const qorv_core::Event&) -> Task<void> {
        ++*events;
        co_return;
      }});
  auto invoker = lm::make_invoker<ScriptedLMInvoker>(scripted_model_id());
  ScriptedCall streamed{.output = text_output("Hi")};
  streamed.events = {schema::ResponseEvent::start("r"), schema::ResponseEvent::content("r", "Hi"),
                     schema::ResponseEvent::end("r")};
  invoker->script.push_back(streamed);
  // This reply has output but no events, so it separates having an emitter from actually receiving
  // a chunk.
  invoker->script.push_back(ScriptedCall{.output = text_output("quiet")});
  invoke(invoker, "Hi", {.event_emitter = emitter});
  invoke(invoker, "Hi", {.event_emitter = emitter});

  // All three events (start, content, end) come from the first call.
  EXPECT_EQ(*events, 3);
  const auto finished = spans();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(text_attribute(finished[0], "gen_ai.request.stream"), "true");
  ASSERT_NE(finished[0].attribute("gen_ai.response.time_to_first_chunk"), nullptr);
  // The elapsed time depends on the machine, so only its type and sign are checked.
  EXPECT_GE(std::get<double>(*finished[0].attribute("gen_ai.response.time_to_first_chunk")), 0.0);
  EXPECT_EQ(finished[1].attribute("gen_ai.response.time_to_first_chunk"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Retry, translation and the per-attempt timeout

TEST_F(TracedCallTest, ProviderErrorsAreTranslatedBeforeTheRetryDecision) {
  auto config = quick_retries(1);
  std::vector<std::string> seen;
  // The predicate doubles as a probe: it notes the class name of the error the retry decision
  // sees, then always asks for a retry. An error outside BaseError would be retried without being
  // noted, and the comparison of seen would fail. The vector is captured by reference and must
  // outlive the invoker.
  config.retry_on_exceptions.push_back([&seen](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const qorv_core::BaseError& e) {
      seen.push_back(e.class_name());
    } catch (...) {
    }
    return true;
  });
  auto invoker =
      lm::make_invoker<ScriptedLMInvoker>(scripted_model_id(), lm::LMInvokerOptions{.retry_config = config});
  invoker->script.push_back(failing(rate_limited()));
  invoker->script.push_back(ScriptedCall{.output = text_output("second")});

  EXPECT_EQ(invoke(invoker, "Hi").text(), "second");
  EXPECT_EQ(seen, std::vector<std::string>{"ProviderRateLimitError"});
  EXPECT_EQ(invoker->calls.size(), 2u);
  const auto finished = spans();
  // One span covers both attempts, and a failure that a retry recovers from leaves no error on it.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].attribute("error.type"), nullptr);
}

TEST_F(TracedCallTest, FinalErrorIsCodedAndNamedOnTheSpan) {
  auto invoker = lm::make_invoker<ScriptedLMInvoker>(scripted_model_id(),
                                                     lm::LMInvokerOptions{.retry_config = quick_retries(1)});
  // Two failures use up the first attempt and its single retry. No predicate is set here, so the
  // rate limit is retried by the default rules.
  invoker->script.push_back(failing(rate_limited()));
  invoker->script.push_back(failing(rate_limited()));
  EXPECT_THROW(invoke(invoker, "Hi"), exc::ProviderRateLimitError);
  EXPECT_EQ(invoker->calls.size(), 2u);
  const auto finished = spans();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(text_attribute(finished[0], "error.type"), "ProviderRateLimitError");
  EXPECT_EQ(finished[0].status.code, otel::StatusCode::ERROR);
  EXPECT_EQ(finished[0].attribute("gen_ai.usage.input_tokens"), nullptr);
}

TEST_F(TracedCallTest, PerAttemptTimeoutBoundsEachAttempt) {
  {
    // The timeout applies to each attempt, and the predicate accepts every error so that the
    // timed-out attempt is retried.
    auto config = quick_retries(1, 0.05);
    config.retry_on_exceptions.push_back([](const std::exception_ptr&) { return true; });
    auto invoker =
        lm::make_invoker<ScriptedLMInvoker>(scripted_model_id(), lm::LMInvokerOptions{.retry_config = config});
    // The first attempt is cut off after 0.05 s of its 10 s, and the second starts with a fresh
    // allowance. The 5 s bound below is generous for a slow machine yet well short of the full
    // delay.
    invoker->script.push_back(slow(std::chrono::seconds(10)));
    invoker->script.push_back(ScriptedCall{.output = text_output("in time")});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke(invoker, "Hi").text(), "in time");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(invoker->calls.size(), 2u);
    // Zero active calls shows that the abandoned attempt was really ended and not left running
    // behind the retry.
    EXPECT_EQ(invoker->active, 0);
  }
  {
    // The retry configuration may also be a JSON object. This one holds only a timeout, and the
    // timeout error reaches the caller.
    auto invoker = lm::make_invoker<ScriptedLMInvoker>(
        scripted_model_id(), lm::LMInvokerOptions{.retry_config = lm::JsonObject{{"timeout", 0.05}}});
    invoker->script.push_back(slow(std::chrono::seconds(10)));
    EXPECT_THROW(invoke(invoker, "Hi"), qorv_core::TimeoutError);
    EXPECT_EQ(invoker->active, 0);
  }
  const auto finished = spans();
  // Both blocks record into the same fixture, one span each, so index 1 is the call that failed.
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(text_attribute(finished[1], "error.type"), "TimeoutError");
}

TEST_F(TracedCallTest, ContextWindowAndTokenCountGoThroughRetry) {
  // Overrides the protected hooks behind get_context_window and count_input_tokens, to count runs
  // and keep the arguments that the public methods hand down.
  class Counting : public ScriptedLMInvoker {
   public:
    using ScriptedLMInvoker::ScriptedLMInvoker;
    int window_calls = 0;
    std::optional<lm::JsonObject> counted_config;
    std::size_t counted_messages = 0;

   protected:
    Task<schema::ContextWindow> _get_context_window() override {
      // Only the first run fails, so a correct retry brings the counter to 2.
      if (++window_calls == 1) std::rethrow_exception(rate_limited());
      co_return schema::ContextWindow(1000, 100);
    }
    Task<std::int64_t> _count_input_tokens(lm::WireMessages messages, lm::JsonObject config) override {
      counted_messages = messages.size();
      counted_config = config;
      co_return 7;
    }
  };
  auto config = quick_retries(1);
  config.retry_on_exceptions.push_back([](const std::exception_ptr&) { return true; });
  auto invoker = lm::make_invoker<Counting>(
      scripted_model_id(),
      lm::LMInvokerOptions{.default_hyperparameters = lm::JsonObject{{"temperature", 0.3}}, .retry_config = config});
  // The builtin entry is set before clear_tools and is still expected in the counted
  // configuration. The default temperature is not expected there.
  invoker->builtin_config = lm::JsonObject{{"tools", "builtin"}};
  invoker->clear_tools();

  const auto window = qorv_test::run_task([&]() { return invoker->get_context_window(); });
  EXPECT_EQ(window.max_input_tokens, 1000);
  EXPECT_EQ(invoker->window_calls, 2);
  // A second request runs the hook again, taking the counter from 2 to 3: the window is not
  // cached.
  qorv_test::run_task([&]() { return invoker->get_context_window(); });
  EXPECT_EQ(invoker->window_calls, 3);

  EXPECT_EQ(qorv_test::run_task([&]() { return invoker->count_input_tokens(std::string("Hello")); }), 7);
  EXPECT_EQ(invoker->counted_messages, 1u);
  EXPECT_EQ(invoker->counted_config, (lm::JsonObject{{"tools", "builtin"}}));
  // Neither operation is a model call, so neither leaves a span even though tracing is on.
  EXPECT_TRUE(spans().empty());
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(TracedCallTest, CancellationMidStreamLeavesNoTaskRunning) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  auto received = std::make_shared<std::vector<std::string>>();
  auto emitter = std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
      [received, &io, &cancel](const qorv_core::Event& e) -> Task<void> {
        received->push_back(e.type);
        // Posting the signal lets it fire from a separate handler, not from inside the operation
        // being cancelled. Testing for exactly 2 sends it once.
        if (received->size() == 2)
          boost::asio::post(io, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
        co_return;
      }});
  auto invoker = lm::make_invoker<ScriptedLMInvoker>(scripted_model_id());
  ScriptedCall streamed{.output = text_output("never")};
  // Fifty events 20 ms apart take about a second, followed by a 30 s delay. Cancelling after the
  // second event should stop all that, and the limit of fewer than 5 received events leaves room
  // for one or two already on their way.
  for (int i = 0; i < 50; ++i) streamed.events.push_back(schema::ResponseEvent::content("r", "x"));
  streamed.event_gap = std::chrono::milliseconds(20);
  streamed.delay = std::chrono::seconds(30);
  invoker->script.push_back(streamed);

  // The slot ties the signal to the spawned coroutine, while use_future carries its result or
  // error out of the io_context. Nothing runs until io.run.
  auto future = boost::asio::co_spawn(io, invoker->invoke(std::string("Hi"), {.event_emitter = emitter}),
                                      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  const auto start = std::chrono::steady_clock::now();
  io.run();  // returns only once nothing is left running
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::exception_ptr error;
  try {
    // The coroutine has finished by now, so get does not block. A normal return would leave error
    // null and fail the assertion below.
    future.get();
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  EXPECT_TRUE(qorv_core::is_cancellation(error));
  EXPECT_LT(received->size(), 5u);
  EXPECT_EQ(invoker->active, 0);
  // A cancelled call must still close its span, with the cancellation as its error type.
  const auto finished = spans();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(text_attribute(finished[0], "error.type"), "CancelledError");
}

}  // namespace

}  // namespace QORV_UNITY_ID
