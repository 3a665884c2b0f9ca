/*
 * Runs a provider's batch job from submission to results and offers each step as a call of its
 * own. invoke goes through _run_invoke, which retries and classifies errors, and _invoke, which
 * creates the job, polls its status until it finishes and then retrieves the results. The do_
 * methods carry the provider's side; their bodies here only report the operation as unsupported,
 * so a provider class replaces those it can serve. _map_batch_status turns provider state names
 * into the statuses that the polling loop acts on.
 */
#include "qorv_zavodizod/lm_invoker/operations/batch_operations.hpp"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace {

// Runs on the executor of the awaiting coroutine, so a polling pause suspends that coroutine
// instead of blocking a thread.
qorv_core::Task<void> wait_seconds(double seconds) {
  auto executor = co_await boost::asio::this_coro::executor;
  if (seconds <= 0) {
    // No pause, but the loop still gets its turn.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return;
  }
  // The cast turns fractional seconds into whole clock ticks: 0.5 becomes 500,000,000 ticks on a
  // nanosecond clock.
  boost::asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// An exception_ptr can't be inspected directly, so it is rethrown to find its type. The pointer
// must not be null.
std::string verbose_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const exceptions::BaseInvokerError& e) {
    return e.verbose();
  } catch (...) {
    return qorv_core::describe_exception(error);
  }
}

}  // namespace

qorv_core::Task<BatchResults> BatchOperations::invoke(BatchRequests requests,
                                                      std::optional<boost::json::object> hyperparameters,
                                                      double status_check_interval,
                                                      std::optional<long long> max_iterations) {
  return qorv_core::keep_alive(_invoker._keep_alive(), _run_invoke(std::move(requests), std::move(hyperparameters),
                                                                   status_check_interval, max_iterations));
}

// Unlike invoke, this and the other single-step calls go straight to their do_ method, without the
// retry, logging and error classification of _run_invoke.
qorv_core::Task<std::string> BatchOperations::create(BatchRequests requests,
                                                     std::optional<boost::json::object> hyperparameters) {
  return qorv_core::keep_alive(_invoker._keep_alive(), do_create(std::move(requests), std::move(hyperparameters)));
}
qorv_core::Task<schema::BatchStatus> BatchOperations::status(std::string batch_id) {
  return qorv_core::keep_alive(_invoker._keep_alive(), do_status(std::move(batch_id)));
}
qorv_core::Task<BatchResults> BatchOperations::retrieve(std::string batch_id, boost::json::object options) {
  return qorv_core::keep_alive(_invoker._keep_alive(), do_retrieve(std::move(batch_id), std::move(options)));
}
qorv_core::Task<std::vector<boost::json::object>> BatchOperations::list() {
  return qorv_core::keep_alive(_invoker._keep_alive(), do_list());
}
qorv_core::Task<void> BatchOperations::cancel(std::string batch_id) {
  return qorv_core::keep_alive(_invoker._keep_alive(), do_cancel(std::move(batch_id)));
}

// Each attempt calls _invoke from the start and therefore submits a new job. The lambda captures
// by reference, which holds because the parameters live in this coroutine's frame; _invoke takes
// them by value, so an attempt moves from its own copies and the next one still finds the requests
// complete.
qorv_core::Task<BatchResults> BatchOperations::_run_invoke(BatchRequests requests,
                                                           std::optional<boost::json::object> hyperparameters,
                                                           double status_check_interval,
                                                           std::optional<long long> max_iterations) {
  std::exception_ptr failure;
  try {
    co_return co_await qorv_core::retry(
        [&]() { return _invoke(requests, hyperparameters, status_check_interval, max_iterations); },
        _invoker.retry_config());
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation and timeouts leave as they came, neither logged nor classified, so callers can
  // still recognise them.
  if (qorv_core::is_cancellation(failure) || qorv_core::detail::is_timeout_error(failure))
    std::rethrow_exception(failure);
  // Invoker errors come back unchanged; anything else is classified.
  std::exception_ptr resolved = _invoker._error_extractor().resolve(failure, std::string(_invoker.class_name()));
  // The original error stands in when resolve gives nothing, since rethrow_exception needs a
  // non-null pointer.
  if (!resolved) resolved = failure;
  _invoker._logger().error("LM batch invocation failed:\n" + verbose_text(resolved));
  // An unchanged error must not become its own cause. A cause that is already set is kept, and
  // errors not derived from BaseError get none.
  if (resolved != failure) {
    try {
      std::rethrow_exception(resolved);
    } catch (qorv_core::BaseError& e) {
      if (!e.cause()) e.set_cause(failure);
    } catch (...) {
    }
  }
  std::rethrow_exception(resolved);
}

qorv_core::Task<BatchResults> BatchOperations::_invoke(BatchRequests requests,
                                                       std::optional<boost::json::object> config,
                                                       double status_check_interval,
                                                       std::optional<long long> max_iterations) {
  std::string batch_id = co_await do_create(std::move(requests), std::move(config));
  for (long long iteration = 1;; ++iteration) {
    // The limit counts status checks. With 3, iterations 1 to 3 check and wait, and iteration 4
    // throws; with 0 the throw follows creation directly. Without a value the loop has no limit.
    // The job is not cancelled here, so the message carries its ID for a later check.
    if (max_iterations && iteration > *max_iterations) {
      throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
          .message = fmt::format("Batch {} reached the maximum number of iterations: {}. Increase the maximum "
                                 "iterations or check the batch status later.",
                                 qorv_core::pyrepr::quote(batch_id), *max_iterations),
          .class_name = std::string(class_name()),
          .debug_info = {},
          .error = nullptr});
    }
    schema::BatchStatus current = co_await do_status(batch_id);
    if (current == schema::BatchStatus::FINISHED) break;
    // Ends the polling on any other status, including UNKNOWN, which _map_batch_status gives for a
    // state name it can't find.
    if (current != schema::BatchStatus::IN_PROGRESS) {
      throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
          .message = fmt::format("Batch {} ended with status: {}. Submit the batch again and retry.",
                                 qorv_core::pyrepr::quote(batch_id), current.repr()),
          .class_name = std::string(class_name()),
          .debug_info = {},
          .error = nullptr});
    }
    // Waiting after the check means that a new job is checked at once and a finished one costs no
    // further pause.
    co_await wait_seconds(status_check_interval);
  }
  co_return co_await do_retrieve(batch_id);
}

// The co_return makes this body a coroutine like its overrides; its value only satisfies the
// return type. The other do_ defaults follow the same pattern.
qorv_core::Task<std::string> BatchOperations::do_create(BatchRequests, std::optional<boost::json::object>) {
  raise_unsupported(_invoker, "batch.create");
  co_return std::string();
}

qorv_core::Task<schema::BatchStatus> BatchOperations::do_status(std::string) {
  raise_unsupported(_invoker, "batch.status");
  co_return schema::BatchStatus::UNKNOWN;
}

qorv_core::Task<BatchResults> BatchOperations::do_retrieve(std::string, boost::json::object) {
  raise_unsupported(_invoker, "batch.retrieve");
  co_return BatchResults{};
}

qorv_core::Task<std::vector<boost::json::object>> BatchOperations::do_list() {
  raise_unsupported(_invoker, "batch.list");
  co_return std::vector<boost::json::object>{};
}

qorv_core::Task<void> BatchOperations::do_cancel(std::string) {
  raise_unsupported(_invoker, "batch.cancel");
  co_return;
}

// The lookup is by exact name. An unmatched state is logged and mapped instead of thrown, so a
// listing can go on past it, while _invoke treats the result as an end state.
schema::BatchStatus BatchOperations::_map_batch_status(std::string_view processing_status,
                                                       const BatchStatusMap& batch_status_map) const {
  if (auto it = batch_status_map.find(processing_status); it != batch_status_map.end()) return it->second;
  _invoker._logger().warning(fmt::format("Found unknown processing status: {}. Assigning 'BatchStatus.UNKNOWN'.",
                                         qorv_core::pyrepr::quote(processing_status)));
  return schema::BatchStatus::UNKNOWN;
}

}  // namespace qorv_zavodizod::lm_invoker::operations
