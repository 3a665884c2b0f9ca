// Ports outside 1-65535 and resolved URLs that would read back with another host are refused by the
// URL reader, and so by every road that reads a URL through it: requests, redirects, attachments.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/url/grammar/error.hpp>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/url.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "schema/attachment/download.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace net = qorv_core::net;
namespace attachment = qorv_zavodizod::schema::attachment;
using qorv_test::FakeServer;
using qorv_test::Reply;

TEST(UrlPort, OnlyOneTo65535IsRead) {
  struct Case {
    std::string url;
    int port;  // -1: refused; 0: none given
  };
  // Several refused ports would look valid if cut down to a smaller integer: 4294967376 is 2^32 +
  // 80 and would turn into 80 in 32 bits, and 99999 would turn into 34463 in 16. Leading zeros
  // change nothing, so 00080 reads as 80 and 00000 is refused like 0. A colon with no digits after
  // it counts as no port given.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:99999/", -1},
      {"http://127.0.0.1:65536/", -1},
      {"http://127.0.0.1:0/", -1},
      {"http://127.0.0.1:00000/", -1},
      {"http://10.0.0.7:99999/img", -1},
      {"http://h:4294967376/", -1},
      {"http://[::1]:70000/x", -1},
      {"http://127.0.0.1.nip.io:99999/", -1},
      {"//h:65536/x", -1},
      {"http://127.0.0.1:65535/", 65535},
      {"http://127.0.0.1:1/", 1},
      {"http://h:00080/", 80},
      {"http://127.0.0.1.nip.io:8080/", 8080},
      {"http://h:/x", 0},
      {"http://h/x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = net::parse_uri_reference(c.url);
    if (c.port < 0) {
      ASSERT_FALSE(parsed.has_value()) << parsed->port_number();
      EXPECT_EQ(parsed.error(), boost::urls::grammar::error::out_of_range);
      // A reference without a scheme is no full URI, so the other two readers would refuse it
      // whatever its port and the check would prove nothing.
      if (!c.url.starts_with("//")) {
        EXPECT_FALSE(net::parse_uri(c.url).has_value());
        EXPECT_FALSE(net::parse_absolute_uri(c.url).has_value());
      }
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->port_number(), c.port);
  }
}

TEST(UrlPort, AResolvedUrlReadsBackAsItIs) {
  struct Case {
    std::string base;
    std::string ref;
    std::string resolved;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"http:", ".///evil.test/x", ""},
      {"http:", "..//evil.test/x", "http:..//evil.test/x"},
      {"http:/a/b", "..//evil.test/x", ""},
      {"http:", "//evil.test/x", "http://evil.test/x"},  // a reference naming the host itself
      {"http:", "x", "http:x"},
      {"http://h/a/b", "..//c", "http://h//c"},
      {"http://h:8080/a", "//h2:99999/", ""},
      {"http://h:8080/a", "/b", "http://h:8080/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.ref);
    auto base = net::parse_uri(c.base);
    auto ref = net::parse_uri_reference(c.ref);
    ASSERT_TRUE(base.has_value());
    // A reference may already be refused when read, as with port 99999, and that counts as the
    // refusal the case expects.
    if (!ref) {
      EXPECT_TRUE(c.resolved.empty());
      continue;
    }
    auto next = net::resolve(*base, *ref);
    if (c.resolved.empty()) {
      EXPECT_FALSE(next.has_value()) << next->buffer();
      continue;
    }
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->buffer(), c.resolved);
  }
}

TEST(UrlPort, RequestsRedirectsAndAttachmentsRefuseAPortPast65535) {
  FakeServer server;
  server.route("GET", "/away", Reply::redirect("http://127.0.0.1:99999/x", 302));
  std::vector<std::string> asked;
  net::HttpClientOptions options;
  // The resolver notes each lookup, so the test can tell a refusal made before name resolution
  // from one made after it.
  options.resolver = [&asked](const std::string& host, std::uint16_t port) {
    asked.push_back(host + ":" + std::to_string(port));
    return std::vector<std::string>{"127.0.0.1"};
  };
  net::HttpClient client(options);
  EXPECT_THROW(client.request_sync({.url = "http://127.0.0.1:99999/"}), qorv_core::ValueError);
  EXPECT_THROW(client.request_sync({.url = "http://wraps.example:99999/"}), qorv_core::ValueError);
  // The first request is valid and reaches the server; it is the target of the redirect that gets
  // refused.
  EXPECT_THROW(client.request_sync({.url = server.url("/away")}), net::RedirectError);
  EXPECT_TRUE(asked.empty());
  // Only the request for /away arrived, so neither the direct requests nor the redirect's target
  // reached this server.
  EXPECT_EQ(server.requests().size(), 1u);

  // Through an allow-listed range, as through the public-address rule.
  const auto hosts = attachment::detail::AllowedHosts::parse("10.0.0.0/8");
  EXPECT_TRUE(attachment::detail::url_allowed("http://10.0.0.7:8080/img", hosts));
  for (const std::string& url : {"http://10.0.0.7:99999/img", "http://10.0.0.7:0/img", "http://files.example:65536/img",
                                "https://example.com:99999/img"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(attachment::detail::url_allowed(url, hosts));
    EXPECT_THROW(attachment::detail::check_url(url, hosts), qorv_zavodizod::exceptions::ZavodizodValueError);
    EXPECT_FALSE(qorv_core::is_valid_url(url));
  }
}

}  // namespace QORV_UNITY_ID
