// Event records, event-type texts and emitters.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core {

// Event types. A block's start and end types are the type followed by a suffix ("thinking_start").
struct EventType {
  static constexpr std::string_view ACTIVITY = "activity";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view RESPONSE = "response";
  static constexpr std::string_view STATUS = "status";
  static constexpr std::string_view THINKING = "thinking";
};

struct EventTypeSuffix {
  static constexpr std::string_view START = "_start";
  static constexpr std::string_view END = "_end";
};

struct Event {
  std::optional<std::string> id;
  boost::json::value value;
  std::string type = std::string(EventType::RESPONSE);
  LogLevel level = LogLevel::info;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  boost::json::object metadata;

  boost::json::object to_json() const;
};

class EventEmitter;

namespace detail {
// The handlers `emitter.emit` awaits in order when `emitter` is a plain EventEmitter (no override
// of emit); null for any other emitter.
const std::vector<std::function<Task<void>(const Event&)>>* plain_handlers(const EventEmitter& emitter) noexcept;
}  // namespace detail

// Receiver of stream events. The base hands each event to its handlers in order.
class EventEmitter {
 public:
  using Handler = std::function<Task<void>(const Event&)>;

  EventEmitter() = default;
  explicit EventEmitter(std::vector<Handler> handlers) : handlers_(std::move(handlers)) {}
  virtual ~EventEmitter() = default;
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  virtual Task<void> emit(Event event);
  void add_handler(Handler handler) { handlers_.push_back(std::move(handler)); }

 private:
  friend Task<void> emit_to_caller(std::shared_ptr<EventEmitter> emitter, Event event);
  friend const std::vector<Handler>* detail::plain_handlers(const EventEmitter& emitter) noexcept;
  std::vector<Handler> handlers_;
};

// Hands `event` to the caller's `emitter` on the library's behalf: what the emitter raises (its
// handlers, an override of emit) leaves as the caller's own error (CallerError).
Task<void> emit_to_caller(std::shared_ptr<EventEmitter> emitter, Event event);

// An emitter the caller pulls events from; `emit` waits while the buffer is full. Not shared across
// threads: the call that emits and the coroutine that reads run on one strand (or one thread).
class ChannelEventEmitter : public EventEmitter {
 public:
  explicit ChannelEventEmitter(boost::asio::any_io_executor executor, std::size_t capacity = 1024);
  ~ChannelEventEmitter() override;

  Task<void> emit(Event event) override;
  // Next event, or none once the emitter is closed and drained.
  Task<std::optional<Event>> next();
  // Ends the stream: pending and later `next` calls return none after the buffered events.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_core
