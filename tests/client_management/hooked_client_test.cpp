/*
 * Checks how HookedClient wraps a raw client: the close operation it picks by default, the running
 * of a custom hook, the reading of the raw client's closed state, and the forwarding of scope
 * entry and exit. The small raw types each offer a different set of members and record what was
 * called on them, so a test can tell which path the wrapper took.
 */
#include <thread>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_test::run_task;
using namespace qorv_zavodizod::client_management;
using qorv_core::Task;

struct Log {
  std::vector<std::string> calls;
};

// Offers both forms; only `aclose` is expected in the log, so the coroutine form must win and
// `close` must not run as well.
struct BothCloses {
  Log* log;
  Task<void> aclose() {
    log->calls.push_back("aclose");
    co_return;
  }
  void close() { log->calls.push_back("close"); }
};
struct AsyncClose {
  Log* log;
  Task<void> close() {
    log->calls.push_back("async close");
    co_return;
  }
};
// Records the closing thread, because a blocking close must not hold up the thread that runs the
// coroutines.
struct BlockingClose {
  Log* log;
  std::thread::id closed_on;
  void close() {
    closed_on = std::this_thread::get_id();
    log->calls.push_back("sync close");
  }
};
struct NoClose {
  int close = 0;  // not callable
};

TEST(HookedClient, DefaultHookFollowsTheRawClientsCloseOperation) {
  Log log;
  run_task([&]() -> Task<void> {
    co_await HookedClient<BothCloses>(std::make_shared<BothCloses>(BothCloses{&log})).close();
    co_await HookedClient<AsyncClose>(std::make_shared<AsyncClose>(AsyncClose{&log})).close();
    auto blocking = std::make_shared<BlockingClose>(BlockingClose{&log, {}});
    co_await HookedClient<BlockingClose>(blocking).close();
    EXPECT_NE(blocking->closed_on, std::this_thread::get_id());  // ran on a worker thread
  });
  EXPECT_EQ(log.calls, (std::vector<std::string>{"aclose", "async close", "sync close"}));
}

TEST(HookedClient, NoCloseOperationNeedsAnExplicitHook) {
  try {
    // The constructor itself throws, so a client without a teardown is caught before anyone tries
    // to close it.
    HookedClient<NoClose> h(std::make_shared<NoClose>());
    FAIL();
  } catch (const qorv_zavodizod::exceptions::ZavodizodValueError& e) {
    EXPECT_EQ(*e.message(),
              "The client does not expose a standard close method (aclose, coroutine close, or sync close). Provide "
              "an explicit teardown hook or pass noop_hook for unmanaged clients.");
  }
  auto raw = std::make_shared<NoClose>();
  HookedClient<NoClose> h(raw, &noop_hook<NoClose>);
  run_task([&]() -> Task<void> { co_await h.close(); });
  // A no-op hook leaves the raw client untouched, yet the wrapper still counts as closed.
  EXPECT_TRUE(h.is_closed());
  EXPECT_EQ(raw->close, 0);
}

TEST(HookedClient, ConcurrentClosesRunTheHookOnceAndAFailedHookRunsAgain) {
  int runs = 0;
  int failures_left = 1;
  auto raw = std::make_shared<NoClose>();
  // Takes pointers as parameters instead of capturing, since a coroutine keeps its parameters in
  // its own frame while captures stay in the closure.
  const auto teardown = [](int* runs, int* failures_left) -> Task<void> {
    ++*runs;
    co_await qorv_test::sleep_ms(10);
    // The first run sees 1 and throws, leaving 0; the second sees 0 and succeeds.
    if ((*failures_left)-- > 0) throw std::runtime_error("teardown failed");
  };
  HookedClient<NoClose> h(raw, [&](std::shared_ptr<NoClose>) -> std::optional<Task<void>> {
    return teardown(&runs, &failures_left);
  });
  EXPECT_THROW(run_task([&]() -> Task<void> { co_await h.close(); }), std::runtime_error);
  EXPECT_FALSE(h.is_closed());
  run_task([&]() -> Task<void> { co_await qorv_core::parallel_gather(h.close(), h.close(), h.close()); });
  // One failed run plus one run shared by the three concurrent closes makes 2.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(h.is_closed());
}

struct FlagClosed {
  bool is_closed = true;
  void close() {}
};
struct ThrowingProbe {
  bool is_closed() const { throw std::runtime_error("probe"); }
  void close() {}
};
struct TextProbe {
  std::string is_closed() const { return "yes"; }
  void close() {}
};
// Its probe is a coroutine, which the synchronous is_closed() cannot wait for; `ran` shows whether
// the body was started.
struct AsyncProbe {
  bool* ran;
  Task<bool> is_closed() const {
    *ran = true;
    co_return true;
  }
  void close() {}
};

// Only a plain boolean is believed. A probe that throws, returns text or is a coroutine leaves the
// client reported as open.
TEST(HookedClient, IsClosedProbesTheRawClient) {
  EXPECT_TRUE(HookedClient<FlagClosed>(std::make_shared<FlagClosed>()).is_closed());
  EXPECT_FALSE(HookedClient<ThrowingProbe>(std::make_shared<ThrowingProbe>()).is_closed());
  EXPECT_FALSE(HookedClient<TextProbe>(std::make_shared<TextProbe>()).is_closed());
  bool ran = false;
  EXPECT_FALSE(HookedClient<AsyncProbe>(std::make_shared<AsyncProbe>(AsyncProbe{&ran})).is_closed());
  EXPECT_FALSE(ran);
}

struct ScopedRaw {
  int exits = 0;
  int closes = 0;
  bool entered = false;
  std::exception_ptr seen;
  Task<ScopedRaw*> aenter() {
    entered = true;
    co_return this;
  }
  // Returns an int to show that a truthy result is turned into the `true` expected from the
  // wrapper.
  Task<int> aexit(std::exception_ptr e) {
    ++exits;
    seen = e;
    co_return 1;
  }
  void close() { ++closes; }
};

TEST(HookedClient, ScopeForwardsToTheRawClientsOwnExitOnce) {
  auto raw = std::make_shared<ScopedRaw>();
  auto h = std::make_shared<HookedClient<ScopedRaw>>(raw);
  run_task([&]() -> Task<void> {
    auto used = co_await h->aenter(h);
    // Entering yields the wrapper itself, not the raw pointer that the client's own `aenter`
    // returns.
    EXPECT_EQ(used, h);
    EXPECT_TRUE(raw->entered);
    const auto error = std::make_exception_ptr(std::runtime_error("block failed"));
    EXPECT_EQ(co_await h->aexit(error), std::optional<bool>(true));
    EXPECT_EQ(raw->seen, error);
    // The scope has already been left, so the second exit is not forwarded and has no verdict; the
    // close after it does nothing either.
    EXPECT_EQ(co_await h->aexit(nullptr), std::nullopt);
    co_await h->close();
  });
  EXPECT_EQ(raw->exits, 1);
  EXPECT_EQ(raw->closes, 0);
  EXPECT_TRUE(h->is_closed());

  // Without a scope exit of its own, leaving closes through the hook and suppresses nothing.
  Log log;
  auto plain = std::make_shared<HookedClient<AsyncClose>>(std::make_shared<AsyncClose>(AsyncClose{&log}));
  EXPECT_EQ(run_task([&]() -> Task<std::optional<bool>> { co_return co_await plain->aexit(nullptr); }), std::nullopt);
  EXPECT_EQ(log.calls, std::vector<std::string>{"async close"});
}

}  // namespace

}  // namespace QORV_UNITY_ID
