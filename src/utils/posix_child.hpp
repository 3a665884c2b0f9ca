// Small pieces for running a child process with posix_spawn and collecting its piped output.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace qorv_zavodizod::utils::posix_child {

// A file descriptor closed when its owner goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// What a finished child left: its exit status (-1 when it did not exit) and what it wrote to its
// standard output and standard error.
struct ProcessResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// `argv` as the null-terminated array posix_spawn takes; valid while `argv` is unchanged.
inline std::vector<char*> spawn_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace qorv_zavodizod::utils::posix_child
