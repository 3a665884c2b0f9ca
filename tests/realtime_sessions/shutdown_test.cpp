// Sessions of every road as a service runs them: many at once on an io_context run by several
// threads, the io_context then stopped and destroyed with the sessions still live.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "gemini_live/live_test_kit.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/realtime/openai_realtime_session.hpp"
#include "qorv_zavodizod/realtime/pipecat_session.hpp"
#include "qorv_zavodizod/realtime/xai_voice_session.hpp"
#include "realtime/orchestrator_wire.hpp"
#include "realtime_pipecat/pipecat_wire.hpp"
#include "session_kit.hpp"

namespace shutdown_test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rs = qorv_zavodizod::realtime_session;
using rs::schema::RealtimeEvent;

// A microphone: `bytes` of 16 kHz audio every millisecond.
class Microphone : public rs::input_streamer::BaseInputStreamer {
 public:
  explicit Microphone(std::size_t bytes) : bytes_(bytes) {}
  qorv_core::Task<void> stream_input() override {
    for (;;) {
      asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
      input_queue->put_nowait(RealtimeEvent::input_audio(std::string(bytes_, '\x01')));
    }
  }

 private:
  std::size_t bytes_;
};

// Counts the model's audio that reached it.
class AudioCount : public rs::output_streamer::BaseOutputStreamer {
 public:
  explicit AudioCount(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  qorv_core::Task<void> handle(RealtimeEvent event) override {
    if (event.type == rs::schema::RealtimeEventType::OUTPUT) ++*count_;
    co_return;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// Every few audio messages, a piece of the model's answer.
struct Pace {
  int seen = 0;
  bool answer() { return ++seen % 4 == 0; }
};

qorv_test::WebSocketMessage text(const json::value& v) { return {false, json::serialize(v)}; }

json::object voice_audio_delta() {
  return {{"type", "response.output_audio.delta"}, {"delta", rs::detail::encode_base64(std::string(480, '\x02'))}};
}

// The four roads' stand-ins, each answering audio with audio.
struct StandIns {
  live_test::LiveStandIn gemini{[pace = Pace()](const json::object& m, int) mutable -> qorv_test::WsReply {
    if (m.contains("setup")) return {{text({{"setupComplete", json::object{}}})}};
    if (!m.contains("realtimeInput") || !pace.answer()) return {};
    return {{text({{"serverContent",
                    {{"modelTurn",
                      {{"parts", json::array{{{"inlineData", {{"mimeType", "audio/pcm;rate=24000"},
                                                               {"data", live_test::b64(std::string(480, '\x02'))}}}}}}}}}}})}};
  }};
  qorv_test::FakeServer openai{qorv_test::FakeServer::Options{.tls = true, .hosts = {"api.openai.com"}}};
  qorv_test::FakeServer xai{qorv_test::FakeServer::Options{.tls = true, .hosts = {"api.x.ai"}}};
  qorv_test::FakeServer pipecat;

  StandIns() {
    auto voice = [](qorv_test::FakeServer& server) {
      server.websocket("/v1/realtime", [pace = Pace()](const qorv_test::WebSocketMessage& m) mutable {
        if (json::parse(m.data).at("type") != "input_audio_buffer.append" || !pace.answer()) return qorv_test::WsReply{};
        return qorv_test::WsReply{{text(voice_audio_delta())}};
      });
    };
    voice(openai);
    voice(xai);
    pipecat.websocket("/ws", [pace = Pace()](const qorv_test::WebSocketMessage&) mutable {
      if (!pace.answer()) return qorv_test::WsReply{};
      return qorv_test::WsReply{{{true, pipecat_wire::audio_frame(std::string(480, '\x02'), 24000, 1)}}};
    });
  }

  std::vector<std::shared_ptr<rs::BaseRealtimeSession>> sessions_of_each_road() {
    std::vector<std::shared_ptr<rs::BaseRealtimeSession>> out;
    auto google = std::make_shared<rs::GoogleRealtimeSession>("gemini-live-test", "test-key");
    gemini.attach(*google);
    out.push_back(google);
    out.push_back(std::make_shared<rs::OpenAIRealtimeSession>(rs::OpenAIRealtimeSession::Options{
        .model_name = "gpt-realtime",
        .api_key = "sk-test",
        .http_client = std::make_shared<qorv_core::net::HttpClient>(openai.client_options({"api.openai.com"}))}));
    out.push_back(std::make_shared<rs::XAIRealtimeSession>(rs::XAIRealtimeSession::Options{
        .model_name = "grok-voice-think-fast-1.0",
        .api_key = "xai-test",
        .http_client = std::make_shared<qorv_core::net::HttpClient>(xai.client_options({"api.x.ai"}))}));
    out.push_back(std::make_shared<rs::PipecatRealtimeSession>(rs::PipecatRealtimeSession::Options{
        .websocket_url = "ws://127.0.0.1:" + std::to_string(pipecat.port()) + "/ws"}));
    return out;
  }
};

// A service shutting down: io.stop() while sessions of every road connect or talk (audio both
// ways, tasks queued on their strands, reads and writes under way), the run threads joined, then
// the io_context and the sessions destroyed. Nothing a destroyed handler or frame runs may touch
// what another destroyed frame owned (the sanitizer presets catch it).
TEST(RealtimeShutdown, StoppingTheServiceWithLiveSessionsOfEveryRoad) {
  StandIns stand_ins;
  // How much of the model each session has heard when the service stops (none: while connecting).
  for (const int answers : {0, 1, 5, 5, 20}) {
    SCOPED_TRACE("stopped after " + std::to_string(answers) + " answers");
    std::vector<std::shared_ptr<rs::BaseRealtimeSession>> sessions;
    std::vector<std::shared_ptr<std::atomic<int>>> heard;
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto io = std::make_unique<asio::io_context>(4);
    for (int copy = 0; copy < 3; ++copy) {
      for (auto& session : stand_ins.sessions_of_each_road()) {
        auto count = std::make_shared<std::atomic<int>>(0);
        rs::InputStreamers inputs{std::make_shared<Microphone>(320)};
        rs::OutputStreamers outputs{std::make_shared<AudioCount>(count)};
        asio::co_spawn(*io, session->start(inputs, outputs), [ended](std::exception_ptr) { ++*ended; });
        sessions.push_back(std::move(session));
        heard.push_back(std::move(count));
      }
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io->run(); });
    // Until every session has heard the model a few times (bounded for a loaded machine).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto all_heard = [&] {
      for (const auto& count : heard)
        if (*count < answers) return false;
      return true;
    };
    if (answers == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (!all_heard() && *ended == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io->stop();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*ended, 0) << "a session ended before the shutdown";
    EXPECT_TRUE(all_heard());
    io.reset();
    sessions.clear();
  }
}

}  // namespace shutdown_test
