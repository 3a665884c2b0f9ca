// Realtime session over xAI's voice-agent WebSocket API (beta): audio and text in, audio,
// transcripts and text out, barge-in through server-side voice activity detection, and the
// application's function tools run between responses.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "qorv_core/retry_config.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"

namespace qorv_core::net {
class HttpClient;
}

namespace qorv_zavodizod::realtime_session {

namespace xai_voice {

namespace Key {
inline constexpr std::string_view ARGUMENTS = "arguments";
inline constexpr std::string_view AUDIO = "audio";
inline constexpr std::string_view AUTHORIZATION = "Authorization";
inline constexpr std::string_view BEARER = "Bearer ";
inline constexpr std::string_view CALL_ID = "call_id";
inline constexpr std::string_view CONTENT = "content";
inline constexpr std::string_view CONVERSATION_ITEM = "conversation.item";
inline constexpr std::string_view DELTA = "delta";
inline constexpr std::string_view DESCRIPTION = "description";
inline constexpr std::string_view EVENT_ID = "event_id";
inline constexpr std::string_view FORMAT = "format";
inline constexpr std::string_view FUNCTION = "function";
inline constexpr std::string_view FUNCTION_CALL_OUTPUT = "function_call_output";
inline constexpr std::string_view ID = "id";
inline constexpr std::string_view INPUT = "input";
inline constexpr std::string_view INPUT_AUDIO_BUFFER = "input_audio_buffer";
inline constexpr std::string_view INSTRUCTIONS = "instructions";
inline constexpr std::string_view ITEM = "item";
inline constexpr std::string_view MODEL = "model";
inline constexpr std::string_view NAME = "name";
inline constexpr std::string_view OUTPUT = "output";
inline constexpr std::string_view PARAMETERS = "parameters";
inline constexpr std::string_view RATE = "rate";
inline constexpr std::string_view RESPONSE = "response";
inline constexpr std::string_view RESPONSE_CANCEL = "response.cancel";
inline constexpr std::string_view RESPONSE_CREATE = "response.create";
inline constexpr std::string_view ROLE = "role";
inline constexpr std::string_view SESSION = "session";
inline constexpr std::string_view SERVER_VAD = "server_vad";
inline constexpr std::string_view TEXT = "text";
inline constexpr std::string_view TOOLS = "tools";
inline constexpr std::string_view TURN_DETECTION = "turn_detection";
inline constexpr std::string_view TYPE = "type";
inline constexpr std::string_view USER = "user";
inline constexpr std::string_view VOICE = "voice";
inline constexpr std::string_view XAI_API_KEY = "XAI_API_KEY";
}  // namespace Key

namespace InputType {
inline constexpr std::string_view CONVERSATION_ITEM_CREATE = "conversation.item.create";
inline constexpr std::string_view INPUT_AUDIO = "input_audio";
inline constexpr std::string_view INPUT_TEXT = "input_text";
inline constexpr std::string_view MESSAGE = "message";
}  // namespace InputType

namespace OutputType {
inline constexpr std::string_view FUNCTION_CALL_OUTPUT = "function_call_output";
inline constexpr std::string_view MESSAGE = "message";
inline constexpr std::string_view TRANSCRIPT = "transcript";
}  // namespace OutputType

namespace EventType {
inline constexpr std::string_view CONVERSATION_CREATED = "conversation.created";
inline constexpr std::string_view CONVERSATION_ITEM_ADDED = "conversation.item.added";
inline constexpr std::string_view CONVERSATION_ITEM_DELETED = "conversation.item.deleted";
inline constexpr std::string_view CONVERSATION_ITEM_TRANSCRIPTION_COMPLETED =
    "conversation.item.input_audio_transcription.completed";
inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view INPUT_AUDIO_BUFFER_CLEARED = "input_audio_buffer.cleared";
inline constexpr std::string_view INPUT_AUDIO_BUFFER_COMMITTED = "input_audio_buffer.committed";
inline constexpr std::string_view INPUT_AUDIO_BUFFER_SPEECH_STARTED = "input_audio_buffer.speech_started";
inline constexpr std::string_view INPUT_AUDIO_BUFFER_SPEECH_STOPPED = "input_audio_buffer.speech_stopped";
inline constexpr std::string_view RESPONSE_CONTENT_PART_ADDED = "response.content_part.added";
inline constexpr std::string_view RESPONSE_CONTENT_PART_DONE = "response.content_part.done";
inline constexpr std::string_view RESPONSE_CREATED = "response.created";
inline constexpr std::string_view RESPONSE_DONE = "response.done";
inline constexpr std::string_view RESPONSE_FUNCTION_CALL_ARGUMENTS_DELTA = "response.function_call_arguments.delta";
inline constexpr std::string_view RESPONSE_FUNCTION_CALL_ARGUMENTS_DONE = "response.function_call_arguments.done";
inline constexpr std::string_view RESPONSE_OUTPUT_AUDIO_DELTA = "response.output_audio.delta";
inline constexpr std::string_view RESPONSE_OUTPUT_AUDIO_DONE = "response.output_audio.done";
inline constexpr std::string_view RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DELTA = "response.output_audio_transcript.delta";
inline constexpr std::string_view RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DONE = "response.output_audio_transcript.done";
inline constexpr std::string_view RESPONSE_OUTPUT_ITEM_ADDED = "response.output_item.added";
inline constexpr std::string_view RESPONSE_OUTPUT_ITEM_DONE = "response.output_item.done";
inline constexpr std::string_view RESPONSE_TEXT_DELTA = "response.text.delta";
inline constexpr std::string_view SESSION_CREATED = "session.created";
inline constexpr std::string_view SESSION_UPDATE = "session.update";
inline constexpr std::string_view SESSION_UPDATED = "session.updated";
}  // namespace EventType

// Voice "eve", the default instructions, server-side voice activity detection and raw PCM in
// both directions (input at InputAudioConfig::SAMPLE_RATE, output at OutputAudioConfig::SAMPLE_RATE).
const boost::json::object& default_xai_session_config();

inline constexpr std::string_view XAI_REALTIME_BASE_URL = "wss://api.x.ai/v1/realtime";

}  // namespace xai_voice

class XAIRealtimeSession : public BaseRealtimeSession {
 public:
  struct Options {
    std::string model_name{};
    // Absent or empty: the value of XAI_API_KEY.
    std::optional<std::string> api_key{};
    // Function tools the model may call; the session runs them.
    std::optional<std::vector<qorv_core::Tool>> tools{};
    // Overrides of and additions to the default configuration ("audio" is merged one level deep).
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

  // Logs the beta notice, then checks the key (ZavodizodValueError when neither the argument nor
  // XAI_API_KEY gives one) and the model name (no control characters or blanks).
  explicit XAIRealtimeSession(Options options);
  ~XAIRealtimeSession() override;

  std::string model_name;
  // Sent as the "session" of the first message of every connection.
  boost::json::object config;
  // The tools by name; a later tool of the same name replaces an earlier one.
  std::map<std::string, qorv_core::Tool, std::less<>> tool_dict;

  // The default configuration with `config` laid over it and the tools appended to "tools";
  // ZavodizodTypeError when tools are given and `config` has a "tools" member that is not a list.
  static boost::json::object _build_config(const std::optional<std::vector<qorv_core::Tool>>& tools,
                                           const std::optional<boost::json::object>& config);
  // One function definition per tool, in order.
  static boost::json::array _format_tools(const std::vector<qorv_core::Tool>& tools);

 protected:
  // Connects, sends the session configuration, then runs the conversation to its end; the
  // connection is closed after every task has ended.
  qorv_core::Task<void> _start(InputStreamers input_streamers, OutputStreamers output_streamers,
                               std::shared_ptr<schema::RealtimeState> state) override;

 private:
  std::string _api_key;
  std::shared_ptr<qorv_core::net::HttpClient> http_client_;
  std::optional<std::chrono::milliseconds> idle_read_limit_;
  std::optional<std::chrono::milliseconds> ping_interval_;
  std::chrono::milliseconds ping_timeout_{};
  std::chrono::milliseconds upgrade_timeout_{};
};

}  // namespace qorv_zavodizod::realtime_session
