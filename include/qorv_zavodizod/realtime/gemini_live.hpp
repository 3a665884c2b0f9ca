// Realtime session over the Gemini Live API (Gen AI with an API key, or Vertex AI with
// service-account credentials).
//
// One conversation runs its streamers once, from start to end, over a sequence of Live
// connections: when the service announces that it will close a connection (a go-away notice),
// the session opens a new one that resumes the conversation with the last resumption handle the
// service gave. A notice in the middle of a turn is acted on once the turn is complete and the
// service has given the handle after it (the rest of the turn still comes on the old connection),
// or one second before the notice's time is up (half of it when that is under two seconds). Input
// events waiting meanwhile are sent on the new connection; the streamers are
// neither closed nor restarted, so a file input goes on where it was. The first reconnection
// after a connection that carried model output is immediate; further ones in a row, without
// model output between them, wait longer each time and give up after a limit (ReconnectPolicy).
// How the conversation ends follows BaseRealtimeSession.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::realtime_session {

// The service announced the end of the current connection: the conversation resumes on a new one.
class ReconnectNeededError : public exceptions::ZavodizodRuntimeError {
  QORV_ZAVODIZOD_ERROR_BODY(ReconnectNeededError, exceptions::ZavodizodRuntimeError)
};

namespace gemini_live {

// Field names of the session's events and tool responses.
struct Key {
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view MIME_TYPE = "mime_type";
  static constexpr std::string_view OUTPUT = "output";
  static constexpr std::string_view RESULT = "result";
  static constexpr std::string_view ROLE = "role";
};

// The default Live connection settings: audio answers and transcriptions of both sides.
const boost::json::object& default_live_connect_config();

// Longest tool error text sent to the model, in bytes.
inline constexpr std::size_t MAX_TOOL_ERROR_BYTES = 512;

}  // namespace gemini_live

// Pacing of reconnections after go-away notices.
struct ReconnectPolicy {
  // Seconds before the second reconnection in a row; doubled for each further one.
  double initial_delay = 1.0;
  double max_delay = 30.0;
  // Reconnections in a row (without model output between them) before the conversation fails.
  int max_reconnects = 10;
};

class GoogleRealtimeSession : public BaseRealtimeSession {
 public:
  // Logs a beta notice. Builds the connection settings (see _build_config) and the tool table
  // (a later tool of the same name replaces an earlier one), then the client parameters from the
  // credentials: ZavodizodValueError when more than one of api_key, credentials_path and
  // credentials_info is given; none of them leaves the client to GOOGLE_API_KEY.
  explicit GoogleRealtimeSession(std::string model_name, std::optional<std::string> api_key = std::nullopt,
                                 std::optional<std::string> credentials_path = std::nullopt,
                                 std::optional<utils::AnyMap> credentials_info = std::nullopt,
                                 std::optional<std::string> project_id = std::nullopt,
                                 std::string location = "us-central1",
                                 std::optional<std::vector<qorv_core::Tool>> tools = std::nullopt,
                                 std::optional<boost::json::object> config = std::nullopt,
                                 std::optional<qorv_core::RetryConfig> retry_config = std::nullopt);

  const std::string model_name;
  // The Gen AI client arguments: empty, {"api_key"}, or the Vertex AI settings.
  utils::AnyMap client_params;
  // LiveConnectConfig fields (snake_case) every connection uses.
  boost::json::object config;
  std::map<std::string, qorv_core::Tool> tool_dict;
  ReconnectPolicy reconnect_policy;
  // Seconds without a message from the service after which the conversation ends with the
  // client's time-out error; none (the default): no limit. Must be positive; read by each start.
  std::optional<double> idle_read_limit{};
  // A WebSocket ping every `ping_interval` seconds (none: no pings); a pong not back within
  // `ping_timeout` seconds ends the conversation with the client's time-out error. Read by each start.
  std::optional<double> ping_interval = DEFAULT_PING_INTERVAL;
  double ping_timeout = DEFAULT_PING_TIMEOUT;
  // Seconds to wait for the answer to the WebSocket upgrade of each connection; then the
  // conversation ends with APITimeoutError. Must be positive; read by each start.
  double upgrade_timeout = DEFAULT_UPGRADE_TIMEOUT;

  // The defaults, the caller's settings over them (whole values replaced), and, with tools, one
  // "tools" entry holding all declarations in list order. Changes neither input.
  static boost::json::object _build_config(const std::optional<std::vector<qorv_core::Tool>>& tools,
                                           const std::optional<boost::json::object>& config);
  // The FunctionDeclaration of a tool: name, description, parameters (the input schema with every
  // "$ref" within it resolved and the top-level "$defs" dropped) and behavior NON_BLOCKING.
  // A reference outside the schema, or one that names nothing in it, throws ZavodizodValueError;
  // a reference back into a definition being resolved (a recursive type) becomes the
  // definition's "type" and "description" alone.
  static boost::json::object _format_tool(const qorv_core::Tool& tool);

 protected:
  qorv_core::Task<void> _start(InputStreamers input_streamers, OutputStreamers output_streamers,
                               std::shared_ptr<schema::RealtimeState> state) override;
};

}  // namespace qorv_zavodizod::realtime_session
