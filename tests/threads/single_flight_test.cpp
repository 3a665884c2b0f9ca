// The fetch shared by every caller that arrives while it runs: a caller whose event loop is
// destroyed goes with it, and a run whose callers have all left holds no later call.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "provider_clients/single_flight.hpp"
#include "qorv_core/exceptions.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qorv_zavodizod::provider_clients::SingleFlight;

qorv_core::Task<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs of one flight: run n (from 1) answers n after delays[n - 1].
struct Runs {
  std::vector<std::chrono::milliseconds> delays;
  int started = 0;
  std::function<qorv_core::Task<int>()> start() {
    return [this]() -> qorv_core::Task<int> {
      const int n = ++started;
      co_await pause(delays.at(static_cast<std::size_t>(n - 1)));
      co_return n;
    };
  }
};

// A caller that waits at most `limit` (its cancellation when the timer wins), as a call's
// per-attempt time-out does; the value it got, or none.
qorv_core::Task<std::optional<int>> call_within(SingleFlight<int>& flight, Runs& runs,
                                                 std::shared_ptr<const void> owner,
                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (flight.run(runs.start(), std::move(owner)) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(first);
}

// A waiter whose io_context is destroyed before the fetch ends goes with it (its coroutine frame
// is freed with the context) and the fetch's end passes it by: the other callers get the value.
TEST(SingleFlight, AWaiterOfADestroyedContextIsPassedBy) {
  SingleFlight<int> flight;
  Runs runs{{50ms}};
  auto owner = std::make_shared<int>();
  asio::io_context home;
  std::optional<int> leader;
  asio::co_spawn(
      home, [&]() -> qorv_core::Task<void> { leader = co_await flight.run(runs.start(), owner); }, asio::detached);
  home.poll();
  home.restart();

  auto frame = std::make_shared<int>();
  bool gone_got = false;
  {
    auto gone = std::make_unique<asio::io_context>();
    asio::co_spawn(
        *gone,
        [](SingleFlight<int>& f, Runs& r, std::shared_ptr<int> owner, std::shared_ptr<int>,
           bool& got) -> qorv_core::Task<void> {
          co_await f.run(r.start(), std::move(owner));
          got = true;
        }(flight, runs, owner, frame, gone_got),
        asio::detached);
    gone->poll();
    EXPECT_EQ(frame.use_count(), 2);
    gone.reset();
  }
  EXPECT_EQ(frame.use_count(), 1);

  std::optional<int> other;
  asio::io_context elsewhere;
  asio::co_spawn(
      elsewhere, [&]() -> qorv_core::Task<void> { other = co_await flight.run(runs.start(), owner); }, asio::detached);
  elsewhere.poll();
  elsewhere.restart();
  home.run();
  // The waiter's work keeps its loop running until the fetch's end reaches it.
  elsewhere.run();
  EXPECT_EQ(leader, 1);
  EXPECT_EQ(other, 1);
  EXPECT_FALSE(gone_got);
  EXPECT_EQ(runs.started, 1);
}

// Every caller of a hung run timed out and left: the next caller starts a run of its own, which
// answers it; callers arriving while a run has callers share it. A run passed by that succeeds
// first (a late endpoint, not a hung one) still answers the callers of the newer run.
TEST(SingleFlight, ARunWhoseCallersAllLeftHoldsNoLaterCall) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> delays;
    int answer;
  };
  for (const Case& c : {Case{"hung, then recovered", {24h, 100ms}, 2}, Case{"late", {400ms, 24h}, 1}}) {
    SCOPED_TRACE(c.name);
    SingleFlight<int> flight;
    Runs runs{c.delays};
    auto owner = std::make_shared<int>();
    asio::io_context io;
    std::optional<int> first, second, joined;
    bool first_done = false;
    asio::co_spawn(
        io,
        [&]() -> qorv_core::Task<void> {
          first = co_await call_within(flight, runs, owner, 50ms);
          first_done = true;
          // The endpoint is asked again; a caller arriving meanwhile joins that run.
          co_await ([&]() -> qorv_core::Task<void> {
            using namespace asio::experimental::awaitable_operators;
            auto joining = [&]() -> qorv_core::Task<void> {
              co_await pause(20ms);
              joined = co_await call_within(flight, runs, owner, 10s);
            };
            auto leading = [&]() -> qorv_core::Task<void> {
              second = co_await call_within(flight, runs, owner, 10s);
            };
            co_await (leading() && joining());
          })();
          // Stops the hung run with the loop.
          io.stop();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(first_done);
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, c.answer);
    EXPECT_EQ(joined, c.answer);
    EXPECT_EQ(runs.started, 2);
  }
}

}  // namespace
