// The retry configuration and the decisions it makes, without the retry loop (qorv_core/retry.hpp),
// so that headers holding a configuration need not include Asio's awaitable operators.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <boost/json/object.hpp>

namespace qorv_core {

// Takes an error and returns the error to act on in its place.
using ErrorTranslator = std::function<std::exception_ptr(std::exception_ptr)>;
// Answers whether an error is worth another attempt.
using RetryPredicate = std::function<bool(const std::exception_ptr&)>;

struct RetryConfig {
  // Attempts after the first one.
  int max_retries = 0;
  // Delay before the first retry, in seconds; doubled for each further retry.
  double base_delay = 1.0;
  // Upper bound of every delay, in seconds.
  double max_delay = 10.0;
  // Spreads each exponential delay at random over [delay / 2, delay].
  bool jitter = true;
  // Seconds allowed per attempt; absent or 0 means no limit.
  std::optional<double> timeout{};
  // When non-empty, an error is retried when any predicate accepts it; when empty, when it is
  // a BaseError whose recovery information says "retryable".
  std::vector<RetryPredicate> retry_on_exceptions{};
  // Applied in order to every failure except cancellation and TimeoutError.
  std::vector<ErrorTranslator> error_translators{};

  // Validates a map of the JSON-representable fields. Unknown keys, wrong types and negative
  // values are refused with one ValueError naming every failing field.
  static RetryConfig from_json(const boost::json::object& map);

  // A copy whose translators are `translators`.
  RetryConfig with_error_translators(std::vector<ErrorTranslator> translators) const;
};

// Delay in seconds before retry number `retry_index` (0 for the first retry) after `error`,
// without jitter: base_delay * 2^retry_index, raised to the error's "retry_after_seconds"
// recovery entry when that is longer, and never above max_delay.
double backoff_delay(const RetryConfig& config, int retry_index, const std::exception_ptr& error);

// Whether the configuration repeats an attempt that failed with `error` (already translated):
// its predicates when it has any, else the error's "retryable" recovery flag.
bool retries_error(const RetryConfig& config, const std::exception_ptr& error);

}  // namespace qorv_core
