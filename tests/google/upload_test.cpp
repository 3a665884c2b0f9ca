// Automatic upload of large inputs and the file namespace against a fake Gen AI files service.
#include <atomic>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace google_test;
namespace s = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::run_task;

// The tag makes the bytes of each attachment differ, and a fake server can read it back: pdf("a")
// holds "%PDF-1.4\n% a\n".
s::AttachmentPtr pdf(const std::string& tag) { return s::Attachment::from_bytes("%PDF-1.4\n% " + tag + "\n"); }

// An empty `uri` gets one derived from the name. The size is a string, not a number, and the
// FileOperations test expects it to stay one in the metadata.
json::object file_record(const std::string& name, const char* state, const std::string& uri = "") {
  return {{"name", name},
          {"mimeType", "application/pdf"},
          {"sizeBytes", "20"},
          {"uri", uri.empty() ? "https://files.example/" + name : uri},
          {"state", state}};
}

// The files service: each start gets an upload session; `finish` answers the bytes of session n.
void serve_uploads(FakeServer& server, std::function<Reply(int session, const RecordedRequest&)> finish) {
  // The counter is shared because the handler outlives this function, and atomic because uploads
  // may start at the same time.
  auto sessions = std::make_shared<std::atomic<int>>(0);
  // The upload takes two requests: the start is answered with a session URL in a header, and the
  // bytes then go to that URL. `server` is captured by reference, so it must stay alive as long as
  // its routes are used.
  server.route("POST", "/upload/v1beta/files", [&server, sessions](const RecordedRequest& request) {
    EXPECT_EQ(request.header("X-Goog-Upload-Command"), "start");
    EXPECT_EQ(request.header("x-goog-api-key"), kKey);
    // Numbering starts at 1 and follows the order in which starts arrive, not the order of the
    // attachments.
    const int n = ++*sessions;
    return Reply::json(json::object{}).with_header("X-Goog-Upload-URL",
                                                   server.url("/upload/session?upload_id=" + std::to_string(n)));
  });
  // The session number travels in the query string, so one route serves all sessions and tests can
  // match the plain path "/upload/session".
  server.route("POST", "/upload/session", [finish](const RecordedRequest& request) {
    EXPECT_EQ(request.header("X-Goog-Upload-Command"), "upload, finalize");
    EXPECT_EQ(request.header("x-goog-api-key"), kKey);
    // A missing upload_id becomes 0, a number no session has.
    return finish(std::stoi(request.query_param("upload_id").value_or("0")), request);
  });
}

TEST(AutoUpload, LargeInputsGoAsUploadedFileReferences) {
  FakeServer server;
  serve_uploads(server, [](int, const RecordedRequest& request) {
    // The file's URI names its bytes, so the request can be checked position by position.
    const std::string tag = request.body.substr(request.body.find("% ") + 2, 1);
    // In "%PDF-1.4\n% a\n" the first "% " is at 9, so the tag is the character at 11, "a". The "%"
    // that opens the header does not match because no space follows it.
    return Reply::json({{"file", file_record("files/" + tag, "ACTIVE", "https://files.example/" + tag)}});
  });
  server.route("POST", path_of("generateContent"), Reply::json(response(json::array{{{"text", "read"}}})));
  auto invoker = genai_invoker(server);
  // At about one byte, each of the attachments below exceeds the limit.
  li::GoogleTestPeer::set_inline_limit(*invoker, 1e-6);
  // One record is placed in two messages, to show that uploads are counted by position and not by
  // record.
  const s::AttachmentPtr shared = pdf("a");
  std::vector<s::Message> messages{s::Message::user({std::string("Compare"), shared, pdf("b")}),
                                   s::Message::assistant(std::string("ok")),
                                   s::Message::user({shared, std::string("again")})};
  qorv_core::testing::LogCapture logs;
  EXPECT_EQ(run_task([&] { return invoker->invoke(messages); }).text(), "read");

  // Collected from the server's request log: the number of byte uploads, and the contents of the
  // generation request.
  json::value contents;
  std::size_t uploads = 0;
  for (const auto& r : server.requests()) {
    if (r.path == "/upload/session") ++uploads;
    if (r.path == path_of("generateContent")) contents = r.json().at("contents");
  }
  // The same record at two positions is uploaded twice.
  EXPECT_EQ(uploads, 3u);
  // Each reference must stand exactly where its attachment stood, between the same texts and under
  // the same role. Uploads that finish out of order must not change this.
  const json::value expected = json::parse(R"([
    {"role": "user", "parts": [{"text": "Compare"},
      {"fileData": {"fileUri": "https://files.example/a", "mimeType": "application/pdf"}},
      {"fileData": {"fileUri": "https://files.example/b", "mimeType": "application/pdf"}}]},
    {"role": "model", "parts": [{"text": "ok"}]},
    {"role": "user", "parts": [{"fileData": {"fileUri": "https://files.example/a", "mimeType": "application/pdf"}},
      {"text": "again"}]}])");
  EXPECT_EQ(contents, expected) << json::serialize(contents);
  // The caller's messages keep their inline attachments.
  EXPECT_EQ(std::get<s::AttachmentPtr>(messages[0].contents[1]), shared);
  bool logged = false;
  // Other log records may be present; one that opens with the size and mentions the automatic
  // upload is enough.
  for (const auto& r : logs.records())
    logged = logged || (r.message.starts_with("Inputs size (") && r.message.find("Auto uploading") != std::string::npos);
  EXPECT_TRUE(logged);
}

// No upload routes are set up here. The single recorded request proves that nothing else was sent
// before the generation.
TEST(AutoUpload, BelowTheThresholdOrDisabledAttachmentsStayInline) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "below the threshold");
    FakeServer server;
    server.route("POST", path_of("generateContent"), Reply::json(response(json::array{{{"text", "inline"}}})));
    li::GoogleLMInvokerOptions options;
    if (disabled) options.auto_upload = false;
    auto invoker = genai_invoker(server, std::move(options));
    // The limit is lowered only in the disabled case, so there the attachment would count as large
    // and auto_upload = false alone keeps it inline. The other case keeps the default limit, which
    // the small PDF does not reach.
    if (disabled) li::GoogleTestPeer::set_inline_limit(*invoker, 1e-6);
    EXPECT_EQ(run_task([&] { return invoker->invoke(std::vector<s::Message>{s::Message::user({std::string("x"), pdf("a")})}); })
                  .text(),
              "inline");
    const auto requests = server.requests();
    // An ASSERT, because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].json().at("contents").at(0).at("parts").at(1).as_object().contains("inlineData"));
  }
}

TEST(AutoUpload, FailingUploadCancelsItsSiblingsAndNothingIsSent) {
  FakeServer server;
  // The three sessions end differently: the first succeeds, the second fails after 100 ms, and the
  // third stalls. The delay gives the other uploads time to be under way when the failure arrives,
  // so there is something to cancel.
  serve_uploads(server, [](int session, const RecordedRequest&) {
    if (session == 1) return Reply::json({{"file", file_record("files/one", "ACTIVE")}});
    if (session == 2)
      return Reply::json({{"error", {{"code", 500}, {"message", "upload broke"}, {"status", "INTERNAL"}}}}, 500)
          .delayed(std::chrono::milliseconds(100));
    return Reply::json({{"file", file_record("files/three", "ACTIVE")}}).stall();
  });
  // The route exists so that a generation request sent by mistake would be answered and counted
  // below, not fail for lack of a route.
  server.route("POST", path_of("generateContent"), Reply::json(response(json::array{{{"text", "never"}}})));
  auto invoker = genai_invoker(server);
  li::GoogleTestPeer::set_inline_limit(*invoker, 1e-6);
  const std::vector<s::Message> messages{s::Message::user({pdf("a"), pdf("b"), pdf("c")})};
  try {
    run_task([&] { return invoker->invoke(messages); });
    // Reached only if invoke returns; without it a call that swallowed the failure would pass.
    FAIL() << "the call succeeded";
  } catch (const ex::FileOperationError& e) {
    // The error must point the caller to the manual way of uploading.
    EXPECT_NE(e.message()->find("file.upload()"), std::string::npos) << *e.message();
  }
  std::size_t generations = 0;
  // The comparison is a bool, so each matching request adds 1.
  for (const auto& r : server.requests()) generations += r.path == path_of("generateContent");
  EXPECT_EQ(generations, 0u);
  // Every connection the uploads opened was closed: the stalled one was cancelled, not left behind.
  EXPECT_TRUE(server.wait_ended(server.connections_accepted(), std::chrono::seconds(5)));
}

TEST(AutoUpload, OnePermitRunsTheUploadsOneAfterAnother) {
  FakeServer server;
  serve_uploads(server, [](int session, const RecordedRequest&) {
    return Reply::json({{"file", file_record("files/f" + std::to_string(session), "ACTIVE")}});
  });
  server.route("POST", path_of("generateContent"), Reply::json(response(json::array{{{"text", "done"}}})));
  li::GoogleLMInvokerOptions options;
  // The second argument is the number of uploads allowed at once. With more than one, the start
  // requests could come next to each other and the exact sequence below would not be fixed.
  options.auto_upload = s::AutoUploadConfig(true, 1);
  auto invoker = genai_invoker(server, std::move(options));
  li::GoogleTestPeer::set_inline_limit(*invoker, 1e-6);
  qorv_test::run_task([&] { return invoker->invoke(std::vector<s::Message>{s::Message::user({pdf("a"), pdf("b"), pdf("c")})}); });
  // A permit is held from the start of an upload to its end, so no start comes between another
  // upload's start and its bytes.
  std::vector<std::string> steps;
  for (const auto& r : server.requests()) steps.push_back(r.path);
  const std::string start = "/upload/v1beta/files", bytes = "/upload/session";
  // The generation request is last, since its body needs the references from all three uploads.
  EXPECT_EQ(steps, (std::vector<std::string>{start, bytes, start, bytes, start, bytes, path_of("generateContent")}));
}

// The upload is answered as PROCESSING, the first status check says the same and the second says
// ACTIVE. So upload() has to poll twice before it returns.
TEST(FileOperations, UploadWaitsForProcessingThenListsRetrievesAndDeletes) {
  FakeServer server;
  serve_uploads(server, [](int, const RecordedRequest& request) {
    EXPECT_EQ(request.body, "%PDF-1.4\n% a\n");
    return Reply::json({{"file", file_record("files/abc", "PROCESSING")}});
  });
  // The replies are served in turn, one for each GET.
  server.route("GET", "/v1beta/files/abc",
               std::vector<Reply>{Reply::json(file_record("files/abc", "PROCESSING")),
                                  Reply::json(file_record("files/abc", "ACTIVE"))});
  server.route("GET", "/v1beta/files",
               Reply::json({{"files", json::array{file_record("files/abc", "ACTIVE"), file_record("files/def", "ACTIVE")}}}));
  server.route("DELETE", "/v1beta/files/abc", Reply::json(json::object{}));
  auto invoker = genai_invoker(server);
  auto& files = li::GoogleTestPeer::files(*invoker);
  // Must be set before the upload, since it is the pause between status checks; a small value
  // keeps the test fast.
  files.status_check_interval = 0.001;

  const auto uploaded = run_task([&] { return files.upload(pdf("a")); });
  EXPECT_EQ(uploaded->id, "files/abc");
  EXPECT_EQ(uploaded->provider, "google");
  EXPECT_EQ(uploaded->url, std::optional<std::string>("https://files.example/files/abc"));
  // The state is that of the last check, not of the upload reply, which said PROCESSING. Wire
  // names change to snake case, so sizeBytes becomes size_bytes.
  EXPECT_EQ(uploaded->metadata.at("state"), u::Value("ACTIVE"));
  EXPECT_EQ(uploaded->metadata.at("size_bytes"), u::Value("20"));
  // The name is already held as the record's id and is not repeated in the metadata.
  EXPECT_FALSE(uploaded->metadata.contains("name"));

  const auto listed = run_task([&] { return files.list(); });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]->id, "files/def");
  EXPECT_EQ(run_task([&] { return files.retrieve("files/abc"); })->id, "files/abc");
  // Deletes by the uploaded record, whereas retrieve above is given the name.
  run_task([&] { return files.delete_(uploaded); });
  EXPECT_EQ(server.requests().back().method, "DELETE");
  EXPECT_EQ(files.supported_methods(), (li::operations::SupportedMethods{"upload", "list", "retrieve", "delete"}));
}

TEST(FileOperations, FailedProcessingAndBadNamesAreFileOperationErrors) {
  FakeServer server;
  // The upload reply itself already reports FAILED, so the error must come without any status
  // check; no GET route is set up.
  serve_uploads(server, [](int, const RecordedRequest&) {
    json::object record = file_record("files/bad", "FAILED");
    record["error"] = {{"code", 3}, {"message", "unsupported format"}};
    return Reply::json({{"file", record}});
  });
  auto invoker = genai_invoker(server);
  auto& files = li::GoogleTestPeer::files(*invoker);
  try {
    run_task([&] { return files.upload(pdf("a")); });
    FAIL();
  } catch (const ex::FileOperationError& e) {
    EXPECT_EQ(*e.message(),
              "[GoogleFileOperations] Failed to upload file with ID: 'files/bad'. Check that the file is valid and supported, then retry.");
    // The service's own reason is kept in the debug details, while the message names the file and
    // says what to do.
    EXPECT_EQ(e.debug_info().to_json().at("error_message"), "unsupported format");
  }
  // A name that would leave the files collection never reaches a path.
  const std::size_t before = server.requests().size();
  EXPECT_THROW(run_task([&] { return files.retrieve("../models/x"); }), ex::FileOperationError);
  // The request count is unchanged, which shows that the name is refused before anything is sent.
  EXPECT_EQ(server.requests().size(), before);
}

TEST(FileOperations, VertexAiOffersNone) {
  li::GoogleLMInvokerOptions options{.model_name = kModel};
  // The vertexai flag decides the mode even though an API key is given as well. No fake server is
  // involved, as the refusal needs no request.
  options.model_kwargs = u::AnyMap{{"vertexai", true}, {"project", "p"}, {"api_key", "k"}};
  auto invoker = li::GoogleLMInvoker::create(std::move(options));
  auto& files = li::GoogleTestPeer::files(*invoker);
  // The file namespace still exists in this mode, but it reports no methods and a call to one
  // throws.
  EXPECT_TRUE(files.supported_methods().empty());
  try {
    run_task([&] { return files.list(); });
    FAIL();
  } catch (const ex::FileOperationError& e) {
    EXPECT_EQ(*e.message(),
              "[GoogleFileOperations] File operations are not supported with Google Vertex AI authentication. Use "
              "Google Gen AI "
              "authentication with an API key and retry.");
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
