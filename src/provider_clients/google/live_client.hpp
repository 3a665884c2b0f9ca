// Client of the Gemini Live API: one bidirectional generation (BidiGenerateContent) per WebSocket
// connection, JSON messages both ways. Gen AI with an API key (sent in a header, never in the
// URL) or Vertex AI with service-account or application default credentials (a bearer token).
// Certificates are always verified; plain ws:// is accepted only for loopback hosts.
#pragma once

#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "errors.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/google.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_core::net {
class HttpClient;
class WebSocket;
}  // namespace qorv_core::net

namespace qorv_zavodizod::provider_clients::google {

inline constexpr std::string_view GENAI_LIVE_PATH =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
inline constexpr std::string_view VERTEX_LIVE_PATH =
    "/ws/google.cloud.aiplatform.v1beta1.LlmBidiService/BidiGenerateContent";

struct LiveClientOptions {
  // Gen AI key; none in Gen AI mode reads GOOGLE_API_KEY.
  std::optional<std::string> api_key{};
  bool vertexai = false;
  std::shared_ptr<const utils::ServiceAccountCredentials> credentials{};
  std::optional<std::string> project{};
  std::optional<std::string> location{};
  // Replaces the service's origin ("wss://host[:port]"; http(s) is read as ws(s)).
  std::optional<std::string> base_url{};
  // A caller-owned transport, also used for the token exchange.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
};

// One open Live connection, closed when the last reference goes. Sends go out one at a time in call
// order; receive() is meant for one reader.
class LiveSession {
 public:
  LiveSession(std::unique_ptr<qorv_core::net::WebSocket> socket, std::vector<std::string> credentials);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // realtimeInput with exactly one of text, audio or video.
  qorv_core::Task<void> send_text(std::string text);
  qorv_core::Task<void> send_audio(std::string data, std::string mime_type);
  qorv_core::Task<void> send_video(std::string data, std::string mime_type);
  // toolResponse carrying `function_responses` (wire FunctionResponse records).
  qorv_core::Task<void> send_tool_response(boost::json::array function_responses);

  // The next server message (a LiveServerMessage in wire form); none once the service closed the
  // connection normally (close code 1000 or 1001, or none). Failures are GoogleErrors (a message
  // that is not a JSON object, an "error" message, a broken transport), except a close frame with
  // another code: the coded invoker error of that code, its reason in the message and debug
  // information (1007 ProviderInvalidArgsError, 1008 ProviderAuthError or, when the reason says
  // something is not found, ModelNotFoundError, 1011 ProviderInternalError, 1013
  // ProviderOverloadedError, others APIConnectionError).
  qorv_core::Task<std::optional<boost::json::object>> receive();

  // The closing handshake (close code 1000), waiting a bounded time for the service; never fails.
  qorv_core::Task<void> close();

  // True once the service closed the connection.
  bool closed() const noexcept { return closed_; }
  std::optional<int> close_code() const;

 private:
  friend class LiveClient;
  qorv_core::Task<void> send_json(const boost::json::object& message);

  std::unique_ptr<qorv_core::net::WebSocket> socket_;
  // Keeps the transport the socket came from alive.
  std::shared_ptr<void> owner_;
  std::vector<std::string> credentials_;
  bool closed_ = false;
};

class LiveClient {
 public:
  // Throws GoogleError (Unauthenticated) when no credential is found, as GenAIClient does.
  explicit LiveClient(LiveClientOptions options);
  // From the Gen AI client arguments ("api_key", "vertexai", "credentials", "project",
  // "location", "base_url", "http_client"); null entries count as absent, other names throw
  // qorv_core::TypeError.
  static std::shared_ptr<LiveClient> from_kwargs(const utils::AnyMap& kwargs);
  ~LiveClient();
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;

  // Opens a connection to `model`, sends the setup made from `config` (LiveConnectConfig fields in
  // snake_case, see build_live_setup) and returns once the service confirmed it.
  // With an idle read limit, a wait for the service's next message longer than the limit fails
  // with the client's time-out error (setup confirmation included). With a ping interval, a ping
  // goes out every interval and a pong not back within `ping_timeout` fails the same way. The
  // answer to the upgrade, and each message until the setup's confirmation, are awaited at most
  // `upgrade_timeout` (none: the HTTP client's read time-out), then the client's time-out error.
  qorv_core::Task<std::shared_ptr<LiveSession>> connect(
      std::string model, const boost::json::object& config,
      std::optional<std::chrono::milliseconds> idle_read_limit = std::nullopt,
      std::optional<std::chrono::milliseconds> ping_interval = std::nullopt,
      std::chrono::milliseconds ping_timeout = std::chrono::seconds(20),
      std::optional<std::chrono::milliseconds> upgrade_timeout = std::nullopt);

  // The resource name the setup carries for `model`.
  std::string model_resource(std::string_view model) const;
  // The WebSocket URL connections go to.
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The setup message's body for the model resource `model` and the LiveConnectConfig `config`:
// generation settings (response_modalities, temperature, speech_config, ...; and the members of a
// generation_config map) go to generationConfig, the other known fields to the top level, names
// camelCased except inside opaque maps (schemas, arguments). A setting the API does not know, and
// explicit_vad_signal outside Vertex AI (the Gemini API refuses it), throw GoogleError (ClientError).
boost::json::object build_live_setup(std::string_view model, const boost::json::object& config,
                                     bool vertexai = false);

}  // namespace qorv_zavodizod::provider_clients::google
