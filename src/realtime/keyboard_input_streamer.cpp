#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer/keyboard_input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/terminal_prompt.hpp"
#include "detail.hpp"

namespace qorv_zavodizod::realtime_session::input_streamer {

namespace asio = boost::asio;

struct TerminalPrompt::Impl {
  int fd;
  // Regular files and descriptors that the reactor cannot watch are read directly: they never
  // block.
  bool direct = false;
  bool probed = false;
  bool ended = false;
  std::string buffer;
};

TerminalPrompt::TerminalPrompt(int fd) : impl_(std::make_unique<Impl>()) { impl_->fd = fd; }

TerminalPrompt::~TerminalPrompt() = default;

namespace {

// Waits until `fd` is readable through a duplicate that lives only for this wait, so no I/O
// object outlives the read (or the event loop). The descriptor stays in blocking mode (it is
// shared with whoever else holds `fd`): the read that follows readiness does not block.
// Returns false when the reactor cannot watch the descriptor.
qorv_core::Task<bool> wait_readable(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, copy);
  auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  // Not registered with epoll (EPERM, as for /dev/null).
  if (ec == asio::error::operation_not_supported) co_return false;
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

}  // namespace

qorv_core::Task<std::string> TerminalPrompt::prompt_async() {
  auto self = shared_from_this();
  Impl& s = *impl_;
  for (;;) {
    if (auto end = s.buffer.find('\n'); end != std::string::npos) {
      std::string line = s.buffer.substr(0, end);
      s.buffer.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    if (s.ended) {
      if (s.buffer.empty()) throw EndOfInputError();
      co_return std::exchange(s.buffer, {});
    }
    if (!s.probed) {
      s.probed = true;
      struct stat info {};
      s.direct = ::fstat(s.fd, &info) == 0 && S_ISREG(info.st_mode);
    }
    if (!s.direct && !co_await wait_readable(s.fd)) s.direct = true;
    char chunk[4096];
    ssize_t n = ::read(s.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) {
      s.ended = true;
    } else {
      s.buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

namespace {

constexpr const char* READ_FAILED_MESSAGE =
    "Failed to read keyboard input. Check that the terminal is available, then retry.";

// The white space that the blank-line test strips (ASCII only).
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\r\v\f\x1c\x1d\x1e\x1f") == std::string_view::npos;
}

// ASCII lower case; other bytes are kept as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A struct, not a variant: the race operator below flattens variant operands into its result.
struct ReadOutcome {
  std::string line;
  std::exception_ptr error;
};

// Completes normally whatever the read does, so that the race below ends on the first
// operand to finish rather than the first to succeed.
qorv_core::Task<ReadOutcome> read_line(std::shared_ptr<TerminalPrompt> prompt) {
  try {
    co_return ReadOutcome{co_await prompt->prompt_async(), nullptr};
  } catch (...) {
    co_return ReadOutcome{{}, std::current_exception()};
  }
}

}  // namespace

KeyboardInputStreamer::KeyboardInputStreamer(std::string quit_cmd_) : quit_cmd(std::move(quit_cmd_)) {
  _additional_message = "Type and press Enter to send a message.";
}

std::shared_ptr<TerminalPrompt> KeyboardInputStreamer::_create_prompt() { return std::make_shared<TerminalPrompt>(); }

qorv_core::Task<void> KeyboardInputStreamer::initialize(std::shared_ptr<schema::RealtimeState> state_,
                                                        std::shared_ptr<RealtimeEventQueue> input_queue_) {
  co_await BaseInputStreamer::initialize(std::move(state_), std::move(input_queue_));
  _session = _create_prompt();
}

qorv_core::Task<void> KeyboardInputStreamer::close() {
  _session.reset();
  co_return;
}

qorv_core::Task<std::string> KeyboardInputStreamer::_read_input_with_termination_check() {
  using namespace asio::experimental::awaitable_operators;
  if (!_session) throw exceptions::ZavodizodAttributeError(detail::NOT_INITIALIZED_MESSAGE);
  // The race keeps its own references: close() during a pending read only drops the streamer's.
  auto prompt = _session;
  auto session_state = state;
  // Both operands are awaited until they have settled; the loser is cancelled.
  auto winner = co_await (read_line(prompt) || session_state->wait_terminated());
  // Cancelled from outside while waiting: pass the cancellation on, the signal untouched.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    qorv_core::detail::throw_cancelled();
  // Termination wins, also when the line arrived at the same time.
  if (winner.index() == 1 || session_state->get_terminated()) qorv_core::detail::throw_cancelled();
  ReadOutcome outcome = std::get<0>(std::move(winner));
  if (!outcome.error) co_return std::move(outcome.line);
  std::exception_ptr error = outcome.error;
  session_state->set_terminated();
  if (qorv_core::is_cancellation(error)) std::rethrow_exception(error);
  throw exceptions::ZavodizodRuntimeError(READ_FAILED_MESSAGE, {.error = error});
}

qorv_core::Task<void> KeyboardInputStreamer::stream_input() {
  _logger().info("Type " + qorv_core::pyrepr::quote(quit_cmd) + " to end the conversation.");
  _validate_initialization();
  for (;;) {
    std::string line = co_await _read_input_with_termination_check();
    if (is_blank(line)) continue;
    if (ascii_lower(line) == quit_cmd) {
      co_await input_queue->put(schema::RealtimeEvent::activity(schema::RealtimeActivityType::TERMINATION));
      state->set_terminated();
      qorv_core::detail::throw_cancelled();
    }
    co_await input_queue->put(schema::RealtimeEvent::input_text(std::move(line)));
  }
}

}  // namespace qorv_zavodizod::realtime_session::input_streamer
