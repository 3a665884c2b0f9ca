#include "qorv_core/concurrency.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

namespace asio = boost::asio;

namespace {

thread_local bool in_blocking_call = false;

// Waits on a timer that never expires by itself; it is woken by cancel().
Task<boost::system::error_code> sleep_until_woken(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace

asio::thread_pool& worker_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace detail {

BlockingCallScope::BlockingCallScope() noexcept : previous_(in_blocking_call) { in_blocking_call = true; }
BlockingCallScope::~BlockingCallScope() { in_blocking_call = previous_; }

void ensure_can_block(const char* operation) {
  if (in_blocking_call) return;
  if (asio::detail::thread_context::top_of_thread_call_stack() != nullptr)
    throw RuntimeError(std::string(operation) +
                       " cannot be called from a thread that is running an event loop; "
                       "await the operation instead.");
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

void run_private_loop(asio::io_context& ctx) {
  std::exception_ptr error;
  std::thread runner([&] {
    try {
      ctx.run();
    } catch (...) {
      error = std::current_exception();
    }
  });
  runner.join();
  if (error) std::rethrow_exception(error);
}

ChildSet::ChildSet(asio::any_io_executor ex)
    : ex_(std::move(ex)), wake_(ex_, asio::steady_timer::time_point::max()) {}

void ChildSet::spawn(Task<void> task) {
  Child& child = children_.emplace_back();
  ++running_;
  asio::co_spawn(ex_, std::move(task),
                 asio::bind_cancellation_slot(child.signal.slot(),
                                              [self = shared_from_this(), &child](std::exception_ptr error) mutable {
                                                self->on_done(child, std::move(error));
                                                // Release the set later: the child's frame is still
                                                // being torn down and uses the signal's slot.
                                                auto ex = self->ex_;
                                                asio::post(ex, [keep = std::move(self)] {});
                                              }));
  if (cancelled_) child.signal.emit(asio::cancellation_type::terminal);
}

void ChildSet::cancel() {
  cancelled_ = true;
  for (auto& child : children_)
    if (!child.done) child.signal.emit(asio::cancellation_type::terminal);
}

void ChildSet::on_done(Child& child, std::exception_ptr error) {
  child.done = true;
  --running_;
  if (error && !first_error_) {
    first_error_ = error;
    cancel();
  }
  if (running_ == 0) wake_.cancel();
}

Task<void> ChildSet::wait() {
  auto self = shared_from_this();
  bool parent_cancelled = false;
  bool restore_throw_if_cancelled = true;
  while (running_ > 0) {
    std::exception_ptr thrown;
    try {
      co_await sleep_until_woken(wake_);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (running_ == 0) break;
    if (parent_cancelled) continue;
    auto state = co_await asio::this_coro::cancellation_state;
    if (!thrown && state.cancelled() == asio::cancellation_type::none) continue;
    // The awaiting coroutine was cancelled: stop the children and keep waiting for them.
    parent_cancelled = true;
    restore_throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    cancel();
  }
  if (parent_cancelled) {
    co_await asio::this_coro::throw_if_cancelled(restore_throw_if_cancelled);
    detail::throw_cancelled();
  }
  if (first_error_) std::rethrow_exception(first_error_);
}

}  // namespace detail

Task<void> parallel_gather(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  auto children = std::make_shared<detail::ChildSet>(co_await asio::this_coro::executor);
  for (auto& task : tasks) children->spawn(std::move(task));
  co_await children->wait();
}

TaskGroup::TaskGroup(asio::any_io_executor ex) : children_(std::make_shared<detail::ChildSet>(std::move(ex))) {}

TaskGroup::~TaskGroup() {
  if (children_->running() > 0) children_->cancel();
}

void TaskGroup::spawn(Task<void> task) { children_->spawn(std::move(task)); }
void TaskGroup::cancel() { children_->cancel(); }
std::size_t TaskGroup::running() const noexcept { return children_->running(); }
Task<void> TaskGroup::wait() { return children_->wait(); }

AsyncSemaphore::AsyncSemaphore(std::size_t initial) : count_(initial) {}

bool AsyncSemaphore::try_acquire() noexcept {
  if (count_ == 0 || !waiters_.empty()) return false;
  --count_;
  return true;
}

Task<void> AsyncSemaphore::acquire() {
  if (try_acquire()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter waiter{&timer};
  auto it = waiters_.insert(waiters_.end(), &waiter);
  std::exception_ptr error;
  try {
    co_await sleep_until_woken(timer);
  } catch (...) {
    error = std::current_exception();
  }
  if (waiter.granted) {
    if (!error) co_return;
    release();  // pass the unit on
  } else {
    waiters_.erase(it);
    if (!error) detail::throw_cancelled();
  }
  std::rethrow_exception(error);
}

void AsyncSemaphore::release() {
  if (waiters_.empty()) {
    ++count_;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer->cancel();
}

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncLockGuard::unlock() noexcept {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

Task<AsyncLockGuard> AsyncMutex::scoped_lock() {
  co_await lock();
  co_return AsyncLockGuard(*this);
}

}  // namespace qorv_core
