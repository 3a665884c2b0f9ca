/*
 * Prepares and launches a Gemini Live conversation. Construction merges the connection settings,
 * turns each tool's input schema into a self-contained function declaration by inlining its
 * references, and stores the tools and the client parameters. Starting the session hands the
 * orchestrator a connect callback, which it can call again for later connections; the resumption
 * handle in the shared state links one connection to the next. When the orchestrator fails, the
 * Live client's error is translated into a coded exception before it leaves the session.
 */
#include <cctype>
#include <cstdlib>
#include <string>
#include <set>

#include <boost/json/serialize.hpp>

#include "provider_clients/google/errors.hpp"
#include "provider_clients/google/live_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/gemini_live.hpp"
#include "qorv_zavodizod/utils/google.hpp"
#include "realtime/gemini_live/orchestrator.hpp"
#include "realtime/orchestrator_wire.hpp"

namespace qorv_zavodizod::realtime_session {

namespace json = boost::json;
using qorv_core::Task;

// Built on first use and then shared, so the returned reference and the parent pointer stay valid
// for the life of the program.
const qorv_core::ErrorClassInfo& ReconnectNeededError::static_class_info() {
  static const qorv_core::ErrorClassInfo info = [] {
    qorv_core::ErrorClassInfo i = qorv_core::make_error_class_info(
        "ReconnectNeededError", std::string("QORV-INF-RECONNECT-NEEDED"),
        std::string("The connection is closing soon; session resumption should be attempted."));
    i.parent = &exceptions::ZavodizodRuntimeError::static_class_info();
    return i;
  }();
  return info;
}

namespace gemini_live {

// One shared constant: callers copy it before changing anything, as _build_config does. The two
// empty transcription objects matter by being present; they ask for transcripts with no further
// options.
const json::object& default_live_connect_config() {
  static const json::object config{{"response_modalities", json::array{"AUDIO"}},
                                   {"input_audio_transcription", json::object{}},
                                   {"output_audio_transcription", json::object{}}};
  return config;
}

}  // namespace gemini_live

namespace gemini_session {

// Expanded schema nodes allowed per tool, so that references cannot multiply a schema without bound.
constexpr std::size_t MAX_SCHEMA_NODES = 100'000;
// Bounds the recursion of resolve, and so its use of the call stack. Following a reference adds a
// level just as entering an object or array does.
constexpr std::size_t MAX_SCHEMA_DEPTH = 256;

// Being noreturn, it lets resolve_ref dereference the target right after its null check.
[[noreturn]] void schema_error(const std::string& tool, const std::string& detail) {
  throw exceptions::ZavodizodValueError("The input schema of tool '" + tool + "' cannot be declared: " + detail);
}

// Resolves "$ref"s within one schema document (JSON Pointer fragments only).
class RefResolver {
 public:
  RefResolver(const json::object& root, std::string tool) : root_(root), tool_(std::move(tool)) {}

  // Returns a copy of the node with its references replaced by what they name. The node count runs
  // over the whole life of the resolver, so every expansion is paid for again: a definition
  // {"type": "string"} is two nodes, and each reference to it costs three, one for the reference
  // object and two for the copy.
  json::value resolve(const json::value& node, std::size_t depth = 0) {
    if (++nodes_ > MAX_SCHEMA_NODES) schema_error(tool_, "it expands to too many nodes.");
    if (depth > MAX_SCHEMA_DEPTH) schema_error(tool_, "it is nested too deeply.");
    if (const json::object* o = node.if_object()) {
      // Only a string value makes a reference. A schema property that happens to be called "$ref"
      // holds an object and is copied like any other key.
      if (const json::value* ref = o->if_contains("$ref"); ref != nullptr && ref->is_string())
        return resolve_ref(std::string(ref->get_string()), depth);
      json::object out;
      out.reserve(o->size());
      for (const auto& kv : *o) out[kv.key()] = resolve(kv.value(), depth + 1);
      return out;
    }
    if (const json::array* a = node.if_array()) {
      json::array out;
      out.reserve(a->size());
      for (const auto& v : *a) out.push_back(resolve(v, depth + 1));
      return out;
    }
    return node;
  }

 private:
  json::value resolve_ref(const std::string& ref, std::size_t depth) {
    if (!ref.starts_with("#"))
      schema_error(tool_, "the reference '" + ref + "' points outside the schema; only references within it are resolved.");
    // Looked up before the recursion check, because the outline of a recursive type is also read
    // from the target.
    const json::value* target = lookup(ref);
    if (target == nullptr) schema_error(tool_, "the reference '" + ref + "' names nothing in the schema.");
    // A reference met while it is still being expanded is a cycle. For a Node whose "child" refers
    // to Node again, the outer reference is expanded in full and the inner one becomes, say,
    // {"type": "object"}, which ends the descent.
    if (active_.contains(ref)) {
      // A recursive type: stop at its outline.
      json::object outline;
      if (const json::object* t = target->if_object())
        for (std::string_view key : {"type", "description"})
          if (const json::value* v = t->if_contains(key)) outline[key] = *v;
      return outline;
    }
    // The set holds the references on the current path, not all those seen. Erasing the entry
    // afterwards lets two sibling properties that use the same definition both get it in full.
    active_.insert(ref);
    json::value out = resolve(*target, depth + 1);
    active_.erase(ref);
    return out;
  }

  // The value a "#/a/b" fragment names (JSON Pointer, percent-decoded), or null.
  const json::value* lookup(const std::string& ref) const {
    std::string pointer;
    for (std::size_t i = 1; i < ref.size(); ++i) {
      // The bound and the two digit checks ensure that stoi gets exactly two hex digits and cannot
      // throw; a stray '%' is kept as it stands. For example "#/$defs/a%20b" becomes the pointer
      // "/$defs/a b". The casts are needed because isxdigit is undefined for negative char values.
      if (ref[i] == '%' && i + 2 < ref.size() && std::isxdigit(static_cast<unsigned char>(ref[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(ref[i + 2]))) {
        pointer += static_cast<char>(std::stoi(ref.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        pointer += ref[i];
      }
    }
    // A bare "#" names the whole document. The root was not entered through a reference, so a
    // schema that refers to itself this way is expanded once more before the outline stops it.
    if (pointer.empty()) return &root_value_();
    // A fragment without a leading slash, such as "#name", is not a pointer; the caller reports it
    // as naming nothing.
    if (pointer.front() != '/') return nullptr;
    json::error_code ec;
    const json::value* v = root_value_().find_pointer(pointer, ec);
    return ec ? nullptr : v;
  }

  // Pointer lookup is a member of json::value, while the schema is held as an object, hence the
  // copy. It is made at the first lookup and never replaced, so the pointers that lookup returns
  // stay valid while resolve walks through them.
  const json::value& root_value_() const {
    if (!root_copy_) root_copy_ = json::value(root_);
    return *root_copy_;
  }

  // Not owned: the schema must outlive the resolver.
  const json::object& root_;
  std::string tool_;
  std::set<std::string> active_;
  std::size_t nodes_ = 0;
  mutable std::optional<json::value> root_copy_;
};

// A failure of the Live client (a GoogleError, a transport failure nested in it) as the coded error
// the other realtime sessions give the same failure, the client's error as its cause: a lost or
// refused connection APIConnectionError, a time-out APITimeoutError, a missing credential
// ProviderAuthError, settings the client refuses ProviderInvalidArgsError, a refusal with an HTTP
// status the coded error of that status, and what the service sent that cannot be read
// ProviderInternalError. Everything else passes unchanged.
std::exception_ptr coded_failure(std::exception_ptr failure) {
  namespace ex = exceptions;
  // These are gathered inside the handler and used after it, so that classification works on plain
  // values.
  std::string kind;
  std::optional<int> status;
  std::string message;
  bool credentials_refused = false;
  try {
    std::rethrow_exception(failure);
  } catch (const provider_clients::ProviderError& e) {
    kind = std::string(e.kind());
    status = e.http_status();
    message = e.what();
    credentials_refused = e.body && provider_clients::google::refuses_credentials(*e.body);
    // The transport failure beneath says what happened to the connection.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
      // The cause is rethrown only to read its text. One that is not a std::exception adds
      // nothing, and the outer message stands alone.
      try {
        std::rethrow_exception(nested->nested_ptr());
      } catch (const std::exception& cause) {
        message += std::string(" ") + cause.what();
      } catch (...) {
      }
    }
  } catch (...) {
    return failure;
  }
  ex::InvokerErrorArgs args{.message = message,
                            .class_name = std::string("GoogleRealtimeSession"),
                            .debug_info = {},
                            .error = failure};
  // Each throw below is caught at the end of this block, which turns the typed exception into the
  // pointer to return. Nothing escapes as an exception from here.
  try {
    // A status decides before the kind does. Without one, or with one below 400, the kind alone
    // selects the class.
    if (status && *status >= 400) {
      qorv_core::DebugInfo info;
      info.set("status_code", *status);
      // Refused credentials, whatever the status (an invalid API key comes with 400), as on the
      // Google language-model road.
      if (credentials_refused)
        throw ex::ProviderAuthError(ex::InvokerErrorArgs{.message = std::move(message),
                                                         .class_name = std::string("GoogleRealtimeSession"),
                                                         .debug_info = std::move(info),
                                                         .error = failure});
      detail::raise_status_error(*status, std::move(message), "GoogleRealtimeSession", std::move(info), failure);
    }
    if (kind == provider_clients::google::error_policy().connection_kind) throw ex::APIConnectionError(std::move(args));
    if (kind == provider_clients::google::error_policy().timeout_kind) throw ex::APITimeoutError(std::move(args));
    if (kind == "Unauthenticated") throw ex::ProviderAuthError(std::move(args));
    if (kind == "ClientError") throw ex::ProviderInvalidArgsError(std::move(args));
    throw ex::ProviderInternalError(std::move(args));
  } catch (...) {
    return std::current_exception();
  }
}

// Collects the keys that the orchestrator masks in tool error texts. The environment's key is
// added even when one was passed explicitly, so the list may hold two keys, the same key twice, or
// none.
std::vector<std::string> session_secrets(const utils::AnyMap& client_params) {
  std::vector<std::string> secrets;
  if (const utils::Value* key = client_params.find("api_key"); key != nullptr && key->is_string())
    secrets.push_back(key->as_string());
  if (const char* env = std::getenv("GOOGLE_API_KEY"); env != nullptr && *env != '\0') secrets.emplace_back(env);
  return secrets;
}

}  // namespace gemini_session

GoogleRealtimeSession::GoogleRealtimeSession(std::string model_name_, std::optional<std::string> api_key,
                                             std::optional<std::string> credentials_path,
                                             std::optional<utils::AnyMap> credentials_info,
                                             std::optional<std::string> project_id, std::string location,
                                             std::optional<std::vector<qorv_core::Tool>> tools,
                                             std::optional<json::object> config_,
                                             std::optional<qorv_core::RetryConfig> retry_config_)
    : BaseRealtimeSession(std::move(retry_config_)), model_name(std::move(model_name_)) {
  _logger->info(
      "The 'GoogleRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
      "It is intended only for quick prototyping in local environments.\n"
      "Please avoid using it in production environments.");
  // A tool schema that cannot be declared throws here, so the constructor fails before any
  // connection is tried.
  config = _build_config(tools, config_);
  // With equal names, the later tool replaces the earlier one in the lookup table.
  if (tools)
    for (const auto& tool : *tools) tool_dict.insert_or_assign(tool.name, tool);
  for (const auto& [key, value] : utils::build_google_auth_params(api_key, credentials_path, credentials_info, project_id,
                                                            location))
    client_params.set(key, value);
}

json::object GoogleRealtimeSession::_build_config(const std::optional<std::vector<qorv_core::Tool>>& tools,
                                                  const std::optional<json::object>& config) {
  json::object out = gemini_live::default_live_connect_config();
  // The merge is by top-level key and replaces whole values: {"response_modalities": ["TEXT"]}
  // changes the modality and leaves both transcription settings in place.
  if (config)
    for (const auto& kv : *config) out[kv.key()] = kv.value();
  // Given tools replace any "tools" entry of the caller's settings, with all functions declared in
  // one tool object. An empty list leaves that entry untouched.
  if (tools && !tools->empty()) {
    json::array declarations;
    for (const auto& tool : *tools) declarations.push_back(_format_tool(tool));
    out["tools"] = json::array{json::object{{"function_declarations", std::move(declarations)}}};
  }
  return out;
}

json::object GoogleRealtimeSession::_format_tool(const qorv_core::Tool& tool) {
  gemini_session::RefResolver resolver(tool.input_schema, tool.name);
  json::value parameters = resolver.resolve(tool.input_schema);
  // With the references inlined, the definitions are no longer needed. They were expanded like any
  // other key, so they too count towards the node limit.
  if (json::object* top = parameters.if_object()) top->erase("$defs");
  // The Live API's definition requires a description; an empty one stands for none.
  json::object declaration{{"name", tool.name}, {"description", tool.description.value_or("")}};
  // The JSON-schema field: the restricted Schema message of "parameters" refuses keywords such as
  // additionalProperties, const or oneOf.
  declaration["parameters_json_schema"] = std::move(parameters);
  // Lets the model carry on with the conversation while the call runs, instead of waiting for its
  // response.
  declaration["behavior"] = "NON_BLOCKING";
  return declaration;
}

Task<void> GoogleRealtimeSession::_start(InputStreamers input_streamers, OutputStreamers output_streamers,
                                         std::shared_ptr<schema::RealtimeState> state) {
  _logger->info("Starting 'GoogleRealtimeSession' with model: '" + model_name + "'.");
  // The limits are worked out once and captured by value, so every connection of this run uses the
  // same ones. The settings, model name and client parameters are instead read through the session
  // at each connect.
  const std::optional<std::chrono::milliseconds> idle_limit = detail::idle_read_limit(idle_read_limit);
  const std::optional<std::chrono::milliseconds> interval = detail::ping_interval(ping_interval);
  const std::chrono::milliseconds pong_timeout = detail::ping_timeout(ping_timeout);
  const std::chrono::milliseconds upgrade_limit = detail::upgrade_timeout(upgrade_timeout);
  // The callback is a coroutine that reads its captures through the closure, so the closure must
  // live until the coroutine ends. It holds its own reference to the state, which is moved into
  // the orchestrator below.
  auto connect = [this, state, idle_limit, interval, pong_timeout,
                  upgrade_limit]() -> Task<std::shared_ptr<provider_clients::google::LiveSession>> {
    if (config.contains("session_resumption"))
      throw exceptions::ZavodizodValueError(
          "The connection settings must not hold 'session_resumption': the session sets it on every connection.");
    json::object resumption;
    utils::Value handle = co_await state->get_session_handler();
    // With no handle stored yet, the object stays empty but is still sent, which asks the service
    // to issue handles. Later it becomes, for example, {"handle": "abc"}.
    if (handle.is_string()) resumption["handle"] = handle.as_string();
    // The handle goes into a copy. Written into the shared settings, it would trip the check above
    // on the next connection.
    json::object connect_config = config;
    connect_config["session_resumption"] = std::move(resumption);
    // A new client per connection.
    auto client = provider_clients::google::LiveClient::from_kwargs(client_params);
    co_return co_await client->connect(model_name, connect_config, idle_limit, interval, pong_timeout, upgrade_limit);
  };
  gemini_live::GoogleRealtimeOrchestrator orchestrator(connect, std::move(input_streamers), std::move(output_streamers),
                                                       std::move(state), tool_dict, _logger, reconnect_policy,
                                                       gemini_session::session_secrets(client_params));
  std::exception_ptr failure;
  try {
    co_await orchestrator.start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(gemini_session::coded_failure(failure));
}

}  // namespace qorv_zavodizod::realtime_session
