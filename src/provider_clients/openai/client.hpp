// Asynchronous client of the OpenAI HTTP API (and of every endpoint that speaks it): chat
// completions, plain and streamed, and the Responses operations, over the shared ApiClient.
// Retries only when asked to (max_retries); otherwise the caller's retry loop does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "errors.hpp"
#include "../api_client.hpp"
#include "../api_key.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_core/net/headers.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/sse.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::openai {

inline constexpr std::string_view API_KEY_ENV = "OPENAI_API_KEY";
// The key variable goes only to OpenAI's own host; an OpenAI-compatible server elsewhere, often a
// local one that needs no key, gets "EMPTY" in its place.
inline constexpr KeyVariable API_KEY_VARIABLE{.name = API_KEY_ENV,
                                              .home_url = constants::OPENAI_DEFAULT_URL,
                                              .placeholder = "EMPTY"};
using provider_clients::DEFAULT_TIMEOUT_SECONDS;
// The longest JSON reply: an embeddings reply of 2,048 inputs of 3,072 numbers is about 80 MB of
// text (150 MB indented), read into the vectors without a document.
inline constexpr std::size_t MAX_REPLY_BYTES = std::size_t{192} << 20;

struct ClientOptions {
  // None: the value of OPENAI_API_KEY when the base URL is OpenAI's ("EMPTY" elsewhere).
  std::optional<std::string> api_key{};
  // The header carrying the key as its value ("api-key"); empty: "Authorization: Bearer <key>".
  std::string key_header{};
  // None: the public OpenAI URL. Request paths are appended after any trailing "/" is removed.
  std::optional<std::string> base_url{};
  // Seconds allowed for connecting and for each read; none gives DEFAULT_TIMEOUT_SECONDS, and 0
  // leaves only the transport's own limits.
  std::optional<double> timeout{};
  // Retries of the client's own (ApiClientOptions::max_retries); 0, the default, never retries.
  int max_retries = 0;
  // A caller-owned transport; none makes a private one, closed with the client.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  std::optional<std::string> organization{};
  std::optional<std::string> project{};
  qorv_core::net::Headers default_headers{};
  std::vector<std::pair<std::string, std::string>> default_query{};
};

// One streamed response: its event-stream frames, read as JSON or text (qorv_core::net::SseStream).
// A chat-completions stream ends with its "[DONE]" frame (a body that ends before it throws
// StreamCutError); a Responses stream ends with the body or a "[DONE]" frame. Frames carrying an
// "error" member are returned like any other: reading them is the caller's.
class EventStream : public qorv_core::net::SseStream {
 public:
  EventStream() = default;
  explicit EventStream(qorv_core::net::SseStream stream) : SseStream(std::move(stream)) {}
};

class OpenAIClient {
 public:
  // Throws OpenAIError ("openai.OpenAIError") when no key is given and OPENAI_API_KEY is unset or
  // empty, and qorv_core::ValueError for a negative timeout, a negative max_retries, or header
  // names or values holding CR or LF.
  explicit OpenAIClient(ClientOptions options);
  // From keyword arguments: "api_key", "base_url", "timeout", "max_retries", "http_client" (an
  // object leaf holding a qorv_core::net::HttpClient), "organization", "project",
  // "default_headers" (map of texts), "default_query" (map of texts). Null entries count as
  // absent; any other name or a value of the wrong kind throws qorv_core::TypeError.
  static std::shared_ptr<OpenAIClient> from_kwargs(const utils::AnyMap& kwargs);

  OpenAIClient(const OpenAIClient&) = delete;
  OpenAIClient& operator=(const OpenAIClient&) = delete;

  // POST {base_url}/chat/completions. `params` are the request's named arguments: body members
  // plus the request options "extra_body" (members merged over the body's top level),
  // "extra_headers", "extra_query" and "timeout" (seconds), which are not sent as members.
  // create_chat_completion sends "stream": false unless params say otherwise and returns the
  // completion; stream_chat_completion sends "stream": true and returns its chunks. A stream must
  // end with "[DONE]" unless `require_done` is false, where a body that ends between two frames
  // ends the stream and the caller judges whether it was complete.
  qorv_core::Task<boost::json::value> create_chat_completion(boost::json::object params);
  qorv_core::Task<EventStream> stream_chat_completion(boost::json::object params, bool require_done = true);

  // POST {base_url}/responses, plain or streamed (the stream ends with the body).
  qorv_core::Task<boost::json::value> create_response(boost::json::object params);
  qorv_core::Task<EventStream> stream_response(boost::json::object params);
  // POST {base_url}/responses/input_tokens; returns the reply's "input_tokens".
  qorv_core::Task<std::int64_t> count_response_input_tokens(boost::json::object params);

  // POST {base_url}/embeddings: the vectors of the reply's "data", read while the reply is parsed
  // (defined in embeddings.cpp, which documents the forms).
  qorv_core::Task<std::vector<std::vector<double>>> create_embeddings(boost::json::object params);

  // Any JSON operation under the base URL ("/batches", "/files/<id>", ...): the reply's JSON.
  qorv_core::Task<boost::json::value> post_json(std::string_view path, boost::json::object params);
  qorv_core::Task<boost::json::value> get_json(std::string_view path);
  qorv_core::Task<boost::json::value> delete_json(std::string_view path);
  // GET of a raw body ("/files/<id>/content").
  qorv_core::Task<std::string> get_text(std::string_view path);
  // POST {base_url}/files as multipart/form-data: a "purpose" field and a "file" part.
  qorv_core::Task<boost::json::value> upload_file(std::string purpose, std::string filename, std::string content_type,
                                                  std::string data);

  // Closes the transport when this client made it; an injected one stays open.
  void close() { api_.close(); }
  bool is_closed() const noexcept { return api_.is_closed(); }

  const std::string& base_url() const noexcept { return api_.base_url(); }
  // None when requests rely on the transport's own limits.
  std::optional<std::chrono::milliseconds> timeout() const noexcept { return api_.timeout(); }
  const qorv_core::net::HttpClient& http_client() const noexcept { return api_.http_client(); }
  // The secrets the client's requests carry (see ApiClient::credentials).
  std::vector<std::string> credentials() const { return api_.credentials(); }
  // And those a request made from `params` adds (its "extra_headers").
  std::vector<std::string> credentials(const boost::json::object& params) const { return api_.credentials(params); }

 private:
  qorv_core::Task<EventStream> open_stream(std::string_view path, boost::json::object params, bool require_done);

  ApiClient api_;
};

}  // namespace qorv_zavodizod::provider_clients::openai
