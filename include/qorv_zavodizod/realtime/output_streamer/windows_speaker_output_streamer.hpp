// Output streamer that plays audio events on the default Windows output device through a
// PortAudio stream (24 kHz mono signed 16-bit), writing in a worker thread.
#pragma once

#include <memory>

#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/paced_output.hpp"

namespace qorv_zavodizod::realtime_session::detail {
class PortAudioStream;
}

namespace qorv_zavodizod::realtime_session::output_streamer {

class WindowsSpeakerOutputStreamer : public BaseOutputStreamer, public detail::PacedOutput {
 public:
  WindowsSpeakerOutputStreamer();

  // ZavodizodOSError off Windows; then the base initialisation, then opens and starts the
  // stream (PortAudio's errors propagate).
  qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state) override;
  // Plays the bytes of an audio event (ZavodizodValueError for an odd byte count) and pauses
  // OutputAudioConfig::DELAY; other events are ignored. A playback failure is logged and raised,
  // which ends the conversation. After the end of the conversation audio is dropped.
  qorv_core::Task<void> handle(schema::RealtimeEvent event) override;
  // Later audio is dropped; a write under way still finishes. The stop in close() plays what the
  // stream holds either way.
  void end_of_conversation(bool play_out) override;
  // Waits for a write in flight, stops and closes the stream (failures ignored), then runs the
  // base close.
  qorv_core::Task<void> close() override;

  // The last stream opened; kept (closed) after close.
  std::shared_ptr<detail::PortAudioStream> stream;

 private:
  // Set by end_of_conversation() until the next initialize().
  bool _ended = false;
};

}  // namespace qorv_zavodizod::realtime_session::output_streamer
