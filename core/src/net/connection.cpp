/*
 * Works out where a URL's requests go, opens a TCP or TLS connection there, directly or through a
 * proxy, and reads and writes on it under time limits. make_origin() turns the URL and the
 * connect-to mapping into an Origin, which connect() follows in a fixed order: resolve, check the
 * addresses, connect, open the tunnel, shake hands. The stream lives either in socket_ or, for
 * TLS, in tls_, and the operations pick the one in use. All timed steps share the timer deadline_,
 * so only one may run at a time. Cancellation leaves as a system_error, other failures mostly as
 * the library's own exceptions.
 */
#include "connection.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qorv_core/exceptions.hpp"
#include "../address_reach.hpp"
#include "qorv_core/net/errors.hpp"
#include "timed.hpp"

namespace qorv_core::net::detail {

namespace {

// Folds ASCII letters only and ignores the locale, so bytes of non-ASCII host names pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits "host[:port]" (IPv6 in brackets); port 0 when absent.
std::pair<std::string, std::uint16_t> split_host_port(std::string_view text) {
  // Without brackets or a lone colon the whole text is the host and the port stays 0.
  std::string_view host = text;
  std::string_view port;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:8443" gives "::1" and
  // 8443. An opening bracket that is never closed throws.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) throw ValueError("Invalid host in connect-to mapping.");
    host = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t value = 0;
  if (!port.empty()) {
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must fill the whole port text and fit 16 bits: "80a" stops early and "70000"
    // overflows, and both throw. "a.test:" has an empty port and counts as having none.
    if (ec != std::errc() || ptr != port.data() + port.size()) throw ValueError("Invalid port in connect-to mapping.");
  }
  return {lower(host), value};
}

// Expects an IPv6 address without brackets, which is how Origin keeps its host. connect() uses the
// answer to choose between the name rules and the address rules of TLS.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Cancellation keeps its own exception type here. Callers test for operation_aborted before they
// turn an error code into a ConnectionError, otherwise a cancelled call would look like a network
// failure.
[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Letters, digits, "-", "_", "." and non-ASCII bytes: nothing that could end a header line or
// change where the authority ends.
bool is_host_name(std::string_view host) {
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes from
  // 0x80 up would give with a signed char. An empty name passes, so make_origin() rejects that
  // case beforehand.
  for (unsigned char c : host)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c >= 0x80)) return false;
  return true;
}

// Global addresses pass, and loopback ones only while the test switch is on; every other reach is
// refused. The allow_address option is not looked at here: connect() asks it after a refusal.
bool address_allowed(const asio::ip::address& address) {
  using qorv_core::detail::AddressReach;
  AddressReach reach;
  if (address.is_v4()) {
    reach = qorv_core::detail::address_reach_v4(address.to_v4().to_uint());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::array<unsigned char, 16> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    reach = qorv_core::detail::address_reach_v6(b);
  }
  return reach == AddressReach::global ||
         (reach == AddressReach::loopback && qorv_core::detail::loopback_allowed_for_tests());
}

// The names a certificate is for: its DNS and IP subject alternative names, else its common name
// (at most a few, for an error text).
std::vector<std::string> certificate_names(X509* cert) {
  std::vector<std::string> names;
  constexpr std::size_t kMostNames = 5;
  // The decoded list belongs to this function and has to be freed below. It is null when the
  // certificate has no such extension, and then the common name is tried.
  auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (alt != nullptr) {
    // The limit counts the names collected, not the entries looked at, so entries of other kinds,
    // such as e-mail addresses, do not use it up.
    for (int i = 0; i < sk_GENERAL_NAME_num(alt) && names.size() < kMostNames; ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
      if (name->type == GEN_DNS) {
        const ASN1_STRING* text = name->d.dNSName;
        // ASN.1 strings carry their length and need not end in a null byte, so the length is
        // passed along.
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<std::size_t>(ASN1_STRING_length(text)));
      } else if (name->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        const auto* bytes = ASN1_STRING_get0_data(ip);
        // The address is stored as raw bytes, 4 for IPv4 and 16 for IPv6. An entry of another
        // length is left out.
        if (ASN1_STRING_length(ip) == 4) {
          names.push_back(asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string());
        } else if (ASN1_STRING_length(ip) == 16) {
          asio::ip::address_v6::bytes_type b{};
          std::copy(bytes, bytes + 16, b.begin());
          names.push_back(asio::ip::address_v6(b).to_string());
        }
      }
    }
    GENERAL_NAMES_free(alt);
  }
  // Also reached when the extension exists but holds no DNS or IP entry. A common name longer than
  // the buffer is cut to 255 characters plus the null byte.
  if (names.empty()) {
    char common_name[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common_name, sizeof common_name) > 0)
      names.emplace_back(common_name);
  }
  // The peer chose these bytes and they end up in an error message, so unprintable ones are
  // replaced.
  for (auto& name : names)
    for (auto& c : name)
      if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  return names;
}

// The errors that mean the peer has gone, as opposed to a failure worth reporting. write() turns
// them into false and the reads into 0. A TLS stream cut off without close_notify counts too, and
// read_some() notes it separately.
bool is_closed_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated;
}

}  // namespace

std::string Origin::key() const {
  std::string key = fmt::format("{}://{}:{}@{}:{}", tls ? "https" : "http", host, port, connect_host, connect_port);
  if (proxy) key += fmt::format(" via {}{}", proxy->text, tunnel ? " tunnel" : "");
  return key;
}

// Built from the URL's host and port, never from the connect-to target. The scheme's default port
// is left out: https on 443 gives "a.test", on 8443 "a.test:8443". A colon in the host marks an
// IPv6 address, which needs its brackets back.
std::string Origin::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

Origin make_origin(const boost::urls::url_view& url, const HttpClientOptions& options, bool websocket) {
  Origin o;
  std::string scheme = lower(url.scheme());
  // The WebSocket schemes are accepted only when the caller asks for them, and then they differ
  // from https and http in name alone: wss sets tls and ws does not.
  if (scheme == "https" || (websocket && scheme == "wss")) {
    o.tls = true;
  } else if (!(scheme == "http" || (websocket && scheme == "ws"))) {
    throw ValueError(fmt::format("Unsupported URL scheme '{}'.", scheme));
  }
  o.host = lower(url.host_address());
  if (o.host.empty()) throw ValueError("The URL has no host.");
  // Only registered names need the character check, since IPv4 and IPv6 literals were already
  // parsed as addresses. It runs on the decoded host, so a percent-encoded line break is seen as
  // the byte it stands for.
  if (url.host_type() == boost::urls::host_type::ipvfuture ||
      (url.host_type() == boost::urls::host_type::name && !is_host_name(o.host)))
    throw ValueError("The URL's host holds characters that a host name cannot hold.");
  o.port = url.has_port() ? url.port_number() : static_cast<std::uint16_t>(o.tls ? 443 : 80);
  // port_number() gives 0 for a written port that has no valid value as well as for a literal 0,
  // so one test covers both.
  if (url.has_port() && o.port == 0) throw ValueError("The URL has an invalid port.");
  // host and port stay as the URL has them, for the Host header and the certificate check. Only
  // the connect_ pair is changed by the mapping below.
  o.connect_host = o.host;
  o.connect_port = o.port;
  for (const auto& [from, to] : options.connect_to) {
    auto [from_host, from_port] = split_host_port(from);
    // An entry without a port (from_port 0) matches every port of its host. The search goes on
    // after such a match, so a later matching entry replaces its target.
    if (from_host != o.host || (from_port != 0 && from_port != o.port)) continue;
    auto [to_host, to_port] = split_host_port(to);
    o.connect_host = to_host;
    // A target without a port leaves connect_port as it is: "a.test" mapped to "b.test" still
    // connects to 443 for https.
    if (to_port != 0) o.connect_port = to_port;
    if (from_port != 0) break;  // an exact host:port entry wins over a host-only one
  }
  return o;
}

// deadline_ is set up first because the socket is then made on its executor. Both sides of a timed
// operation thus complete on the same executor, which is what keeps them from running at once.
Connection::Connection(const asio::any_io_executor& ex, ssl::context* tls_context, bool own_strand)
    : tls_context_(tls_context), deadline_(own_strand ? qorv_core::detail::serial_executor(ex) : ex) {
  socket_.emplace(deadline_.get_executor());
}

// Tries an address literal first, then the resolver option, then the system's resolver. It does
// not arm deadline_ itself: connect() has done so, and `timeout` only serves the error text.
Task<std::vector<tcp::endpoint>> Connection::resolve(const std::string& host, std::uint16_t port,
                                                     const HttpClientOptions& options, milliseconds timeout,
                                                     const std::string& url_text) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else if (options.resolver) {
    // The option is called directly and not through timed(), so the deadline cannot interrupt it,
    // though the time it takes is still used up. Its answers must be address literals; one bad
    // answer fails the whole lookup.
    for (const auto& text : options.resolver(host, port)) {
      auto resolved = asio::ip::make_address(text, ec);
      if (ec) throw ConnectionError(fmt::format("Could not resolve host '{}': the resolver gave an invalid address.", host));
      endpoints.emplace_back(resolved, port);
    }
    if (endpoints.empty()) throw ConnectionError(fmt::format("Could not resolve host '{}': no addresses.", host));
  } else {
    tcp::resolver resolver(deadline_.get_executor());
    auto resolved = co_await timed(deadline_, resolver.async_resolve(host, std::to_string(port), asio::deferred));
    // An empty result from timed() means that the deadline came first. A finished operation always
    // carries its own error code, which is looked at next.
    if (!resolved)
      throw TransportTimeoutError(fmt::format("Timed out after {} ms connecting to {}.", timeout.count(), url_text));
    auto& [rec, results] = *resolved;
    if (rec == asio::error::operation_aborted) throw_aborted();
    if (rec) throw ConnectionError(fmt::format("Could not resolve host '{}': {}.", host, rec.message()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  co_return endpoints;
}

// Writes a CONNECT request on the still unencrypted socket and reads the proxy's answer. Returning
// normally means a 2xx status, with the socket standing at the first byte of the tunnelled stream.
// Like resolve(), it runs under the deadline connect() has armed.
Task<void> Connection::open_tunnel(tcp::socket& sock, const ProxyEndpoint& proxy, const std::string& authority,
                                   const HttpClientOptions& options, milliseconds timeout,
                                   const std::string& url_text) {
  auto timed_out = [&]() {
    return TransportTimeoutError(fmt::format("Timed out after {} ms connecting to {}.", timeout.count(), url_text));
  };
  // The authority goes into the request line and the Host header unchanged, so the caller must
  // pass it complete, with brackets around an IPv6 address and with its port.
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";
  auto written = co_await timed(deadline_, asio::async_write(sock, asio::buffer(request), asio::deferred));
  if (!written) throw timed_out();
  if (auto wec = std::get<0>(*written)) {
    if (wec == asio::error::operation_aborted) throw_aborted();
    throw ConnectionError(fmt::format("Could not connect to {} through the proxy {}: {}.", url_text, proxy.text,
                                      wec.message()));
  }
  // The answer's header, byte by byte up to its blank line: nothing of the tunnel's own stream
  // may be read here.
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n")) {
    // Checked before each read, so head never grows past the limit. A header of exactly
    // max_header_bytes that ends in its blank line is still accepted.
    if (head.size() >= options.max_header_bytes)
      throw ProtocolError(fmt::format("The proxy {} answered the tunnel request for {} with a header over {} bytes.",
                                      proxy.text, url_text, options.max_header_bytes));
    auto got = co_await timed(deadline_, sock.async_read_some(asio::buffer(&byte, 1), asio::deferred));
    if (!got) throw timed_out();
    auto [rec, n] = *got;
    if (rec == asio::error::operation_aborted) throw_aborted();
    if (rec || n == 0)
      throw ConnectionError(fmt::format("Could not connect to {}: the proxy {} closed the connection without "
                                        "answering the tunnel request.",
                                        url_text, proxy.text));
    head += byte;
  }
  // "HTTP/1.x SSS reason"
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  int status = 0;
  std::string_view reason;
  // "HTTP/1.1 200" is the shortest line that fits, at 12 characters: the space is at index 8, the
  // status at 9 to 11, and a reason starts at 13. Any other shape leaves status at 0, which the
  // range check below rejects.
  if (line.size() >= 12 && line.starts_with("HTTP/1.") && line[8] == ' ') {
    auto [ptr, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
    if (ec != std::errc() || ptr != line.data() + 12) status = 0;
    if (line.size() > 13) reason = line.substr(13);
  }
  if (status < 100 || status > 599)
    throw ProtocolError(fmt::format("The proxy {} answered the tunnel request for {} with an invalid status line.",
                                    proxy.text, url_text));
  // line and reason are views into head, so changing its characters in place cleans them as well.
  // Nothing may resize head from here on, or both views would dangle.
  for (char& c : head)  // the reason goes into a message: no control characters
    if (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') c = ' ';
  if (status >= 200 && status < 300) co_return;
  // A proxy may echo the credentials it was given in its reason phrase: masked before the cut.
  std::string shown_reason = masked_head(reason, masked_forms(proxy.secrets), 200);
  shown_reason.resize(std::min<std::size_t>(shown_reason.size(), 200));
  const std::string answer = fmt::format("{} {}", status, shown_reason);
  // 407 gets its own wording, which depends on whether credentials were sent: without them the
  // proxy asks for some, with them it refused those given.
  if (status == 407)
    throw ProxyError(status, fmt::format("The proxy {} {} to open a tunnel to {} ({}).", proxy.text,
                                         proxy.authorization.empty() ? "asks for credentials"
                                                                     : "refused the credentials given for it",
                                         url_text, answer),
                     DebugInfo{{"proxy", boost::json::value(proxy.text)}, {"url", boost::json::value(url_text)},
                               {"status", status}});
  throw ProxyError(status,
                   fmt::format("The proxy {} refused the tunnel to {}: {}.", proxy.text, url_text, answer),
                   DebugInfo{{"proxy", boost::json::value(proxy.text)}, {"url", boost::json::value(url_text)},
                             {"status", status}});
}

// Sets up TLS before any network step, but runs the handshake last. Any failure throws and leaves
// the object half set up, with the socket possibly open until close() or destruction.
Task<void> Connection::connect(const Origin& origin, const HttpClientOptions& options, milliseconds timeout,
                               const std::string& url_text) {
  const bool verify = tls_context_ != nullptr && origin.tls;
  auto peer_names = std::make_shared<std::vector<std::string>>();
  if (origin.tls) {
    if (!tls_context_) throw RuntimeError("No TLS context for an https connection.");
    // The TLS stream takes the socket over and socket_ is emptied. From here on tls_ being set is
    // what tells the other methods which stream to use.
    tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(*socket_), *tls_context_);
    socket_.reset();
    // Server name indication is defined for host names only, so it is not sent for an address
    // literal.
    if (!is_ip_literal(origin.host) && !SSL_set_tlsext_host_name(tls_->native_handle(), origin.host.c_str()))
      throw TlsError(fmt::format("Could not set the TLS server name for {}.", url_text));
    if (verify) {
      // OpenSSL checks the name itself, so that a mismatch fails with its own reason.
      X509_VERIFY_PARAM* param = SSL_get0_param(tls_->native_handle());
      // The check is against the URL's host, not connect_host, so a connect-to mapping or a proxy
      // does not change which certificate is expected. Addresses are compared with the
      // certificate's IP entries, names with its DNS names.
      const int set = is_ip_literal(origin.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, origin.host.c_str())
                                                 : X509_VERIFY_PARAM_set1_host(param, origin.host.c_str(), 0);
      if (!set) throw TlsError(fmt::format("Could not set the TLS host name check for {}.", url_text));
      // The server certificate's names, for the error text of a mismatch.
      tls_->set_verify_callback([names = peer_names](bool preverified, ssl::verify_context& context) {
        X509_STORE_CTX* store = context.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) == 0 && names->empty())
          if (X509* cert = X509_STORE_CTX_get_current_cert(store)) *names = certificate_names(cert);
        return preverified;
      });
    }
  }
  // Connecting and the tunnel work on the bare TCP socket even for TLS, whose encryption starts
  // only with the handshake.
  tcp::socket& sock = tls_ ? tls_->next_layer() : *socket_;
  // One deadline for resolving, connecting, the tunnel and the handshake together.
  deadline_.expires_after(timeout);
  auto timed_out = [&]() {
    return TransportTimeoutError(fmt::format("Timed out after {} ms connecting to {}.", timeout.count(), url_text));
  };
  const std::string where = fmt::format("{}:{}", origin.host, origin.port);
  const ProxyEndpoint* proxy = origin.proxy;

  // Every address is checked, and only the checked ones are connected to: a second lookup could
  // answer differently. Through a proxy the tunnel goes to a checked address, so the proxy's own
  // lookup never decides where the request goes.
  auto check = [&](const std::vector<tcp::endpoint>& endpoints) {
    for (const auto& endpoint : endpoints)
      if (!address_allowed(endpoint.address()) &&
          !(options.allow_address && options.allow_address(origin.host, endpoint.address().to_string())))
        throw AddressNotAllowedError(fmt::format("Refusing to connect to {}: host '{}' resolves to an address that is "
                                                 "not publicly routable.",
                                                 url_text, origin.connect_host));
  };
  std::string tunnel_authority;
  if (proxy && origin.tunnel) {
    std::string target_host = origin.connect_host;
    // With this option the target is looked up here and the proxy is sent its first address
    // instead of the name. Without it the proxy gets the name and resolves it itself.
    if (options.public_addresses_only) {
      auto targets = co_await resolve(origin.connect_host, origin.connect_port, options, timeout, url_text);
      check(targets);
      target_host = targets.front().address().to_string();
    }
    tunnel_authority = (target_host.find(':') != std::string::npos ? "[" + target_host + "]" : target_host) + ":" +
                       std::to_string(origin.connect_port);
  }
  // With a proxy these are the proxy's own addresses, and the public-address check below is not
  // applied to them.
  std::vector<tcp::endpoint> endpoints =
      proxy ? co_await resolve(proxy->host, proxy->port, options, timeout, url_text)
            : co_await resolve(origin.connect_host, origin.connect_port, options, timeout, url_text);
  if (options.public_addresses_only && !proxy) check(endpoints);

  // Tries the addresses in order until one accepts, all under what is left of the one deadline.
  // The error kept is that of the last attempt.
  auto connected = co_await timed(deadline_, asio::async_connect(sock, endpoints, asio::deferred));
  if (!connected) throw timed_out();
  if (auto cec = std::get<0>(*connected)) {
    if (cec == asio::error::operation_aborted) throw_aborted();
    if (proxy)
      throw ConnectionError(fmt::format("Could not connect to the proxy {} for {}: {}.", proxy->text, url_text,
                                        cec.message()));
    throw ConnectionError(fmt::format("Could not connect to {}: {}.", where, cec.message()));
  }
  boost::system::error_code ec;
  // Small writes go out without waiting for earlier ones to be acknowledged. A failure to set this
  // is not treated as an error.
  sock.set_option(tcp::no_delay(true), ec);
  if (!tls_) {
    // read_available() depends on this: on a blocking socket its read would stall the thread
    // instead of reporting would_block. take_socket() turns it off again before handing the socket
    // over.
    sock.non_blocking(true, ec);
    if (ec) throw ConnectionError(fmt::format("Could not set up the connection to {}: {}.", where, ec.message()));
  }
  // The tunnel has to stand before the handshake, because TLS is spoken with the origin through it
  // and not with the proxy.
  if (proxy && origin.tunnel) co_await open_tunnel(sock, *proxy, tunnel_authority, options, timeout, url_text);

  if (tls_) {
    auto shaken = co_await timed(deadline_, tls_->async_handshake(ssl::stream_base::client, asio::deferred));
    if (!shaken) throw timed_out();
    if (auto hec = std::get<0>(*shaken)) {
      if (hec == asio::error::operation_aborted) throw_aborted();
      std::string detail = hec.message();
      // A handshake can fail for reasons other than the certificate, and then this is X509_V_OK
      // and only the handshake's own error is shown. A name or address mismatch gets a message
      // that lists what the certificate is for.
      long verify_result = SSL_get_verify_result(tls_->native_handle());
      if (verify_result == X509_V_ERR_HOSTNAME_MISMATCH || verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH)
        throw TlsError(fmt::format(
            "TLS handshake with {} failed: the server's certificate does not match the {} '{}' that was expected{}.",
            where, verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH ? "address" : "host name", origin.host,
            peer_names->empty() ? std::string() : fmt::format(" (it is for {})", fmt::join(*peer_names, ", "))));
      if (verify_result != X509_V_OK) detail += std::string(" (") + X509_verify_cert_error_string(verify_result) + ")";
      throw TlsError(fmt::format("TLS handshake with {} failed: {}.", where, detail));
    }
  }
}

// One time limit covers sending all of `data`, which must stay valid until the call completes.
// True means that everything was written; false may come after a part of it has been.
Task<bool> Connection::write(std::string_view data, milliseconds timeout, const std::string& url_text) {
  deadline_.expires_after(timeout);
  auto r = tls_ ? co_await timed(deadline_, asio::async_write(*tls_, asio::buffer(data), asio::deferred))
                : co_await timed(deadline_, asio::async_write(*socket_, asio::buffer(data), asio::deferred));
  if (!r) throw TransportTimeoutError(fmt::format("Timed out after {} ms sending to {}.", timeout.count(), url_text));
  auto ec = std::get<0>(*r);
  if (ec == asio::error::operation_aborted) throw_aborted();
  if (is_closed_stream(ec)) co_return false;
  if (ec) throw ConnectionError(fmt::format("Sending to {} failed: {}.", url_text, ec.message()));
  co_return true;
}

// Waits for at least one byte, with a fresh time limit for each call. `size` must be above 0: an
// empty read ends without an error and would look like the end of the stream.
Task<std::size_t> Connection::read_some(char* data, std::size_t size, milliseconds timeout,
                                        const std::string& url_text) {
  deadline_.expires_after(timeout);
  auto r = tls_ ? co_await timed(deadline_, tls_->async_read_some(asio::buffer(data, size), asio::deferred))
                : co_await timed(deadline_, socket_->async_read_some(asio::buffer(data, size), asio::deferred));
  if (!r)
    throw TransportTimeoutError(
        fmt::format("Timed out after {} ms waiting for data from {}.", timeout.count(), url_text));
  auto [ec, n] = *r;
  // Bytes come before errors: what was received is handed over even if an error code came with it.
  if (n > 0) co_return n;
  if (ec == asio::error::operation_aborted) throw_aborted();
  // Recorded before 0 is returned, since the return value is the same as for an orderly end. The
  // flag is never cleared again.
  if (ec == ssl::error::stream_truncated) truncated_ = true;
  if (!ec || is_closed_stream(ec)) co_return 0;
  throw ConnectionError(fmt::format("Reading from {} failed: {}.", url_text, ec.message()));
}

// Uses socket_ directly, so it must not be called on a TLS connection, where socket_ is empty. As
// in read_some(), a `size` of 0 would pass for the end of the stream.
std::optional<std::size_t> Connection::read_available(char* data, std::size_t size, const std::string& url_text) {
  boost::system::error_code ec;
  const std::size_t n = socket_->read_some(asio::buffer(data, size), ec);
  if (n > 0) return n;
  // Nothing has arrived yet, which is different from the 0 returned once the peer has closed.
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (!ec || is_closed_stream(ec)) return 0;
  throw ConnectionError(fmt::format("Reading from {} failed: {}.", url_text, ec.message()));
}

// timed() written out: a stream waits here between its reads, in this one frame.
Task<void> Connection::wait_readable(milliseconds timeout, const std::string& url_text) {
  deadline_.expires_after(timeout);
  // The first operation to finish cancels the other. order[0] names the winner: 0 for the socket,
  // 1 for the timer. A timer that wins without an error means a timeout; one that carries an error
  // was cancelled, and the socket's code then tells whether the whole wait was aborted.
  auto [order, ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(socket_->async_wait(tcp::socket::wait_read, asio::deferred),
                                                       deadline_.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 1 && !timer_ec)
    throw TransportTimeoutError(
        fmt::format("Timed out after {} ms waiting for data from {}.", timeout.count(), url_text));
  if (ec == asio::error::operation_aborted) throw_aborted();
  // Any other failure shows in the read that follows.
}

// A client dropping its connection needs no shutdown first: close sends the FIN (or a reset when
// unread data is pending, as after a shutdown). TLS connections are dropped without close_notify.
void Connection::close() noexcept {
  boost::system::error_code ec;
  // May be called at any stage and more than once: socket_ may be empty and a closed socket is
  // skipped. The error code is ignored because the connection is given up either way.
  tcp::socket* sock = tls_ ? &tls_->next_layer() : (socket_ ? &*socket_ : nullptr);
  if (sock && sock->is_open()) sock->close(ec);
}

}  // namespace qorv_core::net::detail
