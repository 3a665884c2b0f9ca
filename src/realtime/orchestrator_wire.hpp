// Pieces the provider orchestrators share: the WebSocket they talk over, audio payloads in both
// directions and the model name in an upgrade URL.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"

namespace qorv_zavodizod::realtime_session::detail {

class PcmResampler;

// JSON values that count as empty: none, null, "", false, 0, [] and {}.
bool is_falsy(const boost::json::value* value) noexcept;

// Standard base64 with padding.
std::string encode_base64(std::string_view bytes);

// An audio payload of a provider event: empty bytes for an empty payload; strict standard base64
// otherwise (a value that is not text is decoded from its JSON text). A payload that does not
// decode logs "Unable to decode audio payload." as a warning and gives empty bytes.
std::string decode_audio(const boost::json::value* payload, const qorv_core::Logger& logger);

// The model name as a query value: control characters and blanks are refused with
// ZavodizodValueError, every byte outside the unreserved set is percent-encoded.
std::string model_query_value(std::string_view model_name);

// The sample rate of raw PCM input the session configuration declares at
// ["audio"]["input"]["format"]: its "rate" when the format's type is "audio/pcm" (`default_rate`
// when that format names no rate), `default_rate` when no input format is set, and none for any
// other format (the caller's streamers then deliver that format themselves).
std::optional<int> declared_pcm_input_rate(const boost::json::object& session_config, int default_rate);

// Brings 16-bit mono input audio at InputAudioConfig::SAMPLE_RATE to the rate the provider
// expects. Keeps its filter state and an odd trailing byte between chunks; passes audio through
// unchanged when the rates agree or no rate is known.
class InputAudioConverter {
 public:
  explicit InputAudioConverter(std::optional<int> target_rate);
  ~InputAudioConverter();
  InputAudioConverter(const InputAudioConverter&) = delete;
  InputAudioConverter& operator=(const InputAudioConverter&) = delete;

  std::string convert(const std::string& pcm);

 private:
  std::unique_ptr<PcmResampler> resampler_;
  std::string carry_;
};

// The closing handshake (close code 1000), waiting at most WebSocket::CLOSE_TIMEOUT for the peer;
// never fails, and runs to its end also after a cancellation of the caller.
qorv_core::Task<void> close_quietly(qorv_core::net::WebSocket& ws);

// The end of a session's connection: close_quietly, then `outcome` (the conversation's) is raised,
// or else the caller's cancellation when one came while the close waited for the peer.
qorv_core::Task<void> close_at_end(qorv_core::net::WebSocket& ws, std::exception_ptr outcome);

// Sends one text message. Once the peer's close frame has been read, that close is the
// connection's outcome (the receiving task reports it): a send that meets the closing connection
// is dropped instead of failing with an error of its own.
qorv_core::Task<void> send_text_unless_peer_closed(qorv_core::net::WebSocket& ws, std::string text);
// The same for one binary message.
qorv_core::Task<void> send_binary_unless_peer_closed(qorv_core::net::WebSocket& ws, std::string data);

// How a session watches its connection: the idle read limit, and keep-alive pings when an
// interval is set.
struct ConnectionWatch {
  std::optional<std::chrono::milliseconds> idle_read_limit;
  std::optional<std::chrono::milliseconds> ping_interval;
  std::chrono::milliseconds ping_timeout{};
  // How long the upgrade's answer is awaited (open_websocket); none: the client's read time-out.
  std::optional<std::chrono::milliseconds> upgrade_timeout{};
  void apply(qorv_core::net::WebSocket& ws) const;
};

// Who refuses a session's WebSocket upgrade, for its error.
struct ProviderOfSession {
  std::string provider;     // names the service in the text ("OpenAI Realtime")
  std::string kind_prefix;  // of the provider error's kind ("openai.")
  std::string class_name;   // of the session ("OpenAIRealtimeSession")
};

// Opens a session's WebSocket, waiting for the upgrade's answer at most `upgrade_timeout`. A transport
// failure of the connect (refused, reset, time-out) ends as the coded error the common table gives
// it: APIConnectionError, or APITimeoutError, of `class_name`, with the transport's error as the
// cause; other failures pass unchanged.
qorv_core::Task<qorv_core::net::WebSocket> open_websocket(qorv_core::net::HttpClient& client, std::string url,
                                                          qorv_core::net::Headers headers, std::string class_name,
                                                          std::optional<std::chrono::milliseconds> upgrade_timeout);

// A transport failure in the middle of a session, as the coded error the other roads give it, of
// `class_name`, the transport's error as its cause: a broken connection (a TCP reset, an end without
// a close frame, an invalid frame from the peer: qorv_core::net::NetworkError) APIConnectionError, a
// wait past its limit (no pong, the idle read limit: qorv_core::net::TransportTimeoutError)
// APITimeoutError. Any other failure is returned unchanged.
std::exception_ptr coded_transport_failure(std::exception_ptr failure, std::string_view provider,
                                           const std::string& class_name);

// The coded error of a provider's refusal with HTTP `status` (401 and 403 ProviderAuthError, 429
// ProviderRateLimitError, 404 ModelNotFoundError, 503 ProviderOverloadedError, other 5xx
// ProviderInternalError, other 4xx ProviderInvalidArgsError), `cause` the provider error.
[[noreturn]] void raise_status_error(int status, std::string message, std::string class_name,
                                     qorv_core::DebugInfo debug_info, std::exception_ptr cause);

// One provider connection: opens the WebSocket (open_websocket), applies `watch`, sends
// `session_update` as its first message, then runs `converse` over it. The socket is closed once
// `converse` has ended, however it ended (its tasks are joined by then); the outcome of `converse` is
// passed on, a transport failure as coded_transport_failure gives it. A refused upgrade throws the
// coded error of its status (raise_status_error), caused by the provider error the HTTP roads raise
// for that status: the request's credentials masked in its texts and body, of the headers only
// retry-after kept.
qorv_core::Task<void> run_connection(
    qorv_core::net::HttpClient& client, std::string url, qorv_core::net::Headers headers, std::string session_update,
    ConnectionWatch watch, ProviderOfSession provider,
    std::function<qorv_core::Task<void>(std::shared_ptr<qorv_core::net::WebSocket>)> converse);

// The idle read limit of a session's options in milliseconds (none stays none); ZavodizodValueError
// when it is not positive.
std::optional<std::chrono::milliseconds> idle_read_limit(std::optional<double> seconds);

// The ping interval and the pong timeout of a session's options in milliseconds (no interval stays
// none); ZavodizodValueError when one is not positive.
std::optional<std::chrono::milliseconds> ping_interval(std::optional<double> seconds);
std::chrono::milliseconds ping_timeout(double seconds);
// The upgrade time-out of a session's options in milliseconds; ZavodizodValueError when it is not
// positive.
std::chrono::milliseconds upgrade_timeout(double seconds);

// After the provider closed the connection (receive() gave none): returns for a normal close (1000,
// 1001, or a close frame without a code); any other code throws a coded error carrying the code and
// the reason in its message and debug information: 1007 ProviderInvalidArgsError (ProviderAuthError
// when the reason says the API key is not valid), 1008 ProviderAuthError (ModelNotFoundError when
// the reason says something is not found), 1011
// ProviderInternalError, 1013 ProviderOverloadedError, others APIConnectionError. `provider` names
// the service in the text. check_provider_close masks every form of `secrets` in the reason first.
void check_provider_close(const qorv_core::net::WebSocket& ws, std::string_view provider, std::string class_name,
                          std::span<const std::string> secrets = {});
void raise_provider_close(int code, std::string reason, std::string_view provider, std::string class_name);

// What a session masks in the texts its provider sends back: the API key, and the credentials of
// the proxies `client` goes through.
std::vector<std::string> session_secrets(const qorv_core::net::HttpClient& client, std::string api_key);

// Logs a provider's error event at warning level: the provider, the event's type, the error's
// "type", "code" and "message", with every form of `secrets` masked. The conversation goes on.
void log_error_event(const qorv_core::Logger& logger, std::string_view provider, const boost::json::object& event,
                     std::span<const std::string> secrets);

}  // namespace qorv_zavodizod::realtime_session::detail
