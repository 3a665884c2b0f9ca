// The HTTP plumbing every provider client shares.
//
// A provider writes: a thin client class holding an ApiClient with one method per endpoint (the
// path, the body members it forces, the end marker of its event streams), its AuthPolicy (one of
// the ready ones, or a signing hook), its ErrorPolicy (kind prefix, status → kind table, error-body
// reader, the error class raised) and the reading of its client arguments with
// utils::SettingsReader.
// It reuses: the base URL (trailing "/" trimmed), the timeout (per read and for the whole call),
// default headers and query, the per-request options ("extra_body", "extra_headers",
// "extra_query", "timeout"), an owned or injected transport and its close, same-origin
// redirects, header checks, transport failures turned into the provider's typed errors (the cause
// nested), JSON replies checked, event streams opened after the status check and read through
// qorv_core::net::SseStream, credentials masked in every error text, and retries of its own when
// a caller asks for them (ApiClientOptions::max_retries). A stream in another framing (binary
// event-stream messages, WebSocket messages, gRPC streams) implements qorv_core::net::FrameSource,
// so that stream mapping code reads every provider the same way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api_errors.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/headers.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/sse.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core::net {
class MultipartForm;
}

namespace qorv_zavodizod::provider_clients {

// How requests carry credentials. Fixed headers go on every request; a token source is asked
// once per request and its token sent as a bearer; a signing hook sees each request last, with
// its final method, URL, headers and body, and may add headers (request signing).
struct AuthPolicy {
  qorv_core::net::Headers headers{};
  std::function<qorv_core::Task<std::string>()> bearer_token{};
  std::function<qorv_core::Task<void>(qorv_core::net::HttpRequest&)> sign{};
  // Masked in error texts besides the credential headers of each request.
  std::vector<std::string> secrets{};
  // Secrets known only once requests go out (refreshed temporary credentials), asked for when an
  // error is masked.
  std::function<std::vector<std::string>()> current_secrets{};

  // "Authorization: Bearer <key>".
  static AuthPolicy bearer(std::string key);
  // The key as the value of `header` ("x-api-key", "x-goog-api-key").
  static AuthPolicy key_header(std::string header, std::string key);
  // "Authorization: Bearer <token>" with a token from `source` per request (OAuth credentials).
  static AuthPolicy oauth(std::function<qorv_core::Task<std::string>()> source);
  // A hook that signs each final request.
  static AuthPolicy signing(std::function<qorv_core::Task<void>(qorv_core::net::HttpRequest&)> hook);
};

// Seconds per connect or read when no timeout is given.
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 600.0;

// What a JSON reply may cost unless its road sets other limits (ApiClientOptions).
inline constexpr std::size_t DEFAULT_MAX_REPLY_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t DEFAULT_MAX_REPLY_DOCUMENT_BYTES = std::size_t{64} << 20;

struct ApiClientOptions {
  // Request paths are appended to its path after any trailing "/" is removed; a query it holds
  // stays after them (a fragment is dropped).
  std::string base_url;
  // Seconds allowed for connecting and for each read, and for the whole call (up to the response
  // header for streams); none gives DEFAULT_TIMEOUT_SECONDS, and 0 leaves only the transport's
  // own limits.
  std::optional<double> timeout{};
  // A caller-owned transport, left open by close(); none makes a private one.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  qorv_core::net::Headers default_headers{};
  // Headers the caller gave for every request (client settings): sent like default_headers, after
  // them, and their values masked in error texts like credentials (a custom authentication header).
  qorv_core::net::Headers caller_headers{};
  std::vector<std::pair<std::string, std::string>> default_query{};
  AuthPolicy auth{};
  ErrorPolicy errors{};
  // Names the client in "The <name> client is closed.".
  std::string name = "API";
  // Further attempts of a request after a connection failure (not a refused TLS handshake, address,
  // or a proxy's refusal of its credentials or of the tunnel), a time-out, or a status of 408, 409,
  // 429 or 5xx (a reply's "x-should-retry" header decides first), each after the delay the reply
  // asks for ("retry-after-ms", "retry-after" in seconds; up to 60 s) or else 0.5 s doubled per
  // retry up to 8 s, less up to a quarter at random. 0: one attempt.
  int max_retries = 0;
  // What one reply that is not an event stream may cost: its body may decode to at most
  // max_reply_bytes (or the transport's max_body_bytes where that is smaller), and the JSON
  // document read from it may take at most max_reply_document_bytes (as
  // qorv_core::parse_json_within counts). Beyond either, the reply is not fetched again and the
  // call fails with the policy's error class of kind exceptions::RESPONSE_TOO_LARGE_KIND (not a
  // connection error), its message naming the limit and its setting, the transport's
  // qorv_core::net::ResponseTooLargeError nested (raised as it is where transport errors pass).
  // Event streams and get_text() keep the transport's own limits.
  std::size_t max_reply_bytes = DEFAULT_MAX_REPLY_BYTES;
  std::size_t max_reply_document_bytes = DEFAULT_MAX_REPLY_DOCUMENT_BYTES;
  // Adds the credentials a request body carries (tokens the provider passes on to another
  // service) to `secrets`: masked in the errors of that request like its credential headers.
  std::function<void(const boost::json::object& body, std::vector<std::string>& secrets)> body_secrets{};
};

class ApiClient {
 public:
  // Throws qorv_core::ValueError for a negative timeout and for header names or values (default
  // or authentication ones) that hold CR or LF.
  explicit ApiClient(ApiClientOptions options);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // `params` are a request's named arguments: body members plus the request options
  // "extra_body" (members merged over the body's top level), "extra_headers", "extra_query" and
  // "timeout" (seconds), which are not sent. `forced` members are set after extra_body.
  // The reply's JSON; a 2xx body that is not JSON is a response-validation error.
  qorv_core::Task<boost::json::value> post_json(std::string_view path, boost::json::object params,
                                                const boost::json::object* forced = nullptr);
  qorv_core::Task<boost::json::value> get_json(std::string_view path);
  qorv_core::Task<boost::json::value> delete_json(std::string_view path);
  // GET of a raw body.
  qorv_core::Task<std::string> get_text(std::string_view path);
  // POST of a multipart/form-data body.
  qorv_core::Task<boost::json::value> post_multipart(std::string_view path, const qorv_core::net::MultipartForm& form);
  // POST that opens an event stream. An error status reads the body and raises the status
  // error; a success whose Content-Type is not text/event-stream is a response-validation error,
  // and so is a body that ends without a frame after lines that are no event-stream fields.
  qorv_core::Task<qorv_core::net::SseStream> post_stream(std::string_view path, boost::json::object params,
                                                         qorv_core::net::SseOptions stream_options,
                                                         const boost::json::object* forced = nullptr);

  // The whole response of a prepared request, after the status check.
  qorv_core::Task<qorv_core::net::HttpResponse> send(qorv_core::net::HttpRequest request);
  // As send() and post_stream() for providers whose error replies need more than the status table
  // (the headers, the operation called): the request authenticated and sent, transport failures
  // raised as the policy's errors, and the response returned whatever its status. With
  // `sent_credentials`, the credentials of the request as sent (a signing hook's or a token
  // source's included) are stored there for masking the caller's own error texts.
  qorv_core::Task<qorv_core::net::HttpResponse> send_unchecked(qorv_core::net::HttpRequest request,
                                                               std::vector<std::string>* sent_credentials = nullptr);
  qorv_core::Task<qorv_core::net::HttpStream> open_stream_unchecked(qorv_core::net::HttpRequest request,
                                                                    std::vector<std::string>* sent_credentials = nullptr);
  // A request to {base_url}{path} with the client's defaults and the request options taken out of
  // `params` (null for a request without a body).
  qorv_core::net::HttpRequest prepare(std::string_view method, std::string_view path, boost::json::object* params,
                                      const boost::json::object* forced = nullptr) const;
  // The reply's JSON; a body that is not JSON is a response-validation error.
  boost::json::value parse_reply(const qorv_core::net::HttpResponse& response) const;
  // The reply's JSON, `ec` set when the body is not JSON; a document past max_reply_document_bytes
  // raises the error of a reply too large (ApiClientOptions::max_reply_document_bytes).
  boost::json::value read_reply(const qorv_core::net::HttpResponse& response, boost::json::error_code& ec) const;
  // The body of a stream that is not read as one (an error reply), up to max_reply_bytes; more
  // raises qorv_core::net::ResponseTooLargeError. Transport failures pass as they are.
  qorv_core::Task<std::string> read_body(qorv_core::net::HttpStream& stream) const;

  // Closes the transport when this client made it; an injected one stays open.
  void close();
  bool is_closed() const noexcept { return closed_; }

  const std::string& base_url() const noexcept { return base_url_; }
  // None when requests rely on the transport's own limits.
  std::optional<std::chrono::milliseconds> timeout() const noexcept { return timeout_; }
  const qorv_core::net::HttpClient& http_client() const noexcept { return *http_; }
  const ErrorPolicy& errors() const noexcept { return errors_; }
  // The secrets every request carries (the policy's secrets, the credential headers' values, the
  // transport's proxy credentials); a caller raising its own errors from replies masks them with
  // mask_credentials.
  std::vector<std::string> credentials() const;
  // Those and what a request made from `params` adds: the values of its "extra_headers" (a
  // credential header's token alone too). Taken before the request goes out, for masking the
  // errors its reply carries (stream frames, error objects in a 200 body).
  std::vector<std::string> credentials(const boost::json::object& params) const;

 private:
  // Applies the per-request authentication (token source, signing hook).
  qorv_core::Task<void> finish(qorv_core::net::HttpRequest& request);
  // The road's body bound for `request`: none when the request sets its own limit or the
  // transport's is no larger.
  std::optional<std::size_t> reply_bound(const qorv_core::net::HttpRequest& request) const;
  // The error for a reply from `url` past max_reply_bytes.
  qorv_core::net::ResponseTooLargeError reply_too_large(std::string_view url) const;
  // Raises `error`, the exception being handled, as the policy's error of a reply too large (as it
  // is where transport errors pass).
  [[noreturn]] void refuse(const qorv_core::net::ResponseTooLargeError& error) const;
  // One attempt; with `bounded`, the request's limit is the road's bound, and its error says so.
  qorv_core::Task<qorv_core::net::HttpResponse> fetch(qorv_core::net::HttpRequest request, bool bounded) const;
  // send(), with the road's body bound (`reply_bounds`) or the transport's limit alone.
  qorv_core::Task<qorv_core::net::HttpResponse> send_within(qorv_core::net::HttpRequest request, bool reply_bounds);
  // The policy's fixed and current secrets, and `extra`.
  std::vector<std::string> secrets(std::vector<std::string> extra = {}) const;
  // What a request carries besides the policy's secrets: its caller-given header values and the
  // credentials of the transport's proxies.
  std::vector<std::string> request_secrets(const qorv_core::net::HttpRequest& request) const;
  template <class F>
  auto guarded(F step) -> decltype(step());
  // Runs `call` on copies of `request` while max_retries allows another attempt, then on the
  // request itself through guarded().
  template <class Reply, class Call>
  qorv_core::Task<Reply> with_retries(qorv_core::net::HttpRequest request, Call call);

  std::string base_url_;
  // The part of base_url_ before its query, and the query (without "?").
  std::size_t base_prefix_size_ = 0;
  std::string base_query_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::shared_ptr<qorv_core::net::HttpClient> http_;
  bool owns_http_;
  bool closed_ = false;
  qorv_core::net::Headers default_headers_;
  std::string default_query_;  // encoded, without "?"
  AuthPolicy auth_;
  ErrorPolicy errors_;
  std::string name_;
  int max_retries_ = 0;
  std::size_t max_reply_bytes_;
  std::size_t max_reply_document_bytes_;
  std::function<void(const boost::json::object&, std::vector<std::string>&)> body_secrets_;
};

// Storage for the document parsed from a reply body of `body_bytes`: one arena, shared by the
// document and every value that keeps part of it, so the reply's members are not allocated one by
// one.
boost::json::storage_ptr reply_storage(std::size_t body_bytes);

// Storage for a request body built from copies of the wire messages and settings: it lives until
// the body is sent, so its members share one arena instead of being allocated one by one.
boost::json::storage_ptr request_storage();

// `id` as one path segment: every byte outside the unreserved set (and "@", ":") percent-encoded,
// and "." or ".." encoded whole, so no caller- or provider-given id can reach another route.
std::string path_segment(std::string_view id);

// The part of a provider-given absolute `url` (path and query) to request through a client whose
// base URL is `base_url`: none unless it has the same scheme, host and port and lies under the
// base path with no "." or ".." segment, so a followed URL never takes the credentials elsewhere.
std::optional<std::string> path_under_base(std::string_view base_url, std::string_view url);

// Guards a paged listing against a cursor that comes back: next() records each cursor and raises
// qorv_core::net::ProtocolError("The <what> listing repeated its cursor; stopped paging.") on an
// empty or repeated one, so a misbehaving server cannot keep the caller looping.
class CursorGuard {
 public:
  explicit CursorGuard(std::string what) : what_(std::move(what)) {}
  void next(std::string_view cursor);

 private:
  std::string what_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace qorv_zavodizod::provider_clients
