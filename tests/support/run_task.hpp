// Runs a coroutine to completion on a private io_context (for tests).
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qorv_test {

// `make` is called with the callable kept alive until the coroutine ends, so lambda
// captures stay valid: run_task([&]() -> qorv_core::Task<int> { ... });
template <class F>
auto run_task(F make) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace qorv_test
