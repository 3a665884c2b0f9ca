// Host names that start with a dotted quad ("10.0.0.1.nip.io", "127.0.0.1.sslip.io") are names on
// every road: the URL reading, the client's request (the name resolved, its port, the path and the
// Host header), a provider's base URL, the attachment allow-list and proxies. The names resolve
// here through the client's resolver option (or a connect_to mapping), to loopback stand-ins.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_clients/api_client.hpp"
#include "provider_clients/google/errors.hpp"
#include "provider_clients/google/live_client.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/proxy.hpp"
#include "qorv_core/net/url.hpp"
#include "qorv_core/utils.hpp"
#include "schema/attachment/download.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"
#include "support/test_proxy.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace net = qorv_core::net;
namespace attachment = qorv_zavodizod::schema::attachment;
using qorv_test::FakeServer;
using qorv_test::Reply;

// A resolver that answers `address` for every name and records what it was asked.
struct RecordingResolver {
  std::string address = "127.0.0.1";
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  void install(net::HttpClientOptions& options) const {
    options.resolver = [address = address, asked = asked](const std::string& host, std::uint16_t port) {
      asked->push_back(host + ":" + std::to_string(port));
      return std::vector<std::string>{address};
    };
  }
};

const std::vector<std::string> kProxyVariables = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                                  "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY",
                                                  "REQUEST_METHOD"};

}  // namespace

TEST(DottedQuadHost, ReadAsANameWhileAddressesStayAddresses) {
  struct Case {
    std::string url;
    bool valid;
    boost::urls::host_type type = boost::urls::host_type::none;
    std::string host{};
    std::string port{};
    std::string path{};
  };
  using enum boost::urls::host_type;
  const std::vector<Case> cases = {
      {"https://10.0.0.1.nip.io/x", true, name, "10.0.0.1.nip.io", "", "/x"},
      {"http://127.0.0.1.nip.io:8080/", true, name, "127.0.0.1.nip.io", "8080", "/"},
      {"http://u:p@10.1.2.3.sslip.io:81/a/b?q=1#f", true, name, "10.1.2.3.sslip.io", "81", "/a/b"},
      {"http://1.2.3.4.nip.io?q", true, name, "1.2.3.4.nip.io", "", ""},
      {"http://1.2.3.4-x.example/", true, name, "1.2.3.4-x.example", "", "/"},
      {"http://1.2.3.4.5/", true, name, "1.2.3.4.5", "", "/"},
      {"//10.0.0.1.nip.io/x", true, name, "10.0.0.1.nip.io", "", "/x"},
      {"//10.0.0.1.nip.io:9/x", true, name, "10.0.0.1.nip.io", "9", "/x"},
      // IP literals and other names as before.
      {"http://127.0.0.1:8080/a", true, ipv4, "127.0.0.1", "8080", "/a"},
      {"http://10.0.0.1", true, ipv4, "10.0.0.1", "", ""},
      {"http://10.0.0.1?q", true, ipv4, "10.0.0.1", "", ""},
      {"http://[::1]:9/x", true, ipv6, "::1", "9", "/x"},
      {"http://256.1.1.1/", true, name, "256.1.1.1", "", "/"},
      {"/relative/path", true, none, "", "", "/relative/path"},
      // Text after the host and port that is no path, query or fragment.
      {"http://host:80x/", false},
      {"http://1.2.3.4:80x/", false},
      {"http://[::1]x/", false},
      {"http://1.2.3.4.<x/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = net::parse_uri_reference(c.url);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->buffer(), c.url);
    EXPECT_EQ(parsed->host_type(), c.type);
    EXPECT_EQ(parsed->host_address(), c.host);
    EXPECT_EQ(parsed->port(), c.port);
    EXPECT_EQ(parsed->encoded_path(), c.path);
  }
  EXPECT_TRUE(net::parse_uri("http://10.0.0.1.nip.io:8/x").has_value());
  EXPECT_FALSE(net::parse_uri("//10.0.0.1.nip.io/x").has_value());
  EXPECT_FALSE(net::parse_absolute_uri("http://10.0.0.1.nip.io/x#f").has_value());
  EXPECT_EQ(net::parse_absolute_uri("http://10.0.0.1.nip.io/x")->host_type(), name);
  // A reference naming an authority resolves to that name.
  const auto base = net::parse_uri("http://127.0.0.1.nip.io:8080/a/b?q");
  for (const auto& [ref, resolved] : std::vector<std::pair<std::string, std::string>>{
           {"//10.0.0.1.nip.io:9/z", "http://10.0.0.1.nip.io:9/z"},
           {"../c", "http://127.0.0.1.nip.io:8080/c"},
           {"https://1.2.3.4.nip.io/./p", "https://1.2.3.4.nip.io/p"}}) {
    auto next = net::resolve(*base, *net::parse_uri_reference(ref));
    ASSERT_TRUE(next.has_value()) << ref;
    EXPECT_EQ(next->buffer(), resolved);
    EXPECT_EQ(next->host_type(), name) << ref;
  }
  EXPECT_EQ(net::redact_url("http://u:p@10.0.0.1.nip.io:81/x?key=s"), "http://[REDACTED]@10.0.0.1.nip.io:81/x?key=[REDACTED]");
}

TEST(DottedQuadHost, RequestsGoToTheNamedHostPortAndPath) {
  FakeServer server;
  const std::string port = std::to_string(server.port());
  server.route("GET", "/x", Reply::text("plain"));
  server.route("GET", "/hop", Reply::redirect("http://10.0.0.1.nip.io:" + port + "/x?from=hop"));
  server.route("GET", "/net-hop", Reply::redirect("//1.2.3.4.sslip.io:" + port + "/x?from=net-hop"));
  RecordingResolver resolver;
  net::HttpClientOptions options;
  resolver.install(options);
  net::HttpClient client(options);

  EXPECT_EQ(client.request_sync({.url = "http://127.0.0.1.nip.io:" + port + "/x?q=1"}).body, "plain");
  // A redirect's Location is read the same way.
  EXPECT_EQ(client.request_sync({.url = "http://127.0.0.1.nip.io:" + port + "/hop"}).body, "plain");
  EXPECT_EQ(client.request_sync({.url = "http://127.0.0.1.nip.io:" + port + "/net-hop"}).body, "plain");
  EXPECT_EQ(*resolver.asked, (std::vector<std::string>{"127.0.0.1.nip.io:" + port, "127.0.0.1.nip.io:" + port,
                                                       "10.0.0.1.nip.io:" + port, "127.0.0.1.nip.io:" + port,
                                                       "1.2.3.4.sslip.io:" + port}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/x?q=1");
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1.nip.io:" + port);
  EXPECT_EQ(requests[1].target, "/hop");
  EXPECT_EQ(requests[2].target, "/x?from=hop");
  EXPECT_EQ(requests[2].header("Host"), "10.0.0.1.nip.io:" + port);
  EXPECT_EQ(requests[4].target, "/x?from=net-hop");
  EXPECT_EQ(requests[4].header("Host"), "1.2.3.4.sslip.io:" + port);

  // https on the default port: the certificate is checked against the name, which the server's
  // certificate holds (and not 10.0.0.1).
  FakeServer tls(FakeServer::Options{.tls = true, .hosts = {"10.0.0.1.nip.io"}});
  tls.route("GET", "/x", Reply::text("secure"));
  EXPECT_EQ(net::HttpClient(tls.client_options({"10.0.0.1.nip.io:443"})).request_sync({.url = "https://10.0.0.1.nip.io/x"}).body,
            "secure");
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].target, "/x");
  EXPECT_EQ(tls.requests()[0].header("Host"), "10.0.0.1.nip.io");
}

TEST(DottedQuadHost, ProviderBaseUrlReachesTheName) {
  FakeServer server;
  const std::string port = std::to_string(server.port());
  server.route("GET", "/v1/models", Reply::json({{"data", "listed"}}));
  RecordingResolver resolver;
  net::HttpClientOptions options;
  resolver.install(options);
  namespace pc = qorv_zavodizod::provider_clients;
  pc::ApiClientOptions api;
  api.base_url = "http://127.0.0.1.nip.io:" + port + "/v1";
  api.http_client = std::make_shared<net::HttpClient>(options);
  pc::ApiClient client(std::move(api));
  EXPECT_EQ(qorv_test::run_task([&] { return client.get_json("/models"); }).at("data"), "listed");
  EXPECT_EQ(*resolver.asked, (std::vector<std::string>{"127.0.0.1.nip.io:" + port}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/models");
  EXPECT_EQ(server.requests()[0].header("Host"), "127.0.0.1.nip.io:" + port);
}

TEST(DottedQuadHost, PlainWebSocketOnlyToLoopbackAddressesNotToNamesStartingWithThem) {
  namespace google = qorv_zavodizod::provider_clients::google;
  auto live = [](std::string base_url) {
    return google::LiveClient(google::LiveClientOptions{.api_key = "k", .base_url = std::move(base_url)});
  };
  EXPECT_NO_THROW(live("ws://127.0.0.1:9"));
  EXPECT_NO_THROW(live("wss://127.0.0.1.nip.io:9"));
  EXPECT_THROW(live("ws://127.0.0.1.nip.io:9"), google::GoogleError);
  EXPECT_THROW(live("http://127.0.0.1.nip.io"), google::GoogleError);
}

TEST(DottedQuadHost, AttachmentsCheckTheNamesAddressesNotTheQuadItStartsWith) {
  FakeServer server;
  const std::string port = std::to_string(server.port());
  server.route("GET", "/doc.png", Reply::text("png", "image/png"));
  const std::string url = "http://127.0.0.1.nip.io:" + port + "/doc.png";
  auto fetch = [&](const attachment::detail::AllowedHosts& hosts, const char* address) {
    auto options = attachment::detail::download_options(hosts);
    RecordingResolver{.address = address}.install(options);
    return net::HttpClient(options).request_sync({.url = url}).body;
  };
  // A name, checked when connecting: it passes the URL check as any public name does, and its
  // addresses decide.
  EXPECT_TRUE(qorv_core::is_valid_url(url));
  EXPECT_FALSE(qorv_core::is_valid_url("http://127.0.0.1:" + port + "/doc.png"));
  EXPECT_THROW(fetch({}, "127.0.0.1"), net::AddressNotAllowedError);
  // An allowed address lets the name through when the name resolves to it, and only then.
  const auto listed_address = attachment::detail::AllowedHosts::parse("127.0.0.1");
  EXPECT_EQ(fetch(listed_address, "127.0.0.1"), "png");
  EXPECT_THROW(fetch(listed_address, "10.0.0.7"), net::AddressNotAllowedError);
  EXPECT_FALSE(listed_address.allows_host("127.0.0.1.nip.io"));
  // A listed name passes with any address.
  const auto listed_name = attachment::detail::AllowedHosts::parse("127.0.0.1.nip.io");
  EXPECT_TRUE(attachment::detail::url_allowed(url, listed_name));
  EXPECT_EQ(fetch(listed_name, "127.0.0.1"), "png");
  ASSERT_EQ(server.requests().size(), 2u);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "/doc.png");
    EXPECT_EQ(request.header("Host"), "127.0.0.1.nip.io:" + port);
  }
}

TEST(DottedQuadHost, ProxiesAndTheirTargetsByName) {
  qorv_test::EnvGuard env;
  for (const auto& name : kProxyVariables) env.unset(name);
  FakeServer server;
  const std::string port = std::to_string(server.port());
  server.route("GET", "/v1/models", Reply::json({{"data", "plain"}}));
  qorv_test::TestProxy proxy;  // resolves every name to 127.0.0.1
  const std::string proxy_port = std::to_string(proxy.port());

  // The proxy named by a dotted-quad name, the target too: absolute form with the URL as given.
  RecordingResolver resolver;
  net::HttpClientOptions options{.proxy = net::ProxySettings::all("http://127.0.0.1.nip.io:" + proxy_port)};
  resolver.install(options);
  const std::string url = "http://10.0.0.1.nip.io:" + port + "/v1/models?limit=2";
  EXPECT_EQ(net::HttpClient(options).request_sync({.url = url}).json().at("data"), "plain");
  EXPECT_EQ(*resolver.asked, (std::vector<std::string>{"127.0.0.1.nip.io:" + proxy_port}));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, url);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/models?limit=2");
  EXPECT_EQ(server.requests()[0].header("Host"), "10.0.0.1.nip.io:" + port);

  // https: the tunnel is opened to the name.
  FakeServer tls(FakeServer::Options{.tls = true, .hosts = {"10.0.0.1.nip.io"}});
  tls.route("GET", "/v1/models", Reply::json({{"data", "secure"}}));
  auto tls_options = tls.client_options();
  tls_options.proxy = net::ProxySettings::all(proxy.url());
  const std::string tls_port = std::to_string(tls.port());
  EXPECT_EQ(net::HttpClient(tls_options).request_sync({.url = "https://10.0.0.1.nip.io:" + tls_port + "/v1/models"})
                .json()
                .at("data"),
            "secure");
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[1].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[1].target, "10.0.0.1.nip.io:" + tls_port);
  EXPECT_EQ(tls.requests()[0].header("Host"), "10.0.0.1.nip.io:" + tls_port);

  // Which requests go direct: an address range or loopback covers the address, not a name that
  // starts with it; a domain covers the name.
  const std::string via = "http://127.0.0.1:" + proxy_port;
  env.set("HTTP_PROXY", via);
  EXPECT_EQ(net::proxy_for(net::ProxySettings::from_environment(), "http://127.0.0.1/x"), std::nullopt);
  EXPECT_EQ(net::proxy_for(net::ProxySettings::from_environment(), "http://127.0.0.1.nip.io/x"), via);
  EXPECT_EQ(net::proxy_for(net::ProxySettings::all(via, "10.0.0.0/8"), "http://10.0.0.1/x"), std::nullopt);
  EXPECT_EQ(net::proxy_for(net::ProxySettings::all(via, "10.0.0.0/8"), "http://10.0.0.1.nip.io/x"), via);
  EXPECT_EQ(net::proxy_for(net::ProxySettings::all(via, "nip.io"), "http://10.0.0.1.nip.io/x"), std::nullopt);
}

}  // namespace QORV_UNITY_ID
