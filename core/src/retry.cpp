/*
 * Holds the rules for retrying: it reads a configuration from JSON, decides whether an error
 * merits another attempt, and works out the wait and the time limit of an attempt. It runs no
 * attempts itself. Errors travel as exception_ptr and are inspected by rethrowing them inside a
 * local try block. backoff_delay and retry_sleep share compute_delay, and only retry_sleep applies
 * jitter. The timeout helpers tell the retry facility's own time-out from one found deeper in a
 * chain of causes.
 */
#include "qorv_core/retry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

namespace {

// Longest delay or timeout honoured, in seconds; keeps the duration conversion finite.
constexpr double kMaxSeconds = 1e9;

// The negated comparison sends NaN to zero along with negative values. The cap comes before the
// conversion, and rounding up keeps a tiny positive wait from becoming zero.
std::chrono::steady_clock::duration to_duration(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  seconds = std::min(seconds, kMaxSeconds);
  return std::chrono::ceil<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Strings and booleans are not converted. Integers beyond 2^53 may lose precision.
std::optional<double> as_number(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

}  // namespace

// Keys that are absent keep their defaults. Problems are gathered over the whole map and thrown as
// one ValueError, so a caller sees all of them at once and never gets a partly read configuration.
RetryConfig RetryConfig::from_json(const boost::json::object& map) {
  RetryConfig config;
  std::vector<std::string> problems;
  // Returns nothing once it has recorded a problem, so the callers below leave their field alone.
  auto non_negative_number = [&](const boost::json::value& v, std::string_view key) -> std::optional<double> {
    auto number = as_number(v);
    if (!number) {
      problems.push_back(fmt::format("`{}` must be a number", key));
      return std::nullopt;
    }
    if (*number < 0) {
      problems.push_back(fmt::format("`{}` must not be negative", key));
      return std::nullopt;
    }
    return number;
  };
  for (const auto& [key, value] : map) {
    if (key == "max_retries") {
      // A double is rejected even when it is whole, so 3.0 is reported as not an integer. Zero is
      // accepted.
      if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= std::numeric_limits<int>::max()) {
        config.max_retries = static_cast<int>(value.get_int64());
      } else if (value.is_uint64() || value.is_int64()) {
        problems.push_back(value.is_int64() && value.get_int64() < 0 ? "`max_retries` must not be negative"
                                                                     : "`max_retries` is too large");
      } else {
        problems.push_back("`max_retries` must be an integer");
      }
    } else if (key == "base_delay") {
      if (auto n = non_negative_number(value, key)) config.base_delay = *n;
    } else if (key == "max_delay") {
      if (auto n = non_negative_number(value, key)) config.max_delay = *n;
    } else if (key == "timeout") {
      if (value.is_null()) {
        // An explicit null removes the limit, whereas leaving the key out keeps the default.
        config.timeout.reset();
      } else if (auto n = non_negative_number(value, key)) {
        config.timeout = *n;
      }
    } else if (key == "jitter") {
      if (value.is_bool()) {
        config.jitter = value.get_bool();
      } else {
        problems.push_back("`jitter` must be a boolean");
      }
    } else if (key == "retry_on_exceptions" || key == "error_translators") {
      problems.push_back(fmt::format("`{}` holds callables and cannot be given in a map", std::string_view(key)));
    } else {
      problems.push_back(fmt::format("unknown field `{}`", std::string_view(key)));
    }
  }
  if (!problems.empty()) {
    boost::json::array fields;
    // The messages go into the debug information one by one, besides being joined in the error
    // text.
    for (const auto& p : problems) fields.emplace_back(p);
    throw ValueError(fmt::format("Invalid retry configuration: {}. Fix the retry configuration and retry.",
                                 fmt::join(problems, "; ")),
                     DebugInfo{{"errors", std::move(fields)}});
  }
  return config;
}

// Replaces the translators rather than adding to them, and leaves this object unchanged.
RetryConfig RetryConfig::with_error_translators(std::vector<ErrorTranslator> translators) const {
  RetryConfig copy = *this;
  copy.error_translators = std::move(translators);
  return copy;
}

namespace {

// min(max_delay, max(base_delay * 2^retry_index * factor, retry_after_seconds of the error)).
double compute_delay(const RetryConfig& config, int retry_index, const std::exception_ptr& error, double factor) {
  // The clamp treats a negative index as 0 and keeps the power of two finite, so a base of zero
  // gives zero and not NaN. With base_delay 0.5, index 3 and factor 1 the delay is 0.5 * 8 = 4
  // seconds.
  double delay = std::max(0.0, config.base_delay) * std::ldexp(1.0, std::clamp(retry_index, 0, 1000)) * factor;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const BaseError& e) {
      const auto& recovery = e.recovery();
      // The error's own wait can only lengthen the delay. It is compared after the factor is
      // applied, so jitter cannot shorten it.
      if (auto it = recovery.find("retry_after_seconds"); it != recovery.end())
        if (auto after = as_number(it->value()); after && *after > delay) delay = *after;
    } catch (...) {
    }
  }
  // max_delay has the last word: a requested wait of 90 seconds under a max_delay of 60 becomes
  // 60.
  return std::min(delay, std::max(0.0, config.max_delay));
}

}  // namespace

double backoff_delay(const RetryConfig& config, int retry_index, const std::exception_ptr& error) {
  return compute_delay(config, retry_index, error, 1.0);
}

bool retries_error(const RetryConfig& config, const std::exception_ptr& error) {
  return detail::should_retry(config, error);
}

namespace detail {

// Translators run in list order and each sees the result of those before it. One that returns null
// leaves the error as it was.
std::exception_ptr translate_error(const RetryConfig& config, std::exception_ptr error) {
  for (const auto& translator : config.error_translators) {
    if (!translator) continue;
    if (auto translated = translator(error)) error = std::move(translated);
  }
  return error;
}

bool should_retry(const RetryConfig& config, const std::exception_ptr& error) {
  // A non-empty list replaces the error's own verdict: a retryable library error is not retried
  // unless a predicate accepts it. With an empty list, `error` must not be null, because it is
  // rethrown.
  if (!config.retry_on_exceptions.empty()) {
    return std::any_of(config.retry_on_exceptions.begin(), config.retry_on_exceptions.end(),
                       [&](const RetryPredicate& p) { return p && p(error); });
  }
  try {
    std::rethrow_exception(error);
  } catch (const BaseError& e) {
    return e.retryable();
  } catch (...) {
    return false;
  }
}

bool is_timeout_error(const std::exception_ptr& error) noexcept {
  // Only the retry facility's own time-out: subclasses (a transport's read time-out) are
  // provider failures and go through the translators.
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError& e) {
    return &e.class_info() == &TimeoutError::static_class_info();
  } catch (...) {
    return false;
  }
}

// Returns the time-out itself and not the outer error that carries it, or null if there is none.
// The walk prefers a library error's cause to its nested exception, and the depth limit ends it on
// very long or circular chains.
std::exception_ptr timeout_in_chain(const std::exception_ptr& error) noexcept {
  std::exception_ptr current = error;
  for (int depth = 0; current && depth < 8; ++depth) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const TimeoutErrorKind&) {
      return current;
    } catch (const BaseError& e) {
      next = e.cause();
      if (!next)
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
    } catch (const std::nested_exception& e) {
      next = e.nested_ptr();
    } catch (...) {
    }
    current = next;
  }
  return nullptr;
}

// A time-out that reached the chain through an error marked as the caller's does not count.
bool is_timeout_fault(const std::exception_ptr& error) noexcept {
  return timeout_in_chain(error) && !is_caller_error(error);
}

std::chrono::steady_clock::duration retry_sleep(const RetryConfig& config, int retry_index,
                                                const std::exception_ptr& error) {
  double factor = 1.0;
  if (config.jitter) {
    // Each thread seeds its own engine once, so no lock is needed.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // The factor lies between 0.5 and 1, so a 4 second delay becomes 2 to 4 seconds.
    factor = std::uniform_real_distribution<double>(0.5, 1.0)(engine);
  }
  return to_duration(compute_delay(config, retry_index, error, factor));
}

std::optional<std::chrono::steady_clock::duration> attempt_timeout(const RetryConfig& config) {
  // No value means no limit; zero, negative and NaN settings are read that way too.
  if (!config.timeout || !(*config.timeout > 0)) return std::nullopt;
  return to_duration(*config.timeout);
}

void throw_timeout(double seconds) {
  throw TimeoutError(fmt::format("The operation timed out after {} seconds, the per-attempt limit that "
                                 "`retry_config.timeout` sets. Raise `retry_config.timeout` to allow longer calls "
                                 "and retry.",
                                 seconds),
                     DebugInfo{{"timeout", seconds}});
}

}  // namespace detail

}  // namespace qorv_core
