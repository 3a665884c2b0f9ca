#include <chrono>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "em_invoker/embedding_http.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace eh = qorv_zavodizod::em_invoker::embedding_http;
using qorv_core::Task;
using Vector = qorv_zavodizod::schema::Vector;

Task<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(GatherBounded, RunsAtMostTheLimitAndKeepsOrder) {
  std::size_t running = 0, peak = 0;
  const auto vectors = qorv_test::run_task([&] {
    return eh::gather_bounded(
        20,
        [&](std::size_t i) -> Task<Vector> {
          peak = std::max(peak, ++running);
          co_await pause(std::chrono::milliseconds(20 - i));
          --running;
          co_return Vector{static_cast<double>(i)};
        },
        3);
  });
  ASSERT_EQ(vectors.size(), 20u);
  for (std::size_t i = 0; i < vectors.size(); ++i) EXPECT_EQ(vectors[i], Vector{static_cast<double>(i)});
  EXPECT_EQ(peak, 3u);
}

TEST(GatherBounded, FirstFailureCancelsAndAwaitsTheOthers) {
  std::size_t finished = 0;
  EXPECT_THROW(qorv_test::run_task([&] {
                 return eh::gather_bounded(
                     6,
                     [&](std::size_t i) -> Task<Vector> {
                       struct Count {
                         std::size_t& n;
                         ~Count() { ++n; }
                       } count{finished};
                       if (i == 1) throw std::runtime_error("item 1 failed");
                       // Would outlast the test unless cancelled.
                       co_await pause(std::chrono::hours(1));
                       co_return Vector{};
                     },
                     4);
               }),
               std::runtime_error);
  // Every job that started has ended by the time the failure is raised.
  EXPECT_GE(finished, 4u);
}

}  // namespace

}  // namespace QORV_UNITY_ID
