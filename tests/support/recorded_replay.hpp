// Replays recorded provider exchanges (recorded/ of the test data) through an
// invoker: each exchange is served by its own fake server, the invoker is built against it and
// called once with "Hi" (streamed when the recording is an event stream), and `expect` checks
// what came back.
//
//   qorv_test::replay_recorded({"chat_completions", "/chat/completions"},
//       [](const RecordedCall& call) { return make_my_invoker(call.base_url); },
//       [](const RecordedCall& call, const RecordedResult& result) { ... });
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "support/events.hpp"
#include "support/fake_server.hpp"

namespace qorv_test {

struct RecordedApi {
  std::string file;      // fixture file without extension, e.g. "chat_completions"
  std::string endpoint;  // path suffix of the operation, e.g. "/chat/completions"
};

struct RecordedCall {
  const RecordedExchange& exchange;
  const FakeServer& server;  // serving the exchange
  std::string base_url;  // the recorded path up to the endpoint, on the fake server
  bool stream = false;   // the recording is an event stream
};

struct RecordedResult {
  std::optional<qorv_zavodizod::schema::LMOutput> output;
  std::exception_ptr error;  // set when the call threw
  EventCollector events;     // streamed events (streams only)
};

using RecordedInvokerMaker =
    std::function<std::shared_ptr<qorv_zavodizod::lm_invoker::BaseLMInvoker>(const RecordedCall&)>;
using RecordedExpectation = std::function<void(const RecordedCall&, const RecordedResult&)>;

// Every exchange of the fixture file, in order, each under a SCOPED_TRACE of its source.
void replay_recorded(const RecordedApi& api, const RecordedInvokerMaker& make_invoker,
                     const RecordedExpectation& expect);
// The same over given exchanges of `api` (e.g. load_reply_shapes(api.file)).
void replay_exchanges(const std::vector<RecordedExchange>& exchanges, const RecordedApi& api,
                      const RecordedInvokerMaker& make_invoker, const RecordedExpectation& expect);

// The text of a failure for test messages: class name and text of coded errors, else what().
std::string describe_error(const std::exception_ptr& error);

}  // namespace qorv_test
