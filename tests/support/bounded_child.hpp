// Runs a piece of a test in a forked child process under a memory limit, and reports the most
// memory the piece added to the child's resident set.
//
//   auto outcome = qorv_test::run_bounded_child(std::size_t{1} << 30, [] { ...; return ""; });
//   EXPECT_TRUE(outcome.passed) << outcome.note;
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>

namespace qorv_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

struct ChildOutcome {
  // The piece returned an empty note and the child ended normally.
  bool passed = false;
  // What the piece returned, or how the child ended.
  std::string note;
  // The child's peak resident memory less its resident memory when the piece began.
  std::size_t peak_growth = 0;
};

// A /proc/self/status figure ("VmRSS", "VmHWM", "VmSize") in bytes.
inline std::size_t status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
  return 0;
}

// Runs `piece` in a child whose address space may grow by `budget` bytes beyond its size at the
// fork (RLIMIT_AS; not under the sanitizers, whose shadow memory takes the address space up
// front: there the peak alone tells). `piece` returns an empty text when what it checked held.
inline ChildOutcome run_bounded_child(std::size_t budget, const std::function<std::string()>& piece) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe failed", 0};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const std::size_t base = status_bytes("VmRSS");
    if (!kSanitized) {
      const rlimit limit{status_bytes("VmSize") + budget, RLIM_INFINITY};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    std::string note;
    try {
      note = piece();
    } catch (const std::bad_alloc&) {
      note = "out of memory";
    } catch (const std::exception& e) {
      note = std::string("exception: ") + e.what();
    } catch (...) {
      note = "unknown exception";
    }
    const std::size_t peak = status_bytes("VmHWM");
    const std::string report = std::to_string(peak > base ? peak - base : 0) + "\n" + note;
    [[maybe_unused]] const auto written = ::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildOutcome outcome;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.empty()) {
    outcome.note = WIFSIGNALED(status) ? "the child died of signal " + std::to_string(WTERMSIG(status))
                                       : "the child ended without a report";
    return outcome;
  }
  const std::size_t newline = report.find('\n');
  outcome.peak_growth = std::stoull(report.substr(0, newline));
  outcome.note = report.substr(newline + 1);
  outcome.passed = outcome.note.empty();
  return outcome;
}

}  // namespace qorv_test
