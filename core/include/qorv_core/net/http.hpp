// Asynchronous HTTP/1.1 client over TCP or TLS, with streamed bodies and WebSocket connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/headers.hpp"
#include "qorv_core/net/proxy.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core::net {

// Which redirects a request follows.
enum class RedirectMode {
  // Any http(s) URL. Across origins only safelisted headers (Accept, User-Agent, Range, ...) go
  // along and a request body is never resent; https never leads to http.
  follow,
  // Only to the same scheme, host and port; a redirect elsewhere throws RedirectError.
  same_origin,
  // None: the redirect response is returned as it is.
  none,
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // Overrides the client's connect and read timeouts for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  // Throw HttpStatusError for status >= 400 (the body is read first).
  bool throw_on_status = true;
  // Overrides the client's total_timeout for this request.
  std::optional<std::chrono::milliseconds> total_timeout{};
  // Overrides the client's redirect mode for this request.
  std::optional<RedirectMode> redirects{};
  // Values masked in the texts of this request's errors besides the proxy's credentials (caller-given
  // header values): neither sent nor shown.
  std::vector<std::string> secrets{};
  // Overrides the client's max_body_bytes for this request (the body as it arrives and as decoded).
  std::optional<std::size_t> max_body_bytes{};
};

struct HttpResponse {
  int status = 0;
  std::string reason{};
  Headers headers{};
  std::string body{};
  std::string url{};  // final URL after redirects

  // Parses the body as JSON (throws ProtocolError when it is not).
  boost::json::value json() const;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Longest wait for any single read or write.
  std::chrono::milliseconds read_timeout{600'000};
  // Longest time for a whole request, redirects included: up to the end of the body for
  // request(), up to the response header for stream() (whose body reads are then bounded by
  // read_timeout alone). Zero sets no total limit.
  std::chrono::milliseconds total_timeout{600'000};
  int max_redirects = 20;
  RedirectMode redirects = RedirectMode::follow;
  // Asked about each redirect target before it is followed; false stops with RedirectError.
  std::function<bool(const std::string&)> allow_redirect{};
  // Connect only to globally reachable addresses. Every address a host resolves to is checked
  // before connecting, on each redirect hop too; loopback, private, shared, link-local,
  // unique-local, unspecified, multicast and reserved addresses (also in IPv4-mapped and similar
  // IPv6 forms) throw AddressNotAllowedError. The connection goes to the checked addresses.
  bool public_addresses_only = false;
  // With public_addresses_only: asked about each address that is not globally reachable, with the
  // URL's host and the address as text; true lets the connection go to that address.
  std::function<bool(const std::string& host, const std::string& address)> allow_address{};
  // Replaces the system resolver: the IP addresses (as text) that a host name stands for. Runs on
  // the connecting thread.
  std::function<std::vector<std::string>(const std::string& host, std::uint16_t port)> resolver{};
  bool verify_peer = true;
  // Extra trusted CAs, added to the system store (loaded when the first TLS connection opens).
  std::string ca_file{};
  std::string ca_pem{};
  // "host[:port]" -> "address[:port]": where to connect for that host. The Host header,
  // SNI and certificate checks still use the original host.
  std::map<std::string, std::string> connect_to{};
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 256 * 1024 * 1024;
  // Interim (1xx) responses accepted before the final one.
  std::size_t max_interim_responses = 10;
  bool keep_alive = true;
  std::size_t max_idle_connections = 8;
  // Unset: the proxy environment variables (ProxySettings::from_environment()), read when the
  // client is built; with public_addresses_only they are not read and requests go direct. Set:
  // these settings alone (ProxySettings{} goes direct). Through a proxy, a connect_to mapping
  // names the tunnel's target. With public_addresses_only and a proxy set here, the client
  // resolves and checks the target itself and tunnels to the checked address (http too), so the
  // proxy never picks the address; the proxy's own address is not checked.
  std::optional<ProxySettings> proxy{};
};

namespace detail {
struct ClientImpl;
struct Exchange;
struct WebSocketImpl;
}  // namespace detail

// A response whose body is read in chunks. Destroying it before the end closes the connection.
// Not shared: one coroutine at a time reads it (its connection is its own until the end).
class HttpStream {
 public:
  HttpStream();
  ~HttpStream();
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;

  int status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  const std::string& url() const;

  // The next body bytes; none at the end. Throws StreamCutError when the body is cut
  // and TransportTimeoutError when a read stalls.
  Task<std::optional<std::string>> next_chunk();
  // Reads the rest of the body.
  Task<std::string> read_all();
  bool finished() const noexcept;
  void close();

 private:
  friend struct detail::ClientImpl;
  explicit HttpStream(std::unique_ptr<detail::Exchange> exchange);
  std::unique_ptr<detail::Exchange> exchange_;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data{};
  friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

// One connection's messages. Not shared between threads: its reads and writes run from coroutines
// on one strand (or an io_context run by one thread).
class WebSocket {
 public:
  WebSocket();
  ~WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;

  Task<void> send_text(std::string text);
  Task<void> send_binary(std::string data);
  Task<void> ping(std::string payload = {});
  // The next data message (pings are answered on the way); none once the peer closed. A message
  // longer than max_message_bytes() fails with ProtocolError; with an idle read limit, a wait for
  // a data message longer than the limit fails with TransportTimeoutError.
  // A receive() that is cancelled, or that fails its idle read limit, leaves the read under way:
  // the connection can still close properly, and the next receive() takes the message. Once the
  // peer's close frame has been read, its code and reason decide the outcome, whatever the
  // transport does next. After a failure, every later call raises a coded error saying why.
  Task<std::optional<WebSocketMessage>> receive();
  // The closing handshake: sends the close frame and waits up to CLOSE_TIMEOUT for the peer's,
  // then drops the connection (TransportTimeoutError when the peer did not answer). Does nothing
  // once the peer has closed or close() has run.
  Task<void> close(int code = 1000, std::string reason = {});
  static constexpr std::chrono::seconds CLOSE_TIMEOUT{10};

  // Largest data message receive() takes (DEFAULT_MAX_MESSAGE_BYTES unless set).
  static constexpr std::size_t DEFAULT_MAX_MESSAGE_BYTES = std::size_t{16} << 20;
  void set_max_message_bytes(std::size_t bytes);
  std::size_t max_message_bytes() const noexcept;
  // How long receive() waits for a data message; none (the default) waits without limit.
  void set_idle_read_limit(std::optional<std::chrono::milliseconds> limit);

  // A ping every `interval` while receive() waits; a pong that has not come back `timeout` after
  // its ping fails the wait with TransportTimeoutError, also while the ping is still queued behind a
  // send the peer does not read (the connection is then dropped, and that send fails with the same
  // error). A silent peer that answers pings keeps the connection.
  struct KeepAlive {
    std::chrono::milliseconds interval{20'000};
    std::chrono::milliseconds timeout{20'000};
  };
  // None (the default) sends no pings.
  void set_keepalive(std::optional<KeepAlive> keepalive);

  std::size_t pongs_received() const noexcept;
  // The code and reason of the peer's close frame, once receive() or close() has seen it.
  std::optional<int> close_code() const noexcept;
  std::string close_reason() const;

 private:
  friend struct detail::ClientImpl;
  explicit WebSocket(std::unique_ptr<detail::WebSocketImpl> impl);
  std::unique_ptr<detail::WebSocketImpl> impl_;
};

// Keeps idle connections per origin and io_context for reuse (at most max_idle_connections);
// they are dropped when their io_context shuts down. Safe to share between calls on any threads
// and executors: a call reuses an idle connection made on any executor of its io_context.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole body, following redirects.
  Task<HttpResponse> request(HttpRequest request);
  // Sends the request and returns once the response header arrived.
  Task<HttpStream> stream(HttpRequest request);
  // Blocking form of request(): runs a private io_context on the calling thread.
  HttpResponse request_sync(HttpRequest request);
  // Opens a WebSocket (ws:// or wss://, or http(s):// URLs). The answer to the upgrade request is
  // awaited at most `upgrade_timeout` (none: read_timeout; never longer than read_timeout), then
  // TransportTimeoutError.
  Task<WebSocket> websocket(std::string url, Headers headers = {},
                            std::optional<std::chrono::milliseconds> upgrade_timeout = std::nullopt);

  // Closes idle connections; later requests fail with RuntimeError.
  void close();
  bool is_closed() const noexcept;
  const HttpClientOptions& options() const noexcept;
  // The credentials of the proxies this client sends requests through (each proxy's password,
  // "user:password", its user-info as written in the URL and its Basic value), for masking error
  // texts that a proxy's or a server's echo may reach. The client masks them in its own errors.
  std::vector<std::string> proxy_secrets() const;

 private:
  std::shared_ptr<detail::ClientImpl> impl_;
};

}  // namespace qorv_core::net
