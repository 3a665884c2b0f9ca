// Input streamer fed by the application: each pushed event goes straight onto the session's
// input queue.
#pragma once

#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"

namespace qorv_zavodizod::realtime_session::input_streamer {

class EventInputStreamer : public BaseInputStreamer {
 public:
  EventInputStreamer();

  // Nothing to do: events arrive through push().
  qorv_core::Task<void> stream_input() override;
  // Queues `event` unchanged; ZavodizodAttributeError unless initialised. Call it on the
  // session's executor.
  void push(schema::RealtimeEvent event);
};

}  // namespace qorv_zavodizod::realtime_session::input_streamer
