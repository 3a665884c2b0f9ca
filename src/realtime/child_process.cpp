#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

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
  // Our end of a socket pair standing in for the child's standard input: Asio sends on sockets
  // with MSG_NOSIGNAL, so a write to a dead reader fails with EPIPE instead of raising SIGPIPE.
  int in = -1;
  // Readable once the child has exited.
  int pidfd = -1;
  // The operations under way, so that closing a stream can abort them.
  asio::posix::stream_descriptor* reading = nullptr;
  asio::local::stream_protocol::socket* writing = nullptr;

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
  if (piped == Piped::STDOUT) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  } else {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw_errno(errno, "socketpair");
  }
  parent_end.fd = fds[0];
  child_end.fd = fds[1];
  // The child only reads its input.
  if (piped == Piped::STDIN) ::shutdown(child_end.fd, SHUT_WR);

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
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor, asio::local::stream_protocol(),
                                              duplicate(impl_->in));
  boost::system::error_code ec;
  const InFlight<asio::local::stream_protocol::socket> mark(impl_->writing, socket);
  co_await asio::async_write(socket, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_io_error(ec, "write");
}

void ChildProcess::close_stdin() {
  if (impl_->writing) impl_->writing->cancel();
  if (impl_->in >= 0) {
    // Ends the child's input even while a write under way holds a duplicate.
    ::shutdown(impl_->in, SHUT_WR);
    ::close(std::exchange(impl_->in, -1));
  }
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
