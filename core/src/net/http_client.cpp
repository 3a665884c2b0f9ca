#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "content_decoder.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/http_parser.hpp"
#include "qorv_core/net/url.hpp"
#include "url_text.hpp"

namespace qorv_core::net {
namespace detail {

namespace {

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The only request headers that follow a redirect to another origin: none of them carries
// credentials or says anything about the caller beyond what any client sends.
constexpr std::string_view kCrossOriginHeaders[] = {
    "accept",   "accept-encoding", "accept-language", "cache-control",       "pragma",
    "range",    "user-agent",      "if-match",        "if-modified-since",   "if-none-match",
    "if-range", "if-unmodified-since"};

bool kept_across_origins(std::string_view name) {
  return std::any_of(std::begin(kCrossOriginHeaders), std::end(kCrossOriginHeaders),
                     [&](std::string_view safe) { return iequals(name, safe); });
}

// Through a proxy without a tunnel the target is the absolute URL, and the proxy's credentials go
// along (to the proxy alone: it is the peer of this connection).
// The checks of the method and headers that build_head() relies on.
void check_request(const HttpRequest& req) {
  if (!is_token(req.method)) throw ValueError("Invalid HTTP method.");
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) throw ValueError("Invalid HTTP header name.");
    if (!is_header_value(value)) throw ValueError(fmt::format("Invalid value for HTTP header '{}'.", name));
  }
}

// The request bytes of a request that passed check_request().
std::string build_head(const HttpRequest& req, const Origin& origin, const std::string& target, bool keep_alive) {
  const bool absolute = origin.proxy && !origin.tunnel;
  std::string head = req.method + " " + (absolute ? "http://" + origin.host_header() + target : target) + " HTTP/1.1\r\n";
  if (!req.headers.contains("Host")) head += "Host: " + origin.host_header() + "\r\n";
  if (absolute && !origin.proxy->authorization.empty())
    head += "Proxy-Authorization: " + origin.proxy->authorization + "\r\n";
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
    if (absolute && iequals(name, "Proxy-Authorization")) continue;
    if (iequals(name, "Connection") && !keep_alive) continue;
    head += name + ": " + value + "\r\n";
  }
  // The codings the client decodes, unless the caller asks for its own (and then reads the body as
  // it comes). A range of a coded body cannot be decoded alone: ranges are asked for unencoded.
  if (!req.headers.contains("Accept-Encoding"))
    head += req.headers.contains("Range") ? std::string("Accept-Encoding: identity\r\n")
                                          : "Accept-Encoding: " + std::string(kAcceptedCodings) + "\r\n";
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  head += req.body;
  return head;
}

// Drops a context's pooled connections when that context shuts down, so that a client may
// outlive the io_context its connections were made on.
class PoolGuard : public asio::execution_context::service {
 public:
  using key_type = PoolGuard;
  static inline asio::execution_context::id id;

  explicit PoolGuard(asio::execution_context& context) : service(context), context_(&context) {}

  void add(const std::weak_ptr<ClientImpl>& client) {
    std::lock_guard lock(mutex_);
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return c.expired(); }),
                   clients_.end());
    for (const auto& c : clients_)
      if (!c.owner_before(client) && !client.owner_before(c)) return;
    clients_.push_back(client);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ClientImpl>> clients;
    {
      std::lock_guard lock(mutex_);
      clients.swap(clients_);
    }
    for (const auto& weak : clients) {
      auto client = weak.lock();
      if (!client) continue;
      std::vector<std::unique_ptr<Connection>> dropped;
      {
        std::lock_guard lock(client->mutex);
        auto& idle = client->idle;
        for (auto it = idle.begin(); it != idle.end();) {
          if (&asio::query(it->second->get_executor(), asio::execution::context) == context_) {
            dropped.push_back(std::move(it->second));
            it = idle.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
  }

  asio::execution_context* context_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<ClientImpl>> clients_;
};

}  // namespace

Deadline Deadline::after(milliseconds total) {
  Deadline d;
  d.total = total;
  if (total > milliseconds::zero()) d.at = std::chrono::steady_clock::now() + total;
  return d;
}

milliseconds Deadline::cap(milliseconds step, const std::string& url_text) const {
  if (!at) return step;
  const auto left = std::chrono::ceil<milliseconds>(*at - std::chrono::steady_clock::now());
  if (left <= milliseconds::zero()) throw expired(url_text);
  return std::min(step, left);
}

bool Deadline::passed() const { return at && std::chrono::steady_clock::now() >= *at; }

TransportTimeoutError Deadline::expired(const std::string& url_text) const {
  return TransportTimeoutError(fmt::format("The request to {} did not complete within {} ms.", url_text, total.count()));
}

struct Exchange {
  std::shared_ptr<ClientImpl> client;
  std::unique_ptr<Connection> conn;
  std::string pool_key;
  bool use_pool = false;
  HttpResponseParser parser;
  std::string url;
  std::string url_text;
  std::string method;
  milliseconds read_timeout{0};
  // Bounds every read until the whole body is in (request()) or the header is (stream()).
  Deadline deadline;
  int status = 0;
  std::string reason;
  Headers headers;
  bool finished = false;
  bool saw_eof = false;
  // Decodes the body when it came in a content coding the client asked for; the whole body's
  // decoded bytes count against max_body_bytes.
  std::unique_ptr<ContentDecoder> decoder;
  std::size_t decoded_bytes = 0;
  std::size_t max_body_bytes = 0;
  // Whether the request set max_body_bytes (else the client's options did): the limit's error
  // names that setting.
  bool request_limit = false;
  // A content coding the client does not decode (the error naming it), thrown when the response
  // would reach the caller.
  std::optional<ProtocolError> undecodable;
  // The most decoded bytes one read hands over (also when the body is read whole: larger pieces
  // decode no faster).
  static constexpr std::size_t kDecodedPiece = 64 * 1024;
  // TLS reads wait with a buffer of their own, made on the first read.
  std::unique_ptr<char[]> tls_buffer;
  static constexpr std::size_t kReadBytes = 16 * 1024;

  Exchange(HttpParserLimits limits, bool head) : parser(limits, head) {}

  // Plain connections wait for bytes first and then read them into this thread's buffer, whose
  // bytes the parser takes before anything else runs: a waiting exchange holds no read buffer.
  static char* plain_buffer() {
    thread_local std::array<char, kReadBytes> buffer;
    return buffer.data();
  }

  // Plain connections: reads what has arrived and hands it to the parser; none when nothing has
  // (then wait_readable() before trying again), 0 at the end of the stream.
  std::optional<std::size_t> read_available() {
    char* buffer = plain_buffer();
    const auto n = conn->read_available(buffer, kReadBytes, url_text);
    if (n && *n > 0) feed(std::string_view(buffer, *n));
    return n;
  }

  // The error for a body past max_body_bytes (counted as it arrives and as decoded).
  ResponseTooLargeError body_limit_error() const {
    return ResponseTooLargeError(
        max_body_bytes,
        fmt::format("The response body from {} decodes to more than {} bytes, the limit{}.", url_text, max_body_bytes,
                    request_limit ? " this request set (HttpRequest::max_body_bytes)"
                                  : " of the HTTP client; raise HttpClientOptions::max_body_bytes to read it"));
  }

  void feed(std::string_view bytes) {
    try {
      parser.feed(bytes);
    } catch (const ResponseTooLargeError&) {
      throw body_limit_error();
    }
  }

  Task<void> wait_readable() {
    try {
      co_await conn->wait_readable(deadline.cap(read_timeout, url_text), url_text);
    } catch (const TransportTimeoutError&) {
      if (deadline.passed()) throw deadline.expired(url_text);
      throw;
    }
  }

  // TLS connections: reads once into the exchange's own buffer and hands the bytes to the parser;
  // 0 at the end of the stream.
  Task<std::size_t> read_tls() {
    if (!tls_buffer) tls_buffer = std::make_unique<char[]>(kReadBytes);
    try {
      const std::size_t n =
          co_await conn->read_some(tls_buffer.get(), kReadBytes, deadline.cap(read_timeout, url_text), url_text);
      if (n > 0) feed(std::string_view(tls_buffer.get(), n));
      co_return n;
    } catch (const TransportTimeoutError&) {
      if (deadline.passed()) throw deadline.expired(url_text);
      throw;
    }
  }

  // The end of the stream reached while reading the body.
  void body_eof() {
    // Without close_notify the end of a body delimited by the close cannot be told from a cut.
    if (conn->truncated() && parser.header_done())
      throw StreamCutError(
          fmt::format("The TLS connection to {} closed without close_notify before the body ended.", url_text));
    saw_eof = true;
    parser.feed_eof();
  }

  // False when a reused connection turned out closed before any byte arrived.
  Task<bool> read_header(bool reused) {
    while (!parser.header_done()) {
      if (!conn) throw RuntimeError("The response stream is closed.");
      std::size_t n = 0;
      if (conn->tls()) {
        n = co_await read_tls();
      } else {
        auto got = read_available();
        if (!got) {
          co_await wait_readable();
          continue;
        }
        n = *got;
      }
      if (n == 0 && reused && parser.bytes_received() == 0) co_return false;
      if (n == 0) {
        saw_eof = true;
        parser.feed_eof();
      }
    }
    status = parser.status();
    reason = parser.reason();
    headers = parser.headers();
    parser.drop_header_fields();
    co_return true;
  }

  // Sets up the decoding of a body in the coding asked for. A request whose caller chose its own
  // Accept-Encoding, a reply without a body and a partial reply are left as they come.
  void set_up_decoding(const HttpRequest& req) {
    if (req.headers.contains("Accept-Encoding") || method == "HEAD" || status == 204 || status == 304 ||
        status == 206 || status < 200)
      return;
    const auto coding = headers.get("Content-Encoding");
    if (!coding) return;
    try {
      if (auto c = ContentDecoder::coding_of(*coding, url_text)) decoder = std::make_unique<ContentDecoder>(*c, url_text);
    } catch (const ProtocolError& e) {
      undecodable = e;
    }
  }

  // The next decoded piece of what the decoder holds; none when it needs more bytes.
  std::optional<std::string> decoded_piece() {
    std::string piece = decoder->take(kDecodedPiece);
    if (piece.empty()) return std::nullopt;
    decoded_bytes += piece.size();
    if (decoded_bytes > max_body_bytes) {
      close();
      decoder.reset();
      throw body_limit_error();
    }
    return piece;
  }

  // The body has been read to its end (and decoded).
  bool body_done() const noexcept { return finished && !decoder; }

  // The reads are written out here rather than in helpers: a waiting stream then holds this frame
  // and the wait's alone.
  Task<std::optional<std::string>> next_chunk() {
    for (;;) {
      if (decoder) {
        if (auto piece = decoded_piece()) co_return piece;
        if (finished) {
          decoder->finish();
          decoder.reset();
          co_return std::nullopt;
        }
      } else if (finished) {
        co_return std::nullopt;
      }
      std::string body = parser.take_body();
      if (parser.done()) finish();
      if (!body.empty()) {
        if (!decoder) co_return body;
        decoder->feed(body);
        continue;
      }
      if (finished) continue;
      if (!conn) throw RuntimeError("The response stream is closed.");
      if (conn->tls()) {
        if (co_await read_tls() == 0) body_eof();
      } else if (const auto n = read_available()) {
        if (*n == 0) body_eof();
      } else {
        try {
          co_await conn->wait_readable(deadline.cap(read_timeout, url_text), url_text);
        } catch (const TransportTimeoutError&) {
          if (deadline.passed()) throw deadline.expired(url_text);
          throw;
        }
      }
    }
  }

  Task<std::string> read_all() {
    std::string all;
    // A declared length sizes the body once instead of regrowing it chunk by chunk.
    if (auto length = headers.get("Content-Length")) {
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      // A coded body decodes to a few times its length (a JSON reply to two to five times).
      if (decoder) n = n > max_body_bytes / 4 ? max_body_bytes : n * 4;
      if (ec == std::errc{} && end == length->data() + length->size()) all.reserve(std::min(n, kMaxReserve));
    }
    while (auto chunk = co_await next_chunk()) {
      if (all.empty() && all.capacity() < chunk->size()) {
        all = std::move(*chunk);
        continue;
      }
      all += *chunk;
    }
    co_return all;
  }
  // Upper bound of the up-front reservation, whatever the header claims.
  static constexpr std::size_t kMaxReserve = 256 * 1024 * 1024;

  void finish() {
    finished = true;
    if (!conn) return;
    if (use_pool && !saw_eof && parser.keep_alive() && client->options.keep_alive) {
      client->release(pool_key, std::move(conn));
    } else {
      conn->close();
    }
    conn.reset();
  }

  void close() {
    finished = true;
    if (conn) conn->close();
    conn.reset();
  }
};

namespace {

// Explicit settings are checked now; the environment's only when a request would use them.
ProxyTable make_proxies(const HttpClientOptions& options) {
  if (options.proxy) return ProxyTable(*options.proxy, false);
  if (options.public_addresses_only) return ProxyTable(ProxySettings{}, false);
  return ProxyTable(ProxySettings::from_environment(), true);
}

}  // namespace

ClientImpl::ClientImpl(HttpClientOptions opts) : options(std::move(opts)), proxies(make_proxies(options)) {}

Origin ClientImpl::origin_for(const boost::urls::url_view& url, bool websocket) const {
  Origin origin = make_origin(url, options, websocket);
  origin.proxy = proxies.route(origin.tls, origin.host, origin.port);
  // WebSocket upgrades and address-checked requests need the connection to be theirs end to end.
  origin.tunnel = origin.proxy && (origin.tls || websocket || options.public_addresses_only);
  return origin;
}

ssl::context& ClientImpl::tls_context() {
  std::lock_guard lock(mutex);
  if (tls_context_) return *tls_context_;
  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths();
  if (!options.ca_file.empty()) {
    boost::system::error_code ec;
    context.load_verify_file(options.ca_file, ec);
    if (ec) throw ValueError(fmt::format("Could not load the CA file '{}': {}.", options.ca_file, ec.message()));
  }
  if (!options.ca_pem.empty()) {
    boost::system::error_code ec;
    context.add_certificate_authority(asio::buffer(options.ca_pem), ec);
    if (ec) throw ValueError(fmt::format("Could not load the CA certificate: {}.", ec.message()));
  }
  context.set_verify_mode(options.verify_peer ? ssl::verify_peer : ssl::verify_none);
  tls_context_.emplace(std::move(context));
  return *tls_context_;
}

void ClientImpl::check_open() const {
  std::lock_guard lock(mutex);
  if (closed) throw RuntimeError("The HTTP client is closed.");
}

// A connection made on any executor of the call's context serves it: its I/O runs on its own strand.
std::unique_ptr<Connection> ClientImpl::acquire(const std::string& key, const asio::any_io_executor& ex) {
  const asio::execution_context* context = &asio::query(ex, asio::execution::context);
  std::lock_guard lock(mutex);
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if (it->first == key && &asio::query(it->second->get_executor(), asio::execution::context) == context) {
      auto conn = std::move(it->second);
      idle.erase(it);
      return conn;
    }
  }
  return nullptr;
}

void ClientImpl::release(std::string key, std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mutex);
  if (closed || idle.size() >= options.max_idle_connections) {
    conn->close();
    return;
  }
  asio::use_service<PoolGuard>(asio::query(conn->get_executor(), asio::execution::context)).add(weak_from_this());
  idle.emplace_back(std::move(key), std::move(conn));
}

Task<std::unique_ptr<Exchange>> ClientImpl::send_once(const HttpRequest& req, const std::string& url_text,
                                                      const Origin& origin, const std::string& target, bool use_pool,
                                                      const Deadline& deadline) {
  // The request bytes are built for each attempt once its connection is there, and dropped once
  // written: a request waiting for its connection or its answer does not hold them.
  check_request(req);
  std::string head;
  auto ex = co_await asio::this_coro::executor;
  const milliseconds connect_timeout = req.timeout.value_or(options.connect_timeout);
  const milliseconds read_timeout = req.timeout.value_or(options.read_timeout);
  const std::string key = origin.key();
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = (use_pool && attempt == 0) ? acquire(key, ex) : nullptr;
    const bool reused = conn != nullptr;
    bool written = false;
    try {
      if (!conn) {
        conn = std::make_unique<Connection>(ex, origin.tls ? &tls_context() : nullptr, true);
        co_await conn->connect(origin, options, deadline.cap(connect_timeout, url_text), url_text);
      }
      head = build_head(req, origin, target, options.keep_alive);
      written = co_await conn->write(head, deadline.cap(read_timeout, url_text), url_text);
      std::string().swap(head);
    } catch (const TransportTimeoutError&) {
      if (deadline.passed()) throw deadline.expired(url_text);
      throw;
    }
    if (!written) {
      if (reused) continue;
      throw ConnectionError(fmt::format("The connection to {} closed while sending the request.", url_text));
    }
    const std::size_t max_body_bytes = req.max_body_bytes.value_or(options.max_body_bytes);
    auto exchange = std::make_unique<Exchange>(
        HttpParserLimits{options.max_header_bytes, max_body_bytes, options.max_interim_responses},
        req.method == "HEAD");
    exchange->client = shared_from_this();
    exchange->conn = std::move(conn);
    exchange->pool_key = key;
    exchange->use_pool = use_pool;
    exchange->url_text = url_text;
    exchange->method = req.method;
    exchange->read_timeout = read_timeout;
    exchange->deadline = deadline;
    exchange->max_body_bytes = max_body_bytes;
    exchange->request_limit = req.max_body_bytes.has_value();
    if (!co_await exchange->read_header(reused)) continue;
    exchange->set_up_decoding(req);
    co_return exchange;
  }
}

// The checks and changes of a redirect (the request's method, body and headers as it asks); the
// URL to follow. Apart from start() so that its locals take no room in start()'s frame.
std::string ClientImpl::follow_redirect(HttpRequest& req, const boost::urls::url_view& parsed, const Origin& origin,
                                      const std::string& url_text, const std::string& location, int status,
                                      RedirectMode mode) const {
  auto ref = qorv_core::net::parse_uri_reference(location);
  auto resolved = ref ? qorv_core::net::resolve(parsed, *ref) : ref;
  if (!resolved) throw RedirectError(fmt::format("Invalid redirect location from {}.", url_text));
  boost::urls::url& next = *resolved;
  next.remove_fragment();
  std::string scheme(next.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    throw RedirectError(fmt::format("Refusing to follow a redirect from {} to a '{}' URL.", url_text, scheme));
  Origin next_origin;
  try {
    next_origin = origin_for(next);
  } catch (const ValueError&) {
    throw RedirectError(fmt::format("Refusing to follow a redirect from {} to an invalid URL.", url_text));
  }
  if (origin.tls && !next_origin.tls)
    throw RedirectError(fmt::format("Refusing to follow a redirect from {} to plain http.", url_text));
  const bool same_origin =
      next_origin.tls == origin.tls && next_origin.host == origin.host && next_origin.port == origin.port;
  if (!same_origin && mode == RedirectMode::same_origin)
    throw RedirectError(fmt::format("Refusing to follow a redirect from {} to another origin ({}).", url_text,
                                    redacted(next)));
  if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
    req.method = "GET";
    req.body.clear();
    req.headers.erase("Content-Type");
  }
  if (!same_origin && !req.body.empty())
    throw RedirectError(
        fmt::format("Refusing to resend the request body from {} to another origin ({}).", url_text, redacted(next)));
  if (options.allow_redirect && !options.allow_redirect(std::string(next.buffer())))
    throw RedirectError(fmt::format("Refusing to follow a redirect from {} to a URL that is not allowed.", url_text));
  if (!same_origin) {
    Headers kept;
    for (const auto& [name, value] : req.headers)
      if (kept_across_origins(name)) kept.add(name, value);
    req.headers = std::move(kept);
  }
  return std::string(next.buffer());
}

// Reads the body of an error status and throws HttpStatusError.
Task<void> ClientImpl::throw_status_error(Exchange& exchange, const HttpRequest& req, const std::string& url_text) {
  const int status = exchange.status;
  std::string body = co_await exchange.read_all();
  // Through a proxy, the answer may be the proxy's own page, echoing the credentials it was given.
  std::vector<std::string> secrets = req.secrets;
  if (exchange.client)
    for (auto& secret : exchange.client->proxies.secrets()) secrets.push_back(std::move(secret));
  const auto forms = masked_forms(secrets);
  std::string message = fmt::format("HTTP {} {} from {} {}", status, exchange.reason, req.method, url_text);
  if (!body.empty()) {
    // Masked before the cut, so that no part of an echo is left at it.
    constexpr std::size_t kShownBodyBytes = 1000;
    std::string shown = masked_head(body, forms, kShownBodyBytes);
    if (shown.size() > kShownBodyBytes) shown.resize(kShownBodyBytes);
    message += ": " + shown;
  }
  mask_forms(message, forms);
  throw HttpStatusError(status, exchange.reason, exchange.headers, std::move(body), message,
                        DebugInfo{{"method", boost::json::value(req.method)},
                                  {"url", boost::json::value(url_text)},
                                  {"status", status}});
}

Task<std::unique_ptr<Exchange>> ClientImpl::start(HttpRequest req, bool use_pool) {
  check_open();
  const Deadline deadline = Deadline::after(req.total_timeout.value_or(options.total_timeout));
  const RedirectMode mode = req.redirects.value_or(options.redirects);
  std::string url = req.url;
  for (int redirects = 0;;) {
    auto parsed = qorv_core::net::parse_uri(url);
    if (!parsed) throw ValueError(fmt::format("Invalid URL '{}'.", redact_url(url)));
    const std::string url_text = redacted(*parsed);
    Origin origin = origin_for(*parsed);
    std::string target(parsed->encoded_path());
    if (target.empty()) target = "/";
    if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

    auto exchange = co_await send_once(req, url_text, origin, target, use_pool, deadline);
    exchange->url = url;
    const int status = exchange->status;
    if (status == 407 && origin.proxy && !origin.tunnel) {
      exchange->close();
      // A proxy may echo the credentials it was given in its reason phrase: masked before the cut.
      std::string reason = masked_head(exchange->reason, masked_forms(origin.proxy->secrets), 200);
      reason.resize(std::min<std::size_t>(reason.size(), 200));
      throw ProxyError(status,
                       fmt::format("The proxy {} {} (407 {}) for {} {}.", origin.proxy->text,
                                   origin.proxy->authorization.empty() ? "asks for credentials"
                                                                       : "refused the credentials given for it",
                                   reason, req.method, url_text),
                       DebugInfo{{"proxy", boost::json::value(origin.proxy->text)},
                                 {"url", boost::json::value(url_text)},
                                 {"status", status}});
    }
    auto location = exchange->headers.get("Location");
    if (is_redirect(status) && location && mode != RedirectMode::none) {
      if (redirects >= options.max_redirects) {
        exchange->close();
        throw RedirectError(fmt::format("Exceeded the limit of {} redirects at {}.", options.max_redirects, url_text));
      }
      exchange->decoder.reset();  // the redirect's own body is dropped unread
      co_await exchange->read_all();
      url = follow_redirect(req, *parsed, origin, url_text, *location, status, mode);
      ++redirects;
      continue;
    }
    if (status >= 400 && req.throw_on_status) co_await throw_status_error(*exchange, req, url_text);
    if (exchange->undecodable) {
      exchange->close();
      throw *exchange->undecodable;
    }
    co_return exchange;
  }
}

HttpStream ClientImpl::make_stream(std::unique_ptr<Exchange> exchange) { return HttpStream(std::move(exchange)); }

Task<HttpResponse> ClientImpl::request(HttpRequest req, bool use_pool) {
  auto exchange = co_await start(std::move(req), use_pool);
  std::string body = co_await exchange->read_all();
  HttpResponse response;
  response.status = exchange->status;
  response.reason = exchange->reason;
  response.headers = exchange->headers;
  response.body = std::move(body);
  response.url = exchange->url;
  co_return response;
}

}  // namespace detail

boost::json::value HttpResponse::json() const {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) throw ProtocolError(fmt::format("The response body is not valid JSON: {}.", ec.message()));
  return value;
}

HttpStream::HttpStream() = default;
HttpStream::~HttpStream() { close(); }
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    close();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}
HttpStream::HttpStream(std::unique_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}

namespace {
detail::Exchange& require(const std::unique_ptr<detail::Exchange>& e) {
  if (!e) throw RuntimeError("The HTTP stream is empty.");
  return *e;
}
}  // namespace

int HttpStream::status() const { return require(exchange_).status; }
const std::string& HttpStream::reason() const { return require(exchange_).reason; }
const Headers& HttpStream::headers() const { return require(exchange_).headers; }
const std::string& HttpStream::url() const { return require(exchange_).url; }
Task<std::optional<std::string>> HttpStream::next_chunk() { return require(exchange_).next_chunk(); }
Task<std::string> HttpStream::read_all() { return require(exchange_).read_all(); }
bool HttpStream::finished() const noexcept { return !exchange_ || exchange_->body_done(); }
void HttpStream::close() {
  if (!exchange_) return;
  if (!exchange_->finished) exchange_->close();
  exchange_->decoder.reset();
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<detail::ClientImpl>(std::move(options))) {}

HttpClient::~HttpClient() { close(); }

Task<HttpResponse> HttpClient::request(HttpRequest request) { return impl_->request(std::move(request), true); }

Task<HttpStream> HttpClient::stream(HttpRequest request) {
  auto exchange = co_await impl_->start(std::move(request), true);
  exchange->deadline = {};  // the body is read at the caller's pace, each read within read_timeout
  co_return detail::ClientImpl::make_stream(std::move(exchange));
}

HttpResponse HttpClient::request_sync(HttpRequest request) {
  impl_->check_open();
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, impl_->request(std::move(request), false), boost::asio::use_future);
  context.run();
  return future.get();
}

Task<WebSocket> HttpClient::websocket(std::string url, Headers headers,
                                      std::optional<std::chrono::milliseconds> upgrade_timeout) {
  return impl_->websocket(std::move(url), std::move(headers), upgrade_timeout);
}

void HttpClient::close() {
  std::vector<std::pair<std::string, std::unique_ptr<detail::Connection>>> idle;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    idle.swap(impl_->idle);
  }
  for (auto& entry : idle) entry.second->close();
}

bool HttpClient::is_closed() const noexcept {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->options; }

std::vector<std::string> HttpClient::proxy_secrets() const { return impl_->proxies.secrets(); }

}  // namespace qorv_core::net
