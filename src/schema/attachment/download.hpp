// Internal: which URLs attachment requests may reach, and their transport options.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/net/errors.hpp"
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
  bool has_ranges() const noexcept { return !ranges_.empty(); }
  // A listed host name (letter case and a final "." aside), or an IP address in a listed range.
  bool allows_host(std::string_view host) const;
  // A listed host name.
  bool allows_name(std::string_view host) const;
  // An IP address, as text, in a listed range. IPv4 addresses (also IPv4-mapped) match IPv4 ranges
  // only, IPv6 addresses IPv6 ranges only.
  bool allows_address(std::string_view address) const;
  // Whether a connection to `host` may go to `address`, which is not globally reachable: a listed
  // address, or a listed host at an address that is not link-local.
  bool allows_connection(std::string_view host, std::string_view address) const;

 private:
  struct Range {
    std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 128;                       // of the 128 bits; an IPv4 /N is 96 + N
    bool v4 = false;                        // matches IPv4 addresses, and IPv6 ones otherwise
  };
  std::vector<std::string> names_;
  std::vector<Range> ranges_;
};

// The URL check of attachment requests, on the URL as sent (wire_url): is_valid_url, or, for a host
// that `hosts` allows, the same rules without the public-address one (http or https, a host, no user
// information, a valid port). With ranges listed, any host name passes those rules: the addresses it
// resolves to are checked when connecting.
bool url_allowed(const std::string& url, const AllowedHosts& hosts);

// Throws ZavodizodValueError "Invalid or unsafe URL: ..." when url_allowed refuses the URL.
void check_url(const std::string& url, const AllowedHosts& hosts);

// The refusal text of check_url: a host that only the public-address rule refuses is told to be
// listed in ALLOW_HOSTS_ENV.
std::string unsafe_url_message(const std::string& url);

// The URL as requested: square brackets in the query and fragment percent-encoded.
std::string wire_url(std::string_view url);

// Throws `refusal` again, its text naming ALLOW_HOSTS_ENV.
[[noreturn]] void rethrow_address_refusal(const qorv_core::net::AddressNotAllowedError& refusal);

// 5 s connect and read time-outs, no pooled connections, the size cap, and redirects capped at
// HTTPConfig::MAX_REDIRECTS, each target passing url_allowed. Only public addresses are reached,
// and those that `hosts` allows.
qorv_core::net::HttpClientOptions download_options(const AllowedHosts& hosts);
qorv_core::net::HttpClientOptions download_options();

}  // namespace qorv_zavodizod::schema::attachment::detail
