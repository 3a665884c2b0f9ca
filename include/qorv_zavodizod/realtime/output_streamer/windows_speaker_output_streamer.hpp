// Output streamer that plays audio events on the default Windows output device through a
// PortAudio stream (24 kHz mono signed 16-bit), writing in a worker thread.
#pragma once

#include <memory>

#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"

namespace qorv_zavodizod::realtime_session::detail {
class PortAudioStream;
}

namespace qorv_zavodizod::realtime_session::output_streamer {

class WindowsSpeakerOutputStreamer : public BaseOutputStreamer {
 public:
  WindowsSpeakerOutputStreamer();

  // ZavodizodOSError off Windows; then the base initialisation, then opens and starts the
  // stream (PortAudio's errors propagate).
  qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state) override;
  // Plays the bytes of an audio event (ZavodizodValueError for an odd byte count) and pauses
  // OutputAudioConfig::DELAY; other events are ignored. A playback failure is logged and raised,
  // which ends the conversation.
  qorv_core::Task<void> handle(schema::RealtimeEvent event) override;
  // Waits for a write in flight, stops and closes the stream (failures ignored), then runs the
  // base close.
  qorv_core::Task<void> close() override;

  // The last stream opened; kept (closed) after close.
  std::shared_ptr<detail::PortAudioStream> stream;
};

}  // namespace qorv_zavodizod::realtime_session::output_streamer
