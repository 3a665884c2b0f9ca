// The HTTP client through an HTTP proxy of the tests' own on 127.0.0.1: CONNECT tunnels for https
// and WebSocket, absolute form for http, Basic credentials, NO_PROXY and the environment, refusals
// as ProxyError, and the address policy behind a proxy.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "qorv_core/net/http.hpp"
#include "qorv_core/net/proxy.hpp"
#include "qorv_core/testing.hpp"
#include "schema/http_transport.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"
#include "support/test_proxy.hpp"
#include "net_test_kit.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace net = qorv_core::net;
using qorv_core::Task;
using qorv_test::EnvGuard;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_test::TestProxy;

namespace {

constexpr const char* kUser = "proxy-user";
constexpr const char* kPassword = "s3cret-proxy-pass";
// base64("proxy-user:s3cret-proxy-pass")
constexpr const char* kBasic = "Basic cHJveHktdXNlcjpzM2NyZXQtcHJveHktcGFzcw==";

const std::vector<std::string> kProxyVariables = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                                  "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY",
                                                  "REQUEST_METHOD"};

// Clears every proxy variable for the scope.
struct CleanProxyEnvironment {
  EnvGuard env;
  CleanProxyEnvironment() {
    for (const auto& name : kProxyVariables) env.unset(name);
  }
};

net::HttpResponse get(net::HttpClientOptions options, std::string url, net::Headers headers = {}) {
  return qorv_test::run_task([&]() -> Task<net::HttpResponse> {
    net::HttpClient client(std::move(options));
    co_return co_await client.request({.url = url, .headers = std::move(headers)});
  });
}

std::exception_ptr get_error(net::HttpClientOptions options, std::string url) {
  return failure([&]() -> Task<void> {
    net::HttpClient client(std::move(options));
    co_await client.request({.url = url});
  });
}

// A TLS server for api.provider.test (reached through connect_to 127.0.0.1:<port>).
struct TlsOrigin {
  FakeServer server{FakeServer::Options{.tls = true, .hosts = {"api.provider.test"}}};
  TlsOrigin() { server.route("GET", "/v1/models", Reply::json({{"data", "ok"}})); }
  net::HttpClientOptions options(std::optional<net::ProxySettings> proxy) const {
    auto o = server.client_options({"api.provider.test"});
    o.proxy = std::move(proxy);
    return o;
  }
  std::string tunnel_target() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

}  // namespace

TEST(NoProxy, MatchesHostsDomainsAddressesRangesAndPorts) {
  struct Case {
    std::string list;
    std::string host;
    std::uint16_t port;
    bool match;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", 443, true},
      {"example.com", "API.Example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      {".example.com", "example.com", 443, true},
      {"*.example.com", "a.b.example.com", 443, true},
      {"example.com.", "example.com", 443, true},
      {"other.org, example.com", "x.example.com", 80, true},
      {"other.org example.com", "x.example.com", 80, true},
      {"example.com:8443", "example.com", 443, false},
      {"example.com:8443", "example.com", 8443, true},
      {"*", "anything.test", 1, true},
      {"10.0.0.0/8", "10.20.30.40", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"192.168.1.7", "192.168.1.7", 80, true},
      {"192.168.1.7", "192.168.1.8", 80, false},
      {"fd00::/8", "fd12::1", 443, true},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 8081, false},
      {"::1", "0:0:0:0:0:0:0:1", 80, true},
      {"", "example.com", 80, false},
      {" , ,", "example.com", 80, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::no_proxy_matches(c.list, c.host, c.port), c.match) << "'" << c.list << "' vs " << c.host << ":" << c.port;
}

TEST(ProxySettings, EnvironmentVariablesAndWhatGoesDirect) {
  CleanProxyEnvironment clean;
  auto& env = clean.env;
  env.set("HTTPS_PROXY", "http://upper:3128");
  env.set("https_proxy", "http://lower:3128");
  env.set("ALL_PROXY", "http://all:3128");
  env.set("HTTP_PROXY", "http://plain:3128");
  env.set("NO_PROXY", "internal.example");
  auto settings = net::ProxySettings::from_environment();
  EXPECT_EQ(settings.https, "http://lower:3128");  // the lowercase name wins
  EXPECT_EQ(settings.http, "http://plain:3128");
  EXPECT_EQ(settings.no_proxy, "internal.example");
  EXPECT_EQ(net::proxy_for(settings, "https://api.example.com/v1"), "http://lower:3128");
  EXPECT_EQ(net::proxy_for(settings, "wss://api.example.com/v1"), "http://lower:3128");
  EXPECT_EQ(net::proxy_for(settings, "http://api.example.com/v1"), "http://plain:3128");
  EXPECT_EQ(net::proxy_for(settings, "https://svc.internal.example/"), std::nullopt);
  // Loopback and link-local hosts (metadata endpoints) go direct.
  for (const char* url : {"http://127.0.0.1:8080/", "http://localhost/", "http://app.localhost/", "http://[::1]/",
                          "http://169.254.169.254/latest/meta-data/", "http://[fe80::1]/",
                          // Spellings the resolver reads as loopback too.
                          "http://localhost./", "http://LOCALHOST:8080/", "http://app.localhost./", "http://127.1/",
                          "http://127.0.1:9/", "http://0x7f.0.0.1/", "http://0177.0.0.1/", "http://2130706433/",
                          "http://127.255.255.254/", "http://[::ffff:127.0.0.1]/"})
    EXPECT_EQ(net::proxy_for(settings, url), std::nullopt) << url;
  // Names and addresses that only look alike still go through the proxy.
  for (const char* url : {"http://localhost.example/", "http://128.1/", "http://127.1.example/", "http://1271/",
                          "http://0x80.0.0.1/"})
    EXPECT_EQ(net::proxy_for(settings, url), "http://plain:3128") << url;

  // ALL_PROXY stands in for an unset scheme; a CGI process ignores HTTP_PROXY (set from a
  // request's "Proxy" header) but not http_proxy.
  env.unset("https_proxy");
  env.unset("HTTPS_PROXY");
  env.set("REQUEST_METHOD", "GET");
  settings = net::ProxySettings::from_environment();
  EXPECT_EQ(settings.https, "http://all:3128");
  EXPECT_EQ(settings.http, "http://all:3128");
  env.set("http_proxy", "http://cgi-safe:3128");
  EXPECT_EQ(net::ProxySettings::from_environment().http, "http://cgi-safe:3128");

  // Explicit settings: loopback goes through the proxy unless listed, link-local never does.
  const auto explicit_settings = net::ProxySettings::all("user:pw@proxy.corp:8080");
  EXPECT_EQ(net::proxy_for(explicit_settings, "http://127.0.0.1:9/"), "http://user:pw@proxy.corp:8080");
  EXPECT_EQ(net::proxy_for(explicit_settings, "https://169.254.169.254/"), std::nullopt);
  EXPECT_EQ(net::proxy_for(net::ProxySettings{}, "https://api.example.com/"), std::nullopt);
  EXPECT_THROW((void)net::proxy_for(net::ProxySettings::all("socks5://proxy:1080"), "https://a.example/"),
               qorv_core::ValueError);
  EXPECT_THROW(net::HttpClient(net::HttpClientOptions{.proxy = net::ProxySettings::all("socks5://proxy:1080")}),
               qorv_core::ValueError);
}

// A proxy URL whose user-info holds an unencoded "@", "#", "?" or "/" is refused before any lookup,
// and no message about a proxy URL shows anything of its user-info, however malformed.
TEST(ProxySettings, MalformedUserInfoIsRefusedWithoutShowingIt) {
  struct Case {
    std::string url;
    std::string hidden;  // what no message may show
  };
  const std::vector<Case> cases = {
      {"http://user:PASSHEAD#tail@proxy.corp:8080", "PASSHEAD"},
      {"http://user:a@b@proxy.corp:8080", "a@b"},
      {"http://user:pa/ss@proxy.corp:8080", "pa/ss"},
      {"http://user:pa?ss@proxy.corp:8080", "pa?ss"},
      {"user:x#PASS@proxy.corp", "x#PASS"},
      // Other refusals show no user-info either.
      {"socks5://user:SOCKSPASS@proxy.corp:1080", "SOCKSPASS"},
      {"http://user:PORTPASS@proxy.corp:0", "PORTPASS"},
      {"http://user:HOSTPASS@[v1.x]:80", "HOSTPASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> resolved;
    net::HttpClientOptions options{.proxy = net::ProxySettings::all(c.url)};
    options.resolver = [&resolved](const std::string& host, std::uint16_t) {
      resolved.push_back(host);
      return std::vector<std::string>{"127.0.0.1"};
    };
    std::string text;
    try {
      net::HttpClient client(options);
      ADD_FAILURE() << "accepted";
    } catch (const qorv_core::ValueError& e) {
      text = e.what();
    }
    EXPECT_NE(text.find("proxy"), std::string::npos) << text;
    EXPECT_EQ(text.find(c.hidden), std::string::npos) << text;
    EXPECT_EQ(text.find("user"), std::string::npos) << text;
    EXPECT_TRUE(resolved.empty());

    // From the environment the refusal comes with the first request it governs.
    CleanProxyEnvironment clean;
    clean.env.set("HTTP_PROXY", c.url);
    std::string deferred;
    try {
      (void)get(net::HttpClientOptions{.resolver = options.resolver}, "http://api.example.test/v1");
      ADD_FAILURE() << "sent";
    } catch (const net::ProxyError& e) {
      deferred = e.what();
    }
    EXPECT_EQ(deferred.find(c.hidden), std::string::npos) << deferred;
    EXPECT_TRUE(resolved.empty());
  }
  // Encoded, the same characters are a valid password, sent decoded.
  const auto parsed = net::proxy_for(net::ProxySettings::all("http://user:a%40b%23c%2Fd%3Fe@proxy.corp:8080"),
                                     "https://api.example.com/");
  EXPECT_EQ(parsed, "http://user:a%40b%23c%2Fd%3Fe@proxy.corp:8080");
}

TEST(Proxy, HttpsThroughACredentialedTunnelWithTheOriginCertificateChecked) {
  CleanProxyEnvironment clean;
  TlsOrigin origin;
  TestProxy proxy({.user = kUser, .password = kPassword});
  auto response = get(origin.options(net::ProxySettings::all(proxy.url(kUser, kPassword))),
                      "https://api.provider.test/v1/models", {{"Authorization", "Bearer origin-key"}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.json().at("data"), "ok");
  ASSERT_EQ(proxy.requests().size(), 1u);
  const auto seen = proxy.requests()[0];
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.target, origin.tunnel_target());
  EXPECT_EQ(seen.proxy_authorization, kBasic);
  // The origin's credentials stay inside the tunnel; the proxy's never reach the origin.
  EXPECT_EQ(seen.head.find("origin-key"), std::string::npos);
  ASSERT_EQ(origin.server.requests().size(), 1u);
  EXPECT_EQ(origin.server.requests()[0].header("Authorization"), "Bearer origin-key");
  EXPECT_EQ(origin.server.requests()[0].header("Proxy-Authorization"), std::nullopt);
  EXPECT_EQ(origin.server.requests()[0].header("Host"), "api.provider.test");

  // The certificate is checked against the origin's name through the tunnel too.
  auto untrusted = origin.options(net::ProxySettings::all(proxy.url(kUser, kPassword)));
  untrusted.ca_pem.clear();
  expect_error<net::TlsError>(get_error(untrusted, "https://api.provider.test/v1/models"));
}

TEST(Proxy, PlainHttpInAbsoluteFormWithAndWithoutCredentials) {
  CleanProxyEnvironment clean;
  FakeServer server;
  server.route("GET", "/v1/models", Reply::json({{"data", "plain"}}));
  const std::string url = "http://plain.provider.test:" + std::to_string(server.port()) + "/v1/models?limit=2";
  struct Case {
    std::optional<std::string> user;  // none: a proxy without credentials
    std::string password;
    std::string userinfo;  // as written in the proxy URL
    std::string header;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", "", ""},
      {kUser, kPassword, std::string(kUser) + ":" + kPassword, kBasic},
      // Percent-encoded in the URL, sent decoded.
      {"dom\\user", "p@ss:w rd", "dom%5Cuser:p%40ss%3Aw%20rd", "Basic ZG9tXHVzZXI6cEBzczp3IHJk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    TestProxy proxy({.user = c.user, .password = c.password});
    const std::string proxy_url =
        c.user ? "http://" + c.userinfo + "@127.0.0.1:" + std::to_string(proxy.port()) : proxy.url();
    auto response = get({.proxy = net::ProxySettings::all(proxy_url)}, url);
    EXPECT_EQ(response.json().at("data"), "plain");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "GET");
    EXPECT_EQ(proxy.requests()[0].target, url);
    EXPECT_EQ(proxy.requests()[0].proxy_authorization, c.user ? std::optional<std::string>(c.header) : std::nullopt);
  }
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "/v1/models?limit=2");
    EXPECT_EQ(request.header("Proxy-Authorization"), std::nullopt);
    EXPECT_EQ(request.header("Host"), "plain.provider.test:" + std::to_string(server.port()));
  }
}

TEST(Proxy, EventStreamThroughTheTunnel) {
  CleanProxyEnvironment clean;
  TlsOrigin origin;
  origin.server.route("POST", "/v1/stream",
                      Reply::sse({qorv_test::sse_frame("one"), qorv_test::sse_frame("two"), qorv_test::sse_frame("[DONE]")},
                                 std::chrono::milliseconds(5)));
  TestProxy proxy;
  std::string body = qorv_test::run_task([&]() -> Task<std::string> {
    net::HttpClient client(origin.options(net::ProxySettings::all(proxy.url())));
    auto stream = co_await client.stream({.method = "POST", .url = "https://api.provider.test/v1/stream", .body = "{}"});
    std::string all;
    while (auto chunk = co_await stream.next_chunk()) all += *chunk;
    co_return all;
  });
  EXPECT_EQ(qorv_test::sse_data(body), (std::vector<std::string>{"one", "two", "[DONE]"}));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

TEST(Proxy, WebSocketSessionsThroughTunnels) {
  CleanProxyEnvironment clean;
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls);
    FakeServer server(FakeServer::Options{.tls = tls, .hosts = {"realtime.provider.test"}});
    server.websocket("/v1/realtime", [](const net::WebSocketMessage& in) {
      return qorv_test::WsReply{{{false, "echo:" + in.data}}, false};
    });
    TestProxy proxy({.user = kUser, .password = kPassword});
    auto options = server.client_options({"realtime.provider.test"});
    options.proxy = net::ProxySettings::all(proxy.url(kUser, kPassword));
    qorv_test::run_task([&]() -> Task<void> {
      net::HttpClient client(options);
      auto ws = co_await client.websocket(std::string(tls ? "wss" : "ws") + "://realtime.provider.test/v1/realtime",
                                          {{"Authorization", "Bearer k"}});
      co_await ws.send_text("hi");
      EXPECT_EQ(co_await ws.receive(), (net::WebSocketMessage{false, "echo:hi"}));
      co_await ws.close();
    });
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_EQ(proxy.requests()[0].proxy_authorization, kBasic);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k");
    EXPECT_EQ(server.requests()[0].header("Proxy-Authorization"), std::nullopt);
  }
}

TEST(Proxy, RefusalsAreProxyErrorsThatNeverShowTheCredentials) {
  CleanProxyEnvironment clean;
  TlsOrigin origin;
  FakeServer plain;
  const std::string plain_url = "http://plain.provider.test:" + std::to_string(plain.port()) + "/";
  TestProxy guarded({.user = kUser, .password = kPassword});
  struct Case {
    std::string name;
    std::string proxy_url;
    std::string url;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"tunnel, no credentials", guarded.url(), "https://api.provider.test/v1/models", 407, "asks for credentials"},
      {"tunnel, wrong credentials", guarded.url(kUser, "wrong-pass-9"), "https://api.provider.test/v1/models", 407,
       "refused the credentials"},
      {"absolute form, wrong credentials", guarded.url(kUser, "wrong-pass-9"), plain_url, 407,
       "refused the credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = get_error(origin.options(net::ProxySettings::all(c.proxy_url)), c.url);
    const std::string text = expect_error<net::ProxyError>(error);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find("407"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-pass-9"), std::string::npos) << text;
    EXPECT_EQ(text.find(kUser), std::string::npos) << text;
    try {
      std::rethrow_exception(error);
    } catch (const net::ProxyError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_FALSE(e.retryable());
      EXPECT_EQ(boost::json::serialize(e.debug_info().to_json()).find(kUser), std::string::npos);
    }
  }
  EXPECT_TRUE(origin.server.requests().empty());
  EXPECT_TRUE(plain.requests().empty());

  TestProxy refusing({.refuse_tunnels = true});
  const std::string text = expect_error<net::ProxyError>(
      get_error(origin.options(net::ProxySettings::all(refusing.url())), "https://api.provider.test/v1/models"));
  EXPECT_NE(text.find("refused the tunnel"), std::string::npos) << text;
  EXPECT_NE(text.find("403"), std::string::npos) << text;

  // A proxy that cannot be reached names the proxy, without its credentials.
  std::string unreachable;
  {
    TestProxy gone;
    unreachable = gone.url(kUser, kPassword);
  }
  const std::string down = expect_error<net::ConnectionError>(
      get_error(origin.options(net::ProxySettings::all(unreachable)), "https://api.provider.test/v1/models"));
  EXPECT_NE(down.find("proxy"), std::string::npos) << down;
  EXPECT_EQ(down.find(kPassword), std::string::npos) << down;
}

TEST(Proxy, EnvironmentIsTheDefaultAndNoProxyOrAnExplicitSettingOverridesIt) {
  CleanProxyEnvironment clean;
  TlsOrigin origin;
  TestProxy proxy({.user = kUser, .password = kPassword});
  clean.env.set("HTTPS_PROXY", proxy.url(kUser, kPassword));
  const std::string url = "https://api.provider.test/v1/models";

  EXPECT_EQ(get(origin.options(std::nullopt), url).status, 200);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].proxy_authorization, kBasic);

  for (const char* no_proxy : {"provider.test", ".provider.test", "*", "api.provider.test:443"}) {
    clean.env.set("NO_PROXY", no_proxy);
    EXPECT_EQ(get(origin.options(std::nullopt), url).status, 200) << no_proxy;
  }
  clean.env.unset("NO_PROXY");
  // Explicitly none, and loopback hosts under the environment's settings, go direct.
  EXPECT_EQ(get(origin.options(net::ProxySettings{}), url).status, 200);
  FakeServer local;
  local.route("GET", "/", Reply::text("local"));
  clean.env.set("HTTP_PROXY", proxy.url(kUser, kPassword));
  EXPECT_EQ(get({}, local.url("/")).body, "local");
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(origin.server.requests().size(), 6u);

  // An unusable variable fails only the requests it governs, as a coded proxy error.
  clean.env.set("HTTPS_PROXY", "socks5://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:1");
  const std::string text = expect_error<net::ProxyError>(get_error(origin.options(std::nullopt), url));
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(get({}, local.url("/")).body, "local");
}

TEST(Proxy, TokenExchangesGoThroughTheEnvironmentsProxy) {
  CleanProxyEnvironment clean;
  FakeServer idp;
  idp.route("POST", "/token", Reply::json({{"access_token", "t"}}));
  TestProxy proxy;
  clean.env.set("HTTP_PROXY", proxy.url());
  const std::string url = "http://idp.provider.test:" + std::to_string(idp.port()) + "/token";
  auto transport = qorv_zavodizod::schema::default_http_transport(std::chrono::seconds(5));
  const std::string form = "refresh_token=r";  // the transport's coroutine keeps references
  auto response = qorv_test::run_task([&]() { return transport(url, form); });
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, url);
  EXPECT_EQ(idp.requests().at(0).body, "refresh_token=r");
}

TEST(Proxy, PublicAddressPolicyTunnelsToTheAddressItChecked) {
  CleanProxyEnvironment clean;
  FakeServer server;
  server.route("GET", "/file", Reply::text("bytes"));
  const std::string url = "http://files.example:" + std::to_string(server.port()) + "/file";
  auto options = [&](std::string resolved, std::optional<net::ProxySettings> proxy) {
    net::HttpClientOptions o{.public_addresses_only = true};
    o.resolver = [resolved](const std::string&, std::uint16_t) { return std::vector<std::string>{resolved}; };
    o.proxy = std::move(proxy);
    return o;
  };
  TestProxy proxy;

  // The environment's proxy is not used by address-checked clients: the check stands as without one.
  clean.env.set("HTTP_PROXY", proxy.url());
  expect_error<net::AddressNotAllowedError>(get_error(options("10.0.0.7", std::nullopt), url));
  // An explicit proxy: the target is still resolved and checked here, before the proxy hears of it.
  expect_error<net::AddressNotAllowedError>(get_error(options("10.0.0.7", net::ProxySettings::all(proxy.url())), url));
  EXPECT_TRUE(proxy.requests().empty());

  // An accepted address is what the tunnel asks for (http too), so the proxy's own lookup of the
  // name plays no part. (The test guard admits loopback as if it were public.)
  qorv_core::testing::AllowLoopbackUrls loopback;
  EXPECT_EQ(get(options("127.0.0.1", net::ProxySettings::all(proxy.url())), url).body, "bytes");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server.requests().at(0).header("Host"), "files.example:" + std::to_string(server.port()));
}

}  // namespace QORV_UNITY_ID
