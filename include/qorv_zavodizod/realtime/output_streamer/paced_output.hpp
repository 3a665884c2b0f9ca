// An output streamer whose handle waits for a device to take the audio (the speakers), and so
// paces every output after it in the conversation's fan-out. The conversation tells it when it has
// finished, so that it holds back no output any more.
#pragma once

namespace qorv_zavodizod::realtime_session::detail {

class PacedOutput {
 public:
  // The conversation has finished: a write under way ends, and later audio events are dropped.
  // With `play_out` the device plays what it already holds, and the next close waits for that
  // (for a bounded time); without it the device stops at once.
  virtual void end_of_conversation(bool play_out) = 0;

 protected:
  PacedOutput() = default;
  ~PacedOutput() = default;
};

}  // namespace qorv_zavodizod::realtime_session::detail
