// Internal: proxy settings parsed once per client, and the choice of proxy per origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/net/proxy.hpp"

namespace qorv_core::net::detail {

struct ProxyEndpoint {
  std::string host;  // lowercase, without brackets
  std::uint16_t port = 0;
  // "Basic <base64>" from the URL's user-info; empty without.
  std::string authorization;
  // "http://host:port": the proxy as error texts name it, without credentials.
  std::string text;
  // The URL as given, credentials included.
  std::string url;
  // What masks the credentials in texts a proxy's answer reaches: the password, "user:password",
  // the user-info as encoded in the URL, the Basic value and its base64 alone.
  std::vector<std::string> secrets;
};

class ProxyTable {
 public:
  // An unusable proxy URL throws ValueError here unless `defer_errors`; then the requests that
  // would use it throw it instead (a bad variable in the environment fails only what it governs).
  ProxyTable(const ProxySettings& settings, bool defer_errors);

  // The proxy for a request to host:port (`secure`: https or wss); nullptr when it goes direct.
  const ProxyEndpoint* route(bool secure, std::string_view host, std::uint16_t port) const;
  // The secrets of both proxies.
  std::vector<std::string> secrets() const;

 private:
  struct Slot {
    std::optional<ProxyEndpoint> endpoint;
    std::string error;
  };
  Slot https_;
  Slot http_;
  std::string no_proxy_;
  bool bypass_loopback_ = false;
};

}  // namespace qorv_core::net::detail
