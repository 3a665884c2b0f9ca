// Input streamer that records the default ALSA capture device through an `arecord` child
// process and queues what it reads as input audio events (16 kHz mono signed 16-bit PCM).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "qorv_zavodizod/realtime/constants/audio.hpp"
#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"

namespace qorv_zavodizod::realtime_session::detail {
class ChildProcess;
}

namespace qorv_zavodizod::realtime_session::input_streamer {

// The recorder's command line.
inline constexpr std::array<std::string_view, 10> RECORD_CMD = {"arecord", "-f", "S16_LE", "-c", "1",
                                                                "-r",      "16000", "-t", "raw", "-"};
// Most bytes one read hands on: 0.1 s of audio.
inline constexpr std::size_t CHUNK_SIZE = static_cast<std::size_t>(
    constants::InputAudioConfig::SAMPLE_RATE * constants::InputAudioConfig::CHANNELS *
    constants::InputAudioConfig::CHUNK_DURATION * constants::InputAudioConfig::BYTES_PER_SAMPLE);

class LinuxMicInputStreamer : public BaseInputStreamer {
 public:
  // ZavodizodOSError off Linux.
  LinuxMicInputStreamer();

  // Starts the recorder and queues each read (at most CHUNK_SIZE bytes, as it arrives) until
  // the session terminates (cancellation). Returns when the recorder's output ends after some
  // audio or the streamer has been closed; a recorder that cannot be started gives
  // std::system_error, one that ends before any audio (no capture device) ZavodizodRuntimeError.
  qorv_core::Task<void> stream_input() override;
  // Terminates the recorder and waits for its exit, then runs the base close.
  qorv_core::Task<void> close() override;

  // The last recorder started; kept after close.
  std::shared_ptr<detail::ChildProcess> record_process;

 private:
  // Set while close() runs: a read it ends is the end of the stream.
  bool _closing = false;
};

}  // namespace qorv_zavodizod::realtime_session::input_streamer
