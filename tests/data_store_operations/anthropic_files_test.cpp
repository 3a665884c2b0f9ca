// The Anthropic file namespace against a fake beta files service.
#include <gtest/gtest.h>

#include "anthropic/fake_anthropic.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace anthropic_files_test {

using namespace anthropic_fake;
namespace ex = qorv_zavodizod::exceptions;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::run_task;

// The upload, retrieve and list routes answer with this record. Only the ID, filename and MIME
// type can vary; the checks on `downloadable` rely on the fixed false.
json::object file_record(std::string id, std::string filename = "notes.txt", std::string mime = "text/plain") {
  return {{"id", id},           {"type", "file"},     {"filename", filename},
          {"mime_type", mime},  {"size_bytes", 5},    {"created_at", "2025-04-14T10:00:00Z"},
          {"downloadable", false}};
}

TEST(AnthropicFileOperations, UploadRetrieveDownloadDelete) {
  FakeServer server;
  server.route("POST", "/v1/files", Reply::json(file_record("file_abc")));
  server.route("GET", "/v1/files/file_abc", Reply::json(file_record("file_abc")));
  // The body begins like a PDF while the reply is labelled application/octet-stream. The later
  // check for application/pdf can therefore pass only when the type is read from the bytes, not
  // from the header.
  server.route("GET", "/v1/files/file_abc/content", Reply::text("%PDF-1.4\n%%EOF\n", "application/octet-stream"));
  server.route("DELETE", "/v1/files/file_abc", Reply::json({{"id", "file_abc"}, {"type", "file_deleted"}}));
  auto invoker = make(server);
  qorv_core::testing::LogCapture logs;
  auto& files = invoker->file();
  using Methods = qorv_zavodizod::lm_invoker::operations::SupportedMethods;
  EXPECT_EQ(files.supported_methods(), (Methods{"upload", "list", "retrieve", "download", "delete"}));

  auto attachment = schema::Attachment::from_bytes("hello", std::string("notes.txt"));
  const auto uploaded = run_task([&] { return files.upload(attachment); });
  EXPECT_EQ(uploaded->id, "file_abc");
  EXPECT_EQ(uploaded->mime_type, "text/plain");
  EXPECT_EQ(uploaded->provider, "anthropic");
  // The filename the service reported is kept in the metadata, and the record's own filename field
  // stays empty. The ID and MIME type go the other way: they fill their own fields and are left
  // out of the metadata.
  EXPECT_TRUE(uploaded->filename.empty());
  EXPECT_FALSE(uploaded->metadata.contains("id"));
  EXPECT_FALSE(uploaded->metadata.contains("mime_type"));
  EXPECT_EQ(uploaded->metadata.at("filename"), utils::Value("notes.txt"));
  EXPECT_EQ(uploaded->metadata.at("downloadable"), utils::Value(false));
  // Requests are recorded in order of arrival, so index 0 is the upload. The part is asserted
  // non-null first because the checks after it dereference the pointer.
  const RecordedRequest upload = server.requests().at(0);
  ASSERT_NE(upload.part("file"), nullptr);
  EXPECT_EQ(upload.part("file")->filename, "notes.txt");
  EXPECT_EQ(upload.part("file")->content_type, attachment->mime_type);
  EXPECT_EQ(upload.part("file")->data, "hello");

  EXPECT_EQ(run_task([&] { return files.retrieve("file_abc"); })->id, "file_abc");
  // The content's type comes from its bytes and its name is made up.
  const auto downloaded = run_task([&] { return files.download("file_abc"); });
  EXPECT_EQ(downloaded->data, "%PDF-1.4\n%%EOF\n");
  EXPECT_EQ(downloaded->mime_type, "application/pdf");
  EXPECT_NE(downloaded->filename, "notes.txt");
  // Deletion takes the uploaded record, not a bare ID, so the ID parsed from the first reply has
  // to lead to the DELETE route.
  run_task([&] { return files.delete_(uploaded); });

  // The beta header and the key must go out with each of the four calls, not just the upload. The
  // target is printed on failure to tell which call lacked the header.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("anthropic-beta"), "files-api-2025-04-14") << r.target;
    EXPECT_EQ(r.header("x-api-key"), kKey);
  }
  EXPECT_EQ(server.requests().back().method, "DELETE");
  EXPECT_EQ(logs.messages("AnthropicLMInvoker"),
            (std::vector<std::string>{"Uploaded file with ID: 'file_abc'.", "Retrieved file with ID: 'file_abc'.",
                                      "Downloaded content for file with ID: 'file_abc'.",
                                      "Deleted file with ID: 'file_abc'."}));
}

TEST(AnthropicFileOperations, ListCoversEveryPageAndStopsOnARepeatedCursor) {
  FakeServer server;
  // The page depends on the cursor: none gives f1 and f2, "f2" gives f3 and ends the list, and
  // anything else gives an empty last page. A client that wrongly sent `first_id` ("f1") would
  // stop with two files and fail the count of three.
  server.route("GET", "/v1/files", [](const RecordedRequest& r) {
    const auto after = r.query_param("after_id");
    if (!after)
      return Reply::json({{"data", json::array{file_record("f1"), file_record("f2")}},
                          {"has_more", true}, {"first_id", "f1"}, {"last_id", "f2"}});
    if (*after == "f2")
      return Reply::json({{"data", json::array{file_record("f3")}}, {"has_more", false}, {"last_id", "f3"}});
    return Reply::json({{"data", json::array{}}, {"has_more", false}});
  });
  auto invoker = make(server);
  qorv_core::testing::LogCapture logs;
  const auto files = run_task([&] { return invoker->file().list(); });
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2]->id, "f3");
  EXPECT_EQ(server.requests().at(1).query_param("after_id"), "f2");
  EXPECT_TRUE(logs.contains("Found 3 files."));

  // A cursor that cycles ends the listing with an error, not a loop.
  FakeServer cycling;
  // The handler answers "a" to a request without a cursor, "b" after "a" and "a" again after "b",
  // always with `has_more` true. Neighbouring cursors differ, so comparing only with the previous
  // one would not notice the cycle.
  cycling.route("GET", "/v1/files", [](const RecordedRequest& r) {
    const std::string next = r.query_param("after_id").value_or("") == "a" ? "b" : "a";
    return Reply::json({{"data", json::array{file_record("f")}}, {"has_more", true}, {"last_id", next}});
  });
  auto other = make(cycling);
  EXPECT_THROW(run_task([&] { return other->file().list(); }), ex::FileOperationError);
  // The first reply gives cursor "a", the second "b", and the third "a" again, which was already
  // used. The listing has to stop there, before a fourth request.
  EXPECT_EQ(cycling.requests().size(), 3u);
}

TEST(AnthropicFileOperations, FailuresAreWrappedAndIdsStayInOneSegment) {
  FakeServer server;
  // The slash in the ID must be sent as %2F. Sent raw, "/v1/files/../messages" could be resolved
  // to "/v1/messages", a different endpoint.
  server.route("GET", "/v1/files/..%2Fmessages",
               Reply::json({{"type", "error"}, {"error", {{"type", "not_found_error"}, {"message", "No such file"}}}},
                           404));
  auto invoker = make(server);
  qorv_core::testing::LogCapture logs;
  try {
    run_task([&] { return invoker->file().retrieve("../messages"); });
    // Without this line a call that returned normally would skip the catch block, and the message
    // check would never run.
    ADD_FAILURE() << "no error";
  } catch (const ex::FileOperationError& e) {
    // The message names the namespace and the operation; the service's own "No such file" does not
    // appear in it.
    EXPECT_EQ(e.message().value_or(""),
              "[AnthropicFileOperations] Failed to execute `file.retrieve()`. Retry, and if it keeps failing, report "
              "the issue with the error code.");
  }
  EXPECT_EQ(server.requests().at(0).target, "/v1/files/..%2Fmessages");
  EXPECT_FALSE(logs.contains("Retrieved file"));
}

}  // namespace anthropic_files_test

}  // namespace QORV_UNITY_ID
