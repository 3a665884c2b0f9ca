#include "support/test_proxy.hpp"

#include <cctype>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

namespace qorv_test {

// Keeps letters, digits and "-_.~", and writes other bytes as uppercase hex: "a/b" gives "a%2Fb".
// Iterating as unsigned char keeps both table indexes within 0 to 15.
std::string percent_encoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}


namespace test_proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string basic(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 turns each started group of three bytes into four characters, so four bytes need 4 *
  // ((4 + 2) / 3) = 8. EVP_EncodeBlock also writes a terminating NUL, which lands on the string's
  // own terminator and is not counted in n.
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// Header names compare without regard to case, and the colon must follow directly, so "Connection"
// does not match a longer name that merely begins with it.
bool iequal_prefix(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// "host:port" (IPv6 in brackets) to a loopback endpoint; none for anything else.
std::optional<tcp::endpoint> loopback_endpoint(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port = "80";
  // The last colon separates a port only when no bracket follows it: "[::1]:8080" splits into
  // "[::1]" and "8080", while "[::1]" stays whole and keeps port 80.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) address = asio::ip::make_address("127.0.0.1");  // every name stands for this host
  if (!address.is_loopback()) return std::nullopt;
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return tcp::endpoint(address, static_cast<unsigned short>(number));
}

// Copies one direction until end of stream or an error. Each write finishes before the next read,
// so the buffer can be reused. At the end only the sending side of the destination is shut down,
// which passes the end of stream on while the opposite direction can still deliver data.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

std::string unbase64(std::string_view text) {
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts padding as zero bytes. "dTpwdw==" decodes to six bytes, and each "="
  // removes one, leaving the four of "u:pw".
  while (!out.empty() && out.back() == '\0' && text.ends_with('=')) {
    out.pop_back();
    text.remove_suffix(1);
  }
  return out;
}

// Slashes are escaped too, which JSON permits but does not require: "a/b" becomes "a\/b".
std::string json_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// What an echoing proxy shows of the credentials it received (empty without any).
std::string echo_of(const std::optional<std::string>& authorization) {
  if (!authorization) return {};
  const std::string pair = authorization->starts_with("Basic ") ? unbase64(authorization->substr(6)) : "";
  // Splits at the first colon, so a password may itself contain colons; without a colon the
  // password is empty.
  const std::string password = pair.substr(pair.find(':') == std::string::npos ? pair.size() : pair.find(':') + 1);
  return *authorization + " [" + pair + "] pw=" + percent_encoded(password) + " json=\"" + json_escaped(pair) + "\"";
}

}  // namespace
}  // namespace test_proxy

// State shared by the public object and the proxy thread. The coroutines run on the single thread
// that drives io, so the mutex is there for test threads reading seen.
struct TestProxy::Impl {
  Options options;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<Seen> seen;

  // The returned index stays valid because entries are only appended, whereas a reference could
  // dangle when the vector grows.
  std::size_t record(Seen s) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(s));
    return seen.size() - 1;
  }
  void set_status(std::size_t i, int status) {
    std::lock_guard lock(mutex);
    seen[i].status = status;
  }

  // Records the status before sending, so a client that has the reply also finds its status in
  // requests(). With credential echoing on, replies of 400 and above repeat the received
  // credentials in both the reason phrase and an HTML body; extra must consist of complete header
  // lines, each ending in CRLF.
  boost::asio::awaitable<void> answer(boost::asio::ip::tcp::socket& client, std::size_t i, int status, std::string_view reason,
                               std::string_view extra = {}) {
    set_status(i, status);
    std::string phrase(reason);
    std::string body;
    if (options.echo_credentials && status >= 400) {
      std::optional<std::string> received;
      {
        // The header is copied inside its own scope, so the lock is released before the coroutine
        // suspends on the write.
        std::lock_guard lock(mutex);
        received = seen[i].proxy_authorization;
      }
      const std::string echo = test_proxy::echo_of(received);
      if (!echo.empty()) {
        phrase += " for " + echo;
        body = "<html><body><h1>Access denied</h1><p>Credentials: " + echo + "</p></body></html>";
      }
    }
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n" + std::string(extra) +
                           (body.empty() ? "" : "Content-Type: text/html\r\n") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    co_await boost::asio::async_write(client, boost::asio::buffer(response), boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Handles one client connection from request head to close, owning the socket for as long as the
  // coroutine lives.
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket client) {
    namespace tp = test_proxy;
    using namespace boost::asio::experimental::awaitable_operators;
    std::string data;
    std::array<char, 4096> buffer;
    std::size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await client.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
      // A client that closes early or exceeds 64 KiB without finishing its head is dropped without
      // being recorded.
      if (ec || data.size() > 64 * 1024) co_return;
      data.append(buffer.data(), n);
    }
    std::string head = data.substr(0, end + 4);
    // Bytes read past the head belong to the body or tunnel and must be sent upstream explicitly,
    // since the relay only sees later reads.
    std::string rest = data.substr(end + 4);
    Seen s;
    s.head = head;
    const std::string request_line = head.substr(0, head.find("\r\n"));
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) co_return;
    s.method = request_line.substr(0, sp1);
    s.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string forwarded_headers;
    // The blank line begins at end + 2, so the loop stops after the last header and does not run
    // at all when there are none.
    for (std::size_t at = head.find("\r\n") + 2; at < end + 2;) {
      const auto eol = head.find("\r\n", at);
      const std::string line = head.substr(at, eol - at);
      at = eol + 2;
      if (tp::iequal_prefix(line, "Proxy-Authorization")) {
        auto value = line.substr(line.find(':') + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        s.proxy_authorization = value;
        // Proxy credentials are kept for the record but left out of what goes upstream.
        continue;
      }
      if (tp::iequal_prefix(line, "Proxy-Connection") || tp::iequal_prefix(line, "Connection")) continue;
      forwarded_headers += line + "\r\n";
    }
    // Recorded before any decision, so refused requests show up in requests() too.
    const std::size_t i = record(s);
    // A missing header is an empty optional and compares unequal, so it gets 407 just like wrong
    // credentials.
    if (options.user && s.proxy_authorization != tp::basic(*options.user, options.password)) {
      co_await answer(client, i, 407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"test\"\r\n");
      co_return;
    }
    std::string authority;
    std::string upstream_head;
    if (s.method == "CONNECT") {
      if (options.refuse_tunnels) {
        co_await answer(client, i, 403, "Forbidden");
        co_return;
      }
      authority = s.target;
    } else {
      if (options.refuse_requests) {
        co_await answer(client, i, 403, "Forbidden");
        co_return;
      }
      // "http://host[:port]/path": forwarded in origin form, one request per connection.
      if (!s.target.starts_with("http://")) {
        co_await answer(client, i, 400, "Bad Request");
        co_return;
      }
      const auto path_at = s.target.find('/', 7);
      authority = s.target.substr(7, path_at == std::string::npos ? std::string::npos : path_at - 7);
      const std::string path = path_at == std::string::npos ? "/" : s.target.substr(path_at);
      // The substring from sp2 still has its leading space, so it supplies both the separator and
      // the HTTP version. The added "Connection: close" replaces the client's own connection
      // headers.
      upstream_head = s.method + " " + path + request_line.substr(sp2) + "\r\n" + forwarded_headers +
                      "Connection: close\r\n\r\n" + rest;
    }
    auto endpoint = tp::loopback_endpoint(authority);
    if (!endpoint) {
      co_await answer(client, i, 502, "Bad Gateway");
      co_return;
    }
    boost::asio::ip::tcp::socket upstream(io);
    auto [cec] = co_await upstream.async_connect(*endpoint, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (cec) {
      co_await answer(client, i, 502, "Bad Gateway");
      co_return;
    }
    if (s.method == "CONNECT") {
      // Set before the reply is written, so the status is already visible once the client sees the
      // tunnel open.
      set_status(i, 200);
      const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n" ;
      co_await boost::asio::async_write(client, boost::asio::buffer(established), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!rest.empty())
        co_await boost::asio::async_write(upstream, boost::asio::buffer(rest), boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
      co_await boost::asio::async_write(upstream, boost::asio::buffer(upstream_head), boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Waits for both directions to end; the sockets live in this coroutine's frame, which must
    // outlast both relays.
    co_await (tp::pump(client, upstream) && tp::pump(upstream, client));
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      // Detached, so a long-lived tunnel does not hold up accepting further connections.
      boost::asio::co_spawn(io, session(std::move(socket)), boost::asio::detached);
    }
  }
};

TestProxy::TestProxy() : TestProxy(Options{}) {}

TestProxy::TestProxy(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  boost::asio::co_spawn(impl_->io, impl_->accept_loop(), boost::asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping the context makes run() return even with connections open, and joining keeps the thread
// from using Impl through its raw pointer after release.
TestProxy::~TestProxy() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TestProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string TestProxy::url(const std::string& user, const std::string& password) const {
  return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port());
}

// Returns a copy made under the lock, so the caller can inspect it while the proxy keeps
// recording.
std::vector<TestProxy::Seen> TestProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace qorv_test
