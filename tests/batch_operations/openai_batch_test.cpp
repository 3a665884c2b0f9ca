// The OpenAI batch namespace against the fake server: the input file, the job's life, the
// results file and the listing.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "batch_operations/kit.hpp"
#include "openai_responses/fake_responses.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/openai_batch_operations.hpp"
#include "support/openapi_check.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace openai_batch_test {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
namespace ops = qorv_zavodizod::lm_invoker::operations;
using namespace responses_fake;
using batch_kit::requests_to;
using qorv_test::run_task;

// Builds a job object in the shape the batch routes reply with. Only the status "completed"
// carries an output file ID; for any other word the field is null, so a job that ends otherwise
// gives the client no file to fetch. `errors` stays null unless a test passes its own.
json::value batch(std::string status, json::value errors = nullptr) {
  return {{"id", "batch_1"},
          {"object", "batch"},
          {"endpoint", "/v1/responses"},
          {"errors", errors},
          {"input_file_id", "file-in"},
          {"completion_window", "24h"},
          {"status", status},
          {"output_file_id", status == "completed" ? json::value("file-out") : nullptr},
          {"created_at", 1700000000}};
}

// The reply to an upload. Its `id` is what the job creation must send back as `input_file_id` and
// what the cleanup tests expect in the DELETE path. The size is a fixed value unrelated to the
// bytes uploaded.
json::value file_record(std::string id) {
  return {{"id", id},
          {"object", "file"},
          {"bytes", 5},
          {"created_at", 1700000000},
          {"filename", "batch_input.jsonl"},
          {"purpose", "batch"}};
}

// A full Responses body as the output file carries it.
json::value body(std::string text) {
  json::value r = response(json::array{message(std::move(text))});
  r.as_object()["created_at"] = 1700000000;
  r.as_object()["model"] = "gpt-test";
  return r;
}

// One line of the output file, without its newline so that callers choose the line ending. A
// failed request is written as a null body plus an error object. The status code stays 200 even
// then, so only `error` and `body` tell the outcomes apart.
std::string result_line(std::string custom_id, json::value response_body, json::value error = nullptr) {
  return json::serialize(
      json::object{{"id", "r"},
                   {"custom_id", custom_id},
                   {"response", {{"status_code", 200}, {"request_id", "q"}, {"body", response_body}}},
                   {"error", error}});
}

// Routes a whole job: upload, creation, status checks and output file. `statuses` must not be
// empty, since its first entry also answers the creation. That entry is queued again for the first
// GET, so {"in_progress", "failed"} means a creation in progress, then two checks. Once the list
// is used up its last reply keeps being served, which is how one "in_progress" can answer three
// checks.
void route_job(qorv_test::FakeServer& server, std::vector<std::string> statuses, std::string output = "") {
  server.route("POST", "/v1/files", Reply::json(file_record("file-in")));
  server.route("POST", "/v1/batches", Reply::json(batch(statuses.front())));
  std::vector<Reply> replies;
  for (const auto& s : statuses) replies.push_back(Reply::json(batch(s)));
  server.route("GET", "/v1/batches/batch_1", std::move(replies));
  server.route("GET", "/v1/files/file-out/content", Reply::text(std::move(output), "application/octet-stream"));
}

TEST(OpenAIBatchOperations, InvokeWritesTheInputFileAndReadsEveryResultLine) {
  qorv_test::FakeServer server;
  // Only "a" and "b" are submitted below, yet the file also answers "c", "d" and "e". The results
  // are built from the lines of the file and are not filtered by the requests, so five entries are
  // expected.
  const std::string output = result_line("b", body("first b")) + "\r\n\n" +  // CRLF and a blank line
                             result_line("a", body("answer a")) + "\n" +     //
                             result_line("b", body("second b")) + "\n" +     // repeated id: the later wins
                             result_line("c", nullptr, {{"code", "server_error"}, {"message", "boom"}}) + "\n" +
                             result_line("d", json::object{}) + "\n" +  // empty body
                             result_line("e", {{"id", "x"}, {"object", "chat.completion"}}) + "\n   \n";
  route_job(server, {"validating", "in_progress", "finalizing", "completed"}, output);
  auto invoker = make(server, {});
  qorv_core::testing::LogCapture logs;

  ops::BatchRequests requests;
  requests.emplace_back("a", schema::LMInput(std::string("Caf\u00e9 \"one\"\nline two")));
  // The system message has to leave the message list and become `instructions`, so the second
  // input line holds "Hi" as its only input item.
  requests.emplace_back("b", schema::LMInput(std::vector<schema::Message>{
                                 schema::Message::system(schema::MessageContent{std::string("Be brief.")}),
                                 schema::Message::user(schema::MessageContent{std::string("Hi")})}));
  const auto results = run_task([&] {
    // The temperature applies to the whole batch and must show up in both input lines. The pause
    // of 0.0 lets the status checks follow each other without waiting.
    return invoker->batch().invoke(requests, json::object{{"temperature", 0.2}}, 0.0);
  });

  // The input file: one line per request, in order, written by the default JSON writer.
  const auto uploads = requests_to(server, "/v1/files");
  // The size and null checks are fatal asserts because the lines after them index the list and
  // dereference the parts.
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_NE(uploads[0].part("purpose"), nullptr);
  EXPECT_EQ(uploads[0].part("purpose")->data, "batch");
  ASSERT_NE(uploads[0].part("file"), nullptr);
  EXPECT_EQ(uploads[0].part("file")->filename, "batch_input.jsonl");
  // Compared as raw text, not as parsed JSON, so key order, the spaces after commas and colons and
  // the ASCII escapes all count. The lines are joined by one newline and the last has none after
  // it.
  EXPECT_EQ(uploads[0].part("file")->data,
            "{\"custom_id\": \"a\", \"method\": \"POST\", \"url\": \"/v1/responses\", \"body\": {\"model\": "
            "\"gpt-test\", \"input\": [{\"role\": \"user\", \"content\": [{\"type\": \"input_text\", \"text\": "
            "\"Caf\\u00e9 \\\"one\\\"\\nline two\"}]}], \"temperature\": 0.2}}\n"
            "{\"custom_id\": \"b\", \"method\": \"POST\", \"url\": \"/v1/responses\", \"body\": {\"model\": "
            "\"gpt-test\", \"input\": [{\"role\": \"user\", \"content\": [{\"type\": \"input_text\", \"text\": "
            "\"Hi\"}]}], \"instructions\": \"Be brief.\", \"temperature\": 0.2}}");
  EXPECT_TRUE(qorv_test::matches_openai_schema("POST /files", qorv_test::multipart_fields(uploads[0])));
  std::string_view file = uploads[0].part("file")->data;
  // Walks the file line by line. The last line has no newline, so `find` gives npos and `min`
  // turns that into the file's size; `start` then becomes size + 1 and the loop ends. Each body is
  // checked on its own, since the schema describes a single request and not the wrapper around it.
  for (std::size_t start = 0; start < file.size();) {
    const std::size_t end = std::min(file.find('\n', start), file.size());
    const json::value line = json::parse(file.substr(start, end - start));
    EXPECT_TRUE(qorv_test::matches_openai_schema("POST /responses", line.at("body")));
    start = end + 1;
  }

  const auto creations = requests_to(server, "/v1/batches");
  ASSERT_EQ(creations.size(), 1u);
  // Parsed values are compared here, so the order of the keys does not matter, unlike in the input
  // file above.
  EXPECT_EQ(creations[0].json(),
            (json::value{{"input_file_id", "file-in"}, {"endpoint", "/v1/responses"}, {"completion_window", "24h"}}));
  EXPECT_TRUE(qorv_test::matches_openai_schema("POST /batches", creations[0].json()));
  // Four status checks, then the job once more for its output file.
  EXPECT_EQ(requests_to(server, "/v1/batches/batch_1").size(), 5u);

  ASSERT_EQ(results.size(), 5u);
  // In the file's order; a repeated id keeps its first place.
  std::vector<std::string> ids;
  // The order comes from iterating the results themselves. "b" leads because its first line opens
  // the file, although the value kept for it comes from the third result line.
  for (const auto& [id, output] : results) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "d", "e"}));
  EXPECT_EQ(results.at("a").text(), "answer a");
  EXPECT_EQ(results.at("b").text(), "second b");
  // A provider error is kept exactly as sent, at the top level of the finish details. The two
  // failures found while reading the body, "d" and "e", sit under an `error` key with a `type` of
  // their own instead.
  EXPECT_EQ(results.at("c").finish_details.to_json(), (json::object{{"code", "server_error"}, {"message", "boom"}}));
  EXPECT_TRUE(results.at("c").outputs.empty());
  // An empty object counts as a missing body, not as a body that fails to parse.
  EXPECT_EQ(results.at("d").finish_details.to_json().at("error").at("type"), "response_body_missing");
  EXPECT_EQ(results.at("e").finish_details.to_json(),
            (json::object{{"error",
                           {{"type", "response_parse_error"},
                            {"message", "Failed to parse the OpenAI batch response body for custom ID 'e'."}}}}));

  // The first check is answered "validating" but logged as 'in_progress': the log shows the mapped
  // status, not the provider's word. The count of 2 is the number of requests submitted, not the
  // five results read later.
  const auto info = logs.messages("OpenAILMInvoker", qorv_core::LogLevel::info);
  EXPECT_EQ(info.front(), "Created batch job with ID 'batch_1' with 2 requests.");
  EXPECT_EQ(info.at(1), "Batch job 'batch_1' status: 'in_progress'");
  EXPECT_EQ(info.back(), "Retrieved results for batch job with ID: 'batch_1'.");
  const auto warnings = logs.messages("OpenAILMInvoker", qorv_core::LogLevel::warning);
  // One warning for each unusable line, in the file's order. The exact list also shows that the
  // repeated "b" is replaced without a warning.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Batch result for custom ID 'c' has a provider error: {'code': 'server_error', 'message': "
                          "'boom'}.",
                          "OpenAI batch result for custom ID 'd' has no response body.",
                          "Failed to parse the OpenAI batch response body for custom ID 'e'."}));
}

// Two properties of `create`: a configured key that the body already has replaces the value where
// it stands, while a new key goes to the end; and a request that cannot be built stops the batch
// before anything is uploaded.
TEST(OpenAIBatchOperations, ConfigurationMergesInPlaceAndABadRequestSendsNothing) {
  qorv_test::FakeServer server;
  route_job(server, {"validating"});
  auto invoker = make(server, {});
  ops::BatchRequests requests{{"x", schema::LMInput(std::string("Hi"))}};
  // `model` keeps its first place with the new value and `temperature` is appended after `input`.
  // The integer 0 must be written as 0, not 0.0.
  run_task([&] { return invoker->batch().create(requests, json::object{{"temperature", 0}, {"model", "gpt-other"}}); });
  EXPECT_EQ(requests_to(server, "/v1/files").at(0).part("file")->data,
            "{\"custom_id\": \"x\", \"method\": \"POST\", \"url\": \"/v1/responses\", \"body\": {\"model\": "
            "\"gpt-other\", \"input\": [{\"role\": \"user\", \"content\": [{\"type\": \"input_text\", \"text\": "
            "\"Hi\"}]}], \"temperature\": 0}}");

  const auto sent = server.requests().size();
  // The first request is still valid. Adding one with no messages must fail the whole call, so the
  // request count taken above stays the same.
  requests.emplace_back("empty", schema::LMInput(std::vector<schema::Message>{}));
  EXPECT_ANY_THROW(run_task([&] { return invoker->batch().create(requests); }));
  EXPECT_EQ(server.requests().size(), sent);
}

// Runs `invoke` through each way a job can end without results, and checks both the message and
// how many status checks were spent.
TEST(OpenAIBatchOperations, InvokeStopsOnEveryOtherEnd) {
  struct Case {
    std::vector<std::string> statuses;
    std::optional<long long> max_iterations;
    std::string message;
    std::size_t status_checks;
  };
  // The provider's words are mapped before they reach the message: "cancelling" becomes CANCELING
  // with a single l, "cancelled" is reported as FAILED, and a word the client does not know
  // becomes UNKNOWN and ends the wait instead of being polled on. In the last case the job stays
  // in progress, so the limit of 3 allows exactly three checks.
  const std::vector<Case> cases{
      {{"in_progress", "failed"},
       std::nullopt,
       "Batch 'batch_1' ended with status: <BatchStatus.FAILED: 'failed'>. Submit the batch again and retry.",
       2},
      {{"validating", "expired"},
       std::nullopt,
       "Batch 'batch_1' ended with status: <BatchStatus.EXPIRED: 'expired'>. Submit the batch again and retry.",
       2},
      {{"cancelling"},
       std::nullopt,
       "Batch 'batch_1' ended with status: <BatchStatus.CANCELING: 'canceling'>. Submit the batch again and retry.",
       1},
      {{"cancelled"},
       std::nullopt,
       "Batch 'batch_1' ended with status: <BatchStatus.FAILED: 'failed'>. Submit the batch again and retry.",
       1},
      {{"surprising"},
       std::nullopt,
       "Batch 'batch_1' ended with status: <BatchStatus.UNKNOWN: 'unknown'>. Submit the batch again and retry.",
       1},
      {{"in_progress"},
       3,
       "Batch 'batch_1' reached the maximum number of iterations: 3. Increase the maximum iterations or check the "
       "batch status later.",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    qorv_test::FakeServer server;
    route_job(server, c.statuses);
    auto invoker = make(server, {});
    ops::BatchRequests requests{{"a", schema::LMInput(std::string("Hi"))}};
    batch_kit::expect_invoke_error(*invoker, requests, c.max_iterations, c.message);
    // An unsuccessful end takes no further look at the job. For {"in_progress", "failed"} the
    // count is 2, whereas the completed job in the first test needs one extra read for its output
    // file.
    EXPECT_EQ(requests_to(server, "/v1/batches/batch_1").size(), c.status_checks);
    EXPECT_TRUE(requests_to(server, "/v1/files/file-out/content").empty());
  }
}

TEST(OpenAIBatchOperations, RetrieveOfAnUnfinishedJobReadsNoFile) {
  qorv_test::FakeServer server;
  route_job(server, {"failed"});
  // Routed again after `route_job`, whose job has null errors. This reply takes the place of the
  // earlier one, so the error list can appear in the log.
  server.route("GET", "/v1/batches/batch_1",
               Reply::json(batch("failed", {{"object", "list"}, {"data", json::array{{{"code", "invalid_json"}}}}})));
  auto invoker = make(server, {});
  qorv_core::testing::LogCapture logs;
  // Retrieving a failed job is not an error for the caller: the result is empty and the reason
  // goes to the log.
  EXPECT_TRUE(run_task([&] { return invoker->batch().retrieve("batch_1", json::object{{"ignored", true}}); }).empty());
  EXPECT_EQ(logs.messages("OpenAILMInvoker"),
            (std::vector<std::string>{"Batch job 'batch_1' did not succeed with state 'failed'.",
                                      "Error: {'object': 'list', 'data': [{'code': 'invalid_json'}]}."}));
  // The single request is the job lookup itself, so no output file was asked for.
  EXPECT_EQ(server.requests().size(), 1u);
}

// One bad line fails the whole retrieval, even with valid lines before and after it.
TEST(OpenAIBatchOperations, AMalformedResultLineFailsNamingItsLine) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{not json", "Line 3 of the batch output file is not valid JSON."},
      {"[1, 2]", "Line 3 of the batch output file is not a JSON object."},
      {R"({"custom_id": "x", "error": "plain text"})",
       "Line 3 of the batch output file holds an error that is not a map."},
  };
  for (const auto& [bad, message] : cases) {
    qorv_test::FakeServer server;
    // Blank lines are skipped as results but still counted: the good line is 1, the empty one 2
    // and the bad one 3, so the number matches what an editor would show.
    route_job(server, {"completed"}, result_line("a", body("ok")) + "\n\n" + bad + "\n" + result_line("b", body("ok")));
    auto invoker = make(server, {});
    try {
      run_task([&] { return invoker->batch().retrieve("batch_1"); });
      ADD_FAILURE() << "no error for " << bad;
    } catch (const qorv_core::net::ProtocolError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// An uploaded file is of no use once its job is refused, so `create` deletes it and still passes
// the error on.
TEST(OpenAIBatchOperations, ARefusedJobRemovesItsInputFile) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/files", Reply::json(file_record("file-in")));
  server.route("POST", "/v1/batches",
               Reply::json({{"error", {{"message", "Too many batches"}, {"type", "invalid_request_error"}}}}, 400));
  server.route("DELETE", "/v1/files/file-in", Reply::json({{"id", "file-in"}, {"deleted", true}}));
  auto invoker = make(server, {});
  ops::BatchRequests requests{{"a", schema::LMInput(std::string("Hi"))}};
  EXPECT_ANY_THROW(run_task([&] { return invoker->batch().create(requests); }));
  const auto sent = server.requests();
  // Upload, refused creation, removal. An exact count of three also shows that the 400 was not
  // tried again.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].method, "DELETE");
  EXPECT_EQ(sent[2].path, "/v1/files/file-in");
}

// The job creation never answers; the attempt's time limit ends the run, and the input file
// that no job holds is removed on the way out.
TEST(OpenAIBatchOperations, ATimedOutCreationRemovesItsInputFile) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/files", Reply::json(file_record("file-in")));
  server.route("POST", "/v1/batches", Reply::json(batch("validating")).stall());
  server.route("DELETE", "/v1/files/file-in", Reply::json({{"id", "file-in"}, {"deleted", true}}));
  lm::OpenAILMInvokerOptions options;
  qorv_core::RetryConfig retry;
  // Long enough that the upload before the stalled request never times out on a loaded machine.
  retry.timeout = 1.5;
  options.base.retry_config = retry;
  auto invoker = make(server, options);
  ops::BatchRequests requests{{"a", schema::LMInput(std::string("Hi"))}};
  // The caller must see the timeout itself, not an error from the cleanup that follows it.
  EXPECT_THROW(run_task([&] { return invoker->batch().invoke(requests, std::nullopt, 0.0); }), qorv_core::TimeoutError);
  const auto removals = requests_to(server, "/v1/files/file-in");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].method, "DELETE");
}

TEST(OpenAIBatchOperations, ListAndCancel) {
  qorv_test::FakeServer server;
  // "paused" is not a status the client knows, and `has_more` is true to show that the listing
  // does not go on to a second page.
  server.route("GET", "/v1/batches",
               Reply::json({{"object", "list"},
                            {"data", json::array{batch("validating"), batch("completed"), batch("paused")}},
                            {"has_more", true},
                            {"last_id", "batch_1"}}));
  // The slashes of the ID must arrive as %2F. Sent raw, "a/../files" would add path segments and
  // could point the cancel request at another resource.
  server.route("POST", "/v1/batches/a%2F..%2Ffiles/cancel", Reply::json(batch("cancelling")));
  auto invoker = make(server, {});
  qorv_core::testing::LogCapture logs;
  const auto entries = run_task([&] { return invoker->batch().list(); });
  ASSERT_EQ(entries.size(), 3u);
  // The whole entry is compared, so the provider's other fields must be dropped and "validating"
  // mapped to "in_progress".
  EXPECT_EQ(json::serialize(entries[0]), R"({"id":"batch_1","status":"in_progress"})");
  EXPECT_EQ(entries[1].at("status"), "finished");
  EXPECT_EQ(entries[2].at("status"), "unknown");
  EXPECT_EQ(server.requests().size(), 1u);  // the first page only

  run_task([&] { return invoker->batch().cancel("a/../files"); });
  EXPECT_EQ(server.requests().back().target, "/v1/batches/a%2F..%2Ffiles/cancel");
  EXPECT_EQ(logs.messages("OpenAILMInvoker"),
            (std::vector<std::string>{"Found 3 batch jobs.",
                                      "Found unknown processing status: 'paused'. Assigning 'BatchStatus.UNKNOWN'.",
                                      "Cancelled batch job with ID: 'a/../files'."}));
  EXPECT_EQ(invoker->batch().supported_methods(),
            (ops::SupportedMethods{"invoke", "create", "status", "retrieve", "list", "cancel"}));
}

}  // namespace openai_batch_test

}  // namespace QORV_UNITY_ID
