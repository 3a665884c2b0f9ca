// The default keyboard and console streamers on a real terminal: a child process runs a session
// started without streamers on the slave side of a pseudo-terminal; the test types on the master.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer/terminal_prompt.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"

namespace {

namespace asio = boost::asio;
namespace rs = qorv_zavodizod::realtime_session;
using rs::schema::RealtimeEvent;

// Shows each input line as the user's transcription and answers "echo: <line>".
class TerminalEchoSession : public rs::BaseRealtimeSession {
 protected:
  qorv_core::Task<void> _start(rs::InputStreamers inputs, rs::OutputStreamers outputs,
                               std::shared_ptr<rs::schema::RealtimeState> state) override {
    rs::RealtimeConversation conversation(inputs, outputs, state);
    auto output = conversation.output_queue();
    co_await conversation.run([output](RealtimeEvent event) -> qorv_core::Task<void> {
      output->put_nowait(event);
      output->put_nowait(RealtimeEvent::output_text("echo: " + event.data_bytes()));
      co_return;
    });
  }
};

enum ChildExit { kReturned = 0, kEndOfInput = 3, kOtherError = 4 };

// Runs the session with its default streamers and exits with how start() ended.
[[noreturn]] void run_child() {
  asio::io_context io;
  TerminalEchoSession session;
  int code = kOtherError;
  asio::co_spawn(io, session.start(), [&](std::exception_ptr e) {
    if (!e) {
      code = kReturned;
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const qorv_zavodizod::exceptions::ZavodizodRuntimeError& error) {
      try {
        std::rethrow_exception(error.cause());
      } catch (const rs::input_streamer::EndOfInputError&) {
        code = kEndOfInput;
      } catch (...) {
        e = error.cause();
      }
    } catch (...) {
    }
    if (code == kOtherError) std::fprintf(stderr, "start() failed: %s\n", qorv_core::describe_exception(e).c_str());
  });
  io.run();
  std::fflush(stdout);
  _exit(code);
}

struct Child {
  pid_t pid = -1;
  int master = -1;
  std::string seen;

  ~Child() {
    if (master >= 0) ::close(master);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void type(const std::string& keys) { ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Reads the terminal until `text` shows up (true) or the child is gone / ten seconds pass.
  bool wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Exit code of the child, -1 when it does not exit within ten seconds.
  int exit_code() {
    for (int i = 0; i < 1000; ++i) {
      char buf[1024];
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }
};

void spawn_on_terminal(Child& child) {
  std::fflush(nullptr);
  child.pid = ::forkpty(&child.master, nullptr, nullptr, nullptr);
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) run_child();
}

TEST(RealtimeTerminal, TypedLinesAreEchoedWithMarkersAndTheQuitCommandEndsCleanly) {
  Child child;
  spawn_on_terminal(child);
  child.type("hello\n");
  ASSERT_TRUE(child.wait_for("[response] echo: hello")) << child.seen;
  child.type("   \n");  // blank: nothing is sent
  child.type("again\n");
  ASSERT_TRUE(child.wait_for("[response] echo: again")) << child.seen;
  child.type("/QUIT\n");
  EXPECT_EQ(child.exit_code(), kReturned) << child.seen;

  // The console shows, per side change, the marker before the text (the terminal adds \r).
  std::string shown;
  for (char c : child.seen)
    if (c != '\r') shown += c;
  const std::string expected =
      "[user_transcription_start]\n[response] hello\n[assistant_transcription_start]\n[response] echo: hello\n"
      "[user_transcription_start]\n[response] again\n[assistant_transcription_start]\n[response] echo: again\n";
  std::string printed;
  for (std::size_t pos = 0; pos < shown.size();) {
    std::size_t end = shown.find('\n', pos);
    if (end == std::string::npos) break;
    std::string line = shown.substr(pos, end - pos + 1);
    if (line[0] == '[') printed += line;
    pos = end + 1;
  }
  EXPECT_EQ(printed, expected) << child.seen;
}

TEST(RealtimeTerminal, EndOfInputEndsTheConversationAsAFailedRead) {
  // Ctrl-D on the terminal.
  Child child;
  spawn_on_terminal(child);
  child.type("hi\n");
  ASSERT_TRUE(child.wait_for("[response] echo: hi")) << child.seen;
  child.type("\x04");
  EXPECT_EQ(child.exit_code(), kEndOfInput) << child.seen;

  // A closed standard input that cannot be polled.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    run_child();
  }
  Child closed;
  closed.pid = pid;
  EXPECT_EQ(closed.exit_code(), kEndOfInput);
}

}  // namespace
