// Output streamer that prints the conversation's text, speaker-change markers and activities to
// standard output. Audio and images are not shown.
#pragma once

#include "qorv_zavodizod/realtime/output_streamer/event_output_streamer.hpp"

namespace qorv_zavodizod::realtime_session::output_streamer {

// A new emitter whose one handler prints each event as one line on standard output:
// "[<type>]" followed by a blank and the value when the event has one (text as it is, any
// other value as JSON).
std::shared_ptr<qorv_core::EventEmitter> make_print_emitter();

class ConsoleOutputStreamer : public EventOutputStreamer {
 public:
  ConsoleOutputStreamer();

  qorv_core::Task<void> handle(schema::RealtimeEvent event) override;
};

}  // namespace qorv_zavodizod::realtime_session::output_streamer
