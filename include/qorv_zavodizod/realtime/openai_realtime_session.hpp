// Realtime session over the OpenAI Realtime API (beta): text and audio input become user message
// items and input-audio appends; audio deltas, transcript deltas and the end of each response
// become output audio, output text and TEXT_COMPLETE activities.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"

namespace qorv_core::net {
class HttpClient;
}

namespace qorv_zavodizod::realtime_session {

namespace openai_realtime {

namespace Key {
inline constexpr std::string_view CONTENT = "content";
inline constexpr std::string_view INPUT_TEXT = "input_text";
inline constexpr std::string_view MODALITIES = "modalities";
inline constexpr std::string_view ROLE = "role";
inline constexpr std::string_view TEXT = "text";
inline constexpr std::string_view TYPE = "type";
}  // namespace Key

namespace InputType {
inline constexpr std::string_view MESSAGE = "message";
inline constexpr std::string_view USER = "user";
}  // namespace InputType

namespace OutputType {
inline constexpr std::string_view OUTPUT_AUDIO = "response.output_audio.delta";
inline constexpr std::string_view OUTPUT_TEXT = "response.output_audio_transcript.delta";
// The model's text when the session asks for text output ("output_modalities": ["text"]).
inline constexpr std::string_view OUTPUT_TEXT_DELTA = "response.output_text.delta";
inline constexpr std::string_view TEXT_DONE = "response.done";
// Logged at warning level; the conversation goes on.
inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view TRANSCRIPTION_FAILED = "conversation.item.input_audio_transcription.failed";
}  // namespace OutputType

// {"type": "realtime"}
const boost::json::object& default_realtime_session_config();

// Where the session connects; the model goes in the "model" query parameter.
inline constexpr std::string_view REALTIME_URL = "wss://api.openai.com/v1/realtime";

}  // namespace openai_realtime

class OpenAIRealtimeSession : public BaseRealtimeSession {
 public:
  struct Options {
    std::string model_name{};
    // Absent or empty: the value of OPENAI_API_KEY.
    std::optional<std::string> api_key{};
    // Entries laid over the default configuration (shallow; a caller's "type" wins).
    std::optional<boost::json::object> config{};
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

  // Logs the beta notice, then checks the package, the configuration and the key:
  // ZavodizodValueError when `config` holds "tools" (the session runs no tools: the model's calls
  // would never be answered), when neither the argument nor OPENAI_API_KEY gives a key, or when the
  // model name holds a control character or a blank.
  explicit OpenAIRealtimeSession(Options options);
  ~OpenAIRealtimeSession() override;

  std::string model_name;
  std::optional<std::string> api_key;
  // Sent as the "session" of the first message of every connection.
  boost::json::object config;

 protected:
  // Connects, sends the session configuration, then runs the conversation to its end; the
  // connection is closed after every task has ended.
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
