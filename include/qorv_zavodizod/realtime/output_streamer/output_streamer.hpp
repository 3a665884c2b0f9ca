// Base of every realtime output streamer: a sink the session hands every output event.
#pragma once

#include <memory>
#include <string>

#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/realtime/schema/realtime_event.hpp"
#include "qorv_zavodizod/realtime/schema/realtime_state.hpp"

namespace qorv_zavodizod::realtime_session::output_streamer {

class BaseOutputStreamer {
 public:
  virtual ~BaseOutputStreamer() = default;
  BaseOutputStreamer(const BaseOutputStreamer&) = delete;
  BaseOutputStreamer& operator=(const BaseOutputStreamer&) = delete;

  // Yields once, stores the state and logs "Starting '<Type>'. <hint>".
  virtual qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state);
  // Deals with one output event. The base's body, reachable only by an explicit call, fails
  // with ZavodizodNotImplementedError.
  virtual qorv_core::Task<void> handle(schema::RealtimeEvent event) = 0;
  // Yields once and drops the state.
  virtual qorv_core::Task<void> close();

  std::shared_ptr<schema::RealtimeState> state;

 protected:
  BaseOutputStreamer() = default;

  // ZavodizodAttributeError unless the state is set.
  void _validate_initialization() const;

  std::string _additional_message;

  // The one logger of all output streamers.
  static const qorv_core::Logger& _logger();
};

}  // namespace qorv_zavodizod::realtime_session::output_streamer
