#include "failing_listener.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qorv_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string refused_url(std::string_view path) {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short port = probe.local_endpoint().port();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

struct FailingListener::Impl {
  Mode mode;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::atomic<std::size_t> accepted{0};
  std::thread thread;

  explicit Impl(Mode m) : mode(m) {}

  asio::awaitable<void> serve(tcp::socket socket) {
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (mode == Mode::reset) {
        // Lingering with a zero time makes the close send RST instead of FIN.
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FailingListener::FailingListener(Mode mode) : impl_(std::make_unique<Impl>(mode)) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FailingListener::~FailingListener() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short FailingListener::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FailingListener::url(std::string_view path) const { return "http://" + host_port() + std::string(path); }

std::string FailingListener::host_port() const { return "127.0.0.1:" + std::to_string(port()); }

std::size_t FailingListener::connections() const { return impl_->accepted.load(); }

}  // namespace qorv_test
