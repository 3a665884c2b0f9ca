/*
 * Turns a method, a path and JSON arguments into an HTTP request, sends it with authentication and
 * retries, and hands back a checked reply or an error with credentials masked. A call runs through
 * prepare(), then finish() for per-request authentication, the header check, with_retries() and,
 * for JSON calls, parse_reply(). Transport failures pass through guarded(), which maps them to the
 * provider's errors unless the policy lets them through. The request's own secrets are copied
 * before it is moved away, because an error built later needs them for masking. Helpers at the end
 * encode ids, compare URLs and stop circular listings.
 */
#include "provider_clients/api_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/multipart.hpp"
#include "qorv_core/json_parse.hpp"
#include "qorv_core/net/url.hpp"

namespace qorv_zavodizod::provider_clients {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;

namespace {

// Request options among the named arguments; never sent as body members.
constexpr std::string_view kExtraBody = "extra_body";
constexpr std::string_view kExtraHeaders = "extra_headers";
constexpr std::string_view kExtraQuery = "extra_query";
constexpr std::string_view kTimeoutOption = "timeout";

// A per-request limit from seconds; none for 0 (the transport's own limits apply).
std::optional<std::chrono::milliseconds> limit_of(double seconds) {
  // The negated comparison also catches NaN, which fails every ordering test. The upper bound
  // keeps the conversion to integer milliseconds in range.
  if (!(seconds >= 0.0) || seconds > 1e9)
    throw qorv_core::ValueError("timeout must be a non-negative number of seconds");
  if (seconds == 0.0) return std::nullopt;
  // Rounds to the nearest millisecond but never down to zero: 1.5 gives 1500 ms, while 0.0004
  // would round to 0 and is raised to 1 ms.
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5)));
}

// Both sides are percent-encoded, so an '&' or '=' inside a value cannot start another pair; "a b"
// becomes "a%20b". The query is built without its leading '?', which prepare() adds.
void append_query_pair(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  query += boost::urls::encode(name, boost::urls::unreserved_chars);
  query += '=';
  query += boost::urls::encode(value, boost::urls::unreserved_chars);
}

std::string option_text(const json::value& value, std::string_view what) {
  if (value.is_string()) return std::string(value.get_string());
  throw qorv_core::TypeError(std::string(what) + " values must be strings");
}

// Takes a member out of `params`, keeping the order of the others.
std::optional<json::value> take_member(json::object& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  json::value v = std::move(it->value());
  params.stable_erase(it);
  return v;
}

// Refuses header names and values that would end the header line or the head early.
void check_headers(const net::Headers& headers) {
  for (const auto& [name, value] : headers)
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      throw qorv_core::ValueError("Header names and values must not contain CR or LF characters.");
}

// Credential headers of a request that the client's defaults do not hold (from extra_headers or
// per-request authentication).
net::Headers added_credentials(const net::Headers& defaults, const net::Headers& request_headers) {
  net::Headers added;
  for (const auto& [name, value] : request_headers)
    if (is_credential_header(name) && defaults.get(name) != value) added.add(name, value);
  return added;
}

// These overloads give whole replies and open streams one shape, so with_retries() can judge
// either with the same code.
int status_of(const net::HttpResponse& reply) { return reply.status; }
int status_of(const net::HttpStream& reply) { return reply.status(); }
const net::Headers& headers_of(const net::HttpResponse& reply) { return reply.headers; }
const net::Headers& headers_of(const net::HttpStream& reply) { return reply.headers(); }

// Whether an error reply is worth another attempt; a success never is.
bool should_retry(int status, const net::Headers& headers) {
  if (status < 400) return false;
  // The server's explicit wish overrides the status rules for any error reply; a value other than
  // "true" or "false" is ignored and the status decides.
  if (auto flag = headers.get("x-should-retry")) {
    if (*flag == "true") return true;
    if (*flag == "false") return false;
  }
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

// Seconds before retry number `retry` (0 for the first), from the reply's headers when they ask
// for a delay of at most 60 s.
double retry_delay(int retry, const net::Headers* headers) {
  const auto seconds_in = [&](std::string_view name, double scale) -> std::optional<double> {
    if (headers == nullptr) return std::nullopt;
    auto text = headers->get(name);
    if (!text) return std::nullopt;
    const std::string value(*text);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // The whole text must be a positive number. A date in retry-after therefore counts as no
    // request, and the computed backoff applies.
    if (end == value.c_str() || *end != '\0' || !(number > 0.0)) return std::nullopt;
    const double seconds = number * scale;
    // A longer wait is ignored, not shortened: retry-after "120" falls back to the backoff,
    // whereas retry-after-ms "1500" gives 1.5 s.
    return seconds <= 60.0 ? std::optional<double>(seconds) : std::nullopt;
  };
  if (auto asked = seconds_in("retry-after-ms", 0.001)) return *asked;
  if (auto asked = seconds_in("retry-after", 1.0)) return *asked;
  // One generator per thread, so concurrent calls need no lock around it.
  thread_local std::mt19937 random{std::random_device{}()};
  // Doubles from half a second up to a cap: 0.5, 1, 2, 4, then 8 s. The next line takes off up to
  // a quarter at random, so the first wait lies between 0.375 and 0.5 s and clients that failed
  // together do not all come back together.
  const double delay = std::min(0.5 * std::pow(2.0, retry), 8.0);
  return delay * (1.0 - 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(random));
}

// Waits on a timer of the coroutine's own executor, which leaves the thread free for other work
// during the delay.
Task<void> pause_seconds(double seconds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

bool is_event_stream(const net::Headers& headers) {
  auto type = headers.get("Content-Type");
  // Without a Content-Type the body is read as the stream it was asked for.
  if (!type) return true;
  std::string_view media = *type;
  // Parameters after the ';' do not count: "text/event-stream; charset=utf-8" is still an event
  // stream. With no ';', find() gives npos and the whole value is kept.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return net::iequals(media, "text/event-stream");
}

}  // namespace

// The key is kept twice, once in the header to send and once among the secrets to mask. It is
// moved only on its second use, since the header text must be built from it first.
AuthPolicy AuthPolicy::bearer(std::string key) {
  AuthPolicy p;
  p.headers.add("Authorization", "Bearer " + key);
  p.secrets.push_back(std::move(key));
  return p;
}

AuthPolicy AuthPolicy::key_header(std::string header, std::string key) {
  AuthPolicy p;
  p.headers.add(std::move(header), key);
  p.secrets.push_back(std::move(key));
  return p;
}

// Holds no header or secret up front; finish() asks the source for a token for every request it
// prepares.
AuthPolicy AuthPolicy::oauth(std::function<Task<std::string>()> source) {
  AuthPolicy p;
  p.bearer_token = std::move(source);
  return p;
}

// The hook receives the request after its URL, headers and body are set, and may change it;
// finish() runs it last.
AuthPolicy AuthPolicy::signing(std::function<Task<void>(net::HttpRequest&)> hook) {
  AuthPolicy p;
  p.sign = std::move(hook);
  return p;
}

ApiClient::ApiClient(ApiClientOptions options)
    : base_url_(std::move(options.base_url)),
      timeout_(limit_of(options.timeout.value_or(DEFAULT_TIMEOUT_SECONDS))),
      owns_http_(options.http_client == nullptr),
      auth_(std::move(options.auth)),
      errors_(std::move(options.errors)),
      name_(std::move(options.name)),
      max_retries_(options.max_retries),
      max_reply_bytes_(options.max_reply_bytes),
      max_reply_document_bytes_(options.max_reply_document_bytes),
      body_secrets_(std::move(options.body_secrets)) {
  // Zero is allowed and means a single attempt.
  if (max_retries_ < 0) throw qorv_core::ValueError("max_retries must not be negative");
  // A query (or a fragment, never sent) of the base URL stays after the paths joined to it.
  if (const std::size_t fragment = base_url_.find('#'); fragment != std::string::npos) base_url_.resize(fragment);
  if (const std::size_t mark = base_url_.find('?'); mark != std::string::npos) {
    base_query_ = base_url_.substr(mark + 1);
    base_url_.resize(mark);
  }
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Marks where the path part ends, because the query is put back behind it. prepare() copies just
  // this prefix and inserts the request path between the two.
  base_prefix_size_ = base_url_.size();
  if (!base_query_.empty()) base_url_ += "?" + base_query_;
  // Later sources replace earlier ones of the same name: authentication first, then the defaults,
  // then the caller's headers.
  default_headers_ = auth_.headers;
  for (auto& [name, value] : options.default_headers) default_headers_.set(name, value);
  for (auto& [name, value] : options.caller_headers) {
    // A caller's header may carry a credential of its own, so its value is masked in errors like
    // the key.
    if (!value.empty()) auth_.secrets.push_back(value);
    default_headers_.set(name, value);
  }
  check_headers(default_headers_);
  for (const auto& [name, value] : options.default_query) append_query_pair(default_query_, name, value);
  http_ = owns_http_ ? std::make_shared<net::HttpClient>() : std::move(options.http_client);
}

// A transport passed in by the caller may serve other clients, so it is left open here and in
// close().
ApiClient::~ApiClient() {
  if (owns_http_ && http_) http_->close();
}

// Calling it again does nothing. Afterwards prepare() throws, so no new request can be built, even
// over a shared transport that is still open.
void ApiClient::close() {
  if (closed_) return;
  closed_ = true;
  if (owns_http_) http_->close();
}

// Builds the complete request but sends nothing. The option members are taken out of params and
// the rest becomes the JSON body, so the caller's object is changed. Null params mean a request
// without a body.
net::HttpRequest ApiClient::prepare(std::string_view method, std::string_view path, json::object* params,
                                    const json::object* forced) const {
  if (closed_) throw qorv_core::RuntimeError("The " + name_ + " client is closed.");
  net::HttpRequest r;
  r.method = method;
  // with_retries() and the callers read the status themselves, so an error status has to come back
  // as a reply.
  r.throw_on_status = false;
  // The body and the credential headers never go to another origin.
  r.redirects = net::RedirectMode::same_origin;
  r.timeout = timeout_;
  r.headers = default_headers_;
  std::string query = default_query_;
  if (params != nullptr) {
    json::object& body = *params;
    if (auto t = take_member(body, kTimeoutOption); t && !t->is_null()) {
      if (!t->is_number()) throw qorv_core::TypeError("timeout must be a number of seconds");
      // A timeout of 0 clears the client's default for this request, whereas a null or absent one
      // keeps it.
      r.timeout = limit_of(t->to_number<double>());
    }
    if (auto h = take_member(body, kExtraHeaders); h && !h->is_null()) {
      if (!h->is_object()) throw qorv_core::TypeError("extra_headers must be a map");
      for (const auto& kv : h->get_object()) {
        std::string value = option_text(kv.value(), kExtraHeaders);
        // A caller's header may be its own authentication: masked in the errors like a key.
        if (!value.empty()) r.secrets.push_back(value);
        r.headers.set(std::string(kv.key()), std::move(value));
      }
    }
    if (auto q = take_member(body, kExtraQuery); q && !q->is_null()) {
      if (!q->is_object()) throw qorv_core::TypeError("extra_query must be a map");
      for (const auto& kv : q->get_object()) append_query_pair(query, kv.key(), option_text(kv.value(), kExtraQuery));
    }
    if (auto extra = take_member(body, kExtraBody); extra && !extra->is_null()) {
      if (!extra->is_object()) throw qorv_core::TypeError("extra_body must be a map");
      // Overwrites named arguments of the same name; the forced members follow and win over both.
      // With a=1 in params, a=2 in extra_body and a=3 forced, the body carries a=3.
      for (auto& kv : extra->get_object()) body[kv.key()] = std::move(kv.value());
    }
    if (forced != nullptr)
      for (const auto& kv : *forced) body[kv.key()] = kv.value();
    // Runs after the merge, so it also sees secrets that came in through extra_body or the forced
    // members.
    if (body_secrets_) body_secrets_(body, r.secrets);
    r.body = json::serialize(body);
    // Every JSON body says so, unless the client or the caller named another type.
    if (!r.headers.contains("Content-Type")) r.headers.set("Content-Type", "application/json");
  }
  // The timeout also bounds the whole call (up to the response header for streams).
  if (r.timeout) r.total_timeout = r.timeout;
  // {base URL's path}{path}?{base URL's query}&{path's query}&{query}
  std::string_view path_query;
  // A path may bring its own query, as the paged file listing does. It is split off so that the
  // base URL's query can go before it.
  if (const std::size_t mark = path.find('?'); mark != std::string_view::npos) {
    path_query = path.substr(mark + 1);
    path = path.substr(0, mark);
  }
  // The 3 leaves room for one separator before each of the three query parts.
  r.url.reserve(base_url_.size() + path.size() + path_query.size() + query.size() + 3);
  r.url.append(base_url_, 0, base_prefix_size_).append(path);
  char separator = '?';
  for (std::string_view part : {std::string_view(base_query_), path_query, std::string_view(query)})
    if (!part.empty()) {
      r.url.push_back(separator);
      r.url.append(part);
      separator = '&';
    }
  return r;
}

// Runs a transport step, turning its failures into the provider's connection and timeout errors
// (a reply past a size limit into refuse()'s error) with the failure nested. Cancellation and
// other errors pass unchanged.
template <class F>
auto ApiClient::guarded(F step) -> decltype(step()) {
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    co_return co_await step();
  } catch (const net::TransportTimeoutError&) {
    // Recorded here because the failure is handled after this block, where a timeout and a lost
    // connection must still be told apart.
    timed_out = true;
    failure = std::current_exception();
  } catch (const net::NetworkError&) {
    failure = std::current_exception();
  }
  if (errors_.transport_errors_pass) std::rethrow_exception(failure);
  try {
    // Thrown again so that the code below runs while the failure is the current exception; that is
    // what refuse() and a nested error depend on.
    std::rethrow_exception(failure);
  } catch (const net::ResponseTooLargeError& e) {
    refuse(e);
  } catch (...) {
    errors_.throw_error(timed_out ? make_timeout_error(errors_) : make_connection_error(errors_), true);
  }
}

template <class Reply, class Call>
Task<Reply> ApiClient::with_retries(net::HttpRequest request, Call call) {
  // Covers all attempts but the last, which runs after the loop under guarded(). With max_retries_
  // of 2 there are up to three attempts, and with 0 the loop is skipped.
  for (int retry = 0; retry < max_retries_; ++retry) {
    std::optional<Reply> reply;
    std::exception_ptr failure;
    try {
      // Each attempt gets a copy, since the call consumes its request and a later attempt needs it
      // intact.
      reply.emplace(co_await call(net::HttpRequest(request)));
    } catch (const net::ConnectionError& e) {
      // A refused TLS handshake or address, and a proxy that refused its credentials or the tunnel,
      // would refuse again.
      if (!e.retryable()) failure = std::current_exception();
    } catch (const net::ResponseTooLargeError&) {
      // The same reply would come again.
      failure = std::current_exception();
    } catch (const net::TransportTimeoutError&) {
    }
    // Failures that another attempt would repeat are raised as the last attempt raises them.
    if (failure)
      co_return co_await guarded([&]() -> Task<Reply> {
        std::rethrow_exception(failure);
        co_return Reply{};
      });
    // Error statuses that are not worth repeating leave here too, as ordinary replies; the caller
    // turns them into errors.
    if (reply && !should_retry(status_of(*reply), headers_of(*reply))) co_return std::move(*reply);
    // The delay is read from the reply's headers before the reply is dropped. After a transport
    // failure there is no reply, and the backoff alone decides.
    const double delay = retry_delay(retry, reply ? &headers_of(*reply) : nullptr);
    // Released before the wait, so that a failed stream or a large body is not held during the
    // pause.
    reply.reset();
    co_await pause_seconds(delay);
  }
  // No copy is needed for the last attempt. Its reply is returned whatever the status, and its
  // transport failure becomes the provider's error.
  co_return co_await guarded([&]() -> Task<Reply> { co_return co_await call(std::move(request)); });
}

// Called once for a request, before any retry, so all attempts carry the same token and signature.
// Signing comes last because it may have to cover the Authorization header set just before.
Task<void> ApiClient::finish(net::HttpRequest& request) {
  if (auth_.bearer_token) request.headers.set("Authorization", "Bearer " + co_await auth_.bearer_token());
  if (auth_.sign) co_await auth_.sign(request);
}

// Gives no bound when the request already has its own limit, or when the transport's limit is as
// tight or tighter. In those cases an oversized reply is reported by the transport in its own
// words.
std::optional<std::size_t> ApiClient::reply_bound(const net::HttpRequest& request) const {
  if (request.max_body_bytes || max_reply_bytes_ >= http_->options().max_body_bytes) return std::nullopt;
  return max_reply_bytes_;
}

net::ResponseTooLargeError ApiClient::reply_too_large(std::string_view url) const {
  return net::ResponseTooLargeError(
      max_reply_bytes_, fmt::format("The response body from {} decodes to more than {} bytes, the limit of one {} "
                                    "reply (ApiClientOptions::max_reply_bytes).",
                                    net::redact_url(url), max_reply_bytes_, name_));
}

Task<net::HttpResponse> ApiClient::fetch(net::HttpRequest request, bool bounded) const {
  // The request is moved into the transport, so the URL is saved first for the error text. The
  // copy is skipped when that text will not be needed.
  const std::string url = bounded ? request.url : std::string();
  try {
    co_return co_await http_->request(std::move(request));
  } catch (const net::ResponseTooLargeError&) {
    // When this client set the bound, the transport's error is replaced by one naming the client
    // option that the user can change; otherwise it passes on as it is.
    if (!bounded) throw;
  }
  throw reply_too_large(url);
}

Task<net::HttpResponse> ApiClient::send(net::HttpRequest request) { return send_within(std::move(request), true); }

Task<net::HttpResponse> ApiClient::send_within(net::HttpRequest request, bool reply_bounds) {
  // The road's bound holds where it is below the transport's limit; else the transport's own.
  const bool bounded = reply_bounds && reply_bound(request);
  if (bounded) request.max_body_bytes = max_reply_bytes_;
  // Only per-request authentication suspends before the request goes out.
  if (auth_.bearer_token || auth_.sign) co_await finish(request);
  // Must follow finish(), which may have added headers. The credentials are collected after it for
  // the same reason, and before the request is moved into with_retries().
  check_headers(request.headers);
  net::Headers added = added_credentials(default_headers_, request.headers);
  std::vector<std::string> extra = request_secrets(request);
  net::HttpResponse response = co_await with_retries<net::HttpResponse>(
      std::move(request), [this, bounded](net::HttpRequest r) { return fetch(std::move(r), bounded); });
  if (response.status >= 400)
    errors_.throw_error(make_status_error(errors_, response.status, response.headers, response.body,
                                          request_credentials(secrets(extra), default_headers_, added)));
  co_return response;
}

// Makes a single attempt and returns the reply whatever its status, leaving the check to the
// caller. Since the caller then builds any error itself, sent_credentials gives it the values to
// mask.
Task<net::HttpResponse> ApiClient::send_unchecked(net::HttpRequest request, std::vector<std::string>* sent_credentials) {
  const bool bounded = reply_bound(request).has_value();
  if (bounded) request.max_body_bytes = max_reply_bytes_;
  if (auth_.bearer_token || auth_.sign) co_await finish(request);
  check_headers(request.headers);
  // Filled before sending, so the list is there even when the call below throws.
  if (sent_credentials != nullptr)
    *sent_credentials = request_credentials(secrets(request_secrets(request)), default_headers_,
                                            added_credentials(default_headers_, request.headers));
  co_return co_await guarded([&]() -> Task<net::HttpResponse> { co_return co_await fetch(std::move(request), bounded); });
}

// Like send_unchecked(), but it returns once the stream is open and sets no bound on the reply
// size; the caller decides how much to read.
Task<net::HttpStream> ApiClient::open_stream_unchecked(net::HttpRequest request,
                                                      std::vector<std::string>* sent_credentials) {
  if (auth_.bearer_token || auth_.sign) co_await finish(request);
  check_headers(request.headers);
  if (sent_credentials != nullptr)
    *sent_credentials = request_credentials(secrets(request_secrets(request)), default_headers_,
                                            added_credentials(default_headers_, request.headers));
  co_return co_await guarded([&]() -> Task<net::HttpStream> { co_return co_await http_->stream(std::move(request)); });
}

json::storage_ptr reply_storage(std::size_t body_bytes) {
  // Room for the document of a typical reply in the first block; larger ones add blocks.
  return json::make_shared_resource<json::monotonic_resource>(std::max<std::size_t>(1024, body_bytes * 2));
}

json::storage_ptr request_storage() { return json::make_shared_resource<json::monotonic_resource>(2048); }

// Leaves ordinary syntax errors in ec for the caller, but throws when the parsed document would
// pass its memory limit. That limit is separate from the one on body bytes, since a short text can
// unfold into a much larger document.
json::value ApiClient::read_reply(const net::HttpResponse& response, json::error_code& ec) const {
  json::value v =
      qorv_core::parse_json_within(response.body, max_reply_document_bytes_, ec, reply_storage(response.body.size()));
  if (ec == boost::system::errc::value_too_large) {
    try {
      // Thrown and caught on the spot because refuse() may rethrow the current exception and so
      // has to be called from a handler.
      throw net::ResponseTooLargeError(
          max_reply_document_bytes_,
          fmt::format("The response body from {} is a JSON document of more than {} bytes, the limit of one {} reply "
                      "(ApiClientOptions::max_reply_document_bytes).",
                      net::redact_url(response.url), max_reply_document_bytes_, name_));
    } catch (const net::ResponseTooLargeError& e) {
      refuse(e);
    }
  }
  return v;
}

json::value ApiClient::parse_reply(const net::HttpResponse& response) const {
  json::error_code ec;
  json::value v = read_reply(response, ec);
  if (ec)
    errors_.throw_error(
        make_response_validation_error(errors_, response.status, response.headers, "The response body is not JSON."));
  return v;
}

// forced members win over params and extra_body, so an operation can fix a field that callers must
// not change.
Task<json::value> ApiClient::post_json(std::string_view path, json::object params, const json::object* forced) {
  co_return parse_reply(co_await send(prepare("POST", path, &params, forced)));
}

Task<json::value> ApiClient::get_json(std::string_view path) {
  co_return parse_reply(co_await send(prepare("GET", path, nullptr)));
}

Task<json::value> ApiClient::delete_json(std::string_view path) {
  co_return parse_reply(co_await send(prepare("DELETE", path, nullptr)));
}

Task<std::string> ApiClient::get_text(std::string_view path) {
  // A raw body (a file's content) is not a JSON reply: the transport's own limit applies.
  net::HttpResponse response = co_await send_within(prepare("GET", path, nullptr), false);
  co_return std::move(response.body);
}

// prepare() gets no params, so the form supplies both the body and the Content-Type with its
// boundary.
Task<json::value> ApiClient::post_multipart(std::string_view path, const net::MultipartForm& form) {
  net::HttpRequest request = prepare("POST", path, nullptr);
  request.headers.set("Content-Type", form.content_type());
  request.body = form.encode();
  co_return parse_reply(co_await send(std::move(request)));
}

// Retries cover opening the stream and its status; once an SseStream is returned, nothing here
// repeats the request, as events may already have been consumed.
Task<net::SseStream> ApiClient::post_stream(std::string_view path, json::object params, net::SseOptions stream_options,
                                            const json::object* forced) {
  net::HttpRequest request = prepare("POST", path, &params, forced);
  // The body is in the request now; the stream does not hold its JSON form.
  params = json::object();
  if (auth_.bearer_token || auth_.sign) co_await finish(request);
  check_headers(request.headers);
  net::Headers added = added_credentials(default_headers_, request.headers);
  std::vector<std::string> extra = request_secrets(request);
  net::HttpStream stream = co_await with_retries<net::HttpStream>(
      std::move(request), [this](net::HttpRequest r) { return http_->stream(std::move(r)); });
  const bool failed = stream.status() >= 400;
  // Neither an error reply nor a reply of another type can be read as events. The body is read in
  // full first, within the reply limit, because the status error reports from it.
  if (failed || !is_event_stream(stream.headers())) {
    std::string body = co_await guarded([&]() -> Task<std::string> { co_return co_await read_body(stream); });
    if (failed)
      errors_.throw_error(make_status_error(errors_, stream.status(), stream.headers(), body,
                                            request_credentials(secrets(extra), default_headers_, added)));
    errors_.throw_error(make_response_validation_error(errors_, stream.status(), stream.headers(),
                                                       "The response to a streamed request is not an event stream."));
  }
  // A body without frames whose lines are no event-stream fields is the wrong form too.
  if (!stream_options.not_an_event_stream)
    stream_options.not_an_event_stream = [errors = errors_, status = stream.status(), headers = stream.headers()] {
      // Throwing and catching turns whatever type the policy raises into an exception_ptr without
      // this code knowing that type.
      try {
        errors.throw_error(make_response_validation_error(errors, status, headers,
                                                          "The response to a streamed request is not an event stream."));
      } catch (...) {
        return std::current_exception();
      }
    };
  co_return net::SseStream(std::move(stream), std::move(stream_options));
}

// Collects the chunks of a stream into one string, up to max_reply_bytes_, and closes the stream
// when the limit would be passed.
Task<std::string> ApiClient::read_body(net::HttpStream& stream) const {
  std::string body;
  while (auto chunk = co_await stream.next_chunk()) {
    // body never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a chunk of 2 fits and one of 3 is refused before it is copied.
    if (chunk->size() > max_reply_bytes_ - body.size()) {
      stream.close();
      throw reply_too_large(stream.url());
    }
    body += *chunk;
  }
  co_return body;
}

// Call it only from a handler: the bare throw rethrows the exception being handled, and without
// one the program would terminate. It does not return normally on that branch.
void ApiClient::refuse(const net::ResponseTooLargeError& error) const {
  if (errors_.transport_errors_pass) throw;
  errors_.throw_error(ProviderError(std::string(exceptions::RESPONSE_TOO_LARGE_KIND), error.what()), true);
}

// Joins the fixed secrets, those the policy reports at this moment and the extras. Asking at the
// time of use lets a changed token be masked as well.
std::vector<std::string> ApiClient::secrets(std::vector<std::string> extra) const {
  std::vector<std::string> all = auth_.secrets;
  if (auth_.current_secrets)
    for (auto& s : auth_.current_secrets()) all.push_back(std::move(s));
  for (auto& s : extra) all.push_back(std::move(s));
  return all;
}

// Proxy secrets are included because a failure on the way through a proxy could repeat them.
std::vector<std::string> ApiClient::request_secrets(const net::HttpRequest& request) const {
  std::vector<std::string> out = request.secrets;
  for (auto& s : http_->proxy_secrets()) out.push_back(std::move(s));
  return out;
}

// Covers what the client itself sends, for errors that are built outside a particular request.
std::vector<std::string> ApiClient::credentials() const {
  return request_credentials(secrets(http_->proxy_secrets()), default_headers_);
}

// Adds what one call brings along in its headers and body. Pass params before prepare() has seen
// them, because prepare() takes the option members out and the headers would be missed.
std::vector<std::string> ApiClient::credentials(const json::object& params) const {
  std::vector<std::string> extra = http_->proxy_secrets();
  net::Headers headers;
  if (const json::value* given = params.if_contains(kExtraHeaders); given != nullptr && given->is_object())
    for (const auto& kv : given->get_object())
      if (const json::string* value = kv.value().if_string(); value != nullptr && !value->empty()) {
        extra.emplace_back(*value);
        headers.add(std::string(kv.key()), std::string(*value));
      }
  if (body_secrets_) {
    body_secrets_(params, extra);
    // extra_body is still a nested object at this point, not yet merged as in prepare(), so it is
    // searched separately.
    if (const json::value* more = params.if_contains(kExtraBody); more != nullptr && more->is_object())
      body_secrets_(more->get_object(), extra);
  }
  return request_credentials(secrets(std::move(extra)), default_headers_, headers);
}

// Encodes an id so that it stays one path segment: "a/b" becomes "a%2Fb".
std::string path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An id of "." or ".." would be read as a step within the path, so its dots are encoded too:
  // ".." becomes "%2E%2E". Dots inside longer ids stay as they are.
  const bool dots = id == "." || id == "..";
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (!dots && (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~' || c == '@' || c == ':')) {
      out += c;
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second: '/' is 0x2F, so "2"
      // and then "F".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::optional<std::string> path_under_base(std::string_view base_url, std::string_view url) {
  auto base = qorv_core::net::parse_uri(base_url);
  auto target = qorv_core::net::parse_uri(url);
  if (!base || !target || !target->has_authority() || target->has_userinfo()) return std::nullopt;
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Fills in the default port, so that a URL naming 443 or 80 outright matches one that leaves it
  // out.
  const auto port_of = [&](const boost::urls::url_view& u) {
    if (u.has_port()) return std::string(u.port());
    return std::string(lower(u.scheme()) == "https" ? "443" : "80");
  };
  if (lower(base->scheme()) != lower(target->scheme()) || lower(base->encoded_host()) != lower(target->encoded_host()) ||
      port_of(*base) != port_of(*target))
    return std::nullopt;
  std::string_view prefix = base->encoded_path();
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string_view path = target->encoded_path();
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  // The prefix must end at a segment border: for base path "/v1", "/v10/x" leaves "0/x" and is
  // refused. A URL equal to the base leaves nothing and is refused as well.
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  for (std::size_t start = 1; start <= rest.size();) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string segment = lower(rest.substr(start, end - start));
    // Dot segments, plain or percent-encoded, could lead back above the base path once resolved,
    // so the prefix test alone would not be enough.
    if (segment == "." || segment == ".." || segment == "%2e" || segment == "%2e%2e" || segment == ".%2e" ||
        segment == "%2e.")
      return std::nullopt;
    start = end + 1;
  }
  std::string out(rest);
  if (target->has_query()) out += "?" + std::string(target->encoded_query());
  return out;
}

// Call it with each cursor before fetching the page it leads to. An empty cursor would start the
// listing over and a repeated one would loop, so both throw; the insertion into seen_ tests and
// records the cursor in one step.
void CursorGuard::next(std::string_view cursor) {
  if (cursor.empty() || !seen_.emplace(cursor).second)
    throw net::ProtocolError("The " + what_ + " listing repeated its cursor; stopped paging.");
}

}  // namespace qorv_zavodizod::provider_clients
