// Fake clients for the client management tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/task.hpp"
#include "qorv_zavodizod/client_management.hpp"

namespace qorv_test {

inline qorv_core::Task<void> sleep_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Counts closes; a close may wait and may fail (the failure is thrown while `fail` is set).
class FakeClient : public qorv_zavodizod::client_management::ManagedClient {
 public:
  explicit FakeClient(std::string name = "client") : name(std::move(name)) {}

  qorv_core::Task<void> close() override {
    ++closes;
    if (delay_ms > 0) co_await sleep_ms(delay_ms);
    if (fail) throw std::runtime_error(name + " refused to close");
    closed = true;
  }
  bool is_closed() const override { return closed; }

  std::string name;
  int closes = 0;
  bool closed = false;
  bool fail = false;
  int delay_ms = 0;
};

}  // namespace qorv_test
