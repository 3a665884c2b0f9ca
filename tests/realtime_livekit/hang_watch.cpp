// A test that runs past its limit (QORV_TEST_HANG_SECONDS, 300 s by default) has the stack of every
// thread printed, by gdb where it is installed, and the program aborted: a wait that never ends then
// shows where it waits, instead of ending silently at the harness's time-out.
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

std::chrono::seconds hang_limit() {
  if (const char* text = std::getenv("QORV_TEST_HANG_SECONDS"); text != nullptr && std::atoi(text) > 0)
    return std::chrono::seconds(std::atoi(text));
  return std::chrono::seconds(300);
}

// Prints every thread's stack through gdb, waiting at most a minute for it.
void print_stacks() {
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(getpid());
  const char* argv[] = {"gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t child = 0;
  const int failed =
      posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::fprintf(stderr, "(gdb is not installed: no stacks)\n");
    return;
  }
  for (int waited = 0; waited < 600; ++waited) {
    if (waitpid(child, nullptr, WNOHANG) == child) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// What the watching thread and the listener share; never destroyed, as the thread outlives main().
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::string name;  // the running test, empty between tests
  std::chrono::steady_clock::time_point deadline;
  unsigned long generation = 0;
};

void watch(Watch& w, std::chrono::seconds limit) {
  std::unique_lock lock(w.mutex);
  for (;;) {
    if (w.name.empty()) {
      w.changed.wait(lock);
      continue;
    }
    const unsigned long generation = w.generation;
    if (w.changed.wait_until(lock, w.deadline, [&] { return w.generation != generation; })) continue;
    std::fprintf(stderr, "\n%s has run for %lld s: the stacks of every thread follow, then the program aborts.\n",
                 w.name.c_str(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    lock.unlock();
    print_stacks();
    std::abort();
  }
}

class HangWatch : public testing::EmptyTestEventListener {
 public:
  explicit HangWatch(Watch& w) : watch_(w), limit_(hang_limit()) {
    std::thread([&w = watch_, limit = limit_] { watch(w, limit); }).detach();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard lock(watch_.mutex);
    watch_.name = std::string(info.test_suite_name()) + "." + info.name();
    watch_.deadline = std::chrono::steady_clock::now() + limit_;
    ++watch_.generation;
    watch_.changed.notify_all();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(watch_.mutex);
    watch_.name.clear();
    ++watch_.generation;
    watch_.changed.notify_all();
  }

 private:
  Watch& watch_;
  const std::chrono::seconds limit_;
};

[[maybe_unused]] const bool kWatching = [] {
  static Watch* const shared = new Watch;
  testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(*shared));
  return true;
}();

}  // namespace
