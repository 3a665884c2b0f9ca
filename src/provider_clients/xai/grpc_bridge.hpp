// Callback-API gRPC calls awaited from Asio coroutines. gRPC runs the callbacks on its own threads;
// each completion is posted to the awaiting coroutine's executor. A cancelled await calls TryCancel
// and still waits for gRPC's final callback, so no call outlives the state it writes into.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>

#include "qorv_core/task.hpp"

namespace qorv_zavodizod::provider_clients::xai::bridge {

namespace asio = boost::asio;

// Throws the typed error of a failed call (or a cancellation when `cancelled`).
[[noreturn]] void throw_status(const grpc::Status& status, bool cancelled);

// A parked awaiter: resuming posts its completion to the executor it awaits on.
struct Waiter {
  std::function<void()> fire;
  explicit operator bool() const noexcept { return static_cast<bool>(fire); }

  template <class Handler>
  static Waiter of(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    return Waiter{[shared, executor]() {
      asio::post(executor, [shared]() {
        asio::get_associated_cancellation_slot(*shared).clear();
        std::move (*shared)();
      });
    }};
  }
};

inline void resume(Waiter waiter) { waiter.fire(); }

// State shared by a call and its awaiter: the context, the end status and one waiter.
struct CallState {
  grpc::ClientContext context;
  std::mutex mutex;
  bool done = false;
  bool cancelled = false;
  grpc::Status status;
  Waiter waiter;

  // Called once by gRPC's final callback.
  void finish(const grpc::Status& s) {
    Waiter h;
    {
      std::lock_guard lock(mutex);
      done = true;
      status = s;
      h = std::move(waiter);
    }
    if (h) resume(std::move(h));
  }

  void cancel() {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      cancelled = true;
    }
    context.TryCancel();
  }
};

// Waits until `ready()` holds (checked under the state's lock) or the call ended. A cancellation of
// the await cancels the call; the wait then lasts until gRPC reports the end. When the awaiter is
// parked, `park()` runs under the lock and, when it answers true, `act()` runs after it (gRPC may run
// a reaction inline, so nothing is started under the lock).
template <class Ready, class Park, class Act>
qorv_core::Task<void> wait(std::shared_ptr<CallState> state, Ready ready, Park park, Act act) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [state, &ready, &park, &act](auto handler) {
        std::unique_lock lock(state->mutex);
        if (state->done || ready()) {
          lock.unlock();
          resume(Waiter::of(std::move(handler)));
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([weak = std::weak_ptr<CallState>(state)](asio::cancellation_type) {
            if (auto s = weak.lock()) s->cancel();
          });
        state->waiter = Waiter::of(std::move(handler));
        const bool start = park();
        lock.unlock();
        if (start) act();
      },
      asio::use_awaitable);
}

// Waits for the end of the call.
inline qorv_core::Task<void> wait_done(std::shared_ptr<CallState> state) {
  return wait(std::move(state), [] { return false; }, [] { return false; }, [] {});
}

template <class Request, class Response>
struct UnaryCall : CallState {
  Request request;
  Response response;
};

// One unary call: `start(context, request, response, on_done)` issues it on a stub.
template <class Request, class Response, class Start>
qorv_core::Task<Response> unary(Request request, const std::function<void(grpc::ClientContext&)>& configure,
                                Start start) {
  auto call = std::make_shared<UnaryCall<Request, Response>>();
  call->request = std::move(request);
  configure(call->context);
  start(&call->context, &call->request, &call->response, [call](grpc::Status s) { call->finish(s); });
  co_await wait_done(call);
  if (!call->status.ok() || call->cancelled) throw_status(call->status, call->cancelled);
  co_return std::move(call->response);
}

// A server-streaming call read one message at a time. The reactor keeps itself alive until gRPC's
// final callback, so dropping the reader after a cancel never frees a running call.
template <class Request, class Message>
class ReadReactor : public grpc::ClientReadReactor<Message> {
 public:
  static std::shared_ptr<ReadReactor> make() {
    std::shared_ptr<ReadReactor> r(new ReadReactor);
    r->state_ = std::make_shared<CallState>();
    r->self_ = r;
    return r;
  }

  grpc::ClientContext& context() { return state_->context; }
  Request request;

  // After the stub has been given this reactor.
  void start() { this->StartCall(); }

  // The next message, none at a clean end; a failed or cancelled call throws.
  qorv_core::Task<std::optional<Message>> next() {
    co_await wait(
        state_, [this] { return have_message_; },
        [this] { return !std::exchange(reading_, true); }, [this] { this->StartRead(&message_); });
    std::lock_guard lock(state_->mutex);
    if (have_message_) {
      have_message_ = false;
      co_return std::move(message_);
    }
    if (!state_->status.ok() || state_->cancelled) throw_status(state_->status, state_->cancelled);
    co_return std::nullopt;
  }

  bool done() {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  void cancel() { state_->cancel(); }
  // Cancels unless ended, then waits for the end, even when the awaiting coroutine is being cancelled.
  qorv_core::Task<void> close() {
    cancel();
    co_await asio::this_coro::reset_cancellation_state();
    co_await wait_done(state_);
  }

  void OnReadDone(bool ok) override {
    Waiter h;
    {
      std::lock_guard lock(state_->mutex);
      reading_ = false;
      if (!ok) return;  // the final callback follows
      have_message_ = true;
      h = std::move(state_->waiter);
    }
    if (h) resume(std::move(h));
  }

  void OnDone(const grpc::Status& status) override {
    state_->finish(status);
    std::shared_ptr<ReadReactor> last = std::move(self_);
  }

 private:
  ReadReactor() = default;
  std::shared_ptr<CallState> state_;
  std::shared_ptr<ReadReactor> self_;
  Message message_;
  bool have_message_ = false;
  bool reading_ = false;
};

// A client-streaming call: writes every message in order, then half-closes and awaits the reply.
template <class Message, class Response>
class WriteReactor : public grpc::ClientWriteReactor<Message> {
 public:
  static std::shared_ptr<WriteReactor> make(std::vector<Message> messages) {
    std::shared_ptr<WriteReactor> r(new WriteReactor);
    r->state_ = std::make_shared<CallState>();
    r->messages_ = std::move(messages);
    r->self_ = r;
    return r;
  }
  grpc::ClientContext& context() { return state_->context; }
  Response response;

  qorv_core::Task<Response> run() {
    write_next();
    this->StartCall();
    co_await wait_done(state_);
    if (!state_->status.ok() || state_->cancelled) throw_status(state_->status, state_->cancelled);
    co_return std::move(response);
  }

  void OnWriteDone(bool ok) override {
    if (ok) write_next();
  }
  void OnDone(const grpc::Status& status) override {
    state_->finish(status);
    std::shared_ptr<WriteReactor> last = std::move(self_);
  }

 private:
  WriteReactor() = default;
  void write_next() {
    if (next_ < messages_.size())
      this->StartWrite(&messages_[next_++]);
    else
      this->StartWritesDone();
  }
  std::shared_ptr<CallState> state_;
  std::shared_ptr<WriteReactor> self_;
  std::vector<Message> messages_;
  std::size_t next_ = 0;
};

}  // namespace qorv_zavodizod::provider_clients::xai::bridge
