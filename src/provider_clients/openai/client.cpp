#include "provider_clients/openai/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "provider_clients/api_key.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/multipart.hpp"
#include "qorv_zavodizod/constants.hpp"

namespace qorv_zavodizod::provider_clients::openai {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;

namespace {

// Request options among the named arguments; never sent as body members.
constexpr std::string_view kExtraBody = "extra_body";
constexpr std::string_view kExtraHeaders = "extra_headers";
constexpr std::string_view kExtraQuery = "extra_query";
constexpr std::string_view kTimeout = "timeout";

// A per-request limit from seconds; none for 0 (the transport's own limits apply).
std::optional<std::chrono::milliseconds> to_limit(double seconds) {
  if (!(seconds >= 0.0) || seconds > 1e9)
    throw qorv_core::ValueError("timeout must be a non-negative number of seconds");
  if (seconds == 0.0) return std::nullopt;
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5)));
}

void append_query(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  query += boost::urls::encode(name, boost::urls::unreserved_chars);
  query += '=';
  query += boost::urls::encode(value, boost::urls::unreserved_chars);
}

std::string text_of(const json::value& value, std::string_view what) {
  if (value.is_string()) return std::string(value.get_string());
  throw qorv_core::TypeError(std::string(what) + " values must be strings");
}

// Takes a member out of `params`, keeping the order of the others.
std::optional<json::value> take(json::object& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  json::value v = std::move(it->value());
  params.stable_erase(it);
  return v;
}

// Runs a transport step, turning its failures into the client's connection and timeout errors.
// Cancellation and other errors pass unchanged.
template <class F>
auto transport(F step) -> decltype(step()) {
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    co_return co_await step();
  } catch (const net::TransportTimeoutError&) {
    timed_out = true;
    failure = std::current_exception();
  } catch (const net::NetworkError&) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    if (timed_out) std::throw_with_nested(make_timeout_error());
    std::throw_with_nested(make_connection_error());
  }
}

}  // namespace

// ---- event stream --------------------------------------------------------------------------

struct EventStream::Impl {
  net::HttpStream stream;
  bool opened = false;
  bool require_done = false;
  std::string buf;
  std::size_t pos = 0;
  bool skip_lf = false;
  std::string data;
  bool has_data = false;
  std::string event;
  std::string frame_event;
  bool done = false;
  bool ended = false;
  // "[DONE]" was seen by a poll; the next read drains the body first.
  bool drain_pending = false;
  std::size_t count = 0;
  json::parser parser;
  // The last frame: owned (default storage, moved out to the caller) or borrowed (in the arena).
  json::value owned;
  std::optional<json::value> borrowed;
  // Enough for a typical chunk; larger frames take blocks from the heap until the next frame.
  alignas(16) unsigned char arena_block[4 * 1024];
  json::monotonic_resource arena{arena_block, sizeof arena_block};

  // Where a completed frame goes: parsed into `owned` or the arena (`borrowed`), or left as text in `data`.
  enum class Into { owned, arena, text };

  const json::value& parse_into_arena() {
    borrowed.reset();
    arena.release();
    parser.reset(json::storage_ptr(&arena));
    json::error_code ec;
    parser.write(data.data(), data.size(), ec);
    if (ec) throw net::ProtocolError("The event stream sent a frame whose data is not JSON.");
    return borrowed.emplace(parser.release());
  }

  // Handles one line; returns true when it completed a frame.
  bool line(std::string_view text, Into into) {
    if (text.empty()) {
      if (!has_data) {
        event.clear();
        return false;
      }
      has_data = false;
      if (data.starts_with("[DONE]")) {
        done = true;
        return false;
      }
      if (into == Into::arena) {
        parse_into_arena();
      } else if (into == Into::owned) {
        json::error_code ec;
        parser.reset();
        parser.write(data.data(), data.size(), ec);
        if (ec) throw net::ProtocolError("The event stream sent a frame whose data is not JSON.");
        owned = parser.release();
      }
      frame_event.swap(event);
      event.clear();
      ++count;
      return true;
    }
    if (text.front() == ':') return false;
    std::string_view field = text, rest;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
      field = text.substr(0, colon);
      rest = text.substr(colon + 1);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    if (field == "data") {
      if (has_data) {
        data += '\n';
        data.append(rest);
      } else {
        data.assign(rest);
        has_data = true;
      }
    } else if (field == "event") {
      event.assign(rest);
    }
    return false;
  }

  enum class Scan { frame, done, ended, more };

  // Handles the complete lines buffered so far, up to the first completed frame.
  Scan scan(Into into) {
    if (done || ended) return Scan::ended;
    borrowed.reset();
    while (pos < buf.size()) {
      const char* begin = buf.data() + pos;
      const std::size_t left = buf.size() - pos;
      const char* lf = static_cast<const char*>(std::memchr(begin, '\n', left));
      const char* cr = static_cast<const char*>(std::memchr(begin, '\r', lf != nullptr ? lf - begin : left));
      const char* end = cr != nullptr ? cr : lf;
      if (end == nullptr) break;
      const std::size_t eol = static_cast<std::size_t>(end - buf.data());
      std::string_view text(begin, eol - pos);
      pos = eol + 1;
      if (buf[eol] == '\r') {
        if (pos < buf.size()) {
          if (buf[pos] == '\n') ++pos;
        } else {
          skip_lf = true;
        }
      }
      if (line(text, into)) return Scan::frame;
      if (done) return Scan::done;
    }
    // A used-up body piece is released and a partial line moved to a string of its own, so that a
    // waiting stream holds no more than that line.
    if (pos == buf.size())
      std::string().swap(buf);
    else if (pos > 0)
      buf = buf.substr(pos);
    pos = 0;
    return Scan::more;
  }

  // Takes the next body bytes; none marks the end of the body.
  void feed(std::optional<std::string> chunk, Into into) {
    if (!chunk) {
      ended = true;
      // An unterminated last line still counts; a "[DONE]" frame missing its blank line ends the
      // stream, any other unfinished frame means the body was cut.
      if (!buf.empty()) {
        std::string last = std::move(buf);
        buf.clear();
        line(last, into);
      }
      if (has_data && data.starts_with("[DONE]")) return;
      if (has_data) throw net::StreamCutError("The event stream ended inside an event.");
      if (require_done) throw net::StreamCutError("The event stream ended before its [DONE] frame.");
      return;
    }
    if (chunk->empty()) return;
    std::size_t from = 0;
    if (skip_lf) {
      skip_lf = false;
      if (chunk->front() == '\n') from = 1;
    }
    if (buf.empty() && from == 0)
      buf.swap(*chunk);
    else
      buf.append(*chunk, from);
  }

  // Reads up to the next frame and returns take() for it, or Result{} at the end of the stream.
  template <class Result, class Take>
  Task<Result> read(Into into, Take take) {
    if (drain_pending) {
      drain_pending = false;
      co_await drain();
      co_return Result{};
    }
    for (;;) {
      switch (scan(into)) {
        case Scan::frame: co_return take();
        case Scan::done: co_await drain(); co_return Result{};
        case Scan::ended: co_return Result{};
        case Scan::more: break;
      }
      feed(co_await stream.next_chunk(), into);
    }
  }

  // As read() for what is buffered already: true after give(false) for a frame or give(true) at the
  // end, false when read() must be awaited.
  template <class Give>
  bool poll(Into into, Give give) {
    if (drain_pending) return false;
    switch (scan(into)) {
      case Scan::frame: give(false); return true;
      case Scan::done: drain_pending = true; return false;
      case Scan::ended: give(true); return true;
      case Scan::more: return false;
    }
    return false;
  }

  // Reads the rest of the body after "[DONE]" so the connection can be reused.
  Task<void> drain() {
    try {
      while (!stream.finished() && (co_await stream.next_chunk()).has_value()) {
      }
    } catch (const net::NetworkError&) {
      stream.close();
    }
  }
};

EventStream::EventStream() : impl_(std::make_unique<Impl>()) { impl_->ended = true; }
EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

// Each read is a single coroutine: the public reads return read()'s task directly.
Task<std::optional<json::value>> EventStream::next() {
  Impl* s = impl_.get();
  return s->read<std::optional<json::value>>(Impl::Into::owned, [s] { return std::optional(std::move(s->owned)); });
}

Task<const json::value*> EventStream::next_borrowed() {
  Impl* s = impl_.get();
  return s->read<const json::value*>(Impl::Into::arena, [s] { return &*s->borrowed; });
}

Task<std::optional<std::string_view>> EventStream::next_data() {
  Impl* s = impl_.get();
  return s->read<std::optional<std::string_view>>(Impl::Into::text, [s] { return std::optional(std::string_view(s->data)); });
}

bool EventStream::poll_borrowed(const json::value*& frame) {
  Impl* s = impl_.get();
  return s->poll(Impl::Into::arena, [&frame, s](bool end) { frame = end ? nullptr : &*s->borrowed; });
}

bool EventStream::poll_data(std::optional<std::string_view>& data) {
  Impl* s = impl_.get();
  return s->poll(Impl::Into::text, [&data, s](bool end) {
    if (end)
      data.reset();
    else
      data = std::string_view(s->data);
  });
}

const json::value& EventStream::parse_data() { return impl_->parse_into_arena(); }

const std::string& EventStream::event() const noexcept { return impl_->frame_event; }
const net::Headers& EventStream::headers() const {
  static const net::Headers none;
  return impl_->opened ? impl_->stream.headers() : none;
}
int EventStream::status() const { return impl_->opened ? impl_->stream.status() : 0; }
std::size_t EventStream::count() const noexcept { return impl_->count; }

void EventStream::close() {
  impl_->ended = true;
  if (impl_->opened) impl_->stream.close();
}

// ---- client --------------------------------------------------------------------------------

struct OpenAIClient::Prepared {
  net::HttpRequest request;
};

net::Headers OpenAIClient::added_credentials(const net::Headers& request_headers) const {
  net::Headers added;
  for (const auto& [name, value] : request_headers)
    if (is_credential_header(name) && default_headers_.get(name) != value) added.add(name, value);
  return added;
}

OpenAIClient::OpenAIClient(ClientOptions options) {
  auto key = find_api_key(options.api_key, API_KEY_ENV);
  if (!key) throw make_missing_key_error();
  api_key_ = std::move(*key);
  if (options.max_retries != 0)
    throw qorv_core::ValueError("max_retries must be 0: this client never retries; retry through the invoker");
  base_url_ = options.base_url ? std::move(*options.base_url) : std::string(constants::OPENAI_DEFAULT_URL);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  timeout_ = to_limit(options.timeout.value_or(DEFAULT_TIMEOUT_SECONDS));
  owns_http_ = options.http_client == nullptr;
  http_ = owns_http_ ? std::make_shared<net::HttpClient>() : std::move(options.http_client);

  default_headers_.add("Accept", "application/json");
  default_headers_.add("Content-Type", "application/json");
  default_headers_.add("Authorization", "Bearer " + api_key_);
  if (options.organization) default_headers_.add("OpenAI-Organization", *options.organization);
  if (options.project) default_headers_.add("OpenAI-Project", *options.project);
  for (const auto& [name, value] : options.default_headers) default_headers_.set(name, value);
  for (const auto& [name, value] : options.default_query) append_query(default_query_, name, value);
}

std::shared_ptr<OpenAIClient> OpenAIClient::from_kwargs(const utils::AnyMap& kwargs) {
  ClientOptions o;
  auto text = [](const utils::Value& v, std::string_view key) {
    if (!v.is_string()) throw qorv_core::TypeError("OpenAI client argument '" + std::string(key) + "' must be a string");
    return v.as_string();
  };
  auto text_map = [](const utils::Value& v, std::string_view key) {
    if (!v.is_map()) throw qorv_core::TypeError("OpenAI client argument '" + std::string(key) + "' must be a map");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, item] : v.as_map()) {
      if (!item.is_string())
        throw qorv_core::TypeError("OpenAI client argument '" + std::string(key) + "' must map texts to texts");
      out.emplace_back(name, item.as_string());
    }
    return out;
  };
  for (const auto& [key, value] : kwargs) {
    if (value.is_null()) continue;
    if (key == "api_key") {
      o.api_key = text(value, key);
    } else if (key == "base_url") {
      o.base_url = text(value, key);
    } else if (key == "timeout") {
      if (!value.is_number()) throw qorv_core::TypeError("OpenAI client argument 'timeout' must be a number");
      o.timeout = value.as_number();
    } else if (key == "max_retries") {
      if (!value.is_int()) throw qorv_core::TypeError("OpenAI client argument 'max_retries' must be an integer");
      o.max_retries = static_cast<int>(value.as_int());
    } else if (key == "http_client") {
      o.http_client = value.get_object<net::HttpClient>();
      if (o.http_client == nullptr)
        throw qorv_core::TypeError("OpenAI client argument 'http_client' must be a qorv_core HttpClient");
    } else if (key == "organization") {
      o.organization = text(value, key);
    } else if (key == "project") {
      o.project = text(value, key);
    } else if (key == "default_headers") {
      for (auto& [name, v] : text_map(value, key)) o.default_headers.set(std::move(name), std::move(v));
    } else if (key == "default_query") {
      o.default_query = text_map(value, key);
    } else {
      throw qorv_core::TypeError("OpenAI client got an unexpected keyword argument '" + key + "'");
    }
  }
  return std::make_shared<OpenAIClient>(std::move(o));
}

OpenAIClient::~OpenAIClient() {
  if (owns_http_ && http_) http_->close();
}

void OpenAIClient::close() {
  if (closed_) return;
  closed_ = true;
  if (owns_http_) http_->close();
}

bool OpenAIClient::is_closed() const noexcept { return closed_; }
const std::string& OpenAIClient::base_url() const noexcept { return base_url_; }
std::optional<std::chrono::milliseconds> OpenAIClient::timeout() const noexcept { return timeout_; }
const net::HttpClient& OpenAIClient::http_client() const noexcept { return *http_; }

OpenAIClient::Prepared OpenAIClient::prepare(std::string_view method, std::string_view path, json::object* params,
                                             bool stream) const {
  if (closed_) throw qorv_core::RuntimeError("The OpenAI client is closed.");
  Prepared p;
  net::HttpRequest& r = p.request;
  r.method = method;
  r.throw_on_status = false;
  // The body and the credential headers never go to another origin.
  r.redirects = net::RedirectMode::same_origin;
  r.timeout = timeout_;
  r.headers = default_headers_;
  std::string query = default_query_;
  if (params != nullptr) {
    json::object& body = *params;
    if (auto t = take(body, kTimeout); t && !t->is_null()) {
      if (!t->is_number()) throw qorv_core::TypeError("timeout must be a number of seconds");
      r.timeout = to_limit(t->to_number<double>());
    }
    if (auto h = take(body, kExtraHeaders); h && !h->is_null()) {
      if (!h->is_object()) throw qorv_core::TypeError("extra_headers must be a map");
      for (const auto& kv : h->get_object()) r.headers.set(std::string(kv.key()), text_of(kv.value(), kExtraHeaders));
    }
    if (auto q = take(body, kExtraQuery); q && !q->is_null()) {
      if (!q->is_object()) throw qorv_core::TypeError("extra_query must be a map");
      for (const auto& kv : q->get_object()) append_query(query, kv.key(), text_of(kv.value(), kExtraQuery));
    }
    if (auto extra = take(body, kExtraBody); extra && !extra->is_null()) {
      if (!extra->is_object()) throw qorv_core::TypeError("extra_body must be a map");
      for (auto& kv : extra->get_object()) body[kv.key()] = std::move(kv.value());
    }
    if (stream) body["stream"] = true;
    r.body = json::serialize(body);
  }
  // The timeout also bounds the whole call (up to the response header for streams).
  if (r.timeout) r.total_timeout = r.timeout;
  r.url.reserve(base_url_.size() + path.size() + (query.empty() ? 0 : query.size() + 1));
  r.url.append(base_url_).append(path);
  if (!query.empty()) r.url.append("?").append(query);
  return p;
}

Task<net::HttpResponse> OpenAIClient::send(Prepared prepared) {
  net::Headers added = added_credentials(prepared.request.headers);
  net::HttpResponse response = co_await transport(
      [&]() -> Task<net::HttpResponse> { co_return co_await http_->request(std::move(prepared.request)); });
  if (response.status >= 400)
    throw make_status_error(response.status, response.headers, response.body,
                            request_credentials(api_key_, default_headers_, added));
  co_return response;
}

namespace {

json::value parse_reply(const net::HttpResponse& response) {
  json::error_code ec;
  json::value v = json::parse(response.body, ec);
  if (ec) throw make_response_validation_error(response.status, response.headers, "The response body is not JSON.");
  return v;
}

}  // namespace

Task<json::value> OpenAIClient::create_chat_completion(json::object params) {
  if (const json::value* s = params.if_contains("stream"); s != nullptr && s->is_bool() && s->get_bool())
    throw qorv_core::ValueError("create_chat_completion does not stream; use stream_chat_completion");
  if (!params.contains("stream")) params["stream"] = false;
  co_return parse_reply(co_await send(prepare("POST", "/chat/completions", &params, false)));
}

Task<EventStream> OpenAIClient::stream_chat_completion(json::object params) {
  return open_stream("/chat/completions", std::move(params), true);
}

Task<json::value> OpenAIClient::create_response(json::object params) {
  if (const json::value* s = params.if_contains("stream"); s != nullptr && s->is_bool() && s->get_bool())
    throw qorv_core::ValueError("create_response does not stream; use stream_response");
  co_return parse_reply(co_await send(prepare("POST", "/responses", &params, false)));
}

Task<EventStream> OpenAIClient::stream_response(json::object params) {
  return open_stream("/responses", std::move(params), false);
}

Task<std::int64_t> OpenAIClient::count_response_input_tokens(json::object params) {
  net::HttpResponse response = co_await send(prepare("POST", "/responses/input_tokens", &params, false));
  json::value reply = parse_reply(response);
  const json::value* n = reply.is_object() ? reply.get_object().if_contains("input_tokens") : nullptr;
  if (n == nullptr || !n->is_int64())
    throw make_response_validation_error(response.status, response.headers, "The reply has no integer input_tokens.");
  co_return n->get_int64();
}

Task<json::value> OpenAIClient::post_json(std::string_view path, json::object params) {
  co_return parse_reply(co_await send(prepare("POST", path, &params, false)));
}

Task<json::value> OpenAIClient::get_json(std::string_view path) {
  co_return parse_reply(co_await send(prepare("GET", path, nullptr, false)));
}

Task<json::value> OpenAIClient::delete_json(std::string_view path) {
  co_return parse_reply(co_await send(prepare("DELETE", path, nullptr, false)));
}

Task<std::string> OpenAIClient::get_text(std::string_view path) {
  net::HttpResponse response = co_await send(prepare("GET", path, nullptr, false));
  co_return std::move(response.body);
}

Task<json::value> OpenAIClient::upload_file(std::string purpose, std::string filename, std::string content_type,
                                            std::string data) {
  Prepared prepared = prepare("POST", "/files", nullptr, false);
  net::MultipartForm form;
  form.add_field("purpose", std::move(purpose));
  form.add_file("file", std::move(filename), std::move(content_type), std::move(data));
  prepared.request.headers.set("Content-Type", form.content_type());
  prepared.request.body = form.encode();
  co_return parse_reply(co_await send(std::move(prepared)));
}

Task<EventStream> OpenAIClient::open_stream(std::string_view path, json::object params, bool require_done) {
  Prepared prepared = prepare("POST", path, &params, true);
  net::Headers added = added_credentials(prepared.request.headers);
  net::HttpStream stream = co_await transport(
      [&]() -> Task<net::HttpStream> { co_return co_await http_->stream(std::move(prepared.request)); });
  if (stream.status() >= 400) {
    std::string body = co_await transport([&]() -> Task<std::string> { co_return co_await stream.read_all(); });
    throw make_status_error(stream.status(), stream.headers(), body,
                            request_credentials(api_key_, default_headers_, added));
  }
  auto impl = std::make_unique<EventStream::Impl>();
  impl->stream = std::move(stream);
  impl->opened = true;
  impl->require_done = require_done;
  co_return EventStream(std::move(impl));
}

}  // namespace qorv_zavodizod::provider_clients::openai
