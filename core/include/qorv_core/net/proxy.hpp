// HTTP proxy settings of the HTTP client: explicit, or read from the usual environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorv_core::net {

// Which HTTP proxy a request goes through. https:// and wss:// requests go through a CONNECT
// tunnel (TLS with the origin inside it, certificate and name checked as without a proxy); http://
// requests are sent to the proxy in absolute form, ws:// ones through a tunnel. Credentials in a
// proxy URL go to the proxy alone (Basic "Proxy-Authorization") and appear in no error text, in no
// form (the password, "user:password", the Basic value; echoed by the proxy too). A user name or
// password must percent-encode "@", "#", "?" and "/": a URL holding one of them unencoded before its
// last "@" is refused before anything is looked up, and messages about a proxy URL never show what
// lies between "://" and its last "@".
struct ProxySettings {
  // Proxy for https:// and wss:// URLs: "http://[user[:password]@]host[:port]" (port 80 by
  // default; "host:port" alone reads as http). Empty: those URLs go direct.
  std::string https{};
  // Proxy for http:// and ws:// URLs, in the same form.
  std::string http{};
  // Hosts reached directly, separated by commas or white space: "*" (every host), a host name
  // (which also covers its subdomains; a leading "." or "*." is ignored), an IP address, a CIDR
  // range ("10.0.0.0/8", "fd00::/8"), each optionally with ":port" (IPv6 in brackets then).
  std::string no_proxy{};
  // Set by from_environment(): loopback hosts ("localhost", "*.localhost", either with a trailing
  // ".", 127.0.0.0/8 in every spelling the system resolver reads, such as "127.1" or "0x7f.0.0.1",
  // ::1) go direct as well. Link-local hosts (169.254.0.0/16, fe80::/10: cloud metadata endpoints) always
  // go direct: a proxy elsewhere cannot reach this host's link-local neighbours.
  bool bypass_loopback = false;

  // Reads the variables now: https_proxy / HTTPS_PROXY, http_proxy / HTTP_PROXY, all_proxy /
  // ALL_PROXY (for either scheme when its own variable is unset or empty) and no_proxy / NO_PROXY;
  // the lowercase name wins. HTTP_PROXY in capitals is ignored while REQUEST_METHOD is set (a CGI
  // process, where a request's "Proxy" header becomes that variable).
  static ProxySettings from_environment();
  // One proxy for every scheme.
  static ProxySettings all(std::string url, std::string no_proxy = {});
};

// The proxy URL a request to `url` goes through under `settings` (credentials included, for a
// client that takes the URL itself); none when it goes direct. Throws ValueError for a URL that is
// not http(s)/ws(s).
std::optional<std::string> proxy_for(const ProxySettings& settings, std::string_view url);

// Whether `host` (name or IP address, IPv6 without brackets) at `port` matches a NO_PROXY list.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

}  // namespace qorv_core::net
