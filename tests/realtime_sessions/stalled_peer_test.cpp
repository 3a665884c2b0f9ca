// A service that stops reading while the session keeps sending audio: the pings' deadline holds
// whatever the blocked writes do.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "gemini_live/live_test_kit.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/openai_realtime_session.hpp"
#include "qorv_zavodizod/realtime/pipecat_session.hpp"
#include "qorv_zavodizod/realtime/xai_voice_session.hpp"
#include "session_kit.hpp"

namespace stalled_peer_test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rs = qorv_zavodizod::realtime_session;
namespace ex = qorv_zavodizod::exceptions;
using rs::schema::RealtimeEvent;

template <class E>
bool raised(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Far more audio than the connection's buffers hold, queued at once: the session's writes block
// as soon as the peer stops reading.
class AudioBurst : public rs::input_streamer::BaseInputStreamer {
 public:
  qorv_core::Task<void> stream_input() override {
    for (int i = 0; i < 128; ++i) input_queue->put_nowait(RealtimeEvent::input_audio(std::string(256 * 1024, '\x01')));
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  }
};

class Discard : public rs::output_streamer::BaseOutputStreamer {
 public:
  qorv_core::Task<void> handle(RealtimeEvent) override { co_return; }
};

qorv_test::WsReply stop_reading() { return qorv_test::WsReply{.deaf = true}; }

struct Road {
  const char* name;
  // Makes a session (pings every second, a pong due within a second) against a stand-in that
  // stops reading after the session's first message.
  std::function<std::shared_ptr<rs::BaseRealtimeSession>(std::vector<std::shared_ptr<void>>& keep)> make;
  // The time-out error the road gives for a missing pong.
  std::function<bool(const std::exception_ptr&)> timed_out;
};

bool any_timeout(const std::exception_ptr& e) {
  return raised<ex::APITimeoutError>(e) || raised<qorv_core::net::TransportTimeoutError>(e);
}

const Road kRoads[] = {
    {"Gemini Live",
     [](auto& keep) -> std::shared_ptr<rs::BaseRealtimeSession> {
       auto live = std::make_shared<live_test::LiveStandIn>([](const json::object& m, int) -> qorv_test::WsReply {
         if (m.contains("setup")) return {{live_test::text_frame({{"setupComplete", json::object{}}})}};
         return stop_reading();
       });
       keep.push_back(live);
       auto session = std::make_shared<rs::GoogleRealtimeSession>("gemini-live-test", "test-key");
       session->ping_interval = 1.0;
       session->ping_timeout = 1.0;
       live->attach(*session);
       return session;
     },
     raised<ex::APITimeoutError>},
    {"OpenAI",
     [](auto& keep) -> std::shared_ptr<rs::BaseRealtimeSession> {
       auto server = std::make_shared<qorv_test::FakeServer>(
           qorv_test::FakeServer::Options{.tls = true, .hosts = {"api.openai.com"}});
       server->websocket("/v1/realtime", [](const qorv_test::WebSocketMessage&) { return stop_reading(); });
       keep.push_back(server);
       return std::make_shared<rs::OpenAIRealtimeSession>(rs::OpenAIRealtimeSession::Options{
           .model_name = "gpt-realtime",
           .api_key = "sk-test",
           .http_client = std::make_shared<qorv_core::net::HttpClient>(server->client_options({"api.openai.com"})),
           .ping_interval = 1.0,
           .ping_timeout = 1.0});
     },
     any_timeout},
    {"xAI",
     [](auto& keep) -> std::shared_ptr<rs::BaseRealtimeSession> {
       auto server =
           std::make_shared<qorv_test::FakeServer>(qorv_test::FakeServer::Options{.tls = true, .hosts = {"api.x.ai"}});
       server->websocket("/v1/realtime", [](const qorv_test::WebSocketMessage&) { return stop_reading(); });
       keep.push_back(server);
       return std::make_shared<rs::XAIRealtimeSession>(rs::XAIRealtimeSession::Options{
           .model_name = "grok-voice-think-fast-1.0",
           .api_key = "xai-test",
           .http_client = std::make_shared<qorv_core::net::HttpClient>(server->client_options({"api.x.ai"})),
           .ping_interval = 1.0,
           .ping_timeout = 1.0});
     },
     any_timeout},
    {"Pipecat",
     [](auto& keep) -> std::shared_ptr<rs::BaseRealtimeSession> {
       auto server = std::make_shared<qorv_test::FakeServer>();
       server->websocket("/ws", [](const qorv_test::WebSocketMessage&) { return stop_reading(); });
       keep.push_back(server);
       return std::make_shared<rs::PipecatRealtimeSession>(rs::PipecatRealtimeSession::Options{
           .websocket_url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws",
           .ping_interval = 1.0,
           .ping_timeout = 1.0});
     },
     any_timeout},
};

// The stand-in stops reading while the session has megabytes of audio to send: once the pong is
// late the session ends with the road's time-out error, though its writes never finish. (Left
// alone, the stand-in holds the connection for 60 s; the watchdog cancels start() after 30 s.)
TEST(RealtimeStalledPeer, APeerThatStopsReadingIsATimeOutWhileAudioIsBeingWritten) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    std::vector<std::shared_ptr<void>> keep;
    auto session = road.make(keep);
    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::steady_timer watchdog(io, std::chrono::seconds(30));
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, session->start(rs::InputStreamers{std::make_shared<AudioBurst>()},
                                      rs::OutputStreamers{std::make_shared<Discard>()}),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     error = e;
                     done = true;
                     watchdog.cancel();
                   }));
    watchdog.async_wait([&](boost::system::error_code ec) {
      if (!ec) cancel.emit(asio::cancellation_type::terminal);
    });
    io.run();
    ASSERT_TRUE(done);
    EXPECT_TRUE(road.timed_out(error)) << session_kit::describe(error);
    EXPECT_NE(session_kit::describe(error).find("No pong"), std::string::npos) << session_kit::describe(error);
    session.reset();
  }
}

}  // namespace stalled_peer_test
