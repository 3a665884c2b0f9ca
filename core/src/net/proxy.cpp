/*
 * Decides which HTTP proxy, if any, a request goes through. Settings come from the environment or
 * from one URL for both schemes; ProxyTable parses them into one slot for secure and one for plain
 * requests, and route() picks the slot and then applies the bypass rules. proxy_for() does all of
 * this for a single URL. Hosts are compared as text or as literal addresses, and no name is ever
 * looked up here.
 */
#include "qorv_core/net/proxy.hpp"

#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/url.hpp"
#include "proxy_route.hpp"

namespace qorv_core::net {

namespace proxy_file {
namespace {

namespace ip = boost::asio::ip;

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through.
std::string lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Matches whole labels below the suffix: "api.example.com" ends with "example.com", but
// "notexample.com" does not, and neither does "example.com" itself. The size test comes first
// because it keeps the index of the dot in range.
bool ends_with_label(std::string_view host, std::string_view suffix) {
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

std::optional<ip::address> as_address(std::string_view host) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

// An IPv4 address in any spelling the system resolver accepts ("127.1", "0x7f.0.0.1",
// "2130706433", "0177.0.0.1"): one to four parts, each decimal, octal (leading 0) or hex (0x), the
// last filling the bytes the others leave.
std::optional<std::uint32_t> numeric_ipv4(std::string_view host) {
  std::uint64_t parts[4];
  std::size_t count = 0;
  std::size_t at = 0;
  while (true) {
    // This refuses a fifth part, an empty host and a trailing dot, since after "127." the loop
    // comes back with nothing left to read.
    if (count == 4 || at >= host.size()) return std::nullopt;
    unsigned base = 10;
    // The prefix is skipped once the base is known. A lone "0", at the end or before a dot, stays
    // decimal.
    if (host[at] == '0' && at + 1 < host.size() && (host[at + 1] == 'x' || host[at + 1] == 'X')) {
      base = 16;
      at += 2;
    } else if (host[at] == '0' && at + 1 < host.size() && host[at + 1] != '.') {
      base = 8;
      at += 1;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; at < host.size() && host[at] != '.'; ++at, ++digits) {
      const char c = host[at];
      unsigned d = 0;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
      if (d >= base) return std::nullopt;
      value = value * base + d;
      // Testing after each digit keeps the 64-bit value from overflowing, however long the part
      // is.
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    // Refuses a part without digits, such as the one between the dots in "1..2" or a bare "0x".
    if (digits == 0 && base != 8) return std::nullopt;
    parts[count++] = value;
    if (at == host.size()) break;
    ++at;  // the dot
  }
  std::uint32_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    address |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  // The last part fills what remains: for "127.1" that is 24 bits, so 127 goes to the top byte and
  // the result is 0x7F000001. With a single part all 32 bits are left, and the shift is skipped
  // because the value was already capped.
  const unsigned last_bits = 32 - 8 * static_cast<unsigned>(count - 1);
  if (last_bits < 32 && parts[count - 1] >> last_bits != 0) return std::nullopt;
  return address | static_cast<std::uint32_t>(parts[count - 1]);
}

bool is_loopback(std::string_view host) {
  std::string h = lowercase(host);
  // A fully qualified name ("localhost.") is the same host.
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || ends_with_label(h, "localhost")) return true;
  if (auto address = as_address(h)) return address->is_loopback();
  if (auto v4 = numeric_ipv4(h)) return (*v4 >> 24) == 127;
  return false;
}

// Works on literal addresses only; a host name gives false because it is not resolved.
bool is_link_local(std::string_view host) {
  auto address = as_address(host);
  if (!address) return false;
  if (address->is_v4()) return (address->to_v4().to_uint() >> 16) == 0xA9FE;  // 169.254.0.0/16
  return address->to_v6().is_link_local();
}

// An empty variable counts as unset, so callers fall through to the next name.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// True when the first `bits` bits of both byte strings agree.
bool prefix_equal(const unsigned char* a, const unsigned char* b, unsigned bits) {
  for (unsigned i = 0; bits > 0; ++i) {
    // With 12 bits the first byte is compared whole and the second under mask 0xF0. With 0 bits
    // nothing is compared and the answer is true.
    const unsigned take = bits >= 8 ? 8 : bits;
    const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Expects a cidr that contains a slash, which no_proxy_matches() has checked. A malformed network
// or prefix length matches nothing.
bool in_range(const ip::address& address, std::string_view cidr) {
  const auto slash = cidr.find('/');
  auto network = as_address(cidr.substr(0, slash));
  if (!network) return false;
  unsigned bits = 0;
  for (char c : cidr.substr(slash + 1)) {
    // The bound stops the number from growing past 1289, so a long run of digits cannot wrap round
    // to a valid length.
    if (c < '0' || c > '9' || bits > 128) return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  if (slash + 1 == cidr.size()) return false;
  // Both addresses must be of one family, since the byte arrays below differ in length.
  if (network->is_v4() != address.is_v4()) return false;
  if (network->is_v4()) {
    if (bits > 32) return false;
    const auto a = address.to_v4().to_bytes();
    const auto n = network->to_v4().to_bytes();
    return prefix_equal(a.data(), n.data(), bits);
  }
  if (bits > 128) return false;
  const auto a = address.to_v6().to_bytes();
  const auto n = network->to_v6().to_bytes();
  return prefix_equal(a.data(), n.data(), bits);
}

// Splits an entry into its host part and port (0: any port).
std::pair<std::string_view, std::uint16_t> entry_host_port(std::string_view entry) {
  // The entry must not be empty. "[::1]:8080" gives "::1" and 8080, and "example.com:8080" splits
  // at its only colon. A bare "::1" has several colons, so it is taken whole as a host. Port text
  // that is not a number up to 65535 yields 0, which means any port.
  std::string_view port_text;
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return {entry, 0};
    if (close + 1 < entry.size() && entry[close + 1] == ':') port_text = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (const auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon) {
    port_text = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) return {entry, 0};
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return {entry, port > 65535 ? std::uint16_t{0} : static_cast<std::uint16_t>(port)};
}

std::string base64(std::string_view bytes) {
  // Every started group of three bytes takes four characters, so 5 bytes need 8. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The proxy URL as messages show it: nothing between "://" and the last "@" (the user-info, however
// malformed), nor any path, query or fragment.
std::string shown(std::string_view text) {
  const auto scheme_end = text.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto at = text.rfind('@');
  const bool userinfo = at != std::string_view::npos && at >= start;
  std::string_view rest = text.substr(userinfo ? at + 1 : start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(text.substr(0, start)) + (userinfo ? "[REDACTED]@" : "") + std::string(rest);
}

// Checks a proxy URL and splits it into the parts of an endpoint, throwing ValueError on anything
// unusable. A URL without a scheme is read as http, so "proxy:3128" works. The error messages pass
// the URL through shown(), which keeps credentials out of them.
detail::ProxyEndpoint parse_proxy(const std::string& given) {
  std::string text = given;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  // User-info is what precedes the last "@": one holding an unencoded "@", "#", "?" or "/" would be
  // split elsewhere by a URL parser (a piece of the password taken as the host, or as a fragment),
  // so it is refused before anything is parsed or looked up.
  {
    const std::size_t start = text.find("://") + 3;
    const auto at = text.rfind('@');
    if (at != std::string::npos && at >= start &&
        std::string_view(text).substr(start, at - start).find_first_of("@#?/") != std::string_view::npos)
      throw ValueError(fmt::format("The proxy URL '{}' has an unencoded '@', '#', '?' or '/' in its credentials; "
                                   "percent-encode them.",
                                   shown(text)));
  }
  auto parsed = qorv_core::net::parse_uri(text);
  if (!parsed)
    throw ValueError(fmt::format("The proxy URL '{}' is not a valid URL.", shown(text)));
  const std::string scheme = lowercase(parsed->scheme());
  if (scheme != "http")
    throw ValueError(fmt::format("The proxy URL '{}' has the scheme '{}'; only http:// proxies are supported.",
                                 shown(text), scheme));
  detail::ProxyEndpoint endpoint;
  endpoint.host = lowercase(parsed->host_address());
  if (endpoint.host.empty() || parsed->host_type() == boost::urls::host_type::ipvfuture)
    throw ValueError(fmt::format("The proxy URL '{}' has no usable host.", shown(text)));
  // The host is percent-decoded by now, so it can hold characters that were not visible in the
  // URL; those that do not belong in a host are refused before it is put into the authority.
  // Colons are allowed for IPv6, and bytes from 0x80 for non-ASCII names.
  for (unsigned char c : endpoint.host)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c >= 0x80))
      throw ValueError(fmt::format("The proxy URL '{}' has no usable host.", shown(text)));
  endpoint.port = parsed->has_port() ? parsed->port_number() : std::uint16_t{80};
  // port_number() also gives 0 for a number that does not fit in 16 bits, so 70000 ends here too.
  if (endpoint.port == 0) throw ValueError(fmt::format("The proxy URL '{}' has an invalid port.", shown(text)));
  // host_address() drops the brackets of an IPv6 host, so they are put back: "::1" with port 3128
  // becomes "[::1]:3128".
  const std::string authority = (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host) +
                                ":" + std::to_string(endpoint.port);
  endpoint.text = "http://" + authority;
  endpoint.url = endpoint.text;
  if (parsed->has_userinfo()) {
    // Basic authentication needs the decoded credentials, whereas the URL built below keeps their
    // percent-encoded form.
    const std::string user = parsed->user();
    const std::string password = parsed->password();
    const std::string pair = user + ":" + password;
    const std::string encoded = base64(pair);
    endpoint.authorization = "Basic " + encoded;
    endpoint.url = "http://" + std::string(parsed->encoded_userinfo()) + "@" + authority;
    // Lists each form in which the credentials can turn up. The password is added both decoded and
    // encoded, because "p@x" and "p%40x" do not match as text.
    endpoint.secrets = {endpoint.authorization, encoded, pair, std::string(parsed->encoded_userinfo())};
    if (!password.empty()) endpoint.secrets.push_back(password);
    if (parsed->has_password() && !parsed->encoded_password().empty())
      endpoint.secrets.emplace_back(parsed->encoded_password());
  }
  return endpoint;
}

}  // namespace
}  // namespace proxy_file

ProxySettings ProxySettings::from_environment() {
  using proxy_file::variable;
  ProxySettings settings;
  settings.bypass_loopback = true;
  // Lowercase names win over uppercase ones, and this value is the fallback for both schemes.
  const auto all = variable("all_proxy") ? variable("all_proxy") : variable("ALL_PROXY");
  settings.https = variable("https_proxy").value_or(variable("HTTPS_PROXY").value_or(all.value_or("")));
  std::optional<std::string> http = variable("http_proxy");
  // REQUEST_METHOD is set for CGI programs, where a request's own Proxy header arrives as
  // HTTP_PROXY. The uppercase name is therefore ignored there, while http_proxy still counts.
  if (!http && !variable("REQUEST_METHOD")) http = variable("HTTP_PROXY");
  settings.http = http.value_or(all.value_or(""));
  settings.no_proxy = variable("no_proxy").value_or(variable("NO_PROXY").value_or(""));
  return settings;
}

ProxySettings ProxySettings::all(std::string url, std::string no_proxy) {
  ProxySettings settings;
  // This must stay a copy, because the next line moves url away.
  settings.https = url;
  settings.http = std::move(url);
  settings.no_proxy = std::move(no_proxy);
  return settings;
}

// Walks the list entry by entry until one covers the host and port. An entry is tried as a range,
// then as an address, then as a name, and the first two kinds never fall through to the name
// comparison.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host_text, std::uint16_t port) {
  using namespace proxy_file;
  std::string host = lowercase(host_text);
  // Brackets and trailing dots are dropped so that "[::1]" parses as an address and "example.com."
  // equals "example.com".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  const auto address = as_address(host);
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    // Commas and whitespace both separate entries; a run of them gives empty entries, which are
    // skipped.
    const std::size_t end = no_proxy.find_first_of(", \t\r\n", at);
    std::string_view entry = no_proxy.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? no_proxy.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    auto [entry_host, entry_port] = entry_host_port(entry);
    if (entry_port != 0 && entry_port != port) continue;
    if (entry_host.find('/') != std::string_view::npos) {
      if (address && in_range(*address, entry_host)) return true;
      continue;
    }
    if (auto entry_address = as_address(entry_host)) {
      // Addresses are compared by value, so "::1" also matches "0:0:0:0:0:0:0:1".
      if (address && *address == *entry_address) return true;
      continue;
    }
    std::string name = lowercase(entry_host);
    // "example.com", ".example.com" and "*.example.com" all come down to the same name, which
    // covers the host itself and its subdomains.
    if (name.starts_with("*.")) name.erase(0, 2);
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) continue;
    if (host == name || ends_with_label(host, name)) return true;
  }
  return false;
}

// Returns the proxy URL with its credentials, or nullopt for a direct connection. ws and wss are
// treated like http and https.
std::optional<std::string> proxy_for(const ProxySettings& settings, std::string_view url) {
  auto parsed = qorv_core::net::parse_uri(url);
  if (!parsed) throw ValueError(fmt::format("Invalid URL '{}'.", redact_url(url)));
  const std::string scheme = proxy_file::lowercase(parsed->scheme());
  const bool secure = scheme == "https" || scheme == "wss";
  if (!secure && scheme != "http" && scheme != "ws")
    throw ValueError(fmt::format("Unsupported URL scheme '{}'.", scheme));
  const std::uint16_t port = parsed->has_port() ? parsed->port_number() : std::uint16_t(secure ? 443 : 80);
  // Errors are not deferred, so an unusable proxy URL throws here even when it belongs to the
  // other scheme.
  detail::ProxyTable table(settings, false);
  const auto* endpoint = table.route(secure, parsed->host_address(), port);
  if (endpoint == nullptr) return std::nullopt;
  return endpoint->url;
}

namespace detail {

ProxyTable::ProxyTable(const ProxySettings& settings, bool defer_errors)
    : no_proxy_(settings.no_proxy), bypass_loopback_(settings.bypass_loopback) {
  auto fill = [&](Slot& slot, const std::string& url) {
    // The slot keeps neither endpoint nor error, which route() reads as a direct connection.
    if (url.empty()) return;
    try {
      slot.endpoint = proxy_file::parse_proxy(url);
    } catch (const ValueError& e) {
      if (!defer_errors) throw;
      // A non-empty text marks the slot as failed for route(), hence the fallback when the
      // exception has no message.
      slot.error = e.message().value_or("The proxy URL is not usable.");
    }
  };
  fill(https_, settings.https);
  fill(http_, settings.http);
}

// Both slots may hold the same proxy, as after ProxySettings::all(), and then each secret appears
// twice.
std::vector<std::string> ProxyTable::secrets() const {
  std::vector<std::string> out;
  for (const Slot* slot : {&https_, &http_})
    if (slot->endpoint) out.insert(out.end(), slot->endpoint->secrets.begin(), slot->endpoint->secrets.end());
  return out;
}

// Returns null for a direct connection. Otherwise the pointer refers into this table and is valid
// only as long as the table is.
const ProxyEndpoint* ProxyTable::route(bool secure, std::string_view host, std::uint16_t port) const {
  const Slot& slot = secure ? https_ : http_;
  if (!slot.endpoint && slot.error.empty()) return nullptr;
  // Link-local addresses go direct whatever the settings say, as they have meaning only on the
  // local network link.
  if (proxy_file::is_link_local(host)) return nullptr;
  if (bypass_loopback_ && proxy_file::is_loopback(host)) return nullptr;
  if (no_proxy_matches(no_proxy_, host, port)) return nullptr;
  // A deferred error is raised after the bypass rules, so a bad proxy URL fails only the requests
  // that would have used it.
  if (!slot.error.empty()) throw ProxyError(0, slot.error);
  return &*slot.endpoint;
}

}  // namespace detail

}  // namespace qorv_core::net
