// Input streamer that captures the default Windows input device through PortAudio: each captured
// block (32-bit float) becomes one input audio event of signed 16-bit PCM, handed from the audio
// thread to the session's executor.
#pragma once

#include <memory>

#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"

namespace qorv_zavodizod::realtime_session::detail {
class PortAudioStream;
struct CaptureTarget;
}  // namespace qorv_zavodizod::realtime_session::detail

namespace qorv_zavodizod::realtime_session::input_streamer {

// The factor from a float sample to a 16-bit sample.
inline constexpr int PCM_16_MAX = 32767;

class WindowsMicInputStreamer : public BaseInputStreamer {
 public:
  // ZavodizodOSError off Windows.
  WindowsMicInputStreamer();

  // Opens and starts the capture stream (PortAudio's errors propagate), then checks every 0.1 s
  // for the session's termination (cancellation) while the stream is active; returns when it
  // stops or the streamer is closed. The stream is stopped and closed on the way out.
  qorv_core::Task<void> stream_input() override;
  // Stops and closes the stream (a stop failure is ignored), then runs the base close.
  qorv_core::Task<void> close() override;

  // The last stream opened; kept (closed) after close.
  std::shared_ptr<detail::PortAudioStream> stream;

  // One captured block: converted and handed to the session's executor while the streamer is
  // streaming, dropped otherwise. Runs on the audio thread.
  void _audio_callback(const float* indata, unsigned long frames);

 private:
  std::shared_ptr<detail::CaptureTarget> _target;
};

}  // namespace qorv_zavodizod::realtime_session::input_streamer
