// Spawning a coroutine that a cancellation slot may stop at any moment, also before its first step.
//
// Boost 1.81's co_spawn, given a handler bound to a cancellation slot, lets a cancellation emitted
// before the coroutine's first step escape from the event loop's run() ("co_await: Operation
// canceled") instead of reaching the handler. qorv_core::spawn never binds the caller's slot to
// co_spawn: it keeps a cancellation that comes first and hands it to the handler without running
// the task, and forwards a later one into the running coroutine.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include "qorv_core/task.hpp"

namespace qorv_core {

namespace detail {

[[noreturn]] void throw_cancelled();

// What a spawned coroutine shares with the caller's cancellation slot.
struct SpawnCancellation {
  enum class Stage { before, running, ended };

  // The coroutine's executor, where a cancellation is emitted while the task runs.
  explicit SpawnCancellation(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  // The task starts; true when a terminal cancellation came first.
  bool begin() {
    std::lock_guard lock(mutex);
    stage = Stage::running;
    return (pending & boost::asio::cancellation_type::terminal) != boost::asio::cancellation_type::none;
  }
  void end() {
    std::lock_guard lock(mutex);
    stage = Stage::ended;
  }

  std::mutex mutex;
  Stage stage = Stage::before;
  boost::asio::cancellation_type pending = boost::asio::cancellation_type::none;
  // Bound to co_spawn: emitted only on the coroutine's executor while the task runs, never before
  // its first step.
  boost::asio::cancellation_signal signal;
  const boost::asio::any_io_executor executor;
};

// Installed in the caller's slot, which may be emitted on any thread: a cancellation before the
// task's start is kept for it, one while it runs is posted to its executor, one after its end is
// dropped.
struct SpawnForwarder {
  std::shared_ptr<SpawnCancellation> state;

  void operator()(boost::asio::cancellation_type type) const {
    std::lock_guard lock(state->mutex);
    if (state->stage == SpawnCancellation::Stage::before) {
      state->pending = state->pending | type;
    } else if (state->stage == SpawnCancellation::Stage::running) {
      boost::asio::post(state->executor, [state = state, type] {
        {
          std::lock_guard running_lock(state->mutex);
          if (state->stage != SpawnCancellation::Stage::running) return;
        }
        state->signal.emit(type);
      });
    }
  }
};

template <class T>
Task<T> spawned_task(std::shared_ptr<SpawnCancellation> state, Task<T> task) {
  if (state->begin()) {
    state->end();
    throw_cancelled();
  }
  struct Ended {
    SpawnCancellation& state;
    ~Ended() { state.end(); }
  } ended{*state};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    co_return co_await std::move(task);
  }
}

// The handler without its slot binder, if it has one.
template <class Handler>
Handler&& unbound(Handler&& handler) {
  return std::move(handler);
}
template <class Target, class Slot>
Target&& unbound(boost::asio::cancellation_slot_binder<Target, Slot>&& handler) {
  return std::move(handler.get());
}

struct InitiateSpawn {
  template <class Handler, class T>
  void operator()(Handler&& handler, boost::asio::any_io_executor ex, Task<T> task) const {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) {
      boost::asio::co_spawn(ex, std::move(task), std::forward<Handler>(handler));
      return;
    }
    auto state = std::make_shared<SpawnCancellation>(ex);
    slot.template emplace<SpawnForwarder>(SpawnForwarder{state});
    boost::asio::co_spawn(ex, spawned_task(state, std::move(task)),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), unbound(std::move(handler))));
  }
};

template <class T>
struct SpawnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// As boost::asio::co_spawn(ex, task, token), safe with a token bound to a cancellation slot
// (boost::asio::bind_cancellation_slot) that is emitted at any moment from any thread: a
// cancellation emitted before the task's first step completes the token with the cancellation
// (qorv_core::is_cancellation true) and the task never runs; one emitted while it runs reaches it
// as co_spawn's would; one after its end is dropped. The task runs on `ex` when it is a strand,
// else on a new strand of it. The completion is co_spawn's: void(std::exception_ptr, T), or
// void(std::exception_ptr) for Task<void>. As with co_spawn, the slot's signal holds the strand
// once the call has been spawned, so it goes before the executor's context.
template <class T, class Token>
auto spawn(const boost::asio::any_io_executor& ex, Task<T> task, Token&& token) {
  return boost::asio::async_initiate<Token, typename detail::SpawnSignature<T>::type>(
      detail::InitiateSpawn{}, token, detail::serial_executor(ex), std::move(task));
}

// As above on the context's executor (an io_context).
template <class Context, class T, class Token>
  requires std::is_convertible_v<Context&, boost::asio::execution_context&>
auto spawn(Context& context, Task<T> task, Token&& token) {
  return qorv_core::spawn(boost::asio::any_io_executor(context.get_executor()), std::move(task),
                          std::forward<Token>(token));
}

}  // namespace qorv_core
