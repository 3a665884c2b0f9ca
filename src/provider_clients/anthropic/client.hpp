// Asynchronous client of the Anthropic HTTP API over the shared ApiClient: messages (plain and
// streamed, with the stream's blocks and message assembled), token counts and model information.
// Retries only when asked to (max_retries); otherwise the caller's retry loop does.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../api_client.hpp"
#include "../api_key.hpp"
#include "errors.hpp"
#include "qorv_core/net/headers.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/sse.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::anthropic {

inline constexpr std::string_view API_KEY_ENV = "ANTHROPIC_API_KEY";
inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.anthropic.com";
inline constexpr KeyVariable API_KEY_VARIABLE{.name = API_KEY_ENV, .home_url = DEFAULT_BASE_URL};
inline constexpr std::string_view API_VERSION = "2023-06-01";
// "anthropic-beta" value of every skills request.
inline constexpr std::string_view SKILLS_BETA = "skills-2025-10-02";
// "anthropic-beta" value of every message-batches request.
inline constexpr std::string_view MESSAGE_BATCHES_BETA = "message-batches-2024-09-24";

// (file name, bytes) pairs of a skill or skill-version upload.
using SkillUploadFiles = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // None: the value of ANTHROPIC_API_KEY.
  std::optional<std::string> api_key{};
  // None: DEFAULT_BASE_URL. Request paths ("/v1/messages") are appended after any trailing "/".
  std::optional<std::string> base_url{};
  // Seconds allowed for connecting, for each read and for the whole call; none gives
  // DEFAULT_TIMEOUT_SECONDS, and 0 leaves only the transport's own limits.
  std::optional<double> timeout{};
  // Retries of the client's own (ApiClientOptions::max_retries); 0, the default, never retries.
  std::int64_t max_retries = 0;
  // A caller-owned transport; none makes a private one, closed with the client.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  qorv_core::net::Headers default_headers{};
};

// Assembles a streamed message from its events, fed one at a time, without I/O:
// - "content_block_stop" is handed out with "content_block", the complete block: text joined and
//   citations appended, tool input parsed from the joined partial JSON (none gives the start's
//   input), thinking joined with the last signature;
// - "message_stop" is handed out with "message", the complete message: the start's message with
//   every block, the stop reason and sequence of "message_delta", and its usage merged over the
//   start's (non-null entries win);
// - every other event is handed out as it came.
// An "error" event throws its AnthropicError; a block event whose index skips ahead, or tool input
// that is not JSON, throws "anthropic.APIResponseValidationError".
class MessageAssembler {
 public:
  // `credentials` are masked in the errors of "error" events; `status` and `headers` are those of
  // the streamed response, for the validation errors.
  explicit MessageAssembler(std::vector<std::string> credentials = {}, int status = 200,
                            qorv_core::net::Headers headers = {});

  // The event to hand out for `event`: `event` itself, or an event of the assembler's that stays
  // valid until the next call.
  const boost::json::value* apply(const boost::json::value& event);
  // As apply() for the event-stream data of a text, thinking or input JSON delta
  // ({"type":"content_block_delta","index":N,"delta":{"type":...,"<field>":"..."}}, members in any
  // order, each once, and nothing else); null, with nothing applied, for any other data. Such
  // deltas skip the JSON document.
  const boost::json::value* apply_plain_delta(std::string_view data);
  // As apply_plain_delta() without the event: true with the delta's kind (0 text, 1 thinking, 2
  // input JSON) and its text (valid until the next call), false with nothing applied.
  bool apply_plain_text(std::string_view data, int& kind, std::string_view& text);
  // True once "message_stop" (or "error") was applied.
  bool stopped() const noexcept { return stopped_; }

 private:
  struct Block {
    boost::json::object start;
    std::string text;
    std::string partial_json;
    std::string thinking;
    std::optional<std::string> signature;
    boost::json::array citations;
    std::optional<boost::json::object> snapshot;
  };

  Block& block_at(const boost::json::value& event, bool starting);
  Block& block_at(std::uint64_t index, bool starting);
  boost::json::object snapshot(Block& block) const;
  boost::json::object message_snapshot();
  [[noreturn]] void invalid(std::string_view detail) const;

  std::vector<std::string> credentials_;
  int status_ = 200;
  qorv_core::net::Headers headers_;
  boost::json::object message_;
  std::vector<Block> blocks_;
  boost::json::value out_;
  // The plain delta events handed out, one per delta kind, their text replaced each time.
  boost::json::value plain_[3];
  // Decoded texts of plain deltas that hold escapes.
  std::string plain_text_;
  std::string plain_type_;
  std::uint64_t plain_index_ = 0;
  bool stopped_ = false;
};

// The events of one streamed message, in order, as JSON objects with a "type", assembled by a
// MessageAssembler. A body that ends before "message_stop" throws "anthropic.APIConnectionError".
class MessageStream {
 public:
  MessageStream() = default;
  MessageStream(qorv_core::net::SseStream stream, MessageAssembler assembler);

  // The next event, valid until the next call; null after "message_stop" (once the rest of the
  // body is read, so that the connection can be reused). Events that are not assembled are
  // borrowed from the stream's frame memory.
  qorv_core::Task<const boost::json::value*> next();
  // As next() for an event already buffered, without suspending: true with the event (null at
  // the end) when the answer needs no read, false when next() must be awaited.
  bool poll(const boost::json::value*& event);
  // One read of next_read() or poll_read(): the end (event null, plain_kind negative), an event,
  // or a plain delta (see MessageAssembler::apply_plain_text) handed out without an event.
  struct Read {
    const boost::json::value* event = nullptr;
    int plain_kind = -1;
    std::string_view text;
  };
  qorv_core::Task<Read> next_read();
  bool poll_read(Read& read);
  // Drops the connection; later reads return null.
  void close();
  // Events returned so far.
  std::size_t count() const noexcept { return count_; }

 private:
  // The event to hand out for a frame's data (none: the body ended).
  const boost::json::value* apply(const std::optional<std::string_view>& data);
  Read read(const std::optional<std::string_view>& data);

  qorv_core::net::SseStream stream_;
  MessageAssembler assembler_;
  bool closed_ = false;
  std::size_t count_ = 0;
};

class AnthropicClient {
 public:
  // Throws AnthropicError ("anthropic.AuthenticationError") when no key is given and
  // ANTHROPIC_API_KEY is unset or empty, and qorv_core::ValueError for a negative timeout,
  // a negative max_retries, or header names or values holding CR or LF.
  explicit AnthropicClient(ClientOptions options);
  // From keyword arguments: "api_key", "base_url", "timeout", "max_retries", "http_client" (an
  // object leaf holding a qorv_core::net::HttpClient), "default_headers" (map of texts). Null
  // entries count as absent; any other name or a value of the wrong kind throws qorv_core::TypeError.
  static std::shared_ptr<AnthropicClient> from_kwargs(const utils::AnyMap& kwargs);

  AnthropicClient(const AnthropicClient&) = delete;
  AnthropicClient& operator=(const AnthropicClient&) = delete;

  // `params` are the request's named arguments: body members, "betas" (a list of texts sent as the
  // "anthropic-beta" header, not in the body) and the request options "extra_body",
  // "extra_headers", "extra_query" and "timeout".
  // POST /v1/messages; a reply that is an error object throws its error.
  qorv_core::Task<boost::json::value> create_message(boost::json::object params);
  // POST /v1/messages with "stream": true.
  qorv_core::Task<MessageStream> stream_message(boost::json::object params);
  // POST /v1/messages/count_tokens; the reply's "input_tokens".
  qorv_core::Task<std::int64_t> count_tokens(boost::json::object params);
  // GET /v1/models/{model} (no beta header).
  qorv_core::Task<boost::json::value> retrieve_model(std::string_view model);

  // Message batches (defined in batches.cpp; each request carries the batches beta). `params` of
  // create are "requests", "betas" and the request options. Identifiers go into the path as one
  // percent-encoded segment.
  // POST /v1/messages/batches.
  qorv_core::Task<boost::json::value> create_message_batch(boost::json::object params);
  // GET /v1/messages/batches/{batch_id}.
  qorv_core::Task<boost::json::value> retrieve_message_batch(std::string_view batch_id);
  // GET /v1/messages/batches: the first page as sent.
  qorv_core::Task<boost::json::value> list_message_batches();
  // POST /v1/messages/batches/{batch_id}/cancel.
  qorv_core::Task<boost::json::value> cancel_message_batch(std::string_view batch_id);
  // The result lines (JSON Lines text) of an ended batch, read from its "results_url", which is
  // followed only when it lies under the base URL.
  qorv_core::Task<std::string> message_batch_results(std::string_view batch_id);

  // Skills (each request carries the skills beta). Identifiers go into the path as one
  // percent-encoded segment. `fields` are form fields (texts as they are, other values as JSON)
  // plus the request options "extra_headers", "extra_query" and "timeout"; a "files" field is
  // refused, since the files are given apart. Pages are {"data", "has_more", "next_page"}.
  // POST /v1/skills (multipart, one "files[]" part per file).
  qorv_core::Task<boost::json::value> create_skill(SkillUploadFiles files, boost::json::object fields = {});
  // GET /v1/skills, with "?page=" for a later page.
  qorv_core::Task<boost::json::value> list_skills(std::optional<std::string> page = std::nullopt);
  qorv_core::Task<boost::json::value> retrieve_skill(std::string_view skill_id);
  qorv_core::Task<boost::json::value> delete_skill(std::string_view skill_id);
  // POST /v1/skills/{skill_id}/versions (multipart as create_skill).
  qorv_core::Task<boost::json::value> create_skill_version(std::string_view skill_id, SkillUploadFiles files,
                                                           boost::json::object fields = {});
  qorv_core::Task<boost::json::value> list_skill_versions(std::string_view skill_id,
                                                          std::optional<std::string> page = std::nullopt);
  qorv_core::Task<boost::json::value> retrieve_skill_version(std::string_view skill_id, std::string_view version);
  qorv_core::Task<boost::json::value> delete_skill_version(std::string_view skill_id, std::string_view version);

  void close() { api_.close(); }
  bool is_closed() const noexcept { return api_.is_closed(); }

  const std::string& base_url() const noexcept { return api_.base_url(); }
  std::optional<std::chrono::milliseconds> timeout() const noexcept { return api_.timeout(); }
  const qorv_core::net::HttpClient& http_client() const noexcept { return api_.http_client(); }
  // The secrets the client's requests carry (see ApiClient::credentials).
  std::vector<std::string> credentials() const { return api_.credentials(); }
  // And those a request made from `params` adds (its "extra_headers").
  std::vector<std::string> credentials(const boost::json::object& params) const { return api_.credentials(params); }
  // The shared plumbing, for endpoint groups kept in files of their own (files.hpp).
  ApiClient& api() noexcept { return api_; }

 private:
  // A skills request: the beta header added, the reply's JSON (an error object throws).
  qorv_core::Task<boost::json::value> skills_request(std::string_view method, std::string path,
                                                     const SkillUploadFiles* files = nullptr,
                                                     boost::json::object fields = {});

  ApiClient api_;
};

}  // namespace qorv_zavodizod::provider_clients::anthropic
