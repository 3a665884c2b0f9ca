// The deadline race under the connection's reads and writes.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "../../core/src/net/timed.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace asio = boost::asio;
using qorv_core::Task;
using qorv_core::net::detail::timed;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  bool timed_out = false;
  boost::system::error_code op_ec;  // the operation's own result when it did not time out
  std::chrono::steady_clock::duration elapsed{};
};

// Runs make() on a fresh context; with `cancel_after`, a terminal cancellation reaches it from outside.
template <class F>
Outcome run(F make, std::optional<std::chrono::milliseconds> cancel_after = std::nullopt) {
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome out;
  bool done = false;
  std::exception_ptr error;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, make(out), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                   out.elapsed = std::chrono::steady_clock::now() - start;
                 }));
  asio::steady_timer canceller(io, cancel_after.value_or(0ms));
  if (cancel_after)
    canceller.async_wait([&](boost::system::error_code ec) {
      if (!ec && !done) signal.emit(asio::cancellation_type::terminal);
    });
  io.run();
  EXPECT_TRUE(done);
  if (error) std::rethrow_exception(error);
  return out;
}

// An operation that completes after `after` (or with operation_aborted when cancelled).
Task<void> race(Outcome& out, std::chrono::milliseconds after, std::chrono::milliseconds deadline) {
  asio::steady_timer op(co_await asio::this_coro::executor, after);
  auto r = co_await timed(op.async_wait(asio::deferred), deadline);
  out.timed_out = !r;
  if (r) out.op_ec = std::get<0>(*r);
}

}  // namespace

TEST(Timed, ReportsTheOperationTheDeadlineOrAnOutsideCancellation) {
  struct Case {
    const char* name;
    std::chrono::milliseconds op, deadline;
    std::optional<std::chrono::milliseconds> cancel_after;
    bool timed_out;
    boost::system::error_code op_ec;
  };
  const Case cases[] = {
      {"operation first", 10ms, 5s, std::nullopt, false, {}},
      {"deadline first", 5s, 30ms, std::nullopt, true, {}},
      {"outside cancellation", 5s, 5s, 30ms, false, asio::error::operation_aborted},
      // The deadline would follow soon; the cancellation still is not a time-out.
      {"cancelled just before the deadline", 5s, 80ms, 30ms, false, asio::error::operation_aborted},
  };
  for (const auto& c : cases) {
    Outcome out = run([&](Outcome& o) { return race(o, c.op, c.deadline); }, c.cancel_after);
    EXPECT_EQ(out.timed_out, c.timed_out) << c.name;
    EXPECT_EQ(out.op_ec, c.op_ec) << c.name;
    EXPECT_LT(out.elapsed, 2s) << c.name << ": the losing side was not cancelled";
  }
}

TEST(Timed, OneTimerBoundsOperationsInARow) {
  Outcome second;
  run([&](Outcome& first) -> Task<void> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, 150ms);
    for (Outcome* out : {&first, &second}) {
      asio::steady_timer op(co_await asio::this_coro::executor, 100ms);
      auto r = co_await timed(deadline, op.async_wait(asio::deferred));
      out->timed_out = !r;
    }
    EXPECT_FALSE(first.timed_out);
  });
  EXPECT_TRUE(second.timed_out);
}

}  // namespace QORV_UNITY_ID
