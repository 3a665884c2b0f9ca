/*
 * Runs whole conversations between a Pipecat session and a fake WebSocket server on the same
 * machine. A test first registers the server's handler, with any messages it sends unprompted,
 * then hands the session and a script of user steps to Dialog, whose start returns once the
 * conversation is over. A step may wait for a line on the screen before its event goes out, which
 * is how the tests order the two directions without sleeping. Afterwards they compare what the
 * screen recorded, what the server received, the close codes and the captured log. The last tests
 * only construct sessions, to check which URLs are accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/pipecat_session.hpp"
#include "realtime_pipecat/pipecat_wire.hpp"
#include "realtime_sessions/session_kit.hpp"

namespace {

namespace rs = qorv_zavodizod::realtime_session;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using rs::PipecatRealtimeSession;
using rs::schema::RealtimeEvent;
using session_kit::Dialog;
using session_kit::quit;
using session_kit::shown;
using namespace pipecat_wire;

// The first member marks the message as binary. Frames holding zero bytes need a std::string built
// with its length, as a bare literal would end at the first zero.
qorv_test::WebSocketMessage binary(std::string data) { return {true, std::move(data)}; }

std::string ws_url(const qorv_test::FakeServer& server) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + "/agent";
}

PipecatRealtimeSession session_for(const qorv_test::FakeServer& server) {
  return PipecatRealtimeSession({.websocket_url = ws_url(server)});
}

// The frame the session sends for one input audio event (16 kHz mono).
std::string audio_frame_sent(std::string_view pcm) {
  // Fields 3, 4 and 5 sit inside member 2. Two bytes of audio give 4 + 3 + 2 = 9 bytes inside and
  // 11 in all.
  return len_field(2, len_field(3, pcm) + var_field(4, 16000) + var_field(5, 1));
}

// The session's own warnings and those of its audio converter arrive under this one logger, so
// their relative order can be checked too.
std::vector<std::string> logged(const qorv_core::testing::LogCapture& logs, qorv_core::LogLevel level) {
  return logs.messages(session_kit::kLogger, level);
}

TEST(RealtimePipecatSession, EveryFrameKindBothWays) {
  qorv_core::testing::LogCapture logs;
  qorv_test::FakeServer server;
  server.websocket(
      "/agent",
      [](const qorv_test::WebSocketMessage& m) -> qorv_test::WsReply {
        // Only a binary message is answered, so the line "got audio" proves that the audio event
        // reached the agent as a binary frame.
        if (m.binary) return {{binary(text_frame("got audio"))}};
        return {};
      },
      {binary(text_frame("hello")),
       binary(message_frame(R"({"type":"bot-ready"})")),
       binary(transcription_frame("what time is it")),
       binary(audio_frame("\x01\x02\x03\x04", 24000, 1)),
       binary(audio_frame("\x05\x06\x07", 0, 0)),
       {false, "not a frame"},
       binary("\xff\xff\xff"),
       binary(""),
       binary(audio_frame(std::string(12, '\x09'), 24000, 6)),
       binary(std::string("\x2a\x00", 2) + var_field(9, 1) + text_frame("")),
       binary(len_field(7, "future kind"))});
  auto session = session_for(server);

  Dialog run;
  // The first step waits for "output:", the line of the empty text frame and the last unprompted
  // frame to reach the screen. Warnings about the agent's frames therefore come before those about
  // the user's input. The quit waits for the agent's answer, and the event after it must not be
  // sent.
  std::exception_ptr error = run.start(
      session, {{shown("output:"), RealtimeEvent::input_text("typed")},
                {nullptr, RealtimeEvent::input_image("\x89PNG")},
                {nullptr, RealtimeEvent::input_audio("")},
                {nullptr, RealtimeEvent(rs::schema::RealtimeEventType::INPUT, std::string("text as audio"),
                                        rs::schema::RealtimeDataType::AUDIO)},
                {nullptr, RealtimeEvent::input_audio("\x01\x02\x03\x04")},
                {shown("output:got audio"), quit()},
                {nullptr, RealtimeEvent::input_audio("after the end")}});
  ASSERT_EQ(session_kit::describe(error), "returned");

  // Only the one audio event went out, as one binary message.
  const auto sent = server.ws_received();
  // Typed text and the image are refused with a warning; the empty audio and the text labelled as
  // audio are dropped without one. Fatal, because the next lines index the list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].binary);
  EXPECT_EQ(sent[0].data, std::string("\x12\x0b\x1a\x04\x01\x02\x03\x04\x20\x80\x7d\x28\x01", 13));

  // The malformed, empty, six-channel and unknown frames leave no line. The frame that starts with
  // an interruption shows as "output:", since its later text member wins. The three-byte audio
  // with rate and channels of zero passes unchanged.
  EXPECT_EQ(run.screen->lines,
            (std::vector<std::string>{"output:hello", R"(output:{"type":"bot-ready"})", "input:what time is it",
                                      "output:\x01\x02\x03\x04", "output:\x05\x06\x07", "output:",
                                      "output:got audio"}));
  ASSERT_EQ(run.screen->events.size(), 7u);
  EXPECT_EQ(run.screen->events[3].data_type, rs::schema::RealtimeDataType::AUDIO);
  EXPECT_EQ(run.screen->events[1].data_type, rs::schema::RealtimeDataType::TEXT);
  // The order is part of the check: the user's side is closed before the screen.
  EXPECT_EQ(run.screen->closed, (std::vector<std::string>{"user", "screen"}));

  const auto warnings = logged(logs, qorv_core::LogLevel::warning);
  // Three warnings come from the agent's frames and two from the user's events. The size check is
  // fatal because fixed positions are read next.
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], "Ignoring unexpected text frame from Pipecat agent.");
  EXPECT_TRUE(warnings[1].starts_with("Malformed Pipecat frame: ")) << warnings[1];
  EXPECT_EQ(warnings[2], "Ignoring Pipecat audio frame with unsupported channel count: 6");
  EXPECT_EQ(warnings[3], "Text input is currently not supported in Pipecat realtime session.");
  EXPECT_EQ(warnings[4], "Image input is currently not supported in Pipecat realtime session.");
  const auto infos = logged(logs, qorv_core::LogLevel::info);
  // One for the empty message and one for the frame whose only field is the unknown number 7. Both
  // decode without error but select no kind.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Ignoring unsupported Pipecat frame type: None"), 2);
  EXPECT_TRUE(logs.contains("Starting 'PipecatRealtimeSession'."));
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
}

TEST(RealtimePipecatSession, InterruptionIsDeliveredAndLaterOutputFlows) {
  qorv_test::FakeServer server;
  server.websocket(
      "/agent", [](const qorv_test::WebSocketMessage&) { return qorv_test::WsReply{}; },
      {binary(interruption_frame()), binary(text_frame("after"))});
  auto session = session_for(server);
  Dialog run;
  ASSERT_EQ(session_kit::describe(run.start(session, {{shown("output:after"), quit()}})), "returned");
  EXPECT_EQ(run.screen->lines, (std::vector<std::string>{"activity:interruption", "output:after"}));
  // The user's quit closes the connection with the handshake.
  ASSERT_TRUE(server.wait_ended(1, std::chrono::seconds(10)));
  // 1000 is the WebSocket code for a normal closure. The wait above comes first, so that the
  // server's side of the connection is over before its codes are read.
  EXPECT_EQ(server.ws_close_codes(), std::vector<int>{1000});
}

TEST(RealtimePipecatSession, AgentClosingEndsTheConversation) {
  qorv_core::testing::LogCapture logs;
  qorv_test::FakeServer server;
  // Text and close come in one reply. The script holds no quit, so the agent's close alone has to
  // end the conversation, and the text sent ahead of it must still be shown.
  server.websocket("/agent", [](const qorv_test::WebSocketMessage&) {
    return qorv_test::WsReply{.send = {binary(text_frame("bye"))}, .close = true};
  });
  auto session = session_for(server);
  Dialog run;
  ASSERT_EQ(session_kit::describe(run.start(session, {{nullptr, RealtimeEvent::input_audio("\x01\x02")}})),
            "returned");
  EXPECT_EQ(run.screen->lines, std::vector<std::string>{"output:bye"});
  EXPECT_EQ(run.screen->closed, (std::vector<std::string>{"user", "screen"}));
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
}

// The session ended with `Coded`, raised as the Pipecat session's, its cause's text holding `cause_text`.
template <class Coded>
void expect_coded(const std::exception_ptr& error, const std::string& cause_text) {
  // Must be fatal, as rethrowing a null exception_ptr is undefined. A fatal assertion leaves only
  // this helper, so the calling test goes on.
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const Coded& e) {
    EXPECT_EQ(e.invoker_class_name(), "PipecatRealtimeSession");
    // The cause is described as text and searched for a fragment, so a change in the rest of its
    // wording does not break the test.
    EXPECT_NE(session_kit::describe(e.cause()).find(cause_text), std::string::npos) << session_kit::describe(e.cause());
  } catch (...) {
    // Reports an exception of another type by its description, instead of letting it escape into
    // the test runner.
    ADD_FAILURE() << session_kit::describe(error);
  }
}

// Four ways for a connection to fail, each with its own server and session: an error close code,
// unanswered pings, an invalid close code and a connection cut short. The agent acts only when a
// message reaches it, so every script sends one audio event as the trigger.
TEST(RealtimePipecatSession, AnAbnormalCloseIsAnErrorAndADeafAgentATimeout) {
  {
    qorv_test::FakeServer server;
    server.websocket("/agent", [](const qorv_test::WebSocketMessage&) {
      return qorv_test::WsReply{.close = true, .close_code = 1011, .close_reason = "pipeline crashed"};
    });
    auto session = session_for(server);
    Dialog run;
    std::exception_ptr error = run.start(session, {{nullptr, RealtimeEvent::input_audio("\x01\x02")}});
    ASSERT_NE(error, nullptr);
    try {
      std::rethrow_exception(error);
    } catch (const qorv_zavodizod::exceptions::ProviderInternalError& e) {
      // The close code and the reason are looked for in the error's own message, not in its cause,
      // which is why expect_coded is not used here.
      EXPECT_NE(std::string(e.what()).find("close code 1011: pipeline crashed"), std::string::npos) << e.what();
    } catch (...) {
      ADD_FAILURE() << session_kit::describe(error);
    }
  }
  {
    qorv_test::FakeServer server;
    server.websocket("/agent", [](const qorv_test::WebSocketMessage&) { return qorv_test::WsReply{.deaf = true}; });
    // A short ping interval and timeout make the missing pong show up quickly; the session from
    // session_for would keep its default values.
    rs::PipecatRealtimeSession session({.websocket_url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/agent",
                                        .ping_interval = 0.05,
                                        .ping_timeout = 0.2});
    Dialog run;
    std::exception_ptr error = run.start(session, {{nullptr, RealtimeEvent::input_audio("\x01\x02")}});
    expect_coded<qorv_zavodizod::exceptions::APITimeoutError>(error, "No pong");
  }
  {
    // A close frame no endpoint may send: APIConnectionError, the protocol error its cause.
    qorv_test::FakeServer server;
    server.websocket("/agent", [](const qorv_test::WebSocketMessage&) {
      // Codes below 1000 are not valid in a close frame, so the client has to treat 999 as a
      // breach of the protocol and not as an orderly end.
      return qorv_test::WsReply{.close = true, .close_code = 999, .close_reason = "bad"};
    });
    auto session = session_for(server);
    Dialog run;
    std::exception_ptr error = run.start(session, {{nullptr, RealtimeEvent::input_audio("\x01\x02")}});
    expect_coded<qorv_zavodizod::exceptions::APIConnectionError>(error, "ProtocolError");
  }
  {
    // The agent's connection ends without a close frame: APIConnectionError, the cut its cause.
    qorv_test::FakeServer server;
    server.websocket("/agent", [](const qorv_test::WebSocketMessage&) {
      qorv_test::WsReply reply;
      // Ends the TCP stream in the ordinary way but with no WebSocket close frame before it, which
      // must not pass for a normal end of the conversation.
      reply.cut = qorv_test::WsReply::Cut::fin;
      return reply;
    });
    auto session = session_for(server);
    Dialog run;
    std::exception_ptr error = run.start(session, {{nullptr, RealtimeEvent::input_audio("\x01\x02")}});
    expect_coded<qorv_zavodizod::exceptions::APIConnectionError>(error, "without a close frame");
  }
}

// While the microphone streams, the agent closes normally and ends the TCP connection a moment
// later without reading the answer: the conversation ends normally, whatever audio met the closing
// connection meanwhile.
TEST(RealtimePipecatSession, ANormalCloseWhileTheMicrophoneStreamsEndsTheConversation) {
  // Repeated because the result could depend on how the audio and the close happen to cross. Each
  // round has a new server, so the frame count starts again from zero.
  for (int run_index = 0; run_index < 3; ++run_index) {
    SCOPED_TRACE("run " + std::to_string(run_index));
    qorv_test::FakeServer server;
    // The counter lives in the handler's own capture, hence mutable. Frames 1 to 4 get an empty
    // reply, the fifth gets the close, and any later one an empty reply again.
    server.websocket("/agent", [frames = 0](const qorv_test::WebSocketMessage&) mutable {
      if (++frames != 5) return qorv_test::WsReply{};
      qorv_test::WsReply reply{.close = true, .close_code = 1000};
      reply.after_close = qorv_test::WsReply::AfterClose::hold;
      return reply;
    });
    auto session = session_for(server);
    Dialog run;
    // The script is empty and the audio comes from the microphone passed as an extra input, so
    // nothing on the user's side asks for the end.
    EXPECT_EQ(session_kit::describe(run.start(session, {}, {std::make_shared<session_kit::Microphone>()})),
              "returned");
  }
}

TEST(RealtimePipecatSession, ConversationsOneAfterAnotherUseTheirOwnConnections) {
  qorv_test::FakeServer server;
  server.websocket(
      "/agent", [](const qorv_test::WebSocketMessage&) { return qorv_test::WsReply{}; },
      {binary(text_frame("hello"))});
  auto session = session_for(server);
  for (int i = 0; i < 2; ++i) {
    // A new Dialog for each round, so the recorded lines belong to that conversation only, while
    // the session object is the same both times.
    Dialog run;
    ASSERT_EQ(session_kit::describe(run.start(session, {{shown("output:hello"), quit()}})), "returned");
    EXPECT_EQ(run.screen->lines, std::vector<std::string>{"output:hello"});
  }
  // Two accepted connections show that the second start opened its own instead of using the first
  // one again.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(RealtimePipecatSession, OutsideCancellationEndsWithTheCancellation) {
  qorv_core::testing::LogCapture logs;
  qorv_test::FakeServer server;
  server.websocket(
      "/agent", [](const qorv_test::WebSocketMessage&) { return qorv_test::WsReply{}; },
      {binary(text_frame("hello"))});
  auto session = session_for(server);
  Dialog run;
  std::exception_ptr error =
      run.start(session, {{shown("output:hello"), RealtimeEvent::input_audio("\x01\x02"), run.cancel_start()}});
  // The cancellation itself must come back to the caller, neither swallowed as a normal return nor
  // replaced by a connection error.
  EXPECT_TRUE(qorv_core::is_cancellation(error)) << session_kit::describe(error);
  // Cleanup is the same as after a normal end: both sides are closed in the usual order, and
  // further down the server still sees close code 1000.
  EXPECT_EQ(run.screen->closed, (std::vector<std::string>{"user", "screen"}));
  EXPECT_FALSE(logs.contains("Conversation ended successfully."));
  EXPECT_TRUE(server.wait_ended(1, std::chrono::seconds(10)));
  EXPECT_EQ(server.ws_close_codes(), std::vector<int>{1000});
}

TEST(RealtimePipecatSession, SecureConnectionThroughTheGivenClient) {
  qorv_test::FakeServer server{qorv_test::FakeServer::Options{.tls = true, .hosts = {"agent.test"}}};
  server.websocket(
      "/agent", [](const qorv_test::WebSocketMessage& m) {
        // A text message would be answered with "?", and the step waiting for "heard you" would
        // not be reached by it.
        return qorv_test::WsReply{.send = {binary(text_frame(m.binary ? "heard you" : "?"))}};
      });
  // The URL has a test host name and no port, so reaching the server depends on the given client,
  // whose options the server itself supplies for that name.
  PipecatRealtimeSession session({.websocket_url = "wss://agent.test/agent",
                                  .http_client = std::make_shared<qorv_core::net::HttpClient>(
                                      server.client_options({"agent.test"}))});
  Dialog run;
  ASSERT_EQ(session_kit::describe(run.start(session, {{nullptr, RealtimeEvent::input_audio("\x01\x02")},
                                                      {shown("output:heard you"), quit()}})),
            "returned");
  ASSERT_EQ(server.ws_received().size(), 1u);
  EXPECT_EQ(server.ws_received()[0].data, audio_frame_sent("\x01\x02"));
}

// Length of the audio payload whose frame is exactly `total` bytes on the wire.
std::size_t payload_for_frame_of(std::size_t total) {
  auto varint_size = [](std::size_t v) { return varint(v).size(); };
  // Searches downward because the length fields themselves take 1 to several bytes depending on
  // the payload, so the size cannot simply be subtracted.
  for (std::size_t n = total;; --n) {
    // id (2) + name "tts" (5) + audio + rate 24000 (4) + one channel (2), inside field 2 of Frame.
    const std::size_t body = 2 + 5 + (1 + varint_size(n) + n) + 4 + 2;
    // For 16777216 bytes both lengths take 4 bytes: the body is n + 18 and the whole frame n + 23,
    // which gives n = 16777193.
    if (1 + varint_size(body) + body == total) return n;
  }
}

TEST(RealtimePipecatSession, IncomingMessagesUpTo16MiB) {
  const std::size_t limit = rs::pipecat::PIPECAT_MAX_FRAME_SIZE;
  // Pins the constant to 16777216, so that changing the limit has to be a deliberate change here
  // as well.
  ASSERT_EQ(limit, 16u * 1024 * 1024);
  for (const std::size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    qorv_core::testing::LogCapture logs;
    const std::size_t payload = payload_for_frame_of(size);
    const std::string frame = audio_frame(std::string(payload, '\x01'), 24000, 1);
    // Confirms that payload_for_frame_of still agrees with the layout audio_frame writes; if they
    // drifted apart, the test would no longer sit on the boundary.
    ASSERT_EQ(frame.size(), size);
    qorv_test::FakeServer server;
    server.websocket(
        "/agent", [](const qorv_test::WebSocketMessage&) { return qorv_test::WsReply{}; },
        {binary(frame), binary(text_frame("small"))});
    auto session = session_for(server);
    Dialog run;
    std::exception_ptr error = run.start(session, {{shown("output:small"), quit()}});
    if (size == limit) {
      ASSERT_EQ(session_kit::describe(error), "returned");
      ASSERT_EQ(run.screen->events.size(), 2u);
      // Audio at 24 kHz mono is already in the output format, so the payload must arrive with its
      // size unchanged.
      EXPECT_EQ(run.screen->events[0].data_bytes().size(), payload);
    } else {
      // The oversized message fails the receive, and with it the conversation.
      ASSERT_NE(session_kit::describe(error), "returned");
      // The small frame that follows must not be shown either, as the conversation ends at the
      // oversized one.
      EXPECT_TRUE(run.screen->events.empty());
      EXPECT_FALSE(logs.contains("Conversation ended successfully."));
    }
  }
}

TEST(RealtimePipecatSession, PlainWebSocketOnlyToLoopback) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"wss://agent.example.com/ws", true},      {"ws://127.0.0.1:8765/ws", true},
      {"ws://127.8.9.10/ws", true},              {"ws://localhost:8765", true},
      {"ws://LOCALHOST:8765", true},             {"ws://[::1]:8765/ws", true},
      {"ws://agent.example.com/ws", false},      {"ws://localhost.example.com/ws", false},
      {"ws://10.0.0.5/ws", false},               {"http://127.0.0.1:8765/ws", false},
      {"https://agent.example.com/ws", false},   {"agent.example.com", false},
      {"", false},
      // A name that starts with a loopback address is a name.
      {"ws://127.0.0.1.nip.io:8765/ws", false},  {"wss://127.0.0.1.nip.io:8765/ws", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.accepted) {
      // Only constructs the session, so nothing has to listen at these addresses. The URL must be
      // kept exactly as given, including upper case.
      EXPECT_EQ(PipecatRealtimeSession({.websocket_url = c.url}).websocket_url, c.url);
    } else {
      EXPECT_THROW(PipecatRealtimeSession({.websocket_url = c.url}), ZavodizodValueError);
    }
  }
}

TEST(RealtimePipecatSession, BetaNoticeComesFirst) {
  qorv_core::testing::LogCapture logs;
  // The URL is refused, yet the notice must be in the log, which shows that it is written before
  // the URL is checked.
  EXPECT_THROW(PipecatRealtimeSession({.websocket_url = "ws://agent.example.com"}), ZavodizodValueError);
  const auto infos = logged(logs, qorv_core::LogLevel::info);
  // Exactly one message: the refused constructor logs nothing else at this level. Fatal, since the
  // first entry is read next.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0],
            "The 'PipecatRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
            "It is intended only for quick prototyping in local environments.\n"
            "Please avoid using it in production environments.");
}

}  // namespace
