// Errors raised by the caller's own code during a call (its event handlers, its stream and output
// hooks) reach the caller as they were raised: not translated into invoker errors, not retried.
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "fake_responses.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/recording_tracing.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
using namespace responses_fake;
using qorv_core::Task;
using qorv_test::run_task;

// Two text deltas, then the closing event whose full text equals their sum: "Hel" + "lo" =
// "Hello". The split matters because the handler test reacts to "Hel" alone.
std::vector<json::value> two_deltas() {
  // Boost.JSON reads a braced list of two-element lists that each start with a string as an
  // object, so every row here is one event object.
  return {
      {{"type", "response.output_text.delta"}, {"item_id", "m1"}, {"delta", "Hel"}},
      {{"type", "response.output_text.delta"}, {"item_id", "m1"}, {"delta", "lo"}},
      {{"type", "response.completed"}, {"response", response(json::array{message("Hello")})}},
  };
}

// Retries must be allowed here: with none configured, a count of one request would prove nothing.
// The small delay without jitter keeps a run that does retry short and repeatable.
qorv_core::RetryConfig two_retries() {
  qorv_core::RetryConfig retry;
  retry.max_retries = 2;
  retry.base_delay = 0.01;
  retry.jitter = false;
  return retry;
}

// Keeps the exception with its original type for later inspection. A call that returns normally
// gives null, which expect_callers_error reports as a failure.
std::exception_ptr failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The error the caller's code raised, as the caller of invoke receives it.
void expect_callers_error(const std::exception_ptr& error, const std::string& kind) {
  // Rethrowing a null pointer is undefined, so the check has to stop here. ASSERT leaves only this
  // helper; the calling test runs on to its request count.
  ASSERT_NE(error, nullptr);
  try {
    // The order of the handlers below matters. An invoker error is looked for first, and boost's
    // system_error derives from std::runtime_error, so it must be caught before that one or the
    // broken pipe would land in the wrong branch.
    std::rethrow_exception(error);
  } catch (const qorv_zavodizod::exceptions::BaseInvokerError& e) {
    ADD_FAILURE() << "translated into " << e.class_name() << ": " << e.message().value_or("");
  } catch (const boost::system::system_error& e) {
    // Checking the kind as well makes an error of the other kind fail, even though its type has a
    // handler here.
    EXPECT_EQ(kind, "broken pipe");
    EXPECT_EQ(e.code(), boost::asio::error::broken_pipe);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(kind, "runtime error");
    EXPECT_STREQ(e.what(), "the end user closed the tab");
  } catch (...) {
    ADD_FAILURE() << "another error: " << qorv_core::describe_exception(error);
  }
}

void raise(const std::string& kind) {
  // Asio itself reports a lost connection with this code, so the type alone does not tell the
  // caller's error from a transport failure.
  if (kind == "broken pipe") throw boost::system::system_error(boost::asio::error::broken_pipe);
  throw std::runtime_error("the end user closed the tab");
}

TEST(CallerError, HandlerErrorReachesTheCallerUnchangedAndUnretried) {
  // Server, tracing and invoker are built anew in each pass, so the request and span counts below
  // belong to one kind of error.
  for (const std::string kind : {"broken pipe", "runtime error"}) {
    SCOPED_TRACE(kind);
    qorv_test::FakeServer server;
    server.route("POST", "/v1/responses", responses(nullptr, two_deltas()));
    lm::OpenAILMInvokerOptions options;
    options.base.retry_config = two_retries();
    auto invoker = make(server, std::move(options));
    qorv_test::RecordingTracing tracing;
    lm::InvokeArgs args;
    args.event_emitter = std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
        [kind](const qorv_core::Event& event) -> Task<void> {
          // Raised on the first delta, so the call fails mid-stream with "lo" and the closing
          // event still to come.
          if (event.type == "response" && event.value == "Hel") raise(kind);
          co_return;
        }});

    expect_callers_error(failure_of([&] { run_task([&] { return invoker->invoke(std::string("Hi"), args); }); }), kind);
    // One initial attempt plus two allowed retries could reach three requests; one means the error
    // ended the call at once.
    EXPECT_EQ(server.requests().size(), 1u);
    // The span names the caller's error, not an invoker error.
    const auto spans = tracing.exporter().get_finished_spans();
    ASSERT_EQ(spans.size(), 1u);
    // The expected name is the bare class name, without its namespace.
    EXPECT_EQ(qorv_test::text_attr(spans[0], "error.type"), kind == "broken pipe" ? "system_error" : "runtime_error");
  }
}

TEST(CallerError, HookErrorsReachTheCallerUnchangedAndUnretried) {
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "stream hook" : "output hook");
    qorv_test::FakeServer server;
    server.route("POST", "/v1/responses", responses(response(json::array{message("Hello")}), two_deltas()));
    lm::OpenAILMInvokerOptions options;
    options.base.retry_config = two_retries();
    // One hook is installed per pass, so the error has one possible source. The streaming hook is
    // a coroutine, the output hook a plain function.
    if (streamed)
      options.streaming_hooks = std::vector<lm::StreamingHooks>{
          [](const json::value&, qorv_zavodizod::output_transformer::OutputTransformerChain&) -> Task<void> {
            raise("runtime error");
            co_return;
          }};
    else
      options.output_hooks =
          std::vector<lm::OutputHooks>{[](const json::value&, schema::LMOutput&) { raise("runtime error"); }};
    auto invoker = make(server, std::move(options));
    CollectingEmitter sink;
    lm::InvokeArgs args;
    // The emitter is what turns the call into a streamed one; without it the plain reply is read
    // and the output hook runs.
    if (streamed) args.event_emitter = sink.emitter;

    expect_callers_error(failure_of([&] { run_task([&] { return invoker->invoke(std::string("Hi"), args); }); }),
                         "runtime error");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
