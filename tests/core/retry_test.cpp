/*
 * Runs the retry loop against real timers, with each task driven on an io_context of its own. A
 * failed attempt's error passes through the translators in order; the result then decides, by its
 * retryable flag or by configured predicates, whether another attempt follows after a capped,
 * growing delay. Two things go round the translators: the time-out that retry itself imposes on an
 * attempt, and a cancellation from outside. The time checks allow wide upper margins, so a slow
 * machine does not upset them.
 */
#include "qorv_core/retry.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/errors.hpp"

// Error classes standing in for an invoker's translated errors.
class RetryableTestError : public qorv_core::BaseError {
  QORV_CORE_ERROR_BODY(RetryableTestError, qorv_core::BaseError)
};
class FatalTestError : public qorv_core::BaseError {
  QORV_CORE_ERROR_BODY(FatalTestError, qorv_core::BaseError)
};
// The two classes differ for the retry loop only in this class-level flag. Where a test sets no
// predicate, the flag alone decides whether the error is tried again.
QORV_CORE_ERROR_INFO(RetryableTestError, qorv_core::BaseError, "RetryableTestError", std::string("TEST_RETRYABLE"),
                     std::nullopt, qorv_core::RecoveryInfo{{"retryable", true}})
QORV_CORE_ERROR_INFO(FatalTestError, qorv_core::BaseError, "FatalTestError", std::string("TEST_FATAL"), std::nullopt,
                     qorv_core::RecoveryInfo{{"retryable", false}})

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qorv_core::RetryConfig;
using qorv_core::Task;
using Clock = std::chrono::steady_clock;

// Drives one task to its end on the calling thread and hands back its result, or throws its error.
template <class T>
T run(Task<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  // This must come before get: nothing else runs the loop, so waiting on the future first would
  // block for good. It returns once no work is left, which includes any timer still pending.
  io.run();
  return result.get();
}

// The timer lives in the coroutine's frame and uses the executor the task runs on. When the task
// is cancelled the wait ends early with an exception, and the tests of time-outs and cancellation
// depend on that.
Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A provider client's error: a plain standard exception, not a library error.
struct ProviderError : std::runtime_error {
  explicit ProviderError(std::string message, bool transient = true)
      : std::runtime_error(std::move(message)), transient(transient) {}
  // Read by translate_provider to choose between the retryable and the fatal error class.
  bool transient;
};

// Turns provider errors into library errors, retryable when the provider says transient.
std::exception_ptr translate_provider(std::exception_ptr error) {
  // An exception_ptr does not reveal its type, so the error is thrown again here and sorted by the
  // catch clauses.
  try {
    std::rethrow_exception(error);
  } catch (const ProviderError& e) {
    if (e.transient) return std::make_exception_ptr(RetryableTestError(e.what()));
    return std::make_exception_ptr(FatalTestError(e.what()));
  } catch (...) {
    // Errors of other types go back as the same pointer, so an error that is already translated
    // keeps its identity.
    return error;
  }
}

// Without jitter the delays are fixed: 1 ms before the first retry, then 2 ms, where the cap holds
// them. Tests with many attempts stay quick.
RetryConfig fast_config(int max_retries) {
  RetryConfig config;
  config.max_retries = max_retries;
  config.base_delay = 0.001;
  config.max_delay = 0.002;
  config.jitter = false;
  return config;
}

// Runs a task with a cancellation signal emitted after `after`; returns the task's error.
std::exception_ptr run_cancelled_after(Task<void> task, Clock::duration after) {
  asio::io_context io;
  // The signal, outcome and done are locals that the handlers below reach by reference, so the
  // loop has to run to its end inside this function.
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool done = false;
  asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   done = true;
                 }));
  asio::steady_timer timer(io, after);
  // Terminal is the kind of cancellation a spawned coroutine accepts by default; a weaker kind
  // alone would be ignored.
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  // A null outcome would also be the value if the handler had never run, so the flag shows that
  // the task really finished.
  EXPECT_TRUE(done);
  return outcome;
}

// ---- RetryConfig ----

TEST(RetryConfig, DefaultsMakeNoRetryAndNoTimeout) {
  RetryConfig config;
  // The count covers attempts after the first, so 0 still means one attempt.
  EXPECT_EQ(config.max_retries, 0);
  EXPECT_DOUBLE_EQ(config.base_delay, 1.0);
  EXPECT_DOUBLE_EQ(config.max_delay, 10.0);
  EXPECT_FALSE(config.timeout.has_value());
  EXPECT_TRUE(config.error_translators.empty());
}

TEST(RetryConfig, FromJsonReadsEveryField) {
  // max_delay and timeout are written as JSON integers and must be accepted where the fields are
  // doubles.
  auto config = RetryConfig::from_json(
      boost::json::parse(R"({"max_retries": 3, "base_delay": 0.5, "max_delay": 4, "jitter": false, "timeout": 30})")
          .as_object());
  EXPECT_EQ(config.max_retries, 3);
  EXPECT_DOUBLE_EQ(config.base_delay, 0.5);
  EXPECT_DOUBLE_EQ(config.max_delay, 4.0);
  EXPECT_FALSE(config.jitter);
  EXPECT_EQ(config.timeout, 30.0);
  // An explicit null means the same as leaving the field out.
  EXPECT_FALSE(RetryConfig::from_json(boost::json::parse(R"({"timeout": null})").as_object()).timeout);
}

TEST(RetryConfig, FromJsonNamesEveryFailingField) {
  // Each key fails for its own reason: a negative number, a string for a number, a number for a
  // bool, or a name that JSON input may not set. Translators are functions, so that field is
  // refused even with an empty list.
  auto map = boost::json::parse(
                 R"({"max_retries": -1, "base_delay": "1", "max_delay": -2.5, "jitter": 1, "timeout": -1,
                     "retries": 3, "error_translators": []})")
                 .as_object();
  try {
    RetryConfig::from_json(map);
    FAIL() << "accepted";
  } catch (const qorv_core::ValueError& e) {
    std::string message = e.what();
    for (const char* field : {"`max_retries`", "`base_delay`", "`max_delay`", "`jitter`", "`timeout`", "`retries`",
                              "`error_translators`"})
      EXPECT_NE(message.find(field), std::string::npos) << field << " missing from: " << message;
    ASSERT_TRUE(e.debug_info().contains("errors"));
    // Seven bad keys give seven entries, so reading goes on after the first failure and one
    // exception reports them all.
    EXPECT_EQ(e.debug_info().find("errors")->as_array().size(), 7u);
  }
  EXPECT_THROW(RetryConfig::from_json(boost::json::parse(R"({"max_retries": 1.5})").as_object()),
               qorv_core::ValueError);
}

TEST(RetryConfig, CopiesAreIndependent) {
  RetryConfig original;
  original.error_translators.push_back(translate_provider);
  // The original holds one translator and two are passed in; the result has 2 and not 3, so the
  // given list replaces the old one.
  RetryConfig extended = original.with_error_translators({translate_provider, translate_provider});
  RetryConfig copy = original;
  copy.error_translators.clear();
  copy.timeout = 5.0;
  EXPECT_EQ(original.error_translators.size(), 1u);
  EXPECT_EQ(extended.error_translators.size(), 2u);
  EXPECT_FALSE(original.timeout);
}

TEST(BackoffDelay, GrowsExponentiallyHonoursRetryAfterAndIsCapped) {
  RetryConfig config;  // base 1 s, cap 10 s
  auto retry_after = [](double seconds) {
    RetryableTestError e("limited");
    // The recovery data is set before the exception_ptr is made, because the pointer holds a copy
    // of e.
    e.set_recovery({{"retryable", true}, {"retry_after_seconds", seconds}});
    return std::make_exception_ptr(e);
  };
  // The delay is the base doubled per retry, so index 3 gives 8 s and index 4 would give 16 s but
  // is cut to 10 s. At index 5000 the power is beyond double range and the cap must still hold. A
  // retry-after hint only raises the delay: 5 s wins over 1 s, 2 s loses to 8 s, and 60 s is cut
  // to the cap.
  struct Case {
    int retry_index;
    std::exception_ptr error;
    double expected;
  } cases[] = {
      {0, nullptr, 1.0},          {1, nullptr, 2.0},        {2, nullptr, 4.0},           {3, nullptr, 8.0},
      {4, nullptr, 10.0},         {60, nullptr, 10.0},      {5000, nullptr, 10.0},       {0, retry_after(5), 5.0},
      {3, retry_after(2), 8.0},   {0, retry_after(60), 10.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(qorv_core::backoff_delay(config, c.retry_index, c.error), c.expected) << c.retry_index;
}

// ---- retry ----

TEST(Retry, ReturnsTheResultUnchangedIncludingMoveOnlyValues) {
  RetryConfig config = fast_config(0);
  // A time limit is set so that the move-only result also has to pass through the race between
  // attempt and timer.
  config.timeout = 5.0;
  // The closure is a temporary that lasts until run returns. The coroutine needs that, as it
  // reaches its captures through the closure.
  auto value = run([&]() -> Task<int> {
    auto p = co_await qorv_core::retry(
        []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(42); }, config);
    co_return *p;
  }());
  EXPECT_EQ(value, 42);
}

TEST(Retry, AttemptOverItsTimeoutRaisesTheTimeoutError) {
  bool attempt_cleaned_up = false;
  int translator_calls = 0;
  RetryConfig config = fast_config(0);
  config.timeout = 0.03;
  config.error_translators = {[&](std::exception_ptr e) {
    ++translator_calls;
    return e;
  }};
  auto op = [&]() -> Task<int> {
    // The destructor runs when the attempt's frame is unwound, so the flag tells that the
    // timed-out attempt was really ended and not left behind.
    struct Cleanup {
      bool& flag;
      ~Cleanup() { flag = true; }
    } cleanup{attempt_cleaned_up};
    co_await sleep_for(5s);
    co_return 1;
  };
  auto start = Clock::now();
  EXPECT_THROW(run(qorv_core::retry(op, config)), qorv_core::TimeoutError);
  // The limit is 30 ms and the attempt sleeps for 5 s; finishing within 2 s shows that the sleep
  // was cut short.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(attempt_cleaned_up);
  // The limit belongs to retry and not to the provider, so its error is not offered for
  // translation.
  EXPECT_EQ(translator_calls, 0);
}

TEST(Retry, TimeoutSubclassesRaisedByTheAttemptAreTranslated) {
  // A lower layer's time-out (a subclass) is a provider failure: the translators see it.
  int translator_calls = 0;
  RetryConfig config = fast_config(0);
  config.error_translators = {[&](std::exception_ptr) {
    ++translator_calls;
    return std::make_exception_ptr(FatalTestError("translated"));
  }};
  auto op = [&]() -> Task<int> {
    throw qorv_core::net::TransportTimeoutError("read timed out");
    // Never reached, but it makes the lambda a coroutine, so the throw happens inside the task and
    // not at the moment op is called.
    co_return 1;
  };
  EXPECT_THROW(run(qorv_core::retry(op, config)), FatalTestError);
  EXPECT_EQ(translator_calls, 1);
}

// A transport's time-out equal to the attempt's own can end the attempt before the attempt's
// timer is seen (the loop busy as both expire): a time-out past the attempt's limit is then the
// attempt's TimeoutError all the same, whether raised bare or wrapped by a provider's error. A
// time-out within the limit, and any other failure past it, stay as they are.
TEST(Retry, ATimeOutPastTheAttemptsLimitIsTheAttemptsTimeout) {
  struct Case {
    const char* name;
    double timeout;
    std::function<void()> fail;
    // Whether the caller should see the attempt's own time-out in place of the error that fail
    // raised.
    bool attempts_timeout;
  };
  const auto transport = [] { throw qorv_core::net::TransportTimeoutError("read timed out"); };
  // The transport's time-out is nested inside a ProviderError, so its type is found only by
  // following the chain of nested exceptions.
  const auto wrapped = [transport] {
    try {
      transport();
    } catch (...) {
      std::throw_with_nested(ProviderError("Request timed out."));
    }
  };
  const auto denied = [] { throw FatalTestError("denied"); };
  for (const Case& c : {Case{"transport", 0.05, transport, true}, Case{"wrapped", 0.05, wrapped, true},
                        Case{"other failure", 0.05, denied, false}, Case{"within the limit", 30.0, transport, false}}) {
    SCOPED_TRACE(c.name);
    RetryConfig config = fast_config(0);
    config.timeout = c.timeout;
    auto op = [&]() -> Task<int> {
      // Blocks the loop past a short limit, so the attempt's timer has expired unseen.
      if (c.timeout < 1) std::this_thread::sleep_for(150ms);
      c.fail();
      co_return 1;
    };
    std::exception_ptr error;
    try {
      run(qorv_core::retry(op, config));
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_TRUE(error);
    // The last case ends in a transport time-out, itself a kind of TimeoutError, and still expects
    // false. The helper therefore has to tell the attempt's own time-out from its subclasses,
    // which a plain catch by base class would not do.
    EXPECT_EQ(qorv_core::detail::is_timeout_error(error), c.attempts_timeout) << qorv_core::describe_exception(error);
  }
}

TEST(Retry, FailingAttemptEndsTheRaceWithItsTimer) {
  // A failure under a long per-attempt timeout reaches the caller without waiting for the timer.
  RetryConfig config = fast_config(0);
  config.timeout = 30.0;
  auto op = []() -> Task<int> {
    throw FatalTestError("denied");
    co_return 1;
  };
  auto start = Clock::now();
  EXPECT_THROW(run(qorv_core::retry(op, config)), FatalTestError);
  // The attempt fails at once under a 30 s limit. Since run waits for all pending work, a timer
  // left running would also push the time past 5 s.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Retry, NoTimeoutWhenAbsentOrZero) {
  // Zero switches the limit off just as a missing value does; taken literally, it would end the 20
  // ms attempt before it could return 7.
  for (std::optional<double> timeout : {std::optional<double>{}, std::optional<double>{0.0}}) {
    RetryConfig config = fast_config(0);
    config.timeout = timeout;
    EXPECT_EQ(run(qorv_core::retry(
                  []() -> Task<int> {
                    co_await sleep_for(20ms);
                    co_return 7;
                  },
                  config)),
              7);
  }
}

TEST(Retry, TimedOutAttemptsAreRetried) {
  int attempts = 0;
  RetryConfig config = fast_config(2);
  config.timeout = 0.02;
  auto op = [&]() -> Task<int> {
    // The first two attempts sleep far past the 20 ms limit and the third returns at once. Two
    // retries are just enough, and no translator or predicate is set, so the time-out error counts
    // as retryable by itself.
    if (++attempts < 3) co_await sleep_for(5s);
    co_return attempts;
  };
  EXPECT_EQ(run(qorv_core::retry(op, config)), 3);
}

TEST(Retry, ProviderErrorIsTranslatedBeforeTheRetryDecision) {
  // With three retries there are at most 4 attempts. Two failures need 3 attempts, nine failures
  // use up all 4, and a non-transient failure stops after 1.
  struct Case {
    bool transient;
    int fail_times;
    int expected_attempts;
    bool succeeds;
  } cases[] = {
      {true, 2, 3, true},    // translated into a retryable error: retried until success
      {true, 9, 4, false},   // retryable but retries run out: the translated error is raised
      {false, 1, 1, false},  // translated into a non-retryable error: no retry
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::vector<std::string> seen;
    RetryConfig config = fast_config(3).with_error_translators({
        [&](std::exception_ptr e) {
          // Recorded before translation, so the list shows what the translator received and not
          // what it made of it.
          seen.push_back(qorv_core::describe_exception(e));
          return translate_provider(e);
        },
    });
    auto op = [&]() -> Task<std::string> {
      if (++attempts <= c.fail_times) throw ProviderError("overloaded", c.transient);
      co_return "ok";
    };
    try {
      EXPECT_EQ(run(qorv_core::retry(op, config)), "ok");
      EXPECT_TRUE(c.succeeds);
    } catch (const RetryableTestError& e) {
      EXPECT_FALSE(c.succeeds);
      EXPECT_TRUE(c.transient);
      EXPECT_STREQ(e.what(), "overloaded");
    } catch (const FatalTestError&) {
      EXPECT_FALSE(c.succeeds);
      EXPECT_FALSE(c.transient);
    }
    EXPECT_EQ(attempts, c.expected_attempts);
    // The translator saw the raw provider error every time.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.succeeds ? c.fail_times : c.expected_attempts));
    for (const auto& s : seen) EXPECT_EQ(s, "(anonymous namespace)::ProviderError: overloaded");
  }
}

TEST(Retry, UntranslatedErrorsPassUnchanged) {
  // A plain error without translators is not retried and keeps its type.
  int attempts = 0;
  auto failing = [&]() -> Task<void> {
    ++attempts;
    throw ProviderError("raw");
    co_return;
  };
  EXPECT_THROW(run(qorv_core::retry(failing, fast_config(3))), ProviderError);
  // Three retries were allowed, but a plain standard exception carries no retryable flag and so
  // gets a single attempt.
  EXPECT_EQ(attempts, 1);

  // A library error that the translators hand back is the same object.
  std::exception_ptr thrown = std::make_exception_ptr(FatalTestError("library"));
  // The list ends in an empty function, which has to be passed over and not called.
  RetryConfig config = fast_config(3).with_error_translators({[](std::exception_ptr e) { return e; }, nullptr});
  try {
    run(qorv_core::retry([&]() -> Task<void> { std::rethrow_exception(thrown); co_return; }, config));
    FAIL() << "no error";
  } catch (const FatalTestError&) {
    // Comparing exception pointers tests for the same exception object; a copy with equal type and
    // text would not pass.
    EXPECT_EQ(std::current_exception(), thrown);
  }
}

TEST(Retry, TranslatorsApplyInOrder) {
  std::vector<std::string> calls;
  RetryConfig config = fast_config(0).with_error_translators({
      [&](std::exception_ptr e) {
        calls.push_back("first:" + qorv_core::describe_exception(e));
        return translate_provider(e);
      },
      [&](std::exception_ptr e) {
        calls.push_back("second:" + qorv_core::describe_exception(e));
        return e;
      },
  });
  auto op = []() -> Task<void> {
    throw ProviderError("denied", false);
    co_return;
  };
  EXPECT_THROW(run(qorv_core::retry(op, config)), FatalTestError);
  // The second entry names FatalTestError, which shows that each translator receives the result of
  // the one before it and not the original error.
  EXPECT_EQ(calls, (std::vector<std::string>{"first:(anonymous namespace)::ProviderError: denied", "second:FatalTestError: denied"}));
}

TEST(Retry, PredicatesReplaceTheRetryableFlag) {
  // Each row sets the predicate against the flag. A true answer makes a plain ProviderError run 1
  // + 2 times, and a false answer stops an error marked retryable after 1.
  struct Case {
    bool predicate_answer;
    bool throw_retryable;
    int expected_attempts;
  } cases[] = {{true, false, 3}, {false, true, 1}};
  for (const auto& c : cases) {
    int attempts = 0;
    RetryConfig config = fast_config(2);
    config.retry_on_exceptions = {[&](const std::exception_ptr&) { return c.predicate_answer; }};
    auto op = [&]() -> Task<void> {
      ++attempts;
      if (c.throw_retryable) throw RetryableTestError("x");
      throw ProviderError("y");
      co_return;
    };
    EXPECT_ANY_THROW(run(qorv_core::retry(op, config)));
    EXPECT_EQ(attempts, c.expected_attempts);
  }
}

TEST(Retry, RetryableErrorIsRetriedWithGrowingCappedBackoff) {
  std::vector<Clock::time_point> starts;
  RetryConfig config;
  config.max_retries = 4;
  config.base_delay = 0.02;
  config.max_delay = 0.05;
  config.jitter = false;
  auto op = [&]() -> Task<int> {
    starts.push_back(Clock::now());
    // Four failures use up the four retries, so the fifth attempt is the last one allowed and has
    // to succeed.
    if (starts.size() < 5) throw RetryableTestError("busy");
    co_return 5;
  };
  EXPECT_EQ(run(qorv_core::retry(op, config)), 5);
  ASSERT_EQ(starts.size(), 5u);
  // Planned sleeps: 20, 40, 50 (capped), 50 ms. Timers never fire early.
  const double planned_ms[] = {20, 40, 50, 50};
  for (int i = 0; i < 4; ++i) {
    // Each gap also includes the attempt's own time and any scheduling delay, so it can only be
    // checked from below; the planned value is checked exactly through backoff_delay.
    double gap = std::chrono::duration<double, std::milli>(starts[i + 1] - starts[i]).count();
    EXPECT_GE(gap, planned_ms[i]) << "retry " << i;
    EXPECT_DOUBLE_EQ(qorv_core::backoff_delay(config, i, nullptr) * 1000, planned_ms[i]);
  }
}

TEST(Retry, JitterKeepsDelaysWithinHalfAndFullDelay) {
  RetryConfig config;
  config.max_retries = 3;
  // With base and cap equal, growth has no effect and the full delay is 20 ms before every retry.
  // Half of it gives the 10 ms lower bound checked at the end.
  config.base_delay = 0.02;
  config.max_delay = 0.02;
  config.jitter = true;
  std::vector<Clock::time_point> starts;
  auto op = [&]() -> Task<void> {
    starts.push_back(Clock::now());
    if (starts.size() < 4) throw RetryableTestError("busy");
    co_return;
  };
  run(qorv_core::retry(op, config));
  ASSERT_EQ(starts.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_GE(starts[i + 1] - starts[i], 10ms);
}

TEST(Retry, CancellationPropagatesUntranslatedAndUnretried) {
  // The places where a cancellation can land. In the last one the attempt answers its cancellation
  // with an error of another type, as a client library might when its connection drops.
  enum class Where { during_attempt, during_backoff, attempt_rewraps_cancellation };
  // Each place is tried with and without a time limit, because an attempt that races a timer has
  // to pass the cancellation on through that race.
  for (auto [where, timeout] : {std::pair{Where::during_attempt, 0.0}, std::pair{Where::during_attempt, 10.0},
                                 std::pair{Where::during_backoff, 0.0}, std::pair{Where::during_backoff, 10.0},
                                 std::pair{Where::attempt_rewraps_cancellation, 0.0},
                                 std::pair{Where::attempt_rewraps_cancellation, 10.0}}) {
    int attempts = 0;
    std::vector<std::exception_ptr> translated;
    RetryConfig config = fast_config(5);
    // Both values are raised, since the 2 ms cap would otherwise win. The cancellation after 30 ms
    // then falls inside the 5 s sleep.
    config.base_delay = config.max_delay = 5.0;  // backoff sleeps long
    if (timeout > 0) config.timeout = timeout;  // attempts race a timer that outlives the test
    // A predicate that accepts everything would retry a cancellation too, so a single attempt
    // shows that cancellation is recognised before the predicates are asked.
    config.retry_on_exceptions = {[](const std::exception_ptr&) { return true; }};
    config.error_translators = {[&](std::exception_ptr e) {
      translated.push_back(e);
      return e;
    }};
    // The init capture makes a plain copy of the structured binding for the lambda to hold.
    auto op = [&, where = where]() -> Task<void> {
      ++attempts;
      if (where == Where::during_backoff) throw ProviderError("fails fast");
      std::exception_ptr error;
      try {
        co_await sleep_for(5s);
      } catch (...) {
        error = std::current_exception();
      }
      // The error that leaves the attempt no longer looks like a cancellation, yet the outcome
      // must still be one, so the type of the error cannot be all that retry looks at.
      if (where == Where::attempt_rewraps_cancellation && error) throw ProviderError("connection closed");
      if (error) std::rethrow_exception(error);
    };
    auto start = Clock::now();
    auto outcome = run_cancelled_after(qorv_core::retry(op, config), 30ms);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(qorv_core::is_cancellation(outcome)) << static_cast<int>(where) << " timeout " << timeout;
    EXPECT_EQ(attempts, 1);
    // During backoff the ProviderError was translated once before the sleep began. In the other
    // places the attempt was ended by the cancellation, so the translators must not have been
    // called.
    EXPECT_EQ(translated.size(), where == Where::during_backoff ? 1u : 0u);
    for (const auto& e : translated) EXPECT_FALSE(qorv_core::is_cancellation(e));
  }
}

}  // namespace
