/*
 * Opens Gemini Live WebSocket connections and carries JSON messages over them. The LiveClient
 * constructor settles credentials and URL once; connect() builds the setup from the config,
 * authenticates the upgrade with a bearer token or an API key, sends the setup and reads until
 * setupComplete arrives before it hands the session out. Session sends go through send_json, while
 * receive() turns abnormal closes, error messages and transport failures into exceptions. The
 * credentials used for a connection stay with its session so that they can be masked in error
 * text.
 */
#include "provider_clients/google/live_client.hpp"

#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "provider_clients/api_key.hpp"
#include "provider_clients/google/client.hpp"
#include "provider_clients/google/default_credentials.hpp"
#include "provider_clients/google/service_account_token.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "realtime/orchestrator_wire.hpp"
#include "utils/settings_reader.hpp"
#include "qorv_core/json_parse.hpp"
#include "qorv_core/net/url.hpp"

namespace qorv_zavodizod::provider_clients::google {

// Shared with the generateContent request mapping (request.cpp).
namespace genai_request {
// Declared by hand, so these signatures must stay in step with the definitions; a changed
// parameter list shows up only when linking.
boost::json::value camel_keys(const boost::json::value& value);
boost::json::value system_instruction(const boost::json::value& value);
boost::json::value thinking_config(const boost::json::value& value);
}  // namespace genai_request

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;

namespace live_client {

// LiveConnectConfig fields that the setup carries inside generationConfig.
const std::set<std::string, std::less<>>& live_generation_fields() {
  // Built on the first call and shared afterwards. std::less<> lets a string_view be looked up
  // without making a std::string.
  static const std::set<std::string, std::less<>> fields{
      "response_modalities", "temperature",     "top_p",         "top_k",
      "max_output_tokens",   "media_resolution", "seed",         "speech_config",
      "enable_affective_dialog", "thinking_config", "candidate_count", "presence_penalty",
      "frequency_penalty"};
  return fields;
}

// LiveConnectConfig fields that the setup carries at its top level.
const std::set<std::string, std::less<>>& live_top_level_fields() {
  static const std::set<std::string, std::less<>> fields{
      "system_instruction",         "tools",       "realtime_input_config", "session_resumption",
      "context_window_compression", "input_audio_transcription", "output_audio_transcription",
      "proactivity",                "explicit_vad_signal"};
  return fields;
}

// thinking_config has its own mapping because its level is also upper-cased ("low" becomes "LOW");
// other values only have their keys renamed.
json::value generation_value(std::string_view key, const json::value& value) {
  if (key == "thinking_config") return genai_request::thinking_config(value);
  return genai_request::camel_keys(value);
}

// The service's close frame: returns for a normal close, raises the coded error of its code
// otherwise. The service gives its reasons only here ("models/... is not found ..."), so the reason
// goes into the error's message and debug information, credentials masked.
void connection_closed(const net::WebSocket& socket, const std::vector<std::string>& credentials) {
  // Masked before it is used, since the reason ends up in the error's message and debug
  // information. A close without a code is passed on as 0.
  std::string reason = socket.close_reason();
  net::mask_secrets(reason, credentials);
  realtime_session::detail::raise_provider_close(socket.close_code().value_or(0), std::move(reason), "Gemini Live",
                                                 "GoogleRealtimeSession");
}

// Raises the "error" member a server message carries, as the status it names.
void raise_error_message(const json::object& message, const std::vector<std::string>& credentials) {
  const json::value* error = message.if_contains("error");
  // An "error" member that is null counts as no error, and the message goes on to the caller.
  if (error == nullptr || error->is_null()) return;
  int status = 500;
  if (const json::object* e = error->if_object())
    if (const json::value* code = e->if_contains("code"); code != nullptr && code->is_int64())
      status = static_cast<int>(code->get_int64());
  // Only HTTP error statuses are kept: 429 stays 429, while 7 or 200 becomes 500, the same status
  // as for a missing or non-integer code.
  if (status < 400 || status > 599) status = 500;
  ProviderError raised = make_status_error(error_policy(), status, {}, json::serialize(message), credentials);
  use_body_code(raised);
  error_policy().throw_error(std::move(raised));
}

bool loopback_host(const boost::urls::url_view& url) {
  const std::string_view host = url.encoded_host();
  if (url.host_type() == boost::urls::host_type::ipv4) return host.starts_with("127.");
  return host == "localhost" || host == "[::1]";
}

// "wss://host[:port]" from a base URL given as ws(s) or http(s); plain ws only for loopback.
std::string websocket_origin(std::string_view base) {
  auto parsed = qorv_core::net::parse_uri(base);
  if (!parsed) throw_client_error("Invalid Live API base URL.");
  std::string scheme(parsed->scheme());
  if (scheme == "https") scheme = "wss";
  if (scheme == "http") scheme = "ws";
  const std::string host(parsed->encoded_host_and_port());
  if (scheme != "wss" && !(scheme == "ws" && loopback_host(*parsed)))
    throw_client_error("The Live API base URL must use wss:// (plain ws:// only for a loopback host).");
  std::string path(parsed->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme + "://" + host + path;
}

// Rethrows `failure`, a transport failure as the client's time-out or connection error (the cause
// nested), anything else unchanged.
[[noreturn]] void raise_failure(const std::exception_ptr& failure) {
  // Rethrowing lets the typed handlers sort the stored exception, and it is then the current
  // exception when throw_error is called, which is what nesting it as the cause needs.
  try {
    std::rethrow_exception(failure);
  } catch (const net::TransportTimeoutError&) {
    error_policy().throw_error(make_timeout_error(error_policy()), true);
  } catch (const net::NetworkError&) {
    error_policy().throw_error(make_connection_error(error_policy()), true);
  } catch (...) {
    throw;
  }
}

}  // namespace live_client

// Walks the config in its own order and collects generation settings in a separate object. A plain
// setting and a member of generation_config with the same camelCase name share one slot, so the
// later one wins: temperature 0.2 followed by a generation_config with temperature 0.7 sends 0.7.
json::object build_live_setup(std::string_view model, const json::object& config, bool vertexai) {
  json::object setup;
  setup["model"] = model;
  json::object generation;
  for (const auto& kv : config) {
    const std::string_view key = kv.key();
    // Nulls are skipped before the name is looked at, so a setting that is null raises no error
    // even where its name would be refused.
    if (kv.value().is_null() || key == "http_options") continue;
    // Must come before the top-level branch, whose set contains this name and would let it
    // through.
    if (key == "explicit_vad_signal" && !vertexai)
      throw_client_error("explicit_vad_signal parameter is not supported in Gemini API.");
    if (key == "generation_config") {
      // Members of the map are not checked against live_generation_fields(); their names are
      // camelCased and passed on.
      if (const json::object* g = kv.value().if_object())
        for (const auto& gkv : *g) generation[camel_case(gkv.key())] = live_client::generation_value(gkv.key(), gkv.value());
    } else if (live_client::live_generation_fields().contains(key)) {
      generation[camel_case(key)] = live_client::generation_value(key, kv.value());
    } else if (key == "system_instruction") {
      setup["systemInstruction"] = genai_request::system_instruction(kv.value());
    } else if (live_client::live_top_level_fields().contains(key)) {
      setup[camel_case(key)] = genai_request::camel_keys(kv.value());
    } else {
      throw_client_error("Unknown Live connection setting '" + std::string(key) + "'.");
    }
  }
  // Left out altogether when no generation setting was given.
  if (!generation.empty()) setup["generationConfig"] = std::move(generation);
  return setup;
}

// ---- LiveSession

LiveSession::LiveSession(std::unique_ptr<net::WebSocket> socket, std::vector<std::string> credentials)
    : socket_(std::move(socket)), credentials_(std::move(credentials)) {}

// Defined here because the header only forward-declares WebSocket, and destroying the unique_ptr
// needs the complete type.
LiveSession::~LiveSession() = default;

std::optional<int> LiveSession::close_code() const { return socket_ ? socket_->close_code() : std::nullopt; }

// `message` is held by reference across the await. The callers here pass a temporary inside their
// own co_await expression, which keeps it alive until the send has finished.
Task<void> LiveSession::send_json(const json::object& message) {
  std::exception_ptr failure;
  try {
    co_await socket_->send_text(json::serialize(message));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) live_client::raise_failure(failure);
}

Task<void> LiveSession::send_text(std::string text) {
  co_await send_json({{"realtimeInput", json::object{{"text", std::move(text)}}}});
}

// `data` is raw bytes, which JSON text cannot carry, so it goes out as base64: every 3 bytes
// become 4 characters.
Task<void> LiveSession::send_audio(std::string data, std::string mime_type) {
  co_await send_json({{"realtimeInput", json::object{{"audio", json::object{{"data", schema::attachment::Attachment::encode_base64(data)},
                                                                           {"mimeType", std::move(mime_type)}}}}}});
}

// Takes raw bytes and encodes them as send_audio does, under the "video" member.
Task<void> LiveSession::send_video(std::string data, std::string mime_type) {
  co_await send_json({{"realtimeInput", json::object{{"video", json::object{{"data", schema::attachment::Attachment::encode_base64(data)},
                                                                           {"mimeType", std::move(mime_type)}}}}}});
}

// The records go out exactly as given, so their keys must already be camelCase.
Task<void> LiveSession::send_tool_response(json::array function_responses) {
  co_await send_json({{"toolResponse", json::object{{"functionResponses", std::move(function_responses)}}}});
}

// Does not set closed_, which marks a close seen by receive().
Task<void> LiveSession::close() {
  if (socket_) co_await realtime_session::detail::close_quietly(*socket_);
}

// Reads one message and either returns it as an object, returns nothing after a normal close, or
// throws. An "error" message throws here and never reaches the caller as data.
Task<std::optional<json::object>> LiveSession::receive() {
  std::optional<net::WebSocketMessage> message;
  std::exception_ptr failure;
  try {
    message = co_await socket_->receive();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) live_client::raise_failure(failure);
  if (!message) {
    // Set before connection_closed, which throws for an abnormal close code, so closed() is true
    // in both cases.
    closed_ = true;
    live_client::connection_closed(*socket_, credentials_);
    co_return std::nullopt;
  }
  json::error_code ec;
  json::value parsed = qorv_core::parse_json(message->data, ec);
  // Valid JSON that is not an object, such as an array or a number, is refused too; get_object()
  // below relies on that.
  if (ec || !parsed.is_object())
    error_policy().throw_error(
        make_response_validation_error(error_policy(), 200, {}, "A Live API message is not a JSON object."));
  live_client::raise_error_message(parsed.get_object(), credentials_);
  co_return std::move(parsed.get_object());
}

// ---- LiveClient

struct LiveClient::Impl {
  // Settled by the constructor and only read by connect(). Vertex AI mode fills tokens, project
  // and location; Gen AI mode fills api_key and leaves tokens null, which is how connect() picks
  // the header.
  LiveClientOptions options;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<AccessTokenSource> tokens;
  std::string api_key;
  std::string project;
  std::string location;
  std::string url;
};

// Checks the transport, finds the credentials and fixes the URL, so a configuration error surfaces
// here and not at the first connect().
LiveClient::LiveClient(LiveClientOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.http = options.http_client ? options.http_client : std::make_shared<net::HttpClient>();
  // Applies to a caller's client as well, and comes before any credential is looked up.
  if (!i.http->options().verify_peer) throw_client_error("The Live API connection must verify TLS certificates.");
  if (options.vertexai) {
    i.project = options.project.value_or("");
    i.location = options.location.value_or("");
    if (options.credentials) {
      // Credentials limited to Google hosts are held against a replaced base URL before a token
      // source exists for them.
      if (options.credentials->google_hosts_only() && options.base_url)
        refuse_foreign_host(*options.base_url, KeyOrigin::table_file);
      i.tokens = std::make_shared<ServiceAccountTokenSource>(options.credentials,
                                                             ServiceAccountTokenOptions{.http_client = options.http_client});
    } else {
      // Without service-account credentials: the application default credentials.
      if (options.base_url) refuse_foreign_host(*options.base_url);
      // An explicit project wins; the one found with the credentials only fills a gap, and the
      // second argument tells the search whether there is one.
      DefaultCredentials found = find_default_credentials({.http_client = options.http_client}, i.project.empty());
      if (i.project.empty()) i.project = found.project.value_or("");
      i.tokens = std::move(found.source);
    }
    if (i.project.empty())
      throw GoogleError("google.genai.errors.Unauthenticated", "Vertex AI needs a project. Provide `project` and retry.");
    if (i.location.empty()) i.location = "us-central1";
    // Both values go into the resource path that model_resource builds, and the location also into
    // the default host name, so they are checked before either use.
    check_resource_name(i.project, "project");
    check_resource_name(i.location, "location");
    const std::string origin =
        live_client::websocket_origin(options.base_url.value_or("wss://" + vertex_host(i.location)));
    i.url = origin + std::string(VERTEX_LIVE_PATH);
  } else {
    const std::string origin =
        live_client::websocket_origin(options.base_url.value_or("wss://generativelanguage.googleapis.com"));
    // The origin is worked out first because the key lookup depends on where the key would be
    // sent.
    auto key = find_api_key(options.api_key, API_KEY_VARIABLE, origin);
    // A key in the variable that may not go to this base URL: say so, and how to give one.
    if (!key) refuse_withheld_key(API_KEY_VARIABLE, origin);
    if (!key)
      throw GoogleError("google.genai.errors.Unauthenticated",
                        "Missing key inputs argument! To use the Google AI API, provide (`api_key`) arguments or set "
                        "the GOOGLE_API_KEY environment variable.");
    i.api_key = std::move(*key);
    i.url = origin + std::string(GENAI_LIVE_PATH);
  }
  // Moved last, since the code above still reads `options`.
  i.options = std::move(options);
}

// Defined where Impl is complete, as its unique_ptr requires.
LiveClient::~LiveClient() = default;

std::shared_ptr<LiveClient> LiveClient::from_kwargs(const utils::AnyMap& kwargs) {
  utils::SettingsReader in(kwargs, "Google Gen AI client");
  LiveClientOptions o;
  o.api_key = in.optional_text("api_key");
  o.vertexai = in.optional_flag("vertexai").value_or(false);
  o.credentials = in.optional_object<utils::ServiceAccountCredentials>("credentials", "service account credentials");
  o.project = in.optional_text("project");
  o.location = in.optional_text("location");
  o.base_url = in.optional_text("base_url");
  o.http_client = in.optional_object<net::HttpClient>("http_client", "a qorv_core HttpClient");
  // A new setting has to be read before this call, which ends the reading and refuses other names.
  in.finish_naming_accepted();
  return std::make_shared<LiveClient>(std::move(o));
}

std::string LiveClient::url() const { return impl_->url; }

// Completes a short name and leaves a full one alone. Gen AI: "m" gives "models/m". Vertex AI with
// project p and location us-central1: "m" gives
// "projects/p/locations/us-central1/publishers/google/models/m", "publishers/x/models/m" only
// gains the project and location prefix, and "projects/..." stays as it is.
std::string LiveClient::model_resource(std::string_view model) const {
  check_resource_name(model, "model");
  if (!impl_->options.vertexai) return model.starts_with("models/") ? std::string(model) : "models/" + std::string(model);
  if (model.starts_with("projects/")) return std::string(model);
  std::string out = "projects/" + impl_->project + "/locations/" + impl_->location + "/";
  if (!model.starts_with("publishers/")) out += "publishers/google/models/";
  return out + std::string(model);
}

Task<std::shared_ptr<LiveSession>> LiveClient::connect(std::string model, const json::object& config,
                                                       std::optional<std::chrono::milliseconds> idle_read_limit,
                                                       std::optional<std::chrono::milliseconds> ping_interval,
                                                       std::chrono::milliseconds ping_timeout,
                                                       std::optional<std::chrono::milliseconds> upgrade_timeout) {
  // A reference into this client that is used across awaits, so the LiveClient must outlive the
  // connect() task.
  Impl& i = *impl_;
  // Built first: a setting the API refuses fails before anything is sent.
  json::object setup = build_live_setup(model_resource(model), config, i.options.vertexai);
  net::Headers headers;
  std::vector<std::string> secrets;
  if (i.tokens) {
    // Asked for on each connect, so the token source decides which token a new connection gets.
    std::string token = co_await i.tokens->token();
    secrets.push_back(token);
    headers.add("Authorization", "Bearer " + token);
  } else {
    secrets.push_back(i.api_key);
    headers.add("x-goog-api-key", i.api_key);
  }
  std::unique_ptr<net::WebSocket> socket;
  try {
    // HttpStatusError means the server answered the upgrade with an HTTP status, which becomes a
    // status error with the secrets handed over for masking; other failures go through
    // raise_failure.
    socket = std::make_unique<net::WebSocket>(co_await i.http->websocket(i.url, std::move(headers), upgrade_timeout));
  } catch (const net::HttpStatusError& e) {
    error_policy().throw_error(make_status_error(error_policy(), e.status(), e.headers(), e.body(), secrets));
  } catch (...) {
    live_client::raise_failure(std::current_exception());
  }
  // The setup's confirmation is awaited no longer than the upgrade's answer.
  std::optional<std::chrono::milliseconds> setup_limit = idle_read_limit;
  // The shorter of the two limits applies: upgrade 10 s with idle 30 s gives 10 s, idle 5 s with
  // upgrade 10 s gives 5 s, and upgrade 10 s alone gives 10 s.
  if (upgrade_timeout && (!setup_limit || *upgrade_timeout < *setup_limit)) setup_limit = upgrade_timeout;
  socket->set_idle_read_limit(setup_limit);
  if (ping_interval) socket->set_keepalive(net::WebSocket::KeepAlive{*ping_interval, ping_timeout});
  // `secrets` is moved only now because the handlers above still need it.
  auto session = std::make_shared<LiveSession>(std::move(socket), std::move(secrets));
  // Lets the session outlive the LiveClient, since it now shares ownership of the HTTP client its
  // socket came from.
  session->owner_ = i.http;
  std::exception_ptr failure;
  try {
    co_await session->send_json({{"setup", std::move(setup)}});
    // Nothing else is sent before the service confirms the setup.
    for (;;) {
      // Messages that arrive before setupComplete are read and dropped. An empty result means a
      // normal close, which is still a failure at this stage; abnormal closes already throw inside
      // receive().
      std::optional<json::object> message = co_await session->receive();
      if (!message)
        throw exceptions::APIConnectionError(exceptions::InvokerErrorArgs{
            .message =
                "The Gemini Live server closed the connection before confirming the setup (WebSocket close code " +
                std::to_string(session->close_code().value_or(0)) + ").",
            .class_name = std::string("GoogleRealtimeSession")});
      if (message->contains("setupComplete")) break;
    }
    // Puts the caller's own limit back, so the tighter setup limit does not cut off later waits.
    session->socket_->set_idle_read_limit(idle_read_limit);
  } catch (...) {
    // Stored because co_await is not allowed inside a catch handler; the socket is closed below
    // and the first failure is then rethrown unchanged.
    failure = std::current_exception();
  }
  if (failure) {
    co_await session->close();
    std::rethrow_exception(failure);
  }
  co_return session;
}

}  // namespace qorv_zavodizod::provider_clients::google
