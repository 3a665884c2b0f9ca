/*
 * Drives one coroutine to its end on the calling thread. The context must run before the future is
 * read: nothing else drives it, so waiting first would block forever.
 */
#include "support/run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qorv_test::detail {

void run_void_task(const std::function<qorv_core::Task<void>()>& make) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  future.get();
}

}  // namespace qorv_test::detail
