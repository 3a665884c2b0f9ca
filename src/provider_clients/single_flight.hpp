// One run of an operation shared by every caller that arrives while it runs, on any thread and any
// executor: token and credential refreshes call their endpoint once however many requests wait.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/task.hpp"

namespace qorv_zavodizod::provider_clients {

template <class T>
class SingleFlight {
 public:
  // The result of `start()`, run now unless a run is in flight, whose result (or error) is then
  // this caller's too. Waiters resume on their own executors.
  qorv_core::Task<T> run(std::function<qorv_core::Task<T>()> start) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(mutex_);
      if (!current_) {
        current_ = std::make_shared<Flight>();
        leader = true;
      }
      flight = current_;
    }
    if (leader) {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(co_await start());
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        current_.reset();
      }
      std::vector<std::function<void()>> wake;
      {
        std::lock_guard lock(flight->mutex);
        flight->done = true;
        flight->value = value;
        flight->error = error;
        wake.swap(flight->wake);
      }
      for (auto& w : wake) w();
      if (error) std::rethrow_exception(error);
      co_return std::move(*value);
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [flight](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [shared] {
            auto ex = boost::asio::get_associated_executor(*shared);
            boost::asio::post(ex, std::move(*shared));
          };
          std::unique_lock lock(flight->mutex);
          if (!flight->done) {
            flight->wake.push_back(std::move(resume));
            return;
          }
          lock.unlock();
          resume();
        },
        boost::asio::use_awaitable);
    std::lock_guard lock(flight->mutex);
    if (flight->error) std::rethrow_exception(flight->error);
    co_return *flight->value;
  }

 private:
  struct Flight {
    std::mutex mutex;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> wake;
  };

  std::mutex mutex_;
  std::shared_ptr<Flight> current_;
};

}  // namespace qorv_zavodizod::provider_clients
