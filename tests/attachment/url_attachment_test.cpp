#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_server.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/testing.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/package.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod::schema::attachment;
using qorv_core::LogLevel;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_zavodizod::exceptions::ZavodizodRuntimeError;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using qorv_zavodizod::utils::AnyMap;
using namespace std::string_literals;

constexpr std::string_view kLogger = "qorv_zavodizod.schema.attachment.url_attachment";
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

Reply status_only(int status) {
  Reply r;
  r.status = status;
  return r;
}

class URLAttachmentTest : public ::testing::Test {
 protected:
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method);
    return out;
  }
  std::vector<std::string> logs(LogLevel level) const { return logs_.messages(kLogger, level); }

  qorv_core::testing::AllowLoopbackUrls loopback_;
  FakeServer server_;
  qorv_core::testing::LogCapture logs_;
};

TEST_F(URLAttachmentTest, HeadContentTypeIsEnough) {
  server_.route("HEAD", "/photo", Reply::text("", "IMAGE/JPEG; charset=binary"));
  auto a = URLAttachment::create(server_.url("/photo"));
  EXPECT_EQ(a->mime_type, "image/jpeg");
  EXPECT_EQ(a->extension, ".jpg");
  EXPECT_EQ(a->filename, "");
  EXPECT_EQ(a->data, "");
  EXPECT_TRUE(a->metadata.empty());
  EXPECT_EQ(methods(), std::vector<std::string>{"HEAD"});
  EXPECT_TRUE(logs_.messages(kLogger).empty());
  EXPECT_EQ(a->repr(), "URLAttachment(url='" + server_.url("/photo") + "', mime_type='image/jpeg', metadata='{}')");
}

TEST_F(URLAttachmentTest, Head405ThenRangedGet) {
  server_.route("HEAD", "/doc", status_only(405));
  server_.route("GET", "/doc", Reply::text("%", "application/pdf", 206));
  auto a = URLAttachment::create(server_.url("/doc?sig=secret"));
  EXPECT_EQ(a->mime_type, "application/pdf");
  EXPECT_EQ(a->extension, ".pdf");
  ASSERT_EQ(methods(), (std::vector<std::string>{"HEAD", "GET"}));
  EXPECT_EQ(server_.requests()[1].header("Range"), "bytes=0-0");
  const auto warnings = logs(LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("HEAD request failed for URL: http://127.0.0.1:")) << warnings[0];
  EXPECT_EQ(warnings[0].find("secret"), std::string::npos);
}

TEST_F(URLAttachmentTest, RangedGetIgnoredByServerStillGivesTheType) {
  server_.route("HEAD", "/big", status_only(404));
  server_.route("GET", "/big", Reply::text(std::string(8 * 1024 * 1024, 'a'), "text/plain"));
  EXPECT_EQ(URLAttachment::create(server_.url("/big"))->mime_type, "text/plain");
}

TEST_F(URLAttachmentTest, BothRequestsFailing) {
  server_.route("*", "/gone", status_only(404));
  try {
    URLAttachment::create(server_.url("/gone"));
    FAIL();
  } catch (const ZavodizodRuntimeError& e) {
    EXPECT_EQ(e.message().value_or(""), "Failed to detect MIME type for URL: " + server_.url("/gone") +
                                             ". Both HEAD and GET requests failed. Check that the URL is reachable, "
                                             "then retry.");
  }
  EXPECT_EQ(logs(LogLevel::warning).size(), 2u);
  EXPECT_TRUE(logs(LogLevel::warning)[1].starts_with("GET request failed for URL: "));
}

TEST_F(URLAttachmentTest, NoUsableTypeFallsBackToTheDefault) {
  struct Case {
    std::string name;
    Reply head;
    Reply get;
    std::vector<std::string> methods;
  };
  Reply no_type = status_only(200);
  const Case cases[] = {
      {"no type anywhere", no_type, no_type, {"HEAD", "GET"}},
      {"head without type, get fails", no_type, status_only(500), {"HEAD", "GET"}},
      {"parameters only", Reply::text("", "; charset=x"), no_type, {"HEAD"}},
      {"declared octet-stream", Reply::text("", "application/octet-stream"), no_type, {"HEAD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("HEAD", "/f", c.head);
    server.route("GET", "/f", c.get);
    logs_.clear();
    auto a = URLAttachment::create(server.url("/f"));
    EXPECT_EQ(a->mime_type, "application/octet-stream");
    EXPECT_EQ(a->extension, ".bin");
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) seen.push_back(r.method);
    EXPECT_EQ(seen, c.methods);
    EXPECT_EQ(logs(LogLevel::error), std::vector<std::string>{"Invalid MIME type detected for URL: " + server.url("/f") +
                                                              ". Using default MIME type: application/octet-stream"});
  }
}

TEST_F(URLAttachmentTest, RedirectsAreNotFollowedByHeadAndAreVettedForGet) {
  server_.route("HEAD", "/typed-redirect", Reply::redirect("/elsewhere").with_header("Content-Type", "image/png"));
  EXPECT_EQ(URLAttachment::create(server_.url("/typed-redirect"))->mime_type, "image/png");
  EXPECT_EQ(methods(), std::vector<std::string>{"HEAD"});

  server_.route("HEAD", "/r", Reply::redirect("/target"));
  server_.route("GET", "/r", Reply::redirect("/target"));
  server_.route("GET", "/target", Reply::text("x", "text/csv", 206));
  EXPECT_EQ(URLAttachment::create(server_.url("/r"))->mime_type, "text/csv");

  // A redirect to an address the URL check refuses is not followed.
  server_.route("HEAD", "/to-private", status_only(200));
  server_.route("GET", "/to-private", Reply::redirect("http://10.0.0.1/secret"));
  logs_.clear();
  EXPECT_EQ(URLAttachment::create(server_.url("/to-private"))->mime_type, "application/octet-stream");
  ASSERT_EQ(logs(LogLevel::warning).size(), 1u);
  EXPECT_TRUE(logs(LogLevel::warning)[0].starts_with("GET request failed")) << logs(LogLevel::warning)[0];
}

TEST_F(URLAttachmentTest, GivenTypeOrRefusedUrlMakesNoRequest) {
  auto a = URLAttachment::create(server_.url("/x"), {.mime_type = "image/png"});
  EXPECT_EQ(a->extension, ".png");
  auto b = URLAttachment::create(server_.url("/x"), {.mime_type = "image/png", .extension = "png"});
  EXPECT_EQ(b->extension, "png");
  auto c = URLAttachment::model_validate({{"mime_type", "a/b"}, {"extension", "e"}});
  EXPECT_FALSE(c->url.has_value());
  EXPECT_TRUE(server_.requests().empty());

  try {
    URLAttachment::create("ftp://user:pw@files.example.com/a?token=t", {.mime_type = "image/png"});
    FAIL();
  } catch (const qorv_zavodizod::utils::ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].message,
              "Invalid or unsafe URL: ftp://***@files.example.com/a. Use a valid public http(s) URL and retry.");
  }
  EXPECT_THROW(URLAttachment::model_validate({{"url", "https://h/x"}, {"mime_type", "a/b"}, {"metadata", nullptr}}),
               qorv_zavodizod::utils::ValidationError);
}

TEST_F(URLAttachmentTest, ParseContentType) {
  EXPECT_EQ(URLAttachment::_parse_content_type(std::nullopt), "application/octet-stream");
  EXPECT_EQ(URLAttachment::_parse_content_type(""), "application/octet-stream");
  EXPECT_EQ(URLAttachment::_parse_content_type("  "), "application/octet-stream");
  EXPECT_EQ(URLAttachment::_parse_content_type(" Image/PNG ; q=1"), "Image/PNG");
}

TEST_F(URLAttachmentTest, BlockingDownload) {
  server_.route("GET", "/files/report.png", Reply::text(kPng, "image/png"));
  server_.route("GET", "/moved", Reply::redirect("/files/report.png"));
  server_.route("GET", "/missing", Reply::text("<html>Not found</html>", "text/html", 404));
  auto a = Attachment::from_url(server_.url("/files/report.png?v=1"));
  EXPECT_EQ(a->filename, "report.png");
  EXPECT_EQ(a->extension, "png");
  EXPECT_EQ(a->mime_type, "image/png");
  EXPECT_EQ(a->url, server_.url("/files/report.png?v=1"));
  auto moved = URLAttachment::from_url(server_.url("/moved"), "given.png");
  EXPECT_EQ(moved->data, kPng);
  EXPECT_EQ(moved->url, server_.url("/moved"));
  EXPECT_THROW(Attachment::from_url(server_.url("/missing")), qorv_core::net::HttpStatusError);
  EXPECT_THROW(Attachment::from_url("file:///etc/passwd"), std::exception);
}

TEST_F(URLAttachmentTest, AsyncLoadersAndCreate) {
  server_.route("GET", "/files/pic.png", Reply::text(kPng, "image/png"));
  server_.route("GET", "/moved", Reply::redirect("/files/pic.png"));
  server_.route("GET", "/missing", status_only(404));
  server_.route("HEAD", "/files/pic.png", Reply::text("", "image/png"));
  const std::string base = server_.url("");

  auto a = qorv_test::run_task([&]() { return Attachment::aio().from_url(base + "/moved"); });
  EXPECT_EQ(a->data, kPng);
  EXPECT_EQ(a->filename, "moved");
  EXPECT_EQ(a->url, base + "/moved");
  EXPECT_THROW(qorv_test::run_task([&]() { return Attachment::aio().from_url(base + "/missing"); }),
               qorv_core::net::HttpStatusError);

  std::shared_ptr<URLAttachment> u = qorv_test::run_task([&]() { return URLAttachment::aio().from_url(base + "/files/pic.png"); });
  EXPECT_EQ(u->data, kPng);

  auto created = qorv_test::run_task([&]() { return URLAttachment::aio().create(base + "/files/pic.png"); });
  EXPECT_EQ(created->mime_type, "image/png");
  EXPECT_EQ(created->extension, ".png");
  EXPECT_EQ(created->filename, "");
  const auto before = server_.requests().size();
  qorv_test::run_task([&]() { return URLAttachment::aio().create(base + "/files/pic.png", std::nullopt, "image/gif"); });
  EXPECT_EQ(server_.requests().size(), before);
  try {
    qorv_test::run_task([&]() { return URLAttachment::aio().create("http://u:p@10.1.2.3/x?k=1"); });
    FAIL();
  } catch (const ZavodizodValueError& e) {
    EXPECT_EQ(e.message().value_or(""),
              "Invalid or unsafe URL: http://***@10.1.2.3/x. Use a valid public http(s) URL and retry.");
  }
}

TEST_F(URLAttachmentTest, AsyncDownloadTimesOutAfterFiveSeconds) {
  // The reply would come after 7 s; the 5 s read time-out ends the call first.
  server_.route("GET", "/slow", Reply::text(kPng, "image/png").delayed(std::chrono::milliseconds(7000)));
  EXPECT_THROW(qorv_test::run_task([&]() { return Attachment::aio().from_url(server_.url("/slow")); }),
               qorv_core::TimeoutError);
}

TEST(AttachmentAsyncFiles, FromPath) {
  const auto path = std::filesystem::temp_directory_path() / "qorv_async_from_path.png";
  { std::ofstream(path, std::ios::binary) << kPng; }
  auto a = qorv_test::run_task([&]() { return Attachment::aio().from_path(path.string()); });
  EXPECT_EQ(a->filename, "qorv_async_from_path.png");
  EXPECT_EQ(a->mime_type, "image/png");
  EXPECT_FALSE(a->url.has_value());
  std::filesystem::remove(path);
  EXPECT_THROW(qorv_test::run_task([&]() { return Attachment::aio().from_path(path.string()); }),
               std::filesystem::filesystem_error);
}

}  // namespace

}  // namespace QORV_UNITY_ID
