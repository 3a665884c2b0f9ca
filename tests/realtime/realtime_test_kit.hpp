// Scripted streamers and helpers shared by the realtime tests.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/event.hpp"
#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"
#include "support/events.hpp"

namespace realtime_test {

namespace rs = qorv_zavodizod::realtime_session;
using rs::schema::RealtimeEvent;

// Even a zero duration suspends the caller, since the wait completes through the executor, so
// other ready coroutines get a chance to run.
inline qorv_core::Task<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Journal of what the streamers of one test did, in order.
struct Journal {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
  bool has(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  // Gives the first match, or -1 if the line is absent. As -1 is smaller than every real position,
  // an order check such as index(a) < index(b) also passes when a is missing, so confirm its
  // presence with has().
  std::ptrdiff_t index(const std::string& line) const {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == line) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
};

// Puts its events on the input queue (a pause before each), then either ends, waits for ever,
// or fails. Records when its task starts and ends and when it is closed.
class ScriptedInput : public rs::input_streamer::BaseInputStreamer {
 public:
  enum class After { end, wait, fail };
  ScriptedInput(std::string name, std::shared_ptr<Journal> journal, std::vector<RealtimeEvent> events,
                After after = After::wait, bool fail_close = false)
      : name_(std::move(name)), journal_(std::move(journal)), events_(std::move(events)), after_(after),
        fail_close_(fail_close) {}

  qorv_core::Task<void> stream_input() override {
    // Throws before anything is recorded, so an uninitialised streamer leaves no "started" line in
    // the journal.
    _validate_initialization();
    running_ = true;
    journal_->add(name_ + " started");
    // A destructor does the recording so that "stopped" appears however the coroutine ends: by
    // returning, by throwing or by being cancelled in one of the awaits below.
    struct Mark {
      ScriptedInput* self;
      ~Mark() {
        self->running_ = false;
        self->journal_->add(self->name_ + " stopped");
      }
    } mark{this};
    for (auto& event : events_) {
      co_await sleep_for(std::chrono::milliseconds(1));
      // Only a termination event is held back; the condition is tested again every millisecond,
      // and other events go out after their one pause.
      if (quit_when && event.is_activity("termination"))
        while (!quit_when()) co_await sleep_for(std::chrono::milliseconds(1));
      co_await input_queue->put(event);
    }
    if (after_ == After::fail) throw std::runtime_error(name_ + " broke");
    // An hour stands in for waiting for ever: a test is expected to cancel the task long before
    // that.
    if (after_ == After::wait) co_await sleep_for(std::chrono::hours(1));
  }

  // When set, a termination event waits until this holds (so that earlier output is shown).
  std::function<bool()> quit_when;

  qorv_core::Task<void> close() override {
    // Recorded before the base class closes, while running_ still tells whether the stream task
    // was alive at that moment.
    journal_->add(name_ + (running_ ? " closed while running" : " closed"));
    co_await BaseInputStreamer::close();
    // Thrown after the base close has finished, so a test of a failing close still gets the normal
    // clean-up.
    if (fail_close_) throw std::runtime_error(name_ + " close failed");
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  std::vector<RealtimeEvent> events_;
  After after_;
  bool fail_close_;
  bool running_ = false;
};

// Records every handled event as "<name> <type>:<data>" and its close.
class RecordingOutput : public rs::output_streamer::BaseOutputStreamer {
 public:
  // An empty fail_on means that no event fails, so an event with empty data cannot be chosen as
  // the failing one.
  RecordingOutput(std::string name, std::shared_ptr<Journal> journal, bool fail_close = false,
                  std::string fail_on = {})
      : name_(std::move(name)), journal_(std::move(journal)), fail_close_(fail_close), fail_on_(std::move(fail_on)) {}

  qorv_core::Task<void> handle(RealtimeEvent event) override {
    _validate_initialization();
    handling_ = true;
    // Gives up control with handling_ set, which opens a window in which a close() from another
    // coroutine is recorded as "closed while handling".
    co_await sleep_for(std::chrono::milliseconds(0));
    handling_ = false;
    std::string text = name_ + " " + std::string(event.type.value()) + ":" + event.data_bytes();
    // Added before the failure check, so the event that makes handle() throw is in the journal
    // too.
    journal_->add(text);
    if (!fail_on_.empty() && event.data_bytes() == fail_on_) throw std::runtime_error(name_ + " cannot show it");
  }

  qorv_core::Task<void> close() override {
    journal_->add(name_ + (handling_ ? " closed while handling" : " closed"));
    co_await BaseOutputStreamer::close();
    if (fail_close_) throw std::runtime_error(name_ + " close failed");
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  bool fail_close_;
  std::string fail_on_;
  bool handling_ = false;
};

// Collects every emitted event.
inline std::shared_ptr<qorv_core::EventEmitter> collecting_emitter(std::shared_ptr<std::vector<qorv_core::Event>> out) {
  // The collector is a temporary and only its emitter is handed back; the caller reads the events
  // from the vector it shares through out.
  return qorv_test::EventCollector(std::move(out)).emitter;
}

}  // namespace realtime_test
