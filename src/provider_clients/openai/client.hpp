// Asynchronous client of the OpenAI HTTP API (and of every endpoint that speaks it): chat
// completions, plain and streamed, and the Responses operations. Never retries; the caller's
// retry loop does.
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
#include "qorv_core/net/headers.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::openai {

inline constexpr std::string_view API_KEY_ENV = "OPENAI_API_KEY";
// Seconds per connect or read when no timeout is given.
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 600.0;

struct ClientOptions {
  // None: the value of OPENAI_API_KEY.
  std::optional<std::string> api_key{};
  // None: the public OpenAI URL. Request paths are appended after any trailing "/" is removed.
  std::optional<std::string> base_url{};
  // Seconds allowed for connecting and for each read; none gives DEFAULT_TIMEOUT_SECONDS, and 0
  // leaves only the transport's own limits.
  std::optional<double> timeout{};
  // Only 0 is accepted: this client never retries.
  int max_retries = 0;
  // A caller-owned transport; none makes a private one, closed with the client.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  std::optional<std::string> organization{};
  std::optional<std::string> project{};
  qorv_core::net::Headers default_headers{};
  std::vector<std::pair<std::string, std::string>> default_query{};
};

// One streamed response: its event-stream frames parsed as JSON, read in order. Read it on the
// io_context that opened it; the connection belongs to that context.
class EventStream {
 public:
  // An empty, ended stream.
  EventStream();
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next frame's data as JSON; none at the end. A chat-completions stream ends with its
  // "[DONE]" frame, and a body that ends before it throws StreamCutError; a Responses stream ends
  // with the body. A body cut inside a frame throws StreamCutError, a frame whose data is not
  // JSON ProtocolError.
  // Frames carrying an "error" member are returned like any other: reading them is the caller's.
  // Transport failures while reading pass unchanged (TransportTimeoutError for a stalled read).
  qorv_core::Task<std::optional<boost::json::value>> next();
  // As next(), but the frame is parsed into memory the stream reuses: the value stays valid only
  // until the next read or the end of the stream. Null at the end. Copy what must be kept into
  // memory of its own: json::value(*v, json::storage_ptr()) (a plain copy shares the stream's).
  qorv_core::Task<const boost::json::value*> next_borrowed();
  // As next_borrowed() for a frame already buffered, without suspending: true with the frame (null
  // at the end) when the answer needs no read, false when next_borrowed() must be awaited.
  bool poll_borrowed(const boost::json::value*& frame);
  // As next_borrowed() and poll_borrowed(), but the frame's data text is returned unparsed; it
  // stays valid until the next read. parse_data() then parses it as next_borrowed() would have.
  qorv_core::Task<std::optional<std::string_view>> next_data();
  bool poll_data(std::optional<std::string_view>& data);
  const boost::json::value& parse_data();
  // The "event:" name of the frame last returned (empty when it had none).
  const std::string& event() const noexcept;
  const qorv_core::net::Headers& headers() const;
  int status() const;
  // Frames returned so far.
  std::size_t count() const noexcept;
  // Drops the connection; later reads return none.
  void close();

 private:
  friend class OpenAIClient;
  struct Impl;
  explicit EventStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class OpenAIClient {
 public:
  // Throws OpenAIError ("openai.OpenAIError") when no key is given and OPENAI_API_KEY is unset or
  // empty, and qorv_core::ValueError for a negative timeout or max_retries other than 0.
  explicit OpenAIClient(ClientOptions options);
  // From keyword arguments: "api_key", "base_url", "timeout", "max_retries", "http_client" (an
  // object leaf holding a qorv_core::net::HttpClient), "organization", "project",
  // "default_headers" (map of texts), "default_query" (map of texts). Null entries count as
  // absent; any other name or a value of the wrong kind throws qorv_core::TypeError.
  static std::shared_ptr<OpenAIClient> from_kwargs(const utils::AnyMap& kwargs);

  ~OpenAIClient();
  OpenAIClient(const OpenAIClient&) = delete;
  OpenAIClient& operator=(const OpenAIClient&) = delete;

  // POST {base_url}/chat/completions. `params` are the request's named arguments: body members
  // plus the request options "extra_body" (members merged over the body's top level),
  // "extra_headers", "extra_query" and "timeout" (seconds), which are not sent as members.
  // create_chat_completion sends "stream": false unless params say otherwise and returns the
  // completion; stream_chat_completion sends "stream": true and returns its chunks.
  qorv_core::Task<boost::json::value> create_chat_completion(boost::json::object params);
  qorv_core::Task<EventStream> stream_chat_completion(boost::json::object params);

  // POST {base_url}/responses, plain or streamed (the stream ends with the body).
  qorv_core::Task<boost::json::value> create_response(boost::json::object params);
  qorv_core::Task<EventStream> stream_response(boost::json::object params);
  // POST {base_url}/responses/input_tokens; returns the reply's "input_tokens".
  qorv_core::Task<std::int64_t> count_response_input_tokens(boost::json::object params);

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
  void close();
  bool is_closed() const noexcept;

  const std::string& base_url() const noexcept;
  // None when requests rely on the transport's own limits.
  std::optional<std::chrono::milliseconds> timeout() const noexcept;
  const qorv_core::net::HttpClient& http_client() const noexcept;

 private:
  struct Prepared;
  Prepared prepare(std::string_view method, std::string_view path, boost::json::object* params, bool stream) const;
  qorv_core::Task<qorv_core::net::HttpResponse> send(Prepared prepared);
  qorv_core::Task<EventStream> open_stream(std::string_view path, boost::json::object params, bool require_done);
  // Credential headers of a request that the client's defaults do not hold (from extra_headers).
  qorv_core::net::Headers added_credentials(const qorv_core::net::Headers& request_headers) const;

  std::string api_key_;
  std::string base_url_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::shared_ptr<qorv_core::net::HttpClient> http_;
  bool owns_http_;
  bool closed_ = false;
  qorv_core::net::Headers default_headers_;
  std::string default_query_;  // encoded, without "?"
};

}  // namespace qorv_zavodizod::provider_clients::openai
