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
                                     "ftp://127.0.0.1:" + port + "/chart.png", "http://127.0.0.2:" + port + "/chart.png"}) {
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

  env.unset(kAllowHosts);
  EXPECT_THROW(Attachment::from_url(url), ZavodizodValueError);
}

// The message of the error `call` throws as E; a failure when it throws nothing or another error.
template <class E, class F>
std::string refusal_text(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    if (dynamic_cast<const E*>(&e) == nullptr) ADD_FAILURE() << "unexpected error: " << e.what();
    return e.what();
  }
  ADD_FAILURE() << "accepted";
  return {};
}

TEST(URLAttachmentSafety, AllowListEntriesAreReadAsAddressesAndRanges) {
  FakeServer server;
  server.route("GET", "/chart.png", Reply::text(kPngHeader, "image/png"));
  server.route("HEAD", "/chart.png", Reply::text("", "image/png"));
  const std::string port = std::to_string(server.port());
  const std::string url = server.url("/chart.png");
  qorv_test::EnvGuard env;

  // Refused, naming the entry: a range with host bits set, an IPv4-mapped range shorter than 96
  // bits, numbers that are not dotted quads, and what is none of the three forms.
  struct Refused {
    const char* entry;
    const char* why;
  };
  for (const Refused& row : std::initializer_list<Refused>{{"10.0.0.7/8", "has host bits set"},
                                                           {"::ffff:10.0.0.0/8", "has host bits set"},
                                                           {"fe80::1/10", "has host bits set"},
                                                           {"010.0.0.7", "not a dotted-quad"},
                                                           {"0x0a000007", "not a dotted-quad"},
                                                           {"167772167", "not a dotted-quad"},
                                                           {"10.1", "not a dotted-quad"},
                                                           {"127.0.0.1/33", ""},
                                                           {"::1/129", ""},
                                                           {"host:8080", ""},
                                                           {"*.corp", ""},
                                                           {"10.0.0.0/", ""}}) {
    SCOPED_TRACE(row.entry);
    env.set(kAllowHosts, std::string("files.example, ") + row.entry);
    const std::string text = refusal_text<ZavodizodValueError>([&] { Attachment::from_url(url); });
    EXPECT_NE(text.find("Invalid entry in QORV_ATTACHMENT_ALLOW_HOSTS: '" + std::string(row.entry) + "'"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(row.why), std::string::npos) << text;
    EXPECT_THROW(URLAttachment::create(url), std::exception);
  }
  EXPECT_EQ(server.connections_accepted(), 0u);

  // Accepted entries: whether a connection to the host may go to each address, as the download
  // client asks about every address that is not public.
  struct Reach {
    const char* list;
    const char* host;
    const char* address;
    bool reached;
  };
  for (const Reach& row : std::initializer_list<Reach>{
           // An IPv6 range reaches IPv6 addresses alone, unless written IPv4-mapped with 96 bits or more.
           {"::/0", "files.example", "169.254.169.254", false},
           {"::/0", "files.example", "127.0.0.1", false},
           {"::/0", "files.example", "::ffff:127.0.0.1", false},
           {"::/0", "files.example", "::1", true},
           {"::/0", "files.example", "fe80::1", true},
           {"::/8", "files.example", "127.0.0.1", false},
           {"::ffff:10.0.0.0/104", "files.example", "10.1.2.3", true},
           {"::ffff:10.0.0.0/104", "files.example", "::ffff:10.1.2.3", true},
           {"::ffff:10.0.0.0/104", "files.example", "127.0.0.1", false},
           {"::ffff:10.0.0.0/104", "files.example", "169.254.169.254", false},
           {"::ffff:0:0/96", "files.example", "192.168.1.1", true},
           {"10.0.0.0/8", "files.example", "::ffff:10.1.2.3", true},
           {"10.0.0.0/8", "files.example", "11.0.0.1", false},
           {"10.0.0.0/8", "files.example", "::a00:1", false},
           {"fd00::/8", "files.example", "fd00:ec2::254", true},
           // A listed name reaches private addresses, but no link-local or metadata address ...
           {"files.example", "files.example", "10.0.0.7", true},
           {"files.example", "FILES.example.", "fd12::7", true},
           {"files.example", "other.example", "10.0.0.7", false},
           {"files.example", "files.example", "169.254.169.254", false},
           {"files.example", "files.example", "169.254.1.1", false},
           {"files.example", "files.example", "::ffff:169.254.169.254", false},
           {"files.example", "files.example", "100.100.100.200", false},
           {"files.example", "files.example", "fe80::1", false},
           {"files.example", "files.example", "fe80::1%2", false},
           {"files.example", "files.example", "fd00:ec2::254", false},
           // ... unless that address, or a range holding it, is listed too.
           {"files.example,169.254.169.254", "files.example", "169.254.169.254", true},
           {"files.example,169.254.0.0/16", "files.example", "169.254.1.1", true},
           {"files.example,fe80::/10", "files.example", "fe80::1%2", true},
           {"169.254.169.254", "169.254.169.254", "169.254.169.254", true},
       }) {
    SCOPED_TRACE(std::string(row.list) + " / " + row.host + " -> " + row.address);
    env.set(kAllowHosts, row.list);
    const auto options = detail::download_options();
    ASSERT_TRUE(options.allow_address);
    EXPECT_EQ(options.allow_address(row.host, row.address), row.reached);
  }

  // Through the client: the loopback stand-in is reached by any name once its address is listed,
  // and a listed name that resolves to the metadata address is refused before connecting.
  auto fetch_as = [&](const char* host, const char* address) {
    auto options = detail::download_options();
    options.resolver = [address](const std::string&, std::uint16_t) { return std::vector<std::string>{address}; };
    return qorv_core::net::HttpClient(options)
        .request_sync({.url = "http://" + std::string(host) + ":" + port + "/chart.png"})
        .body;
  };
  const std::string localhost = "http://localhost:" + port + "/chart.png";
  for (const char* list : {"127.0.0.1", "127.0.0.0/8", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(list);
    env.set(kAllowHosts, list);
    EXPECT_EQ(Attachment::from_url(localhost)->data, kPngHeader);
    EXPECT_EQ(qorv_test::run_task([&]() { return Attachment::aio().from_url(localhost); })->data, kPngHeader);
    EXPECT_EQ(URLAttachment::create(localhost)->mime_type, "image/png");
    EXPECT_EQ(qorv_test::run_task([&]() { return URLAttachment::aio().create(localhost); })->mime_type, "image/png");
    EXPECT_EQ(fetch_as("files.example", "127.0.0.1"), kPngHeader);
  }
  const std::size_t served = server.requests().size();
  env.set(kAllowHosts, "::/0");
  EXPECT_THROW(Attachment::from_url(url), ZavodizodValueError);
  EXPECT_THROW(Attachment::from_url(localhost), qorv_core::net::AddressNotAllowedError);
  EXPECT_THROW(fetch_as("files.example", "127.0.0.1"), qorv_core::net::AddressNotAllowedError);
  env.set(kAllowHosts, "files.example");
  EXPECT_THROW(fetch_as("files.example", "169.254.169.254"), qorv_core::net::AddressNotAllowedError);
  EXPECT_THROW(fetch_as("files.example", "fe80::1"), qorv_core::net::AddressNotAllowedError);
  EXPECT_EQ(server.requests().size(), served);

  // A refusal that listing would lift names the variable; one for another rule does not.
  const std::string hint = "or list its host in QORV_ATTACHMENT_ALLOW_HOSTS, and retry.";
  env.unset(kAllowHosts);
  EXPECT_EQ(refusal_text<ZavodizodValueError>([&] { Attachment::from_url(url); }),
            "Invalid or unsafe URL: " + url + ". Use a valid public http(s) URL, " + hint);
  EXPECT_NE(refusal_text<std::exception>([&] { URLAttachment::create(localhost); }).find(hint), std::string::npos);
  EXPECT_EQ(refusal_text<ZavodizodValueError>([&] { Attachment::from_url("ftp://127.0.0.1/chart.png"); }),
            "Invalid or unsafe URL: ftp://127.0.0.1/chart.png. Use a valid public http(s) URL and retry.");
  env.set(kAllowHosts, "intranet.example");
  EXPECT_NE(refusal_text<ZavodizodValueError>([&] { Attachment::from_url(localhost); }).find(hint), std::string::npos);
  env.set(kAllowHosts, "10.0.0.0/8");
  for (const std::string& text :
       {refusal_text<qorv_core::net::AddressNotAllowedError>([&] { Attachment::from_url(localhost); }),
        refusal_text<qorv_core::net::AddressNotAllowedError>(
            [&] { qorv_test::run_task([&]() { return Attachment::aio().from_url(localhost); }); })})
    EXPECT_NE(text.find("list the address or a range holding it in QORV_ATTACHMENT_ALLOW_HOSTS"), std::string::npos)
        << text;
  EXPECT_EQ(server.requests().size(), served);
}

TEST(URLAttachmentSafety, BracketsInTheQueryAreSentPercentEncoded) {
  qorv_core::testing::AllowLoopbackUrls loopback;
  FakeServer server;
  server.route("GET", "/img.png", Reply::text(kPngHeader, "image/png"));
  server.route("HEAD", "/img.png", Reply::text("", "image/png"));
  for (const std::string query : {"size[w]=100&size[h]=50", "a[]=1&a[]=2"}) {
    SCOPED_TRACE(query);
    const std::string url = server.url("/img.png?" + query);
    std::string sent = query;
    for (std::size_t at; (at = sent.find_first_of("[]")) != std::string::npos;)
      sent.replace(at, 1, sent[at] == '[' ? "%5B" : "%5D");
    const std::size_t before = server.requests().size();

    const auto blocking = Attachment::from_url(url);
    const auto async = qorv_test::run_task([&]() { return Attachment::aio().from_url(url); });
    for (const auto& a : {blocking, async}) {
      EXPECT_EQ(a->data, kPngHeader);
      EXPECT_EQ(a->url, url);
      EXPECT_EQ(a->filename, "img.png");
    }
    EXPECT_EQ(URLAttachment::create(url)->mime_type, "image/png");
    EXPECT_EQ(qorv_test::run_task([&]() { return URLAttachment::aio().create(url); })->mime_type, "image/png");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 4);
    for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].target, "/img.png?" + sent);
  }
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
