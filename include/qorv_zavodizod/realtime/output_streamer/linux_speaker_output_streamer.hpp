// Output streamer that plays audio events on the default ALSA playback device through an
// `aplay` child process (24 kHz mono signed 16-bit PCM on its standard input).
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/paced_output.hpp"

namespace qorv_zavodizod::realtime_session::detail {
class ChildProcess;
}

namespace qorv_zavodizod::realtime_session::output_streamer {

// The player's command line.
inline constexpr std::array<std::string_view, 10> PLAY_CMD = {"aplay", "-f", "S16_LE", "-c", "1",
                                                              "-r",    "24000", "-t", "raw", "-"};

class LinuxSpeakerOutputStreamer : public BaseOutputStreamer, public detail::PacedOutput {
 public:
  // How long a close at the end of a finished conversation lets the player play what it holds.
  static constexpr double DRAIN_LIMIT = 2.0;

  LinuxSpeakerOutputStreamer();

  // ZavodizodOSError off Linux; then the base initialisation, then starts the player
  // (std::system_error when it cannot be started).
  qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state) override;
  // Writes the bytes of an audio event to the player, waits for the pipe to take them and
  // pauses OutputAudioConfig::DELAY; other events are ignored. A player gone before it took any
  // audio (no playback device) raises ZavodizodRuntimeError; one gone later is logged and raised
  // (std::system_error). Either ends the conversation; a write that close() ends is abandoned with
  // a cancellation. After the end of the conversation audio is dropped.
  qorv_core::Task<void> handle(schema::RealtimeEvent event) override;
  // Ends the player's input (a write under way returns), and without `play_out` terminates it.
  void end_of_conversation(bool play_out) override;
  // Closes the player's input, terminates it and waits for its exit, then runs the base close.
  // After end_of_conversation(true) the player first plays what it holds: close waits for its
  // exit for at most DRAIN_LIMIT seconds.
  qorv_core::Task<void> close() override;

  // The last player started; kept after close.
  std::shared_ptr<detail::ChildProcess> play_process;

 private:
  // Set from close() until the next initialize(): a write it ends is abandoned (a cancellation), not
  // a failure.
  bool _closing = false;
  // Audio has reached the current player.
  bool _played = false;
  // Set by end_of_conversation() until the next initialize().
  bool _ended = false;
  bool _play_out = false;
};

}  // namespace qorv_zavodizod::realtime_session::output_streamer
