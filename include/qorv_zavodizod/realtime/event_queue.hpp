// Unbounded queue of realtime events, for tasks of one session (one executor, one handler at a
// time). Putting never suspends; taking waits while the queue is empty.
#pragma once

#include <cstddef>
#include <deque>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/realtime/schema/realtime_event.hpp"

namespace qorv_zavodizod::realtime_session {

class RealtimeEventQueue {
 public:
  RealtimeEventQueue() = default;
  RealtimeEventQueue(const RealtimeEventQueue&) = delete;
  RealtimeEventQueue& operator=(const RealtimeEventQueue&) = delete;

  void put_nowait(schema::RealtimeEvent event) {
    events_.push_back(std::move(event));
    available_.release();
  }
  qorv_core::Task<void> put(schema::RealtimeEvent event) {
    put_nowait(std::move(event));
    co_return;
  }
  // The oldest event. A taker cancelled while it waits takes nothing: the event stays for the next.
  qorv_core::Task<schema::RealtimeEvent> get() {
    co_await available_.acquire();
    schema::RealtimeEvent event = std::move(events_.front());
    events_.pop_front();
    co_return event;
  }

  std::size_t size() const noexcept { return events_.size(); }
  bool empty() const noexcept { return events_.empty(); }

 private:
  std::deque<schema::RealtimeEvent> events_;
  // One unit per queued event.
  qorv_core::AsyncSemaphore available_{0};
};

}  // namespace qorv_zavodizod::realtime_session
