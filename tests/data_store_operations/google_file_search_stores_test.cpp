// The Gemini data-store namespace against a fake Gen AI file-search store service.
#include <gtest/gtest.h>

#include "google/support.hpp"
#include "provider_clients/google/errors.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/google_data_store_operations.hpp"
#include "requests.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace google_file_search_stores_test {

using namespace google_test;
namespace s = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
namespace ops = qorv_zavodizod::lm_invoker::operations;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::run_task;
using data_store_test::targets;
using s::attachment::AttachmentStore;

// A store's ID is its full resource name, collection prefix included, so it can follow "/v1beta/"
// in a path as it stands.
constexpr const char* kStore = "fileSearchStores/docs-1";
constexpr const char* kOperation = "fileSearchStores/docs-1/upload/operations/op-1";

ops::GoogleDataStoreOperations& google_stores(li::GoogleLMInvoker& invoker) {
  return data_store_test::fast_stores<ops::GoogleDataStoreOperations>(invoker);
}

// The count and the size are strings because the JSON mapping of protocol buffers writes 64-bit
// integers that way. The create test expects "1024" to stay a string in the metadata.
json::object store_record(std::string name) {
  return {{"name", name},
          {"displayName", "Docs"},
          {"createTime", "2025-11-01T10:00:00Z"},
          {"activeDocumentsCount", "2"},
          {"sizeBytes", "1024"}};
}


TEST(GoogleDataStoreOperations, CreateListDelete) {
  FakeServer server;
  server.route("POST", "/v1beta/fileSearchStores", Reply::json(store_record(kStore)));
  // The reply offers a next page on purpose: a client that followed the token would send a second
  // GET, which the exact list of targets below would show.
  server.route("GET", "/v1beta/fileSearchStores",
               Reply::json({{"fileSearchStores", json::array{store_record(kStore), store_record("fileSearchStores/b")}},
                            {"nextPageToken", "next"}}));
  server.route("DELETE", "/v1beta/fileSearchStores/docs-1", Reply::json(json::object{}));
  auto invoker = genai_invoker(server);
  auto& stores = google_stores(*invoker);
  EXPECT_EQ(stores.supported_methods(), (ops::SupportedMethods{"create", "list", "delete", "add_file"}));
  qorv_core::testing::LogCapture logs;

  // Settings are given in snake_case and sent in camelCase, so `display_name` goes out as
  // `displayName`. The reply is converted back, which is why the metadata is read with snake_case
  // keys.
  const AttachmentStore created = run_task([&] { return stores.create(json::object{{"display_name", "Docs"}}); });
  EXPECT_EQ(created.id, kStore);
  EXPECT_EQ(created.provider, "google");
  // The resource name becomes the record's ID and is not repeated in the metadata.
  EXPECT_FALSE(created.metadata.contains("name"));
  EXPECT_EQ(created.metadata.at("display_name"), u::Value("Docs"));
  EXPECT_EQ(created.metadata.at("size_bytes"), u::Value("1024"));
  EXPECT_EQ(server.requests().at(0).json(), json::parse(R"({"displayName": "Docs"})"));
  EXPECT_EQ(server.requests().at(0).header("x-goog-api-key"), kKey);

  // The first page only.
  const auto listed = run_task([&] { return stores.list(); });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].id, "fileSearchStores/b");

  // The record's provider is not looked at.
  run_task([&] { return stores.delete_(AttachmentStore{kStore, "openai", {}}); });
  // The delete carries `force=true` although the caller passed no such setting, so the namespace
  // adds it itself. The exact list also proves that listing took one request.
  EXPECT_EQ(targets(server),
            (std::vector<std::string>{"POST /v1beta/fileSearchStores", "GET /v1beta/fileSearchStores",
                                      "DELETE /v1beta/fileSearchStores/docs-1?force=true"}));
  EXPECT_EQ(logs.messages("GoogleLMInvoker"),
            (std::vector<std::string>{"Created data store with ID: 'fileSearchStores/docs-1'.", "Found 2 data stores.",
                                      "Deleted data store with ID: 'fileSearchStores/docs-1'."}));

  // A store name that would leave the store routes is refused before anything is sent.
  for (const char* bad : {"fileSearchStores/../files", "files/abc", "fileSearchStores/a?force=false"}) {
    // The three names fail in different ways: the first climbs out of the collection with "..",
    // the second belongs to another collection, and the third brings its own query string, which
    // could override `force=true`.
    SCOPED_TRACE(bad);
    EXPECT_THROW(run_task([&] { return stores.delete_(AttachmentStore{bad, "google", {}}); }),
                 qorv_zavodizod::provider_clients::google::GoogleError);
  }
  // The three requests are the create, the list and the one accepted delete; the refused names
  // added none.
  EXPECT_EQ(server.requests().size(), 3u);
}

// A null `error` leaves the key out instead of sending it as null. So `operation(true)` is a
// success, `operation(false)` is still running, and `operation(true, {...})` has ended in failure.
json::object operation(bool done, json::value error = nullptr) {
  json::object op{{"name", kOperation}, {"done", done}};
  if (!error.is_null()) op["error"] = std::move(error);
  return op;
}

// The two-step upload into kStore, whose session answers `uploaded`; status requests of the
// operation answer `polls` in turn.
void serve_upload(FakeServer& server, json::object uploaded, std::vector<json::object> polls,
                  std::string upload_url = {}) {
  // By default the session lives on the same fake server. Its query string lets the test check
  // that the session URL is used whole, while a caller can pass a URL on another origin.
  const std::string url = upload_url.empty() ? server.url("/upload/session?upload_id=1") : upload_url;
  // The first step returns an empty JSON body; the address for the bytes is found only in the
  // `X-Goog-Upload-URL` header.
  server.route("POST", "/upload/v1beta/fileSearchStores/docs-1:uploadToFileSearchStore",
               Reply::json(json::object{}).with_header("X-Goog-Upload-URL", url));
  // The route names the path alone, yet it also serves the session URL with its `upload_id` query.
  // Its reply is the operation, which may already be done.
  server.route("POST", "/upload/session", Reply::json(uploaded));
  std::vector<Reply> replies;
  for (auto& p : polls) replies.push_back(Reply::json(p));
  // With no polls there is no status route, as an operation that is done at once needs no status
  // request.
  if (!replies.empty()) server.route("GET", std::string("/v1beta/") + kOperation, std::move(replies));
}

TEST(GoogleDataStoreOperations, AddFileUploadsInTwoStepsAndWaitsForTheImport) {
  struct Case {
    std::string name;
    json::object uploaded;
    std::vector<json::object> polls;
  };
  // The third member lists the status replies in order. The second case finishes on its third
  // read, so both a repeated wait and the switch from waiting to done are covered.
  const std::vector<Case> cases{
      {"done at once", operation(true), {}},
      {"done on the third read", operation(false), {operation(false), operation(false), operation(true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so the request count and the indexes below start from zero.
    FakeServer server;
    serve_upload(server, c.uploaded, c.polls);
    auto invoker = genai_invoker(server);
    qorv_core::testing::LogCapture logs;
    auto file = s::Attachment::from_bytes("%PDF-1.4\n%%EOF\n", std::string("report.pdf"));
    // Renaming must reach nested objects too: `white_space_config` inside `chunking_config` goes
    // out as `whiteSpaceConfig`, with the value 200 untouched. The start body is later compared as
    // text, so the order of the keys counts as well.
    const json::object settings{{"display_name", "Report"},
                                {"chunking_config", {{"white_space_config", {{"max_tokens_per_chunk", 200}}}}}};
    run_task([&] { return google_stores(*invoker).add_file(AttachmentStore{kStore, "google", {}}, file, settings); });
    const auto requests = server.requests();
    // Two requests carry the upload and each poll adds one, which gives 2 for the first case and 2
    // + 3 = 5 for the second. This is an assertion because the indexing below depends on it.
    ASSERT_EQ(requests.size(), 2 + c.polls.size());
    const RecordedRequest& start = requests.at(0);
    EXPECT_EQ(start.header("X-Goog-Upload-Protocol"), "resumable");
    EXPECT_EQ(start.header("X-Goog-Upload-Command"), "start");
    // The length announced in the first step is that of the raw bytes sent in the second, here 15,
    // and not that of the JSON body of the start request.
    EXPECT_EQ(start.header("X-Goog-Upload-Header-Content-Length"), std::to_string(file->data.size()));
    EXPECT_EQ(start.header("X-Goog-Upload-Header-Content-Type"), "application/pdf");
    // The MIME type first, the caller's settings after it; the file name is not sent.
    EXPECT_EQ(start.body,
              R"({"mimeType":"application/pdf","displayName":"Report",)"
              R"("chunkingConfig":{"whiteSpaceConfig":{"maxTokensPerChunk":200}}})");
    const RecordedRequest& bytes = requests.at(1);
    EXPECT_EQ(bytes.target, "/upload/session?upload_id=1");
    // The command "upload, finalize" at offset 0 sends the whole file and closes the session in
    // one request, so no chunks follow.
    EXPECT_EQ(bytes.header("X-Goog-Upload-Command"), "upload, finalize");
    EXPECT_EQ(bytes.header("X-Goog-Upload-Offset"), "0");
    EXPECT_EQ(bytes.header("x-goog-api-key"), kKey);
    EXPECT_EQ(bytes.body, file->data);
    // From index 2 on there are only status reads of the operation. In the first case the size is
    // 2 and the loop body does not run.
    for (std::size_t i = 2; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].method + " " + requests[i].path, std::string("GET /v1beta/") + kOperation);
    EXPECT_EQ(logs.messages("GoogleLMInvoker"),
              (std::vector<std::string>{"Added file to data store with ID: 'fileSearchStores/docs-1'."}));
  }
}

TEST(GoogleDataStoreOperations, AddFileFailures) {
  auto file = s::Attachment::from_bytes("%PDF-1.4\n%%EOF\n", std::string("report.pdf"));
  const AttachmentStore store{kStore, "google", {}};
  {
    // An import that is done with an error is a failure, not a success.
    FakeServer server;
    // The session reports a running operation and the first poll ends it with an error. `done`
    // alone is therefore not enough to call the import a success.
    serve_upload(server, operation(false),
                 {operation(true, json::object{{"code", 3}, {"message", "Unsupported file"}})});
    auto invoker = genai_invoker(server);
    qorv_core::testing::LogCapture logs;
    try {
      run_task([&] { return google_stores(*invoker).add_file(store, file); });
      ADD_FAILURE() << "no error";
    } catch (const ex::FileOperationError& e) {
      EXPECT_EQ(e.message().value_or(""),
                "[GoogleLMInvoker] File processing failed. Check that the file is valid and supported, then add it "
                "again.");
      // The message above is general. The operation's name and the code and text of the service's
      // error are carried in the debug info, where a caller can read them.
      EXPECT_EQ(*e.debug_info().find("operation"), kOperation);
      EXPECT_EQ(*e.debug_info().find("error_code"), 3);
      EXPECT_EQ(*e.debug_info().find("error_message"), "Unsupported file");
    }
    EXPECT_FALSE(logs.contains("Added file"));
  }
  {
    // The MIME type is the attachment's: a caller's one is refused before the upload.
    FakeServer server;
    serve_upload(server, operation(true), {});
    auto invoker = genai_invoker(server);
    EXPECT_THROW(run_task([&] {
                   // The attachment's bytes are a PDF, so accepting "text/plain" here would
                   // announce a type that contradicts the content.
                   return google_stores(*invoker).add_file(store, file, json::object{{"mime_type", "text/plain"}});
                 }),
                 qorv_core::TypeError);
    // The check comes before the first step, so not even an upload session was opened.
    EXPECT_TRUE(server.requests().empty());
  }
  {
    // The key goes to the configured origin only: an upload URL elsewhere is not followed.
    FakeServer server;
    // A second fake server is a second origin. It has a working session route, so only the
    // client's refusal can keep its request list empty.
    FakeServer elsewhere;
    elsewhere.route("POST", "/upload/session", Reply::json(operation(true)));
    serve_upload(server, operation(true), {}, elsewhere.url("/upload/session"));
    auto invoker = genai_invoker(server);
    EXPECT_THROW(run_task([&] { return google_stores(*invoker).add_file(store, file); }),
                 qorv_zavodizod::provider_clients::google::GoogleError);
    // Only the other server is checked for silence; the start request to the configured one is
    // needed to obtain the URL at all.
    EXPECT_TRUE(elsewhere.requests().empty());
  }
  {
    // An import slower than the per-attempt timeout ends with the retry facility's error.
    FakeServer server;
    // The single status reply repeats, so the operation never reports done and the wait can end
    // only through the timeout.
    serve_upload(server, operation(false), {operation(false)});
    li::GoogleLMInvokerOptions options;
    qorv_core::RetryConfig retry;
    // The limit covers the wait as a whole: each status read is answered, but together they go
    // past 0.2 seconds.
    retry.timeout = 0.2;
    options.base.retry_config = retry;
    auto invoker = genai_invoker(server, std::move(options));
    qorv_core::testing::LogCapture logs;
    // The timeout keeps its own type and is not turned into the `FileOperationError` of a failed
    // import, so callers can tell a slow import from a rejected file.
    EXPECT_THROW(run_task([&] { return google_stores(*invoker).add_file(store, file); }), qorv_core::TimeoutError);
    EXPECT_FALSE(logs.contains("Added file"));
  }
}

}  // namespace google_file_search_stores_test

}  // namespace QORV_UNITY_ID
