// Base of every realtime input streamer: a source that puts RealtimeEvents on the session's
// input queue.
#pragma once

#include <memory>
#include <string>

#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/realtime/event_queue.hpp"
#include "qorv_zavodizod/realtime/schema/realtime_state.hpp"

namespace qorv_zavodizod::realtime_session::input_streamer {

class BaseInputStreamer {
 public:
  virtual ~BaseInputStreamer() = default;
  BaseInputStreamer(const BaseInputStreamer&) = delete;
  BaseInputStreamer& operator=(const BaseInputStreamer&) = delete;

  // Yields once, stores both references and logs "Starting '<Type>'. <hint>".
  virtual qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state,
                                           std::shared_ptr<RealtimeEventQueue> input_queue);
  // Produces this streamer's events until its source ends or the session terminates. The base's
  // body, reachable only by an explicit call, fails with ZavodizodNotImplementedError.
  virtual qorv_core::Task<void> stream_input() = 0;
  // Yields once and drops both references.
  virtual qorv_core::Task<void> close();

  std::shared_ptr<schema::RealtimeState> state;
  std::shared_ptr<RealtimeEventQueue> input_queue;

 protected:
  BaseInputStreamer() = default;

  // ZavodizodAttributeError unless both the queue and the state are set.
  void _validate_initialization() const;
  // Yields once; then ends the calling task by cancellation when the session is terminated.
  qorv_core::Task<void> _check_termination();

  // Usage hint at the end of the start line.
  std::string _additional_message;

  // The one logger of all input streamers.
  static const qorv_core::Logger& _logger();
};

}  // namespace qorv_zavodizod::realtime_session::input_streamer
