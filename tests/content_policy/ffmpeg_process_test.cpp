// How ffmpeg is found and run: PATH entries, the descriptors the child gets, and a watch that fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio_segment/audio_segment.hpp"
#include "qorv_core/exceptions.hpp"
#include "support/env_guard.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace fs = std::filesystem;
namespace as = qorv_zavodizod::audio_segment;

// A private directory holding a fake "ffmpeg" script, put first on PATH while alive (or PATH set
// to `path` when given, with "{dir}" replaced by the directory).
class FakeFfmpeg {
 public:
  explicit FakeFfmpeg(const std::string& script, std::string path = "{dir}:/usr/bin:/bin") {
    std::string pattern = (fs::temp_directory_path() / "qorv_fake_ffmpeg_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::ofstream(dir_ / "ffmpeg") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(dir_ / "ffmpeg", fs::perms::owner_all);
    for (auto at = path.find("{dir}"); at != std::string::npos; at = path.find("{dir}"))
      path.replace(at, 5, dir_.string());
    path_.set("PATH", path);
  }
  ~FakeFfmpeg() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  qorv_test::EnvGuard path_;
};

// Changes the working directory while alive.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::string decode_failure(std::string_view format = "mp3") {
  try {
    (void)as::AudioSegment::from_bytes("not audio", format);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(FfmpegProcess, OnlyAbsolutePathEntriesAreSearched) {
  FakeFfmpeg fake("exit 0", "/nonexistent-qorv");
  InDirectory here(fake.dir());
  // An empty entry, ".", and a relative entry all name the working directory, where "ffmpeg" is.
  for (const char* path : {":/nonexistent-qorv", "/nonexistent-qorv:", ".", "./", "sub/..", "/nonexistent-qorv::/x"}) {
    qorv_test::EnvGuard with_path("PATH", path);
    EXPECT_EQ(as::find_program("ffmpeg"), std::nullopt) << '"' << path << '"';
  }
  const std::string absolute = "/nonexistent-qorv::" + fake.dir().string();
  qorv_test::EnvGuard with_path("PATH", absolute);
  EXPECT_EQ(as::find_program("ffmpeg"), (fake.dir() / "ffmpeg").string());
}

TEST(FfmpegProcess, ChildGetsOnlyItsThreePipes) {
  // A socket opened without close-on-exec, at a number no pipe takes.
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  const int high = ::fcntl(socket_fd, F_DUPFD, 200);
  ::close(socket_fd);
  ASSERT_GE(high, 200);
  // The script reports its open descriptors on stderr, which the decode error quotes.
  FakeFfmpeg fake("echo fds: $(ls /proc/$$/fd) >&2; exit 3");
  const std::string message = decode_failure();
  ::close(high);
  ASSERT_NE(message.find("fds: 0 1"), std::string::npos) << message;
  EXPECT_EQ(message.find(" " + std::to_string(high)), std::string::npos) << message;
}

std::atomic<int> polls{0};
std::string pid_file;

// A poll that fails once the child has written its pid.
int failing_poll(pollfd*, nfds_t, int) {
  ++polls;
  for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  errno = ENOMEM;
  return -1;
}

TEST(FfmpegProcess, FailedWatchStopsAndReapsFfmpeg) {
  FakeFfmpeg fake("echo $$ > \"$(dirname \"$0\")/pid.tmp\"; mv \"$(dirname \"$0\")/pid.tmp\" \"$(dirname \"$0\")/pid\"; "
                  "exec sleep 5");
  pid_file = (fake.dir() / "pid").string();
  as::detail::set_poll_function(&failing_poll);
  const std::string message = decode_failure();
  as::detail::set_poll_function(nullptr);
  EXPECT_EQ(message, "ffmpeg could not be watched and was stopped.");
  EXPECT_GE(polls.load(), 1);
  std::string pid_text;
  std::ifstream(pid_file) >> pid_text;
  ASSERT_FALSE(pid_text.empty());
  // Killed and reaped: no such process is left, not even a zombie.
  EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(pid_text)), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace

}  // namespace QORV_UNITY_ID
