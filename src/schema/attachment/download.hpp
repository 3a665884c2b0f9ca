// Internal: which URLs attachment requests may reach, and their transport options.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/net/http.hpp"

namespace qorv_zavodizod::schema::attachment::detail {

// Names the hosts that attachment URLs may reach although they are private or loopback.
inline constexpr std::string_view ALLOW_HOSTS_ENV = "QORV_ATTACHMENT_ALLOW_HOSTS";

// The allow-list of ALLOW_HOSTS_ENV: comma-separated host names, IP addresses and CIDR ranges.
class AllowedHosts {
 public:
  // Read from the environment; throws ZavodizodValueError naming an entry that is none of the three.
  static AllowedHosts from_environment();
  static AllowedHosts parse(std::string_view list);

  bool empty() const noexcept { return names_.empty() && ranges_.empty(); }
  // A listed host name (letter case and a final "." aside), or an IP address in a listed range.
  bool allows_host(std::string_view host) const;
  // An IP address, as text, in a listed range.
  bool allows_address(std::string_view address) const;

 private:
  struct Range {
    std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 128;
  };
  std::vector<std::string> names_;
  std::vector<Range> ranges_;
};

// The URL check of attachment requests: is_valid_url, or, for a host that `hosts` allows, the same
// rules without the public-address one (http or https, a host, no user information, a valid port).
bool url_allowed(const std::string& url, const AllowedHosts& hosts);

// Throws ZavodizodValueError "Invalid or unsafe URL: ..." when url_allowed refuses the URL.
void check_url(const std::string& url, const AllowedHosts& hosts);

// 5 s connect and read time-outs, no pooled connections, the size cap, and redirects capped at
// HTTPConfig::MAX_REDIRECTS, each target passing url_allowed. Only public addresses are reached,
// and those that `hosts` allows.
qorv_core::net::HttpClientOptions download_options(const AllowedHosts& hosts);
qorv_core::net::HttpClientOptions download_options();

}  // namespace qorv_zavodizod::schema::attachment::detail
