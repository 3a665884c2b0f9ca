// A scripted user and a recording screen for provider sessions, plus a runner. The user's steps
// wait on what the screen has shown (no timers), so every exchange happens in one order.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/exceptions/raw_error.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"
#include "support/fake_server.hpp"

namespace session_kit {

namespace rs = qorv_zavodizod::realtime_session;
using rs::schema::RealtimeEvent;

// What the screen showed, one line per event: "<type>:<data>".
struct Screen {
  std::vector<std::string> lines;
  std::vector<RealtimeEvent> events;
  std::vector<std::string> closed;
  qorv_core::AsyncSemaphore changed{0};

  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
  }
  bool has(const std::string& line) const { return count(line) > 0; }
};

class ScreenOutput : public rs::output_streamer::BaseOutputStreamer {
 public:
  explicit ScreenOutput(std::shared_ptr<Screen> screen) : screen_(std::move(screen)) {}
  qorv_core::Task<void> handle(RealtimeEvent event) override {
    screen_->lines.push_back(std::string(event.type.value()) + ":" + event.data_bytes());
    screen_->events.push_back(std::move(event));
    screen_->changed.release();
    co_return;
  }
  qorv_core::Task<void> close() override {
    screen_->closed.push_back("screen");
    co_await BaseOutputStreamer::close();
  }

 private:
  std::shared_ptr<Screen> screen_;
};

struct Step {
  // Waits until this holds (none: at once).
  std::function<bool(const Screen&)> when;
  RealtimeEvent event;
  // Runs after the event was queued.
  std::function<void()> then{};
};

// Puts each step's event once its condition holds, then waits until the conversation ends.
class UserInput : public rs::input_streamer::BaseInputStreamer {
 public:
  UserInput(std::shared_ptr<Screen> screen, std::vector<Step> steps)
      : screen_(std::move(screen)), steps_(std::move(steps)) {}
  qorv_core::Task<void> stream_input() override {
    for (auto& step : steps_) {
      while (step.when && !step.when(*screen_)) co_await screen_->changed.acquire();
      input_queue->put_nowait(step.event);
      if (step.then) step.then();
    }
    co_await never_.acquire();
  }
  qorv_core::Task<void> close() override {
    screen_->closed.push_back("user");
    co_await BaseInputStreamer::close();
  }

 private:
  std::shared_ptr<Screen> screen_;
  std::vector<Step> steps_;
  qorv_core::AsyncSemaphore never_{0};
};

// A microphone: a chunk of 16 kHz audio every millisecond until the conversation ends.
class Microphone : public rs::input_streamer::BaseInputStreamer {
 public:
  qorv_core::Task<void> stream_input() override {
    for (;;) {
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await tick.async_wait(boost::asio::use_awaitable);
      if (!input_queue) co_return;
      input_queue->put_nowait(RealtimeEvent::input_audio(std::string(320, '\x01')));
    }
  }
};

inline std::function<bool(const Screen&)> shown(std::string line, std::size_t times = 1) {
  return [line = std::move(line), times](const Screen& s) { return s.count(line) >= times; };
}

// Every session logs through the base session's logger.
inline constexpr const char* kLogger = "qorv_zavodizod.realtime_session.realtime_session";

inline RealtimeEvent quit() { return RealtimeEvent::activity(rs::schema::RealtimeActivityType::TERMINATION); }

// Runs session.start with one user and one screen on a private loop; gives start's error (none
// when it returned). `cancel` (when given) is what a step may emit through post_cancel.
struct Dialog {
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  // Set once start() has finished.
  bool finished = false;

  // A step's `then` that cancels start() from outside on the loop's next turn.
  std::function<void()> cancel_start() {
    return [this] { boost::asio::post(io, [this] { cancel.emit(boost::asio::cancellation_type::terminal); }); };
  }

  // `more_inputs` stream beside the user.
  std::exception_ptr start(rs::BaseRealtimeSession& session, std::vector<Step> steps,
                           rs::InputStreamers more_inputs = {}) {
    std::exception_ptr error;
    bool done = false;
    rs::InputStreamers inputs{std::make_shared<UserInput>(screen, std::move(steps))};
    inputs.insert(inputs.end(), more_inputs.begin(), more_inputs.end());
    rs::OutputStreamers outputs{std::make_shared<ScreenOutput>(screen)};
    boost::asio::co_spawn(io, session.start(inputs, outputs),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                            error = e;
                            done = true;
                            finished = true;
                          }));
    io.run();
    if (!done) throw std::logic_error("start() did not finish");
    return error;
  }
};

inline std::string describe(const std::exception_ptr& e) { return e ? qorv_core::describe_exception(e) : "returned"; }

// A refusal of the upgrade that echoes the request's bearer token: in its message, as a key of its
// error object, and in its headers, beside a retry-after.
inline qorv_test::Handler echoing_refusal(int status) {
  return [status](const qorv_test::RecordedRequest& request) {
    const std::string authorization = request.header("Authorization").value_or("");
    boost::json::object error{{"message", "Refused " + authorization}, {"details", {{authorization, 1}}}};
    return qorv_test::Reply::json({{"error", std::move(error)}}, status)
        .with_header("x-echo-authorization", authorization)
        .with_header("retry-after", "7");
  };
}

// The failure of a session whose upgrade `echoing_refusal` refused: a coded error of `expected_class`
// caused by the provider error of the status, neither showing `key`; of the headers only retry-after.
inline void expect_masked_refusal(const std::exception_ptr& error, const std::string& expected_class, int status,
                                  const std::string& key) {
  namespace ex = qorv_zavodizod::exceptions;
  try {
    std::rethrow_exception(error);
  } catch (const ex::BaseInvokerError& e) {
    EXPECT_EQ(e.class_name(), expected_class);
    const std::string texts = describe(error) + "\n" + e.verbose() + "\n" + e.repr();
    EXPECT_NE(texts.find("Refused"), std::string::npos) << texts;
    EXPECT_EQ(texts.find(key), std::string::npos) << texts;
    try {
      std::rethrow_exception(e.cause());
    } catch (const ex::RawProviderError& raw) {
      ASSERT_TRUE(raw.body && raw.response);
      const std::string body = boost::json::serialize(*raw.body);
      EXPECT_EQ(body.find(key), std::string::npos) << body;
      EXPECT_EQ(raw.status_code, boost::json::value(status));
      ASSERT_EQ(raw.response->headers.size(), 1u);
      EXPECT_EQ(raw.response->headers[0], (std::pair<std::string, std::string>{"retry-after", "7"}));
    } catch (...) {
      ADD_FAILURE() << "cause: " << describe(e.cause());
    }
  } catch (...) {
    ADD_FAILURE() << describe(error);
  }
}

// The JSON messages a fake received, parsed.
inline std::vector<boost::json::object> received_json(const qorv_test::FakeServer& server) {
  std::vector<boost::json::object> out;
  for (const auto& m : server.ws_received()) out.push_back(boost::json::parse(m.data).as_object());
  return out;
}

inline std::vector<std::string> received_types(const qorv_test::FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& m : received_json(server)) out.emplace_back(m.at("type").as_string());
  return out;
}

inline qorv_test::WebSocketMessage text(const boost::json::value& v) {
  return {false, boost::json::serialize(v)};
}

}  // namespace session_kit
