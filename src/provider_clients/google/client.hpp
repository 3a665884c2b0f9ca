// Asynchronous client of the Gemini API, in its Gen AI (API key) and Vertex AI (service account)
// forms: generateContent, streamGenerateContent, countTokens, models.get and the Gen AI files
// service, over the shared ApiClient. Never retries; the caller's retry loop does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "errors.hpp"
#include "../api_client.hpp"
#include "qorv_core/net/headers.hpp"
#include "../api_key.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/sse.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/google.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::google {

inline constexpr std::string_view API_KEY_ENV = "GOOGLE_API_KEY";
inline constexpr std::string_view GENAI_BASE_URL = "https://generativelanguage.googleapis.com";
inline constexpr KeyVariable API_KEY_VARIABLE{.name = API_KEY_ENV, .home_url = GENAI_BASE_URL};
inline constexpr std::string_view GENAI_API_VERSION = "v1beta";
inline constexpr std::string_view VERTEX_API_VERSION = "v1beta1";

struct ClientOptions {
  // Gen AI key, or the Vertex AI express-mode key; none in Gen AI mode: GOOGLE_API_KEY.
  std::optional<std::string> api_key{};
  bool vertexai = false;
  // Vertex AI service-account credentials. Vertex AI without these and without a key uses the
  // application default credentials (default_credentials.hpp).
  std::shared_ptr<const utils::ServiceAccountCredentials> credentials{};
  std::optional<std::string> project{};
  std::optional<std::string> location{};
  // Milliseconds per request; none leaves the kit's default.
  std::optional<double> timeout_ms{};
  // Replaces the service's origin (tests, proxies); paths stay the service's.
  std::optional<std::string> base_url{};
  // A caller-owned transport, also used for the token exchange.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  // Sent with every request to the service (not to the token endpoint).
  qorv_core::net::Headers default_headers{};
};

// The frames of one streamed generation. A stream whose body ends before any candidate finished
// (no finishReason, no prompt block) was cut early and throws StreamCutError at its end.
class ContentStream {
 public:
  ContentStream() = default;
  // `credentials` are masked in the errors that frames carry.
  ContentStream(qorv_core::net::SseStream stream, std::vector<std::string> credentials)
      : stream_(std::move(stream)), credentials_(std::move(credentials)) {}

  // The next chunk, valid until the next call; null at the end.
  qorv_core::Task<const boost::json::value*> next();
  // As next() for a chunk already buffered, without suspending: true with the chunk (null at the
  // end), false when next() must be awaited.
  bool poll(const boost::json::value*& chunk);

  // A part of a chunk read without a JSON document: its text (empty when absent) and whether it is
  // a thought ("thought": true).
  struct PlainPart {
    std::string_view text;
    bool thought = false;
  };
  // One read of next_read() or poll_read(): the end (neither set), a chunk's document, or a chunk
  // of the common shape read without a document, its parts then in plain_parts().
  struct Read {
    const boost::json::value* chunk = nullptr;
    bool plain = false;
  };
  // As next() and poll(), but a chunk holding only candidates whose content is text (or thought)
  // parts, with the inert members (index, role, thought signatures, model version, response id,
  // creation time, usage), and nothing that finishes the generation, is read without a document.
  qorv_core::Task<Read> next_read();
  bool poll_read(Read& read);
  // The parts of the last plain read, in order across candidates; valid until the next read.
  std::span<const PlainPart> plain_parts() const noexcept { return plain_parts_; }

 private:
  // Checks one chunk read from the stream; null marks the end.
  const boost::json::value* checked(const boost::json::value* chunk);
  Read read(const std::optional<std::string_view>& data);

  qorv_core::net::SseStream stream_;
  std::vector<std::string> credentials_;
  bool finished_ = false;
  std::vector<PlainPart> plain_parts_;
  // Decoded texts of plain parts that hold escapes, by part.
  std::vector<std::string> plain_texts_;
};

// Reads `data` as a chunk of the common shape that ContentStream::next_read() reads without a
// document; false for any other data. Escaped texts are decoded into `texts`.
bool read_plain_chunk(std::string_view data, std::vector<ContentStream::PlainPart>& parts,
                      std::vector<std::string>& texts);

class GenAIClient {
 public:
  // Throws GoogleError (Unauthenticated) when no credential is found: no key in Gen AI mode and
  // GOOGLE_API_KEY unset; in Vertex AI mode, neither credentials, a key nor application default
  // credentials, or no project. Application default credentials are refused for a base_url that
  // default_credentials_go_to() does not admit.
  explicit GenAIClient(ClientOptions options);
  // From the Gen AI client arguments: "api_key", "vertexai", "credentials" (a
  // ServiceAccountCredentials object leaf), "project", "location", "http_options" (map: "timeout"
  // in milliseconds, "base_url"), "base_url", "http_client" (a qorv_core HttpClient object leaf).
  // Null entries count as absent; other names throw qorv_core::TypeError.
  static std::shared_ptr<GenAIClient> from_kwargs(const utils::AnyMap& kwargs);

  GenAIClient(const GenAIClient&) = delete;
  GenAIClient& operator=(const GenAIClient&) = delete;

  bool vertexai() const noexcept { return vertexai_; }

  // `contents` are wire Content records; `config` is a GenerateContentConfig map in snake_case
  // (see build_generate_request).
  qorv_core::Task<boost::json::value> generate_content(std::string_view model, const boost::json::array& contents,
                                                       const boost::json::object& config);
  qorv_core::Task<ContentStream> generate_content_stream(std::string_view model, const boost::json::array& contents,
                                                         const boost::json::object& config);
  // The reply's totalTokens.
  qorv_core::Task<std::int64_t> count_tokens(std::string_view model, const boost::json::array& contents);
  // One vector per content, in reply order. A content is a text, a wire Part, or a list of texts
  // and Parts (one Content of several parts). `config` is an EmbedContentConfig map in snake_case
  // (task_type, title, output_dimensionality; on Vertex AI also mime_type and auto_truncate).
  // Gen AI sends batchEmbedContents; Vertex AI sends predict, which carries text contents only.
  // An unknown config field, a non-text content on Vertex AI or a model name that is not one
  // path segment throws GoogleError (ClientError) before anything is sent.
  qorv_core::Task<std::vector<std::vector<double>>> embed_content(std::string_view model,
                                                                  const boost::json::array& contents,
                                                                  const boost::json::object& config);
  // The model record (inputTokenLimit, outputTokenLimit, ...).
  qorv_core::Task<boost::json::value> get_model(std::string_view model);

  // ---- files (Gen AI only; resource names "files/<id>")
  // Resumable upload in one request; returns the File record. The upload URL the service returns
  // is followed only on the client's own origin.
  qorv_core::Task<boost::json::value> upload_file(std::string data, std::string mime_type,
                                                  std::optional<std::string> display_name = std::nullopt);
  qorv_core::Task<boost::json::value> get_file(std::string_view name);
  // One page: {"files": [...], "nextPageToken": ...}.
  qorv_core::Task<boost::json::value> list_files(std::optional<std::int64_t> page_size = std::nullopt,
                                                 std::optional<std::string> page_token = std::nullopt);
  qorv_core::Task<void> delete_file(std::string_view name);

  // Two-step resumable upload: a start request to `path` with `metadata` as its JSON body, then
  // the bytes to the upload URL the service returns, followed only on the client's own origin.
  // The final reply's JSON.
  qorv_core::Task<boost::json::value> resumable_upload(std::string_view path, boost::json::object metadata,
                                                       std::string data, std::string mime_type);
  // The shared plumbing, for endpoint groups kept in files of their own (file_search_stores.hpp).
  ApiClient& api() noexcept { return api_; }
  // ---- batch jobs (defined in batches.cpp; Gen AI only; names "batches/<id>", a bare id is
  // taken as one)
  // POST models/{model}:batchGenerateContent with the inline requests (each {"contents": [...]});
  // returns the job's operation record ("name", "metadata").
  qorv_core::Task<boost::json::value> create_batch(std::string_view model, const boost::json::array& requests,
                                                   std::string_view display_name);
  qorv_core::Task<boost::json::value> get_batch(std::string_view name);
  // One page: {"operations": [...], "nextPageToken": ...}.
  qorv_core::Task<boost::json::value> list_batches(std::optional<std::string> page_token = std::nullopt);
  qorv_core::Task<void> cancel_batch(std::string_view name);

  // Closes the transport when this client made it; an injected one stays open.
  void close() { api_.close(); }
  const std::string& base_url() const noexcept { return api_.base_url(); }
  // The secrets the client's requests carry.
  std::vector<std::string> credentials() const { return api_.credentials(); }

 private:
  // The path of `model`'s operation (":generateContent", "" for the model itself).
  std::string model_path(std::string_view model, std::string_view method) const;

  bool vertexai_ = false;
  bool express_ = false;  // Vertex AI with an API key
  std::string project_;
  std::string location_;
  ApiClient api_;
};

// The generateContent body of `contents` under a GenerateContentConfig map whose fields are in
// snake_case: system_instruction, tools, tool_config, safety_settings, cached_content and labels
// go to the top level, every other field to generationConfig, names camelCased (also inside
// records) except in opaque maps (JSON schemas, function arguments and responses, labels).
// The client's own settings (automatic_function_calling, http_options) are not sent; an unknown
// field throws GoogleError (ClientError). A JSON-schema response_schema goes out as
// responseJsonSchema; a thinking_level is sent in upper case.
boost::json::object build_generate_request(const boost::json::array& contents, const boost::json::object& config);

// snake_case to camelCase ("max_output_tokens" -> "maxOutputTokens").
std::string camel_case(std::string_view name);
// camelCase to snake_case ("fileSearchStore" -> "file_search_store").
std::string snake_case(std::string_view name);
// A copy of `value` with every object key in snake_case (maps of records as the client library
// names their fields).
boost::json::value snake_keys(const boost::json::value& value);
// A copy of `value` with every object key in camelCase, opaque maps (schemas, labels) kept.
boost::json::value to_camel_keys(const boost::json::value& value);

// The Vertex AI host of `location`: the global host for "global" (and no location), the
// multi-region hosts for "us" and "eu", "<location>-aiplatform.googleapis.com" otherwise.
std::string vertex_host(std::string_view location);

// Throws GoogleError (ClientError) unless `name` is a resource name safe to put in a path: one or
// more segments of letters, digits, '-', '_', '.' and '@', separated by '/', none "." or "..".
void check_resource_name(std::string_view name, std::string_view what);

}  // namespace qorv_zavodizod::provider_clients::google
