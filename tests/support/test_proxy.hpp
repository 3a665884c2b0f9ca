// A small HTTP proxy on 127.0.0.1 for tests: CONNECT tunnels and absolute-form requests, optional
// Basic credentials, every request recorded. Every host name stands for 127.0.0.1, and it only ever
// connects to loopback addresses: any other address gets 502.
//
//   qorv_test::TestProxy proxy({.user = "u", .password = "p"});
//   options.proxy = qorv_core::net::ProxySettings::all(proxy.url("u", "p"));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv_test {

// `s` percent-encoded: every byte but the unreserved ones as %XX (upper-case hex).
std::string percent_encoded(std::string_view s);

class TestProxy {
 public:
  struct Options {
    // When set, requests without "Proxy-Authorization: Basic base64(user:password)" get 407.
    std::optional<std::string> user{};
    std::string password{};
    // Answer every CONNECT with 403.
    bool refuse_tunnels = false;
    // Answer every absolute-form request with 403.
    bool refuse_requests = false;
    // Refusals echo the credentials received, in the reason phrase and in an HTML page: the
    // Proxy-Authorization value, the decoded "user:password", and the password percent-encoded and
    // JSON-escaped.
    bool echo_credentials = false;
  };

  struct Seen {
    std::string method;
    std::string target;  // "host:port" for CONNECT, the absolute URL otherwise
    std::optional<std::string> proxy_authorization;
    std::string head;  // the request header as received
    int status = 0;    // what the proxy answered itself (200 for an open tunnel; 0 when forwarded)
  };

  TestProxy();
  explicit TestProxy(Options options);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", with "user:password@" when given.
  std::string url() const;
  std::string url(const std::string& user, const std::string& password) const;
  std::vector<Seen> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qorv_test
