// Streamers and a Live API stand-in for the Gemini Live tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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
#include <boost/json.hpp>

#include "qorv_zavodizod/realtime/gemini_live.hpp"
#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "support/fake_server.hpp"

namespace live_test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rs = qorv_zavodizod::realtime_session;
using rs::schema::RealtimeEvent;

inline std::string b64(std::string_view bytes) {
  return qorv_zavodizod::schema::attachment::Attachment::encode_base64(bytes);
}

inline qorv_test::WebSocketMessage text_frame(const json::value& v) { return {false, json::serialize(v)}; }

// Puts its events on the input queue once, then waits; counts its starts and closes.
class ScriptInput : public rs::input_streamer::BaseInputStreamer {
 public:
  explicit ScriptInput(std::vector<RealtimeEvent> events) : events_(std::move(events)) {}
  qorv_core::Task<void> stream_input() override {
    ++starts;
    for (auto& e : events_) co_await input_queue->put(e);
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  }
  qorv_core::Task<void> close() override {
    ++closes;
    co_await BaseInputStreamer::close();
  }
  // Says `text` to the model; on the session's executor only.
  void say(std::string text) {
    if (input_queue) input_queue->put_nowait(RealtimeEvent::input_text(std::move(text)));
  }
  // Ends the conversation; on the session's executor only.
  void terminate() {
    if (input_queue) input_queue->put_nowait(RealtimeEvent::activity("termination"));
  }
  int starts = 0;
  int closes = 0;

 private:
  std::vector<RealtimeEvent> events_;
};

// Records every event as "<type>:<data>[ <metadata json>]"; `on_event` sees each line after it.
class Recorder : public rs::output_streamer::BaseOutputStreamer {
 public:
  qorv_core::Task<void> initialize(std::shared_ptr<rs::schema::RealtimeState> state) override {
    ++inits;
    co_await BaseOutputStreamer::initialize(std::move(state));
  }
  qorv_core::Task<void> handle(RealtimeEvent event) override {
    std::string line = std::string(event.type.value()) + ":" + event.data_bytes();
    if (!event.metadata.empty()) line += " " + json::serialize(event.metadata.to_json());
    lines.push_back(line);
    if (on_event) on_event(line);
    co_return;
  }
  qorv_core::Task<void> close() override {
    ++closes;
    co_await BaseOutputStreamer::close();
  }
  std::vector<std::string> lines;
  std::function<void(const std::string&)> on_event;
  int inits = 0;
  int closes = 0;
};

inline constexpr std::string_view GENAI_PATH =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
inline constexpr std::string_view VERTEX_PATH = "/ws/google.cloud.aiplatform.v1beta1.LlmBidiService/BidiGenerateContent";

// A Live API endpoint: answers each client message from a script, keeping what it received.
class LiveStandIn {
 public:
  // Replies to one parsed client message; `setups` counts the setups seen so far (this one too).
  using Script = std::function<qorv_test::WsReply(const json::object& message, int setups)>;

  // `hosts`: more names on the certificate, for attach_as().
  explicit LiveStandIn(Script script, std::string_view path = GENAI_PATH, std::vector<std::string> hosts = {})
      : server_(qorv_test::FakeServer::Options{.tls = true, .hosts = with_loopback(std::move(hosts))}) {
    server_.websocket(std::string(path), [this, script = std::move(script)](const qorv_test::WebSocketMessage& m) {
      json::object message = json::parse(m.data).as_object();
      int setups = 0;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(message);
        if (message.contains("setup")) setups_.push_back(message.at("setup").as_object());
        setups = static_cast<int>(setups_.size());
      }
      return script(message, setups);
    });
  }

  // Points a session at this endpoint, trusting its certificate.
  void attach(rs::GoogleRealtimeSession& session) {
    session.client_params.set("base_url", server_.url());
    session.client_params.set("http_client", qorv_zavodizod::utils::Value::object(
                                                 std::make_shared<qorv_core::net::HttpClient>(server_.client_options())));
  }

  // Points a session at the service's own `host` (no base URL), whose requests reach this endpoint.
  void attach_as(rs::GoogleRealtimeSession& session, const std::string& host) {
    session.client_params.set("http_client", qorv_zavodizod::utils::Value::object(
                                                 std::make_shared<qorv_core::net::HttpClient>(server_.client_options({host}))));
  }

  std::vector<json::object> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<json::object> setups() const {
    std::lock_guard lock(mutex_);
    return setups_;
  }
  qorv_test::FakeServer& server() { return server_; }


 private:
  static std::vector<std::string> with_loopback(std::vector<std::string> hosts) {
    hosts.insert(hosts.begin(), {"localhost", "127.0.0.1"});
    return hosts;
  }

  mutable std::mutex mutex_;
  std::vector<json::object> received_;
  std::vector<json::object> setups_;
  // Last, so that it stops (its thread joined) before what its handler writes goes.
  qorv_test::FakeServer server_;
};

struct Outcome {
  std::exception_ptr error;
  bool done = false;
};

// Runs session.start() to its end. `cancel`, when given, may be emitted from the loop's thread.
inline Outcome run_session(rs::GoogleRealtimeSession& session, rs::InputStreamers inputs, rs::OutputStreamers outputs,
                           asio::cancellation_signal* cancel = nullptr) {
  asio::io_context io;
  Outcome outcome;
  asio::cancellation_signal local;
  asio::co_spawn(io, session.start(std::move(inputs), std::move(outputs)),
                 asio::bind_cancellation_slot((cancel ? *cancel : local).slot(), [&](std::exception_ptr e) {
                   outcome.error = e;
                   outcome.done = true;
                 }));
  io.run();
  return outcome;
}

}  // namespace live_test
