// Input streamer that reads typed lines from the terminal: each non-blank line becomes an input
// text event, and the quit command ends the conversation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/terminal_prompt.hpp"

namespace qorv_zavodizod::realtime_session::input_streamer {

inline constexpr std::string_view DEFAULT_QUIT_CMD = "/quit";

class KeyboardInputStreamer : public BaseInputStreamer {
 public:
  explicit KeyboardInputStreamer(std::string quit_cmd = std::string(DEFAULT_QUIT_CMD));

  // Runs the base initialisation, then creates a new prompt.
  qorv_core::Task<void> initialize(std::shared_ptr<schema::RealtimeState> state,
                                   std::shared_ptr<RealtimeEventQueue> input_queue) override;
  // Reads lines until the quit command (termination activity queued, termination signal set,
  // then cancellation), the termination signal (cancellation) or a failed read (termination
  // signal set, then ZavodizodRuntimeError; the end of input is such a failure). Never returns.
  qorv_core::Task<void> stream_input() override;
  // Drops the prompt only; the state and the queue stay.
  qorv_core::Task<void> close() override;

  // Compared with each typed line in lower case; stored as given.
  std::string quit_cmd;

 protected:
  // One line, raced against the termination signal; see stream_input.
  qorv_core::Task<std::string> _read_input_with_termination_check();
  // The prompt `initialize` creates.
  virtual std::shared_ptr<TerminalPrompt> _create_prompt();

  std::shared_ptr<TerminalPrompt> _session;
};

}  // namespace qorv_zavodizod::realtime_session::input_streamer
