#include "qorv_core/logging.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

std::string_view to_string(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

struct testing::LogCapture::State {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Logger>> loggers;
  std::vector<std::pair<std::size_t, std::shared_ptr<testing::LogCapture::State>>> captures;
  std::size_t next_capture = 1;
  std::atomic<int> captures_active{0};
  std::atomic<LogLevel> console_level{LogLevel::warning};
  std::shared_ptr<spdlog::logger> console;
  // The application's destination in place of the console, when set.
  std::mutex handler_mutex;
  std::shared_ptr<const LoggerManager::Handler> handler;

  Registry() {
    console = std::make_shared<spdlog::logger>("qorv", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    console->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-7l%$ %v");
    console->set_level(spdlog::level::trace);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may be used during static destruction
  return *r;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

void Logger::log(LogLevel level, std::string_view message, std::exception_ptr exception) const {
  Registry& r = registry();
  const bool console = level >= r.console_level.load(std::memory_order_relaxed);
  const bool capture = r.captures_active.load(std::memory_order_relaxed) > 0;
  if (!console && !capture) return;
  LogRecord record{name_, level, std::string(message), describe_exception(exception)};
  if (capture) {
    std::lock_guard lock(r.mutex);
    for (auto& [id, state] : r.captures) {
      std::lock_guard slock(state->mutex);
      state->records.push_back(record);
    }
  }
  if (!console) return;
  std::shared_ptr<const LoggerManager::Handler> handler;
  {
    std::lock_guard lock(r.handler_mutex);
    handler = r.handler;
  }
  if (handler) {
    try {
      (*handler)(record);
    } catch (...) {
    }
    return;
  }
  if (record.exception.empty())
    r.console->log(to_spdlog(level), "{} - {}", name_, record.message);
  else
    r.console->log(to_spdlog(level), "{} - {}\n{}", name_, record.message, record.exception);
}

bool Logger::is_enabled_for(LogLevel level) const noexcept {
  Registry& r = registry();
  return level >= r.console_level.load(std::memory_order_relaxed) ||
         r.captures_active.load(std::memory_order_relaxed) > 0;
}

std::shared_ptr<Logger> LoggerManager::get_logger(std::string_view name) const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(name));
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<Logger>(std::string(name));
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

void LoggerManager::set_level(LogLevel level) noexcept { registry().console_level.store(level); }

LogLevel LoggerManager::level() noexcept { return registry().console_level.load(); }

void LoggerManager::set_handler(Handler handler) {
  auto next = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
  Registry& r = registry();
  std::lock_guard lock(r.handler_mutex);
  // The previous function is released outside the lock, by whichever holder drops it last.
  r.handler.swap(next);
}

namespace testing {

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_capture++;
  r.captures.emplace_back(id_, state_);
  r.captures_active.fetch_add(1);
}

LogCapture::~LogCapture() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.captures, [&](const auto& p) { return p.first == id_; });
  r.captures_active.fetch_sub(1);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> LogCapture::messages(std::string_view logger, std::optional<LogLevel> level) const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& rec : state_->records)
    if ((logger.empty() || rec.logger == logger) && (!level || rec.level == *level)) out.push_back(rec.message);
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& rec : state_->records)
    if (rec.message.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace testing
}  // namespace qorv_core
