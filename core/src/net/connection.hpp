// Internal: one TCP or TLS connection with timed operations, and the client's shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/url_view.hpp>

#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/http.hpp"
#include "proxy_route.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core::net::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// Where a URL's requests go.
struct Origin {
  bool tls = false;
  std::string host;  // as in the URL, lowercase, without brackets
  std::uint16_t port = 0;
  std::string connect_host;
  std::uint16_t connect_port = 0;
  // The proxy the connection goes through (owned by the client); none: direct.
  const ProxyEndpoint* proxy = nullptr;
  // Through the proxy: a CONNECT tunnel to connect_host:connect_port, else requests in absolute form.
  bool tunnel = false;

  std::string key() const;
  std::string host_header() const;
};

// Resolves scheme, host, port and the connect-to mapping. Throws ValueError for other schemes and
// for host names holding anything but letters, digits, "-", "_", "." and non-ASCII bytes (after
// percent-decoding), so that no control character or separator reaches a header.
Origin make_origin(const boost::urls::url_view& url, const HttpClientOptions& options, bool websocket = false);

// One call at a time uses a connection. The two sides of a timed operation complete on the I/O
// objects' executor: `ex` itself, or with `own_strand` (pooled connections) a strand (`ex` when it is
// one, else a new strand of it), so that they never run at once on a multi-threaded io_context and
// the connection may serve a later call on any executor of that context.
class Connection {
 public:
  Connection(const asio::any_io_executor& ex, ssl::context* tls_context, bool own_strand = false);

  // Connects (through the origin's proxy and its tunnel when it has one) and runs the TLS
  // handshake; url_text is already redacted. The options give the resolver and the address policy.
  Task<void> connect(const Origin& origin, const HttpClientOptions& options, milliseconds timeout,
                     const std::string& url_text);
  // False when the peer already closed the connection.
  Task<bool> write(std::string_view data, milliseconds timeout, const std::string& url_text);
  // Returns 0 at the end of the stream; truncated() then tells whether a TLS peer left without
  // close_notify.
  Task<std::size_t> read_some(char* data, std::size_t size, milliseconds timeout, const std::string& url_text);
  // Plain TCP only: the bytes already received, without waiting; none when there are none yet
  // (then wait_readable() before trying again), 0 at the end of the stream. Lets a caller read
  // into memory it holds only for the call, not for the wait.
  std::optional<std::size_t> read_available(char* data, std::size_t size, const std::string& url_text);
  // Plain TCP only: waits until bytes (or the end of the stream) can be read.
  Task<void> wait_readable(milliseconds timeout, const std::string& url_text);
  bool truncated() const noexcept { return truncated_; }
  void close() noexcept;

  // The executor its I/O objects complete on.
  asio::any_io_executor get_executor() { return deadline_.get_executor(); }
  bool tls() const noexcept { return tls_ != nullptr; }
  // Hands the stream over (used for WebSocket upgrades).
  tcp::socket take_socket() {
    boost::system::error_code ec;
    socket_->non_blocking(false, ec);
    return std::move(*socket_);
  }
  ssl::stream<tcp::socket> take_tls() { return std::move(*tls_); }

 private:
  // The addresses of host:port, from the resolver option or the system's.
  Task<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port,
                                           const HttpClientOptions& options, milliseconds timeout,
                                           const std::string& url_text);
  // Asks the proxy for a tunnel to `authority` and reads its answer.
  Task<void> open_tunnel(tcp::socket& sock, const ProxyEndpoint& proxy, const std::string& authority,
                         const HttpClientOptions& options, milliseconds timeout, const std::string& url_text);

  std::optional<tcp::socket> socket_;
  // Made only for TLS connections: the stream object is large, and most connections are plain.
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  ssl::context* tls_context_;
  // Bounds the operation in progress (one at a time); re-armed for each.
  asio::steady_timer deadline_;
  bool truncated_ = false;
};

// The total time limit of one request; unlimited when `at` is empty.
struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> at;
  milliseconds total{0};

  // Zero or less: unlimited.
  static Deadline after(milliseconds total);
  // `step` shortened to the time left; throws TransportTimeoutError when none is left.
  milliseconds cap(milliseconds step, const std::string& url_text) const;
  bool passed() const;
  TransportTimeoutError expired(const std::string& url_text) const;
};

struct ClientImpl : std::enable_shared_from_this<ClientImpl> {
  explicit ClientImpl(HttpClientOptions options);

  Task<std::unique_ptr<Exchange>> start(HttpRequest request, bool use_pool);
  Task<std::unique_ptr<Exchange>> send_once(const HttpRequest& request, const std::string& url_text,
                                            const Origin& origin, const std::string& target, bool use_pool,
                                            const Deadline& deadline);
  Task<HttpResponse> request(HttpRequest request, bool use_pool);
  // start()'s steps apart from its frame: a redirect's checks and target, an error status thrown.
  std::string follow_redirect(HttpRequest& req, const boost::urls::url_view& parsed, const Origin& origin,
                              const std::string& url_text, const std::string& location, int status,
                              RedirectMode mode) const;
  static Task<void> throw_status_error(Exchange& exchange, const HttpRequest& req, const std::string& url_text);
  Task<WebSocket> websocket(std::string url, Headers headers, std::optional<milliseconds> upgrade_timeout);
  // make_origin with the proxy the client's settings give for it.
  Origin origin_for(const boost::urls::url_view& url, bool websocket = false) const;

  std::unique_ptr<Connection> acquire(const std::string& key, const asio::any_io_executor& ex);
  void release(std::string key, std::unique_ptr<Connection> conn);
  void check_open() const;

  static HttpStream make_stream(std::unique_ptr<Exchange> exchange);
  static WebSocket make_websocket(std::unique_ptr<WebSocketImpl> impl);

  HttpClientOptions options;
  ProxyTable proxies;
  // Built on first use: loading the system CA store is costly.
  ssl::context& tls_context();
  std::optional<ssl::context> tls_context_;
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, std::unique_ptr<Connection>>> idle;
  bool closed = false;
};

}  // namespace qorv_core::net::detail
