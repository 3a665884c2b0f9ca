// The OpenAI data-store namespace against a fake vector-store service.
#include <atomic>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "openai_responses/fake_responses.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/openai_data_store_operations.hpp"
#include "support/openapi_check.hpp"
#include "requests.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace openai_vector_stores_test {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
namespace ops = qorv_zavodizod::lm_invoker::operations;
using namespace responses_fake;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::run_task;
using data_store_test::targets;
using schema::attachment::AttachmentStore;

ops::OpenAIDataStoreOperations& openai_stores(lm::OpenAILMInvoker& invoker) {
  return data_store_test::fast_stores<ops::OpenAIDataStoreOperations>(invoker);
}

// Only the ID and the name vary. The status is "completed" from the start, so the create test has
// a plain field to look for in the metadata.
json::object store_record(std::string id, std::string name) {
  return {{"id", id},
          {"object", "vector_store"},
          {"created_at", 1700000000},
          {"name", name},
          {"usage_bytes", 0},
          {"file_counts", {{"in_progress", 0}, {"completed", 0}, {"failed", 0}, {"cancelled", 0}, {"total", 0}}},
          {"status", "completed"},
          {"metadata", json::object{}}};
}


TEST(OpenAIDataStoreOperations, CreateListDelete) {
  FakeServer server;
  server.route("POST", "/v1/vector_stores", Reply::json(store_record("vs_1", "docs")));
  server.route("GET", "/v1/vector_stores",
               Reply::json({{"object", "list"},
                            {"data", json::array{store_record("vs_1", "docs"), store_record("vs_2", "more")}},
                            {"has_more", true},
                            {"last_id", "vs_2"}}));
  // The ID "vs/../files" has to stay one path segment, so its slashes are sent as %2F. Unlike the
  // Gemini namespace, which refuses such a name, this one encodes it and sends the request.
  server.route("DELETE", "/v1/vector_stores/vs%2F..%2Ffiles",
               Reply::json({{"id", "vs/../files"}, {"object", "vector_store.deleted"}, {"deleted", true}}));
  auto invoker = make(server, {});
  auto& stores = openai_stores(*invoker);
  EXPECT_EQ(stores.supported_methods(), (ops::SupportedMethods{"create", "list", "delete", "add_file"}));
  qorv_core::testing::LogCapture logs;

  // The nested settings show that options pass through unchanged: the body is later compared with
  // this same object, with no renaming of keys.
  const json::object options{{"name", "docs"},
                             {"expires_after", {{"anchor", "last_active_at"}, {"days", 7}}},
                             {"metadata", {{"team", "search"}}}};
  const AttachmentStore created = run_task([&] { return stores.create(options); });
  EXPECT_EQ(created.id, "vs_1");
  EXPECT_EQ(created.provider, "openai");
  // The name is dropped from the metadata, but the ID is kept there as well as in the record's own
  // field.
  EXPECT_FALSE(created.metadata.contains("name"));
  EXPECT_EQ(created.metadata.at("id"), qorv_zavodizod::utils::Value("vs_1"));
  EXPECT_EQ(created.metadata.at("status"), qorv_zavodizod::utils::Value("completed"));
  EXPECT_EQ(server.requests().at(0).json(), json::value(options));
  // Equality with the options shows only that nothing was altered on the way. The schema check
  // adds that the body is one the OpenAI API description accepts.
  EXPECT_TRUE(qorv_test::matches_openai_schema("POST /vector_stores", server.requests().at(0).json()));

  // No settings: an empty body, still a valid request.
  run_task([&] { return stores.create(); });
  EXPECT_EQ(server.requests().at(1).json(), json::value(json::object{}));
  EXPECT_TRUE(qorv_test::matches_openai_schema("POST /vector_stores", server.requests().at(1).json()));

  // One request, however many pages the service reports.
  const auto listed = run_task([&] { return stores.list(); });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].id, "vs_2");

  // The record says "google", and the delete still goes to OpenAI: the provider field does not
  // stop the call.
  run_task([&] { return stores.delete_(AttachmentStore{"vs/../files", "google", {}}); });
  EXPECT_EQ(targets(server), (std::vector<std::string>{"POST /v1/vector_stores", "POST /v1/vector_stores",
                                                       "GET /v1/vector_stores",
                                                       "DELETE /v1/vector_stores/vs%2F..%2Ffiles"}));
  // Both creates log the same ID because the route answers each of them with the same record. The
  // last line shows the ID as the caller gave it, not in its encoded form.
  EXPECT_EQ(logs.messages("OpenAILMInvoker"),
            (std::vector<std::string>{"Created vector store with ID: 'vs_1'.", "Created vector store with ID: 'vs_1'.",
                                      "Found 2 vector stores.", "Deleted vector store with ID: 'vs/../files'."}));
}

// A fake that uploads "file_1", attaches it to the store in the path and answers the status
// requests with `statuses` in turn (the last one repeating).
void serve_add_file(FakeServer& server, std::vector<json::value> statuses) {
  // The upload reply is where "file_1" comes from; the attach, status and delete routes below all
  // depend on the client carrying that ID forward.
  server.route("POST", "/v1/files",
               Reply::json({{"id", "file_1"}, {"object", "file"}, {"bytes", 5}, {"created_at", 1700000000},
                            {"filename", "notes.txt"}, {"purpose", "assistants"}}));
  // The attach reply is still "in_progress", so the client can learn the outcome only by asking
  // for the status afterwards.
  server.route("POST", "/v1/vector_stores/vs_1/files",
               Reply::json({{"id", "file_1"}, {"object", "vector_store.file"}, {"vector_store_id", "vs_1"},
                            {"status", "in_progress"}, {"last_error", nullptr}}));
  std::vector<Reply> replies;
  for (auto& s : statuses) {
    json::object record{{"id", "file_1"}, {"object", "vector_store.file"}, {"vector_store_id", "vs_1"}};
    // The fields of each status are laid over the fixed identity of the file. `status("queued")`,
    // for example, becomes a record with the three ID and type fields, status "queued" and a null
    // `last_error`. Each entry must be a JSON object, or `as_object` throws.
    for (auto& kv : s.as_object()) record[kv.key()] = kv.value();
    replies.push_back(Reply::json(record));
  }
  // With no statuses the GET route is left unregistered, so a test can install its own handler, as
  // the cancellation test does.
  if (!replies.empty()) server.route("GET", "/v1/vector_stores/vs_1/files/file_1", std::move(replies));
  // There are two deletes because there are two resources: this one detaches the file from the
  // store, and the next one removes the uploaded file itself.
  server.route("DELETE", "/v1/vector_stores/vs_1/files/file_1",
               Reply::json({{"id", "file_1"}, {"object", "vector_store.file.deleted"}, {"deleted", true}}));
  server.route("DELETE", "/v1/files/file_1", Reply::json({{"id", "file_1"}, {"object", "file"}, {"deleted", true}}));
}

// `last_error` is null unless given. The "cancelled" case below relies on that to reach the
// fallback error code and message.
json::value status(std::string s, json::value last_error = nullptr) {
  return {{"status", s}, {"last_error", last_error}};
}

TEST(OpenAIDataStoreOperations, AddFileUploadsAttachesAndWaits) {
  FakeServer server;
  // None of the first two statuses may end the wait, so the three entries lead to three status
  // requests and five requests in all.
  serve_add_file(server, {status("in_progress"), status("queued"), status("completed")});
  auto invoker = make(server, {});
  qorv_core::testing::LogCapture logs;
  auto file = schema::Attachment::from_bytes("hello", std::string("notes.txt"));
  // The attributes belong to the file's entry in the store, not to the uploaded file, so they must
  // show up in the attach body and not in the upload form.
  const json::object attributes{{"attributes", {{"team", "search"}}}};
  run_task([&] { return openai_stores(*invoker).add_file(AttachmentStore{"vs_1", "openai", {}}, file, attributes); });

  const auto requests = server.requests();
  // Upload, attach, and one status request per status until "completed" (an unknown one waits on).
  EXPECT_EQ(targets(server), (std::vector<std::string>{"POST /v1/files", "POST /v1/vector_stores/vs_1/files",
                                                       "GET /v1/vector_stores/vs_1/files/file_1",
                                                       "GET /v1/vector_stores/vs_1/files/file_1",
                                                       "GET /v1/vector_stores/vs_1/files/file_1"}));
  const RecordedRequest& upload = requests.at(0);
  // The caller never sets a purpose; the namespace supplies "assistants". Both parts are asserted
  // non-null before they are dereferenced.
  ASSERT_NE(upload.part("purpose"), nullptr);
  EXPECT_EQ(upload.part("purpose")->data, "assistants");
  ASSERT_NE(upload.part("file"), nullptr);
  EXPECT_EQ(upload.part("file")->filename, "notes.txt");
  EXPECT_EQ(upload.part("file")->content_type, file->mime_type);
  EXPECT_EQ(upload.part("file")->data, "hello");
  EXPECT_TRUE(qorv_test::matches_openai_schema("POST /files", qorv_test::multipart_fields(upload)));
  // The caller's settings go to the attach call only.
  const json::value attach = requests.at(1).json();
  // The `file_id` is the one returned by the upload, merged with the caller's settings into a
  // single body.
  EXPECT_EQ(attach, json::parse(R"({"file_id": "file_1", "attributes": {"team": "search"}})"));
  EXPECT_TRUE(qorv_test::matches_openai_schema("CreateVectorStoreFileRequest", attach));
  EXPECT_EQ(logs.messages("OpenAILMInvoker"),
            (std::vector<std::string>{"Uploading file 'notes.txt' to OpenAI Files API.",
                                      "Adding file 'file_1' to vector store 'vs_1'.",
                                      "Added file to data store with ID: 'vs_1'."}));
}

TEST(OpenAIDataStoreOperations, FailedProcessingRaisesAndCleansUp) {
  // `last` is the status that ends the wait. The other members hold what the error should say,
  // with `message` lacking the invoker prefix that is added at the comparison.
  struct Case {
    json::value last;
    std::string message;
    std::string code;
    std::string error_message;
  };
  // The failed file brings its own code and text, which must reach the debug info unchanged. The
  // cancelled one has a null `last_error`, so "unknown_error" and "Unknown error" take their
  // place.
  const std::vector<Case> cases{
      {status("failed", {{"code", "unsupported_file"}, {"message", "Not a document"}}),
       "File processing failed. Check that the file is valid and supported, then add it again.", "unsupported_file",
       "Not a document"},
      {status("cancelled"), "File processing cancelled. Check that the file is valid and supported, then add it again.",
       "unknown_error", "Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.last));
    FakeServer server;
    // One "in_progress" comes first, so the failure is met while polling, after the file has been
    // both uploaded and attached.
    serve_add_file(server, {status("in_progress"), c.last});
    auto invoker = make(server, {});
    qorv_core::testing::LogCapture logs;
    auto file = schema::Attachment::from_bytes("hello", std::string("notes.txt"));
    try {
      run_task([&] { return openai_stores(*invoker).add_file(AttachmentStore{"vs_1", "openai", {}}, file); });
      ADD_FAILURE() << "no error";
    } catch (const ex::FileOperationError& e) {
      EXPECT_EQ(e.message().value_or(""), "[OpenAILMInvoker] " + c.message);
      const auto& debug = e.debug_info();
      EXPECT_EQ(*debug.find("file_id"), "file_1");
      EXPECT_EQ(*debug.find("vector_store_id"), "vs_1");
      // The status in the debug info is the service's own word, which separates "failed" from
      // "cancelled" without reading the message.
      EXPECT_EQ(*debug.find("status"), c.last.at("status"));
      EXPECT_EQ(*debug.find("error_code"), json::value(c.code));
      EXPECT_EQ(*debug.find("error_message"), json::value(c.error_message));
    }
    const auto sent = targets(server);
    // The size is unsigned, so `size() - 2` would wrap to a huge index on a shorter list. This has
    // to stop the test before that.
    ASSERT_GE(sent.size(), 2u);
    // Here the run is two POSTs, two GETs and two DELETEs. The file is detached from the store
    // first and then deleted, so both things that `add_file` created are gone when the error is
    // raised.
    EXPECT_EQ(sent[sent.size() - 2], "DELETE /v1/vector_stores/vs_1/files/file_1");
    EXPECT_EQ(sent.back(), "DELETE /v1/files/file_1");
    EXPECT_FALSE(logs.contains("Added file to data store"));
  }
}

// The provider may still finish a file that outlasts the wait: it stays uploaded and attached, and
// the time-out says where it is.
TEST(OpenAIDataStoreOperations, WaitPastTheTimeoutLeavesTheFileAndSaysWhere) {
  FakeServer server;
  // The only status repeats for each request, so the file never finishes and the timeout has to
  // end the wait.
  serve_add_file(server, {status("in_progress")});
  lm::OpenAILMInvokerOptions options;
  qorv_core::RetryConfig retry;
  // The 0.2 set here comes back in the expected message as "0.2 seconds"; changing one means
  // changing the other.
  retry.timeout = 0.2;
  options.base.retry_config = retry;
  auto invoker = make(server, std::move(options));
  auto file = schema::Attachment::from_bytes("hello", std::string("notes.txt"));
  try {
    run_task([&] { return openai_stores(*invoker).add_file(AttachmentStore{"vs_1", "openai", {}}, file); });
    ADD_FAILURE() << "no error";
  } catch (const qorv_core::TimeoutError& e) {
    // The error carries extra text and debug info about the file, yet the retry code must still
    // recognise it as a timeout. `std::current_exception()` gives the handled exception only
    // inside the catch block.
    EXPECT_TRUE(qorv_core::detail::is_timeout_error(std::current_exception()));
    EXPECT_EQ(e.message().value_or(""),
              "The operation timed out after 0.2 seconds, the per-attempt limit that `retry_config.timeout` sets. "
              "Raise `retry_config.timeout` to allow longer calls and retry. The file 'file_1' stays uploaded and "
              "attached to vector store 'vs_1', where the provider may still finish processing it.");
    // The IDs are also given as separate fields, so a caller can look up or remove the file later
    // without parsing the message.
    EXPECT_EQ(*e.debug_info().find("file_id"), "file_1");
    EXPECT_EQ(*e.debug_info().find("vector_store_id"), "vs_1");
  }
  // `rfind` with position 0 tests only the start of the string and returns 0 when it begins with
  // "DELETE". The absence of such a request sets a timeout apart from a failed file, which is
  // cleaned up.
  for (const auto& sent : targets(server)) EXPECT_NE(sent.rfind("DELETE", 0), 0u) << sent;
}

TEST(OpenAIDataStoreOperations, CancellationStopsTheWaitAtOnce) {
  FakeServer server;
  // The empty list keeps the helper from registering a status route, leaving that path to the
  // handler below.
  serve_add_file(server, {});
  // The test runs its own loop instead of `run_task` because it needs a cancellation slot on the
  // operation and a place to post the cancellation to.
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  // The first status request asks the caller's loop to cancel the operation.
  server.route("GET", "/v1/vector_stores/vs_1/files/file_1", [&](const RecordedRequest&) {
    // Posting hands the cancellation over to the loop that runs the operation. A
    // `cancellation_signal` is not thread-safe, so `emit` must not run at the same time as the
    // operation's own work.
    boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    return Reply::json({{"id", "file_1"}, {"vector_store_id", "vs_1"}, {"status", "in_progress"}});
  });
  lm::OpenAILMInvokerOptions options;
  qorv_core::RetryConfig retry;
  retry.timeout = 10.0;  // ends a wait that ignores the cancellation
  options.base.retry_config = retry;
  auto invoker = make(server, std::move(options));
  auto& stores = openai_stores(*invoker);
  // After the first "in_progress" the operation would pause for 5 seconds. That is under the 10
  // second timeout, so a wait that ignored the cancellation would send a second status request and
  // be caught by the list of targets.
  stores.status_check_interval = 5.0;
  auto file = schema::Attachment::from_bytes("hello", std::string("notes.txt"));
  std::exception_ptr error;
  // `co_spawn` passes an exception from the coroutine to the completion handler, which stores it;
  // a null pointer would mean that `add_file` succeeded. The captures are references to locals,
  // which outlive the operation because `run()` finishes in this scope.
  boost::asio::co_spawn(
      io, [&]() -> qorv_core::Task<void> { co_await stores.add_file(AttachmentStore{"vs_1", "openai", {}}, file); },
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { error = e; }));
  // `run()` returns once no work is left, so the completion handler has already set `error` when
  // it is read next.
  io.run();
  EXPECT_TRUE(qorv_core::is_cancellation(error));
  // One status request and no DELETE: a cancelled wait, like a timed-out one, leaves the file
  // uploaded and attached.
  EXPECT_EQ(targets(server), (std::vector<std::string>{"POST /v1/files", "POST /v1/vector_stores/vs_1/files",
                                                       "GET /v1/vector_stores/vs_1/files/file_1"}));
}

TEST(OpenAIDataStoreOperations, RefusedOrFailedStepsStopEarly) {
  auto file = schema::Attachment::from_bytes("hello", std::string("notes.txt"));
  {
    // A setting the namespace sets itself: refused before the attach call; the upload is removed.
    FakeServer server;
    serve_add_file(server, {status("completed")});
    auto invoker = make(server, {});
    EXPECT_THROW(run_task([&] {
                   // `file_id` is filled in from the upload reply. Letting the caller's "other"
                   // through would attach a different file from the one just uploaded.
                   return openai_stores(*invoker).add_file(AttachmentStore{"vs_1", "openai", {}}, file,
                                                       json::object{{"file_id", "other"}});
                 }),
                 qorv_core::TypeError);
    // The setting is refused only after the upload, so there is a file to remove. It was never
    // attached, and so no delete goes to the store.
    EXPECT_EQ(targets(server), (std::vector<std::string>{"POST /v1/files", "DELETE /v1/files/file_1"}));
  }
  {
    // A failed upload reaches the caller as the client raised it, after the first log line only.
    FakeServer server;
    server.route("POST", "/v1/files",
                 Reply::json({{"error", {{"message", "Bad file"}, {"type", "invalid_request_error"}}}}, 400));
    auto invoker = make(server, {});
    qorv_core::testing::LogCapture logs;
    // The exact type is left open; what matters here is that the upload error reaches the caller
    // and that nothing follows it.
    EXPECT_ANY_THROW(
        run_task([&] { return openai_stores(*invoker).add_file(AttachmentStore{"vs_1", "openai", {}}, file); }));
    EXPECT_EQ(logs.messages("OpenAILMInvoker"),
              (std::vector<std::string>{"Uploading file 'notes.txt' to OpenAI Files API."}));
    // A single request means that the 400 was not retried, nothing was attached, and no delete was
    // tried, as no file ID was ever received.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

}  // namespace openai_vector_stores_test

}  // namespace QORV_UNITY_ID
