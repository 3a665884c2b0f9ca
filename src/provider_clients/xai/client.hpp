// xAI client over gRPC (TLS, the API key as call credentials). Requests and replies cross this
// header as JSON: requests in the protocol's JSON form (field names as in the .proto, enumerations
// by name, bytes as base64), replies as the flat views the invoker reads. gRPC types stay in the
// .cpp files. Calls run on gRPC's callback API and resume the awaiting coroutine on its executor,
// so no thread of ours blocks; a cancelled await cancels the call and waits for its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "qorv_core/net/proxy.hpp"
#include "../api_key.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::xai {

inline constexpr std::string_view API_KEY_ENV = "XAI_API_KEY";
inline constexpr std::string_view DEFAULT_API_HOST = "api.x.ai:443";
inline constexpr KeyVariable API_KEY_VARIABLE{.name = API_KEY_ENV, .home_url = "https://api.x.ai"};
// Seconds; the deadline of a call (for a stream: of the whole stream) when no timeout is given.
inline constexpr double DEFAULT_TIMEOUT = 27 * 60;
// Send and receive limit: base64 images and inline files exceed gRPC's 4 MiB default.
inline constexpr int MAX_MESSAGE_BYTES = 20 * 1024 * 1024;
// Upload data is sent in chunks of this size.
inline constexpr std::size_t UPLOAD_CHUNK_BYTES = 1024 * 1024;

struct ClientOptions {
  std::string api_key;
  // host:port of the service.
  std::string api_host = std::string(DEFAULT_API_HOST);
  double timeout = DEFAULT_TIMEOUT;
  // gRPC channel arguments (integer or text values).
  std::vector<std::pair<std::string, utils::Value>> channel_options;
  // Extra metadata of every call.
  std::vector<std::pair<std::string, std::string>> metadata;
  // PEM roots trusted for the server certificate; empty: the system's roots.
  std::string root_certificates;
  // HTTP proxy of the channel, chosen as the HTTP client chooses it (unset: the proxy environment
  // variables) and handed to gRPC's own proxy support; "grpc.http_proxy" or
  // "grpc.enable_http_proxy" in channel_options take precedence. A proxy's 407 or refused tunnel
  // fails the call with a qorv_core::net::ProxyError as its cause, as on the HTTP road. gRPC takes
  // the proxy's credentials only as channel arguments ("grpc.http_proxy", from which it makes
  // "grpc.http_connect_headers"), and its "handshaker" and "subchannel" traces (GRPC_TRACE) print
  // every channel argument at GRPC_VERBOSITY info or debug: gRPC offers no way to keep them out of
  // those traces.
  std::optional<qorv_core::net::ProxySettings> proxy;
};

struct ChannelHolder;

// Pairs of a chat stream: the response assembled so far and the newest chunk.
class CompletionStream {
 public:
  struct Impl;
  explicit CompletionStream(std::shared_ptr<Impl> impl);
  // An open call is cancelled; its resources go when gRPC reports its end.
  ~CompletionStream();
  CompletionStream(const CompletionStream&) = delete;
  CompletionStream& operator=(const CompletionStream&) = delete;

  // The next chunk view ({"content", "reasoning_content"}, and "choices" holding one {"tool_calls"}
  // per assistant output that has tool calls), none at the end of the stream; a failed call throws
  // its status error.
  qorv_core::Task<std::optional<boost::json::object>> next();
  // The view of the response assembled so far (built on demand).
  const boost::json::object& response();
  // Its "usage" and "finish_reason" only, kept up to date per chunk at no cost in the text's length.
  const boost::json::object& analytics() const;
  // Cancels the call unless it has ended and waits until gRPC reports its end.
  qorv_core::Task<void> close();

 private:
  std::shared_ptr<Impl> impl_;
};

class XAIClient {
 public:
  explicit XAIClient(ClientOptions options);
  ~XAIClient();

  // Client arguments: "api_key" (else XAI_API_KEY; a missing key is refused), "timeout" (seconds),
  // "channel_options" (list of [name, value] pairs), "api_host", "metadata" (list of [name, value]
  // pairs), "root_certificates" (PEM) and "proxy" (a proxy URL for the channel, "" for none; null
  // or absent: the proxy environment variables). Another name is refused.
  static std::shared_ptr<XAIClient> from_params(const utils::AnyMap& params);

  const ClientOptions& options() const noexcept { return options_; }

  // Chat.GetCompletion: `request` holds "model", "messages" and the request options.
  qorv_core::Task<boost::json::object> get_completion(boost::json::object request);
  // Chat.GetCompletionChunk.
  qorv_core::Task<std::unique_ptr<CompletionStream>> stream_completion(boost::json::object request);
  // Image.GenerateImage: "model", "prompt" and options ("image_format" "base64" or "url").
  qorv_core::Task<boost::json::object> generate_image(boost::json::object request);
  // Models.GetLanguageModel / GetImageGenerationModel: the model's max_prompt_length.
  qorv_core::Task<std::int64_t> max_prompt_length(std::string model, bool image_model);

  // Files: file views are {"id", "filename", "size", "created_at"} (created_at in RFC 3339 text).
  qorv_core::Task<boost::json::object> upload_file(std::string data, std::string filename);
  qorv_core::Task<boost::json::array> list_files();
  qorv_core::Task<boost::json::object> retrieve_file(std::string file_id);
  qorv_core::Task<std::string> file_content(std::string file_id);
  qorv_core::Task<void> delete_file(std::string file_id);

 private:
  ClientOptions options_;
  std::shared_ptr<ChannelHolder> channel_;
};

// Logs a warning, once per process, when a channel goes through `proxy` with credentials while
// gRPC logs at info or debug severity: gRPC then prints the channel's arguments, the proxy's
// credentials among them, when a connection through the proxy fails (and in its traces).
void warn_if_grpc_logs_proxy_credentials(std::string_view proxy);

// ---- request builders (the protocol's JSON form)

// A client-side function tool; `parameters` is the JSON schema of its arguments.
boost::json::object function_tool(std::string_view name, std::string_view description,
                                  const boost::json::value& parameters);
// Server-side tools; an option the tool does not take is refused with ZavodizodTypeError.
boost::json::object code_execution_tool(const utils::AnyMap& options);
boost::json::object web_search_tool(const utils::AnyMap& options);
boost::json::object x_search_tool(const utils::AnyMap& options);
// A JSON-schema response format.
boost::json::object json_schema_response_format(const boost::json::value& schema);

}  // namespace qorv_zavodizod::provider_clients::xai
