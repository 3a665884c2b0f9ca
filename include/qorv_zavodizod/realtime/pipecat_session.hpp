// Realtime session with a Pipecat agent over its WebSocket (beta): the user's audio goes out as
// audio frames; the agent's audio, text, messages, transcriptions of the user and interruptions
// come back as output events. Text and image input are not sent (a warning each).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"

namespace qorv_core::net {
class HttpClient;
}

namespace qorv_zavodizod::realtime_session {

namespace pipecat {

// The kinds of frame the agent sends (the member of the frame envelope that is set).
namespace OutputType {
inline constexpr std::string_view AUDIO = "audio";
inline constexpr std::string_view INTERRUPTION = "interruption";
inline constexpr std::string_view MESSAGE = "message";
inline constexpr std::string_view TEXT = "text";
inline constexpr std::string_view TRANSCRIPTION = "transcription";
}  // namespace OutputType

// The largest incoming WebSocket message, in bytes; a larger one ends the conversation with an error.
inline constexpr std::size_t PIPECAT_MAX_FRAME_SIZE = 16777216;

}  // namespace pipecat

class PipecatRealtimeSession : public BaseRealtimeSession {
 public:
  struct Options {
    // The agent's endpoint: wss://, or ws:// to a loopback host only (audio never goes out in clear).
    std::string websocket_url{};
    std::optional<qorv_core::RetryConfig> retry_config{};
    // The transport of the connection; absent: one of the session's own (TLS peer verified).
    std::shared_ptr<qorv_core::net::HttpClient> http_client{};
    // Seconds without a message from the provider after which the session ends with
    // APITimeoutError; none (the default): no limit. Must be positive.
    std::optional<double> idle_read_limit{};
    // A WebSocket ping every `ping_interval` seconds (none: no pings); a pong not back within
    // `ping_timeout` seconds ends the session with APITimeoutError.
    std::optional<double> ping_interval = DEFAULT_PING_INTERVAL;
    double ping_timeout = DEFAULT_PING_TIMEOUT;
    // Seconds to wait for the answer to the WebSocket upgrade; then start() fails with
    // APITimeoutError. Must be positive.
    double upgrade_timeout = DEFAULT_UPGRADE_TIMEOUT;
  };

  // Logs the beta notice, then checks the URL (ZavodizodValueError for another scheme or for
  // ws:// to a host that is not loopback).
  explicit PipecatRealtimeSession(Options options);
  ~PipecatRealtimeSession() override;

  std::string websocket_url;

 protected:
  // Connects to the agent and runs the conversation to its end; the connection is closed after
  // every task has ended.
  qorv_core::Task<void> _start(InputStreamers input_streamers, OutputStreamers output_streamers,
                               std::shared_ptr<schema::RealtimeState> state) override;

 private:
  std::shared_ptr<qorv_core::net::HttpClient> http_client_;
  std::optional<std::chrono::milliseconds> idle_read_limit_;
  std::optional<std::chrono::milliseconds> ping_interval_;
  std::chrono::milliseconds ping_timeout_{};
  std::chrono::milliseconds upgrade_timeout_{};
};

}  // namespace qorv_zavodizod::realtime_session
