/*
 * Runs an invoker against recorded HTTP exchanges one at a time, with a new fake server and
 * invoker for each, so nothing carries over between them. The route is in place before the invoker
 * is made, and the outcome of the call, an output or an exception, is handed to the caller's
 * callback to judge.
 */
#include "support/recorded_replay.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "support/run_task.hpp"

namespace qorv_test {

void replay_recorded(const RecordedApi& api, const RecordedInvokerMaker& make_invoker,
                     const RecordedExpectation& expect) {
  replay_exchanges(load_recorded(api.file), api, make_invoker, expect);
}

void replay_exchanges(const std::vector<RecordedExchange>& exchanges, const RecordedApi& api,
                      const RecordedInvokerMaker& make_invoker, const RecordedExpectation& expect) {
  ASSERT_FALSE(exchanges.empty()) << api.file;
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.source);
    const std::string path = e.path.substr(0, e.path.find('?'));
    ASSERT_TRUE(path.ends_with(api.endpoint)) << path;
    FakeServer server;
    server.route(e.method, path, Reply::replay(e));
    // A successful body starting with "event:" counts as a stream even when the content type does
    // not say so.
    const bool stream = e.content_type.find("event-stream") != std::string::npos ||
                        (e.status < 400 && e.body.starts_with("event:"));
    // For "/v1/chat/completions" and endpoint "/chat/completions" the base path is "/v1"; the
    // suffix assertion above keeps this subtraction from wrapping.
    RecordedCall call{e, server, server.url(path.substr(0, path.size() - api.endpoint.size())), stream};
    auto invoker = make_invoker(call);
    ASSERT_TRUE(invoker);
    RecordedResult result;
    qorv_zavodizod::lm_invoker::InvokeArgs args;
    if (stream) args.event_emitter = result.events.emitter;
    try {
      result.output = run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
    } catch (...) {
      result.error = std::current_exception();
    }
    expect(call, result);
  }
}

// Rethrows to recover the dynamic type; the BaseError handler stands first so that coded errors
// keep their class name.
std::string describe_error(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::BaseError& e) {
    return e.class_name() + ": " + e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace qorv_test
