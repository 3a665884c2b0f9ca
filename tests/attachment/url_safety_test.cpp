// URL attachments reach public addresses only, follow few redirects, and keep signed query
// strings out of names and text forms.
#include <string>

#include <gtest/gtest.h>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/testing.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/package.hpp"
#include "schema/attachment/download.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"
#include "support/test_proxy.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod::schema::attachment;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using namespace std::string_literals;

const std::string kPngHeader = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string kAllowHosts = "QORV_ATTACHMENT_ALLOW_HOSTS";

TEST(URLAttachmentSafety, LoopbackUrlsAreRefusedBeforeAnyRequest) {
  FakeServer server;
  server.route("GET", "/secret", Reply::text("internal", "text/plain"));
  server.route("HEAD", "/secret", Reply::text("", "text/plain"));
  const std::string url = server.url("/secret");
  EXPECT_THROW(Attachment::from_url(url), ZavodizodValueError);
  EXPECT_THROW(URLAttachment::from_url(url), ZavodizodValueError);
  EXPECT_THROW(qorv_test::run_task([&]() { return Attachment::aio().from_url(url); }), ZavodizodValueError);
  EXPECT_THROW(qorv_test::run_task([&]() { return URLAttachment::aio().from_url(url); }), ZavodizodValueError);
  EXPECT_THROW(URLAttachment::create(url), std::exception);
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST(URLAttachmentSafety, RedirectsToInternalAddressesAndLongChainsAreRefused) {
  qorv_core::testing::AllowLoopbackUrls loopback;
  FakeServer server;
  server.route("GET", "/metadata", Reply::redirect("http://169.254.169.254/latest/meta-data/"));
  server.route("GET", "/mapped", Reply::redirect("http://[::ffff:10.0.0.1]/"));
  for (int i = 0; i < 11; ++i)
    server.route("GET", "/hop" + std::to_string(i), Reply::redirect("/hop" + std::to_string(i + 1)));
  server.route("GET", "/hop11", Reply::text(kPngHeader, "image/png"));

  for (const char* path : {"/metadata", "/mapped", "/hop0"}) {
    EXPECT_THROW(Attachment::from_url(server.url(path)), qorv_core::net::RedirectError) << path;
    EXPECT_THROW(qorv_test::run_task([&]() { return Attachment::aio().from_url(server.url(path)); }),
                 qorv_core::net::RedirectError)
        << path;
  }
  // Ten redirects are still followed.
  EXPECT_EQ(Attachment::from_url(server.url("/hop1"))->data, kPngHeader);
}

TEST(URLAttachmentSafety, DownloadsGoDirectWhateverProxyTheEnvironmentNames) {
  // Through a proxy the proxy would pick the address; downloads keep the check by going direct.
  qorv_test::TestProxy proxy;
  qorv_test::EnvGuard env;
  for (const char* name : {"https_proxy", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(name);
  env.set("HTTP_PROXY", proxy.url());
  env.set("HTTPS_PROXY", proxy.url());
  FakeServer server;
  server.route("GET", "/doc.png", Reply::text(kPngHeader, "image/png"));
  const std::string url = "http://files.example:" + std::to_string(server.port()) + "/doc.png";
  auto fetch = [&](std::string address) {
    auto options = detail::download_options();
    options.resolver = [address](const std::string&, std::uint16_t) { return std::vector<std::string>{address}; };
    qorv_core::net::HttpClient client(options);
    return client.request_sync({.url = url}).body;
  };
  EXPECT_THROW(fetch("10.0.0.7"), qorv_core::net::AddressNotAllowedError);
  {
    qorv_core::testing::AllowLoopbackUrls loopback;
    EXPECT_EQ(fetch("127.0.0.1"), kPngHeader);
  }
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(URLAttachmentSafety, AllowListReachesNamedPrivateHostsAndKeepsEveryOtherRule) {
  FakeServer server;
  server.route("GET", "/chart.png", Reply::text(kPngHeader, "image/png"));
  server.route("HEAD", "/chart.png", Reply::text("", "image/png"));
  server.route("GET", "/to-metadata", Reply::redirect("http://169.254.169.254/latest/meta-data/"));
  server.route("GET", "/to-other-loopback",
               Reply::redirect("http://127.0.0.2:" + std::to_string(server.port()) + "/chart.png"));
  server.route("GET", "/to-chart", Reply::redirect("/chart.png"));
  const std::string port = std::to_string(server.port());
  const std::string url = server.url("/chart.png");
  qorv_test::EnvGuard env;

  // Each form of entry lets the loopback server be reached by every loader.
  for (const char* list : {"127.0.0.1", " intranet.example , 127.0.0.0/8", "::ffff:127.0.0.0/104", "127.0.0.1/32"}) {
    SCOPED_TRACE(list);
    env.set(kAllowHosts, list);
    EXPECT_EQ(Attachment::from_url(url)->data, kPngHeader);
    EXPECT_EQ(qorv_test::run_task([&]() { return Attachment::aio().from_url(url); })->data, kPngHeader);
    EXPECT_EQ(URLAttachment::from_url(url)->data, kPngHeader);
    EXPECT_EQ(qorv_test::run_task([&]() { return URLAttachment::aio().from_url(url); })->data, kPngHeader);
    EXPECT_EQ(URLAttachment::create(url)->mime_type, "image/png");
    EXPECT_EQ(qorv_test::run_task([&]() { return URLAttachment::aio().create(url); })->mime_type, "image/png");
    EXPECT_EQ(Attachment::from_url(server.url("/to-chart"))->data, kPngHeader);
  }
  env.set(kAllowHosts, "localhost");
  EXPECT_EQ(Attachment::from_url("http://LocalHost:" + port + "/chart.png")->data, kPngHeader);

  // Allowed, the host still goes through the other rules, and so does each redirect hop.
  env.set(kAllowHosts, "127.0.0.1");
  const std::size_t requests = server.requests().size();
  for (const std::string& refused : {"http://user:pw@127.0.0.1:" + port + "/chart.png",
                                     "ftp://127.0.0.1:" + port + "/chart.png", "http://localhost:" + port + "/chart.png",
                                     "http://127.0.0.2:" + port + "/chart.png"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(Attachment::from_url(refused), ZavodizodValueError);
    EXPECT_THROW(qorv_test::run_task([&]() { return Attachment::aio().from_url(refused); }), ZavodizodValueError);
    EXPECT_THROW(URLAttachment::create(refused), std::exception);
  }
  EXPECT_EQ(server.requests().size(), requests);
  for (const char* path : {"/to-metadata", "/to-other-loopback"}) {
    EXPECT_THROW(Attachment::from_url(server.url(path)), qorv_core::net::RedirectError) << path;
    EXPECT_THROW(qorv_test::run_task([&]() { return Attachment::aio().from_url(server.url(path)); }),
                 qorv_core::net::RedirectError)
        << path;
  }

  // When connecting, a name passes with the addresses it resolves to: a listed name with any, any
  // name with a listed address, and no other.
  auto fetch_as = [&](const char* address) {
    auto options = detail::download_options();
    options.resolver = [address](const std::string&, std::uint16_t) { return std::vector<std::string>{address}; };
    return qorv_core::net::HttpClient(options).request_sync({.url = "http://files.example:" + port + "/chart.png"}).body;
  };
  EXPECT_THROW(fetch_as("10.0.0.7"), qorv_core::net::AddressNotAllowedError);
  EXPECT_EQ(fetch_as("127.0.0.1"), kPngHeader);
  env.set(kAllowHosts, "files.example");
  EXPECT_EQ(fetch_as("127.0.0.1"), kPngHeader);

  // An entry that is none of the three forms is reported, naming it.
  for (const char* list : {"127.0.0.1/33", "host:8080", "*.corp", "10.0.0.0/"}) {
    SCOPED_TRACE(list);
    env.set(kAllowHosts, list);
    try {
      Attachment::from_url(url);
      ADD_FAILURE() << "accepted";
    } catch (const ZavodizodValueError& e) {
      EXPECT_NE(std::string(e.what()).find(list), std::string::npos) << e.what();
    }
  }
  env.unset(kAllowHosts);
  EXPECT_THROW(Attachment::from_url(url), ZavodizodValueError);
}

TEST(URLAttachmentSafety, SignedQueryStaysOutOfNamesAndReprs) {
  qorv_core::testing::AllowLoopbackUrls loopback;
  FakeServer server;
  server.route("GET", "/files/doc.png", Reply::text(kPngHeader, "image/png"));
  server.route("HEAD", "/files/doc.png", Reply::text("", "image/png"));
  const std::string url = server.url("/files/doc.png?X-Amz-Signature=s3cr3t&X-Amz-Credential=AKIA#part");

  auto blocking = Attachment::from_url(url);
  auto async = qorv_test::run_task([&]() { return Attachment::aio().from_url(url); });
  for (const auto& a : {blocking, async}) {
    EXPECT_EQ(a->filename, "doc.png");
    EXPECT_EQ(a->extension, "png");
    EXPECT_EQ(a->url, url);  // the request still needs the signature
    EXPECT_EQ(a->repr().find("s3cr3t"), std::string::npos) << a->repr();
    EXPECT_NE(a->repr().find("X-Amz-Signature=[REDACTED]"), std::string::npos) << a->repr();
  }
  auto linked = URLAttachment::create(url);
  EXPECT_EQ(linked->repr(), "URLAttachment(url='" + server.url("/files/doc.png") +
                                "?X-Amz-Signature=[REDACTED]&X-Amz-Credential=[REDACTED]', mime_type='image/png', "
                                "metadata='{}')");
  EXPECT_EQ(Attachment::_parse_url_filename("https://h.example/a/b.pdf#p=1"), "b.pdf");
  EXPECT_EQ(Attachment::_parse_url_filename("https://h.example/?name=x.pdf"), "");
}

}  // namespace

}  // namespace QORV_UNITY_ID
