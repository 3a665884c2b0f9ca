// A child process started from the executable search path, with one piped standard stream,
// driven from an Asio executor. Nothing here touches the process-wide signal disposition or
// installs a SIGCHLD handler: the exit is watched through a pidfd.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/task.hpp"

namespace qorv_zavodizod::realtime_session::detail {

class ChildProcess {
 public:
  // The capacity asked for the pipe of a child's standard input: what the child has not read yet,
  // 85 to 170 ms of 24 kHz 16-bit audio (the kernel fills it one page at a time).
  static constexpr std::size_t STDIN_PIPE_CAPACITY = 8192;

  // Which standard stream the parent holds; the other one is inherited and standard error goes
  // to the null device.
  enum class Piped { STDIN, STDOUT };

  // Starts `argv[0]` (looked up on PATH) with `argv` on the calling coroutine's executor.
  // Throws std::system_error when the program cannot be started.
  static qorv_core::Task<std::shared_ptr<ChildProcess>> start(std::vector<std::string> argv, Piped piped);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped.
  ~ChildProcess();

  // Up to `max_bytes` of the child's standard output, as soon as any are available; empty at its
  // end. Throws std::system_error on a read error.
  qorv_core::Task<std::string> read_some(std::size_t max_bytes);
  // Hands all of `data` to the child's standard input; completes once the pipe has taken the
  // last byte (the flow-control wait): nothing is buffered here beyond `data` itself. A child that
  // is gone gives std::system_error (EPIPE), never SIGPIPE.
  qorv_core::Task<void> write(std::string_view data);
  // Ends the child's standard input (no-op without one or when already closed).
  void close_stdin();
  // Stops reading the child's standard output: a pending read ends as aborted, and a child
  // blocked writing to a full pipe gets EPIPE instead of waiting for ever.
  void close_stdout();
  // True when the parent holds the child's standard input and it is still open.
  bool has_stdin() const noexcept;
  // Sends SIGTERM unless the child has been reaped; a child that is already gone is ignored.
  void terminate();
  // Waits for the exit and reaps the child; returns the wait status (see waitpid).
  qorv_core::Task<int> wait();

  pid_t pid() const noexcept;
  // The wait status once reaped.
  std::optional<int> status() const noexcept;
  const std::vector<std::string>& args() const noexcept;

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_zavodizod::realtime_session::detail
