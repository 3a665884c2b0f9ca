#include "child_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace qorv_zavodizod::realtime_session::detail {

namespace asio = boost::asio;

// The process's descriptors are kept as plain numbers: every Asio object lives only for the
// operation that needs it (on a duplicate), so none outlives the event loop it was made on.
struct ChildProcess::Impl {
  std::vector<std::string> args;
  pid_t pid = -1;
  std::optional<int> status;
  // Read end of the child's standard output (a pipe).
  int out = -1;
  // Write end of the child's standard input (a pipe of STDIN_PIPE_CAPACITY bytes), non-blocking.
  int in = -1;
  // Readable once the child has exited.
  int pidfd = -1;
  // The operations under way, so that closing a stream can abort them.
  asio::posix::stream_descriptor* reading = nullptr;
  asio::posix::stream_descriptor* writing = nullptr;

  ~Impl() {
    for (int fd : {out, in, pidfd})
      if (fd >= 0) ::close(fd);
  }
};

namespace {

[[noreturn]] void throw_errno(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// A cancelled operation stays Asio's cancellation; any other failure becomes the standard
// library's OS error.
[[noreturn]] void throw_io_error(const boost::system::error_code& ec, const char* what) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw std::system_error(ec.value(), std::system_category(), what);
}

// Closes a descriptor when the holder goes.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Publishes the I/O object of an operation for as long as the operation's frame lives.
template <class Io>
struct InFlight {
  Io*& slot;
  InFlight(Io*& s, Io& io) : slot(s) { slot = &io; }
  ~InFlight() { slot = nullptr; }
};

int duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw_errno(errno, "dup");
  return copy;
}

// write(2) on a pipe whose reader is gone fails with EPIPE and raises SIGPIPE at the calling
// thread. The signal is blocked in this thread for the call and one it raised is taken back before
// the mask is restored, so the process's disposition is never involved.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &sigpipe, &old_mask);
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec now{};
    while (::sigtimedwait(&sigpipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return n;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (impl_->pid > 0 && !impl_->status) {
    ::kill(impl_->pid, SIGKILL);
    int status = 0;
    while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

qorv_core::Task<std::shared_ptr<ChildProcess>> ChildProcess::start(std::vector<std::string> argv, Piped piped) {
  auto impl = std::make_unique<Impl>();
  OwnedFd parent_end, child_end;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  // fds[0] is the read end, fds[1] the write end.
  const bool to_child = piped == Piped::STDIN;
  parent_end.fd = fds[to_child ? 1 : 0];
  child_end.fd = fds[to_child ? 0 : 1];
  if (to_child) {
    // What the child has not read yet stays small: a kernel that refuses the size keeps its default.
    ::fcntl(parent_end.fd, F_SETPIPE_SZ, static_cast<int>(STDIN_PIPE_CAPACITY));
    // Our writes wait in the event loop, never in the kernel; the child's end stays blocking.
    if (::fcntl(parent_end.fd, F_SETFL, ::fcntl(parent_end.fd, F_GETFL) | O_NONBLOCK) != 0)
      throw_errno(errno, "fcntl");
  }

  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, child_end.fd, piped == Piped::STDOUT ? 1 : 0);
  posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  // Only the three standard streams reach the child.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv.at(0).c_str(), &spawn.actions, nullptr, raw.data(), environ);
  if (rc != 0) throw_errno(rc, "Cannot start '" + argv[0] + "'");
  impl->pid = pid;
  impl->args = std::move(argv);
  std::shared_ptr<ChildProcess> child(new ChildProcess(std::move(impl)));
  ::close(child_end.release());
  (piped == Piped::STDOUT ? child->impl_->out : child->impl_->in) = parent_end.release();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) throw_errno(errno, "pidfd_open");
  child->impl_->pidfd = pidfd;
  co_return child;
}

qorv_core::Task<std::string> ChildProcess::read_some(std::size_t max_bytes) {
  if (impl_->out < 0) co_return std::string();
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, duplicate(impl_->out));
  std::string buffer(max_bytes, '\0');
  boost::system::error_code ec;
  const InFlight<asio::posix::stream_descriptor> mark(impl_->reading, pipe);
  const std::size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::string();
  if (ec) throw_io_error(ec, "read");
  buffer.resize(n);
  co_return buffer;
}

qorv_core::Task<void> ChildProcess::write(std::string_view data) {
  if (impl_->in < 0) throw_errno(EPIPE, "write");
  // Watches the pipe for room while it is full; made at the first wait.
  std::optional<asio::posix::stream_descriptor> room;
  std::optional<InFlight<asio::posix::stream_descriptor>> mark;
  while (!data.empty()) {
    if (impl_->in < 0) throw boost::system::system_error(asio::error::operation_aborted);
    const ssize_t n = write_without_sigpipe(impl_->in, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "write");
    if (!room) {
      room.emplace(co_await asio::this_coro::executor, duplicate(impl_->in));
      mark.emplace(impl_->writing, *room);
    }
    boost::system::error_code ec;
    // A reader that is gone also wakes the wait (the next write then fails with EPIPE).
    co_await room->async_wait(asio::posix::stream_descriptor::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw_io_error(ec, "write");
  }
}

void ChildProcess::close_stdin() {
  // A write under way closes its duplicate when it wakes from the cancelled wait, at the next turn
  // of the loop; only then does the child see the end of its input.
  if (impl_->writing) impl_->writing->cancel();
  if (impl_->in >= 0) ::close(std::exchange(impl_->in, -1));
}

void ChildProcess::close_stdout() {
  if (impl_->reading) impl_->reading->cancel();
  if (impl_->out >= 0) ::close(std::exchange(impl_->out, -1));
}

bool ChildProcess::has_stdin() const noexcept { return impl_->in >= 0; }

void ChildProcess::terminate() {
  if (impl_->status) return;
  // Through the pidfd, so a recycled process id is never signalled.
  if (::syscall(SYS_pidfd_send_signal, impl_->pidfd, SIGTERM, nullptr, 0) != 0 && errno != ESRCH)
    throw_errno(errno, "Cannot signal '" + impl_->args[0] + "'");
}

qorv_core::Task<int> ChildProcess::wait() {
  while (!impl_->status) {
    int status = 0;
    const pid_t r = ::waitpid(impl_->pid, &status, WNOHANG);
    if (r == impl_->pid) {
      impl_->status = status;
      break;
    }
    if (r < 0 && errno != EINTR) throw_errno(errno, "waitpid");
    if (r == 0) {
      asio::posix::stream_descriptor exit_watch(co_await asio::this_coro::executor, duplicate(impl_->pidfd));
      co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
  }
  co_return *impl_->status;
}

pid_t ChildProcess::pid() const noexcept { return impl_->pid; }
std::optional<int> ChildProcess::status() const noexcept { return impl_->status; }
const std::vector<std::string>& ChildProcess::args() const noexcept { return impl_->args; }

}  // namespace qorv_zavodizod::realtime_session::detail
