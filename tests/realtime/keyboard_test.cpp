/*
 * Tests the keyboard input streamer on a pipe instead of a terminal, checking which lines reach
 * the input queue, how streaming ends and what a cancellation or close leaves behind. A test
 * writes bytes into a Pipe, a PipeKeyboard reads the other end in a coroutine on an io_context,
 * and drain turns the queued events back into strings. The exception that ended the coroutine
 * arrives through its completion handler, so the reason for stopping is asserted apart from what
 * was queued. Streaming needs initialize to have set the state and queue first; one test skips
 * that step and expects a refusal.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer.hpp"
#include "realtime_test_kit.hpp"

namespace {

namespace asio = boost::asio;
namespace rs = qorv_zavodizod::realtime_session;
using qorv_zavodizod::exceptions::ZavodizodAttributeError;
using qorv_zavodizod::exceptions::ZavodizodRuntimeError;
using rs::RealtimeEventQueue;
using rs::input_streamer::EndOfInputError;
using rs::input_streamer::KeyboardInputStreamer;
using rs::input_streamer::TerminalPrompt;
using rs::schema::RealtimeEvent;
using rs::schema::RealtimeState;

// A keyboard streamer reading one end of a pipe in place of the terminal.
class PipeKeyboard : public KeyboardInputStreamer {
 public:
  // The base is constructed before fd_ is set, so the descriptor is usable only by calls made
  // after construction, such as _create_prompt.
  explicit PipeKeyboard(int fd, std::string quit = "/quit") : KeyboardInputStreamer(std::move(quit)), fd_(fd) {}
  bool has_prompt() const { return _session != nullptr; }

 protected:
  std::shared_ptr<TerminalPrompt> _create_prompt() override { return std::make_shared<TerminalPrompt>(fd_); }

 private:
  int fd_;
};

// Owns both descriptors of a pipe: fds[0] is the read end and fds[1] the write end. A value of -1
// in fds[1] marks the write end as already closed.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    close_write();
    ::close(fds[0]);
  }
  // Nothing reads in parallel while this runs, so the text must fit in the pipe's buffer or the
  // write would block the test.
  void write(const std::string& text) { ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void close_write() {
    // Swapping in -1 makes a second call harmless, which matters because the destructor calls this
    // again after a test has closed the end itself.
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
};

// Data of each queued event, activities as "<activity>".
std::vector<std::string> drain(RealtimeEventQueue& queue, asio::io_context& io) {
  std::vector<std::string> out;
  while (!queue.empty()) {
    // get() is awaitable, so each event is taken by a small coroutine whose result comes back
    // through a future.
    auto future = asio::co_spawn(io, [&]() -> qorv_core::Task<std::string> {
      RealtimeEvent event = co_await queue.get();
      EXPECT_TRUE(event.metadata.empty());
      // The angle brackets keep a termination activity apart from a typed line that happens to
      // read "termination".
      co_return event.type == rs::schema::RealtimeEventType::ACTIVITY ? "<" + event.data_bytes() + ">" : event.data_bytes();
    }, asio::use_future);
    // An earlier run may have left the context stopped; without the restart, run_one would return
    // at once and the loop below would spin for ever. The loop drives the context on this thread
    // because blocking on the future would leave nobody to run the coroutine.
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    out.push_back(future.get());
  }
  return out;
}

struct KeyboardRun {
  std::vector<std::string> queued;
  // Null if the coroutine returned normally, otherwise the exception that ended it.
  std::exception_ptr outcome;
  bool terminated;
};

// Streams `input` (the write end closed afterwards) through a keyboard with `quit`.
KeyboardRun run_keyboard(const std::string& input, const std::string& quit) {
  Pipe pipe;
  pipe.write(input);
  // Closing before reading starts gives the reader an end of input after the last byte. With the
  // end left open, input without a quit command would keep io.run() waiting for ever.
  pipe.close_write();
  asio::io_context io;
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<RealtimeEventQueue>();
  // Declared after the pipe, so it is destroyed before the pipe closes the descriptor it reads.
  PipeKeyboard keyboard(pipe.fds[0], quit);
  KeyboardRun run;
  asio::co_spawn(io, [&]() -> qorv_core::Task<void> {
    co_await keyboard.initialize(state, queue);
    co_await keyboard.stream_input();
  }, [&](std::exception_ptr e) { run.outcome = e; });
  io.run();
  io.restart();
  run.terminated = state->get_terminated();
  run.queued = drain(*queue, io);
  return run;
}

TEST(RealtimeKeyboardInputStreamer, LinesBlanksAndTheQuitCommand) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string quit;
    std::string input;
    V queued;
    bool ends_by_quit;
  };
  // The first and third rows together show that the typed line is lower-cased and then compared
  // with the command as given: "/QuIt" becomes "/quit" and matches "/quit", but nothing typed can
  // match "/Quit". The second row ends without a newline, so a last unfinished line must still
  // count. In the first row "later" stays out of the queue because reading stops at the quit
  // command.
  const Case cases[] = {
      {"quit in any case ends; blanks skipped; spaces kept", "/quit", "hello\n\n \t \n  spaced  \n/QuIt\nlater\n",
       V{"hello", "  spaced  ", "<termination>"}, true},
      {"quit with a blank around it is text", "/quit", " /quit\n/quit \n/Quit", V{" /quit", "/quit ", "<termination>"}, true},
      {"upper-case quit command never matches", "/Quit", "/Quit\n/quit\n", V{"/Quit", "/quit"}, false},
      {"empty quit command never matches", "", "\n   \nx\n", V{"x"}, false},
      {"carriage returns are line ends", "/quit", "a\r\n/quit\r\n", V{"a", "<termination>"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyboardRun run = run_keyboard(c.input, c.quit);
    EXPECT_EQ(run.queued, c.queued);
    // Holds for both endings: running out of input sets the termination signal just as the quit
    // command does.
    EXPECT_TRUE(run.terminated);
    if (c.ends_by_quit) {
      // Quitting surfaces as a cancellation, not as a normal return.
      EXPECT_TRUE(qorv_core::is_cancellation(run.outcome));
    } else {
      // The input ran out: a failed read, never an endless loop of empty lines.
      try {
        std::rethrow_exception(run.outcome);
      } catch (const ZavodizodRuntimeError& e) {
        EXPECT_EQ(e.str(), "Failed to read keyboard input. Check that the terminal is available, then retry.");
        EXPECT_EQ(e.code(), "QORV-INF-RUNTIME-ERR");
        // The end of input is wrapped: the runtime error carries the message for the user, and its
        // cause keeps the original exception.
        EXPECT_THROW(std::rethrow_exception(e.cause()), EndOfInputError);
      } catch (...) {
        ADD_FAILURE() << qorv_core::describe_exception(std::current_exception());
      }
    }
  }
}

// The keyboard is not initialised here, so finding the hint in the log proves that it is written
// before the check that refuses to stream.
TEST(RealtimeKeyboardInputStreamer, LogsTheQuitHintThenRefusesWhenNotInitialised) {
  qorv_core::testing::LogCapture logs;
  asio::io_context io;
  KeyboardInputStreamer keyboard("it's");
  std::exception_ptr outcome;
  asio::co_spawn(io, keyboard.stream_input(), [&](std::exception_ptr e) { outcome = e; });
  io.run();
  EXPECT_THROW(std::rethrow_exception(outcome), ZavodizodAttributeError);
  EXPECT_EQ(logs.messages("qorv_zavodizod.realtime_session.input_streamer.input_streamer"),
            std::vector<std::string>{"Type \"it's\" to end the conversation."});
}

// A keyboard waiting on an open, silent pipe.
struct WaitingKeyboard {
  // Members are initialised in declaration order, so the pipe must stay above the keyboard, which
  // takes its read descriptor.
  Pipe pipe;
  asio::io_context io;
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  std::shared_ptr<RealtimeEventQueue> queue = std::make_shared<RealtimeEventQueue>();
  PipeKeyboard keyboard{pipe.fds[0]};
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool done = false;

  void start() {
    asio::co_spawn(io, [this]() -> qorv_core::Task<void> {
      co_await keyboard.initialize(state, queue);
      co_await keyboard.stream_input();
    }, asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
      outcome = e;
      done = true;
    }));
    // poll() runs only what is ready, whereas run() would block on the silent pipe. The repeated
    // passes let the coroutine get through initialisation to its pending read, and the assertion
    // confirms that it has not ended early.
    for (int i = 0; i < 10; ++i) io.poll();
    ASSERT_FALSE(done);
  }
};

TEST(RealtimeKeyboardInputStreamer, TerminationElsewhereCancelsThePendingRead) {
  WaitingKeyboard w;
  w.start();
  // Set directly on the shared state, as another part of a session could do, while the read is
  // still pending. run() below returns only if this wakes the keyboard.
  w.state->set_terminated();
  w.io.run();
  EXPECT_TRUE(w.done);
  EXPECT_TRUE(qorv_core::is_cancellation(w.outcome));
  EXPECT_TRUE(w.queue->empty());

  // Already terminated: nothing is read, nothing queued.
  Pipe pipe;
  // Input is ready before streaming starts, so an empty queue at the end shows that the
  // termination check wins over available data.
  pipe.write("hello\n");
  auto state = std::make_shared<RealtimeState>();
  state->set_terminated();
  auto queue = std::make_shared<RealtimeEventQueue>();
  PipeKeyboard keyboard(pipe.fds[0]);
  asio::io_context io;
  std::exception_ptr outcome;
  asio::co_spawn(io, [&]() -> qorv_core::Task<void> {
    co_await keyboard.initialize(state, queue);
    co_await keyboard.stream_input();
  }, [&](std::exception_ptr e) { outcome = e; });
  io.run();
  EXPECT_TRUE(qorv_core::is_cancellation(outcome));
  EXPECT_TRUE(queue->empty());
}

TEST(RealtimeKeyboardInputStreamer, OutsideCancellationLeavesTheSignalUnset) {
  WaitingKeyboard w;
  w.start();
  // Cancels the coroutine through its slot and not through the shared state. The outcome is a
  // cancellation as well, but the termination flag has to stay false.
  w.cancel.emit(asio::cancellation_type::terminal);
  w.io.run();
  EXPECT_TRUE(w.done);
  EXPECT_TRUE(qorv_core::is_cancellation(w.outcome));
  EXPECT_FALSE(w.state->get_terminated());
}

TEST(RealtimeKeyboardInputStreamer, CloseDropsOnlyThePrompt) {
  WaitingKeyboard w;
  w.start();
  asio::co_spawn(w.io, w.keyboard.close(), asio::detached);
  // poll() and not run(), because the read is still pending and run() would wait for a line that
  // has not been written yet.
  w.io.poll();
  EXPECT_FALSE(w.keyboard.has_prompt());
  EXPECT_EQ(w.keyboard.state, w.state);
  EXPECT_EQ(w.keyboard.input_queue, w.queue);
  // The pending read kept its own prompt and still delivers the line; the next read has none.
  w.pipe.write("still here\n");
  // The line completes the pending read and is queued; the loop then asks for another line, finds
  // no prompt and fails, which ends the coroutine and lets run() return.
  w.io.run();
  EXPECT_EQ(drain(*w.queue, w.io), std::vector<std::string>{"still here"});
  EXPECT_THROW(std::rethrow_exception(w.outcome), ZavodizodAttributeError);
  // Unlike the end of input, a missing prompt does not set the termination signal.
  EXPECT_FALSE(w.state->get_terminated());
}

}  // namespace
