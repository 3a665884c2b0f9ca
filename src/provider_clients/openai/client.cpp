/*
 * Turns chat, Responses, file and generic JSON calls into requests on one ApiClient. Construction
 * passes the options through api_options, which settles address, key, headers and error policy
 * before any request can be made. Operations then pick a path, prepare the body and hand both to
 * api_. The plain chat and Responses calls refuse a body that asks for a stream, while their
 * streamed forms meet in open_stream, which supplies the stream member and decides whether an end
 * marker is required.
 */
#include "provider_clients/openai/client.hpp"

#include <boost/json/object.hpp>

#include "provider_clients/api_key.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/multipart.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::provider_clients::openai {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;

namespace {

// The tokens of MCP tools, which the service passes on to their servers.
void mcp_tokens(const json::object& body, std::vector<std::string>& secrets) {
  const json::value* tools = body.if_contains("tools");
  if (tools == nullptr || !tools->is_array()) return;
  for (const json::value& tool : tools->get_array()) {
    const json::object* entry = tool.if_object();
    if (entry == nullptr) continue;
    const json::value* type = entry->if_contains("type");
    const json::value* token = entry->if_contains("authorization");
    // Only a non-empty text token on a tool whose type is exactly "mcp" counts: {"type": "mcp",
    // "authorization": "abc"} adds "abc", and the same member on a "function" tool adds nothing.
    // Malformed entries are skipped without an error.
    if (type != nullptr && *type == "mcp" && token != nullptr && token->is_string() && !token->get_string().empty())
      secrets.emplace_back(token->get_string());
  }
}

// Checks the options in the order callers rely on (the key first) and makes the shared client's.
ApiClientOptions api_options(ClientOptions options) {
  std::string base_url = options.base_url ? std::move(*options.base_url) : std::string(constants::OPENAI_DEFAULT_URL);
  // The key lookup depends on the address, so the default URL must be filled in first, and
  // base_url may be moved into the result only after this call.
  auto key = find_api_key(options.api_key, API_KEY_VARIABLE, base_url);
  if (!key) throw make_missing_key_error();
  ApiClientOptions o;
  o.base_url = std::move(base_url);
  o.timeout = options.timeout;
  o.http_client = std::move(options.http_client);
  o.max_retries = options.max_retries;
  o.max_reply_bytes = MAX_REPLY_BYTES;
  o.default_headers.add("Accept", "application/json");
  o.default_headers.add("Content-Type", "application/json");
  if (options.organization) o.default_headers.add("OpenAI-Organization", *options.organization);
  if (options.project) o.default_headers.add("OpenAI-Project", *options.project);
  o.caller_headers = std::move(options.default_headers);
  o.default_query = std::move(options.default_query);
  o.auth = options.key_header.empty() ? AuthPolicy::bearer(std::move(*key))
                                      : AuthPolicy::key_header(std::move(options.key_header), std::move(*key));
  o.errors = error_policy();
  o.body_secrets = mcp_tokens;
  o.name = "OpenAI";
  return o;
}

const json::object& stream_member() {
  // Static because open_stream passes its address into a task that may suspend; a local object
  // would be gone by the time the task resumed.
  static const json::object forced{{"stream", true}};
  return forced;
}

// True when params ask for a stream, which the plain operations refuse.
bool asks_for_stream(const json::object& params) {
  const json::value* s = params.if_contains("stream");
  // Only a boolean true counts. An absent member, null, or a number such as 1 is not taken as a
  // request to stream.
  return s != nullptr && s->is_bool() && s->get_bool();
}

}  // namespace

// A missing key throws while the argument for api_ is still being built, so no ApiClient exists
// yet that would need closing.
OpenAIClient::OpenAIClient(ClientOptions options) : api_(api_options(std::move(options))) {}

std::shared_ptr<OpenAIClient> OpenAIClient::from_kwargs(const utils::AnyMap& kwargs) {
  utils::SettingsReader in(kwargs, "OpenAI client");
  ClientOptions o;
  o.api_key = in.optional_text("api_key");
  o.base_url = in.optional_text("base_url");
  o.timeout = in.optional_number("timeout");
  if (auto retries = in.optional_int("max_retries")) o.max_retries = static_cast<int>(*retries);
  o.http_client = in.optional_object<net::HttpClient>("http_client", "a qorv_core HttpClient");
  o.organization = in.optional_text("organization");
  o.project = in.optional_text("project");
  if (auto headers = in.optional_text_map("default_headers"))
    for (auto& [name, value] : *headers) o.default_headers.set(std::move(name), std::move(value));
  if (auto query = in.optional_text_map("default_query")) o.default_query = std::move(*query);
  // Comes after the last read, so that every accepted name has been asked for, and before the
  // client is built.
  in.finish();
  return std::make_shared<OpenAIClient>(std::move(o));
}

Task<json::value> OpenAIClient::create_chat_completion(json::object params) {
  if (asks_for_stream(params))
    throw qorv_core::ValueError("create_chat_completion does not stream; use stream_chat_completion");
  // Fills in the member only when it is absent; a present value that passed the check above, such
  // as null, is left as it is.
  if (!params.contains("stream")) params["stream"] = false;
  co_return co_await api_.post_json("/chat/completions", std::move(params));
}

Task<EventStream> OpenAIClient::stream_chat_completion(json::object params, bool require_done) {
  // Not a coroutine itself: it returns open_stream's task, which keeps only a view of the path.
  // The literal outlives that task; a locally built string would not.
  return open_stream("/chat/completions", std::move(params), require_done);
}

Task<json::value> OpenAIClient::create_response(json::object params) {
  if (asks_for_stream(params)) throw qorv_core::ValueError("create_response does not stream; use stream_response");
  co_return co_await api_.post_json("/responses", std::move(params));
}

Task<EventStream> OpenAIClient::stream_response(json::object params) {
  return open_stream("/responses", std::move(params), false);
}

Task<std::int64_t> OpenAIClient::count_response_input_tokens(json::object params) {
  // prepare gets a pointer to params, which stays valid because the by-value parameter lives in
  // this coroutine's frame.
  net::HttpResponse response = co_await api_.send(api_.prepare("POST", "/responses/input_tokens", &params));
  json::value reply = api_.parse_reply(response);
  const json::value* n = reply.is_object() ? reply.get_object().if_contains("input_tokens") : nullptr;
  // A reply that is not an object, lacks the member, or holds it as a double such as 12.0 ends
  // here as a validation error carrying the response's status and headers.
  if (n == nullptr || !n->is_int64())
    throw make_response_validation_error(response.status, response.headers, "The reply has no integer input_tokens.");
  co_return n->get_int64();
}

// Hands back ApiClient's task directly, passing the path on as a view, so the caller must keep the
// path's text alive until the task is done.
Task<json::value> OpenAIClient::post_json(std::string_view path, json::object params) {
  return api_.post_json(path, std::move(params));
}

Task<json::value> OpenAIClient::get_json(std::string_view path) { return api_.get_json(path); }

Task<json::value> OpenAIClient::delete_json(std::string_view path) { return api_.delete_json(path); }

Task<std::string> OpenAIClient::get_text(std::string_view path) { return api_.get_text(path); }

Task<json::value> OpenAIClient::upload_file(std::string purpose, std::string filename, std::string content_type,
                                            std::string data) {
  net::MultipartForm form;
  form.add_field("purpose", std::move(purpose));
  form.add_file("file", std::move(filename), std::move(content_type), std::move(data));
  // The form is a local of this coroutine and so stays alive while the upload is awaited.
  co_return co_await api_.post_multipart("/files", form);
}

Task<EventStream> OpenAIClient::open_stream(std::string_view path, json::object params, bool require_done) {
  // Both streams may end with "[DONE]"; chat completions must unless the caller judges the end.
  net::SseOptions options{.end_marker = "[DONE]", .require_end_marker = require_done};
  co_return EventStream(co_await api_.post_stream(path, std::move(params), std::move(options), &stream_member()));
}

}  // namespace qorv_zavodizod::provider_clients::openai
