// The LiveKit room stand-in on werift (tests/realtime_livekit/werift/room.mjs), an independent WebRTC
// stack, run as a Node.js child process for one test. Its packages come from
// `npm ci --prefix tests/realtime_livekit/werift` (scripts/install-deps.sh runs it).
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

extern char** environ;

namespace werift_room {

inline std::string directory() { return std::string(QORV_SOURCE_DIR) + "/tests/realtime_livekit/werift"; }

class Room {
 public:
  // Starts the stand-in with its options (a JSON object) and waits for its port.
  explicit Room(const std::string& options) {
    if (!std::filesystem::exists(directory() + "/node_modules/werift/package.json"))
      throw std::runtime_error("The werift room's packages are missing: run `npm ci --prefix " + directory() +
                               "` (scripts/install-deps.sh does).");
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    const std::string script = directory() + "/room.mjs";
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), const_cast<char*>(options.c_str()),
                    nullptr};
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    if (spawned != 0) {
      close(out[0]);
      close(input_);
      throw std::runtime_error("Node.js could not be started (is `node` on PATH?)");
    }
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    if (!wait_for([this] { return port_ != 0 || ended_; }, std::chrono::seconds(60)) || port_ == 0) {
      stop();
      throw std::runtime_error("The werift room did not start: " + joined());
    }
  }

  ~Room() { stop(); }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Waits until a line holds `text` (true) or the timeout passes (false).
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for([&] { return text_.find(text) != std::string::npos; }, timeout);
  }

  // The lines printed so far, each a JSON object.
  std::vector<boost::json::value> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The "fault" texts: what a LiveKit server would refuse.
  std::vector<std::string> faults() {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (const auto* object = line.if_object(); object != nullptr && object->contains("fault"))
        out.emplace_back(object->at("fault").as_string());
    return out;
  }
  std::string joined() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  // Waits until `ready` holds (it runs under mutex_) or the timeout passes.
  bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, ready);
  }

  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        boost::system::error_code ec;
        boost::json::value value = boost::json::parse(line, ec);
        std::lock_guard lock(mutex_);
        text_ += line + "\n";
        if (ec) continue;
        if (const auto* object = value.if_object(); object != nullptr && object->contains("port"))
          port_ = static_cast<int>(object->at("port").to_number<std::int64_t>());
        lines_.push_back(std::move(value));
        changed_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void stop() {
    if (pid_ <= 0) return;
    close(input_);  // the room exits when its input closes
    if (!wait_for([this] { return ended_; }, std::chrono::seconds(10))) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid_ = 0;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<boost::json::value> lines_;
  std::string text_;
  int port_ = 0;
  bool ended_ = false;
};

}  // namespace werift_room
