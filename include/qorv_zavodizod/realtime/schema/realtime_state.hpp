// Shared state of one running realtime session: the interruption flag, the console mode, the
// provider's session handle and the one-way termination signal.
//
// Every task of a session runs on one executor that never runs two handlers at once (the
// session's strand), so each field's critical section is one plain read or write that never
// suspends: the getters and setters are coroutines for the sessions' sake, but they complete
// without yielding. The termination signal is awaitable.
#pragma once

#include <memory>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/realtime/schema/realtime_event.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::realtime_session::schema {

class RealtimeState {
 public:
  struct Options {
    bool interruption = false;
    RealtimeEventType console_mode = RealtimeEventType::ACTIVITY;
    utils::Value session_handler{};
  };

  RealtimeState() = default;
  explicit RealtimeState(Options options)
      : interruption_(options.interruption),
        console_mode_(options.console_mode),
        session_handler_(std::move(options.session_handler)) {}
  RealtimeState(const RealtimeState&) = delete;
  RealtimeState& operator=(const RealtimeState&) = delete;

  // Map road: "interruption" (boolean), "console_mode" (a member's text) and "session_handler"
  // (any value); other keys are ignored. Fails with utils::ValidationError naming each bad field.
  static std::shared_ptr<RealtimeState> model_validate(const utils::AnyMap& data);

  qorv_core::Task<void> set_interruption(bool value) {
    interruption_ = value;
    co_return;
  }
  qorv_core::Task<bool> get_interruption() { co_return interruption_; }
  qorv_core::Task<void> set_console_mode(RealtimeEventType value) {
    console_mode_ = value;
    co_return;
  }
  qorv_core::Task<RealtimeEventType> get_console_mode() { co_return console_mode_; }
  qorv_core::Task<void> set_session_handler(utils::Value value) {
    session_handler_ = std::move(value);
    co_return;
  }
  qorv_core::Task<utils::Value> get_session_handler() { co_return session_handler_; }

  // Sets the signal once and for all and wakes every waiter; setting it again changes nothing.
  void set_terminated();
  bool get_terminated() const noexcept { return terminated_; }
  // Completes when the signal is set. A cancelled waiter leaves the others waiting.
  qorv_core::Task<void> wait_terminated();

 private:
  bool interruption_ = false;
  RealtimeEventType console_mode_ = RealtimeEventType::ACTIVITY;
  utils::Value session_handler_;
  bool terminated_ = false;
  // Holds one unit once terminated; each waiter takes it and hands it straight back.
  qorv_core::AsyncSemaphore terminated_gate_{0};
};

}  // namespace qorv_zavodizod::realtime_session::schema
