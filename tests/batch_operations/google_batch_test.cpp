// The Google batch namespace against the fake server: inline requests, the state table, results
// by position or by the caller's ids, and the paged listing.
#include <gtest/gtest.h>

#include "batch_operations/kit.hpp"
#include "google/support.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/google_batch_operations.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace google_batch_test {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
namespace ops = qorv_zavodizod::lm_invoker::operations;
using namespace google_test;
using qorv_test::run_task;

// The job's path on the server. Both "batches/b-1" and the short "b-1" must lead here.
const std::string kJobPath = "/v1beta/batches/b-1";

// Builds the long-running operation the service returns for a batch. State and output sit inside
// the metadata, while a failure of the whole job sits beside it at the top level.
json::value job(std::string state, json::array inlined = {}, json::value error = nullptr) {
  json::object metadata{{"@type", "type.googleapis.com/google.ai.generativelanguage.v1main.GenerateContentBatch"},
                        {"model", std::string("models/") + kModel},
                        {"state", state}};
  // The output key is left out when there are no responses, so an unfinished job looks different
  // from one with an empty list. The doubled inlinedResponses is the nesting the client has to
  // unwrap.
  if (!inlined.empty()) metadata["output"] = {{"inlinedResponses", {{"inlinedResponses", inlined}}}};
  json::object op{{"name", "batches/b-1"}, {"metadata", metadata}};
  if (!error.is_null()) op["error"] = error;
  return op;
}

// One success and one per-request error. Neither carries an id, so only the position links a
// response to its request.
json::array two_responses() {
  return {json::object{{"response", response({json::object{{"text", "first"}}})}},
          json::object{{"error", {{"code", 3}, {"message", "bad request"}}}}};
}

// Sets up creation, which always answers with a pending job, and the sequence of states for later
// reads. Responses are attached only to states ending in SUCCEEDED, which works for both the
// JOB_STATE and the BATCH_STATE prefix.
void route_job(qorv_test::FakeServer& server, std::vector<std::string> states, json::array inlined = {}) {
  server.route("POST", path_of("batchGenerateContent"), Reply::json(job("BATCH_STATE_PENDING")));
  std::vector<Reply> replies;
  for (const auto& s : states)
    replies.push_back(Reply::json(job(s, s.ends_with("SUCCEEDED") ? inlined : json::array{})));
  server.route("GET", kJobPath, std::move(replies));
}

// The status text (the status itself cannot travel through run_task's future).
std::string status_of(const std::shared_ptr<li::GoogleLMInvoker>& invoker, std::string name) {
  return run_task([&]() -> qorv_core::Task<std::string> {
    co_return std::string((co_await invoker->batch().status(name)).value());
  });
}

// The first request has a system prompt on purpose: the invoke test shows that it does not reach
// the batch body.
ops::BatchRequests requests() { return batch_kit::system_then_plain("Be terse."); }

// Runs a job from creation through three polls to its results, and checks the exact body, the keys
// of the outputs and the log.
TEST(GoogleBatchOperations, InvokeSendsContentsOnlyAndKeysResultsByPosition) {
  qorv_test::FakeServer server;
  route_job(server, {"BATCH_STATE_PENDING", "BATCH_STATE_RUNNING", "BATCH_STATE_SUCCEEDED"}, two_responses());
  auto invoker = genai_invoker(server);
  qorv_core::testing::LogCapture logs;
  const auto out = run_task([&] { return invoker->batch().invoke(requests(), std::nullopt, 0.0); });

  // The first recorded request is the create call; the status reads follow it.
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.path, path_of("batchGenerateContent"));
  EXPECT_EQ(sent.header("x-goog-api-key"), kKey);
  // The whole body is compared, so any added field fails the test, including a system instruction
  // or a generation setting.
  const json::value expected = {
      {"batch",
       {{"model", std::string("models/") + kModel},
        {"displayName", "batch-job"},
        {"inputConfig",
         {{"requests",
           {{"requests",
             {{{"request", {{"contents", {{{"role", "user"}, {"parts", {{{"text", "Hi"}}}}}}}}}},
              {{"request", {{"contents", {{{"role", "user"}, {"parts", {{{"text", "Bye"}}}}}}}}}}}}}}}}}}};
  EXPECT_EQ(sent.json(), expected);  // no system instruction, no ids, no settings

  ASSERT_EQ(out.size(), 2u);
  // Keys count from 1 in response order. The ids the requests were built with are not used,
  // because the body never carried them.
  EXPECT_EQ(out.at("1").text(), "first");
  // An error for a single request becomes that output's finish details and does not make invoke
  // throw, so the other result is still returned.
  EXPECT_EQ(out.at("2").finish_details.to_json(), (json::object{{"code", 3}, {"message", "bad request"}}));
  // PENDING and RUNNING both map to in_progress, which is why the same line appears twice before
  // the finished one.
  EXPECT_EQ(
      logs.messages("GoogleLMInvoker", qorv_core::LogLevel::info),
      (std::vector<std::string>{
          "Created batch job with ID 'batches/b-1' with 2 requests.", "Batch job 'batches/b-1' status: 'in_progress'.",
          "Batch job 'batches/b-1' status: 'in_progress'.", "Batch job 'batches/b-1' status: 'finished'.",
          "Retrieved results for batch job with ID: 'batches/b-1'."}));
}

// Checks how state names map to the shared statuses. A cancelled job counts as failed, and a name
// outside the known states gives unknown instead of an error.
TEST(GoogleBatchOperations, StateNamesUnderBothPrefixes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"JOB_STATE_PENDING", "in_progress"}, {"BATCH_STATE_RUNNING", "in_progress"}, {"JOB_STATE_SUCCEEDED", "finished"},
      {"BATCH_STATE_CANCELLED", "failed"},  {"JOB_STATE_CANCELLED", "failed"},      {"BATCH_STATE_EXPIRED", "expired"},
      {"BATCH_STATE_FAILED", "failed"},     {"STATE_UNSPECIFIED", "unknown"}};
  for (const auto& [state, status] : cases) {
    qorv_test::FakeServer server;
    route_job(server, {state});
    auto invoker = genai_invoker(server);
    EXPECT_EQ(status_of(invoker, "batches/b-1"), status) << state;
  }
  // Fixes the size of the table, so adding or removing a state name has to be reflected here.
  EXPECT_EQ(ops::GOOGLE_BATCH_STATUS_MAP().size(), 12u);
}

// Covers the caller's own ids on a job that succeeded, then the same option on a job that failed.
TEST(GoogleBatchOperations, RetrieveWithCustomIdsAndUnfinishedJobs) {
  qorv_test::FakeServer server;
  route_job(server, {"BATCH_STATE_SUCCEEDED"}, two_responses());
  auto invoker = genai_invoker(server);
  // The ids are paired with the responses by position: "a" gets the first and "b" the second. The
  // extra "other" entry is accepted without effect on the result.
  const auto keyed = run_task([&] {
    return invoker->batch().retrieve("b-1", json::object{{"custom_request_ids", {"a", "b"}}, {"other", 1}});
  });
  EXPECT_EQ(keyed.at("a").text(), "first");
  EXPECT_TRUE(keyed.contains("b"));
  // An empty id list counts as no list, so the keys fall back to positions and "2" is present.
  EXPECT_EQ(run_task([&] {
              return invoker->batch().retrieve("b-1", json::object{{"custom_request_ids", json::array{}}});
            }).count("2"),
            1u);
  // One id for two responses is refused, since the second response would have no key.
  EXPECT_THROW(run_task([&] {
                 return invoker->batch().retrieve("b-1", json::object{{"custom_request_ids", {"a"}}});
               }),
               ex::ZavodizodValueError);

  // The failed job needs its own server, because the first one keeps answering with a succeeded
  // job.
  qorv_test::FakeServer failed;
  failed.route("GET", kJobPath, Reply::json(job("BATCH_STATE_FAILED", {}, {{"code", 13}, {"message", "internal"}})));
  auto other = genai_invoker(failed);
  qorv_core::testing::LogCapture logs;
  // A wrong length is not checked for a job that did not succeed.
  EXPECT_TRUE(run_task([&] {
                return other->batch().retrieve("b-1", json::object{{"custom_request_ids", {"a"}}});
              }).empty());
  // The log repeats the name as the caller wrote it, 'b-1', and the provider's raw state instead
  // of the mapped status. The error is printed with single quotes, not as JSON.
  EXPECT_EQ(logs.messages("GoogleLMInvoker"),
            (std::vector<std::string>{"Retrieved results for batch job with ID: 'b-1'.",
                                      "Batch job 'b-1' did not succeed with state 'BATCH_STATE_FAILED'.",
                                      "Error: {'code': 13, 'message': 'internal'}."}));
}

// The outputs must iterate in response order, whatever the keys are.
TEST(GoogleBatchOperations, ResultsKeepTheOrderOfTheResponses) {
  // Eleven is enough to expose sorting by text, which would put "10" and "11" directly after "1"
  // and before "2".
  json::array eleven;
  for (int i = 1; i <= 11; ++i)
    eleven.push_back(json::object{{"response", response({json::object{{"text", "r" + std::to_string(i)}}})}});
  qorv_test::FakeServer server;
  route_job(server, {"BATCH_STATE_SUCCEEDED"}, eleven);
  auto invoker = genai_invoker(server);
  const auto by_position = run_task([&] { return invoker->batch().retrieve("b-1"); });
  std::vector<std::string> keys, texts;
  for (const auto& [key, output] : by_position) {
    keys.push_back(key);
    texts.push_back(output.text());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
  EXPECT_EQ(texts.back(), "r11");

  json::array ids;
  // The ids are deliberately out of alphabetical order, so a container sorted by key would start
  // with "a" instead of "zeta".
  for (const char* id : {"zeta", "alpha", "mid", "beta", "a", "b", "c", "d", "e", "f", "g"}) ids.emplace_back(id);
  const auto by_id = run_task([&] { return invoker->batch().retrieve("b-1", json::object{{"custom_request_ids", ids}}); });
  keys.clear();
  for (const auto& [key, output] : by_id) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "beta", "a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(by_id.at("zeta").text(), "r1");
}

// With Vertex AI selected, each batch method must refuse with the same wording and without
// contacting the server.
TEST(GoogleBatchOperations, VertexAiOffersNoneAndRefusesEachAsTheBaseDoes) {
  qorv_test::FakeServer server;
  li::GoogleLMInvokerOptions options{.model_name = kModel};
  options.model_kwargs = u::AnyMap{{"vertexai", true}, {"project", "p"}, {"api_key", "k"}, {"base_url", server.url()}};
  auto invoker = li::GoogleLMInvoker::create(std::move(options));
  auto& batch = invoker->batch();
  EXPECT_TRUE(batch.supported_methods().empty());
  // Runs one operation and expects the unsupported-operation error. The label is the method name
  // that the message must contain, and a call that succeeds is reported as a failure under that
  // label.
  const auto refusal = [&](const char* label, auto op) {
    try {
      run_task(op);
      ADD_FAILURE() << label << ": no error";
    } catch (const ex::OperationUnsupportedError& e) {
      EXPECT_EQ(e.message().value_or(""), std::string("[GoogleLMInvoker] 'GoogleLMInvoker' does not support `") +
                                              label + "`. Use a provider that supports it and retry.");
    }
  };
  refusal("batch.create()", [&] { return batch.create(requests()); });
  // The status value cannot pass through run_task, so the call is wrapped in a task that drops it
  // and returns a plain int.
  refusal("batch.status()", [&]() -> qorv_core::Task<int> {
    co_await batch.status("batches/b-1");
    co_return 0;
  });
  refusal("batch.retrieve()", [&] { return batch.retrieve("batches/b-1"); });
  refusal("batch.list()", [&] { return batch.list(); });
  refusal("batch.cancel()", [&] { return batch.cancel("batches/b-1"); });
  // invoke starts by creating the job, so the refusal names batch.create() and not invoke.
  refusal("batch.create()", [&] { return batch.invoke(requests(), std::nullopt, 0.0); });
  EXPECT_TRUE(server.requests().empty());
}

// Checks the ways a wait ends in an error: a job that fails after running, one that has expired,
// and one that never leaves the running state.
TEST(GoogleBatchOperations, InvokeEndsOnFailedExpiredAndTheCap) {
  // Each case holds the states served, the iteration cap and an excerpt of the expected message.
  // In the last one a single RUNNING state answers all the polls until the cap of 4 is reached.
  const std::vector<std::tuple<std::vector<std::string>, std::optional<long long>, std::string>> cases{
      {{"BATCH_STATE_RUNNING", "BATCH_STATE_FAILED"}, std::nullopt, "<BatchStatus.FAILED: 'failed'>"},
      {{"BATCH_STATE_EXPIRED"}, std::nullopt, "<BatchStatus.EXPIRED: 'expired'>"},
      {{"BATCH_STATE_RUNNING"}, 4, "reached the maximum number of iterations: 4."},
  };
  for (const auto& [states, cap, message] : cases) {
    qorv_test::FakeServer server;
    route_job(server, states);
    auto invoker = genai_invoker(server);
    batch_kit::expect_invoke_error(*invoker, requests(), cap, message);
  }
}

// Uses two servers: one whose page tokens form a loop, and one whose listing ends normally and
// then serves the cancel and name checks.
TEST(GoogleBatchOperations, ListPagesCancelAndNames) {
  qorv_test::FakeServer server;
  // The tokens run from none to p2, then p3, then p2 again. Without loop detection list() would
  // keep requesting p2 and p3 forever.
  server.route("GET", "/v1beta/batches", [](const qorv_test::RecordedRequest& r) {
    const auto token = r.query_param("pageToken");
    if (!token) return Reply::json({{"operations", {job("BATCH_STATE_RUNNING")}}, {"nextPageToken", "p2"}});
    if (*token == "p2")
      return Reply::json({{"operations", {job("BATCH_STATE_SUCCEEDED"), job("ODD")}}, {"nextPageToken", "p3"}});
    return Reply::json({{"operations", json::array{}}, {"nextPageToken", "p2"}});  // cycles back
  });
  server.route("POST", "/v1beta/batches/b-1:cancel", Reply::json(json::object{}));
  auto invoker = genai_invoker(server);
  EXPECT_THROW(run_task([&] { return invoker->batch().list(); }), qorv_core::net::ProtocolError);
  // Three requests are the first page, p2 and p3. The repeated p2 is noticed before a fourth is
  // sent.
  EXPECT_EQ(server.requests().size(), 3u);

  qorv_test::FakeServer finite;
  finite.route("GET", "/v1beta/batches", [](const qorv_test::RecordedRequest& r) {
    if (!r.query_param("pageToken"))
      return Reply::json({{"operations", {job("BATCH_STATE_RUNNING")}}, {"nextPageToken", "p2"}});
    // The missing nextPageToken is what ends the listing, so the entries of both pages are
    // returned together.
    return Reply::json({{"operations", {job("BATCH_STATE_SUCCEEDED")}}});
  });
  finite.route("POST", "/v1beta/batches/b-1:cancel", Reply::json(json::object{}));
  auto lister = genai_invoker(finite);
  qorv_core::testing::LogCapture logs;
  const auto entries = run_task([&] { return lister->batch().list(); });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::serialize(entries[0]), R"({"id":"batches/b-1","status":"in_progress"})");
  EXPECT_EQ(entries[1].at("status"), "finished");
  run_task([&] { return lister->batch().cancel("batches/b-1"); });
  // The colon before "cancel" must stay unescaped, as it separates the action from the job name.
  EXPECT_EQ(finite.requests().back().target, "/v1beta/batches/b-1:cancel");
  EXPECT_EQ(logs.messages("GoogleLMInvoker"),
            (std::vector<std::string>{"Found 2 batch jobs.", "Cancelled batch job with ID: 'batches/b-1'."}));
  // The count is taken before the bad names are tried, to show that none of them leads to a
  // request.
  const auto before = finite.requests().size();
  // A name may hold one id after "batches/". These have extra segments, a dot segment or an empty
  // id, any of which would address something other than a job.
  for (const char* bad : {"batches/../files/x", "batches/a/b", "..", "batches/"})
    EXPECT_ANY_THROW(status_of(lister, bad)) << bad;
  EXPECT_EQ(finite.requests().size(), before);

  // Batch settings are refused outright here, even a common one such as temperature, since the
  // request body has no place for them.
  EXPECT_THROW(run_task([&] {
                 return lister->batch().create(requests(), json::object{{"temperature", 0.1}});
               }),
               qorv_core::TypeError);
}

}  // namespace google_batch_test

}  // namespace QORV_UNITY_ID
