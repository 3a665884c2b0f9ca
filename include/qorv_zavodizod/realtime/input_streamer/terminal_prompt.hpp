// Line prompt over a terminal or any other readable descriptor (standard input by default).
// Each read waits for readability on the event loop, so a pending read can be cancelled and
// leaves no thread behind. Line editing is the terminal's own (canonical mode).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "qorv_core/task.hpp"

namespace qorv_zavodizod::realtime_session::input_streamer {

// The input ended (Ctrl-D on a terminal, or a closed pipe or file) before a line was read.
class EndOfInputError : public std::runtime_error {
 public:
  EndOfInputError() : std::runtime_error("End of input reached while reading a line.") {}
};

class TerminalPrompt : public std::enable_shared_from_this<TerminalPrompt> {
 public:
  // Reads `fd`, which stays owned by the caller.
  explicit TerminalPrompt(int fd = 0);
  ~TerminalPrompt();
  TerminalPrompt(const TerminalPrompt&) = delete;
  TerminalPrompt& operator=(const TerminalPrompt&) = delete;

  // The next line, without its line end. A last line without a line end is returned when the
  // input ends; after that, EndOfInputError. A failing read throws std::system_error.
  qorv_core::Task<std::string> prompt_async();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_zavodizod::realtime_session::input_streamer
