// Named loggers over one process-wide registry. spdlog writes the console output;
// capture sinks see every record (tests assert on exact lines).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv_core {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

std::string_view to_string(LogLevel level) noexcept;

struct LogRecord {
  std::string logger;
  LogLevel level;
  std::string message;
  // Type and text of an attached exception (empty when none).
  std::string exception;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }

  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  void error(std::string_view message, std::exception_ptr exception = nullptr) const {
    log(LogLevel::error, message, std::move(exception));
  }
  void log(LogLevel level, std::string_view message, std::exception_ptr exception = nullptr) const;

  // True when a record at this level reaches any destination (console or capture).
  bool is_enabled_for(LogLevel level) const noexcept;

 private:
  std::string name_;
};

// Cheap handle to the process-wide logger registry.
class LoggerManager {
 public:
  LoggerManager() = default;

  // The logger of that name; the same name gives the same logger.
  std::shared_ptr<Logger> get_logger(std::string_view name) const;

  // Threshold of the console output (default: warning).
  static void set_level(LogLevel level) noexcept;
  static LogLevel level() noexcept;

  // Every record at or above the threshold goes to `handler` instead of the console, on the thread
  // that logs it; an empty function restores the console. Safe at any time from any thread: a call
  // already running on another thread may finish after this returns, and the function is destroyed
  // once its last call has ended. What the handler throws is dropped.
  using Handler = std::function<void(const LogRecord&)>;
  static void set_handler(Handler handler);
};

namespace testing {

// Records every log line (all levels) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Messages of one logger (all loggers when name is empty), optionally at one level.
  std::vector<std::string> messages(std::string_view logger = {}, std::optional<LogLevel> level = std::nullopt) const;
  bool contains(std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::size_t id_;
};

}  // namespace testing
}  // namespace qorv_core
