// Helpers of the streamer tests: a scratch directory, stand-in programs on PATH, an ALSA
// configuration that routes the default devices to files, and awaiting with a hang guard.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/task.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/event_queue.hpp"
#include "qorv_zavodizod/realtime/schema/realtime_state.hpp"
#include "support/env_guard.hpp"

// ASSERT_TRUE for coroutines: records the failure and leaves the coroutine.
#define CO_ASSERT_TRUE(cond)                    \
  if (!(cond)) {                                \
    ADD_FAILURE() << "expected: " #cond;        \
    co_return;                                  \
  }

namespace streamer_test {

namespace fs = std::filesystem;
namespace rs = qorv_zavodizod::realtime_session;
using rs::schema::RealtimeEvent;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A fresh directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "qorv_streamers_XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Installs an executable shell script under `dir`.
inline void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Puts `dir` first on PATH for the guard's life.
inline void prepend_path(qorv_test::EnvGuard& env, const fs::path& dir) {
  const char* old = std::getenv("PATH");
  env.set("PATH", dir.string() + ":" + (old ? old : "/usr/bin:/bin"));
}

// Points HOME at `home`, whose .asoundrc sends the default ALSA devices to files: playback is
// written to `out`, capture plays `in` back (then silence).
inline void route_alsa_to_files(qorv_test::EnvGuard& env, const fs::path& home, const fs::path& out,
                                const fs::path& in) {
  write_file(home / ".asoundrc",
             "pcm.!default { type asym\n"
             "  playback.pcm { type file; slave.pcm \"null\"; file \"" + out.string() + "\"; format \"raw\" }\n"
             "  capture.pcm { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" + in.string() +
             "\"; format \"raw\" } }\n");
  env.set("HOME", home.string());
}

// A named pipe a stand-in blocks on ("cat gate") until the test opens it and closes it again.
inline void make_gate(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}
inline void open_gate(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd >= 0) ::close(fd);
}

inline qorv_core::Task<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Awaits `task`; a task that takes longer than a generous bound aborts the test program instead
// of hanging it.
template <class T>
qorv_core::Task<T> guarded(qorv_core::Task<T> task, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto watchdog = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, bound);
  watchdog->async_wait([](boost::system::error_code ec) {
    if (ec) return;
    std::fputs("A streamer test waited too long.\n", stderr);
    std::abort();
  });
  struct Disarm {
    std::shared_ptr<boost::asio::steady_timer> timer;
    ~Disarm() { timer->cancel(); }
  } disarm{watchdog};
  if constexpr (std::is_void_v<T>)
    co_await std::move(task);
  else
    co_return co_await std::move(task);
}

inline qorv_core::Task<RealtimeEvent> next_event(rs::RealtimeEventQueue& queue) {
  co_return co_await guarded(queue.get());
}

}  // namespace streamer_test

#include <boost/asio/co_spawn.hpp>

#include "qorv_core/concurrency.hpp"

namespace streamer_test {

// A task started in the background whose end the test can await.
class Background {
 public:
  Background(const boost::asio::any_io_executor& ex, qorv_core::Task<void> task) : state_(std::make_shared<State>()) {
    boost::asio::co_spawn(ex, std::move(task), [s = state_](std::exception_ptr error) {
      s->error = error;
      s->done = true;
      s->gate.release();
    });
  }
  // Waits for the end; the task's error, or null.
  qorv_core::Task<std::exception_ptr> finished() {
    auto s = state_;
    if (!s->done) co_await guarded(s->gate.acquire());
    co_return s->error;
  }
  bool done() const { return state_->done; }

 private:
  struct State {
    qorv_core::AsyncSemaphore gate{0};
    bool done = false;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
};

}  // namespace streamer_test

namespace streamer_test {

inline void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A PCM WAV file (16-bit) holding `pcm` (interleaved little-endian samples).
inline std::string wav_file(int rate, int channels, const std::string& pcm) {
  std::string out = "RIFF";
  put_le(out, 36 + static_cast<std::uint32_t>(pcm.size()), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate * channels * 2, 4);
  put_le(out, channels * 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, static_cast<std::uint32_t>(pcm.size()), 4);
  return out + pcm;
}

// `frames` frames of a quiet saw tooth, as interleaved 16-bit samples.
inline std::string saw_pcm(std::size_t frames, int channels) {
  std::string out;
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) put_le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 200) * 40 - 4000)), 2);
  return out;
}

}  // namespace streamer_test
