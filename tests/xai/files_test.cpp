// The xAI file namespace against the in-process gRPC stand-in.
#include <gtest/gtest.h>

#include "fake_xai.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/xai_file_operations.hpp"
#include "qorv_zavodizod/lm_invoker/xai_lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;
using Uploaded = li::operations::UploadedAttachmentPtr;
using qorv_test::run_task;
using xai_test::FakeXai;

std::shared_ptr<li::XAILMInvoker> make_files_invoker(FakeXai& fake) {
  return li::XAILMInvoker::create({.model_name = "grok-4", .api_key = xai_test::kKey, .model_kwargs = fake.client_kwargs()});
}

TEST(XAIFiles, UploadListRetrieveDownloadDelete) {
  FakeXai fake;
  auto invoker = make_files_invoker(fake);
  auto& files = invoker->file();
  EXPECT_EQ(files.supported_methods(),
            (li::operations::SupportedMethods{"upload", "list", "retrieve", "download", "delete"}));
  qorv_core::testing::LogCapture logs;

  EXPECT_TRUE(run_task([&]() -> qorv_core::Task<std::vector<Uploaded>> { co_return co_await files.list(); }).empty());
  EXPECT_TRUE(logs.contains("Found 0 files."));

  // Larger than one upload chunk, so the data goes in several messages.
  std::string bytes = "%PDF-1.4\n";
  bytes.resize(1536 * 1024, 'x');
  const auto pdf = s::Attachment::from_bytes(bytes, "report.pdf");
  const Uploaded uploaded = run_task([&]() -> qorv_core::Task<Uploaded> { co_return co_await files.upload(pdf); });
  EXPECT_EQ(fake.uploaded_name, "report.pdf");
  EXPECT_EQ(fake.uploaded_data, bytes);
  EXPECT_EQ(uploaded->id, "file-1");
  EXPECT_EQ(uploaded->provider, "xai");
  EXPECT_TRUE(uploaded->data.empty());
  EXPECT_TRUE(uploaded->filename.empty());
  EXPECT_EQ(uploaded->metadata.keys(), (std::vector<std::string>{"filename", "size", "created_at"}));
  EXPECT_EQ(uploaded->metadata.at("filename"), u::Value("report.pdf"));
  EXPECT_EQ(uploaded->metadata.at("size"), u::Value(static_cast<std::int64_t>(bytes.size())));
  EXPECT_EQ(uploaded->metadata.at("created_at"), u::Value("2023-11-14T22:13:20Z"));
  EXPECT_TRUE(logs.contains("Uploaded file with ID: 'file-1'."));

  const auto listed = run_task([&]() -> qorv_core::Task<std::vector<Uploaded>> { co_return co_await files.list(); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->id, "file-1");
  const Uploaded retrieved = run_task([&]() -> qorv_core::Task<Uploaded> { co_return co_await files.retrieve("file-1"); });
  EXPECT_EQ(retrieved->metadata, uploaded->metadata);

  const auto downloaded =
      run_task([&]() -> qorv_core::Task<s::AttachmentPtr> { co_return co_await files.download("file-1"); });
  EXPECT_EQ(downloaded->data, bytes);
  EXPECT_EQ(downloaded->mime_type, "application/pdf");
  EXPECT_NE(downloaded->filename, "report.pdf");
  EXPECT_TRUE(logs.contains("Downloaded content for file with ID: 'file-1'."));

  // Only the id is used: a record of another provider is not refused.
  run_task([&]() -> qorv_core::Task<void> {
    co_await files.delete_(std::make_shared<s::attachment::UploadedAttachment>("file-1", "openai"));
  });
  EXPECT_TRUE(fake.files.empty());
  EXPECT_TRUE(logs.contains("Deleted file with ID: 'file-1'."));
}

TEST(XAIFiles, AMissingFileFailsWithTheOperationNamedAndNothingLogged) {
  FakeXai fake;
  auto invoker = make_files_invoker(fake);
  auto& files = invoker->file();
  qorv_core::testing::LogCapture logs;
  struct Case {
    const char* label;
    std::function<qorv_core::Task<void>()> call;
  };
  const std::vector<Case> cases{
      {"file.retrieve", [&]() -> qorv_core::Task<void> { co_await files.retrieve("nope"); }},
      {"file.download", [&]() -> qorv_core::Task<void> { co_await files.download("nope"); }},
      {"file.delete",
       [&]() -> qorv_core::Task<void> { co_await files.delete_(std::make_shared<s::attachment::UploadedAttachment>("nope", "xai")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      run_task(c.call);
      ADD_FAILURE() << "no error";
    } catch (const ex::FileOperationError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("`") + c.label + "()`"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace

}  // namespace QORV_UNITY_ID
