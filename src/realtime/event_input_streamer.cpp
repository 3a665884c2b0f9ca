/*
 * Lets the caller supply realtime events by hand: push queues each one without waiting, while
 * stream_input has nothing to produce and finishes at once.
 */
#include "qorv_zavodizod/realtime/input_streamer/event_input_streamer.hpp"

namespace qorv_zavodizod::realtime_session::input_streamer {

EventInputStreamer::EventInputStreamer() { _additional_message = "Awaiting pushed input events."; }

qorv_core::Task<void> EventInputStreamer::stream_input() { co_return; }

void EventInputStreamer::push(schema::RealtimeEvent event) {
  _validate_initialization();
  input_queue->put_nowait(std::move(event));
}

}  // namespace qorv_zavodizod::realtime_session::input_streamer
