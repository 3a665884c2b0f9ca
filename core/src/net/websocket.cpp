#include <deque>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/http.hpp"
#include "timed.hpp"
#include "url_text.hpp"

namespace qorv_core::net {
namespace detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

struct WebSocketImpl {
  using Plain = websocket::stream<tcp::socket>;
  using Secure = websocket::stream<ssl::stream<tcp::socket>>;

  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Secure>> ws;
  std::string url_text;
  std::size_t pongs = 0;
  std::size_t max_message_bytes = WebSocket::DEFAULT_MAX_MESSAGE_BYTES;
  std::optional<milliseconds> idle_read_limit;
  std::optional<int> close_code;
  std::string close_reason;
  bool closed = false;

  // Keep-alive: when the next ping is due, and while one is unanswered, when its pong is overdue.
  // The pong clears the deadline and wakes the watch through the timer.
  std::optional<WebSocket::KeepAlive> keepalive;
  std::optional<asio::steady_timer::time_point> next_ping;
  std::optional<asio::steady_timer::time_point> pong_deadline;
  std::optional<asio::steady_timer> keepalive_timer;

  void on_pong() {
    ++pongs;
    pong_deadline.reset();
    if (keepalive_timer) keepalive_timer->cancel();
  }

  // Data messages go out one at a time, in the order their sends began: a send issued while
  // another is in flight waits for its turn. Used from the socket's executor only.
  struct WriteTurn {
    std::optional<asio::steady_timer> timer;
    bool granted = false;
  };
  bool writing = false;
  std::deque<std::shared_ptr<WriteTurn>> write_queue;

  Task<void> acquire_write() {
    if (!writing) {
      writing = true;
      co_return;
    }
    auto turn = std::make_shared<WriteTurn>();
    turn->timer.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    write_queue.push_back(turn);
    // A waiter that leaves early (cancelled, or its frame destroyed) gives back a turn it was
    // handed or leaves the queue.
    struct Leave {
      WebSocketImpl& self;
      const std::shared_ptr<WriteTurn>& turn;
      bool resumed = false;
      ~Leave() {
        if (resumed && turn->granted) return;
        if (turn->granted) {
          self.release_write();
        } else {
          std::erase(self.write_queue, turn);
        }
      }
    } leave{*this, turn};
    co_await turn->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    leave.resumed = true;
    if (!turn->granted) throw boost::system::system_error(asio::error::operation_aborted);
  }

  void release_write() {
    if (write_queue.empty()) {
      writing = false;
      return;
    }
    auto next = std::move(write_queue.front());
    write_queue.pop_front();
    next->granted = true;
    next->timer->cancel();
  }

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
  }

  [[noreturn]] void fail(const boost::system::error_code& ec, std::string_view action) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated)
      throw StreamCutError(fmt::format("The WebSocket connection to {} closed without a close frame.", url_text));
    if (ec == websocket::error::closed) throw RuntimeError("The WebSocket connection is closed.");
    throw ProtocolError(fmt::format("WebSocket {} with {} failed: {}.", action, url_text, ec.message()));
  }

  template <class WS>
  Task<void> handshake(WS& stream, std::string host, std::string target, Headers headers, milliseconds timeout) {
    stream.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    stream.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) on_pong();
    });
    websocket::response_type response;
    auto done = co_await timed(stream.async_handshake(response, host, target, asio::deferred), timeout);
    if (!done)
      throw TransportTimeoutError(
          fmt::format("Timed out after {} ms opening the WebSocket {}.", timeout.count(), url_text));
    const boost::system::error_code ec = std::get<0>(*done);
    // A connection that breaks before an upgrade response arrived is a connection failure, not
    // an answer (the response is then still empty).
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
        ec == ssl::error::stream_truncated)
      throw ConnectionError(fmt::format("The connection to {} broke before the WebSocket upgrade was answered: {}.",
                                        url_text, ec.message()));
    if (ec && response.result_int() >= 300) {
      Headers h;
      for (const auto& field : response) h.add(std::string(field.name_string()), std::string(field.value()));
      int status = static_cast<int>(response.result_int());
      throw HttpStatusError(status, std::string(response.reason()), std::move(h), response.body(),
                            fmt::format("HTTP {} {} from WebSocket upgrade {}", status,
                                        std::string(response.reason()), url_text));
    }
    if (ec) fail(ec, "handshake");
  }
};

WebSocket ClientImpl::make_websocket(std::unique_ptr<WebSocketImpl> impl) { return WebSocket(std::move(impl)); }

Task<WebSocket> ClientImpl::websocket(std::string url, Headers headers) {
  check_open();
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw ValueError(fmt::format("Invalid URL '{}'.", redact_url(url)));
  const std::string url_text = redacted(*parsed);
  Origin origin = origin_for(*parsed, true);
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  for (const auto& [name, value] : headers)
    if (value.find_first_of("\r\n") != std::string::npos)
      throw ValueError(fmt::format("Invalid value for HTTP header '{}'.", name));

  auto ex = co_await asio::this_coro::executor;
  Connection conn(ex, origin.tls ? &tls_context() : nullptr);
  co_await conn.connect(origin, options, options.connect_timeout, url_text);
  auto impl = std::make_unique<WebSocketImpl>();
  impl->url_text = url_text;
  if (origin.tls)
    impl->ws = std::make_unique<WebSocketImpl::Secure>(conn.take_tls());
  else
    impl->ws = std::make_unique<WebSocketImpl::Plain>(conn.take_socket());
  if (origin.tls) {
    co_await impl->handshake(*std::get<1>(impl->ws), origin.host_header(), target, std::move(headers),
                             options.read_timeout);
  } else {
    co_await impl->handshake(*std::get<0>(impl->ws), origin.host_header(), target, std::move(headers),
                             options.read_timeout);
  }
  co_return make_websocket(std::move(impl));
}

}  // namespace detail

namespace {

template <class WS>
Task<void> ws_write(detail::WebSocketImpl& impl, WS& stream, std::string data, bool binary) {
  co_await impl.acquire_write();
  struct Release {
    detail::WebSocketImpl& impl;
    ~Release() { impl.release_write(); }
  } release{impl};
  stream.binary(binary);
  auto [ec, n] = co_await stream.async_write(boost::asio::buffer(data), boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  if (ec) impl.fail(ec, "send");
}

enum class WatchEnd { pong_overdue, idle };

// Runs beside a read while keep-alive is on: pings when one is due, and ends when a pong is
// overdue or the idle read limit has passed (the read is then cancelled). A cancellation ends it.
template <class WS>
Task<WatchEnd> ws_keepalive_watch(detail::WebSocketImpl& impl, WS& stream) {
  namespace asio = boost::asio;
  using clock = asio::steady_timer::clock_type;
  const WebSocket::KeepAlive keepalive = *impl.keepalive;
  if (!impl.keepalive_timer) impl.keepalive_timer.emplace(co_await asio::this_coro::executor);
  auto now = clock::now();
  const std::optional<clock::time_point> idle_deadline =
      impl.idle_read_limit ? std::optional(now + *impl.idle_read_limit) : std::nullopt;
  if (!impl.next_ping) impl.next_ping = now + keepalive.interval;
  // A deadline that passed while no read was waiting leaves this read a moment to take a pong
  // that is already on its way.
  constexpr std::chrono::milliseconds kGrace{100};
  if (impl.pong_deadline && *impl.pong_deadline < now + kGrace) impl.pong_deadline = now + kGrace;
  for (;;) {
    now = clock::now();
    if (idle_deadline && now >= *idle_deadline) co_return WatchEnd::idle;
    if (impl.pong_deadline && now >= *impl.pong_deadline) co_return WatchEnd::pong_overdue;
    if (!impl.pong_deadline && now >= *impl.next_ping) {
      impl.pong_deadline = now + keepalive.timeout;
      impl.next_ping = now + keepalive.interval;
      // Not cancellable: an interrupted ping would leave the stream unusable. A failed one is the
      // read's to report.
      auto [ec] = co_await stream.async_ping(
          {}, asio::as_tuple(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable)));
      (void)ec;
    } else {
      clock::time_point wake = impl.pong_deadline ? *impl.pong_deadline : *impl.next_ping;
      if (idle_deadline && *idle_deadline < wake) wake = *idle_deadline;
      impl.keepalive_timer->expires_at(wake);
      // A pong cancels the wait as well.
      co_await impl.keepalive_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Only the outside cancellation ends the watch, also one that came during a ping.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

template <class WS>
Task<std::optional<WebSocketMessage>> ws_read(detail::WebSocketImpl& impl, WS& stream) {
  boost::beast::flat_buffer buffer;
  stream.read_message_max(impl.max_message_bytes);
  boost::system::error_code ec;
  if (impl.keepalive) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto all = co_await asio::experimental::make_parallel_group(
                   stream.async_read(buffer, asio::deferred),
                   asio::co_spawn(executor, ws_keepalive_watch(impl, stream), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    const auto& [order, read_ec, size, watch_error, end] = all;
    (void)size;
    if (order[0] == 1 && !watch_error) {
      // The cancelled read leaves the stream unusable: the connection counts as closed.
      impl.closed = true;
      if (end == WatchEnd::idle)
        throw TransportTimeoutError(fmt::format("No WebSocket message from {} for {} ms.", impl.url_text,
                                                impl.idle_read_limit->count()));
      throw TransportTimeoutError(fmt::format("No pong from {} within {} ms of a ping.", impl.url_text,
                                              impl.keepalive->timeout.count()));
    }
    ec = read_ec;
  } else if (impl.idle_read_limit) {
    auto done = co_await detail::timed(stream.async_read(buffer, boost::asio::deferred), *impl.idle_read_limit);
    if (!done) {
      // The cancelled read leaves the stream unusable: the connection counts as closed.
      impl.closed = true;
      throw TransportTimeoutError(fmt::format("No WebSocket message from {} for {} ms.", impl.url_text,
                                              impl.idle_read_limit->count()));
    }
    ec = std::get<0>(*done);
  } else {
    std::tie(ec, std::ignore) = co_await stream.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (ec == boost::beast::websocket::error::message_too_big)
    throw ProtocolError(fmt::format("A WebSocket message from {} is longer than {} bytes.", impl.url_text,
                                    impl.max_message_bytes));
  if (ec == boost::beast::websocket::error::closed) {
    impl.closed = true;
    impl.close_code = static_cast<int>(stream.reason().code);
    impl.close_reason.assign(stream.reason().reason.data(), stream.reason().reason.size());
    co_return std::nullopt;
  }
  if (ec) impl.fail(ec, "receive");
  co_return WebSocketMessage{stream.got_binary(), boost::beast::buffers_to_string(buffer.data())};
}

detail::WebSocketImpl& require(const std::unique_ptr<detail::WebSocketImpl>& impl) {
  if (!impl) throw RuntimeError("The WebSocket is not connected.");
  return *impl;
}

}  // namespace

WebSocket::WebSocket() = default;
WebSocket::~WebSocket() = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::WebSocket(std::unique_ptr<detail::WebSocketImpl> impl) : impl_(std::move(impl)) {}

Task<void> WebSocket::send_text(std::string text) {
  auto& impl = require(impl_);
  if (impl.ws.index() == 0) co_await ws_write(impl, *std::get<0>(impl.ws), std::move(text), false);
  else co_await ws_write(impl, *std::get<1>(impl.ws), std::move(text), false);
}

Task<void> WebSocket::send_binary(std::string data) {
  auto& impl = require(impl_);
  if (impl.ws.index() == 0) co_await ws_write(impl, *std::get<0>(impl.ws), std::move(data), true);
  else co_await ws_write(impl, *std::get<1>(impl.ws), std::move(data), true);
}

Task<void> WebSocket::ping(std::string payload) {
  auto& impl = require(impl_);
  if (payload.size() > 125) throw ValueError("A WebSocket ping payload is at most 125 bytes.");
  boost::beast::websocket::ping_data data(payload.data(), payload.size());
  boost::system::error_code ec;
  if (impl.ws.index() == 0)
    std::tie(ec) = co_await std::get<0>(impl.ws)->async_ping(data, boost::asio::as_tuple(boost::asio::use_awaitable));
  else
    std::tie(ec) = co_await std::get<1>(impl.ws)->async_ping(data, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) impl.fail(ec, "ping");
}

Task<std::optional<WebSocketMessage>> WebSocket::receive() {
  auto& impl = require(impl_);
  if (impl.closed) co_return std::nullopt;
  if (impl.ws.index() == 0) co_return co_await ws_read(impl, *std::get<0>(impl.ws));
  co_return co_await ws_read(impl, *std::get<1>(impl.ws));
}

Task<void> WebSocket::close(int code, std::string reason) {
  auto& impl = require(impl_);
  if (impl.closed) co_return;
  impl.closed = true;
  boost::beast::websocket::close_reason why(static_cast<boost::beast::websocket::close_code>(code),
                                               boost::beast::string_view(reason));
  boost::system::error_code ec;
  if (impl.ws.index() == 0)
    std::tie(ec) = co_await std::get<0>(impl.ws)->async_close(why, boost::asio::as_tuple(boost::asio::use_awaitable));
  else
    std::tie(ec) = co_await std::get<1>(impl.ws)->async_close(why, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec && ec != boost::asio::error::eof && ec != boost::asio::ssl::error::stream_truncated) impl.fail(ec, "close");
}

void WebSocket::set_max_message_bytes(std::size_t bytes) {
  if (bytes == 0) throw ValueError("The WebSocket message cap must be positive.");
  require(impl_).max_message_bytes = bytes;
}

std::size_t WebSocket::max_message_bytes() const noexcept {
  return impl_ ? impl_->max_message_bytes : DEFAULT_MAX_MESSAGE_BYTES;
}

void WebSocket::set_idle_read_limit(std::optional<std::chrono::milliseconds> limit) {
  if (limit && limit->count() <= 0) throw ValueError("The WebSocket idle read limit must be positive.");
  require(impl_).idle_read_limit = limit;
}

void WebSocket::set_keepalive(std::optional<KeepAlive> keepalive) {
  if (keepalive && (keepalive->interval.count() <= 0 || keepalive->timeout.count() <= 0))
    throw ValueError("The WebSocket ping interval and pong timeout must be positive.");
  auto& impl = require(impl_);
  impl.keepalive = keepalive;
  impl.next_ping.reset();
  impl.pong_deadline.reset();
}

std::size_t WebSocket::pongs_received() const noexcept { return impl_ ? impl_->pongs : 0; }
std::optional<int> WebSocket::close_code() const noexcept { return impl_ ? impl_->close_code : std::nullopt; }
std::string WebSocket::close_reason() const { return impl_ ? impl_->close_reason : std::string(); }

}  // namespace qorv_core::net
