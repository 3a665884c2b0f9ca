// The Anthropic batch namespace against the fake server: batch-level settings, status
// sequences, result lines and the results URL rule.
#include <gtest/gtest.h>

#include "anthropic/fake_anthropic.hpp"
#include "batch_operations/kit.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/anthropic_batch_operations.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace anthropic_batch_test {

namespace json = boost::json;
namespace ex = qorv_zavodizod::exceptions;
namespace ops = qorv_zavodizod::lm_invoker::operations;
using namespace anthropic_fake;
using batch_kit::requests_to;
using qorv_test::run_task;

// Builds the batch record that the create, status, list and cancel routes reply with. The id is
// fixed at "msgbatch_1", so list entries differ only in status, and an absent results_url becomes
// an explicit JSON null rather than a missing key.
json::value batch(std::string status, std::optional<std::string> results_url = std::nullopt) {
  return {{"id", "msgbatch_1"},
          {"type", "message_batch"},
          {"processing_status", status},
          {"results_url", results_url ? json::value(*results_url) : json::value(nullptr)}};
}

// Serializes one result record without a line ending, so each test picks its own separators
// between records.
std::string line(std::string custom_id, json::value result) {
  return json::serialize(json::object{{"custom_id", custom_id}, {"result", result}});
}

// Sets up a whole job on the fake server: creation answers "in_progress", status reads take the
// given statuses in order, and the results path serves the raw text. A one-entry list can still
// answer several reads, which the iteration cap case below needs.
void route_job(qorv_test::FakeServer& server, std::vector<std::string> statuses, std::string results = "",
               std::optional<std::string> results_url = std::nullopt) {
  // The default points back at this server, so the URL lies under the invoker's base and is
  // followed. A test that wants it refused passes its own URL.
  if (!results_url) results_url = server.url("/v1/messages/batches/msgbatch_1/results");
  server.route("POST", "/v1/messages/batches", Reply::json(batch("in_progress")));
  std::vector<Reply> replies;
  // Only an "ended" record carries the results URL; every other status gets null.
  for (const auto& s : statuses) replies.push_back(Reply::json(batch(s, s == "ended" ? results_url : std::nullopt)));
  server.route("GET", "/v1/messages/batches/msgbatch_1", std::move(replies));
  server.route("GET", "/v1/messages/batches/msgbatch_1/results", Reply::text(std::move(results), "application/binary"));
}

// Request "a" carries the system prompt and "b" has none, so a test can see that per-request
// content does not leak from one to the other.
ops::BatchRequests two_requests() { return batch_kit::system_then_plain("Answer in French."); }

// Runs a full invoke: one create call, three status polls, then the results download. The checks
// follow the same order, from the request sent to the outputs and the log.
TEST(AnthropicBatchOperations, InvokeSendsBatchSettingsOnceAndReadsEveryResultType) {
  qorv_test::FakeServer server;
  // The provider nests an error object inside an envelope that is also called "error". The output
  // is expected to keep the whole envelope, not just the inner overloaded_error.
  const json::value errored = {
      {"type", "errored"},
      {"error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}}}};
  // The text mixes CRLF and LF endings and holds a blank line, none of which may yield a result.
  // Id "a" appears first and last, so the map must end up with the later message.
  const std::string results = line("a", {{"type", "succeeded"}, {"message", message({text_block("first")})}}) +
                              "\r\n\r\n" + line("b", errored) + "\n" + line("c", {{"type", "expired"}}) + "\n" +
                              line("a", {{"type", "succeeded"}, {"message", message({text_block("Bonjour")})}}) + "\n";
  route_job(server, {"in_progress", "in_progress", "ended"}, results);
  auto invoker = make(server);
  qorv_core::testing::LogCapture logs;

  const auto out = run_task([&] {
    // The settings go to two places: timeout, extra_headers and betas apply to the HTTP call as a
    // whole, while temperature belongs in the params of the requests.
    return invoker->batch().invoke(
        two_requests(),
        json::object{{"timeout", 60}, {"temperature", 0.2}, {"extra_headers", {{"x-trace", "t1"}}}, {"betas", {"b1"}}},
        0.0);
  });

  const auto created = requests_to(server, "/v1/messages/batches");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].header("x-trace"), "t1");
  // The caller's beta comes first and the one the batch endpoint needs is appended after a comma;
  // neither replaces the other.
  EXPECT_EQ(created[0].header("anthropic-beta"), "b1,message-batches-2024-09-24");
  const json::value body = created[0].json();
  ASSERT_EQ(body.as_object().size(), 1u) << body;  // only "requests": the batch settings are options
  const json::array& sent = body.at("requests").as_array();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("custom_id"), "a");
  EXPECT_EQ(sent[1].at("custom_id"), "b");
  const json::object& first = sent[0].at("params").as_object();
  EXPECT_EQ(first.at("model"), kModel);
  EXPECT_EQ(first.at("system"), "Answer in French.");
  EXPECT_EQ(first.at("temperature"), 0.2);
  // extra_body and extra_query were not passed, but they are also call options and must not show
  // up in the params, even as empty entries.
  for (const auto& key : {"timeout", "extra_headers", "betas", "extra_body", "extra_query"}) {
    EXPECT_FALSE(first.contains(key)) << key;
    EXPECT_FALSE(sent[1].at("params").as_object().contains(key)) << key;
  }
  EXPECT_FALSE(sent[1].at("params").as_object().contains("system"));
  // A plain prompt is sent as a single user message whose content is a list with one text block,
  // not a bare string.
  EXPECT_EQ(sent[1].at("params").at("messages"),
            (json::value{{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Bye"}}}}}}));

  // Four result lines give three outputs, because the second line for "a" overwrites "first" with
  // "Bonjour".
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at("a").text(), "Bonjour");
  EXPECT_EQ(out.at("b").finish_details.to_json(), errored.at("error").as_object());
  // An expired result has no message and no error, so the result object itself becomes the finish
  // details and the outputs stay empty.
  EXPECT_EQ(out.at("c").finish_details.to_json(), (json::object{{"type", "expired"}}));
  EXPECT_TRUE(out.at("c").outputs.empty());
  const auto lines = logs.messages("AnthropicLMInvoker", qorv_core::LogLevel::info);
  // One status line is logged per poll, and the provider's "ended" is already translated to
  // "finished" there.
  EXPECT_EQ(lines, (std::vector<std::string>{"Created batch job with ID 'msgbatch_1' with 2 requests.",
                                             "Batch job 'msgbatch_1' status: 'in_progress'",
                                             "Batch job 'msgbatch_1' status: 'in_progress'",
                                             "Batch job 'msgbatch_1' status: 'finished'",
                                             "Retrieved results for batch job with ID: 'msgbatch_1'."}));
}

// Checks the ways invoke gives up without results. Each case has its own server, so the status
// sequence starts afresh.
TEST(AnthropicBatchOperations, InvokeStopsOnCancellingUnknownAndTheIterationCap) {
  struct Case {
    std::vector<std::string> statuses;
    std::optional<long long> max_iterations;
    std::string message;
  };
  // "canceling" ends the wait on the second poll although the job is still winding down. "paused"
  // is not a known status, maps to unknown and ends it on the first poll. With a cap of 2, a job
  // that stays "in_progress" is given up after two iterations.
  const std::vector<Case> cases{
      {{"in_progress", "canceling"},
       std::nullopt,
       "Batch 'msgbatch_1' ended with status: <BatchStatus.CANCELING: 'canceling'>."},
      {{"paused"}, std::nullopt, "Batch 'msgbatch_1' ended with status: <BatchStatus.UNKNOWN: 'unknown'>."},
      {{"in_progress"}, 2, "Batch 'msgbatch_1' reached the maximum number of iterations: 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    qorv_test::FakeServer server;
    route_job(server, c.statuses);
    auto invoker = make(server);
    batch_kit::expect_invoke_error(*invoker, two_requests(), c.max_iterations, c.message);
    // A job that did not finish must not have its results requested, even though the route exists.
    EXPECT_TRUE(requests_to(server, "/v1/messages/batches/msgbatch_1/results").empty());
  }
}

// The order of steps matters: both refused create calls come first, so the request log can be
// checked as empty before retrieve adds its single entry.
TEST(AnthropicBatchOperations, RefusesEmptyRequestsAndForeignResultsUrls) {
  qorv_test::FakeServer server;
  // The status is "ended", so retrieve gets as far as the results URL, which names a different
  // host and port from the fake server.
  route_job(server, {"ended"}, line("a", {{"type", "canceled"}}), "http://127.0.0.2:1/v1/messages/batches/x/results");
  auto invoker = make(server);
  // A try block is used instead of EXPECT_THROW because the message text is checked as well as the
  // type.
  try {
    run_task([&] { return invoker->batch().create({}); });
    ADD_FAILURE() << "no error";
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_NE(e.message().value_or("").find("Requests cannot be empty. Provide at least one request and retry."),
              std::string::npos);
  }
  // A configuration entry the batch request sets itself.
  EXPECT_THROW(run_task([&] { return invoker->batch().create(two_requests(), json::object{{"messages", "x"}}); }),
               qorv_core::TypeError);
  // Both refusals happen before anything is sent: the empty request list and the "messages" entry
  // are caught on the client side.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_THROW(run_task([&] { return invoker->batch().retrieve("msgbatch_1"); }), qorv_core::net::ProtocolError);
  EXPECT_EQ(server.requests().size(), 1u);  // the batch record only; the foreign URL is not followed
}

// Covers the list mapping and the escaping of a batch id that contains a slash.
TEST(AnthropicBatchOperations, ListCancelAndIdsInOneSegment) {
  qorv_test::FakeServer server;
  // has_more is true, yet exactly three entries are expected, so list() returns this one page and
  // does not go on to the next.
  server.route("GET", "/v1/messages/batches",
               Reply::json({{"data", json::array{batch("in_progress"), batch("ended"), batch("archived")}},
                            {"has_more", true}}));
  // The id "../skills" must stay one path segment: its slash becomes %2F, so the request cannot
  // climb to a sibling path.
  server.route("POST", "/v1/messages/batches/..%2Fskills/cancel", Reply::json(batch("canceling")));
  auto invoker = make(server);
  qorv_core::testing::LogCapture logs;
  const auto entries = run_task([&] { return invoker->batch().list(); });
  ASSERT_EQ(entries.size(), 3u);
  // Comparing the serialized text also fixes the key order and shows that no other field of the
  // record, such as results_url, is passed on.
  EXPECT_EQ(json::serialize(entries[1]), R"({"id":"msgbatch_1","status":"finished"})");
  EXPECT_EQ(entries[2].at("status"), "unknown");
  run_task([&] { return invoker->batch().cancel("../skills"); });
  EXPECT_EQ(server.requests().back().target, "/v1/messages/batches/..%2Fskills/cancel");
  // No level filter here, so the notice about "archived" is included. It comes after the count,
  // which means the count is logged before the statuses are mapped.
  EXPECT_EQ(logs.messages("AnthropicLMInvoker"),
            (std::vector<std::string>{"Found 3 batch jobs.",
                                      "Found unknown processing status: 'archived'. Assigning 'BatchStatus.UNKNOWN'.",
                                      "Cancelled batch job with ID: '../skills'."}));
}

}  // namespace anthropic_batch_test

}  // namespace QORV_UNITY_ID
