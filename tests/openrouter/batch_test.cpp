// The OpenRouter batch namespace against the gateway's fixed host: the batch body, status
// sequences with the not-found retries, inline results with their failure cases, and paged listings.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/openrouter_batch_operations.hpp"
#include "support.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace openrouter_batch_test {

using namespace openrouter_test;
namespace ex = qorv_zavodizod::exceptions;
namespace ops = qorv_zavodizod::lm_invoker::operations;
using qorv_core::LogLevel;

// Runs the batch operations of the OpenRouter invoker against a scripted gateway and checks the
// requests sent, the values returned and the log lines written under this logger name. Small
// builders make the job, result item and listing page replies, and each test routes them on its
// server before it makes an invoker and runs the coroutines. A route with a single reply gives it
// to every request, while a route with a vector hands its replies out in turn. The order of calls
// in a test must therefore match the order of its replies.
constexpr const char* kLogger = "OpenRouterLMInvoker";

// A null results value leaves the key out, while error is always present and null by default. So
// job("completed") is a finished job that carries no results at all.
json::value job(std::string status, json::value results = nullptr, json::value error = nullptr) {
  json::object j{{"id", "b-7"}, {"status", std::move(status)}, {"error", std::move(error)}};
  if (!results.is_null()) j["results"] = std::move(results);
  return j;
}

// A null custom_id or body leaves that key out, but a null status_code is sent as an explicit
// null. For example, item("server", 500, nullptr) has a status and no body, and item(nullptr, 200,
// json::object{}) has an empty body and no id.
json::value item(json::value custom_id, json::value status_code, json::value body, json::value error = nullptr) {
  json::object response{{"status_code", std::move(status_code)}};
  if (!body.is_null()) response["body"] = std::move(body);
  json::object out{{"response", std::move(response)}, {"error", std::move(error)}};
  if (!custom_id.is_null()) out["custom_id"] = std::move(custom_id);
  return out;
}

// A chat completion as a batch result carries it.
json::value text_completion(const std::string& text) {
  json::value completion = openai_fake::text_completion(text);
  // as_object() gives a reference, so this writes into the completion that is returned and not
  // into a copy.
  completion.as_object()["created"] = 1700000000;
  return completion;
}

// The static_cast relies on batch() of an OpenRouter invoker returning this very type. The delays
// are set on the object the invoker keeps, so a test may drop the returned reference and go on
// through invoker->batch().
ops::OpenRouterBatchOperations& batch_of(lm::OpenRouterLMInvoker& invoker) {
  auto& batch = static_cast<ops::OpenRouterBatchOperations&>(invoker.batch());
  // The not-found retries keep their count; the test does not wait their delays.
  batch.status_retry_base_delay = 0.0;
  batch.status_retry_max_delay = 0.0;
  return batch;
}

// The job's status as text (the status type has no empty state for the task runner).
std::string status_of(ops::BatchOperations& batch, std::string id) {
  // The lambda captures batch and id by reference, which holds because run_task returns only once
  // the coroutine has given its result.
  return run_task([&]() -> qorv_core::Task<std::string> {
    co_return std::string((co_await batch.status(id)).value());
  });
}

// Only the path is compared, not the query, so all the pages of one listing match. The copies keep
// the order in which the server lists its requests.
std::vector<qorv_test::RecordedRequest> requests_to(const FakeServer& server, std::string_view path) {
  std::vector<qorv_test::RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// The ids go in as c, a, b, so a body built in sorted order would fail the comparison.
TEST(OpenRouterBatch, CreatePostsOneBodyInTheCallersOrder) {
  Gateway gateway;
  gateway.server.route("POST", kBatchesPath, Reply::json({{"id", "b-7"}, {"status", "validating"}}));
  lm::OpenRouterOptions options{.provider = utils::Value("p")};
  // The temperature is set on the invoker and not passed to create, yet it has to show up in the
  // body of each of the three requests.
  options.base.default_hyperparameters = json::object{{"temperature", 0.5}};
  auto invoker = gateway.make(std::move(options));
  qorv_core::testing::LogCapture logs;

  ops::BatchRequests requests;
  requests.emplace_back("c", schema::LMInput(std::string("Third")));
  requests.emplace_back("a", schema::LMInput(std::vector<schema::Message>{
                                 schema::Message::system(schema::MessageContent{std::string("Be brief.")}),
                                 schema::Message::user(schema::MessageContent{std::string("Hi")})}));
  requests.emplace_back("b", schema::LMInput(std::string("Bye")));
  EXPECT_EQ(run_task([&] { return invoker->batch().create(requests); }), "b-7");

  const auto posted = requests_to(gateway.server, kBatchesPath);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer or-key");
  // A plain string prompt becomes a user message whose content is a list with one text part, not a
  // bare string.
  const auto user = [](const char* text) {
    return json::value{{"role", "user"}, {"content", json::array{{{"type", "text"}, {"text", text}}}}};
  };
  const auto body = [](json::array messages) {
    return json::value{{"model", "openai/gpt-test"}, {"messages", std::move(messages)}, {"temperature", 0.5}};
  };
  const json::value system{{"role", "system"}, {"content", json::array{{{"type", "text"}, {"text", "Be brief."}}}}};
  // Boost.JSON compares arrays by position and objects without regard to key order. This check
  // therefore fixes the order of requests and messages but not the order of fields. The model
  // stands both at batch level and in each entry, while the provider stands at batch level only.
  EXPECT_EQ(posted[0].json(), (json::value{{"endpoint", "/v1/chat/completions"},
                                           {"model", "openai/gpt-test"},
                                           {"provider", {{"order", json::array{"p"}}}},
                                           {"completion_window", "24h"},
                                           {"requests", json::array{
                                                            {{"custom_id", "c"}, {"body", body({user("Third")})}},
                                                            {{"custom_id", "a"}, {"body", body({system, user("Hi")})}},
                                                            {{"custom_id", "b"}, {"body", body({user("Bye")})}},
                                                        }}}));
  // Comparing the whole list also shows that create writes no other info line to this logger.
  EXPECT_EQ(logs.messages(kLogger, LogLevel::info),
            (std::vector<std::string>{"Created batch job with ID 'b-7' with 3 requests."}));
}

// Both the invoker and the call bring routing preferences here. The invoker's go to the batch
// level, and those inside the call's extra_body are dropped from the entry.
TEST(OpenRouterBatch, ExtraBodyIsFlattenedAndPreferencesTravelOnce) {
  struct Case {
    const char* name;
    utils::Value provider;
    const char* batch_provider;  // JSON of the batch-level "provider"; null: absent
  };
  // An unset provider leaves the field out, while an empty map is still sent as {}. The chat
  // request differs on this point: there an empty map sends no provider field.
  const Case cases[] = {
      {"one name", utils::Value("p"), R"({"order": ["p"]})"},
      {"none", utils::Value(), nullptr},
      {"empty map", utils::Value(utils::AnyMap{}), "{}"},
  };
  Gateway gateway;
  gateway.server.route("POST", kBatchesPath, Reply::json({{"id", "b-7"}}));
  // The call overrides the model and hides a second provider in extra_body, so the checks below
  // can tell which values belong to the batch and which to an entry.
  const json::object hyperparameters = json::parse(R"({"temperature": 0.2, "model": "other/model",
      "extra_body": {"provider": {"order": ["x"]}, "k": 1}})").as_object();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = gateway.make({.provider = c.provider});
    ops::BatchRequests requests{{"a", schema::LMInput(std::string("Hi"))}};
    run_task([&] { return invoker->batch().create(requests, hyperparameters); });
    const json::object body = gateway.last_body(kBatchesPath);
    // The batch keeps the invoker's model even though the call names other/model, which shows up
    // only inside the entry.
    EXPECT_EQ(body.at("model"), "openai/gpt-test");
    if (c.batch_provider == nullptr)
      EXPECT_FALSE(body.contains("provider"));
    else
      EXPECT_EQ(body.at("provider"), json::parse(c.batch_provider));
    // The key k moves from extra_body to the top level of the entry, next to temperature 0.2. The
    // wrapper itself and its provider with order x are gone.
    EXPECT_EQ(body.at("requests").at(0).at("body"),
              json::parse(R"({"model": "other/model",
                              "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}],
                              "temperature": 0.2, "k": 1})"));
  }

  // Without hyperparameters the builtin routing entry never reaches a request body; an empty
  // request map still posts a batch.
  auto invoker = gateway.make({.provider = utils::Value("p")});
  // The capture starts after the loop, so it holds only the lines of the two create calls that
  // follow, and back() reads the one for the empty batch.
  qorv_core::testing::LogCapture logs;
  run_task([&] { return invoker->batch().create({{"a", schema::LMInput(std::string("Hi"))}}); });
  const json::object entry = gateway.last_body(kBatchesPath).at("requests").at(0).at("body").as_object();
  EXPECT_FALSE(entry.contains("provider"));
  EXPECT_FALSE(entry.contains("extra_body"));
  run_task([&] { return invoker->batch().create({}); });
  EXPECT_EQ(gateway.last_body(kBatchesPath).at("requests"), json::array{});
  EXPECT_EQ(logs.messages(kLogger, LogLevel::info).back(), "Created batch job with ID 'b-7' with 0 requests.");
}

// The two failures come at different points: an invalid request stops create before anything is
// posted, while a missing id can show only after the post.
TEST(OpenRouterBatch, CreateSendsNothingWhenARequestIsInvalidOrTheReplyHasNoId) {
  Gateway gateway;
  gateway.server.route("POST", kBatchesPath, Reply::json({{"status", "validating"}}));
  auto invoker = gateway.make();
  // Request a is valid and b has no messages. One bad entry is enough to stop the whole batch; a
  // is not sent on its own.
  ops::BatchRequests invalid{{"a", schema::LMInput(std::string("Hi"))},
                             {"b", schema::LMInput(std::vector<schema::Message>{})}};
  EXPECT_ANY_THROW(run_task([&] { return invoker->batch().create(invalid); }));
  // This has to stand before the next create, which does reach the server and would make the list
  // non-empty.
  EXPECT_TRUE(gateway.server.requests().empty());
  EXPECT_THROW(run_task([&] { return invoker->batch().create({{"a", schema::LMInput(std::string("Hi"))}}); }),
               qorv_core::net::ProtocolError);
}

TEST(OpenRouterBatch, StatusMapsEveryStateAndRetriesOnlyNotFound) {
  // Three words count as in progress, and both failed and cancelled end as FAILED. The word paused
  // stands for any state the mapping does not know: it gives UNKNOWN and a log line instead of an
  // exception.
  const std::pair<const char*, schema::BatchStatus> states[] = {
      {"validating", schema::BatchStatus::IN_PROGRESS}, {"in_progress", schema::BatchStatus::IN_PROGRESS},
      {"finalizing", schema::BatchStatus::IN_PROGRESS}, {"cancelling", schema::BatchStatus::CANCELING},
      {"completed", schema::BatchStatus::FINISHED},     {"failed", schema::BatchStatus::FAILED},
      {"expired", schema::BatchStatus::EXPIRED},        {"cancelled", schema::BatchStatus::FAILED},
      {"paused", schema::BatchStatus::UNKNOWN},
  };
  const Reply not_found = Reply::json(openai_fake::error_body("no such batch", nullptr, "not_found"), 404);
  Gateway gateway;
  // The route gets 17 replies in the order the test uses them: nine states, two not-found answers
  // and a job, four not-found answers, and one server error.
  std::vector<Reply> replies;
  for (const auto& [state, expected] : states) replies.push_back(Reply::json(job(state)));
  replies.push_back(not_found);
  replies.push_back(not_found);
  replies.push_back(Reply::json(job("in_progress")));
  // Four answers are exactly what one call may use, the first try and three retries. With one
  // retry more, the call would also take the server error below and the request counts would no
  // longer fit.
  for (int i = 0; i < 4; ++i) replies.push_back(not_found);
  replies.push_back(Reply::json(openai_fake::error_body("boom", nullptr, "server_error"), 500));
  gateway.server.route("GET", std::string(kBatchesPath) + "/b-7", std::move(replies));
  auto invoker = gateway.make();
  auto& batch = batch_of(*invoker);
  qorv_core::testing::LogCapture logs;

  for (const auto& [state, expected] : states) {
    SCOPED_TRACE(state);
    EXPECT_EQ(status_of(batch, "b-7"), expected.value());
  }
  EXPECT_TRUE(logs.contains("Found unknown processing status: 'paused'. Assigning 'BatchStatus.UNKNOWN'."));
  // Each status call writes one info line, so index 4 belongs to the fifth state, completed. The
  // line shows the mapped word finished, not the gateway's word.
  EXPECT_EQ(logs.messages(kLogger, LogLevel::info).at(4), "Batch job 'b-7' status: 'finished'");

  // Two not-found answers, then the job.
  logs.clear();
  EXPECT_EQ(status_of(batch, "b-7"), "in_progress");
  // The two not-found answers leave no line of their own in the list; only the final status is
  // logged.
  EXPECT_EQ(logs.messages(kLogger), (std::vector<std::string>{"Batch job 'b-7' status: 'in_progress'"}));
  // Twelve requests have been made by now, nine for the states and three for the retried call. The
  // two checks below thus expect totals of 16 and 17.
  const std::size_t before = gateway.server.requests().size();
  // Not found four times: the first answer and three retries, then the client's error.
  EXPECT_ANY_THROW(status_of(batch, "b-7"));
  EXPECT_EQ(gateway.server.requests().size(), before + 4);
  // Any other failure is not repeated.
  EXPECT_ANY_THROW(status_of(batch, "b-7"));
  EXPECT_EQ(gateway.server.requests().size(), before + 5);
}

// The test covers the whole chain of create, repeated status and retrieve behind one invoke call.
TEST(OpenRouterBatch, InvokePollsTheJobAndReadsItsInlineResults) {
  Gateway gateway;
  gateway.server.route("POST", kBatchesPath, Reply::json({{"id", "b-7"}}));
  const json::value results = json::array{item("a", 200, text_completion("answer a")),
                                          item("b", 200, text_completion("answer b"))};
  // The first three replies keep the polling going and the fourth ends it. The fifth answers a
  // separate fetch of the job for its results, so the completed job has to be scripted twice.
  gateway.server.route("GET", std::string(kBatchesPath) + "/b-7",
                       std::vector<Reply>{Reply::json(job("validating")), Reply::json(job("in_progress")),
                                          Reply::json(job("finalizing")), Reply::json(job("completed", results)),
                                          Reply::json(job("completed", results))});
  auto invoker = gateway.make();
  // Called only for its side effect: it sets the retry delays to zero on the object that
  // invoker->batch() returns below.
  batch_of(*invoker);
  ops::BatchRequests requests{{"a", schema::LMInput(std::string("A"))}, {"b", schema::LMInput(std::string("B"))}};
  const auto out = run_task([&] { return invoker->batch().invoke(requests, std::nullopt, 0.0); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("a").text(), "answer a");
  EXPECT_EQ(out.at("b").text(), "answer b");
  // Three unfinished polls, one finished poll and one fetch for the results make five requests.
  EXPECT_EQ(requests_to(gateway.server, std::string(kBatchesPath) + "/b-7").size(), 5u);
}

// One reply carries an item for each outcome, which also shows the order of the checks: provider
// error, then HTTP status, then missing body, then parsing. An item that fails gives an output
// with finish details and does not stop the others.
TEST(OpenRouterBatch, RetrieveTurnsEachResultItemIntoAnOutput) {
  // This is well-formed JSON but not a complete chat completion, so it gets past the empty-body
  // check and fails in parsing.
  const json::value parse_failure = {{"id", "x"}, {"object", "chat.completion.chunk"}};
  // The items sit on the edges of the checks. Status 399 passes and 400 fails, and a null status
  // counts as no failure. The provider item has status 200 and a good completion, yet its error
  // wins. The server item has no body but is reported by its status, because the status is looked
  // at first.
  const json::value results = json::array{
      item("ok", 200, text_completion("fine"), json::object{}),  // an empty error is no error
      item("provider", 200, text_completion("ignored"), {{"code", 502}, {"message", "upstream"}}),
      item("bad-request", 400, {{"error", "bad"}}),
      item("just-below", 399, text_completion("399 passes")),
      item("no-status", nullptr, text_completion("no status passes")),
      item("server", 500, nullptr),
      item("empty", 200, json::object{}),
      item("unparsable", 200, parse_failure),
      item("dup", 200, text_completion("first")),
      item("dup", 200, text_completion("second")),
      item(nullptr, 200, json::object{}),
  };
  Gateway gateway;
  gateway.server.route("GET", std::string(kBatchesPath) + "/b-7", Reply::json(job("completed", results)));
  auto invoker = gateway.make();
  qorv_core::testing::LogCapture logs;
  const auto out = run_task([&] { return invoker->batch().retrieve("b-7"); });

  // Eleven items give ten outputs: the two dup items share one key, and the item without a custom
  // ID still gets an entry.
  EXPECT_EQ(out.size(), 10u);
  EXPECT_EQ(out.at("ok").text(), "fine");
  // A provider error is passed on as it came, without the "error" wrapper that the other failures
  // get, and the completion beside it is not read.
  EXPECT_EQ(out.at("provider").finish_details.to_json(), (json::object{{"code", 502}, {"message", "upstream"}}));
  EXPECT_TRUE(out.at("provider").outputs.empty());
  EXPECT_EQ(out.at("bad-request").finish_details.to_json(),
            json::parse(R"({"error": {"type": "http_error", "status_code": 400, "body": {"error": "bad"}}})"));
  EXPECT_EQ(out.at("just-below").text(), "399 passes");
  EXPECT_EQ(out.at("no-status").text(), "no status passes");
  // The body key stays in the details as null when the item had none.
  EXPECT_EQ(out.at("server").finish_details.to_json(),
            json::parse(R"({"error": {"type": "http_error", "status_code": 500, "body": null}})"));
  EXPECT_EQ(out.at("empty").finish_details.to_json(),
            json::parse(R"({"error": {"type": "response_body_missing",
                "message": "OpenRouter batch result for custom ID 'empty' has no response body."}})"));
  EXPECT_EQ(out.at("unparsable").finish_details.to_json(),
            json::parse(R"({"error": {"type": "response_parse_error",
                "message": "Failed to parse the OpenRouter batch response body for custom ID 'unparsable'."}})"));
  // For a repeated custom ID the later item replaces the earlier one, and no warning is logged for
  // it.
  EXPECT_EQ(out.at("dup").text(), "second");

  // The warnings follow the order of the items. The ones that pass, among them the 399 and the one
  // without a status, add no line. A missing custom ID is printed as None.
  EXPECT_EQ(logs.messages(kLogger, LogLevel::warning),
            (std::vector<std::string>{
                "Batch result for custom ID 'provider' has a provider error: {'code': 502, 'message': 'upstream'}.",
                "Batch result for custom ID 'bad-request' returned HTTP status 400.",
                "Batch result for custom ID 'server' returned HTTP status 500.",
                "OpenRouter batch result for custom ID 'empty' has no response body.",
                "Failed to parse the OpenRouter batch response body for custom ID 'unparsable'.",
                "OpenRouter batch result for custom ID None has no response body."}));
  // The parse warning must also carry the caught exception, which is kept in the log record apart
  // from the message text and so needs its own check.
  bool failure_attached = false;
  for (const auto& record : logs.records())
    if (record.message.starts_with("Failed to parse")) failure_attached = !record.exception.empty();
  EXPECT_TRUE(failure_attached);
  EXPECT_EQ(logs.messages(kLogger, LogLevel::info).back(), "Retrieved results for batch job with ID: 'b-7'.");
}

// An unfinished job, a failed one and a completed one without results all give an empty map, so
// the caller cannot tell them apart by the return value. The difference is in the log.
TEST(OpenRouterBatch, RetrieveOfAnUnfinishedJobReturnsNothing) {
  Gateway gateway;
  gateway.server.route("GET", std::string(kBatchesPath) + "/b-7",
                       std::vector<Reply>{Reply::json(job("in_progress")),
                                          Reply::json(job("failed", nullptr, {{"message", "quota"}})),
                                          Reply::json(job("completed")), Reply::json({{"id", "b-7"}})});
  auto invoker = gateway.make();
  qorv_core::testing::LogCapture logs;
  EXPECT_TRUE(run_task([&] { return invoker->batch().retrieve("b-7"); }).empty());
  EXPECT_TRUE(run_task([&] { return invoker->batch().retrieve("b-7"); }).empty());
  EXPECT_TRUE(run_task([&] { return invoker->batch().retrieve("b-7"); }).empty());
  // The error text is added only when the job carries one. The completed job is logged as
  // retrieved although it had no results.
  EXPECT_EQ(logs.messages(kLogger, LogLevel::info),
            (std::vector<std::string>{"Batch job 'b-7' did not succeed with state 'in_progress'.",
                                      "Batch job 'b-7' did not succeed with state 'failed'. Error: {'message': "
                                      "'quota'}.",
                                      "Retrieved results for batch job with ID: 'b-7'."}));
  // A job without a status fails the call.
  EXPECT_THROW(run_task([&] { return invoker->batch().retrieve("b-7"); }), qorv_core::net::ProtocolError);
}

// The id contains a slash and dots. Unescaped, it would split into two path segments and could
// lead out of the batches path.
TEST(OpenRouterBatch, BatchIdsStayOneSegment) {
  Gateway gateway;
  // The route is registered under the escaped form, so the status call succeeds only if the slash
  // was sent as %2F.
  gateway.server.route("GET", std::string(kBatchesPath) + "/..%2Ffiles", Reply::json(job("completed")));
  auto invoker = gateway.make();
  EXPECT_EQ(status_of(invoker->batch(), "../files"), "finished");
  // The raw request target is compared, since that is where the escaping can be seen.
  EXPECT_EQ(gateway.server.requests().back().target, std::string(kBatchesPath) + "/..%2Ffiles");
}

// has_more is always written, while a null last_id leaves the key out, which is how a test makes a
// page without a cursor.
json::value page(std::vector<std::pair<const char*, const char*>> jobs, json::value has_more, json::value last_id) {
  json::array data;
  for (const auto& [id, status] : jobs) data.push_back({{"id", id}, {"status", status}});
  json::object p{{"object", "list"}, {"data", std::move(data)}, {"has_more", std::move(has_more)}};
  if (!last_id.is_null()) p["last_id"] = std::move(last_id);
  return p;
}

// The last_id of one page becomes the after parameter of the next request. The loop ends on
// has_more, so the last page's cursor b4 is never sent.
TEST(OpenRouterBatch, ListFollowsTheCursorOverEveryPage) {
  Gateway gateway;
  gateway.server.route("GET", kBatchesPath,
                       std::vector<Reply>{
                           Reply::json(page({{"b1", "completed"}, {"b2", "in_progress"}}, true, "b2")),
                           Reply::json(page({{"b3", "cancelled"}}, true, "b3")),
                           Reply::json(page({{"b4", "weird"}}, false, "b4")),
                       });
  auto invoker = gateway.make();
  qorv_core::testing::LogCapture logs;
  const auto jobs = run_task([&] { return invoker->batch().list(); });
  std::vector<json::value> got(jobs.begin(), jobs.end());
  // Listed jobs go through the same mapping as single ones: cancelled becomes failed, and the
  // unknown word weird becomes unknown.
  EXPECT_EQ(json::value(json::array(got.begin(), got.end())),
            json::parse(R"([{"id": "b1", "status": "finished"}, {"id": "b2", "status": "in_progress"},
                            {"id": "b3", "status": "failed"}, {"id": "b4", "status": "unknown"}])"));
  const auto sent = requests_to(gateway.server, kBatchesPath);
  ASSERT_EQ(sent.size(), 3u);
  // The first request has no query at all, not an empty after parameter.
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[1].query, "after=b2");
  EXPECT_EQ(sent[2].query, "after=b3");
  EXPECT_EQ(logs.messages(kLogger, LogLevel::info), (std::vector<std::string>{"Found 4 batch jobs."}));
}

// A gateway that repeats its cursors must not keep the listing running forever. The cases separate
// the endings that keep the jobs read so far from those that throw.
TEST(OpenRouterBatch, ListStopsOnAStuckOrMissingCursorAndRefusesACycle) {
  struct Case {
    const char* name;
    std::vector<json::value> pages;
    std::size_t requests;
    std::size_t jobs;  // 0 with `fails`
    bool fails = false;
  };
  // If the new cursor equals the one just used, the listing stops and keeps both pages: b1, then
  // b1 again, gives two requests and two jobs. If it returns to an older one, as in A, B, A, the
  // call throws after the third request and gives no jobs. An empty data array is a valid page,
  // but a page lacking data is an error.
  const Case cases[] = {
      {"no jobs", {page({}, false, nullptr)}, 1, 0},
      {"more without a cursor", {page({{"b1", "completed"}}, true, nullptr)}, 1, 1},
      {"cursor does not move",
       {page({{"b1", "completed"}}, true, "b1"), page({{"b2", "completed"}}, true, "b1")}, 2, 2},
      {"cursor cycles",
       {page({{"b1", "completed"}}, true, "A"), page({{"b2", "completed"}}, true, "B"),
        page({{"b3", "completed"}}, true, "A")},
       3, 0, true},
      {"page without data", {json::object{{"has_more", false}}}, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway for each case keeps the request count at the end of the loop free of earlier
    // cases.
    Gateway gateway;
    std::vector<Reply> replies;
    for (const auto& p : c.pages) replies.push_back(Reply::json(p));
    gateway.server.route("GET", kBatchesPath, std::move(replies));
    auto invoker = gateway.make();
    if (c.fails) {
      EXPECT_THROW(run_task([&] { return invoker->batch().list(); }), qorv_core::net::ProtocolError);
    } else {
      qorv_core::testing::LogCapture logs;
      EXPECT_EQ(run_task([&] { return invoker->batch().list(); }).size(), c.jobs);
      EXPECT_EQ(logs.messages(kLogger, LogLevel::info).back(), "Found " + std::to_string(c.jobs) + " batch jobs.");
    }
    // Checked for the throwing cases too, since it shows at which page the listing gave up.
    EXPECT_EQ(gateway.server.requests().size(), c.requests);
  }
}

// Cancel is missing from the supported set, and calling it anyway throws before any request is
// made.
TEST(OpenRouterBatch, CancelIsNotOffered) {
  Gateway gateway;
  auto invoker = gateway.make();
  EXPECT_FALSE(invoker->batch().supported_methods().contains("cancel"));
  // The full set is compared, so a method added to the namespace has to be added here as well.
  EXPECT_EQ(invoker->batch().supported_methods(),
            (ops::SupportedMethods{"create", "status", "retrieve", "list", "invoke"}));
  EXPECT_THROW(run_task([&] { return invoker->batch().cancel("b-7"); }), ex::OperationUnsupportedError);
  EXPECT_TRUE(gateway.server.requests().empty());
}

}  // namespace openrouter_batch_test

}  // namespace QORV_UNITY_ID
